#include "tester/scenario_run.h"

#include "tester/engine.h"
#include "tester/program.h"
#include "tester/world.h"

#include "emulator/run_clock.h"
#include "emulator/tracer.h"
#include "emulator/vcd.h"
#include "sim/board_file.h"
#include "sim/ports.h"
#include "toolkit/clock.h"
#include "toolkit/fd.h"
#include "toolkit/output.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmo::test {

namespace {

using velmo::emu::RunClock;

// The virtual clock: the program's board in memory, its port accesses
// seen as the tracer serves them, and the steps done from the tracer's
// loop (the clock's pacer), which holds the clock at each step's time.
class VirtualWorld : public World {
public:
    VirtualWorld(RunClock &clock, velmo::sim::Ports &ports, velmo::emu::VcdWriter &vcd, velmo::emu::Tracer &tracer)
        : clock_(clock), ports_(ports), vcd_(vcd), tracer_(tracer)
    {}
    std::int64_t now() override { return clock_.now(); }
    const velmo::sim::Board &board() override { return ports_.board(); }
    void pull(const std::vector<std::pair<int, int>> &levels) override
    {
        for (const auto &[n, level] : levels) {
            ports_.board().set_outside(n, level);
        }
        seen(ports_.board(), clock_.now());
        std::string why;
        vcd_.update(ports_.board(), why);
    }
    void go_to(std::int64_t t) override { clock_.advance_to(t); }
    void end() override { tracer_.end_now(); }

private:
    RunClock &clock_;
    velmo::sim::Ports &ports_;
    velmo::emu::VcdWriter &vcd_;
    velmo::emu::Tracer &tracer_;
};

// The board as a change of a board file's log left its pins: each line
// shows its level whichever its direction.
velmo::sim::Board board_of(const velmo::sim::Pins &pins)
{
    velmo::sim::Board board;
    for (int n = 1; n <= 8; ++n) {
        velmo::sim::Bank &bank = board.bank(n <= 4 ? 1 : 2);
        const auto bit = static_cast<std::uint8_t>(1u << velmo::sim::kLineBit[n - 1]);
        if (((pins.inputs >> (n - 1)) & 1) == 0) {
            bank.direction = static_cast<std::uint8_t>(bank.direction & ~bit);
        }
        if (((pins.levels >> (n - 1)) & 1) != 0) {
            bank.latch = static_cast<std::uint8_t>(bank.latch | bit);
            bank.outside = static_cast<std::uint8_t>(bank.outside | bit);
        }
    }
    return board;
}

// The board and real clocks: the program runs in a process of its own
// (pid) on a board file; the steps read the file's change log, with each
// change's time as its writer took it, and pull through the file, in real
// time since the run began. The waveform is written here, from the log,
// so that it holds the pulls and survives the program's end.
class LiveWorld : public World {
public:
    LiveWorld(velmo::sim::BoardFile &file, velmo::emu::VcdWriter &vcd) : file_(file), vcd_(vcd)
    {
        start_clock();
        velmo::sim::Changes changes;
        if (!file_.read_changes(0, board_, changes, error_)) {
            return;
        }
        last_ = changes.last;
        vcd_.set_clock([this] { return static_cast<std::uint64_t>(vcd_at_ / 1000); });
        std::string why;
        vcd_.start(board_, why);
    }

    void set_program(pid_t pid) { pid_ = pid; }

    // The run's time 0 is now, on the monotonic clock and on the wall clock
    // the board file's log is on. The run begins when the program does:
    // velmo-emu's own start takes some milliseconds of real time before the
    // program is exec'd, which a virtual run does not count either.
    void start_clock()
    {
        start_ = velmo::toolkit::monotonic_ns();
        wall_start_ = velmo::toolkit::wall_clock_us() * 1000;
    }
    // Why the board file could not be read or written; empty while it can.
    const std::string &error() const { return error_; }

    bool late_news() const override { return true; }
    std::string note() const override
    {
        return missed_ == 0 ? ""
                            : " (" + std::to_string(missed_) +
                                  " changes of the board came and went before they were read: the steps fell behind)";
    }
    std::int64_t now() override { return velmo::toolkit::monotonic_ns() - start_; }
    const velmo::sim::Board &board() override { return board_; }
    void pull(const std::vector<std::pair<int, int>> &levels) override
    {
        velmo::sim::Board written;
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
    void refresh() override
    {
        velmo::sim::Changes changes;
        velmo::sim::Board board;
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
        board_ = board;
    }
    void go_to(std::int64_t t) override
    {
        for (std::int64_t left = t - now(); left > 0; left = t - now()) {
            const timespec wait = velmo::toolkit::to_timespec(left);
            nanosleep(&wait, nullptr);
        }
    }
    void end() override
    {
        // The program's process group: velmo-emu's tracer and every task
        // it serves that stayed in it (the tracer's end kills the rest),
        // even once the tracer itself has been waited for.
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
        }
    }
    // The waveform's last time: the end of the run.
    void finish()
    {
        vcd_at_ = std::max(vcd_at_, now());
        std::string why;
        vcd_.finish(why);
    }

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

// How often the steps look at the board file while they wait, in ns.
constexpr std::int64_t kLookNs = 1000 * 1000;

// The board or real clock: the steps in real time, from here, while the
// program runs in a child.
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
    vcd.adopt(velmo::toolkit::UniqueFd(fcntl(place.vcd_fd, F_DUPFD_CLOEXEC, 3)));
    LiveWorld world(file, vcd);
    Engine engine(sc, world, seed, std::move(io.in_steps), io.out_steps.get(), io.err_steps.get());
    if (!world.error().empty()) {
        engine.abort("board file " + world.error());
    }

