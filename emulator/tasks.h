// The program's tasks (its threads, in every process), each one Task: all
// the tracer keeps of it, as strace keeps a tcb: its port grants, what the
// run's clock keeps of it, and the stop in which the clock holds it. A
// Task is made in one place (Tasks::add, when the tracer first hears of
// the task) and ends in one place (Tasks::ended, at its exit), and what it
// owns ends with it.
//
// Its port grants are kept as the kernel keeps them: per thread, an I/O
// permission bitmap that a new task (thread, fork or vfork child alike)
// gets a copy of from its creator at the clone, that either may then
// change alone, and that execve keeps.
//
// The tracer learns of a new task twice, in either order: its creator's
// event names it, and it stops for the first time. Its grants are settled
// by the creator's event; a task that stops first is held until then,
// unless no task holds any grant (then it has none to inherit).
#ifndef VELMO_EMU_TASKS_H
#define VELMO_EMU_TASKS_H

#include "emulator/regs.h"
#include "emulator/run_clock.h"
#include "emulator/time_calls.h"
#include "sim/grants.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace velmo::emu {

// Where a task is in its life under the tracer.
enum class TaskState {
    Announced,       // named by its creator's event, grants settled; no first stop yet
    Held,            // stopped for the first time before it was named: kept so
    HeldInGroupStop, // the same, and that first stop was a group stop
    Running,         // named and past its first stop
};

// A stop in which the run's clock holds a task (clock_calls.h): a sleep
// until its deadline, or a timed wait between two of its tries.
struct HeldStop {
    std::int64_t deadline = 0;    // on the run's clock
    std::int64_t real_due = 0;    // board: the machine's monotonic time then
    std::uint64_t order = 0;      // the clock's count of holds when it was held
    std::uint64_t remaining = 0;  // where a relative sleep's rest goes (0: nowhere)
    bool wide = true;             // its timespec's fields are 64-bit
    bool probe = false;           // a timed wait, held between two runs of its call
    std::int64_t probe_due = 0;   // probe: the machine's monotonic time of the next
    std::uint64_t generation = 0; // probe: the clock's generation when it was held
    Regs regs;                    // stored as the task goes on
};

// A timed wait in progress, from its first stop to its end (clock_calls.h
// says how it is served).
struct TimedWait {
    WaitForm form;
    std::uint32_t nr = 0;
    std::uint64_t timeout = 0; // the program's timeout argument
    std::int64_t deadline = 0; // on the run's clock
    std::int64_t real_due = 0; // board: the machine's monotonic time then
    std::int64_t begun = 0;    // the run's clock at its start
    std::int64_t real_begun = 0;
    std::int64_t real_tried = 0; // the machine's time at the last try that found nothing
    bool i386 = false;           // an i386 call
    bool rewound = false;        // resumed to run the call again
    Regs entry;                  // at its first stop, as the program made it
};

struct Task {
    TaskState state = TaskState::Announced;
    velmo::sim::Grants grants;     // the ports it may touch
    TaskClock clock;               // what a board run's clock keeps of it
    std::optional<HeldStop> held;  // held by the run's clock
    std::optional<TimedWait> wait; // a timed wait on the run's clock
};

// What becomes of a task at its first stop.
enum class Release {
    Keep,   // it stays stopped (held, or not to be touched)
    Resume, // it goes on
    Listen, // it goes on in its group stop (stopped, as without a tracer)
};

class Tasks {
public:
    // The program's first task: running, with no grants.
    void add_first(pid_t pid);

    bool known(pid_t pid) const { return tasks_.count(pid) != 0; }
    // The task, or none when it is not (or no longer) the program's.
    Task *find(pid_t pid);
    // Has the task's first stop come? (Its later stops are events of its own.)
    bool started(pid_t pid) const;
    TaskState state(pid_t pid) const;
    // A task's grants. A task the tracer has not met (which no stop of
    // the kernel's should name) is made then, with none, as a new task is.
    velmo::sim::Grants &grants(pid_t pid) { return known(pid) ? tasks_.at(pid).grants : add(pid).grants; }

    // creator's fork, vfork or clone event names child. false when child
    // had already ended (nothing of it is kept); release says what
    // becomes of a held child.
    bool created(pid_t creator, pid_t child, Release &release);
    // A task's first stop, in a group stop or not.
    Release first_stop(pid_t pid, bool group_stop);
    // The thread former ran execve and now is pid, its process's first
    // thread (they differ when it was not the first): its Task goes with
    // it, and pid's own, if any, is gone.
    void exec(pid_t pid, pid_t former);
    // A task has ended: its Task, and all it holds, with it.
    void ended(pid_t pid);
    // Releases, with no grants, each held task whose creator will never
    // name it (creator_gone says so): the tasks and what becomes of each.
    std::vector<std::pair<pid_t, Release>> release_orphans(const std::function<bool(pid_t)> &creator_gone);

    // In the order of their thread IDs.
    std::vector<pid_t> pids() const;
    auto begin() { return tasks_.begin(); }
    auto end() { return tasks_.end(); }
    auto begin() const { return tasks_.begin(); }
    auto end() const { return tasks_.end(); }

private:
    static Release go_on(bool group_stop) { return group_stop ? Release::Listen : Release::Resume; }
    // The one place a Task is made.
    Task &add(pid_t pid);

    std::map<pid_t, Task> tasks_;
    std::unordered_set<pid_t> reaped_; // ended before their creator named them
};

} // namespace velmo::emu

#endif
