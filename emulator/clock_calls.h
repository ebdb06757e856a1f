// The program's clocks and timed waits, served on the run's clock
// (run_clock.h) in a board or a virtual run.
//
// The filter stops the time calls of both call tables at the tracer:
// clock reads (clock_gettime, gettimeofday, time) are answered from the
// run's clock; sleeps (nanosleep, clock_nanosleep) are never run by the
// kernel: the task is held, stopped, until the run's clock reaches its
// deadline. In a board run the tracer waits for that deadline in real time
// and the clock then reads exactly the deadline; in a virtual run, once no
// task of the run can run, the clock jumps to the earliest deadline. The
// timeouts of select, pselect6, poll, ppoll, epoll_wait, epoll_pwait,
// epoll_pwait2 and futex's waits end on the run's clock too: the kernel
// runs such a wait only in tries that do not block, the task held like a
// sleeper between them (on_wait says how). Timer calls and timed waits
// left to the kernel (alarm, setitimer, timer_create, timerfd_create,
// futex_waitv, the PI futex waits, i386's old select) are named on stderr
// at their first use and run on the real clock.
//
// A task that runs without a stop moves no virtual clock: a loop that
// waits on memory for a flag a sleeper will set never ends, since the
// sleeper's deadline never comes while the loop can run. velmo-emu cannot
// tell such a loop from a long computation, so it lets both run, and says
// once on stderr what may be the matter when the run's tasks have run for
// still_clock_warning_ns() (10 s) of real time with no stop, no move of
// the clock, and a sleep or timed wait pending.
//
// The vDSO, which answers clock reads without any call, is hidden from
// each program at its exec (its auxv entry made AT_IGNORE), so the C
// library makes the calls; the time-stamp counter traps (PR_SET_TSC) and
// rdtsc/rdtscp are answered here with the monotonic clock in nanoseconds.
//
// What the clock keeps of a task, the stop it holds it in and its timed
// wait, is the task's own (Task, tasks.h), and ends with it; the clock
// reads, writes and lets go the tasks through TaskControl alone
// (task_control.h).
//
// The wait loop. In a board or virtual run, ClockCalls::wait is the
// tracer's wait for its next event: its loop calls it where a real run
// calls waitpid, from the program's start to its end (tracer.h). It
// returns as waitpid(-1, status, __WALL) returns, with the next stop or
// end of a task; until there is one, the clock acts. At each turn it calls
// the pacer (RunClock::pace: velmo-test's scenario, which acts on the
// board and the program's input from inside this wait, and may end the
// run), lets go the sleepers whose time has come and tries held waits
// again; in a virtual run, once no task can run, it moves the clock to the
// earliest deadline or pacer's time, and in a board run it waits in real
// time for the next. With nothing held and no pacer it is waitpid itself.
//
// Process-wide: the first time it must wait with a timeout (a task held,
// or a pacer to call), it blocks SIGCHLD in this process for the rest of
// its life (velmo-emu has one thread; the program, started before, keeps
// its own mask), and from then on takes it with sigtimedwait.
#ifndef VELMO_EMU_CLOCK_CALLS_H
#define VELMO_EMU_CLOCK_CALLS_H

#include "emulator/regs.h"
#include "emulator/run_clock.h"
#include "emulator/task_control.h"
#include "emulator/tasks.h"
#include "emulator/time_calls.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include <sys/ptrace.h>
#include <sys/types.h>

namespace velmo::emu {

class ClockCalls {
public:
    // tasks: the run's tasks, whose Tasks keep what is held here; control:
    // how a task is read, written and let go.
    ClockCalls(RunClock &clock, std::string program, Tasks &tasks, TaskControl &control);

    enum class Outcome {
        NotMine, // not a time call: the tracer serves it
        Resume,  // answered: registers stored, resume the task
        Held,    // a sleep: the task stays stopped until its deadline
        Pass,    // the kernel runs it as it is
        Probe,   // the kernel runs it with no timeout: resume to its end (Resume::ToCallEnd)
    };
    // At a seccomp stop.
    Outcome on_call(pid_t pid, const __ptrace_syscall_info &info, Regs &regs);
    // At the end of a call resumed by Probe (a syscall-exit stop): Held,
    // or Resume once its registers are stored.
    Outcome on_call_end(pid_t pid);
    // At a signal-delivery stop, before the signal goes on to the task.
    void on_signal(pid_t pid, int signal);
    // At a privileged-instruction fault: true when it was rdtsc or rdtscp,
    // answered and the registers stored.
    bool on_tsc(pid_t pid, Regs &regs, const std::uint8_t *code, std::size_t size);
    // At an exec stop: hides the vDSO from the new program.
    void on_exec(pid_t pid);

    // The tracer's wait for its next event, in place of waitpid(-1,
    // status, __WALL): the wait loop, above.
    pid_t wait(int *status);

private:
    // clock_calls.cpp: the calls at their stops.
    Outcome on_sleep(pid_t pid, Task &task, bool plain, bool wide, const std::uint64_t *a, Regs &regs);
    Outcome on_wait(pid_t pid, Task &task, const WaitForm &form, std::uint32_t nr, bool i386, const std::uint64_t *a,
                    const Regs &regs);
    void end_wait(pid_t pid, long result, bool timed_out);
    bool read_timespec(pid_t pid, std::uint64_t address, bool wide, std::int64_t &sec, std::int64_t &nsec);
    bool write_pair(pid_t pid, std::uint64_t address, bool wide, std::int64_t first, std::int64_t second);
    void name_once(const char *call);

    // clock_holds.cpp: the tasks held, their release, and the wait loop.
    HeldStop &hold(Task &task, const Regs &regs, std::int64_t deadline);
    void release(pid_t pid, Task &task);
    void release_due();
    void probe_again(pid_t pid, Task &task);
    bool probe_stale();
    void interrupt_signalled();
    bool any_held() const;
    std::int64_t earliest_deadline() const;
    std::int64_t next_real_due() const;
    bool others_can_run();
    void note_running_still();

    RunClock &clock_;
    std::string program_;
    Tasks &tasks_;
    TaskControl &control_;
    // Moves on each time a task of the run may have done something a
    // timed wait waits for (virtual: held waits are tried again before
    // the clock jumps).
    std::uint64_t generation_ = 0;
    std::uint64_t holds_ = 0; // holds so far: the first held goes first among equal deadlines
    std::set<std::string> named_;
    bool sigchld_blocked_ = false;
    int still_ = 0; // looks in a row that found no task able to run
    // Virtual: since when (real time) a task has run with nothing moving,
    // generation_ and the clock as they were then, and whether that was said.
    std::int64_t still_limit_ns_;
    std::int64_t running_since_ = -1;
    std::uint64_t running_generation_ = 0;
    std::int64_t running_clock_ = 0;
    bool said_still_ = false;
};

} // namespace velmo::emu

#endif
