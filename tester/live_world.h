// The live world: a scenario on the board or real clock. The program runs
// in a process of its own (velmo-emu's tracer, program.h) on a board file
// in the run's folder, in real time; the steps read the file's change log,
// with each change's time as its writer took it, and pull through the
// file, in real time since the program started. They learn of changes
// after the fact, looking at the file every millisecond while they wait.
// The waveform is written here, from the log, so that it holds the pulls
// and survives the program's end.
#ifndef VELMO_TESTER_LIVE_WORLD_H
#define VELMO_TESTER_LIVE_WORLD_H

#include "emulator/vcd.h"
#include "sim/board_file.h"
#include "tester/program.h"
#include "tester/scenario.h"
#include "tester/scenario_run.h"
#include "tester/world.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace velmo::test {

class LiveWorld : public World {
public:
    LiveWorld(velmo::sim::BoardFile &file, velmo::emu::VcdWriter &vcd);

    // The program's process (start_program), or -1.
    void set_program(pid_t pid) { pid_ = pid; }
    // The run's time 0 is now, on the monotonic clock and on the wall clock
    // the board file's log is on. The run begins when the program does:
    // velmo-emu's own start takes some milliseconds of real time before the
    // program is exec'd, which a virtual run does not count either.
    void start_clock();
    // Why the board file could not be read or written; empty while it can.
    const std::string &error() const { return error_; }
    // The waveform's last time: the end of the run.
    void finish();

    bool learns_late() const override { return true; }
    bool real_time() const override { return true; }
    std::string note() const override;
    std::int64_t now() override;
    const velmo::sim::Board &board() override { return board_; }
    void pull(const std::vector<std::pair<int, int>> &levels) override;
    void refresh() override;
    void go_to(std::int64_t t) override;
    void end() override;

private:
    velmo::sim::BoardFile &file_;
    velmo::emu::VcdWriter &vcd_;
    velmo::sim::Board board_;
    std::uint64_t last_ = 0;      // the log's latest change seen
    std::int64_t start_ = 0;      // the machine's monotonic time at the start
    std::int64_t wall_start_ = 0; // and its wall clock, which the log's times are on
    std::int64_t vcd_at_ = 0;     // the time of the change being written
    pid_t pid_ = 0;
    std::uint64_t missed_ = 0; // changes the log no longer kept when read
    std::string error_;
};

// Runs sc on the board or real clock: its board file made in place.dir,
// the program started in its process, the steps done from here in real
// time; says how it went in result.
void run_live(const Scenario &sc, std::uint64_t seed, const RunPlace &place, Stdio &io, RunResult &result);

} // namespace velmo::test

#endif
