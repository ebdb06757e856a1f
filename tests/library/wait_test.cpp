// The waits of VELMOGPIOWait.o against the simulated board, on a clock of
// the test's own: the delivered object, with its clock_gettime and
// nanosleep renamed to the two below (tests/library/CMakeLists.txt), so
// that each sleep takes no time and the outside levels change at exact
// times. Each expected trace is written from VELMOGPIOWait.h: a reading is
// one ioperm and one in on the line's data register, the readings are 1 ms
// apart, and the last one is made at the time limit.
#include "library/VELMOGPIOWait.h"
#include "tests/support/sim_fixture.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <map>
#include <string>

namespace {

constexpr std::int64_t kMs = 1000000;

// The test's clock: monotonic time in ns, and the outside levels of line 1
// (the float switch) from their times on.
struct TestClock {
    std::int64_t now = 0;
    std::map<std::int64_t, int> line1;
    bool other_clock = false; // a clock other than CLOCK_MONOTONIC was read
};

TestClock &test_clock()
{
    static TestClock the_clock;
    return the_clock;
}

// Line 1 driven to each level from outside once its time has come.
void catch_up()
{
    for (const auto &[when, level] : test_clock().line1) {
        if (when <= test_clock().now) {
            velmo::sim::ports().board().set_outside(1, level);
        }
    }
}

} // namespace

extern "C" int velmo_test_clock_gettime(clockid_t clock, timespec *t)
{
    test_clock().other_clock = test_clock().other_clock || clock != CLOCK_MONOTONIC;
    t->tv_sec = static_cast<time_t>(test_clock().now / 1000000000);
    t->tv_nsec = static_cast<long>(test_clock().now % 1000000000);
    return 0;
}

// Sleeps in no time: the clock moves on, the trace says by how much.
extern "C" int velmo_test_nanosleep(const timespec *request, timespec *)
{
    const std::int64_t ns = static_cast<std::int64_t>(request->tv_sec) * 1000000000 + request->tv_nsec;
    velmo::sim::ports().note("sleep " + std::to_string(ns / 1000) + "us");
    test_clock().now += ns;
    catch_up();
    return 0;
}

namespace {

class Wait : public SimBoard {
protected:
    void SetUp() override
    {
        SimBoard::SetUp();
        test_clock() = TestClock();
    }
    void TearDown() override
    {
        EXPECT_FALSE(test_clock().other_clock);
        SimBoard::TearDown();
    }

    // Line 1 low from 0, then high and low by turns at these times (ns).
    static void toggles(std::initializer_list<std::int64_t> times)
    {
        int level = 0;
        test_clock().line1[0] = 0;
        for (const std::int64_t t : times) {
            level ^= 1;
            test_clock().line1[t] = level;
        }
        catch_up();
    }

