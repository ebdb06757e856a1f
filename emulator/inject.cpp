/*
 * Makes system calls inside a stopped, traced task by writing a system-call instruction at its
 * program counter and single-stepping over it. start() steps the task out of its stop, saves its
 * registers and the code word at its pc, then writes the instruction; each call() loads the saved
 * registers with a number and arguments and steps once; finish() puts back the word and registers
 * and sends again the signals gathered while stepping.
 */
#include "emulator/inject.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmo::emu {

namespace {

constexpr int kTries = 64; // steps lost to signals before the task is given up

} // namespace

bool poke_code_byte(pid_t pid, std::uint64_t address, std::uint8_t value)
{
    const std::uint64_t aligned = address & ~static_cast<std::uint64_t>(sizeof(long) - 1);
    void *const at = reinterpret_cast<void *>(static_cast<std::uintptr_t>(aligned));
    // PEEKDATA returns the word itself, so a word of -1 is an error only when errno was set;
    // clearing it first tells the two apart.
    errno = 0;
    const long word = ptrace(PTRACE_PEEKDATA, pid, at, nullptr);
    if (errno != 0) {
        return false;
    }
    unsigned char bytes[sizeof(long)];
    std::memcpy(bytes, &word, sizeof word);
    // For address 0x1003 and an 8-byte long, aligned is 0x1000 and only byte 3 changes; the other
    // seven are written back as read.
    bytes[address - aligned] = value;
    long changed = 0;
    std::memcpy(&changed, bytes, sizeof changed);
    return ptrace(PTRACE_POKEDATA, pid, at, reinterpret_cast<void *>(changed)) == 0;
}

// One instruction of the task, and its stop: a signal that stops it
// first is kept for finish(), and the step tried again.
bool Injector::step()
{
    for (int tries = 0; tries < kTries; ++tries) {
        if (ptrace(PTRACE_SINGLESTEP, pid_, nullptr, nullptr) != 0) {
            return false;
        }
        int status = 0;
        pid_t got = -1;
        do {
            got = waitpid(pid_, &status, __WALL);
        } while (got < 0 && errno == EINTR);
        if (got != pid_) {
            return false;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            exited_ = status;
            return false;
        }
        if (!WIFSTOPPED(status)) {
            continue;
        }
        const int signal = WSTOPSIG(status);
        // A plain single-step trap has nothing above the stop signal; an event stop (seccomp,
        // exec) puts its event in status >> 16.
        if (signal == SIGTRAP && (static_cast<unsigned>(status) >> 16) == 0) {
            return true;
        }
        // Only signal-delivery stops are kept; event stops carry no signal to deliver again.
        if ((static_cast<unsigned>(status) >> 16) == 0 && signal != SIGTRAP) {
            signals_.push_back(signal);
        }
        Regs now;
        if (!now.fetch(pid_)) {
            return false;
        }
        // Before start() has written the instruction, every stop but the trap is stepped again.
        if (written_ && now.pc() != pc_) {
            return true; // the call was made before the signal's stop
        }
    }
    return false;
}

bool Injector::start()
{
    if (!step() || !saved_.fetch(pid_)) {
        failed_ = true;
        return false;
    }
    pc_ = saved_.pc();
    errno = 0;
    word_ = static_cast<unsigned long>(
        ptrace(PTRACE_PEEKDATA, pid_, reinterpret_cast<void *>(static_cast<std::uintptr_t>(pc_)), nullptr));
    if (errno != 0) {
        failed_ = true;
        return false;
    }
    unsigned char bytes[sizeof(long)];
    std::memcpy(bytes, &word_, sizeof word_);
    bytes[0] = wide() ? 0x0F : 0xCD; // syscall, or int $0x80
    bytes[1] = wide() ? 0x05 : 0x80;
    long code = 0;
    std::memcpy(&code, bytes, sizeof code);
    if (ptrace(PTRACE_POKEDATA, pid_, reinterpret_cast<void *>(static_cast<std::uintptr_t>(pc_)),
               reinterpret_cast<void *>(code)) != 0) {
        failed_ = true;
        return false;
    }
    written_ = true;
    return true;
}

long Injector::call(std::uint32_t nr, std::initializer_list<std::uint64_t> args)
{
    if (failed_) {
        return -EIO;
    }
    Regs regs = saved_;
    // Every call reruns the one written instruction; all other registers come from the saved
    // state.
    regs.set_pc(pc_);
    regs.set_call_number(static_cast<long>(nr));
    int n = 0;
    for (const std::uint64_t arg : args) {
        regs.set_arg(false, n++, arg);
    }
    Regs after;
    // Once failed, every later call returns -EIO without touching the task.
    if (!regs.store(pid_) || !step() || !after.fetch(pid_)) {
        failed_ = true;
        return -EIO;
    }
    return after.result(false);
}

void Injector::forget(int signal)
{
    for (auto it = signals_.begin(); it != signals_.end(); ++it) {
        if (*it == signal) {
            // One copy per forget(): a signal recorded twice is still sent once.
            signals_.erase(it);
            return;
        }
    }
}

void Injector::finish()
{
    // A task that has ended has no code or registers left to restore.
    if (exited_ != 0) {
        return;
    }
    if (written_) {
        ptrace(PTRACE_POKEDATA, pid_, reinterpret_cast<void *>(static_cast<std::uintptr_t>(pc_)),
               reinterpret_cast<void *>(word_));
    }
    saved_.store(pid_);
    for (const int signal : signals_) {
        syscall(SYS_tgkill, pid_, pid_, signal);
    }
}

} // namespace velmo::emu
