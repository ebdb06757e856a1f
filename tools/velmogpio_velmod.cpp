// velmogpio claim and velmogpio info. A claim is the library's own
// (VelmoGPIOClaim), held as long as the command runs; info asks velmod on
// a connection of its own, since only velmod knows the holders.
#include "tools/velmogpio_velmod.h"

#include "library/VELMOGPIOLib.h"
#include "library/velmod_client.h"
#include "toolkit/cli.h"
#include "toolkit/clock.h"
#include "tools/velmogpio_cli.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <sstream>

#include <unistd.h>

namespace {

using velmo::cli::kExitFailed;
using velmo::cli::kExitOk;
using velmo::cli::Usage;

} // namespace

// Claims each named line through VelmoGPIOClaim, prints "claimed" and the lines once all are held,
// then waits for SIGINT, SIGTERM or the timeout. Each line it got is released before it returns.
// The status is the first refusal; a failed release only counts when nothing failed before it.
int velmogpio_claim(const std::vector<std::string> &args, std::FILE *out, std::FILE *err)
{
    velmo::cli::Lines lines;
    // -1 means no --timeout was given, so the hold lasts until a signal.
    std::int64_t timeout_ns = -1;
    velmo::cli::Words words(args);
    while (!words.empty()) {
        std::string value;
        if (words.value("--timeout", value)) {
            timeout_ns = velmo::cli::parse_timeout("--timeout", value);
        } else if (words.peek().rfind("--", 0) == 0) {
            throw Usage{"claim has no option " + words.peek().substr(0, words.peek().find('='))};
        } else {
            lines.add(words.take());
        }
    }
    // This is checked before StopOnSignals is made, so a usage error changes no signal handler and
    // no port.
    if (lines.list().empty()) {
        throw Usage{"claim needs at least one LINE"};
    }
    // SIGINT and SIGTERM end the hold; they are caught before the first
    // claim, so that one that comes at once still releases.
    const StopOnSignals signals;

    int status = kExitOk;
    std::vector<int> held;
    // The loop stops at the first refusal, so held lists only the lines claimed before it, and the
    // release loop gives those back.
    for (int line : lines.list()) {
        if (VelmoGPIOClaim(line) != 0) {
            status = velmogpio_failed(err);
            break;
        }
        held.push_back(line);
    }
    if (status == kExitOk) {
        std::string text = "claimed";
        for (int line : held) {
            text += " " + std::to_string(line);
        }
        std::fprintf(out, "%s\n", text.c_str());
        // The line is flushed before the wait, so a reader on a pipe sees "claimed" while the
        // lines are still held.
        std::fflush(out);
        // A negative timeout gives INT64_MAX, which the clock never reaches, so only a signal ends
        // the wait.
        const std::int64_t deadline = timeout_ns < 0 ? INT64_MAX : velmo::toolkit::monotonic_ns() + timeout_ns;
        while (!StopOnSignals::requested() && velmo::toolkit::monotonic_ns() < deadline) {
            const std::int64_t left = deadline - velmo::toolkit::monotonic_ns();
            // Each sleep lasts at most 100 ms, so a signal is noticed within about 0.1 s. Near the
            // deadline it sleeps only what is left: with 30 ms to go, it sleeps 30 ms.
            const timespec t = velmo::toolkit::to_timespec(left < 100000000 ? left : 100000000);
            nanosleep(&t, nullptr);
        }
    }
    for (int line : held) {
        // Every held line is released even after a failure. Only the first error sets the status,
        // so a refused claim stays the one reported.
        if (VelmoGPIORelease(line) != 0 && status == kExitOk) {
            status = velmogpio_failed(err);
        }
    }
    return status;
}

int velmogpio_info(const std::vector<std::string> &args, std::FILE *out, std::FILE *err)
{
    if (!args.empty()) {
        throw Usage{"info takes no argument, not '" + args[0] + "'"};
    }
    char path[128];
    // Nonzero means no velmod socket could be named; nothing has been opened yet.
    if (velmod_socket(path, sizeof path) != 0) {
        velmo::cli::say("velmogpio",
                        "info asks velmod, and none is there (no socket " VELMOD_DEFAULT_SOCKET
                        ", and VELMO_BROKER names none)",
                        err);
        return kExitFailed;
    }
    char text[VELMOD_LINE_MAX];
    int fd = -1;
    if (velmod_open(path, &fd, text, sizeof text) != VELMOD_DONE) {
        velmo::cli::say("velmogpio", text, err);
        return kExitFailed;
    }
    const int result = velmod_ask(fd, path, "info", text, sizeof text);
    // The descriptor is closed before the answer is checked, so neither the failure path nor the
    // success path keeps it.
    close(fd);
    if (result != VELMOD_DONE) {
        velmo::cli::say("velmogpio", text, err);
        return kExitFailed;
    }
    // "LINE:DIR:LEVEL:PID/NAME:SAFE" eight times; "-" for no holder, no
    // safe level.
    std::fputs("LINE DIR LEVEL SAFE HOLDER\n", out);
    std::istringstream fields(text);
    std::string field;
    while (fields >> field) {
        std::vector<std::string> parts;
        std::istringstream in(field);
        std::string part;
        while (std::getline(in, part, ':')) {
            parts.push_back(part);
        }
        // A field without exactly five parts ends with status 1, after the header and any earlier
        // rows were already printed.
        if (parts.size() != 5) {
            velmo::cli::say("velmogpio", "velmod answered info with '" + field + "', which this velmogpio cannot read",
                            err);
            return kExitFailed;
        }
        std::string holder = parts[3];
        // "1234/flash" becomes "pid 1234 (flash)"; "-" has no slash and is printed as it is.
        if (const std::size_t slash = holder.find('/'); slash != std::string::npos) {
            holder = "pid " + holder.substr(0, slash) + " (" + holder.substr(slash + 1) + ")";
        }
        // SAFE is printed before HOLDER, though it comes last in the field, to match the header.
        std::fprintf(out, "%-4s %-3s %-5s %-4s %s\n", parts[0].c_str(), parts[1].c_str(), parts[2].c_str(),
                     parts[4].c_str(), holder.c_str());
    }
    return kExitOk;
}
