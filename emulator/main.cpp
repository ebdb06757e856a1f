// velmo-emu: runs an unmodified x86 Linux program on a virtual Velmo board.
#include "emulator/capabilities.h"
#include "emulator/launch.h"
#include "emulator/run_clock.h"
#include "emulator/options.h"
#include "emulator/trace_file.h"
#include "emulator/tracer.h"
#include "emulator/vcd.h"

#include "sim/board_file.h"
#include "toolkit/io.h"
#include "sim/ports.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    using namespace velmo::emu;

    // Process-wide: SIGXFSZ ignored, so that a trace or VCD past the file
    // size limit is a write that fails, said and taken back, not a
    // velmo-emu killed in the middle of a record.
    velmo::toolkit::fail_writes_past_size_limit();
    // Before anything is opened or started: whatever the program does to
    // velmo-emu, it finds nothing here worth taking.
    if (const std::string why = begin_tracing_process(); !why.empty()) {
        velmo::cli::say(kProgram.name, why);
        return velmo::cli::kExitCannotServe;
    }
    Options options;
    std::string problem;
    if (!parse_options(argc, argv, options, problem)) {
        return velmo::cli::refuse(kProgram, velmo::cli::Usage{problem}, stderr);
    }
    if (options.help || options.version) {
        (options.help ? velmo::cli::print_help : velmo::cli::print_version)(kProgram, stdout);
        return 0;
    }
    if (const int fd = inherited_port_device(); fd >= 0) {
        velmo::cli::say(kProgram.name, "descriptor " + std::to_string(fd) + " is open on /dev/port, which would give " +
                                           options.command[0] + " real port access; close it first");
        return velmo::cli::kExitCannotServe;
    }

    velmo::sim::Ports ports;
    ports.set_refusal(options.deny ? EPERM : 0);

    // The board: a file shared live with other runs, or one in memory.
    std::string path = options.board_file;
    if (path.empty()) {
        const char *env = std::getenv("VELMO_BOARD");
        path = env != nullptr ? env : "";
    }
    const std::string program = velmo::toolkit::find_program(options.command[0]);

    // The outputs' paths are checked first, so a path that will not do
    // changes nothing, the board file included; none may be another file
    // of the run.
    VcdWriter vcd;
    const bool waveform = !options.vcd_file.empty();
    std::string vcd_why;
    if (waveform &&
        !vcd.open(options.vcd_file, {{path, "board file"}, {options.trace_file, "trace file"}, {program, "program"}},
                  vcd_why)) {
        velmo::cli::say(kProgram.name, "VCD file " + vcd_why);
        return velmo::cli::kExitCannotServe;
    }
    TraceFile trace;
    if (!options.trace_file.empty()) {
        std::string why;
        if (!trace.open(options.trace_file,
                        {{path, "board file"}, {options.vcd_file, "VCD file"}, {program, "program"}}, why)) {
            velmo::cli::say(kProgram.name, "trace file " + why);
            vcd.discard();
            return velmo::cli::kExitCannotServe;
        }
    }

    // The board file is opened, checked and set up before the program
    // starts, so a refused file stops the run before anything has happened.
    velmo::sim::BoardFile board_file;
    auto set_up = [&options](velmo::sim::Board &board) {
        if (options.has_base) {
            board.set_base(options.base);
        }
        for (const LineLevel &line : options.lines) {
            board.set_outside(line.line, line.level);
        }
    };
    if (path.empty()) {
        set_up(ports.board());
    } else {
        std::string why;
        const bool changes = options.has_base || !options.lines.empty();
        if (!board_file.open(path, why) ||
            (changes ? !board_file.update(set_up, ports.board(), why) : !board_file.read(ports.board(), why))) {
            velmo::cli::say(kProgram.name, "board file " + why);
            vcd.discard();
            trace.discard();
            return velmo::cli::kExitCannotServe;
        }
        ports.set_file(&board_file);
    }

    if (std::string why; !trace.start(why)) {
        velmo::cli::say(kProgram.name, why);
        vcd.discard();
        trace.discard();
        return velmo::cli::kExitCannotServe;
    }
    // The run's clock: the program's in a board or virtual run; in a real
    // run, only the VCD's and --trace-time's.
    RunClock clock(options.clock, options.port_time_ns, options.epoch_s);
    ports.set_keep_trace(false);
    if (options.trace_time) {
        ports.set_listener([&trace, &clock](const std::string &line) {
            trace.write(std::to_string(clock.now() / kNsPerUs) + " " + line);
        });
    } else {
        ports.set_listener([&trace](const std::string &line) { trace.write(line); });
    }

    // The lines over time, from the board as the program starts; a change
    // that cannot be written ends the run as a lost board file does.
    if (waveform) {
        if (options.clock != ClockMode::Real) {
            vcd.set_clock([&clock] { return static_cast<std::uint64_t>(clock.now() / kNsPerUs); });
        }
        if (!vcd.start(ports.board(), vcd_why)) {
            // Not even the header fits (a full disk): the program does not
            // start, and no output file made for it stays.
            velmo::cli::say(kProgram.name, vcd_why);
            vcd.discard();
            trace.discard();
            return velmo::cli::kExitCannotServe;
        }
        ports.set_observer([&vcd](const velmo::sim::Board &board, std::string &why) { return vcd.update(board, why); });
    }

    Tracer tracer(ports, options.show);
    tracer.set_trace(&trace);
    if (options.clock != ClockMode::Real) {
        tracer.set_clock(&clock);
    }
    // --until: the clock never jumps past TIME (the pacer's next time),
    // and the run ends there; the waveform ends at TIME.
    if (options.until_ns != 0) {
        clock.set_pacer([&clock, &tracer, until = options.until_ns] {
            if (clock.now() >= until) {
                tracer.end_now();
                return INT64_MAX;
            }
            return until;
        });
        if (waveform) {
            vcd.set_clock([&clock, until = options.until_ns] {
                return static_cast<std::uint64_t>(std::min(clock.now(), until) / kNsPerUs);
            });
        }
    }
    int status = tracer.run(options.command);
    if (waveform && !vcd.finish(vcd_why)) {
        if (!vcd_why.empty()) {
            velmo::cli::say(kProgram.name, vcd_why);
        }
        status = velmo::cli::kExitCannotServe;
    }
    const bool said = trace.failed(); // the tracer ended the run for it
    if (!trace.close()) {
        if (!said) {
            velmo::cli::say(kProgram.name, trace.error());
        }
        return velmo::cli::kExitCannotServe;
    }
    return status;
}
