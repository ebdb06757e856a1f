// velmo-test's command line: its options, read and checked before anything
// runs (status 2 for one that will not do), and the builds a --run names.
#ifndef VELMO_TESTER_OPTIONS_H
#define VELMO_TESTER_OPTIONS_H

#include "emulator/run_clock.h"
#include "tester/coverage_rules.h"
#include "tester/shard.h"
#include "toolkit/cli.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmo::test {

// A build of the program under test that every scenario runs against
// (--run LABEL=COMMAND): its words take the place of the scenario's
// program; the scenario's arguments follow them.
struct Build {
    std::string label;              // in the report: "NAME [LABEL]"
    std::vector<std::string> words; // the program (absolute where it has a slash) and its first arguments
};

struct Options {
    std::string junit;
    std::string vcd_dir;
    bool keep_vcd = false; // every scenario's waveform, not only a failed one's
    long jobs = 1;
    std::uint64_t seed = 0;
    bool has_seed = false;
    bool has_clock = false;
    bool strict = false; // every port access a stop, in every scenario
    velmo::emu::ClockMode clock = velmo::emu::ClockMode::Virtual;
    std::vector<Build> builds;
    // Coverage of the lines (coverage_output.h): the JSON file, the page,
    // the rules it must meet; with merge, the files it sums into merge.
    std::string coverage;
    std::string coverage_html;
    std::string coverage_min;
    std::vector<CoverageRule> coverage_rules; // coverage_min's
    std::string merge;
    std::string replay; // a recording, replayed against each --run build
    Shard shard;        // this machine\'s share of the runs
    std::string durations;
    std::string store_durations;
    std::vector<std::string> files; // the scenarios; with merge, the coverage files
};

extern const velmo::cli::Program kProgram;

// Reads the command line into o: -1 to go on, else the status to end with
// (the help, the version, or a refusal said).
int parse_options(int argc, char **argv, Options &o);

// "[LABEL=]PROGRAM [ARGUMENT...]", a --run's value; throws Usage.
Build parse_build(const std::string &value);

} // namespace velmo::test

#endif
