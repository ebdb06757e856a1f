// The scenario engine against a world whose clock and board the test sets
// by hand: when steps act, what waits see, and the failures' messages as
// velmo-scenario(5) and docs/velmo-test.md give them.
#include "tests/tester/engine_fixture.h"

#include <tuple>

namespace {

using namespace velmo_test_fixture;

TEST_F(EngineTest, AStepWithAtWaitsForItsTime)
{
    const Scenario sc = scenario("at.yaml", "run: sleep\n"
                                            "steps:\n"
                                            "  - at: 150ms\n"
                                            "    pull: {3: 1}\n");
    FakeWorld world;
    Engine e = engine(sc, world);
    EXPECT_EQ(e.pace(), 150 * kMs);
    world.clock = 150 * kMs - 1;
    EXPECT_EQ(e.pace(), 150 * kMs);
    EXPECT_TRUE(world.pulls.empty());
    EXPECT_EQ(world.board().line(3).level, 0);
    world.clock = 150 * kMs;
    e.pace();
    EXPECT_EQ(world.pulls, (std::vector<FakeWorld::Pull>{{150 * kMs, 3, 1}}));
    EXPECT_TRUE(e.over() && e.passed()) << e.reason();
}

// The edges before a wait began are not its own; it ends at the edge it
// waited for, and after: counts from there.
TEST_F(EngineTest, WaitForAnEdgeSeesOnlyTheEdgesAfterItsStart)
{
    const Scenario sc = scenario("edges.yaml", "run: sleep\n"
                                               "steps:\n"
                                               "  - at: 10ms\n"
                                               "    wait: {line: 6, edge: rising, within: 50ms}\n"
                                               "  - after: 5ms\n"
                                               "    pull: {3: 1}\n");
    FakeWorld world;
    Engine e = engine(sc, world);
    world.clock = 5 * kMs;
    world.drive(6, 1);
    world.clock = 8 * kMs;
    world.drive(6, 0);
    world.clock = 10 * kMs;
    EXPECT_EQ(e.pace(), 60 * kMs); // its limit
    world.clock = 20 * kMs;
    world.drive(6, 1);
    world.clock = 20 * kMs + 300;
    EXPECT_EQ(e.pace(), 25 * kMs);
    run_to(e, world, 25 * kMs);
    EXPECT_EQ(world.pulls, (std::vector<FakeWorld::Pull>{{25 * kMs, 3, 1}}));
    EXPECT_TRUE(e.passed()) << e.reason();
}

// The live world reads the board's changes after the fact: a wait that
// looks late still counts the edges since it was due, and none before.
TEST_F(EngineTest, WaitInAWorldThatLearnsLateCountsTheEdgesSinceItsStart)
{
    const Scenario sc = scenario("late.yaml", "run: sleep\n"
                                              "steps:\n"
                                              "  - at: 10ms\n"
                                              "    wait: {line: 6, edge: rising, count: 2, within: 50ms}\n"
                                              "  - after: 5ms\n"
                                              "    pull: {3: 1}\n");
    FakeWorld world(true);
    Engine e = engine(sc, world);
    const std::pair<std::int64_t, int> edges[] = {{9 * kMs, 1}, {9500 * kUs, 0}, {11 * kMs, 1}, {11500 * kUs, 0}};
    for (const auto &[t, level] : edges) {
        world.clock = t;
        world.drive(6, level);
    }
    world.clock = 12 * kMs;
    EXPECT_EQ(e.pace(), 60 * kMs); // one rising edge since 10ms: the one at 11ms
    world.clock = 13 * kMs;
    world.drive(6, 1);
    world.clock = 14 * kMs;
    EXPECT_EQ(e.pace(), 18 * kMs); // the second at 13ms, heard of at 14ms
    EXPECT_FALSE(e.over()) << e.reason();
}

// docs/velmo-test.md's failure, from tests/tester/scenarios/fail_expect.yaml.
TEST_F(EngineTest, ExpectOnALevelNamesTheLineItsLevelDirectionAndLastEdges)
{
    const Scenario sc = scenario("fail_expect.yaml", "name: levels now\n"
                                                     "run: [sleep, \"10\"]\n"
                                                     "steps:\n"
                                                     "  - at: 10ms\n"
                                                     "    pull: {3: 1}\n"
                                                     "  - at: 20ms\n"
                                                     "    pull: {3: 0}\n"
                                                     "  - expect: {3: 1}\n");
    FakeWorld world;
    Engine e = engine(sc, world);
    run_to(e, world, 20 * kMs);
    EXPECT_TRUE(e.over());
    EXPECT_FALSE(e.passed());
    EXPECT_TRUE(world.ended);
    EXPECT_EQ(e.reason(), "fail_expect.yaml:8: expect at 20ms: expected line 3 to be 1; line 3 is 0, an input; "
                          "last edges: rising at 10ms, falling at 20ms");
}

// docs/velmo-test.md's failure: blink_10hz's pulses, 100ms apart, against a
// period of 80ms.
TEST_F(EngineTest, PulsesWithAPeriodOutsideTheirToleranceFail)
{
    const Scenario sc =
        scenario("fail_pulses.yaml", "name: pulses too slow\n"
                                     "run: sleep\n"
                                     "steps:\n"
                                     "  - expect-pulses: {line: 6, count: 3, period: 80ms, within: 1s}\n");
    FakeWorld world;
    Engine e = engine(sc, world);
    e.pace();
    const std::int64_t edges[] = {50016 * kUs, 100016 * kUs, 150016 * kUs, 200016 * kUs, 250016 * kUs, 300017 * kUs};
    for (int i = 0; i < 6; ++i) {
        world.clock = edges[i];
        world.drive(6, i % 2 == 0 ? 1 : 0);
        e.pace();
    }
    EXPECT_EQ(e.reason(), "fail_pulses.yaml:4: expect-pulses at 300.017ms: line 6: pulse 2 came 100ms after the one "
                          "before (at 150.016ms), expected a period of 80ms within 1%");
}

// README.md's failure of examples/scenarios/button.yaml's first step, on a
// program that never makes line 6 an output.
TEST_F(EngineTest, WithinLimitsAWait)
{
    const Scenario sc = scenario("button.yaml", "run: sleep\n"
                                                "steps:\n"
                                                "  - wait: {line: 6, direction: out, within: 10ms}\n");
    FakeWorld world;
    Engine e = engine(sc, world);
    EXPECT_EQ(e.pace(), 10 * kMs);
    world.clock = 10 * kMs - 1;
    EXPECT_EQ(e.pace(), 10 * kMs);
    EXPECT_FALSE(e.over());
    world.clock = 10 * kMs;
    e.pace();
    EXPECT_EQ(e.reason(), "button.yaml:3: wait at 10ms: line 6 waited to become an output within 10ms; line 6 is 0, "
                          "an input, and has not changed since the start");
}

TEST_F(EngineTest, ExpectStdoutSearchesAfterThePreviousMatch)
{
    const Scenario sc = scenario("console.yaml", "run: sleep\n"
                                                 "steps:\n"
                                                 "  - expect-stdout: {contains: Select}\n"
                                                 "  - expect-stdout: {regex: 'GPIO [0-9]'}\n"
                                                 "  - expect-stdout: {contains: Select, within: 10ms}\n");
    FakeWorld world;
    Engine e = engine(sc, world);
    program_writes("Select GPIO number to read\nGPIO 3 = 0x1\n");
    run_to(e, world, 10 * kMs);
    EXPECT_EQ(e.reason(), "console.yaml:5: expect-stdout at 10ms: stdout has no \"Select\" within 10ms; it has "
                          "\" = 0x1\\n\"");
}

// docs/velmo-test.md's failure, from tests/tester/scenarios/hang.yaml; in a
// live world the limit is of real time.
TEST_F(EngineTest, TheTimeLimitNamesTheStepWaiting)
{
    const std::string text = "# Never ends by itself, and starts a child that would outlive it.\n"
                             "name: hang\n"
                             "run: [sh, -c, \"sleep 987654 & sleep 987654\"]\n"
                             "timeout: 2s\n"
                             "steps:\n"
                             "  - expect-exit: {status: 0}\n";
    const Scenario sc = scenario("hang.yaml", text);
    FakeWorld world;
    Engine e = engine(sc, world);
    EXPECT_EQ(e.pace(), 2000 * kMs);
    world.clock = 2000 * kMs;
    e.pace();
    EXPECT_EQ(e.reason(), "the time limit of 2s was reached in step expect-exit (hang.yaml:6)");

    const Scenario live = scenario("hang_real.yaml", text);
    FakeWorld live_world(true);
    Engine on_board = engine(live, live_world);
    live_world.clock = 2000 * kMs;
    on_board.pace();
    EXPECT_EQ(on_board.reason(), "the time limit of 2s (real time) was reached in step expect-exit (hang_real.yaml:6)");
}

// The bounces of a press are drawn from velmo-test's seed: one seed, one
// press, so that a failure runs again exactly. Each contact bounces 1 to 3
// times within its bounce time and settles at its level.
TEST_F(EngineTest, PressWithBounceIsTheSameForTheSameSeed)
{
    const Scenario sc = scenario("press.yaml", "run: sleep\n"
                                               "steps:\n"
                                               "  - at: 200ms\n"
                                               "    press: {line: 3, level: 1, for: 50ms, bounce: 2ms}\n");
    auto press = [&](std::uint64_t seed) {
        FakeWorld world;
        Engine e = engine(sc, world, seed);
        run_to(e, world, 300 * kMs);
        EXPECT_TRUE(e.passed()) << e.reason();
        return world.pulls;
    };
    const std::vector<FakeWorld::Pull> first = press(7);
    EXPECT_EQ(press(7), first);
    EXPECT_NE(press(8), first);

    std::vector<FakeWorld::Pull> pressed;
    std::vector<FakeWorld::Pull> released;
    for (const FakeWorld::Pull &p : first) {
        EXPECT_EQ(p.line, 3);
        (p.t < 250 * kMs ? pressed : released).push_back(p);
    }
    const std::tuple<std::int64_t, int, std::vector<FakeWorld::Pull>> contacts[] = {{200 * kMs, 1, pressed},
                                                                                    {250 * kMs, 0, released}};
    for (const auto &[contact, level, pulls] : contacts) {
        ASSERT_GE(pulls.size(), 3u);
        EXPECT_LE(pulls.size(), 7u);
        EXPECT_EQ(pulls.front(), (FakeWorld::Pull{contact, 3, level}));
        EXPECT_EQ(pulls.back().level, level);
        EXPECT_LE(pulls.back().t, contact + 2 * kMs);
    }
}

} // namespace
