// A recording of velmo-emu's trace read, and replayed: the levels driven
// before each read, the first access that differs named with what the
// recording holds; each message written by hand from docs/velmo-test.md.
#include "tester/replay.h"

#include "tests/tester/engine_fixture.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using velmo::sim::PortAccess;
using velmo::test::Recording;
using velmo::test::Replay;

// button's accesses once line 3 reads high, as velmo-emu --trace-time
// writes them, a second task's lines labelled.
const char kTrace[] = "13 ioperm 0x50f 1 1 granted\n"
                      "13 in 0x50f 0x00\n"
                      "1016 [pid 41] in 0x50f 0x08\n"
                      "1018 iopl 3 denied\n"
                      "1020 out 0x538 0x04\n"
                      "1022 fault in 0x600\n";

// Reads text into a fresh Recording under the name button.trace, so every message from
// read_recording and Replay names that file; a failed read fails the test with why, but the
// recording is still returned to the caller.
std::shared_ptr<Recording> recording(const std::string &text)
{
    auto rec = std::make_shared<Recording>();
    std::string why;
    EXPECT_TRUE(velmo::test::read_recording(text, "button.trace", *rec, why)) << why;
    return rec;
}

// The trace's six lines keep four accesses: the ioperm and iopl lines are not accesses, and the
// pid label is dropped. A time of 1016 becomes 1016000ns, and each access keeps its line in the
// trace, counted from 1. The fault line is kept as an in with fault set.
TEST(Replay, ARecordingKeepsEachAccessWithItsTimeAndLine)
{
    const auto rec = recording(kTrace);
    ASSERT_EQ(rec->accesses.size(), 4u);
    EXPECT_TRUE(rec->accesses[1].in && rec->accesses[1].port == 0x50F && rec->accesses[1].value == 0x08);
    EXPECT_EQ(rec->accesses[1].ns, 1016000);
    EXPECT_EQ(rec->accesses[1].line, 3);
    EXPECT_TRUE(!rec->accesses[2].in && rec->accesses[2].value == 0x04);
    EXPECT_TRUE(rec->accesses[3].fault && rec->accesses[3].in && rec->accesses[3].port == 0x600);
}

// Each text has one bad line: a read with no value, a value past a byte, or a control byte. The
// message quotes that line without its newline, with the control byte written as an escape.
TEST(Replay, ALineThatIsNoneOfTheTracesIsRefusedWithItsLine)
{
    const std::pair<const char *, const char *> bad[] = {
        {"in 0x50f 0x00\nin 0x50f\n", "button.trace:2: not a line of velmo-emu's trace: 'in 0x50f' (a recording is "
                                      "what velmo-emu --trace-time --trace FILE writes)"},
        {"out 0x538 0x100\n", "button.trace:1: not a line of velmo-emu's trace: 'out 0x538 0x100' (a recording is "
                              "what velmo-emu --trace-time --trace FILE writes)"},
        {"PASS\x01\n", "button.trace:1: not a line of velmo-emu's trace: 'PASS\\x01' (a recording is what velmo-emu "
                       "--trace-time --trace FILE writes)"},
    };
    // A fresh Recording and why for each text, so nothing read from one case carries into the
    // next.
    for (const auto &[text, message] : bad) {
        Recording rec;
        std::string why;
        EXPECT_FALSE(velmo::test::read_recording(text, "button.trace", rec, why));
        EXPECT_EQ(why, message);
    }
}

// Replay follows the recording in order: before_read gives the levels to pull so the next recorded
// read finds its value, and access checks the program's access, with its time in ns, against the
// next recorded one.
TEST(Replay, InputsAreDrivenToWhatWasReadAndTheFirstDifferenceIsNamed)
{
    velmo::sim::Board board;
    Replay replay(recording(kTrace));
    EXPECT_TRUE(replay.before_read(board, 0x50F).empty()); // line 3 reads 0 as it is
    EXPECT_TRUE(replay.access({true, 0x50F, 0x00, false}, 13000));
    // The next read found line 3 high: it is driven so.
    EXPECT_EQ(replay.before_read(board, 0x50F), (std::vector<std::pair<int, int>>{{3, 1}}));
    // Only the next recorded access counts: it reads 0x50F, so a read of 0x538 gets no levels.
    EXPECT_TRUE(replay.before_read(board, 0x538).empty()); // not the next read
    EXPECT_TRUE(replay.access({true, 0x50F, 0x08, false}, 1016000));
    EXPECT_FALSE(replay.done());
    EXPECT_EQ(replay.left(), "after 2 of the recording's 4 accesses; the next: out 0x538 0x04 at 1.02ms "
                             "(button.trace:5)");
    // Value 0x40 against the recorded 0x04 fails; why() numbers the access from 1 and gives the
    // time the program's access had.
    EXPECT_FALSE(replay.access({false, 0x538, 0x40, false}, 1020000));
    EXPECT_EQ(replay.why(), "access 3 at 1.02ms: out 0x538 0x40; the recording has out 0x538 0x04 at 1.02ms "
                            "(button.trace:5)");
}

// Once the only access has matched, done() is true and any later access fails, named against the
// recording's last line; 7000ns is given as 7us.
TEST(Replay, AnAccessPastTheRecordingsLastIsNamed)
{
    Replay replay(recording("5 out 0x538 0x04\n"));
    EXPECT_TRUE(replay.access({false, 0x538, 0x04, false}, 5000));
    EXPECT_TRUE(replay.done());
    EXPECT_FALSE(replay.access({true, 0x538, 0x04, false}, 7000));
    EXPECT_EQ(replay.why(), "access 2 at 7us: in 0x538 0x04, after the recording's last (button.trace:1)");
}

using velmo_test_fixture::Engine;
using velmo_test_fixture::EngineTest;
using velmo_test_fixture::FakeWorld;
using velmo_test_fixture::kMs;

// In a scenario: the replay acts from the start of the run, and the first
// difference ends the run with the replay step's line.
TEST_F(EngineTest, AReplayEndsTheRunAtTheFirstAccessThatDiffers)
{
    // The pid keeps runs apart. The file is unlinked right after loading, yet the replay and its
    // message still use it, so the scenario reads the recording when it is loaded.
    const std::string trace = ::testing::TempDir() + "/replay_test_" + std::to_string(::getpid()) + ".trace";
    std::ofstream(trace) << kTrace;
    velmo::test::Scenario sc = scenario("replay.yaml", "run: sleep\n"
                                                       "steps:\n"
                                                       "  - replay: {trace: " +
                                                           trace + "}\n");
    ::unlink(trace.c_str());
    FakeWorld world;
    Engine e = engine(sc, world);
    // The first turn starts the run, and with it the replay, which acts from the start.
    e.pace();
    e.program_access({true, 0x50F, 0x00, false});
    world.clock = 2 * kMs;
    e.before_read(0x50F);
    EXPECT_EQ(world.pulls, (std::vector<FakeWorld::Pull>{{2 * kMs, 3, 1}}));
    e.program_access({true, 0x507, 0xFF, false});
    e.pace();
    EXPECT_EQ(e.reason(), "replay.yaml:3: replay at 2ms: access 2 at 2ms: in 0x507 0xff; the recording has in 0x50f "
                          "0x08 at 1.016ms (" +
                              trace + ":3)");
}

} // namespace
