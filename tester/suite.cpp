/*
 * Builds the runs a command line asks for beyond its scenario files, and keeps the durations those
 * runs took. prepare calls replay_scenario, then for_each_build, then check_durations_output and
 * select_shard, and report calls store_durations after the runs end. run_key names each run both
 * when select_shard balances by durations and when store_durations records them, so a stored file
 * matches the next sharded run. durations_rules describes the durations path both when it is
 * checked before the runs and when it is written at the end.
 */
#include "tester/suite.h"

#include "tester/shard.h"
#include "toolkit/cli.h"
#include "toolkit/output.h"

#include <cstdio>
#include <memory>

namespace velmo::test {

namespace {

// The rules list each scenario file and each report path together with its kind, and give
// looks_like_durations to recognise a file of durations already at the path.
velmo::toolkit::OutputRules durations_rules(const Options &o)
{
    velmo::toolkit::OutputRules rules;
    rules.holds = "a velmo-test file of durations";
    rules.ours = looks_like_durations;
    for (const std::string &file : o.files) {
        rules.others.push_back({file, "scenario file"});
    }
    rules.others.push_back({o.junit, "JUnit report"});
    rules.others.push_back({o.coverage, "coverage file"});
    rules.others.push_back({o.coverage_html, "coverage page"});
    return rules;
}

} // namespace

bool replay_scenario(const Options &o, std::vector<Scenario> &scenarios)
{
    // The recording is shared, so the copies made by for_each_build all point to the same
    // recording.
    auto rec = std::make_shared<Recording>();
    std::string why;
    if (!load_recording(o.replay, *rec, why)) {
        velmo::cli::say(kProgram.name, why);
        return false;
    }
    // The clock is checked only when one was given on the command line.
    if (o.has_clock && o.clock != velmo::emu::ClockMode::Virtual) {
        velmo::cli::say(kProgram.name, "--replay follows each port access as velmo-test's own tracer serves it: it "
                                       "needs the virtual clock");
        return false;
    }
    Scenario sc;
    sc.file = o.replay;
    const std::size_t slash = o.replay.rfind('/');
    // Only the last path component is used in the name, so "traces/a.trace" becomes "replay of
    // a.trace".
    sc.name = "replay of " + (slash == std::string::npos ? o.replay : o.replay.substr(slash + 1));
    // for_each_build replaces run[0] with a build's words and keeps the rest. For example, the
    // words {"./b","-x"} with the run {"prog","arg"} give {"./b","-x","arg"}.
    sc.run = {"(--run)"};
    Step replay;
    replay.kind = StepKind::Replay;
    replay.recording = rec;
    sc.steps.push_back(replay);
    scenarios.push_back(sc);
    return true;
}

std::vector<Scenario> for_each_build(const std::vector<Scenario> &scenarios, const std::vector<Build> &builds)
{
    std::vector<Scenario> runs;
    for (const Scenario &sc : scenarios) {
        for (const Build &b : builds) {
            Scenario run = sc;
            run.run = b.words;
            run.run.insert(run.run.end(), sc.run.begin() + 1, sc.run.end());
            run.name = sc.name + " [" + b.label + "]";
            run.build = b.label;
            runs.push_back(std::move(run));
        }
    }
    return runs;
}

bool select_shard(const Options &o, std::vector<Scenario> &scenarios)
{
    // n == 0 means no --shard was given.
    if (o.shard.n == 0) {
        return true;
    }
    Durations durations;
    std::string why;
    // Without --durations every run counts as kUnknownMs, so the shards are balanced by the number
    // of runs.
    if (!o.durations.empty() && !load_durations(o.durations, durations, why)) {
        velmo::cli::say(kProgram.name, why);
        return false;
    }
    std::vector<std::string> keys;
    for (const Scenario &sc : scenarios) {
        keys.push_back(run_key(sc));
    }
    std::vector<Scenario> mine;
    for (const std::size_t i : shard_runs(keys, durations, o.shard)) {
        mine.push_back(scenarios[i]);
    }
    std::printf("shard %d/%d: %zu of %zu scenario runs\n", o.shard.k, o.shard.n, mine.size(), scenarios.size());
    scenarios = std::move(mine);
    return true;
}

bool check_durations_output(const Options &o)
{
    std::string why;
    if (!o.store_durations.empty() && !velmo::toolkit::check_output(o.store_durations, durations_rules(o), why)) {
        velmo::cli::say(kProgram.name, "file of durations " + why);
        return false;
    }
    return true;
}

int store_durations(const Options &o, const std::vector<Scenario> &scenarios, const std::vector<JunitCase> &cases)
{
    Durations durations;
    std::string why;
    bool unreadable = false; // none yet: this run's make it
    // A file that cannot be read at all counts as not yet made and starts empty. A file that can
    // be read but is refused stops the write and stays untouched.
    if (!load_durations(o.store_durations, durations, why, &unreadable) && !unreadable) {
        velmo::cli::say(kProgram.name, why + "; it is left as it is");
        return velmo::cli::kExitFailed;
    }
    for (std::size_t i = 0; i < scenarios.size() && i < cases.size(); ++i) {
        const JunitCase &c = cases[i];
        // Only runs that passed or failed are recorded. Interrupted and unrun scenarios keep any
        // duration stored before.
        if (c.state == JunitCase::State::Passed || c.state == JunitCase::State::Failed) {
            // Seconds are converted to milliseconds rounded half up, so 0.0126 s gives 12.6 + 0.5,
            // which is stored as 13.
            durations[run_key(scenarios[i])] = static_cast<std::int64_t>(c.seconds * 1000 + 0.5);
        }
    }
    if (!velmo::toolkit::replace_output(o.store_durations, durations_rules(o), durations_json(durations), why)) {
        velmo::cli::say(kProgram.name, "file of durations " + why);
        return velmo::cli::kExitFailed;
    }
    return velmo::cli::kExitOk;
}

} // namespace velmo::test
