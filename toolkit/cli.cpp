/*
 * Turns command-line words into checked values, throwing Usage with the reason at the first word
 * that will not do, and prints the messages the tools share. Every number parser goes through
 * scan, which splits off a 0x prefix, checks the digits, refuses a decimal leading zero and stops
 * once the value passes the caller's bound. Each caller then words its own refusal, using
 * leading_zero for the octal case. Words hands out argv from the front, and Lines and LineLevels
 * refuse a line named twice in one command.
 */
#include "toolkit/cli.h"

#include "toolkit/io.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#ifndef VELMO_VERSION
// The version --version prints when the build defines none.
#define VELMO_VERSION "0"
#endif

namespace velmo::cli {

namespace {

const char kDecimal[] = "0123456789";
const char kHex[] = "0123456789abcdefABCDEF";

// True only for a non-empty text made wholly of the given digits, so an empty word, a sign or a
// blank is refused.
bool only(const std::string &text, const char *digits)
{
    return !text.empty() && text.find_first_not_of(digits) == std::string::npos;
}

// LeadingZero is kept apart from Bad so that callers can suggest the plain spelling.
enum class Scan { Ok, Bad, LeadingZero };

// An unsigned number no greater than hi: decimal, or hex after 0x when hex
// is allowed. A decimal number of two digits or more may not start with 0.
Scan scan(const std::string &text, bool hex, std::uint64_t hi, std::uint64_t &value)
{
    value = 0;
    // The prefix needs a digit after it: "0x" alone stays unprefixed and fails as decimal, while
    // "0x1F" leaves the digits "1F".
    const bool prefixed = hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = prefixed ? text.substr(2) : text;
    if (!only(digits, prefixed ? kHex : kDecimal)) {
        return Scan::Bad;
    }
    // Only decimal is refused here: "010" is LeadingZero and "0" is Ok, while after 0x a zero, as
    // in 0x0500, is allowed.
    if (!prefixed && digits.size() > 1 && digits[0] == '0') {
        return Scan::LeadingZero;
    }
    for (char c : digits) {
        // Setting bit 0x20 lowers 'A' to 'F' to 'a' to 'f', so "0x1F" gives 1*16+15 = 31.
        const unsigned digit = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
        value = value * (prefixed ? 16 : 10) + digit;
        // Checked after every digit, so a long word is refused as soon as it passes hi.
        if (value > hi) {
            return Scan::Bad;
        }
    }
    return Scan::Ok;
}

// Why a number with a leading zero is refused, and how to write it.
std::string leading_zero(const std::string &digits, const std::string &after, bool hex)
{
    // Strips the zeros: "007" suggests 7, and "000" suggests 0 since no other digit is left; after
    // puts a unit back on, so "05" with "ms" suggests 5ms.
    const std::size_t first = digits.find_first_not_of('0');
    const std::string plain = (first == std::string::npos ? "0" : digits.substr(first)) + after;
    return "a leading zero is octal to some readers: write " + plain + (hex ? ", or 0x" + plain + " for hex" : "");
}

std::string quoted(const std::string &text)
{
    return "'" + text + "'";
}

} // namespace

int parse_line(const std::string &text)
{
    std::uint64_t value = 0;
    // scan bounds the line at 8; 0 passes scan and is refused below with the range message.
    switch (scan(text, false, 8, value)) {
    case Scan::Ok:
        if (value >= 1) {
            return static_cast<int>(value);
        }
        break;
    case Scan::LeadingZero: throw Usage{"bad line " + quoted(text) + " (" + leading_zero(text, "", false) + ")"};
    case Scan::Bad: break;
    }
    throw Usage{"bad line " + quoted(text) + " (lines are 1 to 8)"};
}

std::pair<int, std::string> parse_assignment(const std::string &word)
{
    const std::size_t eq = word.find('=');
    if (eq == std::string::npos) {
        throw Usage{"expected LINE=VALUE, got " + quoted(word)};
    }
    // Splits at the first '=', so the value may itself hold '='; the line is checked before the
    // value is looked at.
    return {parse_line(word.substr(0, eq)), word.substr(eq + 1)};
}

LineLevel parse_line_level(const std::string &word)
{
    const auto [line, value] = parse_assignment(word);
    // Only the exact words 0 and 1 pass; "01" or an empty value is refused.
    if (value != "0" && value != "1") {
        throw Usage{"bad level in " + quoted(word) + " (0 or 1)"};
    }
    return {line, value == "1" ? 1 : 0};
}

int Lines::add(const std::string &text)
{
    const int line = parse_line(text);
    add(line);
    return line;
}

void Lines::add(int line)
{
    // named_ is indexed by the line itself (slots 1 to 8), so line must already be 1 to 8, as
    // parse_line makes it.
    if (named_[line]) {
        throw Usage{"line " + std::to_string(line) + " is named twice"};
    }
    named_[line] = true;
    lines_.push_back(line);
}

const LineLevel &LineLevels::add(const std::string &word)
{
    // Parsing and the check for a repeat both come before anything is stored, so a refused word
    // leaves levels_ as it was.
    const LineLevel level = parse_line_level(word);
    lines_.add(level.line);
    levels_.push_back(level);
    // The reference is to the vector's last element and holds only until the next add.
    return levels_.back();
}

std::uint16_t parse_port(const std::string &text)
{
    std::uint64_t value = 0;
    // 0xFFFF bounds both spellings: 65535 and 0xffff pass, 65536 and 0x10000 are refused.
    switch (scan(text, true, 0xFFFF, value)) {
    case Scan::Ok: return static_cast<std::uint16_t>(value);
    case Scan::LeadingZero: throw Usage{"bad port " + quoted(text) + " (" + leading_zero(text, "", true) + ")"};
    case Scan::Bad: break;
    }
    throw Usage{"bad port " + quoted(text) + " (0 to 0xffff, decimal or 0x hex)"};
}

unsigned int parse_word(const std::string &text)
{
    std::uint64_t value = 0;
    switch (scan(text, true, 255, value)) {
    case Scan::Ok: return static_cast<unsigned int>(value);
    case Scan::LeadingZero:
        throw Usage{"bad configuration word " + quoted(text) + " (" + leading_zero(text, "", true) + ")"};
    case Scan::Bad: break;
    }
    throw Usage{"bad configuration word " + quoted(text) + " (0 to 255, or 0x00 to 0xff)"};
}

long parse_number(const std::string &text, long lo, long hi, const std::string &wants)
{
    std::uint64_t value = 0;
    // hi bounds scan; lo is checked afterwards, so a value under lo gets the plain WANTS message.
    switch (scan(text, false, static_cast<std::uint64_t>(hi), value)) {
    case Scan::Ok:
        if (static_cast<long>(value) >= lo) {
            return static_cast<long>(value);
        }
        break;
    case Scan::LeadingZero: throw Usage{wants + ", not " + quoted(text) + " (" + leading_zero(text, "", false) + ")"};
    case Scan::Bad: break;
    }
    throw Usage{wants + ", not " + quoted(text)};
}

std::int64_t parse_duration(const std::string &text, std::int64_t unit_ns, std::int64_t lo_ns, std::int64_t hi_ns,
                            const std::string &wants)
{
    // Built once, since every later refusal but the leading-zero one uses this text.
    const Usage bad{wants + ", not " + quoted(text)};
    // The unit, if any, then the number before it.
    const std::pair<const char *, std::int64_t> units[] = {
        {"ns", 1}, {"us", 1000}, {"ms", 1000000}, {"s", 1000000000}, {"min", 60000000000}, {"h", 3600000000000}};
    std::string number = text;
    // The first matching suffix wins: ns, us and ms come before s so that "500ms" is not read as
    // "500m" seconds; the word must be longer than its suffix, so a bare "s" stays whole and fails
    // as a number.
    for (const auto &[suffix, ns] : units) {
        const std::string s = suffix;
        if (text.size() > s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0) {
            number = text.substr(0, text.size() - s.size());
            unit_ns = ns;
            break;
        }
    }
    const std::size_t dot = number.find('.');
    const std::string whole = number.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : number.substr(dot + 1);
    // At most nine fraction digits, so scale stays within 10^9.
    if (dot != std::string::npos && (!only(fraction, kDecimal) || fraction.size() > 9)) {
        throw bad;
    }
    std::uint64_t value = 0;
    // The bound INT64_MAX / unit_ns keeps value * unit_ns within int64; an empty whole part, as in
    // ".5", fails scan.
    switch (scan(whole, false, static_cast<std::uint64_t>(INT64_MAX / unit_ns), value)) {
    case Scan::Ok: break;
    case Scan::LeadingZero:
        throw Usage{wants + ", not " + quoted(text) + " (" + leading_zero(whole, text.substr(whole.size()), false) +
                    ")"};
    case Scan::Bad: throw bad;
    }
    std::int64_t ns = static_cast<std::int64_t>(value) * unit_ns;
    std::int64_t part = 0;
    std::int64_t scale = 1;
    for (char c : fraction) {
        part = part * 10 + (c - '0');
        scale *= 10;
    }
    // part * unit_ns / scale, exactly, in two terms that cannot overflow
    // (part < scale <= 10^9, and an hour is 3.6 * 10^12 ns).
    const std::int64_t extra = unit_ns / scale * part + unit_ns % scale * part / scale;
    // Checked before adding, so the sum cannot pass INT64_MAX.
    if (ns > INT64_MAX - extra) {
        throw bad;
    }
    ns += extra;
    // The range is checked last, on the exact nanosecond total.
    if (ns < lo_ns || ns > hi_ns) {
        throw bad;
    }
    return ns;
}

std::int64_t parse_timeout(const std::string &option, const std::string &text)
{
    constexpr std::int64_t kSecond = 1000000000;
    // A plain number is seconds: "5" gives 5000000000 and "0.5" gives 500000000; the day limit is
    // checked apart to give its own message.
    const std::int64_t ns = parse_duration(text, kSecond, 0, INT64_MAX, option + " wants seconds (e.g. 5 or 0.5)");
    if (ns > 86400 * kSecond) {
        throw Usage{option + " is at most 86400 seconds, not " + quoted(text)};
    }
    return ns;
}

Words::Words(int argc, const char *const argv[])
{
    // argv[0], the program's name, is skipped.
    for (int i = 1; i < argc; ++i) {
        words_.emplace_back(argv[i]);
    }
}

std::vector<std::string> Words::rest()
{
    // next_ moves to the end, so empty() is true afterwards.
    std::vector<std::string> left(words_.begin() + static_cast<std::ptrdiff_t>(next_), words_.end());
    next_ = words_.size();
    return left;
}

bool Words::is_option() const
{
    // A lone "-" and "--" are not options; any other word starting with '-' is, "-5" included.
    return !empty() && peek().size() > 1 && peek()[0] == '-' && peek() != "--";
}

std::string Words::option_name() const
{
    // With no '=', find gives npos and the whole word is the name.
    return empty() ? std::string() : peek().substr(0, peek().find('='));
}

bool Words::value(const char *name, std::string &out)
{
    if (!is_option() || option_name() != name) {
        return false;
    }
    const std::string word = take();
    const std::size_t eq = word.find('=');
    if (eq != std::string::npos) {
        // The value is everything after the first '=', and may be empty, as in "--board=".
        out = word.substr(eq + 1);
        return true;
    }
    if (empty()) {
        throw Usage{std::string(name) + " needs a value"};
    }
    // The next word is taken whatever it looks like, so "--board --help" makes --help the value.
    out = take();
    return true;
}

bool Words::flag(const char *name)
{
    if (!is_option() || option_name() != name) {
        return false;
    }
    // The name matched but the word differs, so it carried "=VALUE".
    if (peek() != name) {
        throw Usage{std::string(name) + " takes no value, not " + quoted(peek())};
    }
    take();
    return true;
}

void Words::unknown_option()
{
    // Names the option without any "=VALUE" the word carried.
    throw Usage{"unknown option " + quoted(option_name())};
}

const char *version()
{
    return VELMO_VERSION;
}

bool help_or_version(const Program &program, Words &words, std::FILE *out)
{
    // Looks only at the next word; a --help further on is left to the caller.
    if (words.empty()) {
        return false;
    }
    if (words.peek() == "--help" || words.peek() == "-h") {
        words.take();
        print_help(program, out);
        return true;
    }
    if (words.peek() == "--version") {
        words.take();
        print_version(program, out);
        return true;
    }
    return false;
}

void print_help(const Program &program, std::FILE *out)
{
    std::fputs(program.usage, out);
}

void print_version(const Program &program, std::FILE *out)
{
    std::fprintf(out, "%s %s\n", program.name, version());
}

int refuse(const Program &program, const Usage &usage, std::FILE *err)
{
    // The hint follows on a second line of the same write.
    say(program.name, usage.what + "\nTry '" + program.name + " --help'.", err);
    return program.usage_status;
}

int start_tool(const char *program)
{
    // The returned error is an errno value, turned into text for the message.
    if (const int error = velmo::toolkit::hold_standard_descriptors(); error != 0) {
        say(program, std::string("cannot open /dev/null for a closed standard descriptor: ") + std::strerror(error));
        return kExitFailed;
    }
    velmo::toolkit::fail_writes_past_size_limit();
    return kExitOk;
}

std::string c_literal(const std::string &text, bool ascii_only)
{
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // "a\"b" and a newline becomes "\"a\\\"b\\n\""; a tab becomes \x09.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (byte < 0x20 || (ascii_only && byte >= 0x7f)) {
            char hex[8];
            // Backslash, x, two hex digits and the terminator fit in the 8 bytes.
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void say(const char *program, const std::string &message, std::FILE *to)
{
    // Built whole and written with one fputs, so the prefix, message and newline go out together.
    const std::string line = std::string(program) + ": " + message + "\n";
    std::fputs(line.c_str(), to);
}

} // namespace velmo::cli
