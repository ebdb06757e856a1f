#include "emulator/clock_calls.h"

#include "emulator/launch.h"
#include "emulator/options.h"
#include "toolkit/cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <elf.h>
#include <linux/audit.h>

namespace velmo::emu {

namespace {

// How often a held timed wait is tried again, in real time.
constexpr std::int64_t kProbeSliceNs = 1000 * 1000;
// The kernel's own results of a call a signal broke into, which it turns
// into a restart or EINTR on the way back to the program.
constexpr long kRestartSys = 512;
constexpr long kRestartNoIntr = 513;
constexpr long kRestartNoHand = 514;
constexpr long kRestartBlock = 516;

// Which of the run's clocks a clock ID reads: 'r' CLOCK_REALTIME and its
// kinds, 'm' the monotonic ones (BOOTTIME included: the run never
// suspends), 0 any other (CPU-time clocks, dynamic clocks), which the
// kernel answers.
char clock_kind(std::uint64_t id)
{
    switch (static_cast<std::int32_t>(id)) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_REALTIME_ALARM:
    case CLOCK_TAI: return 'r';
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME:
    case CLOCK_BOOTTIME_ALARM: return 'm';
    default: return 0;
    }
}

// The clocks clock_nanosleep sleeps on, as the kernel takes them.
bool sleeps_on(std::uint64_t id)
{
    const auto clock = static_cast<std::int32_t>(id);
    return clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC || clock == CLOCK_BOOTTIME || clock == CLOCK_TAI;
}

} // namespace

ClockCalls::ClockCalls(RunClock &clock, std::string program, Tasks &tasks, TaskControl &control)
    : clock_(clock), program_(std::move(program)), tasks_(tasks), control_(control),
      still_limit_ns_(still_clock_warning_ns())
{}

// Two numbers as the program lays them out: a timespec or a timeval, of
// 32-bit fields (i386 calls) or 64-bit ones (x86_64, and i386's *64 calls).
bool ClockCalls::write_pair(pid_t pid, std::uint64_t address, bool wide, std::int64_t first, std::int64_t second)
{
    if (wide) {
        const std::int64_t pair[2] = {first, second};
        return control_.write(pid, address, pair, sizeof pair);
    }
    const std::int32_t pair[2] = {static_cast<std::int32_t>(first), static_cast<std::int32_t>(second)};
    return control_.write(pid, address, pair, sizeof pair);
}

// A timespec the program hands in; false when it cannot be read.
bool ClockCalls::read_timespec(pid_t pid, std::uint64_t address, bool wide, std::int64_t &sec, std::int64_t &nsec)
{
    if (wide) {
        std::int64_t pair[2] = {};
        if (!control_.read(pid, address, pair, sizeof pair)) {
            return false;
        }
        sec = pair[0];
        nsec = pair[1];
        return true;
    }
    std::int32_t pair[2] = {};
    if (!control_.read(pid, address, pair, sizeof pair)) {
        return false;
    }
    sec = pair[0];
    nsec = pair[1];
    return true;
}

