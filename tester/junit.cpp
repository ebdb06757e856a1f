/*
 * Builds velmo-test's JUnit XML text. junit_report tallies failures, errors and skips, writes one
 * testsuite with a testcase per JunitCase, and passes every user-given string through xml_text.
 * xml_text steps through the text one UTF-8 sequence at a time, asking xml_char how long a
 * sequence XML can hold is; it escapes markup and writes any other byte as \xNN. looks_like_junit
 * checks the head of an existing file for a testsuite root.
 */
#include "tester/junit.h"

#include <cstdio>

namespace velmo::test {

namespace {

// The length of the UTF-8 sequence at text[i] that XML may hold (1-4), or
// 0 where it is no such sequence: a stray or overlong byte, a surrogate,
// U+FFFE, U+FFFF, past U+10FFFF, or a control character but tab, line
// feed and carriage return.
std::size_t xml_char(const std::string &text, std::size_t i)
{
    // Bytes are read unsigned so that the range checks below work for bytes at 0x80 and above.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) {
        return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
    }
    std::size_t n = 0;
    std::uint32_t code = 0;
    // The lead byte gives the sequence length and its payload bits. For example, 0xC3 0xA9 gives n
    // = 2 and code (0x03 << 6) | 0x29 = 0xE9.
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        code = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        code = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        code = c & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as a stray byte.
    if (i + n > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        // Every byte after the lead must have the form 10xxxxxx.
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(i + k) & 0x3Fu);
    }
    // kLeast is the smallest code point each length may encode, indexed by n. For example, C0 80
    // decodes to 0, which is below 0x80, so it is overlong and rejected.
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[n] || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF || code > 0x10FFFF) {
        return 0;
    }
    return n;
}

const char *state_word(JunitCase::State state)
{
    switch (state) {
    case JunitCase::State::Passed: return "";
    case JunitCase::State::Failed: return "failure";
    case JunitCase::State::Interrupted: return "error";
    case JunitCase::State::NotRun: return "skipped";
    }
    // Covers a value outside the four states.
    return "";
}

std::string output_text(const char *what, const std::string &text, std::uint64_t dropped)
{
    std::string out = std::string(what) + ":\n" + xml_text(text);
    // Ending the text with a line end puts the drop note and the next section on lines of their
    // own.
    if (!text.empty() && text.back() != '\n') {
        out += "\n";
    }
    if (dropped != 0) {
        out += "[velmo-test: " + std::to_string(dropped) + " bytes more of " + what + " were dropped]\n";
    }
    return out;
}

} // namespace

std::string xml_text(const std::string &text, bool attribute)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = xml_char(text, i);
        // An unusable byte is escaped alone, and the scan picks up again at the very next byte.
        if (n == 0) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[i]));
            out += hex;
            ++i;
            continue;
        }
        const char c = text[i];
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '"') {
            out += "&quot;";
        } else if (attribute && (c == '\n' || c == '\r' || c == '\t')) {
            out += c == '\n' ? "&#10;" : c == '\r' ? "&#13;" : "&#9;";
        } else {
            // A valid multi-byte sequence is copied whole.
            out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

std::string junit_report(const std::vector<JunitCase> &cases, std::uint64_t seed, const std::string &suite)
{
    int failures = 0;
    int errors = 0;
    int skipped = 0;
    double total = 0;
    for (const JunitCase &c : cases) {
        failures += c.state == JunitCase::State::Failed ? 1 : 0;
        errors += c.state == JunitCase::State::Interrupted ? 1 : 0;
        skipped += c.state == JunitCase::State::NotRun ? 1 : 0;
        total += c.seconds;
    }
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    char head[256];
    // The format begins with the quote that closes the name attribute, so the escaped suite name
    // is placed between the two pieces.
    std::snprintf(head, sizeof head, "\" tests=\"%zu\" failures=\"%d\" errors=\"%d\" skipped=\"%d\" time=\"%.3f\">\n",
                  cases.size(), failures, errors, skipped, total);
    text += "<testsuite name=\"" + xml_text(suite, true) + head;
    for (const JunitCase &c : cases) {
        char time[32];
        std::snprintf(time, sizeof time, "%.3f", c.seconds);
        text += "  <testcase classname=\"" + xml_text(c.file, true) + "\" name=\"" + xml_text(c.name, true) +
                "\" time=\"" + time + "\">\n";
        // Passed cases get no child element; the other three states get failure, error or skipped,
        // holding the reason as both the message and the text.
        if (c.state != JunitCase::State::Passed) {
            const std::string word = state_word(c.state);
            text += "    <" + word + " message=\"" + xml_text(c.reason, true) + "\">" + xml_text(c.reason) + "</" +
                    word + ">\n";
        }
        // A case that was not run has no system-out.
        if (c.state != JunitCase::State::NotRun) {
            text += "    <system-out>seed: " + std::to_string(seed) + "\n";
            text += c.strict ? "ports: strict\n" : "ports: fast path (the program could forge its own accesses)\n";
            if (!c.vcd.empty()) {
                text += "vcd: " + xml_text(c.vcd) + "\n";
            }
            for (const FaultRecord &f : c.faults) {
                text += "fault: " + xml_text(f.text) + "\n";
            }
            text += output_text("stdout", c.stdout_text, c.stdout_dropped);
            text += output_text("stderr", c.stderr_text, c.stderr_dropped) + "</system-out>\n";
        }
        text += "  </testcase>\n";
    }
    text += "</testsuite>\n";
    return text;
}

bool looks_like_junit(const char *head, std::size_t size)
{
    std::string text(head, size);
    std::size_t at = 0;
    // An XML declaration, white space and comments may come first.
    for (;;) {
        // Skips blanks; a head of blanks alone, or an empty one, is not a report.
        at = text.find_first_not_of(" \t\r\n", at);
        if (at == std::string::npos) {
            return false;
        }
        // A declaration or comment is skipped up to its closing marker; anything else ends the
        // skipping.
        const char *end = text.compare(at, 5, "<?xml") == 0 ? "?>" : text.compare(at, 4, "<!--") == 0 ? "-->" : nullptr;
        if (end == nullptr) {
            break;
        }
        // A declaration or comment not closed within the head means false.
        at = text.find(end, at);
        if (at == std::string::npos) {
            return false;
        }
        at += std::string(end).size();
    }
    for (const char *root : {"<testsuites", "<testsuite"}) {
        const std::size_t n = std::string(root).size();
        // The root name must be followed, within the head, by a space, '>', a line feed or a tab.
        // So "<testsuitesX" matches neither root, and a head that ends just after the name gives
        // false.
        if (text.compare(at, n, root) == 0 && at + n < text.size() &&
            (text[at + n] == ' ' || text[at + n] == '>' || text[at + n] == '\n' || text[at + n] == '\t')) {
            return true;
        }
    }
    return false;
}

} // namespace velmo::test
