/*
 * Runs a scenario on the virtual clock, with the program's board held in memory in this process.
 * run_virtual connects the pieces: the tracer serves the program's port accesses and hands them to
 * the engine, and each board change reaches both world.seen and the VCD writer at the clock's
 * time. The engine's steps run as the clock's pacer. After the tracer returns, the hooks are
 * unwound before the engine hears the exit status.
 */
#include "tester/virtual_world.h"

#include "tester/engine.h"
#include "toolkit/fd.h"

#include <csignal>
#include <string>

#include <fcntl.h>

namespace velmo::test {

void VirtualWorld::pull(const std::vector<std::pair<int, int>> &levels)
{
    for (const auto &[n, level] : levels) {
        ports_.board().set_outside(n, level);
    }
    // World's contract requires seen() to have heard the change before pull returns.
    seen(ports_.board(), now());
    std::string why;
    vcd_.update(ports_.board(), why);
}

bool VirtualWorld::put_faults(const BoardFaults &faults)
{
    velmo::sim::Board &board = ports_.board();
    // Lines are numbered 1 to 8, so index 0 of stuck is never applied.
    for (int n = 1; n <= 8; ++n) {
        board.set_stuck(n, faults.stuck[n]);
    }
    board.set_open(1, faults.open[1]);
    board.set_open(2, faults.open[2]);
    ports_.set_refusal(faults.refusal);
    seen(board, now());
    std::string why;
    vcd_.update(board, why);
    return true;
}

void run_virtual(const Scenario &sc, std::uint64_t seed, const RunPlace &place, Stdio &io, RunResult &result)
{
    velmo::sim::Ports ports;
    ports.set_keep_trace(false);
    velmo::sim::Board &board = ports.board();
    if (sc.has_base) {
        board.set_base(sc.base);
    }
    for (const auto &[n, level] : sc.lines) {
        board.set_outside(n, level);
    }

    velmo::emu::RunClock clock(velmo::emu::ClockMode::Virtual, velmo::emu::kNsPerUs, velmo::emu::kDefaultEpoch);
    velmo::emu::VcdWriter vcd;
    velmo::emu::Tracer tracer(ports, false);
    tracer.set_clock(&clock);
    tracer.set_fast(on_fast_path(sc), false); // the steps see each write to a line as it is made
    tracer.set_stdio(io.program());
    VirtualWorld world(clock, ports, vcd, tracer);
    // The descriptor is duplicated at 3 or above with close-on-exec, so the traced program does
    // not inherit it; the writer owns the copy.
    vcd.adopt(velmo::toolkit::UniqueFd(fcntl(place.vcd_fd, F_DUPFD_CLOEXEC, 3)));
    // VCD time is the run's nanoseconds divided down to whole microseconds, truncated.
    vcd.set_clock([&world] { return static_cast<std::uint64_t>(world.now() / velmo::emu::kNsPerUs); });
    std::string why;
    vcd.start(board, why);
    Engine engine(sc, world, seed, std::move(io.in_steps), io.out_steps.get(), io.err_steps.get());
    ports.set_access_watch([&engine](const velmo::sim::PortAccess &a) { engine.program_access(a); });
    ports.set_before_read([&engine](std::uint16_t port) { engine.before_read(port); });
    ports.set_observer([&world, &vcd](const velmo::sim::Board &b, std::string &w) {
        world.seen(b, world.now());
        return vcd.update(b, w);
    });
    clock.set_pacer([&engine] { return engine.pace(); });
    const ProgramOutputs outputs(io);
    clock.set_pacer_serves([&outputs](pid_t pid) { return outputs.blocked_on_output(pid); });

    const int status = tracer.run(sc.run);
    // Marks the program as not running, so a later end() no longer counts as ending the program.
    world.program_gone();
    // The pacers capture engine and outputs by reference, so they are cleared before the engine
    // learns the program ended.
    clock.set_pacer(nullptr);
    clock.set_pacer_serves(nullptr);
    engine.program_ended(status);
    vcd.finish(why);

    take_findings(engine, world.now(), result);
    // This is true only when the steps ended the program and it died of SIGKILL, status 137.
    result.ended_by_steps = world.ended_program() && status == 128 + SIGKILL;
}

} // namespace velmo::test
