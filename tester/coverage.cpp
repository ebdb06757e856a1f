/*
 * Counts how test runs exercised each of the board's eight lines, and keeps those counts in a JSON
 * coverage file. CoverageCounter is given port accesses with the board as they left it (program)
 * and outside levels (pulled), and counts edges against the levels it saved at its last sync.
 * Coverage sums runs with overflow checked, and coverage_json writes every count. read_coverage
 * parses a file through Reader, a streaming JsonForm handler that tracks the key path and refuses
 * anything off the form where it meets it. At the end it requires the format, the runs list and
 * all 96 counts.
 */
#include "tester/coverage.h"

#include "toolkit/io.h"
#include "tester/json_file.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace velmo::test {

namespace {

// Checked exactly by string(), written by coverage_json, and found as a prefix by
// looks_like_coverage.
const char kFormat[] = "velmo-test coverage 1";

// The facts of a line, as the file names them, and their two ways.
std::uint64_t *counts(LineCoverage &l, int fact)
{
    // Each member is a pair indexed by way; fact must be an index into kFacts, 0 to 5.
    std::uint64_t *const all[] = {l.driven, l.edges, l.pulled, l.pulled_edges, l.read, l.set};
    return all[fact];
}
const std::uint64_t *counts(const LineCoverage &l, int fact)
{
    return counts(const_cast<LineCoverage &>(l), fact);
}
const char *const kFacts[] = {"driven", "edges", "pulled", "pulled_edges", "read", "set"};
// The names of index 0 and 1 of each fact's pair, in kFacts' order: for set, 0 is out and 1 is in.
const char *const kWays[][2] = {{"0", "1"}, {"falling", "rising"}, {"0", "1"}, {"falling", "rising"},
                                {"0", "1"}, {"out", "in"}};
constexpr int kFactCount = 6;

// Reads a coverage file's JSON as it comes, checking each value against
// coverage_json's form.
class Reader : public JsonForm {
public:
    explicit Reader(Coverage &cov) : cov_(cov) {}

