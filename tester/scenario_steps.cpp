// The steps of a scenario file: each step's keys, read and checked, every
// fault of a step said with its line and a hint of what would do.
#include "tester/scenario_reader.h"

#include "toolkit/cli.h"

#include <algorithm>
#include <cerrno>

namespace velmo::test {

namespace {

// Holds each step word with its kind and example. read_step looks words up here, and step_name,
// step_names and example_for read the same table.
const struct {
    const char *name;
    StepKind kind;
    const char *example; // the hint of what its value looks like
} kSteps[] = {
    {"pull", StepKind::Pull, "{3: 1, 4: 0}"},
    {"press", StepKind::Press, "{line: 3, for: 50ms}"},
    {"wait", StepKind::Wait, "{line: 6, level: 1, within: 10ms}"},
    {"expect", StepKind::Expect, "{6: 1}"},
    {"expect-pulses", StepKind::ExpectPulses, "{line: 7, count: 5, period: 100ms}"},
    {"expect-serial", StepKind::ExpectSerial, "{line: 6, baud: 1200, text: \"Velmo\"}"},
    {"write-stdin", StepKind::WriteStdin, "\"1\\n\""},
    {"expect-stdout", StepKind::ExpectStdout, "{contains: \"text\"}"},
    {"expect-exit", StepKind::ExpectExit, "{status: 0}"},
    {"hold", StepKind::Hold, "{line: 6, level: 1, for: 5s}"},
    {"stuck", StepKind::Stuck, "{line: 6, level: 0, for: 500ms}"},
    {"glitch", StepKind::Glitch, "{line: 3, level: 1, width: 50us}"},
    {"open-bank", StepKind::OpenBank, "{bank: 2, for: 100ms}"},
    {"missing-board", StepKind::MissingBoard, "{for: 100ms}"},
    {"refuse-access", StepKind::RefuseAccess, "{error: EPERM}"},
    {"bounce", StepKind::Bounce, "{line: 3, time: 2ms}"},
    {"replay", StepKind::Replay, "{trace: button.trace}"},
};

// The errors ioperm may be answered with, for refuse-access.
const struct {
    const char *name;
    int error;
} kErrors[] = {{"EPERM", EPERM}, {"EACCES", EACCES}, {"ENOSYS", ENOSYS}, {"EINVAL", EINVAL}, {"EIO", EIO}};

std::set<std::string> step_names()
{
    // at and after are keys of every step, so a slip of either is hinted along with the step
    // words.
    std::set<std::string> names{"at", "after"};
    for (const auto &k : kSteps) {
        names.insert(k.name);
    }
    return names;
}

// The hint for a step whose value is not a map: its own example, or one
// made of what was written where that says what was meant.
std::string example_for(StepKind kind, const YAML::Node &v)
{
    // Built for every step, map or not, and used only as the example in keys()'s messages. A
    // scalar where a map goes becomes its likely meaning: "expect-stdout: hello" gives {contains:
    // "hello"}, "expect-exit: 3" gives {status: 3}, and "wait: 2s" adds advice to put 'after: 2s'
    // on the next step.
    for (const auto &k : kSteps) {
        if (k.kind != kind) {
            continue;
        }
        if (v.IsScalar() && kind == StepKind::ExpectStdout) {
            return "{contains: " + yaml_quoted(v.Scalar()) + "}";
        }
        if (v.IsScalar() && kind == StepKind::ExpectExit) {
            return "{status: " + v.Scalar() + "}";
        }
        if (v.IsScalar() && kind == StepKind::Wait) {
            return std::string(k.example) + "; to let time pass, give the next step 'after: " + v.Scalar() + "'";
        }
        return k.example;
    }
    // Reached only for a kind that is not in kSteps.
    return "{...}";
}

// "0.5%", "2%" or "2": a percentage from 0 to 100, to a thousandth.
double percentage(Reader &r, const YAML::Node &node, std::string &shown)
{
    const std::string t = r.scalar(node, "tolerance");
    // The trailing % is optional. With no dot, substr(0, npos) keeps the whole text as the whole
    // part.
    const std::string digits = !t.empty() && t.back() == '%' ? t.substr(0, t.size() - 1) : t;
    const std::size_t dot = digits.find('.');
    const std::string whole = digits.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : digits.substr(dot + 1);
    const std::string wants = "tolerance wants a percentage from 0% to 100% (1%, 0.5%)";
    long value = 0;
    try {
        value = velmo::cli::parse_number(whole, 0, 100, wants);
    } catch (const velmo::cli::Usage &) {
        r.fail(node, wants + ", not '" + t + "'");
    }
    // Refused: a dot with nothing after it ("1."), more than three fraction digits, or any
    // non-digit in the fraction.
    if ((dot != std::string::npos && fraction.empty()) || fraction.size() > 3 ||
        fraction.find_first_not_of("0123456789") != std::string::npos) {
        r.fail(node, wants + ", not '" + t + "' (a fraction of at most three digits)");
    }
    // The value is kept in thousandths of a percent: "0.5%" gives 0 × 1000 + 5 × 100 = 500, and
    // "12.25" gives 12000 + 200 + 50 = 12250.
    long thousandths = value * 1000;
    for (std::size_t i = 0; i < 3; ++i) {
        thousandths += i < fraction.size() ? (fraction[i] - '0') * (i == 0 ? 100 : i == 1 ? 10 : 1) : 0;
    }
    // The whole part may be 100, so "100.5" reaches 100500 and is refused here.
    if (thousandths > 100000) {
        r.fail(node, wants + ", not '" + t + "'");
    }
    shown = digits + "%";
    // The result is a fraction of one, so 500 thousandths is 0.005. shown keeps the text as
    // written with '%' put back, so "2" shows as "2%".
    return static_cast<double>(thousandths) / 100000.0;
}

void read_wait(Reader &r, Step &s, const std::string &kind, const YAML::Node &v)
{
    // what counts how many of level, edge and direction are given. Each one is counted before its
    // value is read, so a bad value still counts and the check at the end says no second fault.
    int what = 0;
    // Each key is read in its own attempt, so a bad line does not stop the other keys from being
    // read and said.
    r.attempt([&] { s.line = r.line(r.need(v, "line", kind)); });
    r.attempt([&] {
        if (v["within"]) {
            s.within = r.duration(v["within"], "within");
        }
    });
    r.attempt([&] {
        if (v["level"]) {
            ++what;
            s.level = r.level(v["level"]);
        }
    });
    r.attempt([&] {
        if (v["edge"]) {
            ++what;
            const std::string e = r.scalar(v["edge"], "edge");
            s.edge = e == "rising"    ? WaitEdge::Rising
                     : e == "falling" ? WaitEdge::Falling
                     : e == "any"     ? WaitEdge::Any
                                      : WaitEdge::None;
            // Any other word maps to None and is refused, with the three words that do.
            if (s.edge == WaitEdge::None) {
                r.fail(v["edge"], "bad edge '" + e + "' (rising, falling or any)");
            }
        }
    });
    r.attempt([&] {
        if (v["count"]) {
            // count is tied to edge by presence alone, so a count next to a bad edge is still
            // read.
            if (!v["edge"]) {
                r.fail(v["count"], "count goes with an edge");
            }
            s.count = static_cast<int>(r.number(v["count"], "count", 1, 1000000));
        }
    });
    r.attempt([&] {
        if (v["direction"]) {
            ++what;
            const std::string d = r.scalar(v["direction"], "direction");
            if (d != "in" && d != "out") {
                r.fail(v["direction"], "bad direction '" + d + "' (in or out)");
            }
            s.direction = d == "in" ? 1 : 0;
        }
    });
    // Neither one nor more than one is refused, and the Refused escapes read_step itself.
    if (what != 1) {
        r.fail(v, "wait wants one of level, edge or direction");
    }
}

void read_expect(Reader &r, Step &s, const YAML::Node &v)
{
    // Keys other than "direction" are lines with levels; "direction" holds a map from lines to in
    // or out.
    if (!v.IsMap() || v.size() == 0) {
        r.fail(v, "expect wants lines and levels, as {6: 1}, or {direction: {6: out}}");
    }
    for (const auto &entry : v) {
        r.attempt([&] {
            if (!entry.first.IsScalar() || entry.first.Scalar() != "direction") {
                s.levels.emplace_back(r.line(entry.first), r.level(entry.second));
                return;
            }
            if (!entry.second.IsMap() || entry.second.size() == 0) {
                r.fail(entry.second, "direction wants lines and directions, as {6: out}");
            }
            for (const auto &d : entry.second) {
                r.attempt([&] {
                    const int n = r.line(d.first);
                    const std::string word = r.scalar(d.second, "a direction");
                    if (word != "in" && word != "out") {
                        r.fail(d.second, "bad direction '" + word + "' (in or out)");
                    }
                    // The flag is true for in and false for out.
                    s.directions.emplace_back(n, word == "in");
                });
            }
        });
    }
}

void read_pulses(Reader &r, Step &s, const std::string &kind, const YAML::Node &v)
{
    r.attempt([&] { s.line = r.line(r.need(v, "line", kind)); });
    // line and count must be given. period, high, tolerance and within keep Step's own values when
    // absent.
    r.attempt([&] { s.count = static_cast<int>(r.number(r.need(v, "count", kind), "count", 1, 1000000)); });
    r.attempt([&] {
        if (v["period"]) {
            s.period = r.duration(v["period"], "period");
        }
    });
    r.attempt([&] {
        if (v["high"]) {
            s.high = r.duration(v["high"], "high");
        }
    });
    r.attempt([&] {
        if (v["tolerance"]) {
            s.tolerance = percentage(r, v["tolerance"], s.tolerance_text);
        }
    });
    r.attempt([&] {
        if (v["within"]) {
            s.within = r.duration(v["within"], "within");
        }
    });
}

void read_press(Reader &r, Step &s, const std::string &kind, const YAML::Node &v)
{
    // timed is false while for and bounce are read, and it is set back only when both were read in
    // full. This way the check below never runs on a refused value and says no second fault for
    // it.
    bool timed = true;
    r.attempt([&] { s.line = r.line(r.need(v, "line", kind)); });
    // level defaults to 1 when absent.
    r.attempt([&] { s.level = v["level"] ? r.level(v["level"]) : 1; });
    r.attempt([&] {
        timed = false;
        s.hold = r.duration(r.need(v, "for", kind), "for");
        s.bounce = v["bounce"] ? r.duration(v["bounce"], "bounce") : 0;
        timed = true;
    });
    // for must be above 0 and more than twice bounce: for 50ms with bounce 20ms passes (40 < 50),
    // while bounce 25ms is refused (50 ≥ 50).
    if (timed && (s.hold == 0 || s.bounce * 2 >= s.hold)) {
        r.fail(v, "press wants 'for' longer than twice its 'bounce'");
    }
}

void read_hold(Reader &r, Step &s, const std::string &kind, const YAML::Node &v)
{
    r.attempt([&] { s.line = r.line(r.need(v, "line", kind)); });
    r.attempt([&] { s.level = r.level(r.need(v, "level", kind)); });
    r.attempt([&] {
        s.hold = r.duration(r.need(v, "for", kind), "for");
        if (s.hold == 0) {
            r.fail(v["for"], "hold wants 'for' above 0");
        }
    });
}

void read_stdout(Reader &r, Step &s, const YAML::Node &v)
{
    // Giving both or neither is refused before either one is read.
    if (v["contains"].IsDefined() == v["regex"].IsDefined()) {
        r.fail(v, "expect-stdout wants one of contains or regex, as {contains: \"text\"}");
    }
    s.regex = v["regex"].IsDefined();
    r.attempt([&] {
        s.text = r.scalar(s.regex ? v["regex"] : v["contains"], s.regex ? "regex" : "contains");
        if (s.regex) {
            // The pattern's size, nesting and RE2 compile are checked now, at the regex key's
            // line.
            r.check_pattern(v["regex"], s.text);
        }
    });
    r.attempt([&] {
        if (v["within"]) {
            s.within = r.duration(v["within"], "within");
        }
    });
}

// A fault's keys: for: on every one, and each fault's own.
void read_fault(Reader &r, Step &s, const std::string &kind, const YAML::Node &v, const std::string &example)
{
    // missing-board written with no value reads as an empty map, so its optional for is all it can
    // take. Other kinds with no map are refused by keys().
    const YAML::Node body = v.IsNull() && s.kind == StepKind::MissingBoard ? YAML::Node(YAML::NodeType::Map) : v;
    static const std::set<std::string> kKeys[] = {{"line", "level", "for"}, {"line", "level", "width"},
                                                  {"bank", "for"},          {"for"},
                                                  {"error", "for"},         {"line", "time", "for"}};
    // which indexes kKeys by the kind's distance from Stuck, so the six sets must follow
    // StepKind's order from Stuck: stuck, glitch, open-bank, missing-board, refuse-access, bounce.
    const int which = static_cast<int>(s.kind) - static_cast<int>(StepKind::Stuck);
    r.keys(body, kind, kKeys[which], example);
    // glitch has no for and takes width for its length instead; for the other kinds, for is
    // optional.
    if (s.kind != StepKind::Glitch) {
        r.attempt([&] {
            if (body["for"]) {
                s.span = r.duration(body["for"], "for");
                if (s.span == 0) {
                    r.fail(body["for"], kind + " wants 'for' above 0 (without it, to the run's end)");
                }
            }
        });
    }
    // Only these three kinds act on one line.
    if (s.kind == StepKind::Stuck || s.kind == StepKind::Glitch || s.kind == StepKind::Bounce) {
        r.attempt([&] { s.line = r.line(r.need(body, "line", kind)); });
    }
    switch (s.kind) {
    case StepKind::Stuck: r.attempt([&] { s.level = r.level(r.need(body, "level", kind)); }); break;
    case StepKind::Glitch:
        // level may be left out, and then -1 is stored.
        r.attempt([&] { s.level = body["level"] ? r.level(body["level"]) : -1; });
        r.attempt([&] {
            s.width = r.duration(r.need(body, "width", kind), "width");
            if (s.width == 0) {
                r.fail(body["width"], "glitch wants a 'width' above 0");
            }
        });
        break;
    case StepKind::OpenBank:
        r.attempt([&] { s.bank = static_cast<int>(r.number(r.need(body, "bank", kind), "bank", 1, 2)); });
        break;
    case StepKind::RefuseAccess:
        r.attempt([&] {
            // error defaults to EPERM. For an unknown name the loop leaves s.error as it was, so
            // the test below depends on it starting at 0.
            const std::string name = body["error"] ? r.scalar(body["error"], "error") : "EPERM";
            for (const auto &e : kErrors) {
                s.error = name == e.name ? e.error : s.error;
            }
            if (s.error == 0) {
                r.fail(body["error"], "bad error '" + name + "' (EPERM, EACCES, ENOSYS, EINVAL or EIO)");
            }
        });
        break;
    case StepKind::Bounce:
        r.attempt([&] {
            s.bounce = r.duration(r.need(body, "time", kind), "time");
            if (s.bounce == 0) {
                r.fail(body["time"], "bounce wants a 'time' above 0");
            }
        });
        break;
    default: break;
    }
}

// replay: the recording, from the scenario's folder, read now.
void read_replay(Reader &r, Step &s, const std::string &kind, const YAML::Node &v)
{
    r.attempt([&] {
        if (v["until"]) {
            const std::string until = r.scalar(v["until"], "until");
            if (until != "exit" && until != "last-access") {
                r.fail(v["until"], "bad until '" + until + "' (exit or last-access)");
            }
            s.until_exit = until == "exit";
        }
    });
    r.attempt([&] {
        if (v["within"]) {
            s.within = r.duration(v["within"], "within");
        }
    });
    r.attempt([&] {
        const std::string trace = r.scalar(r.need(v, "trace", kind), "trace");
        // A relative trace is found beside the scenario file: tests/a.yaml with trace button.trace
        // opens tests/button.trace. An absolute path, an empty one, or a scenario file named
        // without a folder is used as written.
        const std::size_t slash = r.file().rfind('/');
        const std::string path = trace.empty() || trace[0] == '/' || slash == std::string::npos
                                     ? trace
                                     : r.file().substr(0, slash + 1) + trace;
        auto rec = std::make_shared<Recording>();
        std::string why;
        // The recording is loaded during reading, so a missing or bad trace file is said as a
        // fault at the trace key's line. s.recording is set only when it loaded.
        if (!load_recording(path, *rec, why)) {
            r.fail(v["trace"], why);
        }
        s.recording = rec;
    });
}

void step_body(Reader &r, Step &s, const std::string &kind, const YAML::Node &v)
{
    const std::string example = example_for(s.kind, v);
    auto within = [&] {
        r.attempt([&] {
            if (v["within"]) {
                s.within = r.duration(v["within"], "within");
            }
        });
    };
    // Most kinds check key names with keys() first and then read the values. pull and expect skip
    // keys() because their keys are line numbers, and write-stdin's value is plain text.
    switch (s.kind) {
    case StepKind::Pull:
        // levels() skips a bounce key, and if any line entry was refused it throws Refused, so
        // bounce is never read. bounce is read outside any attempt, so a bad one ends the step.
        s.levels = r.levels(v, kind, {"bounce"});
        if (v["bounce"]) {
            s.bounce = r.duration(v["bounce"], "bounce");
        }
        break;
    case StepKind::Press:
        r.keys(v, kind, {"line", "level", "for", "bounce"}, example);
        read_press(r, s, kind, v);
        break;
    case StepKind::Wait:
        r.keys(v, kind, {"line", "level", "edge", "count", "direction", "within"}, example);
        read_wait(r, s, kind, v);
        break;
    case StepKind::Expect: read_expect(r, s, v); break;
    case StepKind::ExpectPulses:
        r.keys(v, kind, {"line", "count", "period", "high", "tolerance", "within"}, example);
        read_pulses(r, s, kind, v);
        break;
    case StepKind::ExpectSerial:
        r.keys(v, kind, {"line", "baud", "text", "within"}, example);
        r.attempt([&] { s.line = r.line(r.need(v, "line", kind)); });
        r.attempt([&] { s.baud = r.number(r.need(v, "baud", kind), "baud", 50, 1000000); });
        r.attempt([&] { s.text = r.scalar(r.need(v, "text", kind), "text"); });
        within();
        break;
    case StepKind::WriteStdin: s.text = r.scalar(v, kind); break;
    case StepKind::ExpectStdout:
        r.keys(v, kind, {"contains", "regex", "within"}, example);
        read_stdout(r, s, v);
        break;
    case StepKind::ExpectExit:
        r.keys(v, kind, {"status", "within"}, example);
        // status defaults to 0 and must be from 0 to 255.
        r.attempt([&] { s.status = v["status"] ? static_cast<int>(r.number(v["status"], "status", 0, 255)) : 0; });
        within();
        break;
    case StepKind::Hold:
        r.keys(v, kind, {"line", "level", "for"}, example);
        read_hold(r, s, kind, v);
        break;
    case StepKind::Stuck:
    case StepKind::Glitch:
    case StepKind::OpenBank:
    case StepKind::MissingBoard:
    case StepKind::RefuseAccess:
    case StepKind::Bounce: read_fault(r, s, kind, v, example); break;
    case StepKind::Replay:
        r.keys(v, kind, {"trace", "until", "within"}, example);
        read_replay(r, s, kind, v);
        break;
    }
}

} // namespace

// These are the same six kinds that read_fault handles.
bool is_fault(StepKind kind)
{
    return kind == StepKind::Stuck || kind == StepKind::Glitch || kind == StepKind::OpenBank ||
           kind == StepKind::MissingBoard || kind == StepKind::RefuseAccess || kind == StepKind::Bounce;
}

// Does the reverse of refuse-access's lookup in kErrors; any other errno shows as "?".
const char *error_name(int error)
{
    for (const auto &e : kErrors) {
        if (e.error == error) {
            return e.name;
        }
    }
    return "?";
}

const char *step_name(StepKind kind)
{
    for (const auto &k : kSteps) {
        if (k.kind == kind) {
            return k.name;
        }
    }
    return "?";
}

Step read_step(Reader &r, const YAML::Node &node)
{
    if (!node.IsMap()) {
        r.fail(node, "a step wants a map, as {pull: {3: 1}}");
    }
    Step s;
    // The step map's own line, counted from 1 as in editors.
    s.source_line = node.Mark().line + 1;
    std::string kind;
    YAML::Node body;
    // Every key of the step map is read in its own attempt, so an unknown step word, a second step
    // word and a bad at or after are all said from one map.
    for (const auto &entry : node) {
        r.attempt([&] {
            const std::string key = r.scalar(entry.first, "a key");
            if (key == "at") {
                s.at = r.duration(entry.second, "at");
                return;
            }
            if (key == "after") {
                s.after = r.duration(entry.second, "after");
                return;
            }
            const auto known =
                std::find_if(std::begin(kSteps), std::end(kSteps), [&key](const auto &k) { return key == k.name; });
            if (known == std::end(kSteps)) {
                // "?" marks that an unknown step word was seen and no known one yet; a known word
                // already taken is kept.
                kind = kind.empty() ? "?" : kind;
                r.fail(entry.first, "unknown step '" + key + "'" + did_you_mean(key, step_names()));
            }
            // After "?", a known word is taken without a second-step fault: {pres: …, wait: …}
            // says only the unknown word and then reads wait.
            if (!kind.empty() && kind != "?") {
                r.fail(entry.first, "one step at a time: '" + kind + "' and '" + key + "'");
            }
            kind = key;
            s.kind = known->kind;
            body = entry.second;
        });
    }
    // An empty kind means the map had no step word at all. With only an unknown word, kind is "?"
    // and this fault is not said again.
    if (kind.empty()) {
        r.fail(node, "a step needs what to do (pull, press, wait, expect, ...)");
    }
    if (s.at != kNoTime && s.after != kNoTime) {
        r.fail(node, "a step has at or after, not both");
    }
    // A body is read only for a known step word.
    if (kind != "?") {
        step_body(r, s, kind, body);
    }
    return s;
}

} // namespace velmo::test