ClockCalls::Outcome ClockCalls::on_call(pid_t pid, const __ptrace_syscall_info &info, Regs &regs)
{
    const bool i386 = info.arch == AUDIT_ARCH_I386;
    Task *const task = tasks_.find(pid);
    if ((!i386 && info.arch != AUDIT_ARCH_X86_64) || task == nullptr) {
        return Outcome::NotMine;
    }
    const TimeCalls &n = i386 ? kTimeCallsI386 : kTimeCallsX86_64;
    const auto nr = static_cast<std::uint32_t>(info.seccomp.nr);
    std::uint64_t a[6];
    for (int i = 0; i < 6; ++i) {
        a[i] = i386 ? info.seccomp.args[i] & 0xFFFFFFFFu : info.seccomp.args[i];
    }
    const bool long64 = !i386; // the width of a long, of time_t in the old calls

    long result = 0;
    if (is_call(nr, n.clock_gettime) || is_call(nr, n.clock_gettime64)) {
        const char kind = clock_kind(a[0]);
        if (kind == 0) {
            return Outcome::Pass;
        }
        clock_.clock_read();
        const std::int64_t t = kind == 'r' ? clock_.realtime_ns() : clock_.monotonic_ns();
        const bool wide = long64 || is_call(nr, n.clock_gettime64);
        result = write_pair(pid, a[1], wide, t / kNsPerS, t % kNsPerS) ? 0 : -EFAULT;
    } else if (is_call(nr, n.gettimeofday)) {
        clock_.clock_read();
        const std::int64_t t = clock_.realtime_ns();
        if (a[0] != 0 && !write_pair(pid, a[0], long64, t / kNsPerS, t % kNsPerS / kNsPerUs)) {
            result = -EFAULT;
        }
        const std::int32_t zone[2] = {0, 0}; // UTC, no daylight saving
        if (a[1] != 0 && !control_.write(pid, a[1], zone, sizeof zone)) {
            result = -EFAULT;
        }
    } else if (is_call(nr, n.time)) {
        clock_.clock_read();
        const std::int64_t seconds = clock_.realtime_ns() / kNsPerS;
        result = static_cast<long>(seconds);
        if (a[0] != 0) {
            const std::int32_t narrow = static_cast<std::int32_t>(seconds);
            const bool written = long64 ? control_.write(pid, a[0], &seconds, sizeof seconds)
                                        : control_.write(pid, a[0], &narrow, sizeof narrow);
            result = written ? result : -EFAULT;
        }
    } else if (is_call(nr, n.nanosleep) || is_call(nr, n.clock_nanosleep) || is_call(nr, n.clock_nanosleep64)) {
        return on_sleep(pid, *task, is_call(nr, n.nanosleep), long64 || is_call(nr, n.clock_nanosleep64), a, regs);
    } else if (const WaitForm form = wait_form(i386, nr, a); form.kind == WaitForm::Kind::Timed) {
        return on_wait(pid, *task, form, nr, i386, a, regs);
    } else if (form.kind != WaitForm::Kind::None) {
        clock_.call_stopped();
        if (form.kind == WaitForm::Kind::Named) {
            name_once(form.name);
        }
        return Outcome::Pass;
    } else if (is_call(nr, n.alarm) || is_call(nr, n.setitimer) || is_call(nr, n.timer_create) ||
               is_call(nr, n.timerfd_create)) {
        clock_.call_stopped();
        name_once(is_call(nr, n.alarm)          ? "alarm"
                  : is_call(nr, n.setitimer)    ? "setitimer"
                  : is_call(nr, n.timer_create) ? "timer_create"
                                                : "timerfd_create");
        return Outcome::Pass;
    } else {
        clock_.call_stopped();
        return Outcome::NotMine;
    }
    regs.skip_syscall(result);
    control_.store(pid, regs);
    return Outcome::Resume;
}

// nanosleep (plain) or clock_nanosleep: never run by the kernel; the task
// is held until the run's clock reaches its deadline (clock_holds.cpp).
ClockCalls::Outcome ClockCalls::on_sleep(pid_t pid, Task &task, bool plain, bool wide, const std::uint64_t *a,
                                         Regs &regs)
{
    if (!plain && !sleeps_on(a[0])) {
        return Outcome::Pass;
    }
    clock_.call_stopped();
    const bool absolute = !plain && (a[1] & TIMER_ABSTIME) != 0;
    const std::uint64_t request = plain ? a[0] : a[2];
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    long result = 0;
    if (!read_timespec(pid, request, wide, sec, nsec)) {
        result = -EFAULT;
    } else if (sec < 0 || nsec < 0 || nsec >= kNsPerS) {
        result = -EINVAL;
    } else {
        const std::int64_t span = sec > INT64_MAX / kNsPerS - 1 ? INT64_MAX / 2 : sec * kNsPerS + nsec;
        std::int64_t deadline = 0;
        if (absolute) {
            const std::int64_t base = clock_kind(a[0]) == 'r' ? clock_.realtime_base() : clock_.monotonic_base();
            deadline = span - base;
        } else {
            deadline = clock_.now() + span;
        }
        if (deadline > clock_.now()) {
            HeldStop &s = hold(task, regs, deadline);
            s.remaining = absolute ? 0 : plain ? a[1] : a[3];
            s.wide = wide;
            return Outcome::Held;
        }
    }
    regs.skip_syscall(result);
    control_.store(pid, regs);
    return Outcome::Resume;
}

void ClockCalls::name_once(const char *call)
{
    if (named_.insert(call).second) {
        velmo::cli::say(kProgram.name, program_ + ": " + call + " runs on the machine's clock, not the run's");
    }
}

