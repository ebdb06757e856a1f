// velmogpio: the board's lines from the shell, one command per action.
#ifndef VELMO_TOOLS_VELMOGPIO_CLI_H
#define VELMO_TOOLS_VELMOGPIO_CLI_H

#include <csignal>
#include <cstdio>

// Runs one command line; writes results to out and messages to err. The
// exit statuses are velmo::cli's: 0 done, 1 the library refused an
// operation, 2 bad arguments (no port was touched).
int velmogpio_main(int argc, const char *const argv[], std::FILE *out, std::FILE *err);

// Says why the library refused the call that just failed; returns 1.
int velmogpio_failed(std::FILE *err);

// While one lives, SIGINT and SIGTERM ask a command that goes on until
// then (watch, claim) to stop, as gpiomon's do: it ends with status 0
// after what it was doing. Process-wide: the handlers of both signals,
// those before it put back at its end.
class StopOnSignals {
public:
    StopOnSignals();
    ~StopOnSignals();
    StopOnSignals(const StopOnSignals &) = delete;
    StopOnSignals &operator=(const StopOnSignals &) = delete;
    // Whether one of them has come since it was made.
    static bool requested();

private:
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
};

#endif
