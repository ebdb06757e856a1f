// The faults a test puts on the simulated board and its port space: a
// line stuck at a level, a bank cut off the bus (and with both, no board),
// ioperm refused from a time on; and the port space's hooks that let the
// world outside see each access and set what a read will find.
#include "sim/board.h"
#include "sim/ports.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {

using velmo::sim::Access;
using velmo::sim::Grants;
using velmo::sim::PortAccess;
using velmo::sim::Ports;

// One task on a port space, its whole register block granted.
struct Task {
    Task() { ports.request(grants, 0x500, 0x40, 1); }
    std::uint8_t in(std::uint16_t port)
    {
        std::uint8_t v = 0;
        EXPECT_EQ(ports.in(grants, port, v), Access::Done);
        return v;
    }
    void out(std::uint16_t port, std::uint8_t v) { EXPECT_EQ(ports.out(grants, port, v), Access::Done); }
    Ports ports;
    Grants grants;
};

// Line 3 is bank 1's bit 3; line 6 is bank 2's bit 2.
TEST(Faults, AStuckInputReadsItsStuckLevelWhateverIsDrivenOutside)
{
    Task t;
    velmo::sim::Board &b = t.ports.board();
    EXPECT_EQ(b.stuck(3), -1);
    b.set_stuck(3, 1);
    EXPECT_EQ(b.stuck(3), 1);
    EXPECT_EQ(t.in(0x50F), 0x08);
    EXPECT_EQ(b.line(3).level, 1);
    b.set_outside(3, 1);
    b.set_stuck(3, 0);
    EXPECT_EQ(t.in(0x50F), 0x00);
    EXPECT_EQ(b.line(3).outside, 1);
    b.set_stuck(3, -1);
    EXPECT_EQ(t.in(0x50F), 0x08); // the outside level underneath shows again
}

TEST(Faults, AStuckOutputShowsItsStuckLevelAndKeepsItsLatch)
{
    Task t;
    velmo::sim::Board &b = t.ports.board();
    t.out(0x534, 0x00); // bank 2 all outputs
    t.out(0x538, 0x04); // line 6 high
    b.set_stuck(6, 0);
    EXPECT_EQ(t.in(0x538), 0x00);
    EXPECT_EQ(b.line(6).level, 0);
    EXPECT_EQ(b.line(6).latch, 1);
    EXPECT_EQ(b.show(), "board: 1:in=0 2:in=0 3:in=0 4:in=0 5:out=0 6:out=0 7:out=0 8:out=0");
    b.set_stuck(6, -1);
    EXPECT_EQ(b.line(6).level, 1);
}

TEST(Faults, AnOpenBankReadsAllOnesAndLosesWritesAndBothAreNoBoard)
{
    Task t;
    velmo::sim::Board &b = t.ports.board();
    t.out(0x534, 0x00);
    t.out(0x538, 0x04);
    b.set_open(2, true);
    EXPECT_TRUE(b.open(2));
    EXPECT_EQ(t.in(0x534), 0xFF);
    EXPECT_EQ(t.in(0x538), 0xFF);
    t.out(0x538, 0x00);
    EXPECT_EQ(b.bank(2).latch, 0x04); // lost
    EXPECT_EQ(b.line(6).level, 1);    // the pins go on showing the latch
    EXPECT_EQ(t.in(0x507), 0xFF);     // bank 1's direction, as it is
    t.out(0x507, 0x00);
    EXPECT_EQ(b.bank(1).direction, 0x00);
    b.set_open(1, true);
    t.out(0x50F, 0xFF);
    EXPECT_EQ(t.in(0x50F), 0xFF);
    EXPECT_EQ(b.bank(1).latch, 0x00);
    b.set_open(1, false);
    b.set_open(2, false);
    EXPECT_EQ(t.in(0x538), 0x04);
}

// The kernel keeps a task's grants: a refusal from a time on refuses the
// requests that follow, which the library makes before every access.
TEST(Faults, ARefusalFromATimeOnRefusesTheRequestsThatFollow)
{
    Task t;
    t.ports.clear_trace();
    t.ports.set_refusal(EPERM);
    EXPECT_EQ(t.ports.request(t.grants, 0x50F, 1, 1), EPERM);
    t.ports.set_refusal(0);
    EXPECT_EQ(t.ports.request(t.grants, 0x50F, 1, 1), 0);
    EXPECT_EQ(t.ports.trace_text(), "ioperm 0x50f 1 1 denied\n"
                                    "ioperm 0x50f 1 1 granted\n");
}

TEST(Faults, TheWorldOutsideSeesEachAccessAndSetsWhatAReadFinds)
{
    Task t;
    std::vector<std::uint16_t> before;
    std::vector<PortAccess> seen;
    t.ports.set_before_read([&](std::uint16_t port) {
        before.push_back(port);
        t.ports.board().set_outside(3, 1);
    });
    t.ports.set_access_watch([&](const PortAccess &a) { seen.push_back(a); });
    EXPECT_EQ(t.in(0x50F), 0x08);
    t.out(0x538, 0x44);
    std::uint8_t v = 0;
    EXPECT_EQ(t.ports.in(t.grants, 0x600, v), Access::Fault);
    EXPECT_EQ(before, (std::vector<std::uint16_t>{0x50F}));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].in && seen[0].port == 0x50F && seen[0].value == 0x08 && !seen[0].fault);
    EXPECT_TRUE(!seen[1].in && seen[1].port == 0x538 && seen[1].value == 0x44 && !seen[1].fault);
    EXPECT_TRUE(seen[2].in && seen[2].port == 0x600 && seen[2].fault);
}

} // namespace
