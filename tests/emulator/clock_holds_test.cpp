// The run's clock as a state machine: the tasks it holds stopped (sleeps,
// and timed waits between their tries), the order it lets them go in,
// when a virtual clock jumps, and how a signal or a deadline ends a hold.
// The tasks are made up here (Kernel): nothing is traced, and the
// machine's time stands still, so nothing here hangs on timing. The
// expected times are the documented model's (docs/velmo-emu.md): 1 us a
// stopped call, the monotonic clocks from 100 s, CLOCK_REALTIME from the
// epoch.
#include "emulator/clock_calls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <initializer_list>
#include <map>
#include <ostream>
#include <utility>
#include <vector>

#include <linux/audit.h>
#include <linux/futex.h>

namespace {

using velmo::emu::ClockCalls;
using velmo::emu::ClockMode;
using velmo::emu::Regs;
using velmo::emu::Resume;
using velmo::emu::RunClock;
using velmo::emu::SignalMasks;
using velmo::emu::Tasks;
using Outcome = velmo::emu::ClockCalls::Outcome;

// x86_64 call numbers, as in the kernel's table.
constexpr std::uint32_t kPoll = 7;
constexpr std::uint32_t kNanosleep = 35;
constexpr std::uint32_t kFutex = 202;
constexpr std::uint32_t kClockNanosleep = 230;

constexpr std::int64_t kUs = 1000;
constexpr std::int64_t kMs = 1000 * kUs;
constexpr std::int64_t kS = 1000 * kMs;
constexpr std::int64_t kEpoch = 1000;             // s: CLOCK_REALTIME at the run's start
constexpr std::uint64_t kPc = 0x401000;           // where each call was made from
constexpr std::int64_t kRealTime = 7 * 3600 * kS; // the machine's time, standing still

// A task let go: when, on the run's clock, and with what registers.
struct Resumed {
    pid_t pid;
    std::int64_t at;
    long result;
    std::uint64_t pc;
};

bool operator==(const Resumed &a, const Resumed &b)
{
    return a.pid == b.pid && a.at == b.at && a.result == b.result && a.pc == b.pc;
}

std::ostream &operator<<(std::ostream &out, const Resumed &r)
{
    return out << "{pid " << r.pid << " at " << r.at << " result " << r.result << " pc 0x" << std::hex << r.pc
               << std::dec << "}";
}

std::uint64_t address(const void *p)
{
    return reinterpret_cast<std::uintptr_t>(p);
}

unsigned long long bit(int signal)
{
    return 1ULL << (signal - 1);
}

// The kernel's side of the made-up tasks: their states, signals and
// registers as a test sets them, their memory this process's own (each
// address one of the test's variables), and each resume written down.
class Kernel : public velmo::emu::TaskControl {
public:
    explicit Kernel(RunClock &clock) : clock_(clock) {}

    std::map<pid_t, char> states; // 'S' (blocked) unless set
    std::map<pid_t, SignalMasks> masks;
    std::map<pid_t, Regs> at_end;            // a call's registers at its end
    std::deque<std::pair<int, pid_t>> stops; // the next stops: how many looks find nothing first, whose
    std::vector<Resumed> resumed;

    void resume(pid_t pid, Resume how, int signal) override
    {
        EXPECT_EQ(static_cast<int>(how), static_cast<int>(Resume::Continue));
        EXPECT_EQ(signal, 0);
        const Regs &regs = stored_[pid];
        resumed.push_back({pid, clock_.now(), regs.result(false), regs.pc()});
    }
    // No stop to come: a wait would block for ever; no task is left.
    pid_t next_stop(int *status, bool block) override
    {
        if (stops.empty()) {
            errno = ECHILD;
            return block ? -1 : 0;
        }
        if (!block && stops.front().first > 0) {
            --stops.front().first;
            return 0;
        }
        const pid_t pid = stops.front().second;
        stops.pop_front();
        *status = SIGTRAP << 8 | 0x7f;
        return pid;
    }
    char state(pid_t pid) override { return states.count(pid) != 0 ? states[pid] : 'S'; }
    SignalMasks signals(pid_t pid) override { return masks[pid]; }
    bool fetch(pid_t pid, Regs &regs) override
    {
        if (at_end.count(pid) == 0) {
            return false;
        }
        regs = at_end[pid];
        return true;
    }
    bool store(pid_t pid, const Regs &regs) override
    {
        stored_[pid] = regs;
        return true;
    }
    bool read(pid_t, std::uint64_t at, void *out, std::size_t size) override
    {
        if (at == 0) {
            return false;
        }
        std::memcpy(out, reinterpret_cast<const void *>(static_cast<std::uintptr_t>(at)), size);
        return true;
    }
    bool write(pid_t, std::uint64_t at, const void *data, std::size_t size) override
    {
        if (at == 0) {
            return false;
        }
        std::memcpy(reinterpret_cast<void *>(static_cast<std::uintptr_t>(at)), data, size);
        return true;
    }

private:
    RunClock &clock_;
    std::map<pid_t, Regs> stored_;
};

// A virtual run of three tasks, 100 (the first), 101 and 102, all past
// their first stop and none able to run unless a test says so.
class ClockHolds : public ::testing::Test {
protected:
    ClockHolds()
    {
        clock_.set_sampler({}, [] { return kRealTime; });
        tasks_.add_first(100);
        for (const pid_t pid : {101, 102}) {
            velmo::emu::Release release = velmo::emu::Release::Keep;
            tasks_.created(100, pid, release);
            tasks_.first_stop(pid, false);
        }
    }

