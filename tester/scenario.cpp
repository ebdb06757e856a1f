#include "tester/scenario.h"

#include "toolkit/cli.h"
#include "sim/board.h"

#include <yaml-cpp/yaml.h>

#include "toolkit/fd.h"
#include "toolkit/io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo::test {

namespace {

constexpr std::int64_t kNsPerS = 1000000000LL;
constexpr std::int64_t kDay = 86400 * kNsPerS;

struct Reader {
    std::string file;

    [[noreturn]] void fail(const YAML::Node &node, const std::string &what) const
    {
        throw ScenarioError{file + ":" + std::to_string(node.Mark().line + 1) + ": " + what};
    }

    std::string scalar(const YAML::Node &node, const std::string &what) const
    {
        if (!node.IsScalar()) {
            fail(node, what + " wants a single value");
        }
        return node.Scalar();
    }

    std::int64_t duration(const YAML::Node &node, const std::string &key) const
    {
        const std::string text = scalar(node, key);
        try {
            return velmo::cli::parse_duration(text, kNsPerS, 0, kDay, key + " wants a duration (150ms, 2s)");
        } catch (const velmo::cli::Usage &usage) {
            fail(node, usage.what);
        }
    }

    long number(const YAML::Node &node, const std::string &key, long lo, long hi) const
    {
        const std::string text = scalar(node, key);
        try {
            return velmo::cli::parse_number(
                text, lo, hi, key + " wants a number from " + std::to_string(lo) + " to " + std::to_string(hi));
        } catch (const velmo::cli::Usage &usage) {
            fail(node, usage.what);
        }
    }

    int line(const YAML::Node &node) const
    {
        const std::string text = scalar(node, "a line");
        try {
            return velmo::cli::parse_line(text);
        } catch (const velmo::cli::Usage &usage) {
            fail(node, usage.what);
        }
    }

    int level(const YAML::Node &node) const
    {
        const std::string text = scalar(node, "a level");
        if (text != "0" && text != "1") {
            fail(node, "bad level '" + text + "' (0 or 1)");
        }
        return text == "1" ? 1 : 0;
    }

    // {LINE: LEVEL, ...}, each line once.
    std::vector<std::pair<int, int>> levels(const YAML::Node &node, const std::string &key) const
    {
        if (!node.IsMap() || node.size() == 0) {
            fail(node, key + " wants lines and levels, as {3: 1, 6: 0}");
        }
        std::vector<std::pair<int, int>> out;
        std::set<int> seen;
        for (const auto &entry : node) {
            const int n = line(entry.first);
            if (!seen.insert(n).second) {
                fail(entry.first, "line " + std::to_string(n) + " is named twice");
            }
            out.emplace_back(n, level(entry.second));
        }
        return out;
    }

    // A step's {key: value} map, each key among known.
    void keys(const YAML::Node &node, const std::string &step, const std::set<std::string> &known) const
    {
        if (!node.IsMap()) {
            fail(node, step + " wants a map, as {line: 6, ...}");
        }
        for (const auto &entry : node) {
            const std::string key = scalar(entry.first, "a key");
            if (known.count(key) == 0) {
                fail(entry.first, step + " has no '" + key + "'");
            }
        }
    }

    const YAML::Node need(const YAML::Node &node, const char *key, const std::string &step) const
    {
        const YAML::Node value = node[key];
        if (!value) {
            fail(node, step + " needs '" + key + "'");
        }
        return value;
    }

    std::string text(const YAML::Node &node, const std::string &key) const { return scalar(node, key); }

