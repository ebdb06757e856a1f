/*
 * Turns velmo-test's command line into Options. parse_options walks the option words and fills
 * fields as it meets them, parsing --jobs, --seed, --clock, --shard, --coverage-min and each --run
 * on the spot; once every option is read, it checks how they combine. Each --run value goes
 * through parse_build, which splits off a LABEL= prefix and hands the command to split_command, a
 * small shell-like word splitter. Any bad value throws Usage, which is caught in one place and
 * passed to velmo::cli::refuse. The function returns -1 when the run should go on.
 */
#include "tester/options.h"

#include "tester/coverage_rules.h"
#include "toolkit/io.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace velmo::test {

namespace {

using velmo::cli::Usage;

const char kUsage[] = "Usage: velmo-test [--junit FILE] [--vcd-dir DIR [--keep-vcd]] [--jobs N] [--seed N]\n"
                      "                  [--clock CLOCK] [--strict] [--run [LABEL=]COMMAND]... [--coverage FILE]\n"
                      "                  [--coverage-html FILE] [--coverage-min RULES] [--shard K/N]\n"
                      "                  [--durations FILE] [--store-durations FILE] SCENARIO...\n"
                      "       velmo-test --replay TRACE --run [LABEL=]COMMAND... [--junit FILE] [--coverage FILE] ...\n"
                      "       velmo-test --merge-coverage OUT [--coverage-html FILE] [--coverage-min RULES] FILE...\n"
                      "Runs each scenario file's program on a virtual Velmo board, drives its lines and\n"
                      "checks what it does, on the run's clock; prints PASS or FAIL for each.\n"
                      "\n"
                      "  --junit FILE   write a JUnit XML report to FILE\n"
                      "  --vcd-dir DIR  keep the waveform (VCD) of each failed scenario in DIR\n"
                      "  --keep-vcd     keep every scenario's waveform in the --vcd-dir, passed ones too\n"
                      "  --jobs N       run N scenarios side by side (default 1)\n"
                      "  --seed N       the seed of contact bounces (default: drawn, and printed)\n"
                      "  --clock CLOCK  every scenario's clock, over its file's: virtual (the default:\n"
                      "                 modelled time, exact), board or real (steps in real time)\n"
                      "  --strict       every port access a stop, for programs not trusted: nothing in\n"
                      "                 their memory decides their verdict (default: the fast path)\n"
                      "  --run [LABEL=]COMMAND\n"
                      "                 run every scenario with COMMAND's words in place of its\n"
                      "                 program, its arguments after them; given again, once more\n"
                      "                 for each, the report saying which by LABEL\n"
                      "  --coverage FILE       write what the runs made happen on each line to FILE\n"
                      "                        (JSON), and show it as a table\n"
                      "  --coverage-html FILE  the same as a page\n"
                      "  --coverage-min RULES  fail (status 1) where the coverage falls short of RULES,\n"
                      "                        as 'all lines driven both ways; line 4 read both ways'\n"
                      "  --merge-coverage OUT  sum the coverage FILEs (of shards, say) into OUT\n"
                      "  --shard K/N           run this machine's share K of N of the scenario runs\n"
                      "  --durations FILE      balance the shards by the durations FILE holds\n"
                      "  --store-durations FILE  keep the durations of this run in FILE\n"
                      "  --replay TRACE        run each --run build, driving its inputs as the recording\n"
                      "                        TRACE (velmo-emu --trace-time --trace) shows them, and\n"
                      "                        fail at the first access that differs from it\n"
                      "  -h, --help     show this help and exit\n"
                      "  --version      show the version and exit\n"
                      "\n"
                      "Exit status: 0 every scenario passed, 1 one failed (or the coverage fell short),\n"
                      "2 bad usage or a bad scenario file (nothing was run), 128+N ended by signal N\n"
                      "(SIGINT, SIGTERM, SIGHUP), after its report.\n";

// A label is 1 to 64 characters of ASCII letters, digits, '-', '_' and '.'. For example, "i386"
// and "x86_64.dbg" pass, while "my build" does not.
bool is_label(const std::string &word)
{
    if (word.empty() || word.size() > 64) {
        return false;
    }
    for (const char c : word) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace

const velmo::cli::Program kProgram{"velmo-test", kUsage, velmo::cli::kExitUsage};

// COMMAND's words, split at blanks as a shell splits them: '...' and "..."
// keep a path with blanks whole, a backslash the character after it.
std::vector<std::string> split_command(const std::string &command, const std::string &value)
{
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    // quote holds the open quote character, or 0. in_word records that a word has begun, so that
    // '' yields an empty word rather than none.
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        // Inside single quotes, every character up to the closing quote is literal, backslashes
        // included.
        if (quote == '\'') {
            if (c == '\'') {
                quote = 0;
            } else {
                word += c;
            }
        } else if (c == '\\' && i + 1 < command.size() && (quote == 0 || std::strchr("\"\\$`", command[i + 1]))) {
            word += command[++i];
            in_word = true;
        } else if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else {
                word += c;
            }
        } else if (c == '\'' || c == '"') {
            // A quote starts a word even if nothing follows it.
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            if (in_word) {
                words.push_back(word);
                word.clear();
                in_word = false;
            }
        } else {
            word += c;
            in_word = true;
        }
    }
    // The message quotes the whole --run value, including any label, as the user typed it.
    if (quote != 0) {
        throw Usage{std::string("--run: the ") + (quote == '"' ? "double" : "single") + " quote in '" + value +
                    "' is not closed"};
    }
    if (in_word) {
        words.push_back(word);
    }
    return words;
}

