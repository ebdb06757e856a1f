// The run's clock holds tasks stopped (sleeps, and timed waits between
// their tries) and lets them go as their time comes; meanwhile it is the
// tracer's wait for the next stop (clock_calls.h).
#include "emulator/clock_calls.h"

#include "emulator/options.h"
#include "toolkit/cli.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <vector>

namespace velmo::emu {

namespace {

// The longest the tracer waits before it looks again at its sleepers.
constexpr std::int64_t kLookAgainNs = 10 * 1000 * 1000;
// The longest wait between two turns while the fast path is open.
constexpr std::int64_t kTurnNs = 5 * 1000 * 1000;
// How many looks, 100 us apart, a program must be seen blocked before a
// pacer's time comes while nothing sleeps.
constexpr int kStillTurns = 20;

// The signals that end a wait: those with a handler, and those whose
// default action ends the program. A child's end (SIGCHLD), SIGURG,
// SIGWINCH, and the stop and continue signals, left to their default, do
// not: the kernel goes on with the wait.
unsigned long long ending_signals(const SignalMasks &m)
{
    unsigned long long harmless = 0;
    for (const int signal : {SIGCHLD, SIGURG, SIGWINCH, SIGCONT, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU}) {
        harmless |= 1ULL << (signal - 1);
    }
    return m.caught | (~m.ignored & ~harmless);
}

} // namespace

HeldStop &ClockCalls::hold(Task &task, const Regs &regs, std::int64_t deadline)
{
    HeldStop &s = task.held.emplace();
    s.deadline = deadline;
    s.real_due = clock_.real_ns() + (deadline - clock_.now());
    s.order = holds_++;
    s.regs = regs;
    return s;
}

void ClockCalls::release(pid_t pid, Task &task)
{
    if (!task.held) {
        return;
    }
    HeldStop s = *task.held;
    clock_.advance_to(s.deadline);
    task.held.reset();
    ++generation_;
    if (s.probe) {
        end_wait(pid, task.wait && task.wait->form.futex ? -ETIMEDOUT : 0, true);
    } else {
        s.regs.skip_syscall(0);
        control_.store(pid, s.regs);
    }
    control_.resume(pid, Resume::Continue, 0);
}

// Sleepers whose time has come, earliest deadline first (the first to
// sleep first among equals): on the run's clock (virtual) or the machine's
// (board).
void ClockCalls::release_due()
{
    for (;;) {
        const bool board = clock_.mode() == ClockMode::Board;
        const std::int64_t now = board ? clock_.real_ns() : clock_.now();
        pid_t next = 0;
        Task *next_task = nullptr;
        for (auto &[pid, task] : tasks_) {
            if (!task.held) {
                continue;
            }
            const HeldStop &s = *task.held;
            const HeldStop *const best = next_task != nullptr ? &*next_task->held : nullptr;
            const std::int64_t due = board ? s.real_due : s.deadline;
            if (due <= now && (best == nullptr || s.deadline < best->deadline ||
                               (s.deadline == best->deadline && s.order < best->order))) {
                next = pid;
                next_task = &task;
            }
        }
        if (next_task == nullptr) {
            break;
        }
        release(next, *next_task);
    }
    const std::int64_t real = clock_.real_ns();
    std::vector<pid_t> due;
    for (const auto &[pid, task] : tasks_) {
        if (task.held && task.held->probe && task.held->probe_due <= real) {
            due.push_back(pid);
        }
    }
    for (const pid_t pid : due) {
        probe_again(pid, *tasks_.find(pid));
    }
}

// A held wait's next try: the call made again, its deadline kept.
void ClockCalls::probe_again(pid_t pid, Task &task)
{
    if (!task.held || !task.wait) {
        return;
    }
    const Regs regs = task.held->regs;
    task.held.reset();
    task.wait->rewound = true;
    control_.store(pid, regs);
    control_.resume(pid, Resume::Continue, 0);
}

// Virtual: held waits not tried since another task last did something
// are tried again; true when there were any.
bool ClockCalls::probe_stale()
{
    std::vector<pid_t> stale;
    for (const auto &[pid, task] : tasks_) {
        if (task.held && task.held->probe && task.held->generation != generation_) {
            stale.push_back(pid);
        }
    }
    for (const pid_t pid : stale) {
        probe_again(pid, *tasks_.find(pid));
    }
    return !stale.empty();
}

bool ClockCalls::any_held() const
{
    return std::any_of(tasks_.begin(), tasks_.end(), [](const auto &entry) { return entry.second.held.has_value(); });
}

// The earliest deadline of a held task, on the run's clock (INT64_MAX:
// none is held).
std::int64_t ClockCalls::earliest_deadline() const
{
    std::int64_t earliest = INT64_MAX;
    for (const auto &[pid, task] : tasks_) {
        if (task.held) {
            earliest = std::min(earliest, task.held->deadline);
        }
    }
    return earliest;
}

// Board: the machine's time when the next held task is due, to be
// released or tried again (INT64_MAX: none is held).
std::int64_t ClockCalls::next_real_due() const
{
    std::int64_t due = INT64_MAX;
    for (const auto &[pid, task] : tasks_) {
        if (task.held) {
            const HeldStop &s = *task.held;
            due = std::min(due, s.probe ? std::min(s.real_due, s.probe_due) : s.real_due);
        }
    }
    return due;
}

// Can a task of the run that is not held here run? A task the kernel has
// ready to run (state R) can, and one at work in the kernel (D); one
// blocked (S) cannot, unless it waits for the pacer (run_clock.h), nor one
// stopped.
bool ClockCalls::others_can_run()
{
    for (const auto &[pid, task] : tasks_) {
        if (task.held) {
            continue;
        }
        // R: running or waiting for a CPU; D: at work in the kernel (a page
        // read from disk, say), not waiting for anything of the run's.
        const char state = control_.state(pid);
        if (state == 'R' || state == 'D' || (state == 'S' && clock_.pacer_serves(pid))) {
            return true;
        }
    }
    return false;
}

// Virtual, a task able to run: nothing moves the clock until it stops. A
// stop of a task that is not trying a held wait moves generation_ (see
// wait), and most stops move the clock; the tries of held waits do
// neither. With a sleep or timed wait pending and neither moving for
// still_limit_ns_ of real time, the program is told once why it may never
// end; it runs on, since a long computation is as likely.
void ClockCalls::note_running_still()
{
    const bool pending = std::any_of(tasks_.begin(), tasks_.end(), [](const auto &entry) {
        return entry.second.held.has_value() || entry.second.wait.has_value();
    });
    if (said_still_ || !pending) {
        running_since_ = -1;
        return;
    }
    const std::int64_t real = clock_.real_ns();
    const std::int64_t now = clock_.now();
    if (running_since_ < 0 || generation_ != running_generation_ || now != running_clock_) {
        running_since_ = real;
        running_generation_ = generation_;
        running_clock_ = now;
        return;
    }
    if (real - running_since_ < still_limit_ns_) {
        return;
    }
    said_still_ = true;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(still_limit_ns_) / kNsPerS);
    velmo::cli::say(kProgram.name, program_ + ": no stop for " + seconds +
                                       " s of real time, with a sleep or timed wait pending: the virtual clock stands "
                                       "still while a task runs without a stop, so a loop that waits on memory for a "
                                       "sleeper never ends on it (--clock board runs it in real time)");
}

