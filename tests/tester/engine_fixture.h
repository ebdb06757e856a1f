// The scenario engine's tests' world and fixture: a world whose clock and
// board the test sets by hand, and an engine on it with pipes of its own
// for the program's stdio.
#ifndef VELMO_TESTS_TESTER_ENGINE_FIXTURE_H
#define VELMO_TESTS_TESTER_ENGINE_FIXTURE_H

#include "tester/engine.h"
#include "tester/scenario.h"
#include "tester/world.h"

#include "sim/board.h"
#include "toolkit/fd.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <ostream>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace velmo_test_fixture {

using velmo::test::Engine;
using velmo::test::Scenario;
using velmo::toolkit::UniqueFd;

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kUs = 1000;

// A world run by the test: its clock reads `clock`, the program's moves are
// drive(), and what the steps pull is kept in `pulls`. A live one keeps the
// live world's time rules: it hears of each change, with its own time,
// only at the engine's next refresh(), as the live world reads the board
// file's log, and its clock is real time.
class FakeWorld : public velmo::test::World {
public:
    struct Pull {
        std::int64_t t;
        int line;
        int level;
        bool operator==(const Pull &o) const { return t == o.t && line == o.line && level == o.level; }
        friend std::ostream &operator<<(std::ostream &out, const Pull &p)
        {
            return out << "line " << p.line << " to " << p.level << " at " << p.t << "ns";
        }
    };

    explicit FakeWorld(bool live = false) : live_(live) {}

    // The program makes line n an output showing level, now.
    void drive(int n, int level)
    {
        change([n, level](velmo::sim::Board &b) {
            velmo::sim::Bank &bank = b.bank(n <= 4 ? 1 : 2);
            const auto bit = static_cast<std::uint8_t>(1u << velmo::sim::kLineBit[n - 1]);
            bank.direction = static_cast<std::uint8_t>(bank.direction & ~bit);
            bank.latch = static_cast<std::uint8_t>(level != 0 ? bank.latch | bit : bank.latch & ~bit);
        });
    }

    std::int64_t now() override { return clock; }
    const velmo::sim::Board &board() override { return board_; }
    void pull(const std::vector<std::pair<int, int>> &levels) override
    {
        for (const auto &[n, level] : levels) {
            pulls.push_back({clock, n, level});
        }
        change([levels](velmo::sim::Board &b) {
            for (const auto &[n, level] : levels) {
                b.set_outside(n, level);
            }
        });
        refresh();
    }
    void refresh() override
    {
        for (const auto &[t, what] : news_) {
            what(board_);
            seen(board_, t);
        }
        news_.clear();
    }
    bool put_faults(const velmo::test::BoardFaults &faults) override
    {
        put.push_back({clock, faults});
        change([faults](velmo::sim::Board &b) {
            for (int n = 1; n <= 8; ++n) {
                b.set_stuck(n, faults.stuck[n]);
            }
            b.set_open(1, faults.open[1]);
            b.set_open(2, faults.open[2]);
        });
        refresh();
        return true;
    }
    void go_to(std::int64_t t) override { clock = t; }
    void end() override { ended = true; }
    bool learns_late() const override { return live_; }
    bool real_time() const override { return live_; }

    std::int64_t clock = 0;
    std::vector<Pull> pulls;
    std::vector<std::pair<std::int64_t, velmo::test::BoardFaults>> put; // the faults put on, and when
    bool ended = false;

private:
    void change(std::function<void(velmo::sim::Board &)> what)
    {
        news_.emplace_back(clock, std::move(what));
        if (!live_) {
            refresh();
        }
    }

    bool live_;
    velmo::sim::Board board_;
    std::vector<std::pair<std::int64_t, std::function<void(velmo::sim::Board &)>>> news_;
};

class EngineTest : public ::testing::Test {
protected:
    // The scenario file text, read as velmo-test reads it, under the name
    // the messages give it.
    Scenario scenario(const std::string &name, const std::string &text)
    {
        const std::string path = ::testing::TempDir() + "/engine_test_" + std::to_string(::getpid()) + "_" + name;
        std::ofstream(path) << text;
        Scenario sc = velmo::test::load_scenario(path);
        ::unlink(path.c_str());
        sc.file = name;
        return sc;
    }

    // What velmo-test says of a scenario file that will not do, each
    // message naming the file as name.
    std::vector<std::string> refusal(const std::string &name, const std::string &text)
    {
        const std::string path = ::testing::TempDir() + "/engine_test_" + std::to_string(::getpid()) + "_" + name;
        std::ofstream(path) << text;
        std::vector<std::string> said;
        try {
            velmo::test::load_scenario(path);
        } catch (const velmo::test::ScenarioError &e) {
            for (const std::string &message : e.messages) {
                said.push_back(message.rfind(path, 0) == 0 ? name + message.substr(path.size()) : message);
            }
        }
        ::unlink(path.c_str());
        return said;
    }

    // An engine on world, with the program's stdin, stdout and stderr
    // pipes of its own.
    Engine engine(const Scenario &sc, FakeWorld &world, std::uint64_t seed = 1)
    {
        Stdio &io = stdio_.emplace_back();
        EXPECT_TRUE(make_end(io.in_read, io.in_write) && make_end(io.out_read, io.out_write) &&
                    make_end(io.err_read, io.err_write));
        return Engine(sc, world, seed, std::move(io.in_write), io.out_read.get(), io.err_read.get());
    }

    // The last engine's program writes text to its stdout.
    void program_writes(const std::string &text)
    {
        const int fd = stdio_.back().out_write.get();
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // The engine's turns as the virtual clock gives them, each at the time
    // the one before asked for, up to t; then one at t.
    static void run_to(Engine &e, FakeWorld &world, std::int64_t t)
    {
        for (std::int64_t due = e.pace(); !e.over() && due <= t && due > world.clock; due = e.pace()) {
            world.clock = due;
        }
        world.clock = t;
        e.pace();
    }

private:
    struct Stdio {
        UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
    };

    // A pipe that does not block, as the steps' ends are.
    static bool make_end(UniqueFd &read_end, UniqueFd &write_end)
    {
        return velmo::toolkit::make_pipe(read_end, write_end) && ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) == 0 &&
               ::fcntl(write_end.get(), F_SETFL, O_NONBLOCK) == 0;
    }

    std::deque<Stdio> stdio_;
};

} // namespace velmo_test_fixture

#endif
