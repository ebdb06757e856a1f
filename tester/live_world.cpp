/*
 * Runs a scenario against a real process. run_live sets the board file to the scenario's base and
 * line levels, starts the program, then loops: the Engine paces the steps, and between steps the
 * loop polls the step pipes for at most a millisecond. LiveWorld is the Engine's view of the
 * board. pull writes levels through the board file, and refresh reads the change log since the
 * last change seen, placing each change on the run's clock and in the waveform. end kills the
 * program's whole process group.
 */
#include "tester/live_world.h"

#include "tester/engine.h"
#include "toolkit/clock.h"
#include "toolkit/fd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

namespace velmo::test {

namespace {

// The board as a change of a board file's log left its pins: each line
// shows its level whichever its direction.
velmo::sim::Board board_of(const velmo::sim::Pins &pins)
{
    velmo::sim::Board board;
    for (int n = 1; n <= 8; ++n) {
        velmo::sim::Bank &bank = board.bank(n <= 4 ? 1 : 2);
        const auto bit = static_cast<std::uint8_t>(1u << velmo::sim::kLineBit[n - 1]);
        // A line that is not an input has its direction bit cleared; inputs keep the direction a
        // fresh Board gives them.
        if (((pins.inputs >> (n - 1)) & 1) == 0) {
            bank.direction = static_cast<std::uint8_t>(bank.direction & ~bit);
        }
        // A high line is set in both latch and outside, so it reads high whichever way it points.
        if (((pins.levels >> (n - 1)) & 1) != 0) {
            bank.latch = static_cast<std::uint8_t>(bank.latch | bit);
            bank.outside = static_cast<std::uint8_t>(bank.outside | bit);
        }
    }
    return board;
}

// How often the steps look at the board file while they wait, in ns.
constexpr std::int64_t kLookNs = 1000 * 1000;

} // namespace

LiveWorld::LiveWorld(velmo::sim::BoardFile &file, velmo::emu::VcdWriter &vcd) : file_(file), vcd_(vcd)
{
    start_clock();
    velmo::sim::Changes changes;
    // Reads the log from change 0. On failure, error_ holds the reason and no waveform is started.
    if (!file_.read_changes(0, board_, changes, error_)) {
        return;
    }
    last_ = changes.last;
    // The waveform's clock is vcd_at_, in ns, divided down to µs.
    vcd_.set_clock([this] { return static_cast<std::uint64_t>(vcd_at_ / 1000); });
    std::string why;
    vcd_.start(board_, why);
}

void LiveWorld::start_clock()
{
    start_ = velmo::toolkit::monotonic_ns();
    wall_start_ = velmo::toolkit::wall_clock_us() * 1000;
}

void LiveWorld::finish()
{
    // The waveform never ends before the last change it holds.
    vcd_at_ = std::max(vcd_at_, now());
    std::string why;
    vcd_.finish(why);
}

std::string LiveWorld::note() const
{
    return missed_ == 0 ? ""
                        : " (" + std::to_string(missed_) +
                              " changes of the board came and went before they were read: the steps fell behind)";
}

std::int64_t LiveWorld::now()
{
    return velmo::toolkit::monotonic_ns() - start_;
}

void LiveWorld::pull(const std::vector<std::pair<int, int>> &levels)
{
    velmo::sim::Board written;
    // Once the board file has failed, nothing more is written. After a write, refresh() reads the
    // log back, so the waveform records the pull as the log stored it.
    if (error_.empty() && !file_.update(
                              [&levels](velmo::sim::Board &b) {
                                  for (const auto &[n, level] : levels) {
                                      b.set_outside(n, level);
                                  }
                              },
                              written, error_)) {
        return;
    }
    refresh();
}

void LiveWorld::refresh()
{
    velmo::sim::Changes changes;
    velmo::sim::Board board;
    // Reads only the changes after last_.
    if (!error_.empty() || !file_.read_changes(last_, board, changes, error_)) {
        return;
    }
    const std::int64_t now_ns = now();
    for (const velmo::sim::Change &c : changes.kept) {
        const velmo::sim::Board at = board_of(c.pins);
        // On the log's time, kept in order and no later than now.
        const std::int64_t t = std::max(vcd_at_, std::min(c.time_us * 1000 - wall_start_, now_ns));
        vcd_at_ = t;
        seen(at, t);
        std::string why;
        vcd_.update(at, why);
    }
    last_ = changes.last;
    missed_ += changes.missed;
    // The board is replaced only after every change has been passed to seen() and to the waveform.
    board_ = board;
}

void LiveWorld::go_to(std::int64_t t)
{
    // Sleeps again until now reaches t, since nanosleep can return early, for example when a
    // signal arrives.
    for (std::int64_t left = t - now(); left > 0; left = t - now()) {
        const timespec wait = velmo::toolkit::to_timespec(left);
        nanosleep(&wait, nullptr);
    }
}

void LiveWorld::end()
{
    // The program's process group: velmo-emu's tracer and every task it
    // serves that stayed in it (the tracer's end kills the rest), even once
    // the tracer itself has been waited for.
    if (pid_ > 0) {
        // A negative pid sends the signal to the whole process group.
        kill(-pid_, SIGKILL);
    }
}

void run_live(const Scenario &sc, std::uint64_t seed, const RunPlace &place, Stdio &io, RunResult &result)
{
    const std::string board_path = place.dir + "/board";
    velmo::sim::BoardFile file;
    velmo::sim::Board board;
    std::string why;
    if (!file.open(board_path, why) || !file.update(
                                           [&sc](velmo::sim::Board &b) {
                                               if (sc.has_base) {
                                                   b.set_base(sc.base);
                                               }
                                               for (const auto &[n, level] : sc.lines) {
                                                   b.set_outside(n, level);
                                               }
                                           },
                                           board, why)) {
        result.reason = "board file " + why;
        return;
    }
    velmo::emu::VcdWriter vcd;
    // The waveform writer gets its own close-on-exec copy of the descriptor, numbered 3 or above.
    vcd.adopt(velmo::toolkit::UniqueFd(fcntl(place.vcd_fd, F_DUPFD_CLOEXEC, 3)));
    LiveWorld world(file, vcd);
    Engine engine(sc, world, seed, std::move(io.in_steps), io.out_steps.get(), io.err_steps.get());
    // The Engine exists before the error is checked, so the abort is recorded in its result.
    if (!world.error().empty()) {
        engine.abort("board file " + world.error());
    }

    // No program is started once the Engine is over.
    const pid_t pid = engine.over() ? -1 : start_program(sc, board_path, io);
    if (pid < 0 && !engine.over()) {
        engine.abort(std::string("cannot start the program's process: ") + std::strerror(errno));
    }
    world.set_program(pid);
    // The clock restarts only when wait_for_program reports true; otherwise it keeps the time from
    // LiveWorld's construction.
    if (wait_for_program(pid, sc.timeout)) {
        world.start_clock();
    }
    int status = 0;
    while (!engine.over()) {
        const std::int64_t due = engine.pace();
        if (!world.error().empty()) {
            engine.abort("board file " + world.error());
        }
        if (engine.over()) {
            break;
        }
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // A last read of the log catches the changes the program made before it ended.
            world.refresh();
            // The exit status is the program's own code, or 128 plus the signal number; for
            // example, a program killed by SIGKILL gives 137.
            engine.program_ended(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            break;
        }
        // For example, with due 5 ms ahead, the loop waits 1 ms and looks again; with due already
        // passed, it waits 0.
        const std::int64_t wait = std::clamp<std::int64_t>(due - world.now(), 0, kLookNs);
        const timespec timeout{0, static_cast<long>(wait)};
        // ppoll also returns as soon as either step output pipe has data.
        pollfd p[2] = {{io.out_steps.get(), POLLIN, 0}, {io.err_steps.get(), POLLIN, 0}};
        ::ppoll(p, 2, &timeout, nullptr);
    }
    // The group is killed before the blocking waitpid, so the wait does not hang on a program
    // still running.
    world.end();
    if (pid > 0) {
        waitpid(pid, nullptr, 0);
    }
    world.finish();
    take_findings(engine, world.now(), result);
}

} // namespace velmo::test
