// Random operation sequences against a reference model of the board and of
// what each operation must do to it, written here independently of the
// library. Reproducible: VELMO_SEED=<n> replays one seed.
#include "tests/support/sim_fixture.h"

#include <cerrno>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

// The expected side: registers, trace and result of each call.
struct Model {
    // Index 0 is bank 1 and index 1 is bank 2. Direction starts at all inputs.
    std::uint8_t dir[2] = {0xFF, 0xFF};
    std::uint8_t latch[2] = {0, 0};
    std::uint8_t outside[2] = {0, 0};
    std::string trace;
    // When set, every ioperm is denied, matching ports().set_refusal(EPERM).
    bool refuse = false;

    // Formats a port the way the trace prints it, e.g. 0x50f.
    static std::string hex(unsigned long long v)
    {
        char text[32];
        std::snprintf(text, sizeof text, "0x%llx", v);
        return text;
    }
    // Formats only the low byte, as two hex digits.
    static std::string byte(unsigned v)
    {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02x", v & 0xFFu);
        return text;
    }

    // Register at a port of a board based at 0x500: bank index and whether
    // it is the data register, or -1.
    static int reg(long port, bool &data)
    {
        // Ports are matched against a board fixed at 0x500, because this test never moves the
        // simulated board. After a move of BaseAddress, reads get 0xFF and writes change no
        // register.
        const long off = port - 0x500;
        data = off == 0x0F || off == 0x38;
        if (off == 0x07 || off == 0x0F) return 0;
        if (off == 0x34 || off == 0x38) return 1;
        return -1;
    }

    // A refusal leaves its message here: the range is checked first, then
    // the privilege (of a process without CAP_SYS_RAWIO).
    std::string refusal;

    bool ask(long port)
    {
        // The cast makes a negative port print sign-extended, as in the real trace. The range
        // decides the message: any port outside 0 to 0xFFFF is OutOfRange even when refuse is set,
        // and only in-range ports get NeedsCap.
        const unsigned long as_kernel_sees = static_cast<unsigned long>(port);
        const bool in_range = port >= 0 && port <= 0xFFFF;
        const bool ok = !refuse && in_range;
        trace += "ioperm " + hex(as_kernel_sees) + " 1 1 " + (ok ? "granted\n" : "denied\n");
        if (!ok) {
            refusal = refused_message(in_range ? velmo::test::Refusal::NeedsCap : velmo::test::Refusal::OutOfRange,
                                      static_cast<std::uint32_t>(port));
        }
        return ok;
    }
    bool in(long port, unsigned &v)
    {
        if (!ask(port)) return false;
        bool data = false;
        const int b = reg(port, data);
        // The data register takes output bits (dir 0) from the latch and input bits (dir 1) from
        // outside. The direction register reads dir, and any other port reads 0xFF.
        v = b < 0 ? 0xFFu : data ? static_cast<unsigned>((latch[b] & ~dir[b]) | (outside[b] & dir[b])) : dir[b];
        trace += "in " + hex(static_cast<unsigned long long>(port)) + " " + byte(v) + "\n";
        return true;
    }
    bool out(long port, unsigned v)
    {
        if (!ask(port)) return false;
        bool data = false;
        const int b = reg(port, data);
        // A data write goes to the latch whatever the direction is.
        if (b >= 0) (data ? latch[b] : dir[b]) = static_cast<std::uint8_t>(v);
        trace += "out " + hex(static_cast<unsigned long long>(port)) + " " + byte(v) + "\n";
        return true;
    }
};

struct Expect {
    int result;
    // A false value means the buffer must still hold the message it had before the call.
    bool sets_message; // false: the message must not change
    std::string message;
};

// Success leaves the message untouched.
const Expect kDone = {0, false, ""};

Expect failure(const std::string &message)
{
    return {-1, true, message};
}

// 32-bit add as the hardware does it: 0x7FFFFFFF + 7 is a negative port.
long port_at(int base, int offset)
{
    // Example: 0x7FFFFFFF + 7 = 0x80000006, which as int32 is -2147483642. The cast to long keeps
    // it negative.
    return static_cast<long>(
        static_cast<std::int32_t>(static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(offset)));
}

unsigned place(unsigned word, int pos, bool set)
{
    // The position is reduced modulo 32 as an unsigned value, so -29 sets bit 3.
    const unsigned b = 1u << (static_cast<unsigned>(pos) % 32u);
    return set ? word | b : word & ~b;
}

Expect model_config(Model &m, unsigned w)
{
    unsigned d1 = 0, d2 = 0;
    // Both reads come before the word check, so a refused read reports its refusal rather than
    // MSG_BAD_CONFIG. The order is read bank 1, read bank 2, write bank 1, write bank 2.
    if (!m.in(port_at(BaseAddress, 7), d1) || !m.in(port_at(BaseAddress, 52), d2)) return failure(m.refusal);
    if (w > 255) return failure(MSG_BAD_CONFIG);
    for (int i = 0; i < 4; ++i)
        d1 = place(d1, GPIO1_pos[i], (w >> i) & 1u);
    // The mask drops any bit that place set at a position of 8 or more.
    if (!m.out(port_at(BaseAddress, 7), d1 & 0xFF)) return failure(m.refusal);
    for (int i = 4; i < 8; ++i)
        d2 = place(d2, GPIO2_pos[i - 4], (w >> i) & 1u);
    if (!m.out(port_at(BaseAddress, 52), d2 & 0xFF)) return failure(m.refusal);
    return kDone;
}

