// The time calls as the kernel reads them, in both call tables the run's
// clock serves (x86_64 and i386): their numbers, and where a timed wait
// keeps its timeout and what that timeout means (clock_calls.h serves
// them).
#ifndef VELMO_EMU_TIME_CALLS_H
#define VELMO_EMU_TIME_CALLS_H

#include "emulator/calls.h"

#include <cstdint>

namespace velmo::emu {

// One call table's numbers for the time calls (kNoCall where it has none),
// filled by name as the call tables of calls.h are.
struct TimeCalls {
    std::uint32_t clock_gettime = kNoCall;
    std::uint32_t clock_gettime64 = kNoCall;
    std::uint32_t gettimeofday = kNoCall;
    std::uint32_t time = kNoCall;
    std::uint32_t nanosleep = kNoCall;
    std::uint32_t clock_nanosleep = kNoCall;
    std::uint32_t clock_nanosleep64 = kNoCall;
    std::uint32_t alarm = kNoCall;
    std::uint32_t setitimer = kNoCall;
    std::uint32_t timer_create = kNoCall;
    std::uint32_t timerfd_create = kNoCall;
};
extern const TimeCalls kTimeCallsX86_64;
extern const TimeCalls kTimeCallsI386;

// One call table's numbers for the calls that wait with a timeout.
struct WaitCalls {
    std::uint32_t select = kNoCall;     // x86_64 select, i386 _newselect
    std::uint32_t old_select = kNoCall; // i386 select: its arguments in a block
    std::uint32_t pselect6 = kNoCall;
    std::uint32_t pselect6_64 = kNoCall;
    std::uint32_t poll = kNoCall;
    std::uint32_t ppoll = kNoCall;
    std::uint32_t ppoll64 = kNoCall;
    std::uint32_t epoll_wait = kNoCall;
    std::uint32_t epoll_pwait = kNoCall;
    std::uint32_t epoll_pwait2 = kNoCall;
    std::uint32_t futex = kNoCall;
    std::uint32_t futex64 = kNoCall;
    std::uint32_t futex_waitv = kNoCall;
};
extern const WaitCalls kWaitCallsX86_64;
extern const WaitCalls kWaitCallsI386;

// Is nr a table's call, one it has?
constexpr bool is_call(std::uint32_t nr, std::uint32_t call)
{
    return call != kNoCall && nr == call;
}

// What a call's timeout is, as the kernel reads it.
struct WaitForm {
    enum class Kind {
        None,    // not a call that waits
        Untimed, // one with no timeout: the kernel runs it
        Named,   // a timed wait left to the machine's clock: name says which
        Timed,   // served on the run's clock
    };
    enum class Timeout {
        Ms,       // an int of milliseconds, in the argument itself
        Timeval,  // a pointer to a timeval
        Timespec, // a pointer to a timespec
    };
    Kind kind = Kind::None;
    const char *name = "";
    int arg = 0; // which argument holds the timeout
    Timeout timeout = Timeout::Ms;
    bool wide = true;       // the struct's fields are 64-bit
    bool absolute = false;  // a time on a clock (futex), not a span
    bool realtime = false;  // absolute on CLOCK_REALTIME, else monotonic
    bool remaining = false; // the kernel writes back what is left
    bool futex = false;     // ETIMEDOUT at the timeout, else 0
};
// Reads a call's number and arguments (i386: each its low 32 bits).
WaitForm wait_form(bool i386, std::uint32_t nr, const std::uint64_t *args);

} // namespace velmo::emu

#endif
