// How the tracer acts on the program's tasks, and what the run's clock
// reads of them: the kernel's side of a task, as ptrace, its memory and
// /proc show it, in one interface.
//
// Every resume of a task, the tracer's and the clock's alike, is
// resume(): the one place a stopped task goes on, and where the run's
// clock sees it go on. The clock's state machine (clock_calls.h) reaches
// the tasks through this interface alone, so that its unit tests run it
// on tasks of their own making.
#ifndef VELMO_EMU_TASK_CONTROL_H
#define VELMO_EMU_TASK_CONTROL_H

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

namespace velmo::emu {

class Regs;
class RunClock;
class Tasks;

// How a stopped task goes on.
enum class Resume {
    Continue,  // PTRACE_CONT: on with its code, the signal given delivered
    Listen,    // PTRACE_LISTEN: on in its group stop, stopped as without a tracer until SIGCONT
    ToCallEnd, // PTRACE_SYSCALL: runs the call it stopped at, and stops again at its end
};

// The signal masks of a task (bit n-1 for signal n).
struct SignalMasks {
    unsigned long long pending = 0, blocked = 0, ignored = 0, caught = 0;
};

class TaskControl {
public:
    virtual ~TaskControl() = default;

    // Lets a stopped task go on, how says how, with signal (0: none).
    virtual void resume(pid_t pid, Resume how, int signal) = 0;
    // The next stop or end of a task of the program, as waitpid(-1,
    // status, __WALL) reports it; -1 with errno set (ECHILD: no task is
    // left). Unless block, 0 at once when there is none yet.
    virtual pid_t next_stop(int *status, bool block) = 0;
    // The kernel's state of a task (/proc/PID/stat): 'R' running or ready
    // to, 'D' at work in the kernel, 'S' blocked, 't' stopped, ...; 0 when
    // there is no such task.
    virtual char state(pid_t pid) = 0;
    virtual SignalMasks signals(pid_t pid) = 0;
    // A stopped task's registers; false when they cannot be had.
    virtual bool fetch(pid_t pid, Regs &regs) = 0;
    virtual bool store(pid_t pid, const Regs &regs) = 0;
    // size bytes at address in the task's memory; false unless all of them.
    virtual bool read(pid_t pid, std::uint64_t address, void *out, std::size_t size) = 0;
    virtual bool write(pid_t pid, std::uint64_t address, const void *data, std::size_t size) = 0;
};

// A wait for the next stop with a timeout: blocks SIGCHLD, the first time
// for the rest of the process's life (Process-wide: a tracer's waits with
// a timeout take SIGCHLD with sigtimedwait from then on), so that a stop
// reported between a look with next_stop(status, false) and the wait is
// not lost. blocked says whether it is already.
void block_child_signal(bool &blocked);
// Waits up to ns for SIGCHLD (blocked: block_child_signal), or less when a
// signal of the tracer's own comes.
void await_child_signal(std::int64_t ns);

// The tracer's own: ptrace, process_vm_readv/writev and /proc, and the
// run's clock told of each resume.
class PtraceControl : public TaskControl {
public:
    explicit PtraceControl(Tasks &tasks) : tasks_(tasks) {}
    // clock: a board or virtual run's clock (none: real).
    void set_clock(RunClock *clock) { clock_ = clock; }

    void resume(pid_t pid, Resume how, int signal) override;
    pid_t next_stop(int *status, bool block) override;
    char state(pid_t pid) override;
    SignalMasks signals(pid_t pid) override;
    bool fetch(pid_t pid, Regs &regs) override;
    bool store(pid_t pid, const Regs &regs) override;
    bool read(pid_t pid, std::uint64_t address, void *out, std::size_t size) override;
    bool write(pid_t pid, std::uint64_t address, const void *data, std::size_t size) override;

private:
    Tasks &tasks_;
    RunClock *clock_ = nullptr;
};

} // namespace velmo::emu

#endif
