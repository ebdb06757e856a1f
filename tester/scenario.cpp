/*
 * Reads a scenario file into a Scenario and checks it. load_scenario reads the bounded text and
 * pre-scans it with check_nesting so yaml-cpp never sees deep nesting. It then parses the text and
 * hands each top-level key to read_key, which fills sc through the Reader's checks, each key and
 * each step going through r.attempt. Whole-file checks follow: steps in the file's time order, at
 * most one replay, and no fault or replay off the virtual clock, with refuse_if_failed called
 * last. The remaining functions are small helpers over a loaded Scenario.
 */
#include "tester/scenario.h"

#include "tester/scenario_reader.h"

#include "toolkit/cli.h"
#include "toolkit/io.h"
#include "sim/board.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

#include <re2/re2.h>

namespace velmo::test {

namespace {

// The file's text: a regular file of at most kMaxScenarioSize bytes.
std::string read_scenario_text(const std::string &path)
{
    std::string text;
    std::string why;
    if (!velmo::toolkit::read_bounded_file(path, kMaxScenarioSize, "a scenario", "a scenario file", text, why)) {
        throw ScenarioError{why};
    }
    return text;
}

// Before the YAML reader sees the text (it goes down a level of its own
// for each level of the file): [ and { at most kMaxNesting inside each
// other, and no line indented past kMaxIndent columns ("- " counts as
// its two columns). Quoted text, comments and the lines of a block
// scalar (| or >) are not looked into.
void check_nesting(const std::string &text, const std::string &path)
{
    // Counts open [ and { across lines, since a flow collection may span several.
    int depth = 0;
    // The open quote character, kept across lines for a quoted scalar that spans several.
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
        // Leading spaces and each "- " count as indentation: for "  - - x" both at and indent
        // reach 6.
        while (at < line.size() &&
               (line[at] == ' ' || (line[at] == '-' && at + 1 < line.size() && line[at + 1] == ' '))) {
            ++at;
            ++indent;
        }
        // Inside a block scalar, blank lines and lines deeper than its key's indent are its text
        // and skipped; the first line at or above that indent ends it.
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
                // In double quotes a backslash skips the next character, so an escaped quote does
                // not close the string.
                if (c == '\\' && quote == '"') {
                    ++at;
                } else if (c == quote) {
                    quote = 0;
                }
                continue;
            }
            // # starts a comment only at the start of a line or after a blank, so a#b stays plain
            // text.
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
            // Lines below that are deeper than this one are then skipped as the scalar's text.
            block = indent;
        }
    }
}

// The keys as the unknown-key message lists them, kept in step with the list read_key gives
// did_you_mean.
const char kKeys[] = "name, run, env, stdin, clock, strict, base, lines, timeout, steps";

// env: {NAME: VALUE, ...}, each a name as the shell takes one.
void read_env(Reader &r, Scenario &sc, const YAML::Node &v)
{
    if (!v.IsMap() || v.size() == 0) {
        r.fail(v, "env wants names and values, as {PUMP_DEBUG: \"1\"}");
    }
    for (const auto &entry : v) {
        r.attempt([&] {
            const std::string name = r.scalar(entry.first, "a name");
            // A shell-style name of 1 to 256 letters, digits and _, not starting with a digit:
            // PUMP_DEBUG passes, 2X and A-B fail.
            const bool ok = !name.empty() && name.size() <= 256 && (name[0] < '0' || name[0] > '9') &&
                            name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") ==
                                std::string::npos;
            if (!ok) {
                r.fail(entry.first, "bad name '" + name + "' in env (letters, digits and _, not first a digit)");
            }
            // A linear scan of the names so far keeps duplicates out while env keeps the file's
            // order.
            for (const auto &[seen, value] : sc.env) {
                if (seen == name) {
                    r.fail(entry.first, name + " is named twice in env");
                }
            }
            sc.env.emplace_back(name, r.scalar(entry.second, name));
        });
    }
}

void read_run(Reader &r, Scenario &sc, const YAML::Node &v, const std::string &folder)
{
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
    // With folder "-" the program is not looked for; otherwise the message says PATH for a bare
    // name and the scenario's folder for one with a slash.
    if (folder != "-" && velmo::toolkit::find_program(sc.run[0], folder).empty()) {
        r.fail(v, "no program '" + sc.run[0] + "' " +
                      (sc.run[0].find('/') == std::string::npos ? "in PATH" : "beside the scenario file") +
                      " that can run");
    }
}

