// The scenario language as a newcomer meets it: every fault of a file said
// at once, each with its line and a hint of what would do, written here by
// hand from velmo-scenario(5).
#include "tests/tester/engine_fixture.h"

namespace {

using namespace velmo_test_fixture;
using Said = std::vector<std::string>;

// Only a new name for EngineTest, so these tests group apart while using scenario() and refusal().
class ScenarioFile : public EngineTest {};

TEST_F(ScenarioFile, AStepAtATimeBeforeTheStepsAboveItIsRefused)
{
    // at: is absolute, so the step at 500ms comes before the 1.5s above it; in the press case,
    // after: 100ms plus for: 50ms ends at 150ms, past the at: 120ms below. The hint names the line
    // of the step it clashes with.
    EXPECT_EQ(refusal("pump.yaml", "run: sleep\n"
                                   "steps:\n"
                                   "  - at: 1500ms\n"
                                   "    pull: {3: 1}\n"
                                   "  - expect: {3: 1}\n"
                                   "  - at: 500ms\n"
                                   "    expect: {6: 1}\n"),
              (Said{"pump.yaml:6: at 500ms is earlier than the steps above it: the one at line 3 starts at 1.5s; "
                    "steps run in the file's order, so move this one above it or give it a later time"}));
    // A press lasts its for:, a hold too: what comes after starts no
    // earlier than their end.
    EXPECT_EQ(refusal("press.yaml", "run: sleep\n"
                                    "steps:\n"
                                    "  - after: 100ms\n"
                                    "    press: {line: 3, for: 50ms}\n"
                                    "  - at: 120ms\n"
                                    "    expect: {6: 1}\n"),
              (Said{"press.yaml:5: at 120ms is earlier than the steps above it: the one at line 3 ends at 150ms; "
                    "steps run in the file's order, so move this one above it or give it a later time"}));
    // A step at the same time as the one above it is taken: equal is not earlier, and refusal()
    // gives nothing when loading throws nothing.
    EXPECT_TRUE(refusal("same.yaml", "run: sleep\n"
                                     "steps:\n"
                                     "  - at: 1s\n"
                                     "    pull: {3: 1}\n"
                                     "  - at: 1s\n"
                                     "    expect: {3: 1}\n")
                    .empty());
}

TEST_F(ScenarioFile, EveryFaultOfAFileIsSaidWithItsLineAndAHint)
{
    EXPECT_EQ(refusal("pump.yaml", "name: pump\n"
                                   "run: sleep\n"
                                   "timout: 5s\n"
                                   "steps:\n"
                                   "  - expect-stdout: \"pump on\"\n"
                                   "  - wait: {line: 6, level: 1, timeout: 2s}\n"
                                   "  - wiat: {line: 6, level: 1}\n"
                                   "  - pull: {3: 1, bounc: 2ms}\n"
                                   "  - press: {line: 9, for: 2ms, bounce: 1ms}\n"
                                   "  - expect-exit: 0\n"
                                   "  - wait: 100ms\n"),
              (Said{
                  "pump.yaml:3: unknown key 'timout' (name, run, env, stdin, clock, strict, base, lines, timeout, "
                  "steps); did "
                  "you mean 'timeout'?",
                  "pump.yaml:5: expect-stdout wants a map, as {contains: \"pump on\"}",
                  "pump.yaml:6: wait has no 'timeout'; did you mean 'within'?",
                  "pump.yaml:7: unknown step 'wiat'; did you mean 'wait'?",
                  "pump.yaml:8: pull has no 'bounc'; did you mean 'bounce'?",
                  "pump.yaml:9: bad line '9' (lines are 1 to 8)",
                  "pump.yaml:9: press wants 'for' longer than twice its 'bounce'",
                  "pump.yaml:10: expect-exit wants a map, as {status: 0}",
                  "pump.yaml:11: wait wants a map, as {line: 6, level: 1, within: 10ms}; to let time pass, give the "
                  "next step 'after: 100ms'",
              }));
    // A key far from any: the keys the step takes.
    EXPECT_EQ(refusal("far.yaml", "run: sleep\nsteps:\n  - hold: {line: 6, level: 1, for: 1s, colour: red}\n"),
              (Said{"far.yaml:3: hold has no 'colour' (for, level, line)"}));
}

// Durations take h and min and are kept in ns, and a tolerance in percent is kept as a fraction:
// 0.5% becomes 0.005.
TEST_F(ScenarioFile, TolerancesTakeAFractionAndDurationsMinutesAndHours)
{
    const Scenario sc = scenario("pump.yaml", "run: sleep\n"
                                              "timeout: 1h\n"
                                              "steps:\n"
                                              "  - expect-pulses: {line: 6, count: 2, tolerance: 0.5%}\n"
                                              "  - hold: {line: 6, level: 1, for: 2min}\n");
    // 1h is 3600 × 1000 × 1000000 = 3.6e12 ns, well inside int64.
    EXPECT_EQ(sc.timeout, 3600 * 1000 * kMs);
    EXPECT_DOUBLE_EQ(sc.steps[0].tolerance, 0.005);
    // 2min is 120s, 1.2e11 ns.
    EXPECT_EQ(sc.steps[1].hold, 120 * 1000 * kMs);
    // 25h is refused while the 1h above is taken; 0.0001% has four digits after the point, and
    // 100.5% is past 100%.
    EXPECT_EQ(refusal("bad.yaml", "run: sleep\n"
                                  "timeout: 25h\n"
                                  "steps:\n"
                                  "  - expect-pulses: {line: 6, count: 2, tolerance: 0.0001%}\n"
                                  "  - expect-pulses: {line: 6, count: 2, tolerance: 100.5%}\n"),
              (Said{"bad.yaml:2: timeout wants a duration (150ms, 2s), not '25h'",
                    "bad.yaml:4: tolerance wants a percentage from 0% to 100% (1%, 0.5%), not '0.0001%' (a fraction "
                    "of at most three digits)",
                    "bad.yaml:5: tolerance wants a percentage from 0% to 100% (1%, 0.5%), not '100.5%'"}));
}

// A pulse of 100.4ms against a period of 100ms: within 0.5%, not within
// 0.3%; the message gives the tolerance as the file does.
TEST_F(ScenarioFile, AFractionalToleranceIsCheckedAndSaidAsWritten)
{
    // Each tolerance gets its own world and engine, so nothing from the passing run reaches the
    // failing one.
    for (const char *tolerance : {"0.5%", "0.3%"}) {
        const Scenario sc = scenario("pulses.yaml", std::string("run: sleep\n"
                                                                "steps:\n"
                                                                "  - expect-pulses: {line: 6, count: 2, period: "
                                                                "100ms, tolerance: ") +
                                                        tolerance + "}\n");
        FakeWorld world;
        Engine e = engine(sc, world);
        e.pace();
        // Edges alternate rising and falling: rising at 10ms and 110.4ms, so the second pulse
        // comes 100.4ms after the first, 0.4% off 100ms, and the failure is said at the last edge,
        // 120ms.
        const std::int64_t edges[] = {10 * kMs, 20 * kMs, 110400 * kUs, 120 * kMs};
        for (int i = 0; i < 4; ++i) {
            world.clock = edges[i];
            world.drive(6, i % 2 == 0 ? 1 : 0);
            e.pace();
        }
        if (std::string(tolerance) == "0.5%") {
            EXPECT_TRUE(e.passed()) << e.reason();
        } else {
            // The message gives the tolerance as the file wrote it, 0.3%, not as the kept fraction
            // 0.003.
            EXPECT_EQ(e.reason(), "pulses.yaml:3: expect-pulses at 120ms: line 6: pulse 2 came 100.4ms after the one "
                                  "before (at 110.4ms), expected a period of 100ms within 0.3%");
        }
    }
}

} // namespace
