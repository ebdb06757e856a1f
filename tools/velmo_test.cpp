// velmo-test: runs programs' tests on the virtual board, each a scenario
// file (scenario.h), and reports each as PASS or FAIL, with a JUnit file
// for CI if asked.
//
// Every scenario file is read and checked first; one that will not do
// stops everything before a program runs (status 2). Each scenario then
// runs in a child of its own (scenario_run.h), --jobs at a time, with a
// folder of its own for its program's output and waveform, removed when
// it ends.
#include "cli.h"
#include "clock.h"
#include "io.h"
#include "output.h"
#include "scenario.h"
#include "scenario_run.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using velmo::cli::Usage;
using velmo::cli::Words;

const char kUsage[] =
    "Usage: velmo-test [--junit FILE] [--vcd-dir DIR] [--jobs N] [--seed N] [--clock CLOCK] SCENARIO...\n"
    "Runs each scenario file's program on a virtual Velmo board, drives its lines and\n"
    "checks what it does, on the run's clock; prints PASS or FAIL for each.\n"
    "\n"
    "  --junit FILE   write a JUnit XML report to FILE\n"
    "  --vcd-dir DIR  keep the waveform (VCD) of each failed scenario in DIR\n"
    "  --jobs N       run N scenarios side by side (default 1)\n"
    "  --seed N       the seed of contact bounces (default: drawn, and printed)\n"
    "  --clock CLOCK  every scenario's clock, over its file's: virtual (the default:\n"
    "                 modelled time, exact), board or real (steps in real time)\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status: 0 every scenario passed, 1 one failed, 2 bad usage or a bad\n"
    "scenario file (nothing was run).\n";

const velmo::cli::Program kProgram{"velmo-test", kUsage, velmo::cli::kExitUsage};

// Above the scenario's own limit, the child that runs it is killed from
// here: velmo-test itself never hangs.
constexpr std::int64_t kGraceNs = 10LL * 1000000000LL;

// What the command line asked for, filled in by main before any scenario is loaded. has_seed lets
// a --seed 0 stand instead of being redrawn, and has_clock lets --clock replace each scenario's
// own clock only when it was given, since clock always holds a value.
struct Options {
    std::string junit;
    std::string vcd_dir;
    long jobs = 1;
    std::uint64_t seed = 0;
    bool has_seed = false;
    bool has_clock = false;
    velmo::test::Clock clock = velmo::test::Clock::Virtual;
    std::vector<std::string> files;
};

// One scenario's result, filled only by collect. main's printing loop waits on done, so lines
// appear in file order. reason is empty on a pass, and vcd holds the kept waveform's path, or
// nothing when none was kept.
struct Outcome {
    bool done = false;
    bool passed = false;
    std::string reason;
    double seconds = 0;
    std::string stdout_text;
    std::string stderr_text;
    std::string vcd; // where it was kept
};

// A child still being watched. index is the scenario's place in the scenarios and outcomes
// vectors, dir its temporary folder, and started the monotonic time in nanoseconds at its fork,
// used both for the time limit and for the seconds reported.
struct Running {
    pid_t pid = 0;
    std::size_t index = 0;
    std::string dir;
    std::int64_t started = 0;
};

// Reads the whole file as bytes. A file that is missing or cannot be opened gives an empty string,
// which collect takes as a run that left no result.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Removes the files a run may leave in its folder, then the folder. rmdir fails, and the folder
// stays, if any other file is left in it.
void remove_dir(const std::string &dir)
{
    for (const char *name : {"result", "stdout", "stderr", "run.vcd", "board"}) {
        ::unlink((dir + "/" + name).c_str());
    }
    ::rmdir(dir.c_str());
}

// Makes a scenario name usable as one file name. Every byte outside letters, digits, '-', '_' and
// '.' becomes '_', and an empty or dot-led result gets a leading '_': 'a/b c' becomes 'a_b_c' and
// '.x' becomes '_.x', so no slash reaches the path and the kept file is never hidden.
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

