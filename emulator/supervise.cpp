/*
 * Passes the first SIGTERM or SIGHUP on to the supervised program and arms an alarm. The alarm, or
 * a later request at least kRepeatMs after the first, sends SIGKILL and sets the flag kills()
 * reads. The handlers touch only the static one_, which supervise() fills before installing them.
 */
#include "emulator/supervise.h"

#include <cerrno>

#include <unistd.h>

namespace velmo::emu {

namespace {

long ms_since(const timespec &then)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 1.9 s to 2.1 s gives 1000 - 800 = 200 ms.
    return (now.tv_sec - then.tv_sec) * 1000L + (now.tv_nsec - then.tv_nsec) / 1000000L;
}

} // namespace

Supervisor Supervisor::one_;

void Supervisor::supervise(pid_t program)
{
    program_ = program;
    struct sigaction action {};
    // Each handler runs with all three signals blocked, so neither handler interrupts the other
    // while it changes one_.
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGHUP);
    sigaddset(&action.sa_mask, SIGALRM);
    action.sa_flags = SA_RESTART; // the kill wakes the tracer with an event
    action.sa_handler = on_request;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    action.sa_handler = on_alarm;
    sigaction(SIGALRM, &action, nullptr);
}

void Supervisor::end_program()
{
    kill_ = 1;
    kill(static_cast<pid_t>(program_), SIGKILL);
}

void Supervisor::on_request(int signal)
{
    const int saved = errno;
    if (one_.passed_on_ == 0) {
        one_.passed_on_ = 1;
        clock_gettime(CLOCK_MONOTONIC, &one_.first_);
        kill(static_cast<pid_t>(one_.program_), signal);
        alarm(kGraceSeconds);
    } else if (ms_since(one_.first_) >= kRepeatMs) {
        one_.end_program();
    }
    errno = saved;
}

void Supervisor::on_alarm(int)
{
    const int saved = errno;
    one_.end_program();
    errno = saved;
}

} // namespace velmo::emu
