// The runs a command line asks for, beyond its scenario files: a
// recording's replay (--replay), each scenario against each build (--run),
// this machine's share of them (--shard, balanced by --durations), and the
// durations of this run kept for the next (--store-durations).
#ifndef VELMO_TESTER_SUITE_H
#define VELMO_TESTER_SUITE_H

#include "tester/junit.h"
#include "tester/options.h"
#include "tester/scenario.h"

#include <string>
#include <vector>

namespace velmo::test {

// --replay TRACE: a scenario of one step, the replay of TRACE to the
// program's end; false, said, where the recording will not do.
bool replay_scenario(const Options &o, std::vector<Scenario> &scenarios);

// Every scenario once for each build, scenario by scenario: the build's
// words in place of its program, and its label in its name.
std::vector<Scenario> for_each_build(const std::vector<Scenario> &scenarios, const std::vector<Build> &builds);

// Keeps this machine's shard of the runs, and says how many; false, said,
// where the file of durations will not do.
bool select_shard(const Options &o, std::vector<Scenario> &scenarios);

// Checks --store-durations' path before anything runs: false, said.
bool check_durations_output(const Options &o);
// Writes the durations of the runs that ended into --store-durations,
// over those it held for them: the status to end with, 0 or 1 (said).
int store_durations(const Options &o, const std::vector<Scenario> &scenarios, const std::vector<JunitCase> &cases);

} // namespace velmo::test

#endif
