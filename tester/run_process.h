// The run's process, as velmo-test holds it: each scenario runs in a
// process of its own (run_scenario), the leader of its own process group,
// so that one kill ends it and its program's process, and killed when
// velmo-test ends. It holds none of the other runs' descriptors. It tells
// how it went over a pipe that only the two hold (run_report.h), once, at
// its end; its waveform goes to a file that no path names, and only a run
// on the board or real clock has a folder, for its board file.
#ifndef VELMO_TESTER_RUN_PROCESS_H
#define VELMO_TESTER_RUN_PROCESS_H

#include "tester/scenario.h"
#include "toolkit/fd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace velmo::test {

struct Running {
    pid_t pid = 0;                   // the run's process, leader of its process group
    std::size_t index = 0;           // its scenario's
    velmo::toolkit::UniqueFd result; // the read end of its pipe
    std::string said;                // what came on it
    velmo::toolkit::UniqueFd vcd;    // its waveform
    std::string dir;                 // its folder (board and real clocks), or ""
    std::int64_t started = 0;        // on the monotonic clock
};

// Starts the run of sc, scenarios' index, with seed, its files in tmp_dir,
// and adds it to running. Its process closes wake, velmo-test's own. False,
// with the message said, when it cannot.
bool start_run(const Scenario &sc, std::size_t index, std::uint64_t seed, const std::string &tmp_dir, int wake,
               std::vector<Running> &running);

// Reads what the run has said so far; past the most a result can take, the
// rest is read and dropped (the run is never held up), and the result will
// not decode.
void read_said(Running &r);

// A run's folder: its files (the board file), then the folder.
void remove_dir(const std::string &dir);

} // namespace velmo::test

#endif
