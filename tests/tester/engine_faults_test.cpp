// The fault steps against a world the test runs by hand: each put on at
// its time and taken off after its for:, the next step at once; what a
// failure says of a stuck line; what the report says of each fault, fired
// or not. Messages written by hand from velmo-scenario(5).
#include "tests/tester/engine_fixture.h"

namespace {

using namespace velmo_test_fixture;

TEST_F(EngineTest, AnExpectOnAStuckLineSaysSo)
{
    const Scenario sc = scenario("stuck.yaml", "run: sleep\n"
                                               "steps:\n"
                                               "  - at: 100ms\n"
                                               "    stuck: {line: 6, level: 1, for: 50ms}\n"
                                               "  - expect: {6: 0}\n");
    FakeWorld world;
    Engine e = engine(sc, world);
    world.drive(6, 0);
    run_to(e, world, 100 * kMs);
    EXPECT_EQ(e.reason(), "stuck.yaml:5: expect at 100ms: expected line 6 to be 0; line 6 is 1, an output, stuck at 1 "
                          "by fault since 100ms; last edges: rising at 100ms");
    ASSERT_EQ(e.faults().size(), 1u);
    EXPECT_TRUE(e.faults()[0].fired);
    EXPECT_EQ(e.faults()[0].text, "stuck.yaml:3: stuck line 6 at 1 for 50ms: fired at 100ms");
}

// Put on at its time and taken off at the end of its for:, while the steps
// after it go on.
TEST_F(EngineTest, AFaultStaysOnForItsSpanAndTheNextStepStartsAtOnce)
{
    const Scenario sc = scenario("open.yaml", "run: sleep\n"
                                              "steps:\n"
                                              "  - at: 10ms\n"
                                              "    open-bank: {bank: 2, for: 30ms}\n"
                                              "  - refuse-access: {error: ENOSYS}\n"
                                              "  - pull: {3: 1}\n"
                                              "  - at: 100ms\n"
                                              "    pull: {4: 1}\n");
    FakeWorld world;
    Engine e = engine(sc, world);
    EXPECT_EQ(e.pace(), 10 * kMs);
    world.clock = 10 * kMs;
    EXPECT_EQ(e.pace(), 40 * kMs); // the open bank's end, before the pull at 100ms
    EXPECT_EQ(world.pulls, (std::vector<FakeWorld::Pull>{{10 * kMs, 3, 1}}));
    ASSERT_EQ(world.put.size(), 2u);
    EXPECT_TRUE(world.put[1].second.open[2] && !world.put[1].second.open[1]);
    EXPECT_EQ(world.put[1].second.refusal, ENOSYS);
    world.clock = 40 * kMs;
    EXPECT_EQ(e.pace(), 100 * kMs);
    ASSERT_EQ(world.put.size(), 3u);
    EXPECT_FALSE(world.put[2].second.open[2]);
    EXPECT_EQ(world.put[2].second.refusal, ENOSYS); // to the run's end
    run_to(e, world, 100 * kMs);
    EXPECT_TRUE(e.passed()) << e.reason();
}

// A glitch: the outside level goes to the other level for its width and
// back; the program sees it only if it reads within it.
TEST_F(EngineTest, AGlitchIsAPulseOfItsWidthOnTheOutsideLevel)
{
    const Scenario sc = scenario("glitch.yaml", "run: sleep\n"
                                                "steps:\n"
                                                "  - at: 10ms\n"
                                                "    glitch: {line: 3, width: 50us}\n"
                                                "  - at: 20ms\n"
                                                "    glitch: {line: 3, level: 1, width: 1us}\n"
                                                "  - at: 30ms\n"
                                                "    pull: {4: 1}\n");
    FakeWorld world;
    Engine e = engine(sc, world);
    run_to(e, world, 30 * kMs);
    EXPECT_EQ(world.pulls, (std::vector<FakeWorld::Pull>{{10 * kMs, 3, 1},
                                                         {10 * kMs + 50 * kUs, 3, 0},
                                                         {20 * kMs, 3, 1},
                                                         {20 * kMs + kUs, 3, 0},
                                                         {30 * kMs, 4, 1}}));
}

// Every edge driven onto a bouncing line bounces, drawn from the seed, the
// same for the same seed; a press that bounces of its own is left as it is.
TEST_F(EngineTest, ABouncingLineBouncesAtEveryEdgeDrivenOntoIt)
{
    const Scenario sc = scenario("bounce.yaml", "run: sleep\n"
                                                "steps:\n"
                                                "  - bounce: {line: 3, time: 2ms, for: 100ms}\n"
                                                "  - at: 10ms\n"
                                                "    pull: {3: 1}\n"
                                                "  - at: 50ms\n"
                                                "    pull: {3: 0}\n"
                                                "  - at: 200ms\n"
                                                "    pull: {3: 1}\n");
    auto pulls = [&](std::uint64_t seed) {
        FakeWorld world;
        Engine e = engine(sc, world, seed);
        run_to(e, world, 300 * kMs);
        EXPECT_TRUE(e.passed()) << e.reason();
        return world.pulls;
    };
    const std::vector<FakeWorld::Pull> first = pulls(5);
    EXPECT_EQ(pulls(5), first);
    EXPECT_NE(pulls(6), first);
    int at_10 = 0;
    int at_50 = 0;
    for (const FakeWorld::Pull &p : first) {
        at_10 += p.t >= 10 * kMs && p.t <= 12 * kMs ? 1 : 0;
        at_50 += p.t >= 50 * kMs && p.t <= 52 * kMs ? 1 : 0;
    }
    EXPECT_GE(at_10, 3);
    EXPECT_GE(at_50, 3);
    EXPECT_EQ(first.back(), (FakeWorld::Pull{200 * kMs, 3, 1})); // after the fault's for: no bounce
    EXPECT_EQ(first[first.size() - 2].level, 0);
}

// A fault whose time comes after the program has ended did not fire; nor
// did one after a step that failed.
TEST_F(EngineTest, AFaultAfterTheProgramEndedIsReportedNotFired)
{
    const Scenario sc = scenario("late.yaml", "run: sleep\n"
                                              "steps:\n"
                                              "  - expect-exit: {status: 0}\n"
                                              "  - at: 1s\n"
                                              "    glitch: {line: 3, width: 50us}\n"
                                              "  - expect: {6: 1}\n"
                                              "  - missing-board: {for: 1s}\n");
    FakeWorld world;
    Engine e = engine(sc, world);
    e.pace();
    world.clock = 80 * kMs;
    e.program_ended(0);
    EXPECT_EQ(e.reason(), "late.yaml:6: expect at 1s: expected line 6 to be 1; line 6 is 0, an input, and has not "
                          "changed since the start");
    const std::vector<velmo::test::FaultRecord> faults = e.faults();
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_FALSE(faults[0].fired);
    EXPECT_EQ(faults[0].text, "late.yaml:4: glitch on line 3 for 50us: not fired: the program had ended, at 80ms");
    EXPECT_FALSE(faults[1].fired);
    EXPECT_EQ(faults[1].text, "late.yaml:7: missing board for 1s: not fired: the run ended before its turn, at 1s");
}

} // namespace
