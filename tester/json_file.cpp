/*
 * Reads JSON text through a JsonForm handler. read() wraps the text in LineCounting iterators that
 * share the form's line count and last character, so any event the parser hands the form can be
 * refused with the line it came on. refuse() keeps only the first message, parse_error turns the
 * library's own message into one, and shown() makes user text printable for either.
 */
#include "tester/json_file.h"

#include <cstdio>
#include <iterator>

namespace velmo::test {

namespace {

// An input iterator over text that counts the lines it has passed, so that
// a form can say where a value will not do.
class LineCounting {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char *;
    using reference = const char &;

    // The counters are held by pointer because the parser copies iterators freely; every copy must
    // add to the same line count in the form.
    LineCounting(const char *at, int *line, char *last) : at_(at), line_(line), last_(last) {}
    reference operator*() const { return *at_; }
    LineCounting &operator++()
    {
        *last_ = *at_;
        *line_ += *at_ == '\n' ? 1 : 0;
        ++at_;
        return *this;
    }
    LineCounting operator++(int)
    {
        LineCounting before = *this;
        ++*this;
        return before;
    }
    // Only the position is compared: two iterators over the same text are equal however their
    // counters stand.
    bool operator==(const LineCounting &o) const { return at_ == o.at_; }
    bool operator!=(const LineCounting &o) const { return at_ != o.at_; }

private:
    const char *at_;
    int *line_;
    char *last_;
};

} // namespace

bool JsonForm::parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e)
{
    const std::string what = e.what();
    // Keeps the message from "syntax error" on, or the whole message where that phrase is absent,
    // then cuts it to 200 bytes.
    const std::size_t at = what.find("syntax error");
    return refuse("not JSON: " + shown(at == std::string::npos ? what : what.substr(at), 200));
}

bool JsonForm::read(const std::string &text, JsonForm &form)
{
    // Lines are counted from 0 for each read; refuse() adds 1 to name the line.
    form.passed_ = 0;
    const LineCounting begin(text.data(), &form.passed_, &form.last_);
    const LineCounting end(text.data() + text.size(), &form.passed_, &form.last_);
    try {
        return nlohmann::json::sax_parse(begin, end, &form);
    } catch (const nlohmann::json::exception &e) {
        return form.refuse(shown(e.what(), 200));
    }
}

bool JsonForm::refuse(const std::string &what, bool number)
{
    if (why.empty()) {
        why = std::to_string(passed_ + 1 - (number && last_ == '\n' ? 1 : 0)) + ": " + what;
    }
    return false;
}

std::string JsonForm::shown(const std::string &text, std::size_t most)
{
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < most; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : hex;
    }
    return out + (text.size() > most ? "..." : "");
}

} // namespace velmo::test