    // nlohmann hands over integers too large for 64 bits as floats, so both cases meet here.
    bool number_float(number_float_t, const string_t &) override
    {
        return misplaced("a number that is no whole count, or past 2^64-1", true);
    }
    bool string(string_t &val) override
    {
        // Only a string directly at the top-level format key; a wrong format is refused at once.
        if (path_ == std::vector<std::string>{"format"}) {
            format_ = val == kFormat;
            return format_ || refuse("the format is '" + shown(val) + "', not '" + kFormat + "'");
        }
        if (in_runs_ && path_.size() == 1) {
            // A run's name and the run count are bounded before each push, so the list stays
            // within kMaxCoverageRuns.
            if (val.size() > 4096 || cov_.runs.size() == kMaxCoverageRuns) {
                return refuse(val.size() > 4096 ? "a run's name of over 4096 bytes"
                                                : "over " + std::to_string(kMaxCoverageRuns) + " runs");
            }
            cov_.runs.push_back(val);
            return true;
        }
        return misplaced("a string");
    }
    bool number_unsigned(number_unsigned_t val) override
    {
        // Counts are accepted only four keys deep, as lines.N.fact.way, where key() has already
        // checked N, fact_ and way_.
        if (path_.size() != 4 || path_[0] != "lines") {
            return misplaced("a number", true);
        }
        // A count met a second time, by a repeated key or a repeated object, is refused rather
        // than overwritten.
        bool &seen = seen_[line_of(path_[1])][fact_][way_];
        if (seen) {
            return refuse(where() + " is given twice", true);
        }
        seen = true;
        counts(cov_.lines[line_of(path_[1])], fact_)[way_] = val;
        return true;
    }
    bool start_object(std::size_t) override
    {
        if (in_runs_ || (!path_.empty() && path_.back().empty())) {
            return misplaced("an object");
        }
        const std::size_t depth = path_.size();
        // Objects are allowed only at the top (once), at lines, at lines.N and at lines.N.fact;
        // the place of a count takes a number.
        const bool ok = (depth == 0 && !root_) || (depth == 1 && path_[0] == "lines") ||
                        (depth == 2 && path_[0] == "lines") || (depth == 3 && path_[0] == "lines");
        root_ = true;
        if (!ok) {
            return misplaced("an object");
        }
        // An empty entry stands for the object's key until key() fills it.
        path_.emplace_back();
        return true;
    }
    bool key(string_t &val) override
    {
        // Each key replaces the previous one at this depth, so path_ ends with the key whose value
        // comes next.
        path_.back() = val;
        const std::size_t depth = path_.size();
        bool ok = false;
        if (depth == 1) {
            ok = val == "format" || val == "lines" || val == "runs";
        } else if (depth == 2) {
            ok = line_of(val) != 0;
        } else if (depth == 3) {
            fact_ = -1;
            for (int f = 0; f < kFactCount; ++f) {
                fact_ = val == kFacts[f] ? f : fact_;
            }
            ok = fact_ >= 0;
        } else if (depth == 4) {
            // Way names depend on the fact set by the enclosing key: rising is valid under edges
            // but not under read.
            way_ = val == kWays[fact_][0] ? 0 : val == kWays[fact_][1] ? 1 : -1;
            ok = way_ >= 0;
        }
        if (ok) {
            return true;
        }
        // The refused key is taken off so that the message names the object it sits in, then put
        // back; a key reed under lines.4 is reported as in lines.4, with the six fact names as the
        // choices.
        path_.pop_back();
        const std::string in = path_.empty() ? "at the top" : "in " + where();
        const char *known[] = {"format, lines, runs", "1 to 8", "driven, edges, pulled, pulled_edges, read, set", ""};
        const std::string ways = depth == 4 ? std::string(kWays[fact_][0]) + ", " + kWays[fact_][1] : "";
        path_.emplace_back(val);
        return refuse("no '" + shown(val) + "' " + in + " (" + (depth == 4 ? ways : known[depth - 1]) + ")");
    }