Build parse_build(const std::string &value)
{
    Build b;
    std::string command = value;
    const std::size_t eq = value.find('=');
    const std::size_t blank = value.find(' ');
    // A label is split off only if '=' comes before the first blank and the part before it is a
    // label. For example, "i386=build/x" gives label i386, while "./run --opt=1" has a blank first
    // and keeps its whole command.
    if (eq != std::string::npos && (blank == std::string::npos || eq < blank) && is_label(value.substr(0, eq))) {
        b.label = value.substr(0, eq);
        command = value.substr(eq + 1);
    }
    b.words = split_command(command, value);
    if (b.words.empty()) {
        throw Usage{"--run wants a program, as --run i386=build/i386/bin/button, not '" + value + "'"};
    }
    std::string &program = b.words[0];
    // An empty result means that no runnable program was found, either at the given path or in
    // PATH.
    if (velmo::toolkit::find_program(program).empty()) {
        throw Usage{"--run: no program '" + program + "' " +
                    (program.find('/') == std::string::npos ? "in PATH" : "there") + " that can run"};
    }
    // The default label is the program as written, taken before the path is made absolute below.
    if (b.label.empty()) {
        b.label = program;
    }
    // Each scenario runs in its own folder: a path is from here.
    if (program.find('/') != std::string::npos && program[0] != '/') {
        char here[PATH_MAX];
        if (::getcwd(here, sizeof here) != nullptr) {
            program = std::string(here) + "/" + program;
        }
    }
    return b;
}

int parse_options(int argc, char **argv, Options &o)
{
    velmo::cli::Words words(argc, argv);
    try {
        // Stops at the first word that is not an option; the rest are scenario files.
        while (!words.empty() && words.is_option()) {
            if (velmo::cli::help_or_version(kProgram, words, stdout)) {
                return velmo::cli::kExitOk;
            }
            std::string value;
            // "--" ends the options, so a scenario file whose name starts with '-' can follow it.
            if (words.flag("--")) {
                break;
            } else if (words.value("--junit", o.junit) || words.value("--vcd-dir", o.vcd_dir)) {
                continue;
            } else if (words.flag("--keep-vcd")) {
                o.keep_vcd = true;
            } else if (words.value("--jobs", value)) {
                // parse_number is given the range 1 to 64; the message says what it accepts.
                o.jobs = velmo::cli::parse_number(value, 1, 64, "--jobs wants a number of scenarios from 1 to 64");
            } else if (words.value("--seed", value)) {
                o.seed = static_cast<std::uint64_t>(
                    velmo::cli::parse_number(value, 0, 2147483647, "--seed wants a number from 0 to 2147483647"));
                // has_seed tells an explicit --seed 0 apart from no seed given.
                o.has_seed = true;
            } else if (words.flag("--strict")) {
                o.strict = true;
            } else if (words.value("--clock", value)) {
                if (!velmo::emu::parse_clock_mode(value, o.clock)) {
                    throw Usage{"--clock wants virtual, board or real, not '" + value + "'"};
                }
                o.has_clock = true;
            } else if (words.value("--coverage", o.coverage) || words.value("--coverage-html", o.coverage_html) ||
                       words.value("--merge-coverage", o.merge) || words.value("--replay", o.replay) ||
                       words.value("--durations", o.durations) || words.value("--store-durations", o.store_durations)) {
                continue;
            } else if (words.value("--shard", value)) {
                o.shard = parse_shard(value);
            } else if (words.value("--coverage-min", o.coverage_min)) {
                // The rules are parsed at once, so a bad rule is refused before anything runs; the
                // text is kept in coverage_min as well.
                o.coverage_rules = parse_coverage_rules(o.coverage_min);
            } else if (words.value("--run", value)) {
                o.builds.push_back(parse_build(value));
                // The new label is compared with every earlier one. For example, "--run ./a --run
                // ./a" gives both builds the default label ./a and is refused.
                for (std::size_t i = 0; i + 1 < o.builds.size(); ++i) {
                    if (o.builds[i].label == o.builds.back().label) {
                        throw Usage{"--run: the label '" + o.builds.back().label +
                                    "' is given twice; give each build its own, as --run i386=..."};
                    }
                }
            } else {
                words.unknown_option();
            }
        }
        o.files = words.rest();
        // These checks wait until every option has been read, so the order of options on the
        // command line does not matter.
        if (!o.merge.empty() && !o.coverage.empty()) {
            throw Usage{"--merge-coverage writes its own file; --coverage goes with scenarios"};
        }
        // --replay needs at least one --run and takes neither scenario files nor --merge-coverage.
        if (!o.replay.empty() && (!o.files.empty() || !o.merge.empty() || o.builds.empty())) {
            throw Usage{o.builds.empty() ? "--replay wants the program to replay, as --run ./button"
                                         : "--replay runs its recording, not scenario files"};
        }
        // Without --replay there must be files; with --merge-coverage these are the coverage files
        // to sum.
        if (o.files.empty() && o.replay.empty()) {
            throw Usage{o.merge.empty() ? "no scenario file given" : "--merge-coverage: no coverage file given"};
        }
        if (!o.vcd_dir.empty()) {
            struct stat st {};
            // The folder must already exist; it is never created here.
            if (::stat(o.vcd_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                throw Usage{"--vcd-dir " + o.vcd_dir + ": no such folder"};
            }
        } else if (o.keep_vcd) {
            throw Usage{"--keep-vcd keeps the waveforms in the folder of --vcd-dir, which is not given"};
        }
    } catch (const Usage &usage) {
        return velmo::cli::refuse(kProgram, usage, stderr);
    }
    // -1 means no exit status yet: the caller goes on to run.
    return -1;
}

} // namespace velmo::test