bool ClockCalls::on_tsc(pid_t pid, Regs &regs, const std::uint8_t *code, std::size_t size)
{
    const bool rdtsc = size >= 2 && code[0] == 0x0F && code[1] == 0x31;
    const bool rdtscp = size >= 3 && code[0] == 0x0F && code[1] == 0x01 && code[2] == 0xF9;
    if (!rdtsc && !rdtscp) {
        return false;
    }
    // Processor 0.
    regs.set_tsc(static_cast<std::uint64_t>(clock_.tsc_read()), rdtscp, 0);
    regs.set_pc(regs.pc() + (rdtsc ? 2 : 3));
    control_.store(pid, regs);
    return true;
}

// The new program's stack at its exec stop: argc, argv and its null,
// envp and its null, then the auxiliary vector's (type, value) pairs up to
// AT_NULL. The vDSO's entry becomes AT_IGNORE, which the C library skips.
void ClockCalls::on_exec(pid_t pid)
{
    // When a thread other than the first runs execve, it takes the first
    // one's thread ID, and the first one, held or not, is gone without a
    // word (the other threads' ends are reported).
    if (Task *const task = tasks_.find(pid); task != nullptr) {
        task->held.reset();
        task->wait.reset();
    }
    Regs regs;
    if (!control_.fetch(pid, regs)) {
        return;
    }
    const std::size_t word = regs.arch() == Arch::X86_64 ? 8 : 4;
    auto read_word = [&](std::uint64_t address, std::uint64_t &value) {
        value = 0;
        return control_.read(pid, address, &value, word);
    };
    std::uint64_t at = regs.sp();
    std::uint64_t value = 0;
    if (!read_word(at, value)) {
        return;
    }
    at += (value + 2) * word;                                   // argc, argv[], its null
    for (int i = 0; i < 1 << 20 && read_word(at, value); ++i) { // envp[] up to its null
        at += word;
        if (value == 0) {
            break;
        }
    }
    for (int i = 0; i < 256 && read_word(at, value) && value != AT_NULL; ++i, at += 2 * word) {
        if (value == AT_SYSINFO_EHDR) {
            const std::uint64_t ignore = AT_IGNORE;
            control_.write(pid, at, &ignore, word);
        }
    }
}

// A timed wait (select, pselect6, poll, ppoll, epoll_wait, epoll_pwait,
// epoll_pwait2, and futex's FUTEX_WAIT and FUTEX_WAIT_BITSET) is served as
// a run of short tries, none of which blocks in the kernel: at its first
// stop the deadline is set on the run's clock; each try runs the call with
// a timeout of zero (the int in its register, or a zero timespec/timeval
// written below the task's stack, its red zone kept, and pointed to), and
// the tracer sees its end (Resume::ToCallEnd). Ready, an error, or EAGAIN
// of a futex whose word has changed: that is the result, the program's own
// registers back. Nothing yet, before the deadline: the task is held as a
// sleeper, its registers set to make the call again, and let go to try
// again after kProbeSliceNs of real time; in a virtual run also whenever
// another task of the run has done anything (generation_), and before the
// clock jumps, so the clock never jumps past a wait another task has
// ended. At the deadline it ends with the timeout's result. The kernel's
// wait never runs on the machine's clock, so the run's clock alone says
// when it times out. select, pselect6 and ppoll get back what was left of
// their timeout, as from the kernel.
ClockCalls::Outcome ClockCalls::on_wait(pid_t pid, Task &task, const WaitForm &form, std::uint32_t nr, bool i386,
                                        const std::uint64_t *a, const Regs &regs)
{
    if (task.wait && (task.wait->nr != nr || !task.wait->rewound)) {
        task.wait.reset();
    }
    if (!task.wait) {
        clock_.call_stopped();
        TimedWait w;
        w.form = form;
        w.nr = nr;
        w.i386 = i386;
        w.timeout = a[form.arg];
        w.entry = regs;
        std::int64_t span = 0;
        if (form.timeout == WaitForm::Timeout::Ms) {
            const auto ms = static_cast<std::int32_t>(w.timeout);
            if (ms <= 0) {
                return Outcome::Pass; // no timeout (-1), or no wait (0)
            }
            span = ms * std::int64_t{1000000};
        } else {
            const std::int64_t unit = form.timeout == WaitForm::Timeout::Timeval ? kNsPerUs : 1;
            std::int64_t sec = 0;
            std::int64_t frac = 0;
            if (w.timeout == 0 || !read_timespec(pid, w.timeout, form.wide, sec, frac) || sec < 0 || frac < 0 ||
                frac >= kNsPerS / unit || (!form.absolute && sec == 0 && frac == 0)) {
                return Outcome::Pass; // no timeout, no wait, or the kernel's EFAULT or EINVAL
            }
            span = sec > INT64_MAX / kNsPerS - 1 ? INT64_MAX / 2 : sec * kNsPerS + frac * unit;
        }
        const std::int64_t now = clock_.now();
        w.begun = now;
        w.real_begun = clock_.real_ns();
        w.real_tried = w.real_begun;
        w.deadline =
            form.absolute ? span - (form.realtime ? clock_.realtime_base() : clock_.monotonic_base()) : now + span;
        w.real_due = w.real_begun + std::max<std::int64_t>(0, w.deadline - now);
        task.wait = w;
    }
    task.wait->rewound = false;
    Regs tried = regs;
    if (form.timeout == WaitForm::Timeout::Ms) {
        tried.set_arg(i386, form.arg, 0);
    } else {
        const std::uint64_t below = regs.arch() == Arch::X86_64 ? 256 : 64;
        const std::uint64_t zero = (regs.sp() - below) & ~std::uint64_t{15};
        if (regs.sp() < below + 16 || !write_pair(pid, zero, form.wide, 0, 0)) {
            task.wait.reset();
            name_once(form.name); // no room for the try: the kernel waits
            return Outcome::Pass;
        }
        tried.set_arg(i386, form.arg, zero);
    }
    control_.store(pid, tried);
    return Outcome::Probe;
}

