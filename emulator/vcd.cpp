/*
 * Records the board's eight lines in a VCD file, with each line's level and each line's direction
 * as one-bit wires. start() writes the header and the values at time 0. update() appends only the
 * wires that changed since its last call, stamped in microseconds since start(). finish() adds a
 * last timestamp and closes the file. Time comes from clock_us_ when it is set, else from the
 * monotonic clock. After a failed write, failed_ makes later updates fail and makes finish discard
 * an empty file.
 */
#include "emulator/vcd.h"

#include "toolkit/clock.h"

#include <cstring>
#include <utility>

namespace velmo::emu {

namespace {

// Wire identifiers: line1..line8 are a..h, dir1..dir8 are i..p.
char line_id(int n)
{
    return static_cast<char>('a' + n - 1);
}
char dir_id(int n)
{
    return static_cast<char>('i' + n - 1);
}

} // namespace

bool looks_like_vcd(const char *text, std::size_t size)
{
    std::size_t i = 0;
    while (i < size && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
        ++i;
    }
    static const char *const kKeywords[] = {"$comment", "$date", "$enddefinitions", "$scope", "$timescale",
                                            "$upscope", "$var",  "$version"};
    for (const char *keyword : kKeywords) {
        const std::size_t n = std::strlen(keyword);
        // size - i > n requires at least one byte after the keyword, and that byte must be
        // whitespace. So "$datex", or a text that ends right after "$date", is not taken as a VCD.
        if (size - i > n && std::memcmp(text + i, keyword, n) == 0 &&
            (text[i + n] == ' ' || text[i + n] == '\t' || text[i + n] == '\n' || text[i + n] == '\r')) {
            return true;
        }
    }
    return false;
}

velmo::toolkit::OutputRules vcd_rules()
{
    velmo::toolkit::OutputRules rules;
    rules.holds = "a VCD";
    rules.ours = looks_like_vcd;
    return rules;
}

namespace {

std::string levels(const bool *values, char (*id)(int))
{
    std::string text;
    for (int n = 1; n <= 8; ++n) {
        text += values[n - 1] ? '1' : '0';
        text += id(n);
        text += '\n';
    }
    return text;
}

} // namespace

bool VcdWriter::open(const std::string &path, const std::vector<velmo::toolkit::OtherFile> &others, std::string &why)
{
    velmo::toolkit::OutputRules rules = vcd_rules();
    rules.others = others;
    return velmo::toolkit::open_output(path, rules, file_, why);
}

void VcdWriter::adopt(velmo::toolkit::UniqueFd fd)
{
    velmo::toolkit::adopt_output(std::move(fd), file_);
}

void VcdWriter::discard()
{
    file_.discard();
}

std::uint64_t VcdWriter::now_us() const
{
    // With a clock function, the time is its value less its value at start(), and it never goes
    // below 0.
    if (clock_us_) {
        const std::uint64_t now = clock_us_();
        return now > clock_start_us_ ? now - clock_start_us_ : 0;
    }
    const std::int64_t ns = velmo::toolkit::monotonic_ns() - start_ns_;
    // This is monotonic nanoseconds since start(), in whole microseconds: 2,500,999 ns gives 2500.
    return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns / 1000);
}

// A change half written (a full disk, a file size limit) is taken back:
// the file stays whole up to its last change.
bool VcdWriter::append(const std::string &text, std::string &why)
{
    if (const int error = file_.append(text); error != 0) {
        why = "writing the VCD file " + file_.path() + " failed: " + std::strerror(error);
        failed_ = true;
        return false;
    }
    return true;
}

bool VcdWriter::start(const velmo::sim::Board &board, std::string &why)
{
    if (const int error = file_.empty(); error != 0) {
        why = "emptying the VCD file " + file_.path() + " failed: " + std::strerror(error);
        failed_ = true;
        return false;
    }
    for (int n = 1; n <= 8; ++n) {
        const velmo::sim::Line line = board.line(n);
        // The current state is kept so that the first update writes only what changed after the
        // header.
        level_[n - 1] = line.level != 0;
        input_[n - 1] = line.input;
    }
    std::string text = "$version velmo-emu $end\n"
                       "$comment line1..line8: the level each pin shows; dir1..dir8: 1 input, 0 output $end\n"
                       "$timescale 1 us $end\n"
                       "$scope module velmo $end\n";
    for (int n = 1; n <= 8; ++n) {
        text += std::string("$var wire 1 ") + line_id(n) + " line" + std::to_string(n) + " $end\n";
    }
    for (int n = 1; n <= 8; ++n) {
        text += std::string("$var wire 1 ") + dir_id(n) + " dir" + std::to_string(n) + " $end\n";
    }
    text += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    text += levels(level_, line_id) + levels(input_, dir_id) + "$end\n";
    // Both time origins are taken here, so update times count from this #0.
    start_ns_ = velmo::toolkit::monotonic_ns();
    clock_start_us_ = clock_us_ ? clock_us_() : 0;
    last_time_ = 0;
    return append(text, why);
}

bool VcdWriter::update(const velmo::sim::Board &board, std::string &why)
{
    // A failure is lasting: nothing more is appended after a write has failed.
    if (failed_) {
        why = "writing the VCD file " + file_.path() + " failed earlier";
        return false;
    }
    std::string changes;
    for (int n = 1; n <= 8; ++n) {
        const velmo::sim::Line line = board.line(n);
        if ((line.level != 0) != level_[n - 1]) {
            level_[n - 1] = line.level != 0;
            changes += (level_[n - 1] ? '1' : '0');
            changes += line_id(n);
            changes += '\n';
        }
    }
    for (int n = 1; n <= 8; ++n) {
        const bool input = board.line(n).input;
        if (input != input_[n - 1]) {
            input_[n - 1] = input;
            changes += (input ? '1' : '0');
            changes += dir_id(n);
            changes += '\n';
        }
    }
    if (changes.empty()) {
        return true;
    }
    // Changes within one microsecond share its timestamp.
    const std::uint64_t now = now_us();
    // last_time_ only grows. A change still within microsecond 0 writes no new time and belongs to
    // #0.
    if (now > last_time_) {
        last_time_ = now;
        changes = "#" + std::to_string(now) + "\n" + changes;
    }
    return append(changes, why);
}

bool VcdWriter::finish(std::string &why)
{
    if (failed_) {
        file_.discard_if_empty();
        return false;
    }
    const std::uint64_t now = now_us();
    // A final timestamp is written only if time has moved past the last change, so the file's end
    // covers the whole run.
    bool ok = now <= last_time_ || append("#" + std::to_string(now) + "\n", why);
    // A close error counts only if nothing failed before, so why keeps the first reason.
    if (const int error = file_.close(); error != 0 && ok) {
        why = "writing the VCD file " + file_.path() + " failed: " + std::strerror(error);
        ok = false;
    }
    return ok;
}

} // namespace velmo::emu