// A signal pending for a held task, not blocked, that it catches or that
// would end it (ending_signals), ends its sleep or wait early, as in the
// kernel: EINTR, and what was left of a relative sleep.
void ClockCalls::interrupt_signalled()
{
    for (auto &[pid, task] : tasks_) {
        if (!task.held) {
            continue;
        }
        const SignalMasks m = control_.signals(pid);
        if ((m.pending & ~m.blocked & ending_signals(m)) == 0) {
            continue;
        }
        HeldStop s = *task.held;
        task.held.reset();
        ++generation_;
        if (s.probe) {
            end_wait(pid, -EINTR, false);
        } else {
            const std::int64_t left = std::max<std::int64_t>(0, s.deadline - clock_.now());
            if (s.remaining != 0) {
                write_pair(pid, s.remaining, s.wide, left / kNsPerS, left % kNsPerS);
            }
            s.regs.skip_syscall(-EINTR);
            control_.store(pid, s.regs);
        }
        control_.resume(pid, Resume::Continue, 0);
    }
}

pid_t ClockCalls::wait(int *status)
{
    // A stop of a task not in the middle of a timed wait: it may have done
    // what a wait waits for.
    auto seen = [this](pid_t pid) {
        const Task *const task = pid > 0 ? tasks_.find(pid) : nullptr;
        if (pid > 0 && (task == nullptr || !task->wait)) {
            ++generation_;
        }
        return pid;
    };
    for (;;) {
        const bool again = turn_ && turn_();
        const std::int64_t horizon = clock_.pace();
        release_due();
        if (!any_held() && horizon == INT64_MAX && !again) {
            return seen(control_.next_stop(status, true));
        }
        // From now on a child's stop is waited for with a timeout.
        block_child_signal(sigchld_blocked_);
        const pid_t pid = control_.next_stop(status, false);
        if (pid != 0) {
            return seen(pid);
        }
        std::int64_t wait_ns = kLookAgainNs;
        if (clock_.mode() == ClockMode::Virtual) {
            if (!others_can_run()) {
                const pid_t late = control_.next_stop(status, false);
                if (late != 0) {
                    return seen(late);
                }
                if (probe_stale()) {
                    continue;
                }
                // Nothing can run until a sleeper wakes or the pacer acts:
                // the clock goes to the earliest of their times.
                const std::int64_t earliest = earliest_deadline();
                const std::int64_t paced = clock_.pace();
                if (std::min(earliest, paced) == INT64_MAX) {
                    return seen(control_.next_stop(status, true));
                }
                // With no sleeper first, a program seen blocked may only be
                // passing through the kernel (its start, a page fault): the
                // pacer's time comes only once it has stayed so a while.
                if (paced >= earliest || ++still_ >= kStillTurns) {
                    still_ = 0;
                    clock_.advance_to(std::min(earliest, paced));
                    continue;
                }
            } else {
                still_ = 0;
                note_running_still();
            }
            wait_ns = 100 * 1000;
        } else {
            wait_ns = std::min(wait_ns, next_real_due() - clock_.real_ns());
            if (wait_ns <= 0) {
                continue;
            }
        }
        interrupt_signalled();
        if (!any_held() && !clock_.paced() && !again) {
            continue;
        }
        if (again) {
            wait_ns = std::min(wait_ns, kTurnNs);
        }
        await_child_signal(wait_ns);
    }
}

} // namespace velmo::emu
