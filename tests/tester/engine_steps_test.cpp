// The steps added for a controller's tests: hold, which fails at the first
// change of its line, and pull with bounce, a switch that goes to a level
// and stays; the messages written by hand from velmo-scenario(5).
#include "tests/tester/engine_fixture.h"

namespace {

using namespace velmo_test_fixture;

constexpr std::int64_t kS = 1000 * kMs;

const char kHold[] = "run: sleep\n"
                     "steps:\n"
                     "  - at: 1s\n"
                     "    hold: {line: 6, level: 1, for: 5s}\n"
                     "  - pull: {3: 1}\n";

TEST_F(EngineTest, HoldEndsAfterItsSpanWhenTheLineStays)
{
    const Scenario sc = scenario("hold.yaml", kHold);
    FakeWorld world;
    Engine e = engine(sc, world);
    world.clock = 1 * kS;
    world.drive(6, 1);
    EXPECT_EQ(e.pace(), 6 * kS);
    EXPECT_TRUE(world.pulls.empty());
    world.clock = 6 * kS;
    e.pace();
    EXPECT_EQ(world.pulls, (std::vector<FakeWorld::Pull>{{6 * kS, 3, 1}}));
    EXPECT_TRUE(e.passed()) << e.reason();
}

TEST_F(EngineTest, HoldFailsAtTheFirstChangeWithItsTime)
{
    const Scenario sc = scenario("hold.yaml", kHold);
    FakeWorld world;
    Engine e = engine(sc, world);
    world.clock = 1 * kS;
    world.drive(6, 1);
    e.pace();
    world.clock = 2350 * kMs;
    world.drive(6, 0);
    world.clock = 2351 * kMs;
    world.drive(6, 1);
    e.pace();
    EXPECT_EQ(e.reason(), "hold.yaml:3: hold at 2.351s: line 6 left 1 at 2.35s, 1.35s into a hold of 5s; line 6 is 1, "
                          "an output; last edges: rising at 1s, falling at 2.35s, rising at 2.351s");
}

TEST_F(EngineTest, HoldFailsWhenTheLineIsNotAtItsLevelAtTheStart)
{
    const Scenario sc = scenario("hold.yaml", kHold);
    FakeWorld world;
    Engine e = engine(sc, world);
    run_to(e, world, 1 * kS);
    EXPECT_EQ(e.reason(), "hold.yaml:3: hold at 1s: expected line 6 to hold 1 for 5s; it was 0 at the start, 1s; "
                          "line 6 is 0, an input, and has not changed since the start");
}

// A switch: the line goes to its level, bounces 1 to 3 times within the
// bounce time, drawn from the seed, and stays; the next step starts once
// it has settled. A line already at its level does not move.
TEST_F(EngineTest, PullWithBounceSettlesAtItsLevelTheSameForTheSameSeed)
{
    const Scenario sc = scenario("switch.yaml", "run: sleep\n"
                                                "steps:\n"
                                                "  - at: 100ms\n"
                                                "    pull: {3: 1, 4: 0, bounce: 2ms}\n"
                                                "  - pull: {5: 1}\n");
    auto pulls = [&](std::uint64_t seed) {
        FakeWorld world;
        Engine e = engine(sc, world, seed);
        run_to(e, world, 200 * kMs);
        EXPECT_TRUE(e.passed()) << e.reason();
        EXPECT_EQ(world.board().line(3).level, 1);
        return world.pulls;
    };
    const std::vector<FakeWorld::Pull> first = pulls(7);
    EXPECT_EQ(pulls(7), first);
    EXPECT_NE(pulls(8), first);
    ASSERT_GE(first.size(), 5u);
    EXPECT_LE(first.size(), 9u);
    EXPECT_EQ(first.front(), (FakeWorld::Pull{100 * kMs, 3, 1}));
    EXPECT_EQ(first[1], (FakeWorld::Pull{100 * kMs, 4, 0}));
    const FakeWorld::Pull settled = first[first.size() - 2];
    EXPECT_EQ(settled.line, 3);
    EXPECT_EQ(settled.level, 1);
    EXPECT_LE(settled.t, 102 * kMs);
    EXPECT_EQ(first.back(), (FakeWorld::Pull{settled.t, 5, 1}));
}

} // namespace