ClockCalls::Outcome ClockCalls::on_call_end(pid_t pid)
{
    Task *const task = tasks_.find(pid);
    Regs now;
    if (task == nullptr || !task->wait || !control_.fetch(pid, now)) {
        return Outcome::Resume;
    }
    TimedWait &w = *task->wait;
    const long result = now.result(w.i386);
    if (result == -kRestartSys || result == -kRestartNoIntr || result == -kRestartNoHand || result == -kRestartBlock) {
        // A signal came: it goes on to the task, and then the call is made
        // again (a handler's signal ends the wait: on_signal).
        Regs again = w.entry;
        again.rewind();
        control_.store(pid, again);
        w.rewound = true;
        return Outcome::Resume;
    }
    const bool timed_out = w.form.futex ? result == -ETIMEDOUT : result == 0;
    if (timed_out && clock_.now() < w.deadline) {
        Regs again = w.entry;
        again.rewind();
        HeldStop &s = hold(*task, again, w.deadline);
        s.real_due = w.real_due;
        s.probe = true;
        w.real_tried = clock_.real_ns();
        s.probe_due = w.real_tried + kProbeSliceNs;
        s.generation = generation_;
        return Outcome::Held;
    }
    end_wait(pid, result, timed_out);
    return Outcome::Resume;
}

// The wait's end: the clock at its deadline (timed out) or, in a board
// run, on by the real time it waited up to its last try that found
// nothing (what ended it came after; when, the tries do not tell closer
// than kProbeSliceNs, and a wake-up's lateness is no part of the board's
// time); the program's registers with the result, and for select,
// pselect6 and ppoll what was left.
void ClockCalls::end_wait(pid_t pid, long result, bool timed_out)
{
    Task *const task = tasks_.find(pid);
    if (task == nullptr || !task->wait) {
        return;
    }
    const TimedWait w = *task->wait;
    task->wait.reset();
    ++generation_;
    if (timed_out) {
        clock_.advance_to(w.deadline);
    } else if (clock_.mode() == ClockMode::Board) {
        clock_.advance_to(std::min(w.deadline, w.begun + w.real_tried - w.real_begun));
    }
    if (w.form.remaining) {
        const std::int64_t left = std::max<std::int64_t>(0, w.deadline - clock_.now());
        const bool timeval = w.form.timeout == WaitForm::Timeout::Timeval;
        write_pair(pid, w.timeout, w.form.wide, left / kNsPerS, left % kNsPerS / (timeval ? kNsPerUs : 1));
    }
    Regs regs = w.entry;
    regs.set_result(result);
    control_.store(pid, regs);
}

void ClockCalls::on_signal(pid_t pid, int signal)
{
    const Task *const task = tasks_.find(pid);
    if (task == nullptr || !task->wait || !task->wait->rewound || signal < 1 || signal > 64) {
        return;
    }
    if ((control_.signals(pid).caught >> (signal - 1) & 1) != 0) {
        end_wait(pid, -EINTR, false); // its handler runs, and the call has ended
    }
}

} // namespace velmo::emu
