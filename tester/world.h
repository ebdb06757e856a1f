// What a scenario's steps act on and watch: the program's board, the run's
// clock, and the run itself. The engine (engine.h) knows the world only
// through this; a virtual run (virtual_world.h) and a live one on a board
// file (live_world.h) each keep time their own way.
#ifndef VELMO_TESTER_WORLD_H
#define VELMO_TESTER_WORLD_H

#include "sim/board.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velmo::test {

// The faults on the board and its port space (sim/board.h, sim/ports.h),
// as velmo-test's fault steps have put them on now.
struct BoardFaults {
    int stuck[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1}; // by line: its level, or -1
    bool open[3] = {};                                   // by bank (1, 2)
    int refusal = 0;                                     // what ioperm answers, or 0

    bool operator==(const BoardFaults &o) const
    {
        for (int n = 1; n <= 8; ++n) {
            if (stuck[n] != o.stuck[n]) {
                return false;
            }
        }
        return open[1] == o.open[1] && open[2] == o.open[2] && refusal == o.refusal;
    }
};

class World {
public:
    virtual ~World() = default;
    // The run's clock: nanoseconds since the run began.
    virtual std::int64_t now() = 0;
    virtual const velmo::sim::Board &board() = 0;
    // Drives levels onto lines from outside; seen() has heard of the
    // change when this returns.
    virtual void pull(const std::vector<std::pair<int, int>> &levels) = 0;
    // Brings board() and what seen() heard up to the board as it is now.
    virtual void refresh() {}
    // The program has ended and nothing runs: the clock goes on to t.
    virtual void go_to(std::int64_t t) = 0;
    // Ends the program and everything it started.
    virtual void end() = 0;
    // Where the two worlds' time rules differ. The virtual world's steps
    // see each change as it happens, on the tracer's virtual clock; the
    // live world's clock is real time, and its steps learn of the board's
    // changes after the fact, each with its own time, when they look.
    //
    // Learning late, a step that looks at the board some time after it was
    // due counts from when it was due: the changes since then are its own,
    // and what it finds at its first look may have been so since then.
    virtual bool learns_late() const = 0;
    // A time limit reached is one of real time (the message says so).
    virtual bool real_time() const = 0;
    // What a failure should add about the world itself.
    virtual std::string note() const { return ""; }
    // Puts faults on the board as they are now (seen() hears what that
    // changed); false where the world cannot (a board file holds none).
    virtual bool put_faults(const BoardFaults &faults)
    {
        (void)faults;
        return false;
    }

    // Hears the board after each change, with the change's time.
    std::function<void(const velmo::sim::Board &, std::int64_t)> seen;
};

} // namespace velmo::test

#endif
