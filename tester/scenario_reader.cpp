/*
 * Reads the values of a scenario file from yaml-cpp nodes and says each one that will not do as
 * "FILE:LINE: what" in said_, instead of stopping at the first. fail() notes the fault and throws
 * Refused, which the innermost attempt() swallows, so reading resumes with the next key or step;
 * note() records a fault without stopping. At kMaxFaultsSaid faults, or when the caller asks
 * through refuse_if_failed(), the faults are sorted by line, repeats are dropped and ScenarioError
 * is thrown. did_you_mean() builds the hints from a table of other names for a key and from edit
 * distance.
 */
#include "tester/scenario_reader.h"

#include "toolkit/cli.h"

#include <algorithm>

#include <re2/re2.h>

namespace velmo::test {

namespace {

constexpr std::int64_t kNsPerS = 1000000000LL;
constexpr std::int64_t kDay = 86400 * kNsPerS;

// Words a newcomer writes for a key or a step of another name: each is
// offered only where the key it stands for is one the place takes.
const std::pair<const char *, const char *> kMeant[] = {
    {"timeout", "within"},
    {"time", "within"},
    {"limit", "within"},
    {"deadline", "within"},
    {"within", "timeout"},
    {"time-limit", "timeout"},
    {"duration", "for"},
    {"length", "for"},
    {"time", "for"},
    {"pin", "line"},
    {"gpio", "line"},
    {"value", "level"},
    {"state", "level"},
    {"times", "count"},
    {"pulses", "count"},
    {"baudrate", "baud"},
    {"rate", "baud"},
    {"speed", "baud"},
    {"text", "contains"},
    {"equals", "contains"},
    {"string", "contains"},
    {"pattern", "regex"},
    {"regexp", "regex"},
    {"code", "status"},
    {"exit-code", "status"},
    {"exitcode", "status"},
    {"dir", "direction"},
    {"edges", "edge"},
    {"debounce", "bounce"},
    {"program", "run"},
    {"command", "run"},
    {"cmd", "run"},
    {"input", "stdin"},
    {"environment", "env"},
    {"port", "base"},
    {"check", "expect"},
    {"assert", "expect"},
    {"set", "pull"},
    {"drive", "pull"},
    {"push", "press"},
    {"click", "press"},
    {"expect-output", "expect-stdout"},
    {"stdout", "expect-stdout"},
    {"stdin", "write-stdin"},
    {"exit", "expect-exit"},
    {"expect-status", "expect-exit"},
    {"keep", "hold"},
    {"stay", "hold"},
    {"within", "time"},
    {"duration", "width"},
    {"for", "width"},
    {"length", "width"},
    {"errno", "error"},
    {"stuck-at", "stuck"},
    {"open", "open-bank"},
    {"no-board", "missing-board"},
    {"refuse", "refuse-access"},
    {"deny", "refuse-access"},
    {"chatter", "bounce"},
};

// The edit distance of a and b, a swap of two neighbours counting one.
std::size_t distance(const std::string &a, const std::string &b)
{
    // d[i][j] holds the distance between the first i bytes of a and the first j bytes of b. The
    // table is (|a|+1) × (|b|+1), the answer sits in its last cell, and the cost grows with the
    // product of the two lengths.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // Two swapped neighbours cost one edit, taken from two cells back: "tiem" against
            // "time" gives 1 here, where plain edits would give 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// Only ASCII A–Z are lowered, and '_' becomes '-', so "Exit_Code" reads as "exit-code" and meets
// its kMeant entry; other bytes pass unchanged.
std::string lower(std::string text)
{
    for (char &c : text) {
        c = c == '_' ? '-' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return text;
}

} // namespace

std::string did_you_mean(const std::string &word, const std::set<std::string> &known)
{
    // Longer words get no hint, which keeps each distance table to at most 65 rows.
    if (word.size() > 64) {
        return "";
    }
    const std::string plain = lower(word);
    // Other names are tried first, in table order. A word listed twice, such as "time" for within
    // and for, gives the first one whose key this place takes: with known {line, for} it skips
    // within and says 'for'.
    for (const auto &[said, meant] : kMeant) {
        if (plain == said && known.count(meant) != 0) {
            return std::string("; did you mean '") + meant + "'?";
        }
    }
    // The one nearest, within a slip or two of the keys, when no other is
    // as near.
    const std::size_t limit = plain.size() <= 4 ? 1 : 2;
    // Words of four bytes or fewer allow one slip and longer ones two: "lvel" is 1 from "level"
    // and gets a hint, while "lv" is 3 from it and gets none.
    std::string best;
    std::size_t best_distance = limit + 1;
    // as_near counts the keys at best_distance and goes back to 1 whenever a nearer key is found,
    // so a tie for nearest gives no hint.
    int as_near = 0;
    for (const std::string &k : known) {
        const std::size_t d = distance(plain, k);
        if (d < best_distance) {
            best = k;
            best_distance = d;
            as_near = 1;
        } else if (d == best_distance) {
            ++as_near;
        }
    }
    // best is compared with word as written, not lowered, so "Line" is 0 from a known "line" yet
    // still gets the hint 'line'. An empty known leaves best_distance above limit and gives "".
    return best_distance <= limit && as_near == 1 && best != word ? "; did you mean '" + best + "'?" : "";
}

std::string yaml_quoted(const std::string &text)
{
    return velmo::cli::c_literal(text, false);
}

void Reader::fail(const YAML::Node &node, const std::string &what)
{
    fail_at(node.Mark().line + 1, what);
}

void Reader::fail_at(int line, const std::string &what)
{
    // When this is the kMaxFaultsSaid-th fault, note() throws ScenarioError itself and Refused is
    // never reached, so the whole reading ends, not just the item.
    note(line, what);
    throw Refused{};
}

void Reader::note(int line, const std::string &what)
{
    said_.emplace_back(line, file_ + ":" + std::to_string(line) + ": " + what);
    // The test is equality, not >=, so the closing line is added once: said_ then holds
    // kMaxFaultsSaid + 1 entries, and the ScenarioError thrown next is not caught by attempt().
    if (said_.size() == kMaxFaultsSaid) {
        said_.emplace_back(line, file_ + ":" + std::to_string(line) + ": and more after this line; velmo-test says " +
                                     std::to_string(kMaxFaultsSaid) + " of a file at most");
        refuse_if_failed();
    }
}

void Reader::refuse_if_failed() const
{
    if (said_.empty()) {
        return;
    }
    std::vector<std::pair<int, std::string>> sorted = said_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::string> messages;
    for (const auto &entry : sorted) {
        // The sort is stable, so faults on one line keep the order they were said in. Only a
        // message equal to the one just before is dropped; after sorting, repeats share a line and
        // so sit together.
        if (messages.empty() || messages.back() != entry.second) {
            messages.push_back(entry.second);
        }
    }
    throw ScenarioError(messages);
}

std::string Reader::scalar(const YAML::Node &node, const std::string &what)
{
    if (!node.IsScalar()) {
        fail(node, what + " wants a single value");
    }
    return node.Scalar();
}

std::int64_t Reader::duration(const YAML::Node &node, const std::string &key)
{
    const std::string text = scalar(node, key);
    try {
        return velmo::cli::parse_duration(text, kNsPerS, 0, kDay, key + " wants a duration (150ms, 2s)");
    } catch (const velmo::cli::Usage &usage) {
        fail(node, usage.what);
    }
}

long Reader::number(const YAML::Node &node, const std::string &key, long lo, long hi)
{
    const std::string text = scalar(node, key);
    try {
        return velmo::cli::parse_number(
            text, lo, hi, key + " wants a number from " + std::to_string(lo) + " to " + std::to_string(hi));
    } catch (const velmo::cli::Usage &usage) {
        fail(node, usage.what);
    }
}

int Reader::line(const YAML::Node &node)
{
    const std::string text = scalar(node, "a line");
    try {
        return velmo::cli::parse_line(text);
    } catch (const velmo::cli::Usage &usage) {
        fail(node, usage.what);
    }
}

int Reader::level(const YAML::Node &node)
{
    const std::string text = scalar(node, "a level");
    if (text != "0" && text != "1") {
        fail(node, "bad level '" + text + "' (0 or 1)");
    }
    return text == "1" ? 1 : 0;
}

std::vector<std::pair<int, int>> Reader::levels(const YAML::Node &node, const std::string &key,
                                                const std::set<std::string> &extra)
{
    if (!node.IsMap() || node.size() == 0) {
        fail(node, key + " wants lines and levels, as {3: 1, 6: 0}");
    }
    std::vector<std::pair<int, int>> out;
    std::set<int> seen;
    // refused goes up as each entry starts and comes down only when the entry is read in full, so
    // at the end it counts the refused entries.
    int refused = 0;
    for (const auto &entry : node) {
        if (entry.first.IsScalar() && extra.count(entry.first.Scalar()) != 0) {
            continue;
        }
        attempt([&] {
            ++refused;
            // A word where a line goes: a slip of one of the other keys?
            if (!extra.empty() && entry.first.IsScalar() &&
                entry.first.Scalar().find_first_not_of("0123456789") != std::string::npos) {
                // Only a key with a non-digit gets this hint, and only when an extra key is near:
                // "bounse" with extra {bounce} is 1 away. Any other key goes on to line(), which
                // says its own fault.
                if (const std::string hint = did_you_mean(entry.first.Scalar(), extra); !hint.empty()) {
                    fail(entry.first, key + " has no '" + entry.first.Scalar() + "'" + hint);
                }
            }
            const int n = line(entry.first);
            if (!seen.insert(n).second) {
                fail(entry.first, "line " + std::to_string(n) + " is named twice");
            }
            out.emplace_back(n, level(entry.second));
            --refused;
        });
    }
    // Every bad entry has been said by now; Refused stops the caller's item so a partial list of
    // levels is never used.
    if (refused > 0) {
        throw Refused{};
    }
    if (out.empty()) {
        fail(node, key + " wants lines and levels, as {3: 1, 6: 0}");
    }
    return out;
}

void Reader::keys(const YAML::Node &node, const std::string &step, const std::set<std::string> &known,
                  const std::string &example)
{
    if (!node.IsMap()) {
        fail(node, step + " wants a map, as " + example);
    }
    // Each key gets its own attempt, so every unknown key in the map is said. keys() then returns
    // normally and the step's own reader still runs.
    for (const auto &entry : node) {
        attempt([&] {
            const std::string key = scalar(entry.first, "a key");
            if (known.count(key) == 0) {
                std::string hint = did_you_mean(key, known);
                if (hint.empty()) {
                    std::string list;
                    for (const std::string &k : known) {
                        list += (list.empty() ? "" : ", ") + k;
                    }
                    hint = " (" + list + ")";
                }
                fail(entry.first, step + " has no '" + key + "'" + hint);
            }
        });
    }
}

YAML::Node Reader::need(const YAML::Node &node, const char *key, const std::string &step)
{
    // An absent key gives a node that tests false. The fault goes at the map's own line, since the
    // missing key has none.
    const YAML::Node value = node[key];
    if (!value) {
        fail(node, step + " needs '" + key + "'");
    }
    return value;
}

// A regular expression within the limits, that RE2 compiles.
void Reader::check_pattern(const YAML::Node &node, const std::string &pattern)
{
    if (pattern.size() > kMaxPatternSize) {
        fail(node, "the regular expression is " + std::to_string(pattern.size()) + " bytes long; at most " +
                       std::to_string(kMaxPatternSize));
    }
    int depth = 0;
    int deepest = 0;
    bool in_class = false;
    // Counts how deep '(' groups nest. A backslash skips the byte after it, and anything inside
    // [...] is ignored up to the first ']': "(a(b))" gives 2, while "\(" and "[(]" give 0.
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            ++i;
        } else if (in_class) {
            in_class = c != ']';
        } else if (c == '[') {
            in_class = true;
        } else if (c == '(') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ')') {
            --depth;
        }
    }
    if (deepest > kMaxPatternNesting) {
        fail(node, "the regular expression nests groups " + std::to_string(deepest) + " deep; at most " +
                       std::to_string(kMaxPatternNesting));
    }
    if (const auto compiled = compile_pattern(pattern); !compiled->ok()) {
        fail(node, "bad regular expression '" + pattern + "': " + compiled->error());
    }
}

} // namespace velmo::test