    // The registers of a call at its seccomp stop: made at kPc, the stack
    // in stack_.
    Regs entry()
    {
        Regs regs{};
        regs.set_pc(kPc);
        regs.set_sp(address(stack_ + sizeof stack_) & ~std::uint64_t{15});
        return regs;
    }

    // Task pid makes x86_64 call nr, stopped by the filter.
    Outcome call(pid_t pid, std::uint32_t nr, std::initializer_list<std::uint64_t> args)
    {
        __ptrace_syscall_info info{};
        info.op = PTRACE_SYSCALL_INFO_SECCOMP;
        info.arch = AUDIT_ARCH_X86_64;
        info.seccomp.nr = nr;
        std::copy(args.begin(), args.end(), info.seccomp.args);
        Regs regs = entry();
        return calls_.on_call(pid, info, regs);
    }
    // nanosleep(request, rest) for sec and nsec.
    Outcome sleep_for(pid_t pid, std::int64_t sec, std::int64_t nsec, std::int64_t *rest = nullptr)
    {
        const std::int64_t request[2] = {sec, nsec};
        return call(pid, kNanosleep, {address(request), address(rest)});
    }
    // clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, until sec and nsec).
    Outcome sleep_until(pid_t pid, std::int64_t sec, std::int64_t nsec)
    {
        const std::int64_t until[2] = {sec, nsec};
        return call(pid, kClockNanosleep, {CLOCK_MONOTONIC, TIMER_ABSTIME, address(until), 0});
    }
    // The call a timed wait's try made ends, with result.
    Outcome try_ends(pid_t pid, long result)
    {
        Regs regs = entry();
        regs.set_result(result);
        kernel_.at_end[pid] = regs;
        return calls_.on_call_end(pid);
    }
    // The tracer waits for its next event.
    pid_t wait()
    {
        int status = 0;
        return calls_.wait(&status);
    }