    // The trace of readings of line 1 (bank 1 data, bit 0) that found
    // these levels, a 1 ms sleep between each two.
    static std::string readings(const std::string &levels)
    {
        std::string trace;
        for (std::size_t i = 0; i < levels.size(); ++i) {
            trace += std::string(i == 0 ? "" : "sleep 1000us\n") + "ioperm 0x50f 1 1 granted\nin 0x50f 0x0" +
                     levels[i] + "\n";
        }
        return trace;
    }
    static std::string repeat(char level, std::size_t count) { return std::string(count, level); }
};

static_assert(VELMOGPIO_WAIT_INTERVAL_MS == 1 && VELMOGPIO_TIMED_OUT == 1);
static_assert(VELMOGPIO_EDGE_RISING == 1 && VELMOGPIO_EDGE_FALLING == 2 && VELMOGPIO_EDGE_BOTH == 3);

// Line 1 rises at 2.5 ms: the reading at 3 ms sees it.
TEST_F(Wait, ALevelEndsTheWaitAtTheFirstReadingThatSeesIt)
{
    toggles({2500000});
    EXPECT_EQ(VelmoGPIOWaitLevel(1, 1, 10), 0);
    EXPECT_EQ(test_clock().now, 3 * kMs);
    EXPECT_EQ(ports().trace_text(), "ioperm 0x50f 1 1 granted\n"
                                    "in 0x50f 0x00\n"
                                    "sleep 1000us\n"
                                    "ioperm 0x50f 1 1 granted\n"
                                    "in 0x50f 0x00\n"
                                    "sleep 1000us\n"
                                    "ioperm 0x50f 1 1 granted\n"
                                    "in 0x50f 0x00\n"
                                    "sleep 1000us\n"
                                    "ioperm 0x50f 1 1 granted\n"
                                    "in 0x50f 0x01\n");
}

// Nothing comes: readings at 0 to 5 ms, the last at the limit itself, and
// the message as it was.
TEST_F(Wait, TheTimeLimitEndsTheWaitAfterAReadingAtTheLimit)
{
    toggles({});
    EXPECT_EQ(VelmoGPIOWaitLevel(1, 1, 5), VELMOGPIO_TIMED_OUT);
    EXPECT_EQ(test_clock().now, 5 * kMs);
    EXPECT_EQ(ports().trace_text(), readings("000000"));
    EXPECT_STREQ(buffer, "");
    // A limit of 0: one reading.
    ports().clear_trace();
    EXPECT_EQ(VelmoGPIOWaitEdge(1, VELMOGPIO_EDGE_BOTH, 0, nullptr), VELMOGPIO_TIMED_OUT);
    EXPECT_EQ(ports().trace_text(), readings("0"));
}

// High at the start, low from 2.2 ms, high again from 4.5 ms: the falling
// edge is followed, the rising one at 5 ms ends the wait.
TEST_F(Wait, AnEdgeOfTheOtherKindIsFollowedNotTaken)
{
    toggles({0, 2200000, 4500000});
    int level = 7;
    EXPECT_EQ(VelmoGPIOWaitEdge(1, VELMOGPIO_EDGE_RISING, 100, &level), 0);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(test_clock().now, 5 * kMs);
    EXPECT_EQ(ports().trace_text(), readings("111001"));
}

// The float switch: 200 ms debounce. A wave that lifts it for 50 ms
// (10.5 to 60.5 ms) is never taken for a high level; the wait ends at
// its 300 ms limit after 301 readings.
TEST_F(Wait, ABounceShorterThanTheDebounceIsNotTheLevel)
{
    toggles({10500000, 60500000});
    EXPECT_EQ(VelmoGPIODebounce(1, 1, 200, 300), VELMOGPIO_TIMED_OUT);
    EXPECT_EQ(test_clock().now, 300 * kMs);
    EXPECT_EQ(ports().trace_text(), readings(repeat('0', 11) + repeat('1', 50) + repeat('0', 240)));
}

// A contact that bounces twice (11, 13 ms high; 12, 14 ms low) and then
// holds from 15 ms: the level counts from 15 ms and holds its 200 ms at
// the reading at 215 ms.
TEST_F(Wait, ALevelThatHoldsLongerThanTheDebounceEndsTheWait)
{
    toggles({10500000, 11500000, 12500000, 13500000, 14500000});
    EXPECT_EQ(VelmoGPIODebounce(1, 1, 200, 1000), 0);
    EXPECT_EQ(test_clock().now, 215 * kMs);
    EXPECT_EQ(ports().trace_text(), readings(repeat('0', 11) + "1010" + repeat('1', 201)));
    // Already at the level: it ends stable_ms after the call; 0 ms at once.
    ports().clear_trace();
    EXPECT_EQ(VelmoGPIODebounce(1, 1, 3, 10), 0);
    EXPECT_EQ(ports().trace_text(), readings("1111"));
    ports().clear_trace();
    EXPECT_EQ(VelmoGPIODebounce(1, 1, 0, 10), 0);
    EXPECT_EQ(ports().trace_text(), readings("1"));
}

// Bad arguments: the library's codes and messages, no port touched.
TEST_F(Wait, BadArgumentsTouchNoPort)
{
    int level = 7;
    EXPECT_EQ(VelmoGPIOWaitLevel(9, 1, 10), -1);
    EXPECT_EQ(message(), OBJECT_MSG_BAD_GPIO);
    EXPECT_EQ(VelmoGPIOWaitLevel(1, 2, 10), -1);
    EXPECT_EQ(message(), OBJECT_MSG_BAD_VALUE);
    EXPECT_EQ(VelmoGPIOWaitEdge(0, 4, 10, &level), -1);
    EXPECT_EQ(message(), OBJECT_MSG_BAD_GPIO);
    EXPECT_EQ(VelmoGPIOWaitEdge(1, 0, 10, &level), -1);
    EXPECT_EQ(message(), OBJECT_MSG_BAD_VALUE);
    EXPECT_EQ(VelmoGPIODebounce(1, 1, -1, 10), -1);
    EXPECT_EQ(message(), OBJECT_MSG_BAD_VALUE);
    EXPECT_EQ(level, 7);
    EXPECT_EQ(ports().trace_text(), "");
    EXPECT_EQ(test_clock().now, 0);
}

// A refused port ends the wait at once with the library's message.
TEST_F(Wait, ARefusedPortEndsTheWait)
{
    ports().set_refusal(EPERM);
    EXPECT_EQ(VelmoGPIODebounce(1, 1, 200, 1000), -1);
    EXPECT_EQ(message(), "I/O port 0x50f: access denied (needs CAP_SYS_RAWIO).");
    EXPECT_EQ(ports().trace_text(), "ioperm 0x50f 1 1 denied\n");
    EXPECT_EQ(test_clock().now, 0);
}

} // namespace
