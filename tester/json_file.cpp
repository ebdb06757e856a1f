#include "tester/json_file.h"

#include "toolkit/fd.h"
#include "toolkit/io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>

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
    const std::size_t at = what.find("syntax error");
    return refuse("not JSON: " + shown(at == std::string::npos ? what : what.substr(at), 200));
}

bool JsonForm::read(const std::string &text, JsonForm &form)
{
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

bool read_bounded_file(const std::string &path, std::size_t most, const std::string &what, std::string &text,
                       std::string &why)
{
    velmo::toolkit::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        why = path + ": cannot read it: " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = path + ": " + velmo::toolkit::file_kind(st.st_mode) + "; " + what + " is a regular file";
        return false;
    }
    text.clear();
    char buffer[65536];
    for (ssize_t n; (n = velmo::toolkit::read_some(fd.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            why = path + ": cannot read it: " + std::strerror(errno);
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > most) {
            why = path + ": over " + std::to_string(most >> 20) + " MiB; " + what + " is at most that";
            return false;
        }
    }
    return true;
}

} // namespace velmo::test