    alignas(16) unsigned char stack_[1024] = {};
    RunClock clock_{ClockMode::Virtual, kUs, kEpoch};
    Tasks tasks_;
    Kernel kernel_{clock_};
    ClockCalls calls_{clock_, "prog", tasks_, kernel_};
};

// Sleepers go on earliest deadline first, and the first to fall asleep
// first among equal deadlines, whatever their thread IDs; each at its
// deadline on the run's clock, the sleep's result 0.
TEST_F(ClockHolds, SleepersWakeEarliestDeadlineFirstAndTheFirstAsleepFirstAmongEquals)
{
    EXPECT_EQ(sleep_until(101, 100, 30 * kMs), Outcome::Held); // 30 ms into the run
    EXPECT_EQ(sleep_until(102, 100, 10 * kMs), Outcome::Held); // 10 ms
    EXPECT_EQ(sleep_until(100, 100, 10 * kMs), Outcome::Held); // 10 ms, after 102
    EXPECT_EQ(wait(), -1);
    const std::vector<Resumed> want = {
        {102, 10 * kMs, 0, kPc},
        {100, 10 * kMs, 0, kPc},
        {101, 30 * kMs, 0, kPc},
    };
    EXPECT_EQ(kernel_.resumed, want);
}

// A virtual clock stands still while any task can run; once none can, it
// jumps to the earliest deadline.
TEST_F(ClockHolds, AVirtualClockJumpsToTheEarliestDeadlineOnlyWhenNoTaskCanRun)
{
    EXPECT_EQ(sleep_for(100, 0, 10 * kMs), Outcome::Held); // at 1 us, the call's cost
    kernel_.states[101] = 'R';
    kernel_.stops.push_back({5, 101}); // it runs on, and stops at last
    EXPECT_EQ(wait(), 101);
    EXPECT_EQ(clock_.now(), 1 * kUs);
    EXPECT_TRUE(kernel_.resumed.empty());

    kernel_.states[101] = 'S'; // blocked: nothing can run
    EXPECT_EQ(wait(), -1);
    const std::vector<Resumed> want = {{100, 10 * kMs + 1 * kUs, 0, kPc}};
    EXPECT_EQ(kernel_.resumed, want);
}

// A timed wait held between two tries is tried again, the clock where it
// was, once another task has stopped (it may have done what the wait
// waits for) and nothing can run. With no other stop since its last try,
// the clock jumps to its deadline, and it ends with the timeout's result.
TEST_F(ClockHolds, AHeldWaitIsTriedAgainBeforeTheClockJumps)
{
    const std::uint64_t fds = address(stack_); // poll(fds, 1, 5000), at 1 us
    EXPECT_EQ(call(100, kPoll, {fds, 1, 5000}), Outcome::Probe);
    EXPECT_EQ(try_ends(100, 0), Outcome::Held); // nothing ready yet
    kernel_.stops.push_back({0, 101});
    EXPECT_EQ(wait(), 101);
    EXPECT_TRUE(kernel_.resumed.empty());

    EXPECT_EQ(wait(), -1);
    const Resumed tried_again{100, 1 * kUs, 0, kPc - 2}; // the call made again
    ASSERT_EQ(kernel_.resumed.size(), 1u);
    EXPECT_EQ(kernel_.resumed[0].pid, tried_again.pid);
    EXPECT_EQ(kernel_.resumed[0].at, tried_again.at);
    EXPECT_EQ(kernel_.resumed[0].pc, tried_again.pc);

    EXPECT_EQ(call(100, kPoll, {fds, 1, 5000}), Outcome::Probe);
    EXPECT_EQ(try_ends(100, 0), Outcome::Held);
    EXPECT_EQ(wait(), -1);
    ASSERT_EQ(kernel_.resumed.size(), 2u);
    EXPECT_EQ(kernel_.resumed[1], (Resumed{100, 5 * kS + 1 * kUs, 0, kPc}));
}

// A signal pending for a sleeper that it catches ends the sleep at once,
// as the kernel ends it: EINTR, and what was left written back. One it
// leaves to a default that ends no wait (SIGCHLD), or blocks, does not.
TEST_F(ClockHolds, ACaughtSignalEndsASleepWithEintrAndWhatWasLeft)
{
    std::int64_t rest[2] = {-1, -1};
    EXPECT_EQ(sleep_for(100, 1, 0, rest), Outcome::Held); // at 1 us: until 1 s + 1 us
    EXPECT_EQ(sleep_for(102, 1, 0), Outcome::Held);
    clock_.advance_to(300 * kMs); // the run has gone on meanwhile
    kernel_.masks[100].pending = bit(SIGUSR1);
    kernel_.masks[100].caught = bit(SIGUSR1);
    kernel_.masks[102].pending = bit(SIGCHLD) | bit(SIGTERM);
    kernel_.masks[102].blocked = bit(SIGTERM);
    kernel_.states[101] = 'R'; // the clock stays
    kernel_.stops.push_back({3, 101});
    EXPECT_EQ(wait(), 101);
    const std::vector<Resumed> want = {{100, 300 * kMs, -EINTR, kPc}};
    EXPECT_EQ(kernel_.resumed, want);
    EXPECT_EQ(rest[0], 0);
    EXPECT_EQ(rest[1], 700 * kMs + 1 * kUs);
}

// futex's FUTEX_WAIT_BITSET waits until a time on the clock it names:
// CLOCK_REALTIME with FUTEX_CLOCK_REALTIME (from the epoch, 1000 s),
// CLOCK_MONOTONIC without (from 100 s). Each times out there, ETIMEDOUT;
// the later one, held past the first one's end, is tried once more then.
TEST_F(ClockHolds, AnAbsoluteWaitTimesOutOnTheClockItNames)
{
    const std::uint32_t word = 0;
    const std::int64_t realtime[2] = {1002, 0};
    const std::int64_t monotonic[2] = {103, 0};
    EXPECT_EQ(
        call(100, kFutex, {address(&word), FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, 0, address(realtime), 0, ~0u}),
        Outcome::Probe);
    EXPECT_EQ(try_ends(100, -ETIMEDOUT), Outcome::Held);
    EXPECT_EQ(call(101, kFutex, {address(&word), FUTEX_WAIT_BITSET, 0, address(monotonic), 0, ~0u}), Outcome::Probe);
    EXPECT_EQ(try_ends(101, -ETIMEDOUT), Outcome::Held);
    EXPECT_EQ(wait(), -1);
    ASSERT_EQ(kernel_.resumed.size(), 2u);
    EXPECT_EQ(kernel_.resumed[0], (Resumed{100, 2 * kS, -ETIMEDOUT, kPc}));
    EXPECT_EQ(kernel_.resumed[1].pid, 101);
    EXPECT_EQ(kernel_.resumed[1].pc, kPc - 2);

    EXPECT_EQ(call(101, kFutex, {address(&word), FUTEX_WAIT_BITSET, 0, address(monotonic), 0, ~0u}), Outcome::Probe);
    EXPECT_EQ(try_ends(101, -ETIMEDOUT), Outcome::Held);
    EXPECT_EQ(wait(), -1);
    ASSERT_EQ(kernel_.resumed.size(), 3u);
    EXPECT_EQ(kernel_.resumed[2], (Resumed{101, 3 * kS, -ETIMEDOUT, kPc}));
}

} // namespace
