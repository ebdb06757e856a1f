// velmogpio: get, set, configure and show the board's eight lines.
//
// Every argument is checked before the first operation, so a usage error
// touches no port and a command is never half done for a typo. The lines
// live in the board's registers, so what a command sets stays set.
#include "tools/velmogpio_cli.h"
#include "toolkit/cli.h"
#include "library/velmogpio_rules.h"
#include "tools/velmogpio_velmod.h"
#include "tools/velmogpio_watch.h"

#include "library/VELMOGPIOLib.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using velmo::cli::kExitFailed;
using velmo::cli::kExitOk;
using velmo::cli::Usage;

const char kUsage[] = "Usage: velmogpio COMMAND [ARG...]\n"
                      "Get, set and configure the eight GPIO lines of the Velmo board.\n"
                      "\n"
                      "  get LINE...              print each line's level as LINE=0|1\n"
                      "  set LINE=0|1...          drive each line low or high (an input line\n"
                      "                           latches the level, shown once it is an output)\n"
                      "  config WORD              set all directions at once: bit i is line i+1,\n"
                      "                           1 input, 0 output (decimal or 0x hex, 0-255)\n"
                      "  config LINE=in|out...    change the named lines, keep the others\n"
                      "  show [--json]            each line's direction, level, bank and bit\n"
                      "  watch LINE... [--edge rising|falling|both] [--count N] [--timeout SECONDS]\n"
                      "        [--interval MS]    print each edge as SECONDS LINE=LEVEL rising|falling,\n"
                      "                           reading the lines every MS (1); ends after N edges\n"
                      "                           (status 0) or at the timeout (status 1); where\n"
                      "                           velmod serves, it sends the edges at its own rate\n"
                      "  claim LINE... [--timeout SECONDS]\n"
                      "                           hold the lines through velmod until SIGINT, SIGTERM\n"
                      "                           or the timeout (status 0); prints 'claimed LINE...'\n"
                      "  info                     ask velmod each line's direction, level, safe level\n"
                      "                           and holder\n"
                      "  --help, --version\n"
                      "\n"
                      "Lines are numbered 1 to 8; set, config and watch name each once. Numbers are\n"
                      "decimal or 0x hex, without leading zeros; an option's value follows it or\n"
                      "an '='.\n"
                      "Exit status: 0 done, 1 the board refused (the message says why), 2 bad\n"
                      "arguments (nothing was touched).\n";

const velmo::cli::Program kProgram{"velmogpio", kUsage, velmo::cli::kExitUsage};

using velmo::gpio::is_input;

