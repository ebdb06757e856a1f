// velmo-emu as a supervisor: SIGTERM and SIGHUP sent to velmo-emu (by a
// closed terminal, timeout(1), a service manager) are passed on to the
// program, which may end as it would without velmo-emu (its handler drives
// its lines low, say), and velmo-emu stays to report how it ended. A second
// one, or no end within kGraceSeconds, ends the program with SIGKILL.
//
// Process-wide: supervise() installs this process's handlers of SIGTERM,
// SIGHUP and SIGALRM, for the rest of its life, and the first signal
// passed on arms alarm(2). One Supervisor per process, Supervisor::one():
// a signal handler reaches nothing but static storage, and a process has
// one set of handlers.
#ifndef VELMO_EMU_SUPERVISE_H
#define VELMO_EMU_SUPERVISE_H

#include <csignal>
#include <ctime>

#include <sys/types.h>

namespace velmo::emu {

// How long the program has to end after the signal passed on to it.
constexpr unsigned kGraceSeconds = 10;
// A repeat sooner than this after the first is the same request, sent to
// velmo-emu and to its process group (as timeout(1) does), not a second.
constexpr long kRepeatMs = 500;

class Supervisor {
public:
    // This process's supervisor.
    static Supervisor &one() { return one_; }

    Supervisor(const Supervisor &) = delete;
    Supervisor &operator=(const Supervisor &) = delete;

    // From now on, SIGTERM and SIGHUP go to program.
    void supervise(pid_t program);
    // Has the program been killed for not ending in time? Then the tracer
    // ends every task of it.
    bool kills() const { return kill_ != 0; }

private:
    Supervisor() = default;

    // The handlers: only async-signal-safe calls (kill, alarm, clock_gettime).
    static void on_request(int signal);
    static void on_alarm(int signal);
    void end_program();

    static Supervisor one_;

    volatile sig_atomic_t program_ = 0;
    volatile sig_atomic_t passed_on_ = 0; // a signal has gone to the program
    volatile sig_atomic_t kill_ = 0;
    timespec first_{}; // when it went
};

} // namespace velmo::emu

#endif