    const pid_t pid = engine.over() ? -1 : start_program(sc, board_path, io);
    if (pid < 0 && !engine.over()) {
        engine.abort(std::string("cannot start the program's process: ") + std::strerror(errno));
    }
    world.set_program(pid);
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
            world.refresh();
            engine.program_ended(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            break;
        }
        const std::int64_t wait = std::clamp<std::int64_t>(due - world.now(), 0, kLookNs);
        const timespec timeout{0, static_cast<long>(wait)};
        pollfd p[2] = {{io.out_steps.get(), POLLIN, 0}, {io.err_steps.get(), POLLIN, 0}};
        ::ppoll(p, 2, &timeout, nullptr);
    }
    world.end();
    if (pid > 0) {
        waitpid(pid, nullptr, 0);
    }
    world.finish();
    result.passed = engine.passed();
    result.reason = engine.reason();
    result.run_ns = world.now();
    result.out = engine.output();
    result.err = engine.errors();
}

} // namespace

RunResult run_scenario(const Scenario &sc, std::uint64_t seed, const RunPlace &place)
{
    RunResult result;
    std::signal(SIGPIPE, SIG_IGN);

    // velmo-emu's own words (its tracer runs here, or in the live run's
    // process): a file no path names, added to the program's stderr at the
    // end.
    const velmo::toolkit::UniqueFd words = keep_emu_words(place.tmp_dir);
    if (!words) {
        result.reason = "cannot keep velmo-emu's messages in " + place.tmp_dir + ": " + std::strerror(errno);
        return result;
    }
    Stdio io;
    if (std::string why; !make_stdio(io, why)) {
        result.reason = why;
        return result;
    }

    // The program runs in its scenario's folder.
    const std::size_t slash = sc.file.rfind('/');
    if (slash != std::string::npos && chdir(sc.file.substr(0, slash + 1).c_str()) != 0) {
        result.reason = sc.file + ": cannot go to its folder: " + std::strerror(errno);
        return result;
    }

    if (sc.clock != velmo::emu::ClockMode::Virtual) {
        run_live(sc, seed, place, io, result);
    } else {
        velmo::sim::Ports ports;
        ports.set_keep_trace(false);
        velmo::sim::Board &board = ports.board();
        if (sc.has_base) {
            board.set_base(sc.base);
        }
        for (const auto &[n, level] : sc.lines) {
            board.set_outside(n, level);
        }

        RunClock clock(velmo::emu::ClockMode::Virtual, velmo::emu::kNsPerUs, velmo::emu::kDefaultEpoch);
        velmo::emu::VcdWriter vcd;
        vcd.adopt(velmo::toolkit::UniqueFd(fcntl(place.vcd_fd, F_DUPFD_CLOEXEC, 3)));
        vcd.set_clock([&clock] { return static_cast<std::uint64_t>(clock.now() / velmo::emu::kNsPerUs); });
        std::string why;
        vcd.start(board, why);

        velmo::emu::Tracer tracer(ports, false);
        tracer.set_clock(&clock);
        tracer.set_stdio(io.program());
        VirtualWorld world(clock, ports, vcd, tracer);
        Engine engine(sc, world, seed, std::move(io.in_steps), io.out_steps.get(), io.err_steps.get());
        ports.set_observer([&world, &clock, &vcd](const velmo::sim::Board &b, std::string &w) {
            world.seen(b, clock.now());
            return vcd.update(b, w);
        });
        clock.set_pacer([&engine] { return engine.pace(); });
        const ProgramOutputs outputs(io);
        clock.set_pacer_serves([&outputs](pid_t pid) { return outputs.blocked_on_output(pid); });

        const int status = tracer.run(sc.run);
        clock.set_pacer(nullptr);
        clock.set_pacer_serves(nullptr);
        engine.program_ended(status);
        vcd.finish(why);

        result.passed = engine.passed();
        result.reason = engine.reason();
        result.run_ns = clock.now();
        result.out = engine.output();
        result.err = engine.errors();
    }

    // velmo-emu's words after the program's own.
    add_emu_words(words.get(), result.err);
    return result;
}

} // namespace velmo::test
