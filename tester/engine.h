// The scenario engine: a scenario's steps done in order on a World
// (world.h), each at its time of the run's clock. It keeps every line's
// history of edges as the world reports them, drives lines, writes the
// program's stdin and reads its stdout and stderr, and ends the run at the
// first step that fails, with the reason velmo-test prints:
// "FILE:LINE: STEP at TIME: WHAT", what the line did instead included.
//
// Whoever runs the world calls pace() at each turn (the tracer's loop on
// the virtual clock, the live run's loop on a board file), and
// program_ended() once the program has ended; the engine says when it must
// be called next.
#ifndef VELMO_TESTER_ENGINE_H
#define VELMO_TESTER_ENGINE_H

#include "tester/coverage.h"
#include "toolkit/capture.h"
#include "toolkit/fd.h"
#include "tester/scenario.h"
#include "tester/world.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace velmo::test {

// A time that never comes: pace()'s answer once the run is over.
constexpr std::int64_t kNever = INT64_MAX;

class Engine {
public:
    // stdin_fd, stdout_fd and stderr_fd are the steps' ends of the
    // program's standard descriptors, the last two non-blocking; the engine
    // owns the first, and closes it once the last write-stdin step is
    // written (with none, the scenario's stdin text). seed draws press's
    // bounces.
    Engine(const Scenario &sc, World &world, std::uint64_t seed, velmo::toolkit::UniqueFd stdin_fd, int stdout_fd,
           int stderr_fd);
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // The world's turn: what is due by now is done; the next time it must
    // be called.
    std::int64_t pace();
    // The program has ended with status (velmo-emu's: 128+N for a signal).
    void program_ended(int status);
    // Ends the run from outside the steps (the board file was lost).
    void abort(const std::string &reason);

    bool over() const { return over_; }
    bool passed() const { return passed_; }
    const std::string &reason() const { return reason_; }
    // What the program wrote, as far as it is kept (kKeptOutput each).
    const velmo::toolkit::Capture &output() const { return out_; }
    const velmo::toolkit::Capture &errors();
    // What became of each fault step, in the file's order.
    std::vector<FaultRecord> faults() const;
    // The program's in or out, which the world saw (the virtual world's
    // port space): counted for the coverage of the lines.
    void program_access(const velmo::sim::PortAccess &access);
    // The program is about to read port: a replay drives what it read
    // in the recording.
    void before_read(std::uint16_t port);
    const Coverage &coverage() const { return counter_.coverage(); }

private:
    struct Change {
        std::int64_t t;
        int level;
    };

    void observe(const velmo::sim::Board &board, std::int64_t t);
    std::string limit_reached(bool real_time) const;
    std::int64_t known_from(std::int64_t now) const;
    std::int64_t step(bool ended);
    std::int64_t step_now(bool ended);
    // Faults (engine_faults.cpp).
    std::int64_t fire(const Step &s, std::int64_t now);
    void settle_faults(std::int64_t now);
    std::int64_t next_fault_time() const;
    void apply_faults();
    void drive(const std::vector<std::pair<int, int>> &levels, bool may_bounce = true);
    void pull_outside(const std::vector<std::pair<int, int>> &levels);
    std::string fault_words(const Step &s) const;
    // Replay (engine_replay.cpp).
    std::int64_t replay_step(const Step &s, std::int64_t limit, bool late, bool ended);
    std::int64_t run_step(const Step &s, std::int64_t now, bool ended);
    std::int64_t wait_step(const Step &s, std::int64_t now, std::int64_t limit, bool late, bool ended);
    std::int64_t pulses_step(const Step &s, std::int64_t limit, bool late, bool ended);
    std::int64_t serial_step(const Step &s, std::int64_t now, std::int64_t limit, bool late, bool ended);
    std::int64_t stdout_step(const Step &s, std::int64_t now, std::int64_t limit, bool late, bool ended);
    std::int64_t exit_step(const Step &s, std::int64_t limit, bool late, bool ended);
    std::int64_t hold_step(const Step &s, std::int64_t now);
    std::int64_t drive_step(const Step &s, std::int64_t now);
    bool expect_now(const Step &s, std::int64_t now);
    int level_at(int n, std::int64_t t) const;
    void plan_press(const Step &s, std::int64_t now);
    void plan_pull(const Step &s, std::int64_t now);
    void contact(int line, std::int64_t t0, int level, std::int64_t bounce);
    std::string describe(int n) const;
    std::string exit_words(bool when = true) const;
    std::string waiting_for() const;
    void fail(const Step &s, const std::string &what);
    void end(const std::string &reason);
    void pass();
    bool settle_stdout();
    bool read_stdout() { return out_.drain(stdout_); }
    void flush_stdin();

    const Scenario &sc_;
    World &world_;
    std::mt19937_64 rng_;
    velmo::toolkit::UniqueFd stdin_;
    int stdout_;
    int stderr_;
    std::map<std::size_t, std::unique_ptr<re2::RE2>> patterns_; // expect-stdout's regex steps, by index

    std::vector<Change> history_[9];
    bool input_[9] = {};
    std::int64_t input_at_[9] = {}; // when each line last changed direction
    std::size_t edge_index_[9] = {};
    // The outside levels a press, or a pull that bounces, drives next.
    struct Contact {
        std::int64_t t;
        int line;
        int level;
    };
    std::vector<Contact> schedule_;
    void bounce_edges(int line, std::int64_t t0, int level, std::int64_t bounce, std::vector<Contact> &into);
    // A fault step's run: put on at its time, taken off at the end of its
    // for:, the board's faults the sum of those on (latest first).
    struct FaultRun {
        std::size_t step = 0; // its index in the steps
        bool fired = false;
        bool on = false;
        std::int64_t at = 0;
        std::int64_t until = kNever;
        std::string not_fired; // why not, once known
    };
    std::vector<FaultRun> faults_;
    std::vector<Contact> glitches_; // the outside levels glitches and bouncing faults drive next
    BoardFaults board_faults_;
    std::int64_t stuck_since_[9] = {};
    // What a waiting step has seen of its line so far.
    struct Scan {
        std::size_t next = 0; // the next change to look at
        int seen = 0;         // wait: edges
        std::int64_t rise = -1;
        std::vector<std::pair<std::int64_t, std::int64_t>> pulses; // rise, fall
        std::string got;                                           // serial: bytes
        std::int64_t from = 0;                                     // serial: the next frame's earliest start
    } scan_;

    std::size_t index_ = 0;
    bool started_ = false;
    std::int64_t begin_ = 0;
    std::int64_t done_at_ = 0;
    std::int64_t previous_end_ = 0;
    std::int64_t real_start_ = 0;

    CoverageCounter counter_;
    std::unique_ptr<Replay> replay_; // of the scenario's replay step, from the run's start
    std::size_t replay_index_ = 0;   // that step's
    velmo::toolkit::Capture out_{kKeptOutput};
    velmo::toolkit::Capture stderr_cap_{kKeptOutput};
    std::size_t out_seen_ = 0;
    std::string pending_in_;
    int stdin_steps_ = 0;
    bool close_after_flush_ = false;

    bool exited_ = false;
    int exit_status_ = 0;
    std::int64_t exit_time_ = 0;

    bool over_ = false;
    bool passed_ = false;
    std::int64_t ended_at_ = 0; // the run's time when it ended
    std::string reason_;
};

} // namespace velmo::test

#endif