// One key of the file's map. folder is the scenario's, "-" where its
// program is not looked for.
void read_key(Reader &r, Scenario &sc, const std::string &key, const YAML::Node &k, const YAML::Node &v,
              const std::string &folder)
{
    if (key == "name") {
        sc.name = r.scalar(v, "name");
    } else if (key == "run") {
        read_run(r, sc, v, folder);
    } else if (key == "env") {
        read_env(r, sc, v);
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
        // Tells a given base from the default 0.
        sc.has_base = true;
    } else if (key == "lines") {
        sc.lines = r.levels(v, "lines");
    } else if (key == "timeout") {
        sc.timeout = r.duration(v, "timeout");
        if (sc.timeout == 0) {
            r.fail(v, "timeout wants a duration above 0");
        }
    } else if (key == "steps") {
        // An empty steps: key leaves the list empty rather than failing.
        if (v.IsNull()) {
            return;
        }
        if (!v.IsSequence()) {
            r.fail(v, "steps wants a list, one '- ' a step");
        }
        for (const auto &node : v) {
            // Each step goes through its own attempt, as each key does.
            r.attempt([&] { sc.steps.push_back(read_step(r, node)); });
        }
    } else {
        const std::string hint =
            did_you_mean(key, {"name", "run", "env", "stdin", "clock", "strict", "base", "lines", "timeout", "steps"});
        r.fail(k, "unknown key '" + key + "' (" + kKeys + ")" + hint);
    }
}

// Steps are done in the file's order: one whose at: is earlier than a
// step above it can end would be done late, at that step's end, without a
// word. The earliest each can end is its start (at:, or after: past the
// earliest the one before can end) and what it lasts at least (a press or
// a hold its for:).
void check_order(Reader &r, const std::vector<Step> &steps)
{
    std::int64_t earliest = 0; // the earliest the steps so far can end
    int by = 0;                // the line of the step that ends then
    bool by_end = false;       // ... at its end, not at its start
    for (const Step &s : steps) {
        // A step with neither at nor after starts when the steps so far can end.
        std::int64_t start = earliest;
        if (s.at != kNoTime) {
            // A press at 1s for 500ms makes earliest 1.5s, so a following step at 1.2s is noted as
            // earlier than the press, which ends at 1.5s.
            if (s.at < earliest) {
                r.note(s.source_line, "at " + show_time(s.at) +
                                          " is earlier than the steps above it: the one at line " + std::to_string(by) +
                                          (by_end ? " ends at " : " starts at ") + show_time(earliest) +
                                          "; steps run in the file's order, so move this one above it or give it a "
                                          "later time");
            }
            start = s.at;
        } else if (s.after != kNoTime) {
            // after is counted from earliest, the latest end seen so far, not from the previous
            // step's own end.
            start = earliest + s.after;
        }
        // Only a press or a hold takes time here; every other step counts as ending at its start,
        // so earliest is a lower bound.
        const std::int64_t lasts = s.kind == StepKind::Press || s.kind == StepKind::Hold ? s.hold : 0;
        // earliest only grows: a short step after a long one leaves the long one's end, and its
        // line, as the bound.
        if (start + lasts > earliest) {
            earliest = start + lasts;
            by = s.source_line;
            by_end = lasts > 0;
        }
    }
}

// The fault steps of a scenario that runs on the board or real clock.
std::vector<std::pair<int, std::string>> clock_faults(const Scenario &sc)
{
    std::vector<std::pair<int, std::string>> said;
    if (sc.clock == velmo::emu::ClockMode::Virtual) {
        return said;
    }
    // Any clock that is neither virtual nor board is named real.
    const std::string clock = sc.clock == velmo::emu::ClockMode::Board ? "board" : "real";
    for (const Step &s : sc.steps) {
        if (is_fault(s.kind)) {
            said.emplace_back(s.source_line, std::string(step_name(s.kind)) +
                                                 " is a fault, put on the board in velmo-test's memory: it needs the "
                                                 "virtual clock, not the " +
                                                 clock + " clock");
        } else if (s.kind == StepKind::Replay) {
            said.emplace_back(s.source_line, "replay follows each port access as velmo-test's own tracer serves it: "
                                             "it needs the virtual clock, not the " +
                                                 clock + " clock");
        }
    }
    return said;
}

} // namespace

