#include "tester/scenario_run.h"

#include "tester/engine.h"
#include "tester/live_world.h"
#include "tester/program.h"
#include "tester/virtual_world.h"
#include "toolkit/fd.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <unistd.h>

namespace velmo::test {

void take_findings(Engine &engine, std::int64_t run_ns, RunResult &result)
{
    result.passed = engine.passed();
    result.reason = engine.reason();
    result.run_ns = run_ns;
    result.out = engine.output();
    result.err = engine.errors();
    result.faults = engine.faults();
    result.coverage = engine.coverage();
}

RunResult run_scenario(const Scenario &sc, std::uint64_t seed, const RunPlace &place)
{
    RunResult result;
    std::signal(SIGPIPE, SIG_IGN);

    // velmo-emu's own words (its tracer runs here, or in the live run's
    // process): a file no path names, added to the program's stderr at the
    // end.
    const velmo::toolkit::UniqueFd words = keep_emu_words(place.tmp_dir);
    if (!words) {
        result.reason = "cannot keep velmo-emu's messages in " + place.tmp_dir + ": " + std::strerror(errno);
        return result;
    }
    Stdio io;
    if (std::string why; !make_stdio(io, why)) {
        result.reason = why;
        return result;
    }

    // The program runs in its scenario's folder.
    const std::size_t slash = sc.file.rfind('/');
    if (slash != std::string::npos && chdir(sc.file.substr(0, slash + 1).c_str()) != 0) {
        result.reason = sc.file + ": cannot go to its folder: " + std::strerror(errno);
        return result;
    }

    if (sc.clock != velmo::emu::ClockMode::Virtual) {
        run_live(sc, seed, place, io, result);
    } else {
        run_virtual(sc, seed, place, io, result);
    }

    // velmo-emu's words after the program's own; that the program was
    // killed is no news when the steps ended it (and is, when anything
    // else did).
    const std::string killed =
        "velmo-emu: " + sc.run[0] + " killed by signal " + std::to_string(SIGKILL) + " (" + strsignal(SIGKILL) + ")\n";
    add_emu_words(words.get(), result.err, result.ended_by_steps ? killed : "");
    return result;
}

} // namespace velmo::test