// Escapes text for XML attributes and content. The four characters below become entities, and
// control bytes other than newline, tab and carriage return, which XML 1.0 does not allow, become
// '?'. Bytes from 0x80 up pass unchanged, because the cast to unsigned char makes them no smaller
// than 0x20.
std::string xml(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t' && c != '\r') {
                out += '?';
            } else {
                out += c;
            }
        }
    }
    return out;
}

// Tells a report in an existing file: its head must start with an XML declaration or a testsuite
// element. An empty head matches neither.
bool looks_like_junit(const char *head, std::size_t size)
{
    const std::string text(head, size);
    return text.rfind("<?xml", 0) == 0 || text.rfind("<testsuite", 0) == 0;
}

// A scenario's child: runs it and leaves its word in DIR/result.
[[noreturn]] void run_child(const velmo::test::Scenario &sc, std::uint64_t seed, const std::string &dir)
{
    // The child's exit status is always 0, so the parent's verdict rests on the result file alone:
    // 'PASS' or 'FAIL', a newline, then the reason. If the file cannot be opened, collect finds no
    // result and reports the wait status.
    const velmo::test::RunResult r = velmo::test::run_scenario(sc, seed, dir);
    std::FILE *f = std::fopen((dir + "/result").c_str(), "w");
    if (f != nullptr) {
        std::fprintf(f, "%s\n%s", r.passed ? "PASS" : "FAIL", r.reason.c_str());
        std::fclose(f);
    }
    // _exit skips atexit handlers and does not flush the stdio buffers copied from the parent.
    _exit(0);
}

// Keeps the failed scenario's waveform in vcd_dir, as NAME.vcd.
std::string keep_vcd(const std::string &from, const std::string &vcd_dir, const std::string &name)
{
    // The name passes through safe_name, so a scenario named 'blink/fast' is kept as
    // DIR/blink_fast.vcd.
    const std::string to = vcd_dir + "/" + safe_name(name) + ".vcd";
    velmo::toolkit::OutputRules rules;
    rules.holds = "a VCD";
    // A file counts as a VCD when its first byte is '$', the way a VCD's header keywords begin.
    rules.ours = [](const char *head, std::size_t size) { return size >= 1 && head[0] == '$'; };
    velmo::toolkit::OutputFile file;
    std::string why;
    if (!velmo::toolkit::open_output(to, rules, file, why)) {
        velmo::cli::say("velmo-test", "cannot keep the VCD: " + why);
        return "";
    }
    // The same write sequence as write_junit: any step's errno stops the rest. A failure gives a
    // message and an empty path, and the run goes on.
    int error = file.empty();
    error = error != 0 ? error : file.append(read_file(from));
    if (error != 0) {
        file.discard_if_empty();
    } else {
        error = file.close();
    }
    if (error != 0) {
        velmo::cli::say("velmo-test", "cannot keep the VCD: " + to + ": " + std::strerror(error));
        return "";
    }
    return to;
}

Outcome collect(const Running &r, int status, bool killed, const velmo::test::Scenario &sc, const Options &o)
{
    Outcome out;
    out.done = true;
    // Counts from the fork to this collection, so it includes up to one polling pause.
    out.seconds = static_cast<double>(velmo::toolkit::monotonic_ns() - r.started) / 1e9;
    const std::string result = read_file(r.dir + "/result");
    // A kill from the time limit is reported as such, whatever the result file holds.
    if (killed) {
        out.reason = "the time limit was passed by " + std::to_string(kGraceNs / 1000000000) +
                     "s of real time, and the run did not end: killed";
    } else if (result.rfind("PASS\n", 0) == 0) {
        out.passed = true;
    } else if (result.rfind("FAIL\n", 0) == 0) {
        out.reason = result.substr(5);
    } else {
        // No file, an empty one, or one with neither prefix means the child ended before writing
        // its word, so the raw status from waitpid is shown instead.
        out.reason = "the run ended with no result (wait status " + std::to_string(status) + ")";
    }
    // The program's output is read before remove_dir deletes the folder. The waveform is copied
    // out only for a failure, and only with --vcd-dir.
    out.stdout_text = read_file(r.dir + "/stdout");
    out.stderr_text = read_file(r.dir + "/stderr");
    if (!out.passed && !o.vcd_dir.empty()) {
        out.vcd = keep_vcd(r.dir + "/run.vcd", o.vcd_dir, sc.name);
    }
    remove_dir(r.dir);
    return out;
}