// Whether this process runs under velmo-emu: traced by a process of that
// name.
bool under_velmo_emu()
{
    // TracerPid in /proc/self/status is 0 for a process no one traces. An unreadable file leaves
    // tracer at 0 too, so the answer is then false.
    std::ifstream status("/proc/self/status");
    std::string key;
    long tracer = 0;
    while (status >> key) {
        if (key == "TracerPid:") {
            status >> tracer;
            break;
        }
    }
    if (tracer <= 0) {
        return false;
    }
    // comm holds the tracer's process name, so a tracer of any other name gives false.
    std::ifstream comm("/proc/" + std::to_string(tracer) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "velmo-emu";
}

// Parses a command and its arguments and carries it out on the board through the VELMOGPIO
// library. Usage errors are thrown as Usage and refused by velmogpio_main; a board refusal returns
// through failed().
class Tool {
public:
    Tool(std::FILE *out, std::FILE *err) : out_(out), err_(err) {}

    int run(const std::vector<std::string> &args);

private:
    int get(const std::vector<std::string> &lines);
    int set(const std::vector<std::string> &assignments);
    int config(const std::vector<std::string> &args);
    int show(const std::vector<std::string> &args);

    int failed() { return velmogpio_failed(err_); }

    std::FILE *out_;
    std::FILE *err_;
};

int Tool::run(const std::vector<std::string> &args)
{
    velmo::cli::Words words(args);
    // Help and version are handled before the command, so 'velmogpio --help' needs no command. Any
    // other option in the command's place is rejected.
    if (velmo::cli::help_or_version(kProgram, words, out_)) {
        return kExitOk;
    }
    if (words.empty()) {
        throw Usage{"no command given"};
    }
    if (words.is_option()) {
        words.unknown_option();
    }
    const std::string command = words.take();
    const std::vector<std::string> rest = words.rest();
    if (command == "get") {
        return get(rest);
    }
    if (command == "set") {
        return set(rest);
    }
    if (command == "config") {
        return config(rest);
    }
    if (command == "show") {
        return show(rest);
    }
    if (command == "watch") {
        // watch, claim and info get the remaining words and the same streams, and return their own
        // status.
        return velmogpio_watch(rest, out_, err_);
    }
    if (command == "claim") {
        return velmogpio_claim(rest, out_, err_);
    }
    if (command == "info") {
        return velmogpio_info(rest, out_, err_);
    }
    throw Usage{"unknown command '" + command + "'"};
}

int Tool::get(const std::vector<std::string> &args)
{
    if (args.empty()) {
        throw Usage{"get needs at least one LINE"};
    }
    // A line may be read twice: nothing a reading says can contradict
    // another.
    std::vector<int> lines;
    // All lines are parsed before the first read, so a bad LINE prints nothing. A refused read
    // stops at that line, after the earlier ones were printed.
    for (const std::string &arg : args) {
        lines.push_back(velmo::cli::parse_line(arg));
    }
    for (int line : lines) {
        int level = 0;
        if (VelmoGPIOInputBit(line, &level) != 0) {
            return failed();
        }
        std::fprintf(out_, "%d=%d\n", line, level);
    }
    return kExitOk;
}

int Tool::set(const std::vector<std::string> &args)
{
    if (args.empty()) {
        throw Usage{"set needs at least one LINE=0|1"};
    }
    // Every LINE=0|1 is parsed before any line is driven. A refusal then stops the loop, and the
    // lines before it stay driven.
    velmo::cli::LineLevels drives;
    for (const std::string &arg : args) {
        drives.add(arg);
    }
    for (const auto &[line, level] : drives.list()) {
        if (VelmoGPIOOutputBit(line, static_cast<unsigned int>(level)) != 0) {
            return failed();
        }
        // The library latches the level whatever the direction (a program
        // may preload a level before making the line an output); the pin
        // shows it only then, so say so.
        if (is_input(ReadIO(BaseAddress + VELMOGPIO_DIRECTION_REGISTER(line)), line)) {
            velmo::cli::say("velmogpio",
                            "line " + std::to_string(line) + " is an input: level latched, shown once it is an output",
                            err_);
        }
    }
    return kExitOk;
}

int Tool::config(const std::vector<std::string> &args)
{
    if (args.empty()) {
        throw Usage{"config needs a WORD or LINE=in|out"};
    }
    if (args.size() == 1 && args[0].find('=') == std::string::npos) {
        return VelmoGPIOConfig(velmo::cli::parse_word(args[0])) == 0 ? kExitOk : failed();
    }

    // Named lines only: the others as the board has them now. Each line is
    // named once, so there are at most eight.
    int lines[VELMOGPIO_LINES] = {};
    bool inputs[VELMOGPIO_LINES] = {};
    velmo::cli::Lines named;
    for (const std::string &arg : args) {
        const auto [line, value] = velmo::cli::parse_assignment(arg);
        if (value != "in" && value != "out") {
            throw Usage{"bad direction in '" + arg + "' (in or out)"};
        }
        // named.add comes first, so the size after it is this line's slot: 'config 3=in 1=out'
        // fills lines {3, 1} and inputs {true, false}, with count 2.
        named.add(line);
        lines[named.list().size() - 1] = line;
        inputs[named.list().size() - 1] = value == "in";
    }
    const int count = static_cast<int>(named.list().size());
    // config_lines gets the named lines only, with their count.
    return velmo::gpio::config_lines(lines, inputs, count) == 0 ? kExitOk : failed();
}

int Tool::show(const std::vector<std::string> &args)
{
    bool json = false;
    velmo::cli::Words words(args);
    while (!words.empty()) {
        if (!words.flag("--json")) {
            throw Usage{"show takes only --json, not '" + words.peek() + "'"};
        }
        json = true;
    }
    // All eight levels are read before anything is printed, so a refused read leaves no partial
    // table.
    int levels[VELMOGPIO_LINES] = {};
    for (int line = 1; line <= VELMOGPIO_LINES; ++line) {
        if (VelmoGPIOInputBit(line, &levels[line - 1]) != 0) {
            return failed();
        }
    }
    // d1 and d2 hold the two banks' direction words, and each line's bank chooses which one
    // is_input reads.
    unsigned int d1 = 0;
    unsigned int d2 = 0;
    velmo::gpio::read_directions(&d1, &d2);

    // As JSON, one object a line, its members in the table's order.
    std::string text = json ? "[" : "LINE DIR LEVEL BANK BIT\n";
    for (int line = 1; line <= VELMOGPIO_LINES; ++line) {
        const int bank = VELMOGPIO_LINE_BANK(line);
        const int bit = VELMOGPIO_LINE_POS(line);
        const char *dir = is_input(bank == 1 ? d1 : d2, line) ? "in" : "out";
        if (json) {
            // ordered_json keeps the keys in insertion order. The object is written by hand so
            // that each one stays on one line, e.g. {"line": 1, "direction": "in", ...}.
            const nlohmann::ordered_json shown = {
                {"line", line}, {"direction", dir}, {"level", levels[line - 1]}, {"bank", bank}, {"bit", bit}};
            std::string object;
            for (const auto &[key, value] : shown.items()) {
                // json(key).dump() quotes and escapes the key the same way value.dump() writes a
                // string.
                object += (object.empty() ? "{" : ", ") + nlohmann::json(key).dump() + ": " + value.dump();
            }
            text += (line == 1 ? "\n  " : ",\n  ") + object + "}";
        } else {
            char row[64];
            std::snprintf(row, sizeof row, "%-4d %-3s %-5d %-4d %d\n", line, dir, levels[line - 1], bank, bit);
            text += row;
        }
    }
    // The JSON array is closed here, on a line of its own after the last object.
    std::fputs((json ? text + "\n]\n" : text).c_str(), out_);
    return kExitOk;
}

} // namespace

