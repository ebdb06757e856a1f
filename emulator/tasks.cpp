/*
 * Keeps each traced task's Task in a map ordered by thread ID, and settles a new task's grants and
 * release whichever comes first: its creator's event (created) or its own first stop (first_stop).
 * Whichever of the two comes second releases a held task. exec moves a Task to its new ID, and
 * ended drops it.
 */
#include "emulator/tasks.h"

#include <algorithm>

namespace velmo::emu {

Task &Tasks::add(pid_t pid)
{
    // emplace leaves an existing entry untouched and returns it, so add on a known pid keeps its
    // state and grants.
    return tasks_.emplace(pid, Task{}).first->second;
}

void Tasks::add_first(pid_t pid)
{
    add(pid).state = TaskState::Running;
}

Task *Tasks::find(pid_t pid)
{
    const auto found = tasks_.find(pid);
    return found == tasks_.end() ? nullptr : &found->second;
}

bool Tasks::started(pid_t pid) const
{
    const auto task = tasks_.find(pid);
    return task != tasks_.end() && task->second.state != TaskState::Announced;
}

TaskState Tasks::state(pid_t pid) const
{
    const auto task = tasks_.find(pid);
    return task == tasks_.end() ? TaskState::Announced : task->second.state;
}

bool Tasks::created(pid_t creator, pid_t child, Release &release)
{
    release = Release::Keep;
    // The child ended before this event named it: its reaped_ mark is used up and nothing is made.
    if (reaped_.erase(child) != 0) {
        return false;
    }
    const Task *const maker = find(creator);
    // An unknown creator passes on no grants.
    const velmo::sim::Grants inherited = maker != nullptr ? maker->grants : velmo::sim::Grants{};
    Task *const found = find(child);
    if (found == nullptr) {
        add(child).grants = inherited;
        return true;
    }
    Task &task = *found;
    // A task already Announced or Running keeps its grants; only a held one takes them now and
    // goes on, by Listen when its first stop was a group stop.
    if (task.state == TaskState::Held || task.state == TaskState::HeldInGroupStop) {
        task.grants = inherited;
        release = go_on(task.state == TaskState::HeldInGroupStop);
        task.state = TaskState::Running;
    }
    return true;
}

Release Tasks::first_stop(pid_t pid, bool group_stop)
{
    Task *const named = find(pid);
    Task &task = named != nullptr ? *named : add(pid);
    // A task its creator already named goes straight on.
    if (named == nullptr) {
        // Its creator is stopped at the clone until its event names the new
        // task; meanwhile its grants are what they were at the clone. When
        // no task holds any, that is what the new one gets.
        const bool any =
            std::any_of(tasks_.begin(), tasks_.end(), [](const auto &entry) { return entry.second.grants.any(); });
        if (any) {
            task.state = group_stop ? TaskState::HeldInGroupStop : TaskState::Held;
            return Release::Keep;
        }
    }
    task.state = TaskState::Running;
    return go_on(group_stop);
}

void Tasks::exec(pid_t pid, pid_t former)
{
    if (former == pid) {
        return;
    }
    const auto found = tasks_.find(former);
    if (found != tasks_.end()) {
        // Example: thread 105 of process 100 runs execve and becomes 100; 105's Task replaces
        // whatever 100 had.
        Task moved = std::move(found->second);
        tasks_.erase(found);
        moved.clock.schedstat.reset(); // it named the thread by its former ID
        tasks_.erase(pid);
        tasks_.emplace(pid, std::move(moved));
    }
}

void Tasks::ended(pid_t pid)
{
    // A task not in the map has not been named yet; remembering it lets created() ignore the late
    // event.
    if (tasks_.erase(pid) == 0) {
        reaped_.insert(pid);
    }
}

std::vector<std::pair<pid_t, Release>> Tasks::release_orphans(const std::function<bool(pid_t)> &creator_gone)
{
    std::vector<std::pair<pid_t, Release>> released;
    for (auto &[pid, task] : tasks_) {
        const bool held = task.state == TaskState::Held || task.state == TaskState::HeldInGroupStop;
        if (held && creator_gone(pid)) {
            // go_on reads the state before it is set to Running on the next line.
            released.emplace_back(pid, go_on(task.state == TaskState::HeldInGroupStop));
            task.state = TaskState::Running;
        }
    }
    return released;
}

std::vector<pid_t> Tasks::pids() const
{
    std::vector<pid_t> all;
    // The map's order makes the list ascending by thread ID.
    all.reserve(tasks_.size());
    for (const auto &entry : tasks_) {
        all.push_back(entry.first);
    }
    return all;
}

} // namespace velmo::emu