// Whether any step presses a contact. Only then can the seed of contact bounces bear on the run,
// so print_line shows the seed only for such a failure.
bool has_press(const velmo::test::Scenario &sc)
{
    for (const auto &s : sc.steps) {
        if (s.kind == velmo::test::StepKind::Press) {
            return true;
        }
    }
    return false;
}

void print_line(const velmo::test::Scenario &sc, const Outcome &o, std::uint64_t seed)
{
    // Builds e.g. 'FAIL blink 0.42s: reason (seed 12345)', and flushes it so each result is seen
    // as soon as it is printed.
    std::string line = std::string(o.passed ? "PASS " : "FAIL ") + sc.name + " ";
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.2fs", o.seconds);
    line += secs;
    if (!o.passed) {
        line += ": " + o.reason;
        if (has_press(sc)) {
            line += " (seed " + std::to_string(seed) + ")";
        }
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Writes the report whole: 0, or the errno of the write that failed, the
// file then taken back to nothing and, where velmo-test made it, removed.
int write_junit(velmo::toolkit::OutputFile &file, const std::vector<velmo::test::Scenario> &scenarios,
                const std::vector<Outcome> &outcomes, std::uint64_t seed)
{
    // failures counts each outcome not passed, killed ones included. time sums the scenarios'
    // seconds, so with --jobs above 1 it can exceed the wall time.
    int failures = 0;
    double total = 0;
    for (const Outcome &o : outcomes) {
        failures += o.passed ? 0 : 1;
        total += o.seconds;
    }
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    char head[256];
    std::snprintf(head, sizeof head,
                  "<testsuite name=\"velmo-test\" tests=\"%zu\" failures=\"%d\" errors=\"0\" time=\"%.3f\">\n",
                  outcomes.size(), failures, total);
    text += head;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const Outcome &o = outcomes[i];
        char time[32];
        std::snprintf(time, sizeof time, "%.3f", o.seconds);
        text += "  <testcase classname=\"" + xml(scenarios[i].file) + "\" name=\"" + xml(scenarios[i].name) +
                "\" time=\"" + time + "\">\n";
        if (!o.passed) {
            // The reason is given twice, as the message attribute and as the element's text.
            text += "    <failure message=\"" + xml(o.reason) + "\">" + xml(o.reason) + "</failure>\n";
        }
        // system-out holds the seed, the kept VCD's path if any, then the program's stdout, ended
        // with a newline when it lacks one so that 'stderr:' starts a line of its own.
        text += "    <system-out>seed: " + std::to_string(seed) + "\n";
        if (!o.vcd.empty()) {
            text += "vcd: " + xml(o.vcd) + "\n";
        }
        text += "stdout:\n" + xml(o.stdout_text) + (o.stdout_text.empty() || o.stdout_text.back() == '\n' ? "" : "\n");
        text += "stderr:\n" + xml(o.stderr_text) + "</system-out>\n";
        text += "  </testcase>\n";
    }
    text += "</testsuite>\n";
    int error = file.empty();
    error = error != 0 ? error : file.append(text);
    if (error != 0) {
        file.discard_if_empty();
        return error;
    }
    return file.close();
}

} // namespace

