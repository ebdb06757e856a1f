// System calls made in a stopped task of the program as if by its own
// code: velmo-emu's way to map the agent and its region into a program
// (agent.h), as a debugger calls a function in the program it debugs.
//
// The task is stepped one instruction out of the stop it is in (an exec's
// stop is still inside execve, whose result the kernel writes last), then
// each call is a system-call instruction written at its program counter
// and stepped over; finish() puts back the code and the registers. A
// signal that comes meanwhile is sent again at finish(); an end of the
// task (SIGKILL) is kept in exited() for the tracer's loop.
#ifndef VELMO_EMU_INJECT_H
#define VELMO_EMU_INJECT_H

#include "emulator/regs.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

#include <sys/types.h>

namespace velmo::emu {

class Injector {
public:
    explicit Injector(pid_t pid) : pid_(pid) {}
    Injector(const Injector &) = delete;
    Injector &operator=(const Injector &) = delete;

    // Steps the task out of its stop and saves its state: false when it
    // cannot be (gone, or ended: exited()).
    bool start();
    bool wide() const { return saved_.arch() == Arch::X86_64; }
    const Regs &regs() const { return saved_; }
    // The call nr (of the task's own architecture) with args: its result,
    // or -errno; failed() once the task could not be run.
    long call(std::uint32_t nr, std::initializer_list<std::uint64_t> args);
    bool failed() const { return failed_; }
    // A signal one of the calls brought on itself (ftruncate's SIGXFSZ
    // past the file size limit): not sent again.
    void forget(int signal);
    // The code and registers as they were, and the signals that came.
    void finish();

    // The task's wait status when it ended meanwhile (0: it did not).
    int exited() const { return exited_; }

private:
    bool step();

    pid_t pid_;
    Regs saved_;
    std::uint64_t pc_ = 0;
    unsigned long word_ = 0; // the code at pc_, as it was
    bool failed_ = false;
    bool written_ = false;
    int exited_ = 0;
    std::vector<int> signals_;
};

// One byte of the task's code, written as ptrace writes code (the page
// made the task's own copy): false when it cannot be.
bool poke_code_byte(pid_t pid, std::uint64_t address, std::uint8_t value);

} // namespace velmo::emu

#endif
