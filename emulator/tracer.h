// Runs a program under ptrace and serves its port access from the simulated
// board: the kernel never sees its ioperm/iopl calls, and each port
// instruction, which traps for want of access, is carried out on the board.
//
// The loop is one event at a time: next_event() waits for the next stop or
// end of a task and says what it is, dispatch() does what that event asks.
// Each task is one Task (tasks.h), made when the tracer first hears of it
// and ended at its exit. A task stopped goes on through one function,
// TaskControl::resume (task_control.h), whoever lets it go: the tracer, or
// the run's clock.
//
// Who waits. In a real run next_event() waits itself, waitpid(-1, ...,
// __WALL). In a board or virtual run the run's clock takes that wait over
// for the whole run: next_event() calls ClockCalls::wait (clock_calls.h)
// in its place, which returns only with the next stop or end, as waitpid
// does. Meanwhile the clock lets its sleepers go, tries held waits again,
// moves a virtual clock, and calls the pacer of velmo-test's scenario
// (RunClock::pace), which may end the run from there (end_now()). Such a
// wait blocks SIGCHLD in the whole process (Process-wide: task_control.h).
#ifndef VELMO_EMU_TRACER_H
#define VELMO_EMU_TRACER_H

#include "toolkit/fd.h"
#include "emulator/fast_path.h"
#include "emulator/launch.h"
#include "sim/ports.h"
#include "emulator/task_control.h"
#include "emulator/tasks.h"

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace velmo::emu {

class TraceFile;
class RunClock;
class ClockCalls;

class Tracer {
public:
    // show: print the board's show() on stderr after each write to a GPIO
    // register that changes what the lines show.
    Tracer(velmo::sim::Ports &ports, bool show);
    ~Tracer();
    Tracer(const Tracer &) = delete;
    Tracer &operator=(const Tracer &) = delete;

    // The trace that ports writes to: once a line of it could not be
    // written, the run ends (125).
    void set_trace(const TraceFile *trace) { trace_ = trace; }
    // A board or virtual clock: the program's clocks, sleeps and port
    // accesses on it (clock_calls.h). None (real): the machine's.
    void set_clock(RunClock *clock) { clock_ = clock; }
    // The program's standard descriptors, where they are not the tracer's
    // own (launch.h).
    void set_stdio(const ProgramStdio &stdio) { stdio_ = stdio; }
    // The fast path (fast_path.h): port accesses of the library's
    // primitives served in the program, with no stop. Off (--strict, a
    // board file): every access is a stop.
    // outs: the agent serves out too; not where a pacer watches the
    // lines (velmo-test), which must see each write as it is made.
    void set_fast(bool on, bool outs = true)
    {
        fast_.enable(on);
        fast_.set_outs(outs);
    }
    // A real run whose VCD or trace reads the run's clock: each access
    // the agent served is put on that clock at the time it was made.
    void set_stamp_clock(RunClock *clock)
    {
        stamp_clock_ = clock;
        fast_.set_stamps(clock != nullptr);
    }

    // Runs command (PROGRAM and its arguments) to the end and returns the
    // exit status velmo-emu ends with.
    int run(const std::vector<std::string> &command);
    // Ends the run from outside (velmo-test, at a scenario's end; --until):
    // every task is killed, now and as it shows up; run() returns once they
    // have all ended, with the program's status if it had ended by itself,
    // else 0 and nothing said of the SIGKILL.
    void end_now();

private:
    static constexpr int kGoOn = -1; // dispatch(): no status yet

    enum class EventKind {
        Exited,     // a task has ended
        PortCall,   // the filter stopped an ioperm or iopl
        CallEnd,    // a call resumed to its end has ended (a timed wait's try)
        Exec,       // a task has run execve
        NewTask,    // a task has created another (fork, vfork, clone)
        TaskStarts, // a new task's first stop
        PortFault,  // the kernel's SIGSEGV for a privileged instruction
        Signal,     // any other signal on its way to a task
        GroupStop,  // a task stopped by SIGSTOP, SIGTSTP, SIGTTIN or SIGTTOU
        Trap,       // a stop with nothing to serve (a group stop ended, ...)
        NoTasks,    // every task has ended
    };
    struct Event {
        EventKind kind = EventKind::NoTasks;
        pid_t pid = 0;
        int status = 0;          // the wait status
        int signal = 0;          // the stop's signal
        pid_t other = 0;         // NewTask: the new task; Exec: its thread ID before
        bool group_stop = false; // TaskStarts: it starts in a group stop
    };
    enum class Served { Yes, Fault, Unsupported, Lost };

    int start(const std::vector<std::string> &command);
    Event next_event();
    int dispatch(const Event &event);

    void on_exited(const Event &event);
    int on_port_call(pid_t pid);
    int on_exec(const Event &event);
    void on_new_task(pid_t creator, pid_t child);
    void on_task_starts(const Event &event);
    void clock_sees_stop(pid_t pid);
    int on_port_fault(pid_t pid);
    void on_signal(pid_t pid, int signal);
    int finish();
    void show_board();

    Served serve_port_instruction(pid_t pid, velmo::sim::Grants &grants);
    pid_t wait_real(int *status);
    bool replay(pid_t pid, std::uint16_t port, agent::Kind kind, std::uint8_t value, std::int64_t real_ns);
    std::uint32_t allowance();
    std::uint8_t grant_bits(pid_t pid);
    int access_lost();
    bool check_exec(pid_t pid);
    void release(pid_t pid, Release how);
    void release_orphans();
    bool creator_may_live(pid_t pid) const;
    void label(pid_t pid);
    bool trace_failed() const;
    int end_run();
    void kill_all();

    velmo::sim::Ports &ports_;
    bool show_;
    std::string shown_; // the board as --show last printed it
    const TraceFile *trace_ = nullptr;
    std::string program_;
    bool x32_ = false;                  // the kernel runs x32 calls
    pid_t main_ = 0;                    // the program's first task
    bool started_ = false;              // the program has been exec'd
    int final_status_ = -1;             // the program's wait status
    velmo::toolkit::UniqueFd report_;   // the child's word on why it could not start
    std::shared_ptr<void> child_start_; // what the child reads until its exec
    Tasks tasks_;
    PtraceControl control_{tasks_}; // every resume of a task goes through it
    bool many_tasks_ = false;       // more than one task has run: lines are labelled
    bool ending_ = false;           // end_now(): every task is killed
    pid_t labelled_ = 0;
    RunClock *clock_ = nullptr;
    RunClock *stamp_clock_ = nullptr;
    std::unique_ptr<ClockCalls> clock_calls_;
    ProgramStdio stdio_;
    FastPath fast_{ports_};
    bool fast_lost_ = false; // a replay of the fast path's log was lost
    bool sigchld_blocked_ = false;
};

} // namespace velmo::emu

#endif
