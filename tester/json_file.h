// The files velmo-test reads from its users (a recording, and the JSON of a
// coverage file or a file of durations): read whole from a regular file of
// bounded size; the JSON parsed as it comes (SAX, with nlohmann's
// library), each value checked against the file's form, so that one that
// will not do is refused with its line.
#ifndef VELMO_TESTER_JSON_FILE_H
#define VELMO_TESTER_JSON_FILE_H

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace velmo::test {

// A reader of one form of file: a handler of the parser's events that
// returns false (with refuse()) at the first that will not do. Those a
// form has no use for are refused here.
class JsonForm : public nlohmann::json_sax<nlohmann::json> {
public:
    std::string why; // "LINE: WHAT", once refused

    bool null() override { return misplaced("a null"); }
    bool boolean(bool) override { return misplaced("a true or false"); }
    bool number_integer(number_integer_t) override { return misplaced("a number below 0", true); }
    bool binary(binary_t &) override { return misplaced("binary data"); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e) override;

    // Reads text through form: false with form.why.
    static bool read(const std::string &text, JsonForm &form);
    // Text of a user's file, in a message: at most most bytes, what is not
    // printable ASCII as \xNN, "..." after where it was cut.
    static std::string shown(const std::string &text, std::size_t most = 64);

protected:
    // A value of a kind the form has none of where it came.
    virtual bool misplaced(const std::string &what, bool number = false) = 0;
    // Says what at the line read up to (a number ends where the
    // character after it does); returns false.
    bool refuse(const std::string &what, bool number = false);

private:
    int passed_ = 0; // the lines read up to now
    char last_ = 0;  // the last character read
};

} // namespace velmo::test

#endif
