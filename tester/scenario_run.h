// One scenario run: its program under velmo-emu's tracer, and the
// scenario's steps (engine.h) acting on its board and watching it. On the
// virtual clock the board is in memory and the steps act at exact times of
// the run's clock, from the tracer's own loop (virtual_world.h); on the
// board or real clock the program runs in a process of its own on a board
// file, and the steps act on that file in real time (live_world.h).
#ifndef VELMO_TOOLS_SCENARIO_RUN_H
#define VELMO_TOOLS_SCENARIO_RUN_H

#include "tester/coverage.h"
#include "toolkit/capture.h"
#include "tester/scenario.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmo::test {

// Where a run keeps what it must: the waveform in a file no path names
// (vcd_fd, velmo-test's to keep or drop), velmo-emu's own messages in
// another made in tmp_dir, and, on the board or real clock, the board file
// in the folder dir. Nothing the run reads back is in a place the program
// can name.
struct RunPlace {
    int vcd_fd = -1;
    std::string tmp_dir;
    std::string dir;
};

struct RunResult {
    bool passed = false;
    std::string reason;      // a failure's: "FILE:LINE: ..."
    std::int64_t run_ns = 0; // the run's clock at the end
    // What the program wrote to its stdout, and to its stderr followed by
    // velmo-emu's words, kept up to kKeptOutput each.
    velmo::toolkit::Capture out{kKeptOutput};
    velmo::toolkit::Capture err{kKeptOutput};
    std::vector<FaultRecord> faults; // what became of each fault step
    Coverage coverage;               // what the run made happen on the lines
    // The steps ended the program with SIGKILL at their end (a virtual run;
    // a live one's is killed with its tracer), which velmo-emu's words
    // need not tell. Not sent over the result pipe.
    bool ended_by_steps = false;
};

class Engine;

// What a run's engine found, into result: its verdict, the program's
// outputs, the faults and the coverage; run_ns, the run's clock at its end.
void take_findings(Engine &engine, std::int64_t run_ns, RunResult &result);

// Runs sc from this process (velmo-test runs each in a child of its own).
// Changes this process's descriptor 2 and its working folder.
RunResult run_scenario(const Scenario &sc, std::uint64_t seed, const RunPlace &place);

} // namespace velmo::test

#endif
