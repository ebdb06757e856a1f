/*
 * Classifies a stopped call by its number in the chosen table as a wait the run's clock serves, a
 * wait left to the machine's clock, a wait with no timeout, or no wait. For a served wait it
 * records which argument holds the timeout, its unit and field width, whether it is absolute, and
 * whether the kernel writes back the rest. Only the futex calls look at their arguments.
 */
#include "emulator/time_calls.h"

#include <linux/futex.h>

namespace velmo::emu {

WaitForm wait_form(bool i386, std::uint32_t nr, const std::uint64_t *args)
{
    const WaitCalls &n = i386 ? kWaitCallsI386 : kWaitCallsX86_64;
    // On x86_64 every timeval and timespec is 64-bit; on i386 only the *_time64 forms are.
    const bool long64 = !i386;
    WaitForm f;
    auto timed = [&f](const char *name, int arg, WaitForm::Timeout timeout, bool wide, bool remaining) {
        f.kind = WaitForm::Kind::Timed;
        f.name = name;
        f.arg = arg;
        f.timeout = timeout;
        f.wide = wide;
        f.remaining = remaining;
    };
    auto named = [&f](const char *name) {
        f.kind = WaitForm::Kind::Named;
        f.name = name;
    };
    using T = WaitForm::Timeout;
    if (is_call(nr, n.select)) {
        timed("select", 4, T::Timeval, long64, true);
    } else if (is_call(nr, n.old_select)) {
        named("select (its old form, arguments in a block)");
    } else if (is_call(nr, n.pselect6) || is_call(nr, n.pselect6_64)) {
        timed("pselect6", 4, T::Timespec, long64 || is_call(nr, n.pselect6_64), true);
    } else if (is_call(nr, n.poll)) {
        // poll's timeout is an int of milliseconds in argument 2, and nothing is written back.
        timed("poll", 2, T::Ms, true, false);
    } else if (is_call(nr, n.ppoll) || is_call(nr, n.ppoll64)) {
        timed("ppoll", 2, T::Timespec, long64 || is_call(nr, n.ppoll64), true);
    } else if (is_call(nr, n.epoll_wait) || is_call(nr, n.epoll_pwait)) {
        timed(is_call(nr, n.epoll_wait) ? "epoll_wait" : "epoll_pwait", 3, T::Ms, true, false);
    } else if (is_call(nr, n.epoll_pwait2)) {
        timed("epoll_pwait2", 3, T::Timespec, true, false);
    } else if (is_call(nr, n.futex) || is_call(nr, n.futex64)) {
        const auto op = static_cast<std::uint32_t>(args[1]);
        // Dropping the two flags leaves the bare command, so a private, realtime FUTEX_WAIT_BITSET
        // still matches FUTEX_WAIT_BITSET.
        const std::uint32_t cmd = op & ~static_cast<std::uint32_t>(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
        const bool wide = long64 || is_call(nr, n.futex64);
        // Any other futex command stays Untimed; the branches below overwrite this.
        f.kind = WaitForm::Kind::Untimed;
        if (cmd == FUTEX_WAIT) { // a span, whatever the clock
            timed("futex", 3, T::Timespec, wide, false);
            f.futex = true;
        } else if (cmd == FUTEX_WAIT_BITSET) {
            timed("futex", 3, T::Timespec, wide, false);
            f.futex = true;
            f.absolute = true;
            f.realtime = (op & FUTEX_CLOCK_REALTIME) != 0;
        } else if (args[3] != 0 && cmd == FUTEX_LOCK_PI) {
            named("futex FUTEX_LOCK_PI");
        } else if (args[3] != 0 && cmd == FUTEX_LOCK_PI2) {
            named("futex FUTEX_LOCK_PI2");
        } else if (args[3] != 0 && cmd == FUTEX_WAIT_REQUEUE_PI) {
            named("futex FUTEX_WAIT_REQUEUE_PI");
        }
    } else if (is_call(nr, n.futex_waitv)) {
        f.kind = WaitForm::Kind::Untimed;
        // futex_waitv's timeout pointer is argument 3 too; a null one leaves the call Untimed.
        if (args[3] != 0) {
            named("futex_waitv");
        }
    }
    return f;
}

} // namespace velmo::emu