    bool end_object() override
    {
        path_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override
    {
        // The only list in the form is runs, and it may not nest; runs_ marks that it was seen,
        // even when empty.
        if (path_ != std::vector<std::string>{"runs"} || in_runs_) {
            return misplaced("a list");
        }
        in_runs_ = true;
        runs_ = true;
        return true;
    }
    bool end_array() override
    {
        in_runs_ = false;
        return true;
    }
    // What is missing once the whole file is read, or "".
    std::string missing() const
    {
        // Checks in a fixed order and names only the first gap: format, then runs, then the counts
        // from lines.1.driven.0 on.
        if (!format_) {
            return "no 'format': '" + std::string(kFormat) + "'";
        }
        if (!runs_) {
            return "no 'runs': the list of the runs counted";
        }
        for (int n = 1; n <= 8; ++n) {
            for (int f = 0; f < kFactCount; ++f) {
                for (int w = 0; w < 2; ++w) {
                    if (!seen_[n][f][w]) {
                        return "no count of lines." + std::to_string(n) + "." + kFacts[f] + "." + kWays[f][w] +
                               " (velmo-test --coverage writes every count)";
                    }
                }
            }
        }
        return "";
    }

private:
    static int line_of(const std::string &key)
    {
        // Only a single digit from 1 to 8 names a line; "0", "9" and "01" give 0, which key()
        // refuses.
        return key.size() == 1 && key[0] >= '1' && key[0] <= '8' ? key[0] - '0' : 0;
    }

    // The keys of the objects the reader is in, as "lines.4.read".
    std::string where() const
    {
        std::string text;
        for (const std::string &p : path_) {
            text += (text.empty() ? "" : ".") + shown(p);
        }
        return text;
    }

    // A value where the form has none of its kind.
    bool misplaced(const std::string &what, bool number = false) override
    {
        // Phrases what the form wants where the value was met: wants_at is indexed by
        // path_.size(), which start_object keeps at 4 or less.
        const std::string at = path_.empty() ? "at the top" : in_runs_ ? "in runs" : "at " + where();
        const char *const wants_at[] = {"an object: {\"format\": ..., \"lines\": ..., \"runs\": ...}",
                                        "the lines, as {\"1\": {...}, ..., \"8\": {...}}",
                                        "a line's counts, as {\"driven\": {...}, ...}",
                                        "two counts, as {\"0\": N, \"1\": N}", "a count, 0 to 2^64-1"};
        const std::string wants = in_runs_                                ? "the runs' names, as strings"
                                  : !path_.empty() && path_[0] != "lines" ? "a string, or a list of them"
                                                                          : wants_at[path_.size()];
        return refuse(what + " " + at + ", where the file has " + wants, number);
    }

    Coverage &cov_;
    std::vector<std::string> path_; // the keys of the objects the reader is in ("" before the first)
    bool root_ = false;
    bool in_runs_ = false;
    bool runs_ = false;
    bool format_ = false;
    int fact_ = 0;
    int way_ = 0;
    // Indexed by line number, so entry 0 stays unused; one flag per count serves both the
    // duplicate check and missing().
    bool seen_[9][kFactCount][2] = {};
};

} // namespace

bool LineCoverage::operator==(const LineCoverage &o) const
{
    for (int w = 0; w < 2; ++w) {
        if (set[w] != o.set[w] || driven[w] != o.driven[w] || edges[w] != o.edges[w] || read[w] != o.read[w] ||
            pulled[w] != o.pulled[w] || pulled_edges[w] != o.pulled_edges[w]) {
            return false;
        }
    }
    return true;
}

bool Coverage::operator==(const Coverage &o) const
{
    // Lines are compared from 1 to 8, and runs in order, which add and read_coverage keep sorted.
    return runs == o.runs && std::equal(lines + 1, lines + 9, o.lines + 1);
}

bool Coverage::add(const Coverage &other)
{
    // Sums into a copy, so a count that overflows part way leaves this coverage untouched: 2^64-2
    // plus 2 fails.
    Coverage sum = *this;
    for (int n = 1; n <= 8; ++n) {
        for (int f = 0; f < kFactCount; ++f) {
            for (int w = 0; w < 2; ++w) {
                std::uint64_t &to = counts(sum.lines[n], f)[w];
                const std::uint64_t from = counts(other.lines[n], f)[w];
                if (to > UINT64_MAX - from) {
                    return false;
                }
                to += from;
            }
        }
    }
    // Runs are joined and sorted; a name present on both sides stays twice.
    sum.runs.insert(sum.runs.end(), other.runs.begin(), other.runs.end());
    std::sort(sum.runs.begin(), sum.runs.end());
    *this = std::move(sum);
    return true;
}

CoverageCounter::CoverageCounter(std::string run, const velmo::sim::Board &board)
{
    cov_.runs.push_back(std::move(run));
    for (int n = 1; n <= 8; ++n) {
        // Levels driven from outside at power-on are the scenario's.
        if (board.line(n).outside != 0) {
            ++cov_.lines[n].pulled[1];
        }
    }
    // Saves the power-on levels, so the first access's edges are counted against them.
    sync(board);
}

void CoverageCounter::program(const velmo::sim::Board &board, const velmo::sim::PortAccess &access)
{
    bool data = false;
    // A faulted access moved nothing, so only the saved levels are refreshed.
    const int bank = access.fault ? 0 : board.bank_of(access.port, data);
    if (bank == 0 || board.open(bank)) {
        sync(board);
        return;
    }
    for (int n = bank == 1 ? 1 : 5; n <= (bank == 1 ? 4 : 8); ++n) {
        LineCoverage &c = cov_.lines[n];
        const velmo::sim::Line line = board.line(n);
        const int bit = (access.value >> velmo::sim::kLineBit[n - 1]) & 1;
        if (access.in) {
            // A read counts only from the data register, and only for a line set as input.
            c.read[bit] += data && line.input ? 1u : 0u;
            continue;
        }
        // A write to the bank's other register counts how each line was set, way 0 named out and 1
        // named in, even when nothing changes.
        if (!data) {
            ++c.set[bit];
        }
        // Every write to the bank counts each output line's level, and an edge when it differs
        // from the level saved at the last sync: a line at 0 driven to 1 adds driven[1] and
        // edges[1], the rising way.
        if (!line.input) {
            ++c.driven[line.level];
            c.edges[line.level] += line.level != level_[n] ? 1u : 0u;
        }
    }
    sync(board);
}

void CoverageCounter::pulled(const velmo::sim::Board &board, int n, int level)
{
    // Counts a level set from outside on line n, with an edge only when it differs from the
    // outside level the board shows at the call: outside 0 and level 1 add pulled[1] and
    // pulled_edges[1].
    LineCoverage &c = cov_.lines[n];
    ++c.pulled[level];
    c.pulled_edges[level] += board.line(n).outside != level ? 1u : 0u;
}

void CoverageCounter::sync(const velmo::sim::Board &board)
{
    // Saves each line's direction and level as the board holds them; program counts its edges
    // against these.
    for (int n = 1; n <= 8; ++n) {
        input_[n] = board.line(n).input;
        level_[n] = board.line(n).level;
    }
}

std::string coverage_json(const Coverage &cov)
{
    nlohmann::json lines = nlohmann::json::object();
    for (int n = 1; n <= 8; ++n) {
        nlohmann::json line = nlohmann::json::object();
        for (int f = 0; f < kFactCount; ++f) {
            const std::uint64_t *c = counts(cov.lines[n], f);
            // Writes both ways of every fact for every line, the 96 counts that missing() requires
            // on reading.
            line[kFacts[f]] = {{kWays[f][0], c[0]}, {kWays[f][1], c[1]}};
        }
        lines[std::to_string(n)] = line;
    }
    const nlohmann::json file = {{"format", kFormat}, {"lines", lines}, {"runs", cov.runs}};
    return file.dump(2) + "\n";
}

bool read_coverage(const std::string &text, const std::string &name, Coverage &cov, std::string &why)
{
    if (text.size() > kMaxCoverageSize) {
        // The limit is shown in MiB by shifting out 20 bits.
        why = name + ": over " + std::to_string(kMaxCoverageSize >> 20) + " MiB; a coverage file is at most that";
        return false;
    }
    // Parses into a fresh Coverage, so cov changes only on success.
    Coverage read;
    Reader reader(read);
    const bool ok = JsonForm::read(text, reader);
    const std::string missing = ok ? reader.missing() : "";
    if (!ok || !missing.empty()) {
        why = name + ":" + (ok ? "1: " + missing : reader.why);
        return false;
    }
    // Sorted, so files of the same runs in any order compare equal.
    std::sort(read.runs.begin(), read.runs.end());
    cov = std::move(read);
    return true;
}

bool load_coverage(const std::string &path, Coverage &cov, std::string &why)
{
    std::string text;
    // The same size bound applies to the file read and to the text parsed.
    return velmo::toolkit::read_bounded_file(path, kMaxCoverageSize, "a coverage file", "a coverage file", text, why) &&
           read_coverage(text, path, cov, why);
}

bool looks_like_coverage(const char *head, std::size_t size)
{
    // Matches only the layout coverage_json writes: nlohmann's sorted object keys put format
    // first, and dump(2) indents it by two spaces.
    const std::string prefix = std::string("{\n  \"format\": \"") + kFormat + "\"";
    return std::string(head, size).rfind(prefix, 0) == 0;
}

} // namespace velmo::test
