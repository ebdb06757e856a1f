// How the tracer acts on the program's tasks: the kernel's side of a
// task, as ptrace shows it. The tracer and the run's clock (clock_calls.h)
// both hold stopped tasks and let them go; they let them go through this
// one interface, so that a task's every resume is in one place, and the
// run's clock, which must see each task go on, sees them all.
#ifndef VELMO_EMU_TASK_CONTROL_H
#define VELMO_EMU_TASK_CONTROL_H

#include <sys/types.h>

namespace velmo::emu {

class RunClock;
class Tasks;

// How a stopped task goes on.
enum class Resume {
    Continue,  // PTRACE_CONT: on with its code, the signal given delivered
    Listen,    // PTRACE_LISTEN: on in its group stop, stopped as without a tracer until SIGCONT
    ToCallEnd, // PTRACE_SYSCALL: runs the call it stopped at, and stops again at its end
};

class TaskControl {
public:
    virtual ~TaskControl() = default;

    // Lets a stopped task go on, how says how, with signal (0: none).
    virtual void resume(pid_t pid, Resume how, int signal) = 0;
};

// The tracer's own: ptrace, and the run's clock told of each resume.
class PtraceControl : public TaskControl {
public:
    explicit PtraceControl(Tasks &tasks) : tasks_(tasks) {}
    // clock: a board or virtual run's clock (none: real).
    void set_clock(RunClock *clock) { clock_ = clock; }

    void resume(pid_t pid, Resume how, int signal) override;

private:
    Tasks &tasks_;
    RunClock *clock_ = nullptr;
};

} // namespace velmo::emu

#endif
