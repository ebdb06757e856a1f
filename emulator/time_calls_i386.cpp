// The i386 numbers of the time calls, from the kernel's own table: each
// clock call also in its 64-bit time form.
#include "emulator/time_calls.h"

#include <asm/unistd_32.h>

namespace velmo::emu {

constexpr TimeCalls kTimeCallsI386 = [] {
    TimeCalls n;
    n.clock_gettime = __NR_clock_gettime;
    n.clock_gettime64 = __NR_clock_gettime64;
    n.gettimeofday = __NR_gettimeofday;
    n.time = __NR_time;
    n.nanosleep = __NR_nanosleep;
    n.clock_nanosleep = __NR_clock_nanosleep;
    n.clock_nanosleep64 = __NR_clock_nanosleep_time64;
    n.alarm = __NR_alarm;
    n.setitimer = __NR_setitimer;
    n.timer_create = __NR_timer_create;
    n.timerfd_create = __NR_timerfd_create;
    return n;
}();

constexpr WaitCalls kWaitCallsI386 = [] {
    WaitCalls n;
    n.select = __NR__newselect;
    n.old_select = __NR_select;
    n.pselect6 = __NR_pselect6;
    n.pselect6_64 = __NR_pselect6_time64;
    n.poll = __NR_poll;
    n.ppoll = __NR_ppoll;
    n.ppoll64 = __NR_ppoll_time64;
    n.epoll_wait = __NR_epoll_wait;
    n.epoll_pwait = __NR_epoll_pwait;
    n.epoll_pwait2 = __NR_epoll_pwait2;
    n.futex = __NR_futex;
    n.futex64 = __NR_futex_time64;
    n.futex_waitv = __NR_futex_waitv;
    return n;
}();

} // namespace velmo::emu