int main(int argc, char **argv)
{
    // The report, a kept VCD or a run's own files past the file size limit:
    // a write that fails and is said, not a velmo-test killed by SIGXFSZ.
    // The programs under test get the signal as velmo-test got it.
    velmo::toolkit::fail_writes_past_size_limit();
    Options o;
    Words words(argc, argv);
    try {
        // Options are read until the first word that is not one, or '--'; the remaining words are
        // scenario files. help_or_version is checked at each option and returns success at once.
        while (!words.empty() && words.is_option()) {
            if (velmo::cli::help_or_version(kProgram, words, stdout)) {
                return velmo::cli::kExitOk;
            }
            std::string value;
            if (words.flag("--")) {
                break;
            } else if (words.value("--junit", o.junit) || words.value("--vcd-dir", o.vcd_dir)) {
                continue;
            } else if (words.value("--jobs", value)) {
                o.jobs = velmo::cli::parse_number(value, 1, 64, "--jobs wants a number of scenarios from 1 to 64");
            } else if (words.value("--seed", value)) {
                // The range keeps a given seed within 31 bits, the same as a drawn one.
                o.seed = static_cast<std::uint64_t>(
                    velmo::cli::parse_number(value, 0, 2147483647, "--seed wants a number from 0 to 2147483647"));
                o.has_seed = true;
            } else if (words.value("--clock", value)) {
                if (!velmo::emu::parse_clock_mode(value, o.clock)) {
                    throw Usage{"--clock wants virtual, board or real, not '" + value + "'"};
                }
                o.has_clock = true;
            } else {
                words.unknown_option();
            }
        }
        o.files = words.rest();
        if (o.files.empty()) {
            throw Usage{"no scenario file given"};
        }
        // The folder for kept waveforms must exist now. A wrong path is then a usage error found
        // before any scenario runs, not after the first failure.
        if (!o.vcd_dir.empty()) {
            struct stat st {};
            if (::stat(o.vcd_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                throw Usage{"--vcd-dir " + o.vcd_dir + ": no such folder"};
            }
        }
    } catch (const Usage &usage) {
        return velmo::cli::refuse(kProgram, usage, stderr);
    }

    // Every file is loaded before anything runs, and the first bad one stops with status 2. A
    // --clock from the command line replaces the clock each file names.
    std::vector<velmo::test::Scenario> scenarios;
    for (const std::string &file : o.files) {
        try {
            scenarios.push_back(velmo::test::load_scenario(file));
            if (o.has_clock) {
                scenarios.back().clock = o.clock;
            }
        } catch (const velmo::test::ScenarioError &e) {
            velmo::cli::say(kProgram.name, e.message);
            return velmo::cli::kExitUsage;
        }
    }
    // The report file is opened before any run, so an unusable path also ends with status 2 and
    // nothing run. The scenario files go to open_output as others, each labelled 'scenario file'.
    velmo::toolkit::OutputFile junit;
    if (!o.junit.empty()) {
        velmo::toolkit::OutputRules rules;
        rules.holds = "a JUnit report";
        rules.ours = looks_like_junit;
        std::vector<velmo::toolkit::OtherFile> others;
        for (const std::string &file : o.files) {
            others.push_back({file, "scenario file"});
        }
        rules.others = others;
        std::string why;
        if (!velmo::toolkit::open_output(o.junit, rules, junit, why)) {
            velmo::cli::say(kProgram.name, "JUnit file " + why);
            return velmo::cli::kExitUsage;
        }
    }
    if (!o.has_seed) {
        // A drawn seed is masked to 31 bits, the range --seed accepts, so the seed printed in the
        // summary can be passed back as --seed to repeat the bounces.
        o.seed = std::random_device()() & 0x7fffffffu;
    }

    const char *tmp = std::getenv("TMPDIR");
    // TMPDIR is used only when it is an absolute path; when it is unset or relative, /tmp is used.
    const std::string tmp_dir = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    // Flushed before any fork, so no buffered text is copied into the children.
    std::fflush(stdout);
    std::vector<Outcome> outcomes(scenarios.size());
    std::vector<Running> running;
    std::size_t next = 0;
    std::size_t printed = 0;
    // Each pass starts children up to --jobs, reaps those that ended or overran, then prints every
    // finished result in file order. The loop ends once all are printed.
    while (printed < scenarios.size()) {
        while (next < scenarios.size() && static_cast<long>(running.size()) < o.jobs) {
            std::string dir = tmp_dir + "/velmo-test.XXXXXX";
            // mkdtemp replaces the XXXXXX in place. On failure every running child is killed and
            // reaped and its folder removed, and the report is discarded, with status 1; lines
            // already printed stay.
            if (mkdtemp(dir.data()) == nullptr) {
                velmo::cli::say(kProgram.name, "cannot make a folder in " + tmp_dir + ": " + std::strerror(errno));
                for (const Running &r : running) {
                    kill(r.pid, SIGKILL);
                    waitpid(r.pid, nullptr, 0);
                    remove_dir(r.dir);
                }
                junit.discard();
                return velmo::cli::kExitFailed;
            }
            // The parent's pid is taken before fork, so the child can tell after prctl whether
            // that parent is still there.
            const pid_t parent = getpid();
            const pid_t pid = fork();
            if (pid == 0) {
                // velmo-test killed (a CI job's timeout): the run ends with
                // it, and its program with the run (the tracer's EXITKILL).
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                // If the parent died between fork and prctl, no death signal will come, and the
                // parent the child now sees differs. The child then leaves at once.
                if (getppid() != parent) {
                    _exit(1);
                }
                run_child(scenarios[next], o.seed, dir);
            }
            // started is taken in the parent right after fork. A pid of -1 from a fork that failed
            // is recorded too.
            running.push_back({pid, next, dir, velmo::toolkit::monotonic_ns()});
            ++next;
        }
        bool reaped = false;
        for (std::size_t i = 0; i < running.size();) {
            const Running &r = running[i];
            int status = 0;
            bool killed = false;
            // A pid that is not positive is taken as already ended, since done is then that pid
            // and not 0, so its scenario is collected at once with no result.
            pid_t done = r.pid > 0 ? waitpid(r.pid, &status, WNOHANG) : r.pid;
            // The kill comes only past the scenario's own timeout, in nanoseconds, plus the grace:
            // a 5 s timeout is killed once more than 15 s have passed since its fork. The blocking
            // waitpid then reaps it.
            if (done == 0 && velmo::toolkit::monotonic_ns() - r.started > scenarios[r.index].timeout + kGraceNs) {
                kill(r.pid, SIGKILL);
                done = waitpid(r.pid, &status, 0);
                killed = true;
            }
            if (done == 0) {
                ++i;
                continue;
            }
            // collect reads the folder and removes it. The erase at i leaves i in place, so the
            // next entry is checked without one being skipped.
            outcomes[r.index] = collect(r, status, killed, scenarios[r.index], o);
            running.erase(running.begin() + static_cast<long>(i));
            reaped = true;
        }
        // Results print in file order: with --jobs 2, if the second scenario ends first, its line
        // waits until the first's outcome is done.
        while (printed < scenarios.size() && outcomes[printed].done) {
            print_line(scenarios[printed], outcomes[printed], o.seed);
            ++printed;
        }
        // The loop pauses for 2 ms only when this pass reaped nothing, so it does not spin while
        // children run.
        if (!reaped && printed < scenarios.size()) {
            usleep(2000);
        }
    }

    int failed = 0;
    for (const Outcome &out : outcomes) {
        failed += out.passed ? 0 : 1;
    }
    std::printf("%zu passed, %d failed (seed %llu)\n", scenarios.size() - static_cast<std::size_t>(failed), failed,
                static_cast<unsigned long long>(o.seed));
    // The report is written only after every run, so a write failure gives status 1 even when
    // every scenario passed.
    if (const int error = o.junit.empty() ? 0 : write_junit(junit, scenarios, outcomes, o.seed); error != 0) {
        velmo::cli::say(kProgram.name, "writing the JUnit file " + o.junit + " failed: " + std::strerror(error));
        return velmo::cli::kExitFailed;
    }
    return failed == 0 ? velmo::cli::kExitOk : velmo::cli::kExitFailed;
}