std::vector<std::string> clock_refusals(const Scenario &sc)
{
    std::vector<std::string> said;
    // The same findings load_scenario notes, each prefixed with the scenario's file as FILE:LINE:
    // WHAT.
    for (const auto &[line, what] : clock_faults(sc)) {
        said.push_back(sc.file + ":" + std::to_string(line) + ": " + what);
    }
    return said;
}

std::string run_key(const Scenario &sc)
{
    // blink.yaml with build label x gives "blink.yaml [x]"; with no label, the file as named.
    return sc.file + (sc.build.empty() ? "" : " [" + sc.build + "]");
}

bool on_fast_path(const Scenario &sc)
{
    if (sc.strict || sc.clock != velmo::emu::ClockMode::Virtual) {
        return false;
    }
    return std::none_of(sc.steps.begin(), sc.steps.end(),
                        [](const Step &s) { return is_fault(s.kind) || s.kind == StepKind::Replay; });
}

std::string show_time(std::int64_t ns)
{
    // Unit and scale come from the largest of s, ms or us that ns reaches: 1250000 ns picks ms
    // with scale 1000000.
    const char *unit = ns >= 1000000000 ? "s" : ns >= 1000000 ? "ms" : ns >= 1000 ? "us" : "ns";
    const std::int64_t scale = ns >= 1000000000 ? 1000000000 : ns >= 1000000 ? 1000000 : ns >= 1000 ? 1000 : 1;
    std::string text = std::to_string(ns / scale);
    // Adding scale before to_string keeps the leading zeros of the remainder: 1005000 ns gives
    // "1005000", then "005000", trimmed to "005", so "1.005ms"; 1250000 ns gives "1.25ms".
    std::string fraction = std::to_string(ns % scale + scale).substr(1);
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }
    return text + (fraction.empty() ? "" : "." + fraction) + unit;
}

std::unique_ptr<re2::RE2> compile_pattern(const std::string &pattern)
{
    RE2::Options options;
    // A pattern that does not compile is not written to RE2's log; ok() on the result is left to
    // report it.
    options.set_log_errors(false);
    return std::make_unique<RE2>(pattern, options);
}

Scenario load_scenario(const std::string &path, bool own_program)
{
    const std::string text = read_scenario_text(path);
    // Throws at the first breach of depth or indent, before the text reaches yaml-cpp.
    check_nesting(text, path);
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::ParserException &e) {
        // yaml-cpp counts lines from 0, hence the +1.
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
    // The default name is the file name without its last extension: "blink.yaml" gives blink,
    // while a name whose only dot leads, such as ".hidden", is kept whole.
    sc.name = dot == std::string::npos || dot == 0 ? base_name : base_name.substr(0, dot);
    // A name with a slash is from the scenario's folder.
    const std::string folder = !own_program                 ? "-"
                               : slash == std::string::npos ? ""
                               : slash == 0                 ? "/"
                                                            : path.substr(0, slash);
    Reader r(path);
    bool have_run = false;
    for (const auto &entry : root) {
        r.attempt([&] {
            const std::string key = r.scalar(entry.first, "a key");
            // Set from the key before its value is read, so a bad run: is not also reported as
            // missing.
            have_run = have_run || key == "run";
            read_key(r, sc, key, entry.first, entry.second, folder);
        });
    }
    // Noted against the file's first line, since a missing key has no line of its own.
    if (!have_run) {
        r.note(1, "no 'run': the program to test and its arguments");
    }
    check_order(r, sc.steps);
    int replays = 0;
    for (const Step &s : sc.steps) {
        // Only the second replay is noted; a third or later adds no further note.
        if (s.kind == StepKind::Replay && ++replays == 2) {
            r.note(s.source_line, "a second replay; a scenario replays one recording, from the start of the run");
        }
    }
    for (const auto &[line, what] : clock_faults(sc)) {
        r.note(line, what);
    }
    // Called after every whole-file check above has added its notes.
    r.refuse_if_failed();
    return sc;
}

} // namespace velmo::test