Expect model_input(Model &m, int n, int &level)
{
    // The line is checked before any port, so a bad line leaves an empty trace.
    if (n < 1 || n > 8) return failure(MSG_BAD_GPIO);
    const long port = port_at(BaseAddress, n <= 4 ? 15 : 56);
    const int pos = n <= 4 ? GPIO1_pos[n - 1] : GPIO2_pos[n - 5];
    unsigned v = 0;
    if (!m.in(port, v)) return failure(m.refusal);
    level = static_cast<int>((v >> (static_cast<unsigned>(pos) % 32u)) & 1u);
    return kDone;
}

Expect model_output(Model &m, int n, unsigned l)
{
    if (n < 1 || n > 8) return failure(MSG_BAD_GPIO);
    if (l > 1) return failure(MSG_BAD_VALUE);
    const long port = port_at(BaseAddress, n <= 4 ? 15 : 56);
    const int pos = n <= 4 ? GPIO1_pos[n - 1] : GPIO2_pos[n - 5];
    unsigned v = 0;
    if (!m.in(port, v)) return failure(m.refusal);
    if (!m.out(port, place(v, pos, l == 1) & 0xFF)) return failure(m.refusal);
    return kDone;
}

using Randomized = SimBoard;

TEST_F(Randomized, SequencesMatchTheReferenceModel)
{
    const char *env = std::getenv("VELMO_SEED");
    // Without VELMO_SEED the test runs seeds 1 to 300. With it, only that one seed runs.
    const unsigned first = env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : 1u;
    const unsigned count = env ? 1u : 300u;
    for (unsigned seed = first; seed < first + count; ++seed) {
        SCOPED_TRACE("replay with VELMO_SEED=" + std::to_string(seed));
        // Run again for each seed, so every seed starts from the fixture's own set-up state.
        SetUp();
        std::mt19937 rng(seed);
        auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        auto byte = [&pick] { return static_cast<std::uint8_t>(pick(0, 255)); };

        Model m;
        for (int b = 0; b < 2; ++b) {
            m.dir[b] = byte();
            m.latch[b] = byte();
            m.outside[b] = byte();
            board().bank(b + 1).direction = m.dir[b];
            board().bank(b + 1).latch = m.latch[b];
            board().bank(b + 1).outside = m.outside[b];
        }
        // About one run in ten refuses every port, which exercises the NeedsCap messages.
        m.refuse = pick(0, 9) == 0;
        ports().set_refusal(m.refuse ? EPERM : 0);

        for (int step = 0; step < 40; ++step) {
            // Now and then a client moves the block or remaps a line.
            const int change = pick(0, 19);
            if (change == 0) {
                // 0x500 appears twice to make the default base likelier. 0xFFC8 puts the bank 2
                // data port at exactly 0x10000 while 0xFFC8 + 0x34 = 0xFFFC stays in range. -0x500
                // and 0x7FFFFFFF give negative ports.
                const int bases[] = {0x500, 0x500, 0x4F0, 0xFFC8, 0x10000, -0x500, 0x7FFFFFFF, pick(0, 0xFFFF)};
                BaseAddress = bases[pick(0, 7)];
            } else if (change == 1) {
                GPIO1_pos[pick(0, 3)] = pick(-40, 40);
            } else if (change == 2) {
                GPIO2_pos[pick(0, 3)] = pick(0, 7);
            } else if (change == 3) {
                const int b = pick(0, 1);
                m.outside[b] = byte();
                board().bank(b + 1).outside = m.outside[b];
            }

            // Kept so the check can confirm that calls expected not to set a message leave the
            // buffer as it was.
            const std::string before = buffer;
            ports().clear_trace();
            m.trace.clear();
            Expect expect{};
            std::string what;
            int got = 0;
            const int op = pick(0, 3);
            if (op == 0) {
                // One word in four is a full 32-bit value, nearly always over 255.
                const unsigned w = pick(0, 3) == 0 ? static_cast<unsigned>(rng()) : static_cast<unsigned>(pick(0, 255));
                what = "configure " + std::to_string(w);
                expect = model_config(m, w);
                got = OP_CONFIG(w);
            } else if (op == 1) {
                const int n = pick(-2, 10);
                what = "read line " + std::to_string(n);
                // level and want start equal, so a failing read must leave level at -7.
                int level = -7, want = -7;
                expect = model_input(m, n, want);
                got = OP_INPUT(n, &level);
                EXPECT_EQ(level, want) << what;
            } else if (op == 2) {
                const int n = pick(-1, 10);
                const unsigned l = pick(0, 4) == 0 ? static_cast<unsigned>(rng()) : static_cast<unsigned>(pick(0, 2));
                what = "drive line " + std::to_string(n) + " to " + std::to_string(l);
                expect = model_output(m, n, l);
                got = OP_OUTPUT(n, l);
            } else {
                // A positive port draws a fresh offset for the port actually used. Otherwise a
                // random port in 0 to 0xFFFF is used.
                const int port = port_at(BaseAddress, pick(0, 63)) > 0
                                     ? static_cast<int>(port_at(BaseAddress, pick(0, 63)))
                                     : pick(0, 0xFFFF);
                const std::uint8_t v = byte();
                what = "WriteIO " + std::to_string(port);
                expect = kDone;
                // WriteIO returns nothing, so got stays 0 to match kDone. Only the trace and the
                // registers are checked.
                m.out(port, v);
                WriteIO(port, v);
            }
            ASSERT_EQ(got, expect.result) << what;
            ASSERT_EQ(ports().trace_text(), m.trace) << what;
            ASSERT_EQ(std::string(buffer), expect.sets_message ? expect.message : before) << what;
            // Outside levels are not compared, because only the test itself sets them.
            for (int b = 0; b < 2; ++b) {
                ASSERT_EQ(board().bank(b + 1).direction, m.dir[b]) << what;
                ASSERT_EQ(board().bank(b + 1).latch, m.latch[b]) << what;
            }
        }
    }
}

} // namespace
