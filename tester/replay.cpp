/*
 * Turns velmo-emu's trace text into a Recording and checks a new run against it. read_recording
 * splits the text into lines and passes each through parse_line, keeping only the accesses, each
 * with its line number; load_recording first reads the file within its size bound. A Replay walks
 * those accesses with next_. before_read picks the input levels that make the next recorded read
 * return its value, access compares each access made with the one at next_, and left reports how
 * far it came. The first mismatch fills why_, and from then on failed() holds and both before_read
 * and access do nothing.
 */
#include "tester/replay.h"

#include "toolkit/io.h"
#include "tester/scenario.h"

#include "tester/json_file.h"
#include "sim/ports.h"

#include <cstdlib>
#include <sstream>

namespace velmo::test {

namespace {

// "out 0x538 0x04", as the trace writes it.
std::string shown(const RecordedAccess &a)
{
    return velmo::sim::access_line({a.in, a.port, a.value, a.fault});
}

// A number as the trace writes one: "0x" and hex digits, at most max.
bool hex(const std::string &word, unsigned long max, unsigned long &value)
{
    // Only lowercase digits, one to eight of them after "0x", so strtoul cannot overflow: "0x538"
    // with max 0xFFFF gives 1336, while "0x5F" is refused.
    if (word.size() < 3 || word.size() > 10 || word.compare(0, 2, "0x") != 0 ||
        word.find_first_not_of("0123456789abcdef", 2) != std::string::npos) {
        return false;
    }
    value = std::strtoul(word.c_str() + 2, nullptr, 16);
    return value <= max;
}

bool decimal(const std::string &word, std::int64_t &value)
{
    // At most 15 digits, so strtoll stays in range and the caller's microseconds times 1000 stays
    // below the int64 limit.
    if (word.empty() || word.size() > 15 || word.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::strtoll(word.c_str(), nullptr, 10);
    return true;
}

// One line of the trace: an access (true, in a), or an event that is none
// (an ioperm, an iopl: true, a.port 0 and line 0); false when it is no
// line of a trace.
bool parse_line(const std::string &text, RecordedAccess &a, bool &access)
{
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string word; in >> word && w.size() < 8;) {
        w.push_back(word);
    }
    std::size_t at = 0;
    std::int64_t us = 0;
    // With --trace-time the line starts with microseconds, kept as ns; without it ns stays -1 and
    // no time is shown.
    if (at < w.size() && decimal(w[at], us)) {
        a.ns = us * 1000;
        ++at;
    }
    // An optional "[pid N]" takes two words; its number must be decimal but is not kept.
    if (at + 1 < w.size() && w[at] == "[pid" && !w[at + 1].empty() && w[at + 1].back() == ']') {
        std::int64_t pid = 0;
        if (!decimal(w[at + 1].substr(0, w[at + 1].size() - 1), pid)) {
            return false;
        }
        at += 2;
    }
    const std::vector<std::string> rest(w.begin() + static_cast<long>(std::min(at, w.size())), w.end());
    unsigned long port = 0;
    unsigned long value = 0;
    access = false;
    // These events pass as lines but leave access false, so read_recording skips them; of ioperm's
    // middle words only the first's "0x" is checked.
    if (rest.size() == 5 && rest[0] == "ioperm" && (rest[4] == "granted" || rest[4] == "denied")) {
        return rest[1].size() <= 18 && rest[1].compare(0, 2, "0x") == 0;
    }
    if (rest.size() == 3 && rest[0] == "iopl" && (rest[2] == "granted" || rest[2] == "denied")) {
        return true;
    }
    access = true;
    a.fault = !rest.empty() && rest[0] == "fault";
    const std::size_t f = a.fault ? 1 : 0;
    // "out 0x538 0x04" gives f 0 and needs three words; "fault in 0x50f" gives f 1 and two more
    // words, with value 0.
    if (rest.size() < f + 2 || (rest[f] != "in" && rest[f] != "out") || !hex(rest[f + 1], 0xFFFF, port)) {
        return false;
    }
    a.in = rest[f] == "in";
    a.port = static_cast<std::uint16_t>(port);
    // A faulted in moved nothing: no value.
    const std::size_t size = a.in && a.fault ? 2 : 3;
    if (rest.size() != f + size || (size == 3 && !hex(rest[f + 2], 0xFF, value))) {
        return false;
    }
    a.value = static_cast<std::uint8_t>(value);
    return true;
}

} // namespace

bool read_recording(const std::string &text, const std::string &name, Recording &rec, std::string &why)
{
    Recording read;
    read.file = name;
    std::size_t from = 0;
    // Lines count from 1. A final newline ends the loop, but a blank line inside is refused, since
    // it has no "in" or "out".
    for (int number = 1; from < text.size(); ++number) {
        std::size_t end = text.find('\n', from);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(from, end - from);
        from = end + 1;
        RecordedAccess a;
        bool access = false;
        // The 200-character cap bounds the parsing work and the excerpt shown in why.
        if (line.size() > 200 || !parse_line(line, a, access)) {
            why = name + ":" + std::to_string(number) + ": not a line of velmo-emu's trace: " + "'" +
                  JsonForm::shown(line, 80) + "'" + " (a recording is what velmo-emu --trace-time --trace FILE writes)";
            return false;
        }
        if (!access) {
            continue;
        }
        // Checked before the push, so the recording keeps at most kMaxRecordedAccesses.
        if (read.accesses.size() == kMaxRecordedAccesses) {
            why = name + ":" + std::to_string(number) + ": over " + std::to_string(kMaxRecordedAccesses) +
                  " accesses; a recording holds at most that";
            return false;
        }
        a.line = number;
        read.accesses.push_back(a);
    }
    // rec changes only on success; a refusal leaves the caller's recording as it was.
    rec = std::move(read);
    return true;
}

bool load_recording(const std::string &path, Recording &rec, std::string &why)
{
    std::string text;
    return velmo::toolkit::read_bounded_file(path, kMaxRecordingSize, "a recording", "a recording", text, why) &&
           read_recording(text, path, rec, why);
}

std::vector<std::pair<int, int>> Replay::before_read(const velmo::sim::Board &board, std::uint16_t port) const
{
    std::vector<std::pair<int, int>> levels;
    if (failed() || done()) {
        return levels;
    }
    const RecordedAccess &next = rec_->accesses[next_];
    bool data = false;
    const int bank = board.bank_of(port, data);
    if (!next.in || next.fault || next.port != port || bank == 0 || !data) {
        return levels;
    }
    for (int n = bank == 1 ? 1 : 5; n <= (bank == 1 ? 4 : 8); ++n) {
        const velmo::sim::Line line = board.line(n);
        const int level = (next.value >> velmo::sim::kLineBit[n - 1]) & 1;
        // Only input lines not already at the recorded bit get a (line, level) pair, so a read
        // that needs no change gets none.
        if (line.input && line.outside != level) {
            levels.emplace_back(n, level);
        }
    }
    return levels;
}

bool Replay::access(const velmo::sim::PortAccess &access, std::int64_t t)
{
    if (failed()) {
        return false;
    }
    RecordedAccess made;
    made.in = access.in;
    made.fault = access.fault;
    made.port = access.port;
    made.value = access.value;
    const std::string number = "access " + std::to_string(next_ + 1) + " at " + show_time(t) + ": " + shown(made);
    if (done()) {
        // When the recording is empty, made stands in only so that the reference is bound.
        const RecordedAccess &last = rec_->accesses.empty() ? made : rec_->accesses.back();
        why_ = number + ", after the recording's last" +
               (rec_->accesses.empty() ? " (it has none)" : " (" + rec_->file + ":" + std::to_string(last.line) + ")");
        return false;
    }
    const RecordedAccess &want = rec_->accesses[next_];
    // The time is not compared; it is only shown in why.
    if (want.in != made.in || want.fault != made.fault || want.port != made.port || want.value != made.value) {
        why_ = number + "; the recording has " + shown(want) + (want.ns >= 0 ? " at " + show_time(want.ns) : "") +
               " (" + rec_->file + ":" + std::to_string(want.line) + ")";
        return false;
    }
    // next_ moves only on a match, so after a failure it still points at the access that differed,
    // which left then reports.
    ++next_;
    last_at_ = t;
    return true;
}

std::string Replay::left() const
{
    std::string text =
        "after " + std::to_string(next_) + " of the recording's " + std::to_string(rec_->accesses.size()) + " accesses";
    if (!done()) {
        const RecordedAccess &next = rec_->accesses[next_];
        text += "; the next: " + shown(next) + (next.ns >= 0 ? " at " + show_time(next.ns) : "") + " (" + rec_->file +
                ":" + std::to_string(next.line) + ")";
    }
    return text;
}

} // namespace velmo::test
