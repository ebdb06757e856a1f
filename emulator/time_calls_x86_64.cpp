// The x86_64 numbers of the time calls, from the kernel's own table. Its
// time is 64-bit in every call: the *64 forms and the old select are
// i386's alone.
#include "emulator/time_calls.h"

#include <asm/unistd_64.h>

namespace velmo::emu {

constexpr TimeCalls kTimeCallsX86_64 = [] {
    TimeCalls n;
    n.clock_gettime = __NR_clock_gettime;
    n.gettimeofday = __NR_gettimeofday;
    n.time = __NR_time;
    n.nanosleep = __NR_nanosleep;
    n.clock_nanosleep = __NR_clock_nanosleep;
    n.alarm = __NR_alarm;
    n.setitimer = __NR_setitimer;
    n.timer_create = __NR_timer_create;
    n.timerfd_create = __NR_timerfd_create;
    return n;
}();

constexpr WaitCalls kWaitCallsX86_64 = [] {
    WaitCalls n;
    n.select = __NR_select;
    n.pselect6 = __NR_pselect6;
    n.poll = __NR_poll;
    n.ppoll = __NR_ppoll;
    n.epoll_wait = __NR_epoll_wait;
    n.epoll_pwait = __NR_epoll_pwait;
    n.epoll_pwait2 = __NR_epoll_pwait2;
    n.futex = __NR_futex;
    n.futex_waitv = __NR_futex_waitv;
    return n;
}();

} // namespace velmo::emu
