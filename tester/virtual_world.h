// The virtual world: a scenario on the virtual clock. The program's board
// is in memory, in this process, and its port accesses are seen as the
// tracer serves them, each at its exact time of the run's clock; the steps
// are done from the tracer's own loop (the clock's pacer), which holds the
// clock at each step's time. Only modelled time passes, so a run goes the
// same way on any machine at any load.
#ifndef VELMO_TESTER_VIRTUAL_WORLD_H
#define VELMO_TESTER_VIRTUAL_WORLD_H

#include "emulator/run_clock.h"
#include "emulator/tracer.h"
#include "emulator/vcd.h"
#include "sim/ports.h"
#include "tester/program.h"
#include "tester/scenario.h"
#include "tester/scenario_run.h"
#include "tester/world.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace velmo::test {

class VirtualWorld : public World {
public:
    VirtualWorld(velmo::emu::RunClock &clock, velmo::sim::Ports &ports, velmo::emu::VcdWriter &vcd,
                 velmo::emu::Tracer &tracer)
        : clock_(clock), ports_(ports), vcd_(vcd), tracer_(tracer)
    {}
    // Once the steps have ended the run, its time stands at their end: the
    // tracer still waits for the killed tasks, and the clock might jump to
    // a sleeper's deadline meanwhile, later on one run than on another.
    std::int64_t now() override { return ended_ ? ended_at_ : clock_.now(); }
    const velmo::sim::Board &board() override { return ports_.board(); }
    void pull(const std::vector<std::pair<int, int>> &levels) override;
    void go_to(std::int64_t t) override { clock_.advance_to(t); }
    void end() override
    {
        if (!ended_) {
            ended_at_ = clock_.now();
            ended_ = true;
            ended_program_ = running_;
        }
        tracer_.end_now();
    }
    // The tracer has returned: the program and all it started have ended.
    void program_gone() { running_ = false; }
    // The steps ended the program while it ran (its SIGKILL is theirs).
    bool ended_program() const { return ended_program_; }
    bool put_faults(const BoardFaults &faults) override;
    bool learns_late() const override { return false; }
    bool real_time() const override { return false; }

private:
    velmo::emu::RunClock &clock_;
    velmo::sim::Ports &ports_;
    velmo::emu::VcdWriter &vcd_;
    velmo::emu::Tracer &tracer_;
    bool ended_ = false;
    bool running_ = true;
    bool ended_program_ = false;
    std::int64_t ended_at_ = 0;
};

// Runs sc on the virtual clock, its program traced from this process, and
// says how it went in result.
void run_virtual(const Scenario &sc, std::uint64_t seed, const RunPlace &place, Stdio &io, RunResult &result);

} // namespace velmo::test

#endif
