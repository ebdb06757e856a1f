// velmo-test: runs programs' tests on the virtual board, each a scenario
// file (scenario.h), and reports each as PASS or FAIL, with a JUnit file
// for CI if asked.
//
// It starts as velmo-emu does (begin_tracing_process): no CAP_SYS_RAWIO,
// no gains by exec, not dumpable, so a program under test can neither
// reach a real port through it nor into it. Every scenario file is read and
// checked first; one that will not do stops everything before a program
// runs (status 2). Each scenario then runs in a process of its own
// (run_process.h), the leader of its own process group, --jobs at a time;
// it tells how it went over a pipe that only the two hold (run_report.h),
// its waveform goes to a file that no path names, and only a scenario on
// the board or real clock has a folder, for its board file. SIGINT,
// SIGTERM and SIGHUP end every run, remove every folder, and still give the
// report and the JUnit file, naming what was interrupted.
#include "emulator/capabilities.h"
#include "toolkit/cli.h"
#include "toolkit/clock.h"
#include "toolkit/io.h"
#include "tester/coverage_output.h"
#include "tester/junit.h"
#include "tester/options.h"
#include "toolkit/output.h"
#include "tester/run_process.h"
#include "tester/run_report.h"
#include "tester/scenario.h"
#include "tester/suite.h"
#include "emulator/vcd.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using velmo::test::JunitCase;
using velmo::test::kProgram;
using velmo::test::Options;
using velmo::test::read_said;
using velmo::test::remove_dir;
using velmo::test::Running;
using velmo::test::Scenario;
using velmo::toolkit::UniqueFd;

// Above the scenario's own limit, the run's process is killed from here:
// velmo-test itself never hangs.
constexpr std::int64_t kGraceNs = 10LL * 1000000000LL;

struct Outcome {
    bool done = false;
    JunitCase report;
    velmo::test::Coverage coverage; // what its run made happen, when it said
};

// The signal that ends velmo-test, and a pipe that wakes its loop.
volatile sig_atomic_t g_signal = 0;
int g_wake = -1;

void on_signal(int signal)
{
    if (g_signal == 0) {
        g_signal = signal;
    }
    const char byte = 1;
    const ssize_t n = ::write(g_wake, &byte, 1);
    (void)n; // a full pipe has woken the loop already
}

const char *signal_name(int signal)
{
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "a signal";
}

std::string safe_name(const std::string &name)
{
    std::string out;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        out += ok ? c : '_';
    }
    return out.empty() || out[0] == '.' ? "_" + out : out;
}

velmo::toolkit::OutputRules junit_rules(const Options &o)
{
    velmo::toolkit::OutputRules rules;
    rules.holds = "a JUnit report";
    rules.ours = velmo::test::looks_like_junit;
    for (const std::string &file : o.files) {
        rules.others.push_back({file, "scenario file"});
    }
    return rules;
}

// Keeps a scenario's waveform in vcd_dir, as NAME.vcd: the path
// checked as velmo-emu --vcd checks it. Where it was kept, or "".
std::string keep_vcd(int from, const std::string &vcd_dir, const std::string &name)
{
    const std::string to = vcd_dir + "/" + safe_name(name) + ".vcd";
    velmo::toolkit::OutputFile file;
    std::string why;
    int error = 0;
    if (!velmo::toolkit::open_output(to, velmo::emu::vcd_rules(), file, why)) {
        velmo::cli::say("velmo-test", "cannot keep the VCD: " + why);
        return "";
    }
    error = file.empty();
    char buffer[65536];
    off_t at = 0;
    for (ssize_t n; error == 0 && (n = velmo::toolkit::read_some_at(from, buffer, sizeof buffer, at)) != 0; at += n) {
        error = n < 0 ? errno : file.append(std::string(buffer, static_cast<std::size_t>(n)));
    }
    if (error == 0) {
        error = file.close();
    }
    if (error != 0) {
        velmo::cli::say("velmo-test", "cannot keep the VCD: " + to + ": " + std::strerror(error));
        file.discard();
        return "";
    }
    return to;
}

// Does the run draw from the seed: a bounce of a press, a pull or a fault?
bool uses_seed(const Scenario &sc)
{
    for (const auto &s : sc.steps) {
        if (s.kind == velmo::test::StepKind::Press || s.kind == velmo::test::StepKind::Bounce ||
            (s.kind == velmo::test::StepKind::Pull && s.bounce > 0)) {
            return true;
        }
    }
    return false;
}

