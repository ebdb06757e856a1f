/*
 * Implements TaskControl with the kernel's own interfaces: ptrace to resume, waitpid over every
 * traced thread for stops, /proc text for state and signal masks, and process_vm_readv/writev for
 * memory. Each resume is also reported to the run's clock, when one is set, through the resumed
 * task's TaskClock in tasks_.
 */
#include "emulator/task_control.h"

#include "emulator/regs.h"
#include "emulator/run_clock.h"
#include "emulator/tasks.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>

namespace velmo::emu {

void PtraceControl::resume(pid_t pid, Resume how, int signal)
{
    // ESRCH: the task was killed meanwhile; its exit comes from waitpid.
    void *const data = reinterpret_cast<void *>(static_cast<long>(signal));
    switch (how) {
    case Resume::Continue: ptrace(PTRACE_CONT, pid, nullptr, data); break;
    case Resume::Listen: ptrace(PTRACE_LISTEN, pid, nullptr, nullptr); break;
    case Resume::ToCallEnd: ptrace(PTRACE_SYSCALL, pid, nullptr, data); break;
    }
    Task *const task = tasks_.find(pid);
    // No clock (a real run) or a pid missing from tasks_ leaves the clock untouched.
    if (clock_ != nullptr && task != nullptr) {
        clock_->task_resumed(task->clock);
    }
}

pid_t PtraceControl::next_stop(int *status, bool block)
{
    // __WALL also reports clone-made threads, not only child processes; with WNOHANG, 0 means no
    // task has changed yet.
    return waitpid(-1, status, block ? __WALL : __WALL | WNOHANG);
}

char PtraceControl::state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The state follows the command's name, in parentheses that the name
    // itself may hold.
    const std::size_t paren = text.rfind(')');
    // For "123 (a) b) S 1 ..." the last ')' is the name's, and two characters on is 'S'; an
    // unreadable or short file gives 0.
    return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : 0;
}

SignalMasks PtraceControl::signals(pid_t pid)
{
    SignalMasks m;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        // Every field read here is hex after the colon, and strtoull skips the tab before it.
        const unsigned long long mask = std::strtoull(line.c_str() + colon + 1, nullptr, 16);
        // SigPnd is the thread's own pending set and ShdPnd the process's shared one; pending
        // holds either. rfind at 0 is a prefix test.
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            m.pending |= mask;
        } else if (line.rfind("SigBlk:", 0) == 0) {
            m.blocked = mask;
        } else if (line.rfind("SigIgn:", 0) == 0) {
            m.ignored = mask;
        } else if (line.rfind("SigCgt:", 0) == 0) {
            m.caught = mask;
        }
    }
    return m;
}

bool PtraceControl::fetch(pid_t pid, Regs &regs)
{
    return regs.fetch(pid);
}

bool PtraceControl::store(pid_t pid, const Regs &regs)
{
    return regs.store(pid);
}

bool PtraceControl::read(pid_t pid, std::uint64_t address, void *out, std::size_t size)
{
    // Address 0 and addresses wider than this process's pointers are refused before any call.
    if (address == 0 || address > UINTPTR_MAX) {
        return false;
    }
    iovec local{out, size};
    iovec remote{reinterpret_cast<void *>(static_cast<std::uintptr_t>(address)), size};
    // A partial transfer, such as one crossing into an unmapped page, counts as failure.
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool PtraceControl::write(pid_t pid, std::uint64_t address, const void *data, std::size_t size)
{
    if (address == 0 || address > UINTPTR_MAX) {
        return false;
    }
    iovec local{const_cast<void *>(data), size};
    iovec remote{reinterpret_cast<void *>(static_cast<std::uintptr_t>(address)), size};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

void block_child_signal(bool &blocked)
{
    if (blocked) {
        return;
    }
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    // Never unblocked again, so later SIGCHLDs stay pending until sigtimedwait takes them.
    sigprocmask(SIG_BLOCK, &chld, nullptr);
    blocked = true;
}

void await_child_signal(std::int64_t ns)
{
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    const timespec timeout{static_cast<time_t>(ns / kNsPerS), static_cast<long>(ns % kNsPerS)};
    // A timeout, a taken SIGCHLD and an interruption all just return alike; the caller then looks
    // with next_stop.
    sigtimedwait(&chld, nullptr, &timeout);
}

} // namespace velmo::emu
