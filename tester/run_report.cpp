/*
 * Turns a RunResult into a length-framed text record and back, for the pipe from a run's process
 * to velmo-test. put writes each field as a header line with its name, byte length and a dropped
 * count, then exactly that many bytes and a newline, so a field may hold any bytes, newlines
 * included. decode_result reads the fields back with take in the same fixed order, between the
 * "velmo-test result" header and the closing "end" line. It returns false for a field out of
 * order, oversized, truncated, or for extra bytes after the end.
 */
#include "tester/run_report.h"

#include <cinttypes>
#include <cstdlib>
#include <cstdio>

namespace velmo::test {

namespace {

// "NAME SIZE DROPPED\n", then SIZE bytes and a line end.
void put(std::string &out, const char *name, const std::string &bytes, std::uint64_t dropped)
{
    // Holds the longest name used here, "coverage", plus two decimal numbers of at most 20 digits
    // each, well under 96 bytes.
    char head[96];
    std::snprintf(head, sizeof head, "%s %zu %" PRIu64 "\n", name, bytes.size(), dropped);
    out += head;
    out += bytes;
    out += '\n';
}

// Reads one field written by put starting at offset at, and on success moves at past the field's
// closing newline.
bool take(const std::string &data, std::size_t &at, const char *name, std::string &bytes, std::uint64_t &dropped)
{
    const std::size_t end = data.find('\n', at);
    if (end == std::string::npos) {
        return false;
    }
    char word[16] = {};
    std::size_t size = 0;
    std::uint64_t count = 0;
    // word takes at most 15 characters, so a longer name cannot overflow it; the size is checked
    // against data before substr, so the payload and its newline must lie inside data, and a field
    // with nothing after it is refused.
    if (std::sscanf(data.c_str() + at, "%15s %zu %" SCNu64, word, &size, &count) != 3 || std::string(word) != name ||
        size > kMaxResultSize || end + 1 + size >= data.size() || data[end + 1 + size] != '\n') {
        return false;
    }
    bytes = data.substr(end + 1, size);
    dropped = count;
    // For "reason 3 0\nabc\n", end is the first newline, the payload is the 3 bytes after it,
    // data[end + 4] is its newline, and at becomes end + 5.
    at = end + 2 + size;
    return true;
}

} // namespace

std::string encode_result(const RunResult &result)
{
    std::string out = "velmo-test result\n";
    put(out, "passed", result.passed ? "1" : "0", 0);
    put(out, "run_ns", std::to_string(result.run_ns), 0);
    put(out, "reason", result.reason, 0);
    put(out, "stdout", result.out.kept(), result.out.dropped());
    put(out, "stderr", result.err.kept(), result.err.dropped());
    // The fault count goes ahead of the faults so decode knows how many fault fields follow.
    put(out, "faults", std::to_string(result.faults.size()), 0);
    for (const FaultRecord &f : result.faults) {
        // A fault's dropped slot carries whether it fired, as 1 or 0.
        put(out, "fault", f.text, f.fired ? 1 : 0);
    }
    put(out, "coverage", coverage_json(result.coverage), 0);
    return out + "end\n";
}

bool decode_result(const std::string &data, RunResult &result)
{
    const std::string head = "velmo-test result\n";
    if (data.compare(0, head.size(), head) != 0) {
        return false;
    }
    std::size_t at = head.size();
    std::string passed;
    std::string run_ns;
    std::string out;
    std::string err;
    std::uint64_t unused = 0;
    std::uint64_t out_dropped = 0;
    std::uint64_t err_dropped = 0;
    // These fields carry no dropped count of their own, so theirs goes to unused.
    if (!take(data, at, "passed", passed, unused) || !take(data, at, "run_ns", run_ns, unused) ||
        !take(data, at, "reason", result.reason, unused) || !take(data, at, "stdout", out, out_dropped) ||
        !take(data, at, "stderr", err, err_dropped)) {
        return false;
    }
    std::string count;
    if (!take(data, at, "faults", count, unused)) {
        return false;
    }
    result.faults.clear();
    // A count that does not parse gives 0, so no fault fields are read and any that were sent then
    // fail the coverage take.
    for (long n = std::strtol(count.c_str(), nullptr, 10); n > 0; --n) {
        FaultRecord f;
        std::uint64_t fired = 0;
        if (!take(data, at, "fault", f.text, fired)) {
            return false;
        }
        f.fired = fired != 0;
        result.faults.push_back(f);
    }
    std::string coverage;
    std::string why;
    // A missing end line, or any bytes after it, fails the compare.
    if (!take(data, at, "coverage", coverage, unused) || !read_coverage(coverage, "coverage", result.coverage, why) ||
        data.compare(at, std::string::npos, "end\n") != 0) {
        return false;
    }
    // passed, run_ns and the outputs are set only after every field has parsed; reason, faults and
    // coverage are written as they are read and may be left partly changed when decoding fails.
    result.passed = passed == "1";
    result.run_ns = std::strtoll(run_ns.c_str(), nullptr, 10);
    // Each Capture is rebuilt at the kept size and refilled, and its dropped count is restored so
    // the totals match what the child counted.
    result.out = velmo::toolkit::Capture(kKeptOutput);
    result.out.add(out);
    result.out.count_dropped(out_dropped);
    result.err = velmo::toolkit::Capture(kKeptOutput);
    result.err.add(err);
    result.err.count_dropped(err_dropped);
    return true;
}

} // namespace velmo::test