std::string how_it_ended(int status)
{
    if (WIFSIGNALED(status)) {
        const int n = WTERMSIG(status);
        return "killed by signal " + std::to_string(n) + " (" + strsignal(n) + ")";
    }
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

Outcome collect(Running &r, int status, bool killed, const Scenario &sc, const Options &o)
{
    read_said(r);
    Outcome out;
    out.done = true;
    JunitCase &c = out.report;
    c.file = sc.file;
    c.name = sc.name;
    c.strict = !velmo::test::on_fast_path(sc);
    c.seconds = static_cast<double>(velmo::toolkit::monotonic_ns() - r.started) / 1e9;
    velmo::test::RunResult result;
    const bool said = velmo::test::decode_result(r.said, result);
    if (killed) {
        c.reason = "the time limit was passed by " + std::to_string(kGraceNs / 1000000000) +
                   "s of real time, and the run did not end: killed";
    } else if (!said) {
        c.reason = "the run ended with no result (" + how_it_ended(status) + ")";
    } else {
        c.reason = result.reason;
    }
    c.state = said && !killed && result.passed ? JunitCase::State::Passed : JunitCase::State::Failed;
    if (said) {
        c.stdout_text = result.out.kept();
        c.stdout_dropped = result.out.dropped();
        c.stderr_text = result.err.kept();
        c.stderr_dropped = result.err.dropped();
        c.faults = result.faults;
        out.coverage = std::move(result.coverage);
    }
    if ((c.state != JunitCase::State::Passed || o.keep_vcd) && !o.vcd_dir.empty()) {
        c.vcd = keep_vcd(r.vcd.get(), o.vcd_dir, sc.name);
    }
    remove_dir(r.dir);
    return out;
}

void print_line(const Scenario &sc, const JunitCase &c, std::uint64_t seed)
{
    const char *word = c.state == JunitCase::State::Passed   ? "PASS"
                       : c.state == JunitCase::State::Failed ? "FAIL"
                                                             : "INTERRUPTED";
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.2fs", c.seconds);
    std::string line = std::string(word) + " " + sc.name + " " + secs;
    // The faults where they matter: those that fired in a failure, and
    // those that did not in a pass (it did not test what it meant to).
    std::string faults;
    for (const velmo::test::FaultRecord &f : c.faults) {
        if (f.fired == (c.state == JunitCase::State::Failed)) {
            faults += (faults.empty() ? "" : "; ") + f.text;
        }
    }
    if (c.state != JunitCase::State::Passed) {
        line += ": " + c.reason;
        if (c.state == JunitCase::State::Failed && !faults.empty()) {
            line += " (fault " + faults + ")";
        }
        if (c.state == JunitCase::State::Failed && uses_seed(sc)) {
            line += " (seed " + std::to_string(seed) + ")";
        }
    } else if (!faults.empty()) {
        line += " (fault " + faults + ")";
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Every run ended now, its folder removed; each is interrupted.
void end_all(std::vector<Running> &running, std::vector<Outcome> &outcomes, const std::vector<Scenario> &scenarios,
             const char *why)
{
    for (const Running &r : running) {
        kill(-r.pid, SIGKILL);
    }
    for (Running &r : running) {
        waitpid(r.pid, nullptr, 0);
        remove_dir(r.dir);
        Outcome &out = outcomes[r.index];
        out.done = true;
        out.report.file = scenarios[r.index].file;
        out.report.name = scenarios[r.index].name;
        out.report.state = JunitCase::State::Interrupted;
        out.report.seconds = static_cast<double>(velmo::toolkit::monotonic_ns() - r.started) / 1e9;
        out.report.reason = why;
    }
    running.clear();
}

// Everything that is checked before anything runs: velmo-test's own
// start, its command line, no /dev/port handed down, every scenario file,
// the JUnit path; then the seed. -1 to go on, else the status to end with.
int prepare(int argc, char **argv, Options &o, std::vector<Scenario> &scenarios)
{
    // Before anything is opened or started, as velmo-emu does.
    if (const std::string why = velmo::emu::begin_tracing_process(); !why.empty()) {
        velmo::cli::say(kProgram.name, why);
        return velmo::cli::kExitUsage;
    }
    if (const int status = velmo::test::parse_options(argc, argv, o); status >= 0) {
        return status;
    }
    if (!o.merge.empty()) {
        return velmo::test::merge_coverage(o);
    }
    if (const int fd = velmo::emu::inherited_port_device(); fd >= 0) {
        velmo::cli::say(kProgram.name, "descriptor " + std::to_string(fd) +
                                           " is open on /dev/port, which would give the programs under test real "
                                           "port access; close it first");
        return velmo::cli::kExitUsage;
    }
    // Every file is read, and every fault of each said, before any is
    // refused.
    bool refused = false;
    for (const std::string &file : o.files) {
        try {
            scenarios.push_back(velmo::test::load_scenario(file, o.builds.empty()));
            if (o.has_clock) {
                scenarios.back().clock = o.clock;
                for (const std::string &message : velmo::test::clock_refusals(scenarios.back())) {
                    velmo::cli::say(kProgram.name, message);
                    refused = true;
                }
            }
        } catch (const velmo::test::ScenarioError &e) {
            for (const std::string &message : e.messages) {
                velmo::cli::say(kProgram.name, message);
            }
            refused = true;
        }
    }
    if (!o.replay.empty()) {
        refused = !velmo::test::replay_scenario(o, scenarios);
    }
    if (refused) {
        return velmo::cli::kExitUsage;
    }
    if (!o.builds.empty()) {
        scenarios = velmo::test::for_each_build(scenarios, o.builds);
    }
    for (Scenario &sc : scenarios) {
        sc.strict = sc.strict || o.strict;
    }
    if (std::string why; !o.junit.empty() && !velmo::toolkit::check_output(o.junit, junit_rules(o), why)) {
        velmo::cli::say(kProgram.name, "JUnit file " + why);
        return velmo::cli::kExitUsage;
    }
    if ((velmo::test::wants_coverage(o) && !velmo::test::check_coverage_outputs(o)) ||
        !velmo::test::check_durations_output(o) || !velmo::test::select_shard(o, scenarios)) {
        return velmo::cli::kExitUsage;
    }
    if (!o.has_seed) {
        o.seed = std::random_device()() & 0x7fffffffu;
    }
    return -1;
}

// SIGINT, SIGTERM and SIGHUP set g_signal and wake the loop through a
// pipe, whose ends these are; a run's end of a pipe that is gone is no
// signal. False when the pipe cannot be made.
bool catch_signals(UniqueFd &wake_read, UniqueFd &wake_write)
{
    if (!velmo::toolkit::make_pipe(wake_read, wake_write)) {
        return false;
    }
    fcntl(wake_write.get(), F_SETFL, O_NONBLOCK);
    fcntl(wake_read.get(), F_SETFL, O_NONBLOCK);
    g_wake = wake_write.get();
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

// Where the runs are: started, running, done and printed.
struct Progress {
    explicit Progress(std::size_t scenarios) : outcomes(scenarios) {}

    std::vector<Outcome> outcomes;
    std::vector<Running> running;
    std::size_t next = 0;    // the next scenario to start
    std::size_t printed = 0; // the scenarios whose lines are printed
    bool broken = false;     // a run could not be started
};

// Collects each run that has ended, and kills one that has passed its
// time limit by kGraceNs.
void collect_ended(const std::vector<Scenario> &scenarios, const Options &o, Progress &p)
{
    for (std::size_t i = 0; i < p.running.size();) {
        Running &r = p.running[i];
        read_said(r);
        int status = 0;
        bool killed = false;
        pid_t done = waitpid(r.pid, &status, WNOHANG);
        if (done == 0 && velmo::toolkit::monotonic_ns() - r.started > scenarios[r.index].timeout + kGraceNs) {
            kill(-r.pid, SIGKILL);
            done = waitpid(r.pid, &status, 0);
            killed = true;
        }
        if (done == 0) {
            ++i;
            continue;
        }
        p.outcomes[r.index] = collect(r, status, killed, scenarios[r.index], o);
        p.running.erase(p.running.begin() + static_cast<long>(i));
    }
}

// Runs the scenarios, --jobs at a time, and prints each one's line in the
// files' order as soon as it and those before it are done; until every one
// is, a signal comes, or a run cannot be started.
void run_all(const std::vector<Scenario> &scenarios, const Options &o, const std::string &tmp_dir, int wake,
             Progress &p)
{
    while (p.printed < scenarios.size() && g_signal == 0 && !(p.broken && p.running.empty())) {
        while (p.next < scenarios.size() && static_cast<long>(p.running.size()) < o.jobs && !p.broken) {
            p.broken = !velmo::test::start_run(scenarios[p.next], p.next, o.seed, tmp_dir, g_wake, p.running);
            p.next += p.broken ? 0 : 1;
        }
        std::vector<pollfd> watched{{wake, POLLIN, 0}};
        for (const Running &r : p.running) {
            watched.push_back({r.result.get(), POLLIN, 0});
        }
        ::poll(watched.data(), watched.size(), 5);
        collect_ended(scenarios, o, p);
        while (p.printed < scenarios.size() && p.outcomes[p.printed].done) {
            print_line(scenarios[p.printed], p.outcomes[p.printed].report, o.seed);
            ++p.printed;
        }
    }
}

std::string suite_name(const Options &o)
{
    return o.shard.n == 0 ? "velmo-test"
                          : "velmo-test shard " + std::to_string(o.shard.k) + "/" + std::to_string(o.shard.n);
}

// The report's last line, the JUnit file, and velmo-test's status, after a
// signal (signal) or a run that could not be started (broken) too.
int report(const std::vector<Scenario> &scenarios, const Options &o, const std::vector<Outcome> &outcomes, int signal,
           bool broken)
{
    std::vector<JunitCase> cases;
    int passed = 0;
    int failed = 0;
    int interrupted = 0;
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        JunitCase c = outcomes[i].report;
        if (!outcomes[i].done) {
            c.file = scenarios[i].file;
            c.name = scenarios[i].name;
            c.state = JunitCase::State::NotRun;
            c.reason = signal != 0 ? std::string("not run: velmo-test was interrupted by ") + signal_name(signal)
                                   : "not run: velmo-test could not start it";
        }
        passed += c.state == JunitCase::State::Passed ? 1 : 0;
        failed += c.state == JunitCase::State::Failed ? 1 : 0;
        interrupted += c.state == JunitCase::State::Interrupted ? 1 : 0;
        cases.push_back(c);
    }
    const int not_run = static_cast<int>(scenarios.size()) - passed - failed - interrupted;
    if (signal == 0 && !broken) {
        std::printf("%d passed, %d failed (seed %llu)\n", passed, failed, static_cast<unsigned long long>(o.seed));
    } else {
        std::printf("%d passed, %d failed, %d interrupted, %d not run (seed %llu)\n", passed, failed, interrupted,
                    not_run, static_cast<unsigned long long>(o.seed));
    }
    std::fflush(stdout);
    int status = signal != 0 ? 128 + signal : failed == 0 && !broken ? velmo::cli::kExitOk : velmo::cli::kExitFailed;
    if (std::string why; !o.junit.empty() &&
                         !velmo::toolkit::replace_output(
                             o.junit, junit_rules(o), velmo::test::junit_report(cases, o.seed, suite_name(o)), why)) {
        // "PATH: REASON", or a refusal of what is at the path now.
        const std::string prefix = o.junit + ": ";
        velmo::cli::say(kProgram.name,
                        why.rfind(prefix, 0) == 0 && why.find(';') == std::string::npos
                            ? "writing the JUnit file " + o.junit + " failed: " + why.substr(prefix.size())
                            : "JUnit file " + why);
        status = signal != 0 ? status : velmo::cli::kExitFailed;
    }
    if (!o.store_durations.empty() && velmo::test::store_durations(o, scenarios, cases) != velmo::cli::kExitOk) {
        status = signal != 0 ? status : velmo::cli::kExitFailed;
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    // A report past the file size limit is a write that fails, said.
    velmo::toolkit::fail_writes_past_size_limit();
    Options o;
    std::vector<Scenario> scenarios;
    if (const int status = prepare(argc, argv, o, scenarios); status >= 0) {
        return status;
    }
    UniqueFd wake_read;
    UniqueFd wake_write;
    if (!catch_signals(wake_read, wake_write)) {
        velmo::cli::say(kProgram.name, std::string("cannot make a pipe: ") + std::strerror(errno));
        return velmo::cli::kExitFailed;
    }
    const char *tmp = std::getenv("TMPDIR");
    const std::string tmp_dir = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    std::fflush(stdout);

    Progress p(scenarios.size());
    run_all(scenarios, o, tmp_dir, wake_read.get(), p);
    const int signal = g_signal;
    if (signal != 0 || p.broken) {
        const std::string why = std::string("interrupted by ") + signal_name(signal) + " before it ended";
        end_all(p.running, p.outcomes, scenarios, why.c_str());
        for (; p.printed < scenarios.size(); ++p.printed) {
            if (p.outcomes[p.printed].done) {
                print_line(scenarios[p.printed], p.outcomes[p.printed].report, o.seed);
            }
        }
    }
    int status = report(scenarios, o, p.outcomes, signal, p.broken);
    if (velmo::test::wants_coverage(o)) {
        // Summed in the files' order; each run's counts are its own, so
        // the sum is the same whatever ran beside what.
        velmo::test::Coverage sum;
        for (const Outcome &out : p.outcomes) {
            if (!sum.add(out.coverage)) {
                velmo::cli::say(kProgram.name, "the coverage's counts pass 2^64");
            }
        }
        const int covered = velmo::test::report_coverage(o, sum);
        status = status == velmo::cli::kExitOk ? covered : status;
    }
    return status;
}
