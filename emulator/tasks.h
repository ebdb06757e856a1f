// The program's tasks (its threads, in every process), each one Task: all
// the tracer keeps of it, as strace keeps a tcb. A Task is made in one
// place (Tasks::add, when the tracer first hears of the task) and ends in
// one place (Tasks::ended, at its exit), and what it owns ends with it.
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

#include "emulator/run_clock.h"
#include "sim/grants.h"

#include <functional>
#include <map>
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

struct Task {
    TaskState state = TaskState::Announced;
    velmo::sim::Grants grants; // the ports it may touch
    TaskClock clock;           // what a board run's clock keeps of it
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
    // A known task's grants.
    velmo::sim::Grants &grants(pid_t pid) { return tasks_.at(pid).grants; }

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

private:
    static Release go_on(bool group_stop) { return group_stop ? Release::Listen : Release::Resume; }
    // The one place a Task is made.
    Task &add(pid_t pid);

    std::map<pid_t, Task> tasks_;
    std::unordered_set<pid_t> reaped_; // ended before their creator named them
};

} // namespace velmo::emu

#endif
