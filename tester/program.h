// The program under test as a run holds it: its standard descriptors and
// the steps' ends of them, whether it is blocked writing to its own
// output, and on the board or real clock its process (velmo-emu's tracer
// on the run's board file). velmo-emu's own messages go to a file of the
// run's, added to the program's stderr at the end.
#ifndef VELMO_TESTER_PROGRAM_H
#define VELMO_TESTER_PROGRAM_H

#include "emulator/launch.h"
#include "tester/scenario.h"
#include "toolkit/capture.h"
#include "toolkit/fd.h"

#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace velmo::test {

// The program's standard descriptors, and the steps' ends of them: stdin a
// pipe; stdout a terminal in raw mode (so the C library flushes each line,
// as at a console), or a pipe where no terminal can be had; stderr a pipe.
// All close on exec: the program gets its own ends as 0-2 and nothing else
// (ProgramStdio).
struct Stdio {
    velmo::toolkit::UniqueFd in_program, in_steps;
    velmo::toolkit::UniqueFd out_steps, out_program;
    velmo::toolkit::UniqueFd err_steps, err_program;

    velmo::emu::ProgramStdio program() const;
};

// Makes them, the steps' ends non-blocking; false with the reason in why.
bool make_stdio(Stdio &io, std::string &why);

// Tells whether a task of the program is blocked writing to its stdout or
// stderr. The steps drain those at their next turn, and the task goes on
// with no time passing (a terminal passes output on from a work queue, a
// moment later): it is not waiting for the run's clock.
class ProgramOutputs {
public:
    // The program's own ends of its stdout and stderr (a terminal's side
    // is another file than the steps' end of it).
    explicit ProgramOutputs(const Stdio &io);
    bool blocked_on_output(pid_t pid) const;

private:
    std::vector<struct stat> outputs_;
};

// Starts the program's process on the board or real clock: velmo-emu's
// tracer on the board file at board_path, the program's descriptors io's,
// ending with the status velmo-emu would. The leader of a process group of
// its own, so that one kill ends all of it; killed when this process ends.
// Its pid, or -1 with errno set.
pid_t start_program(const Scenario &sc, const std::string &board_path, const Stdio &io);

// Waits until the tracer (pid) has started the program: its child runs
// another file than this one. Ends as well when the tracer has ended or
// limit (ns) has passed. False where there is no way to tell.
bool wait_for_program(pid_t pid, std::int64_t limit);

// velmo-emu's own words (its tracer runs in this process, or in the
// program's): this process's stderr goes to a file in tmp_dir that no path
// names. Invalid, errno set, when it cannot.
velmo::toolkit::UniqueFd keep_emu_words(const std::string &tmp_dir);
// Adds what they said to err, after the program's own words, up to err's
// cap; without their last line when it is drop.
void add_emu_words(int words, velmo::toolkit::Capture &err, const std::string &drop = "");

} // namespace velmo::test

#endif
