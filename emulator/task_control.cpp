#include "emulator/task_control.h"

#include "emulator/run_clock.h"
#include "emulator/tasks.h"

#include <sys/ptrace.h>

namespace velmo::emu {

void PtraceControl::resume(pid_t pid, Resume how, int signal)
{
    // ESRCH: the task was killed meanwhile; its exit comes from waitpid.
    switch (how) {
    case Resume::Continue:
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(signal)));
        break;
    case Resume::Listen: ptrace(PTRACE_LISTEN, pid, nullptr, nullptr); break;
    case Resume::ToCallEnd:
        ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(signal)));
        break;
    }
    Task *const task = tasks_.find(pid);
    if (clock_ != nullptr && task != nullptr) {
        clock_->task_resumed(task->clock);
    }
}

} // namespace velmo::emu
