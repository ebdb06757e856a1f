/*
 * Turns velmo-emu's command line into an Options. parse_options walks the words with
 * velmo::cli::Words, taking options until the first word that is not one, then drops an optional
 * "--" and keeps the rest as the command. Any Usage thrown along the way, by the checks here or by
 * the helpers called, is caught once at the end and becomes a false return with its text in error.
 * Rules that join two options are checked only after the loop, so they hold whatever order the
 * options came in. kUsage is the help text, and kProgram ties it to the program's name and its
 * refusal status.
 */
#include "emulator/options.h"

#include "sim/board.h"

namespace velmo::emu {

// The defaults stated here (1us for --port-time, 0x500, the epoch) are plain text, so a change to
// Options' initial values needs the same change here.
const char kUsage[] =
    "usage: velmo-emu [--trace FILE] [--vcd FILE] [--board FILE] [--show] [--line N=0|1]... [--base PORT] [--deny]\n"
    "                 [--clock real|board|virtual] [--port-time TIME] [--epoch SECONDS] [--trace-time]\n"
    "                 [--until TIME]\n"
    "                 [--] PROGRAM [ARG...]\n"
    "       velmo-emu --help | --version\n"
    "Runs PROGRAM with its I/O ports served by a simulated Velmo board.\n"
    "  --trace FILE   write every ioperm, in and out to FILE, one line each\n"
    "  --vcd FILE     write the eight lines over time to FILE, a Value Change Dump\n"
    "                 (GTKWave, PulseView, sigrok)\n"
    "  --board FILE   the board lives in FILE (created when missing), shared live with\n"
    "                 other runs and velmo-board; default $VELMO_BOARD, else in memory\n"
    "  --state FILE   the earlier name of --board\n"
    "  --show         after a write to a GPIO register that changes the lines, print the\n"
    "                 eight lines on stderr\n"
    "  --line N=0|1   level driven onto line N (1-8) from outside; repeatable, each\n"
    "                 line once\n"
    "  --base PORT    move the board's register block to PORT (default 0x500), decimal or 0x hex\n"
    "  --deny         refuse every ioperm request (EPERM), as for an unprivileged process\n"
    "  --clock real|board|virtual\n"
    "                 the clock PROGRAM sees: real, the machine's (default); board, the\n"
    "                 board's, without velmo-emu's own time; virtual, modelled time only\n"
    "  --port-time TIME  what one port access takes on the board's clock (default 1us;\n"
    "                 ns, us, ms or s)\n"
    "  --epoch SECONDS   CLOCK_REALTIME at the start of a virtual run, in seconds since\n"
    "                 1970 (default 1735689600, 2025-01-01 00:00:00 UTC)\n"
    "  --trace-time   begin each trace line with the run's clock in microseconds\n"
    "  --until TIME   end the run when the run's clock reaches TIME (board and virtual\n"
    "                 clocks; 10s, 1.5ms; a number alone is seconds): status 0\n"
    "  --help         print this help and exit\n"
    "  --version      print the version and exit\n"
    "Numbers are decimal or 0x hex, without leading zeros; an option's value follows\n"
    "it or an '=' (--base=0x600).\n"
    "Exit status: PROGRAM's, once it and everything it started have ended; 128+N if\n"
    "it is killed by signal N (SIGTERM and SIGHUP are passed on to it); 126 if its\n"
    "file capabilities cannot be granted here; 127 if it cannot be started; 125 if\n"
    "velmo-emu cannot serve it (bad options, a refused board file, a trace it cannot\n"
    "write, an unsupported port instruction).\n";

namespace {

// Seconds since 1970, in decimal, up to the year 9999.
bool parse_epoch(const char *text, std::int64_t &out)
{
    std::int64_t value = 0;
    // An empty text and any leading zero are refused, so "0" passes and "01" does not, as the
    // usage asks of every number.
    if (*text == '\0' || (text[0] == '0' && text[1] != '\0')) {
        return false;
    }
    for (const char *p = text; *p != '\0'; ++p) {
        // A sign, a space or any other non-digit anywhere refuses the whole text; no prefix is
        // ever accepted.
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + (*p - '0');
        // Checked after every digit, so value stays small enough that the next multiply by ten
        // cannot overflow int64; a longer text is refused at the digit that passes the bound.
        if (value > 253402300799) {
            return false;
        }
    }
    // out is written only on success, so a refused --epoch leaves epoch_s as it was.
    out = value;
    return true;
}

} // namespace

const velmo::cli::Program kProgram{"velmo-emu", kUsage, velmo::cli::kExitCannotServe};

bool parse_options(int argc, const char *const *argv, Options &options, std::string &error)
{
    velmo::cli::Words words(argc, argv);
    // Collects every --line across the loop; its list is read only after the loop, in the order
    // given, each line once.
    velmo::cli::LineLevels lines;
    try {
        // The loop stops at the first word is_option rejects; everything from there on,
        // option-like words included, goes to the command below.
        while (words.is_option()) {
            std::string value;
            // --help and --version return at once with the rest unread, so later bad options, a
            // missing PROGRAM and the checks after the loop never apply to them.
            if (words.peek() == "--help" || words.peek() == "-h") {
                options.help = true;
                return true;
            }
            if (words.peek() == "--version") {
                options.version = true;
                return true;
            }
            // A repeated value option overwrites the earlier one. An empty --trace value leaves
            // trace_file empty, which means no trace, where --vcd and --board refuse an empty
            // name.
            if (words.value("--trace", value)) {
                options.trace_file = value;
            } else if (words.value("--vcd", value)) {
                if (value.empty()) {
                    throw velmo::cli::Usage{"--vcd needs a file name"};
                }
                options.vcd_file = value;
            } else if (words.value("--board", value) || words.value("--state", value)) { // --state: its earlier name
                if (value.empty()) {
                    throw velmo::cli::Usage{"--board needs a file name"};
                }
                options.board_file = value;
            } else if (words.flag("--show")) {
                options.show = true;
            } else if (words.value("--line", value)) {
                lines.add(value);
            } else if (words.value("--base", value)) {
                options.base = velmo::sim::parse_base(value, "--base");
                // has_base tells a given --base from the 0 that base holds by default.
                options.has_base = true;
            } else if (words.flag("--deny")) {
                options.deny = true;
            } else if (words.value("--clock", value)) {
                if (!parse_clock_mode(value, options.clock)) {
                    throw velmo::cli::Usage{"--clock wants real, board or virtual, not '" + value + "'"};
                }
            } else if (words.value("--port-time", value)) {
                options.port_time_ns = velmo::cli::parse_duration(
                    value, kNsPerUs, 0, kNsPerS, "--port-time wants a time up to 1s, as 1us, 250ns or 2ms");
            } else if (words.value("--epoch", value)) {
                if (!parse_epoch(value.c_str(), options.epoch_s)) {
                    throw velmo::cli::Usage{"--epoch wants whole seconds since 1970, not '" + value + "'"};
                }
                // has_epoch marks --epoch as given even when it equals the default, so the check
                // after the loop still catches it without --clock virtual.
                options.has_epoch = true;
            } else if (words.flag("--trace-time")) {
                options.trace_time = true;
            } else if (words.value("--until", value)) {
                options.until_ns = velmo::cli::parse_duration(
                    value, kNsPerS, 1, kLongestUntil, "--until wants a time of the run's clock, as 10s or 1.5ms");
            } else {
                words.unknown_option();
            }
        }
        // Only one "--" is dropped: in "-- -- x" the command is "--" and "x".
        if (!words.empty() && words.peek() == "--") {
            words.take();
        }
        options.lines = lines.list();
        options.command = words.rest();
        // Reached only without --help or --version, so those need no PROGRAM.
        if (options.command.empty()) {
            throw velmo::cli::Usage{"no PROGRAM given"};
        }
        // until_ns is nonzero only when --until was given; "--until 5s" with no --clock is refused
        // here, and "--clock board --until 5s" passes in either order.
        if (options.until_ns != 0 && options.clock == ClockMode::Real) {
            throw velmo::cli::Usage{
                "--until is for --clock board or virtual; on the machine's clock, timeout(1) ends a run"};
        }
        if (options.has_epoch && options.clock != ClockMode::Virtual) {
            throw velmo::cli::Usage{"--epoch is for --clock virtual; the other clocks start at the machine's time"};
        }
    } catch (const velmo::cli::Usage &usage) {
        // Only Usage is caught; any other exception leaves parse_options.
        error = usage.what;
        return false;
    }
    return true;
}

} // namespace velmo::emu