// Reports the library's last error text and always returns kExitFailed. The hint below appears
// only when VELMO_BOARD is set and not empty, the error begins with 'I/O port', and velmo-emu does
// not trace this process.
int velmogpio_failed(std::FILE *err)
{
    char *text = nullptr;
    KVNGetLastError(&text);
    velmo::cli::say("velmogpio", text, err);
    // A board file is served to programs run under velmo-emu; outside it,
    // the refusal is the kernel's, and the way on is velmo-emu.
    const char *board = std::getenv("VELMO_BOARD");
    if (board != nullptr && *board != '\0' && std::strncmp(text, "I/O port", 8) == 0 && !under_velmo_emu()) {
        velmo::cli::say("velmogpio",
                        "VELMO_BOARD is set, but its board serves only programs run under velmo-emu: "
                        "run this command as velmo-emu velmogpio ...",
                        err);
    }
    return kExitFailed;
}

int velmogpio_main(int argc, const char *const argv[], std::FILE *out, std::FILE *err)
{
    try {
        const int status = Tool(out, err).run(velmo::cli::Words(argc, argv).rest());
        // What was asked for and could not be said is a failure too (a
        // full disk, a closed pipe, >/dev/full).
        if (std::fflush(out) != 0 || std::ferror(out)) {
            velmo::cli::say(kProgram.name, std::string("cannot write its output: ") + std::strerror(errno), err);
            // A command that already failed keeps its status; a successful one becomes a failure.
            return status == kExitOk ? kExitFailed : status;
        }
        return status;
    } catch (const Usage &usage) {
        return velmo::cli::refuse(kProgram, usage, err);
    }
}

namespace {

// The only state shared with the handler. A volatile sig_atomic_t is what a handler may portably
// write.
volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int)
{
    stop_requested = 1;
}

} // namespace

StopOnSignals::StopOnSignals()
{
    // Reset on each construction, so a signal caught under an earlier StopOnSignals does not end
    // the next wait at once.
    stop_requested = 0;
    // sa_flags stays zero, so there is no SA_RESTART: a blocking call that a signal interrupts
    // fails with EINTR instead of resuming. The handlers found are saved for the destructor.
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
}

StopOnSignals::~StopOnSignals()
{
    // The handlers found at construction come back, so SIGINT and SIGTERM act as before once the
    // object is gone.
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
}

bool StopOnSignals::requested()
{
    // Polled by the caller. It is true from the first SIGINT or SIGTERM after construction.
    return stop_requested != 0;
}
