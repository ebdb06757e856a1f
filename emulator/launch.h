// Starting the program under the tracer: a child that waits on a pipe
// until the tracer has seized it with its options (so nothing of the
// program runs untraced), gives up CAP_SYS_RAWIO, installs the port filter
// and execs the program; and a second pipe, closed by its exec, on which
// it says why it could not get that far.
//
// Process-wide: launch() pins the calling thread (velmo-emu, or the
// process velmo-test runs one scenario in) to the CPU it runs on, an
// affinity every task of the program inherits (share_one_cpu in launch.cpp
// says why); and once the program is seized, the process ignores SIGINT,
// SIGQUIT and SIGPIPE for the rest of its life: Ctrl-C and Ctrl-\ are the
// program's, and a pipe that closes is a write that fails. The child is
// started before that, and puts SIGXFSZ back as the process was started
// with it (velmo-emu ignores it for its own files: toolkit/io.h) before
// its exec.
#ifndef VELMO_EMU_LAUNCH_H
#define VELMO_EMU_LAUNCH_H

#include "toolkit/fd.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace velmo::emu {

// The program's standard descriptors where they are not the tracer's own
// (velmo-test's pipes): each of fds that is set becomes the program's 0, 1
// or 2; with only_these, no other descriptor reaches the program.
struct ProgramStdio {
    int fds[3] = {-1, -1, -1};
    bool only_these = false;
};

struct Launched {
    pid_t pid = 0;                   // the program's first task, seized
    velmo::toolkit::UniqueFd report; // the child's word on why it could not start
    std::shared_ptr<void> start;     // what the child reads until its exec: kept for the run
};

// Starts command (PROGRAM and its arguments), traced, its port calls
// filtered as the kernel runs them (x32: it runs x32 calls too). 0, or
// velmo-emu's exit status after the message that says why not.
// time_calls: the program's clocks are the run's (clock_calls.h): its time
// calls are filtered too, and rdtsc traps.
int launch(const std::vector<std::string> &command, bool x32, Launched &launched, bool time_calls = false,
           const ProgramStdio &stdio = {});

// VELMO_EMU_TSC=untrapped: rdtsc is left to the processor, as a hypervisor
// that does not let it trap leaves it, so that both kinds of machine can be
// tried on one. Read once; the program's environment does not have it.
bool tsc_left_untrapped();

// How long a virtual run's tasks may run with no stop and no move of the
// clock, while a sleep or timed wait is pending, before velmo-emu says
// the clock stands still (clock_calls.h): 10 s of real time, or
// VELMO_EMU_STILL_WARNING seconds (as 1 or 0.5), for tests. Read once;
// the program's environment does not have it.
std::int64_t still_clock_warning_ns();

// The program ended before its exec: says why, from the child's report on
// report_fd, and returns velmo-emu's exit status.
int report_start_failure(int report_fd, const std::string &program);

} // namespace velmo::emu

#endif