    // A regular expression within the limits, that RE2 compiles.
    void check_pattern(const YAML::Node &node, const std::string &pattern) const
    {
        if (pattern.size() > kMaxPatternSize) {
            fail(node, "the regular expression is " + std::to_string(pattern.size()) + " bytes long; at most " +
                           std::to_string(kMaxPatternSize));
        }
        int depth = 0;
        int deepest = 0;
        bool in_class = false;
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

    void step_body(Step &s, const std::string &kind, const YAML::Node &v) const;
    Step step(const YAML::Node &node) const;
};

const struct {
    const char *name;
    StepKind kind;
} kSteps[] = {
    {"pull", StepKind::Pull},
    {"press", StepKind::Press},
    {"wait", StepKind::Wait},
    {"expect", StepKind::Expect},
    {"expect-pulses", StepKind::ExpectPulses},
    {"expect-serial", StepKind::ExpectSerial},
    {"write-stdin", StepKind::WriteStdin},
    {"expect-stdout", StepKind::ExpectStdout},
    {"expect-exit", StepKind::ExpectExit},
};

void Reader::step_body(Step &s, const std::string &kind, const YAML::Node &v) const
{
    auto within = [&] {
        if (v["within"]) {
            s.within = duration(v["within"], "within");
        }
    };
    switch (s.kind) {
    case StepKind::Pull: s.levels = levels(v, kind); break;
    case StepKind::Press:
        keys(v, kind, {"line", "level", "for", "bounce"});
        s.line = line(need(v, "line", kind));
        s.level = v["level"] ? level(v["level"]) : 1;
        s.hold = duration(need(v, "for", kind), "for");
        s.bounce = v["bounce"] ? duration(v["bounce"], "bounce") : 0;
        if (s.hold == 0 || s.bounce * 2 >= s.hold) {
            fail(v, "press wants 'for' longer than twice its 'bounce'");
        }
        break;
    case StepKind::Wait: {
        keys(v, kind, {"line", "level", "edge", "count", "direction", "within"});
        s.line = line(need(v, "line", kind));
        within();
        int what = 0;
        if (v["level"]) {
            s.level = level(v["level"]);
            ++what;
        }
        if (v["edge"]) {
            const std::string e = scalar(v["edge"], "edge");
            s.edge = e == "rising"    ? WaitEdge::Rising
                     : e == "falling" ? WaitEdge::Falling
                     : e == "any"     ? WaitEdge::Any
                                      : WaitEdge::None;
            if (s.edge == WaitEdge::None) {
                fail(v["edge"], "bad edge '" + e + "' (rising, falling or any)");
            }
            ++what;
        }
        if (v["count"]) {
            if (s.edge == WaitEdge::None) {
                fail(v["count"], "count goes with an edge");
            }
            s.count = static_cast<int>(number(v["count"], "count", 1, 1000000));
        }
        if (v["direction"]) {
            const std::string d = scalar(v["direction"], "direction");
            if (d != "in" && d != "out") {
                fail(v["direction"], "bad direction '" + d + "' (in or out)");
            }
            s.direction = d == "in" ? 1 : 0;
            ++what;
        }
        if (what != 1) {
            fail(v, "wait wants one of level, edge or direction");
        }
        break;
    }
    case StepKind::Expect:
        if (!v.IsMap() || v.size() == 0) {
            fail(v, "expect wants lines and levels, as {6: 1}, or {direction: {6: out}}");
        }
        for (const auto &entry : v) {
            if (entry.first.IsScalar() && entry.first.Scalar() == "direction") {
                if (!entry.second.IsMap() || entry.second.size() == 0) {
                    fail(entry.second, "direction wants lines and directions, as {6: out}");
                }
                for (const auto &d : entry.second) {
                    const int n = line(d.first);
                    const std::string word = scalar(d.second, "a direction");
                    if (word != "in" && word != "out") {
                        fail(d.second, "bad direction '" + word + "' (in or out)");
                    }
                    s.directions.emplace_back(n, word == "in");
                }
            } else {
                s.levels.emplace_back(line(entry.first), level(entry.second));
            }
        }
        break;
    case StepKind::ExpectPulses:
        keys(v, kind, {"line", "count", "period", "high", "tolerance", "within"});
        s.line = line(need(v, "line", kind));
        s.count = static_cast<int>(number(need(v, "count", kind), "count", 1, 1000000));
        if (v["period"]) {
            s.period = duration(v["period"], "period");
        }
        if (v["high"]) {
            s.high = duration(v["high"], "high");
        }
        if (v["tolerance"]) {
            const std::string t = scalar(v["tolerance"], "tolerance");
            std::string digits = t;
            if (!digits.empty() && digits.back() == '%') {
                digits.pop_back();
            }
            try {
                s.tolerance = static_cast<double>(velmo::cli::parse_number(
                                  digits, 0, 100, "tolerance wants a percentage from 0% to 100%")) /
                              100.0;
            } catch (const velmo::cli::Usage &usage) {
                fail(v["tolerance"], usage.what);
            }
        }
        within();
        break;
    case StepKind::ExpectSerial:
        keys(v, kind, {"line", "baud", "text", "within"});
        s.line = line(need(v, "line", kind));
        s.baud = number(need(v, "baud", kind), "baud", 50, 1000000);
        s.text = text(need(v, "text", kind), "text");
        within();
        break;
    case StepKind::WriteStdin: s.text = text(v, kind); break;
    case StepKind::ExpectStdout:
        keys(v, kind, {"contains", "regex", "within"});
        if (v["contains"].IsDefined() == v["regex"].IsDefined()) {
            fail(v, "expect-stdout wants one of contains or regex");
        }
        s.regex = v["regex"].IsDefined();
        s.text = text(s.regex ? v["regex"] : v["contains"], s.regex ? "regex" : "contains");
        if (s.regex) {
            check_pattern(v["regex"], s.text);
        }
        within();
        break;
    case StepKind::ExpectExit:
        keys(v, kind, {"status", "within"});
        s.status = v["status"] ? static_cast<int>(number(v["status"], "status", 0, 255)) : 0;
        within();
        break;
    }
}

Step Reader::step(const YAML::Node &node) const
{
    if (!node.IsMap()) {
        fail(node, "a step wants a map, as {pull: {3: 1}}");
    }
    Step s;
    s.source_line = node.Mark().line + 1;
    std::string kind;
    YAML::Node body;
    for (const auto &entry : node) {
        const std::string key = scalar(entry.first, "a key");
        if (key == "at") {
            s.at = duration(entry.second, "at");
        } else if (key == "after") {
            s.after = duration(entry.second, "after");
        } else {
            bool known = false;
            for (const auto &k : kSteps) {
                if (key == k.name) {
                    known = true;
                    s.kind = k.kind;
                }
            }
            if (!known) {
                fail(entry.first, "unknown step '" + key + "'");
            }
            if (!kind.empty()) {
                fail(entry.first, "one step at a time: '" + kind + "' and '" + key + "'");
            }
            kind = key;
            body = entry.second;
        }
    }
    if (kind.empty()) {
        fail(node, "a step needs what to do (pull, press, wait, expect, ...)");
    }
    if (s.at != kNoTime && s.after != kNoTime) {
        fail(node, "a step has at or after, not both");
    }
    step_body(s, kind, body);
    return s;
}

// The file's text: a regular file (not a FIFO, which could hang the read,
// nor a device such as /dev/zero, which never ends) of at most
// kMaxScenarioSize bytes.
std::string read_scenario_text(const std::string &path)
{
    velmo::toolkit::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        throw ScenarioError{path + ": cannot read it: " + std::strerror(errno)};
    }
    if (!S_ISREG(st.st_mode)) {
        throw ScenarioError{path + ": " + velmo::toolkit::file_kind(st.st_mode) + "; a scenario is a regular file"};
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = velmo::toolkit::read_some(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            throw ScenarioError{path + ": cannot read it: " + std::strerror(errno)};
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxScenarioSize) {
            throw ScenarioError{path + ": over " + std::to_string(kMaxScenarioSize >> 20) +
                                " MiB; a scenario file is at most that"};
        }
    }
}

// Before the YAML reader sees the text (it goes down a level of its own
// for each level of the file): [ and { at most kMaxNesting inside each
// other, and no line indented past kMaxIndent columns ("- " counts as
// its two columns). Quoted text, comments and the lines of a block
// scalar (| or >) are not looked into.
void check_nesting(const std::string &text, const std::string &path)
{
    int depth = 0;
    char quote = 0;
    int block = -1; // a block scalar's indentation: its lines are deeper
    int number = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        ++number;
        auto refuse = [&](const std::string &what) {
            throw ScenarioError{path + ":" + std::to_string(number) + ": " + what};
        };
        std::size_t at = 0;
        int indent = 0;
        while (at < line.size() &&
               (line[at] == ' ' || (line[at] == '-' && at + 1 < line.size() && line[at + 1] == ' '))) {
            ++at;
            ++indent;
        }
        if (block >= 0 && quote == 0) {
            if (at == line.size() || indent > block) {
                continue;
            }
            block = -1;
        }
        if (indent > kMaxIndent) {
            refuse("indented " + std::to_string(indent) + " columns; a scenario is indented at most " +
                   std::to_string(kMaxIndent));
        }
        char last = 0; // the last character outside quotes and comments
        for (; at < line.size(); ++at) {
            const char c = line[at];
            if (quote != 0) {
                if (c == '\\' && quote == '"') {
                    ++at;
                } else if (c == quote) {
                    quote = 0;
                }
                continue;
            }
            if (c == '#' && (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t')) {
                break;
            }
            if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[' || c == '{') {
                if (++depth > kMaxNesting) {
                    refuse("nests [ and { " + std::to_string(depth) + " deep; a scenario nests them at most " +
                           std::to_string(kMaxNesting) + " deep");
                }
            } else if ((c == ']' || c == '}') && depth > 0) {
                --depth;
            }
            if (c != ' ' && c != '\t' && c != '\r') {
                last = c;
            }
        }
        // "key: |", "- >-": the lines below are text.
        const std::size_t end = line.find_last_not_of(" \t\r0123456789+-");
        if (quote == 0 && depth == 0 && end != std::string::npos && (line[end] == '|' || line[end] == '>') &&
            (last == '|' || last == '>' || last == '-' || last == '+' || (last >= '0' && last <= '9'))) {
            block = indent;
        }
    }
}

} // namespace

const char *step_name(StepKind kind)
{
    for (const auto &k : kSteps) {
        if (k.kind == kind) {
            return k.name;
        }
    }
    return "?";
}

std::unique_ptr<re2::RE2> compile_pattern(const std::string &pattern)
{
    RE2::Options options;
    options.set_log_errors(false);
    return std::make_unique<RE2>(pattern, options);
}

Scenario load_scenario(const std::string &path)
{
    Reader r{path};
    const std::string text = read_scenario_text(path);
    check_nesting(text, path);
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::ParserException &e) {
        throw ScenarioError{path + ":" + std::to_string(e.mark.line + 1) + ": bad YAML: " + e.msg};
    }
    if (!root.IsMap()) {
        throw ScenarioError{path + ":1: a scenario wants a map (name, run, steps, ...)"};
    }
    Scenario sc;
    sc.file = path;
    const std::size_t slash = path.rfind('/');
    std::string base_name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = base_name.rfind('.');
    sc.name = dot == std::string::npos || dot == 0 ? base_name : base_name.substr(0, dot);
    try {
        bool have_steps = false;
        for (const auto &entry : root) {
            const std::string key = r.scalar(entry.first, "a key");
            const YAML::Node &v = entry.second;
            if (key == "name") {
                sc.name = r.scalar(v, "name");
            } else if (key == "run") {
                if (v.IsScalar()) {
                    sc.run.push_back(v.Scalar());
                } else if (v.IsSequence() && v.size() > 0) {
                    for (const auto &word : v) {
                        sc.run.push_back(r.scalar(word, "run"));
                    }
                } else {
                    r.fail(v, "run wants the program and its arguments, as [./blink, \"5\"]");
                }
                if (sc.run[0].empty()) {
                    r.fail(v, "run wants a program");
                }
                // A name with a slash is from the scenario's folder.
                const std::string folder = slash == std::string::npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
                if (velmo::toolkit::find_program(sc.run[0], folder).empty()) {
                    r.fail(v, "no program '" + sc.run[0] + "' " +
                                  (sc.run[0].find('/') == std::string::npos ? "in PATH" : "beside the scenario file") +
                                  " that can run");
                }
            } else if (key == "stdin") {
                sc.stdin_text = r.scalar(v, "stdin");
            } else if (key == "clock") {
                const std::string clock = r.scalar(v, "clock");
                if (!velmo::emu::parse_clock_mode(clock, sc.clock)) {
                    r.fail(v, "bad clock '" + clock + "' (virtual, board or real)");
                }
            } else if (key == "strict") {
                const std::string strict = r.scalar(v, "strict");
                if (strict != "true" && strict != "false") {
                    r.fail(v, "bad strict '" + strict + "' (true or false)");
                }
                sc.strict = strict == "true";
            } else if (key == "base") {
                try {
                    sc.base = velmo::sim::parse_base(r.scalar(v, "base"), "base");
                } catch (const velmo::cli::Usage &usage) {
                    r.fail(v, usage.what);
                }
                sc.has_base = true;
            } else if (key == "lines") {
                sc.lines = r.levels(v, "lines");
            } else if (key == "timeout") {
                sc.timeout = r.duration(v, "timeout");
                if (sc.timeout == 0) {
                    r.fail(v, "timeout wants a duration above 0");
                }
            } else if (key == "steps") {
                have_steps = true;
                if (v.IsNull()) {
                    continue;
                }
                if (!v.IsSequence()) {
                    r.fail(v, "steps wants a list, one '- ' a step");
                }
                for (const auto &node : v) {
                    sc.steps.push_back(r.step(node));
                }
            } else {
                r.fail(entry.first, "unknown key '" + key + "' (name, run, stdin, clock, base, lines, timeout, steps)");
            }
        }
        if (sc.run.empty()) {
            throw ScenarioError{path + ":1: no 'run': the program to test and its arguments"};
        }
        (void)have_steps;
    } catch (const YAML::Exception &e) {
        throw ScenarioError{path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg};
    }
    return sc;
}

} // namespace velmo::test
