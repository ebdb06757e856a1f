// velmo-test's scenario files: a program to run on the virtual board, what
// the world outside does to its lines and when, and what the program must
// do in answer. YAML, read with yaml-cpp; everything is checked when the
// file is read, so a bad file is refused, with its line, before anything
// runs.
//
//   name: blink
//   run: [../build/blink, "5"]      # relative to the scenario's folder
//   env: {BLINK_FAST: "1"}           # optional: the program's environment
//   stdin: "1\n"                     # optional
//   clock: virtual                   # or board, real
//   lines: {3: 1}                    # outside levels at power-on
//   timeout: 10s                     # default 60s
//   steps:
//     - expect-pulses: {line: 6, count: 5, period: 100ms, within: 2s}
//     - at: 1s
//       pull: {3: 1}
//     - expect-exit: {status: 0, within: 1s}
#ifndef VELMO_TOOLS_SCENARIO_H
#define VELMO_TOOLS_SCENARIO_H

#include "emulator/run_clock.h"
#include "tester/replay.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace velmo::test {

// A scenario file that will not do: each fault found in it, as
// "FILE:LINE: WHAT", in the file's order.
struct ScenarioError {
    explicit ScenarioError(std::string message) : messages{std::move(message)} {}
    explicit ScenarioError(std::vector<std::string> all) : messages(std::move(all)) {}
    std::vector<std::string> messages;
};

enum class StepKind {
    Pull,
    Press,
    Wait,
    Expect,
    ExpectPulses,
    ExpectSerial,
    WriteStdin,
    ExpectStdout,
    ExpectExit,
    Hold,
    // Faults: each is put on at its time and the next step starts at once.
    Stuck,
    Glitch,
    OpenBank,
    MissingBoard,
    RefuseAccess,
    Bounce,
    Replay,
};

// Is it a fault, put on the board or its port space rather than done?
bool is_fault(StepKind kind);
// The edges a wait step waits for (none: it waits for a level or a
// direction).
enum class WaitEdge { None, Rising, Falling, Any };

constexpr std::int64_t kNoTime = -1;

// What became of a fault step in a run: put on while the program ran, or
// not ("FILE:LINE: stuck line 6 at 0: fired at 100ms").
struct FaultRecord {
    bool fired = false;
    std::string text;
};

// What velmo-test keeps of a program's stdout, and of its stderr: the
// first MiB of each; the rest is read and counted, and the steps do not
// see it.
constexpr std::size_t kKeptOutput = 1 << 20;

struct Step {
    StepKind kind = StepKind::Pull;
    int source_line = 0;           // in the scenario file
    std::int64_t at = kNoTime;     // since the start of the run
    std::int64_t after = kNoTime;  // since the previous step ended
    std::int64_t within = kNoTime; // waiting steps: their limit (none: the scenario's)

    std::vector<std::pair<int, int>> levels;      // pull, expect: line, level
    std::vector<std::pair<int, bool>> directions; // expect: line, input?
    int line = 0;                                 // wait, press, pulses, serial, hold
    int level = -1;                               // wait, press, hold: 0 or 1 (-1: not given)
    WaitEdge edge = WaitEdge::None;               // wait
    int count = 1;                                // wait (edges), pulses
    int direction = -1;                           // wait: 1 input, 0 output
    std::int64_t hold = 0;                        // press, hold: for
    std::int64_t bounce = 0;                      // press, pull
    std::int64_t period = kNoTime;                // pulses
    std::int64_t high = kNoTime;                  // pulses
    double tolerance = 0.01;                      // pulses: a fraction
    std::string tolerance_text = "1%";            // pulses: as the file gives it
    std::int64_t span = kNoTime;                  // faults: for (none: to the run's end)
    std::int64_t width = 0;                       // glitch
    int bank = 0;                                 // open-bank: 1 or 2
    int error = 0;                                // refuse-access: the errno
    std::shared_ptr<const Recording> recording;   // replay
    bool until_exit = true;                       // replay: to the program's end (or its last access)
    long baud = 0;                                // serial
    std::string text;                             // serial, write-stdin, stdout
    bool regex = false;                           // stdout: text is a regex
    int status = 0;                               // exit
};

struct Scenario {
    std::string file;             // as named on the command line
    std::string name;             // its name: or the file's
    std::string build;            // the label of the --run build it runs against, or ""
    std::vector<std::string> run; // the program and its arguments
    // Set in the program's environment, over velmo-test's own.
    std::vector<std::pair<std::string, std::string>> env;
    std::string stdin_text;
    // The run's clock, velmo-emu's own. virtual: only modelled time passes,
    // and the steps act at exact times of it. board, real: the program's
    // clocks are velmo-emu's board clock or the machine's, and the steps
    // act in real time on a board file the program shares.
    velmo::emu::ClockMode clock = velmo::emu::ClockMode::Virtual;
    // Every port access a stop (velmo-emu --strict), so that nothing in
    // the program's memory decides its verdict; else the fast path.
    bool strict = false;
    bool has_base = false;
    std::uint16_t base = 0;
    std::vector<std::pair<int, int>> lines; // outside levels at power-on
    std::int64_t timeout = 60 * 1000000000LL;
    std::vector<Step> steps;
};

// What a scenario file may be, said in velmo-scenario(5): a regular file
// of at most kMaxScenarioSize bytes, nesting [ and { at most kMaxNesting
// deep and indented at most kMaxIndent columns (the YAML reader goes down
// one level of its own for each), and regular expressions of at most
// kMaxPatternSize bytes with groups at most kMaxPatternNesting deep.
constexpr std::size_t kMaxScenarioSize = 64 << 20;
constexpr int kMaxNesting = 32;
constexpr int kMaxIndent = 256;
constexpr std::size_t kMaxPatternSize = 1000;
constexpr int kMaxPatternNesting = 32;

// Reads and checks the scenario file at path; throws ScenarioError, with
// every fault found in it. With own_program false, the program of its run
// is not looked for (velmo-test's --run gives another).
Scenario load_scenario(const std::string &path, bool own_program = true);

// What will not do in sc on the clock it runs on, each as "FILE:LINE:
// WHAT": a fault is put on a board in velmo-test's memory, so a scenario
// with faults runs on the virtual clock only.
std::vector<std::string> clock_refusals(const Scenario &sc);

// Whether sc's program runs on velmo-emu's fast path, its reads and clock
// reads served in its own memory: on the virtual clock, unless strict, and
// not with faults or a replay, which act on each access as it is made.
bool on_fast_path(const Scenario &sc);

// expect-stdout's regular expression compiled as RE2 takes it (RE2's
// syntax; its match takes time linear in the text and bounded memory,
// whatever the program writes). ok() says whether it compiled.
std::unique_ptr<re2::RE2> compile_pattern(const std::string &pattern);

// What a run is known by in a file of durations and of coverage: its file
// as named, "FILE [LABEL]" for a --run build.
std::string run_key(const Scenario &sc);

// The name of an error refuse-access answers ioperm with ("EPERM").
const char *error_name(int error);

// What a step is called in the file ("expect-pulses").
const char *step_name(StepKind kind);

// "1.25ms", "2s", "15us": a time of the run, short and exact to the
// nanosecond, as the messages give it.
std::string show_time(std::int64_t ns);

} // namespace velmo::test

#endif
