// The command-line words every tool shares: what each parser takes, and the
// exact refusal for what it does not.
#include "toolkit/cli.h"

#include "sim/board.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using velmo::cli::Usage;

// The parser's answer as text: "=VALUE" when taken, the refusal otherwise.
std::string answer(const std::function<std::string()> &parse)
{
    // Runs the parser and turns either outcome into text, so one string comparison checks both: a
    // taken value comes back prefixed with "=", a Usage refusal comes back as its bare message.
    // Only Usage is caught, so any other exception fails the test instead of passing as a refusal.
    try {
        return "=" + parse();
    } catch (const Usage &usage) {
        return usage.what;
    }
}

// Feeds every word to the same LineLevels list so that a clash between words is seen, and records
// "line:level " for each. For example, {"6=1", "1=0"} gives "6:1 1:0 ", in the order named and not
// sorted.
std::string levels(const std::vector<std::string> &words)
{
    velmo::cli::LineLevels list;
    std::string text;
    for (const std::string &word : words) {
        // Line and level are read straight away, before the next word is added.
        const auto &level = list.add(word);
        text += std::to_string(level.line) + ":" + std::to_string(level.level) + " ";
    }
    return text;
}

// Returns "(not taken)" when value reports false, a text no option value in these tests has.
std::string taken(velmo::cli::Words &words, const char *name)
{
    std::string value;
    return words.value(name, value) ? value : "(not taken)";
}

// Each case holds a lambda and the exact text answer must give. Refusals are compared word for
// word, since these are the messages users see.
TEST(Cli, EachParserTakesItsWordsAndRefusesTheOthersSayingWhy)
{
    using namespace velmo::cli;
    // The shared start of every leading-zero refusal; each parser adds the number without its
    // zero, so "03" ends in "write 3".
    const std::string zero = "a leading zero is octal to some readers: write ";
    const struct {
        std::function<std::string()> parse;
        std::string expected;
    } cases[] = {
        {[] { return std::to_string(parse_line("8")); }, "=8"},
        {[] { return std::to_string(parse_line("03")); }, "bad line '03' (" + zero + "3)"},
        {[] { return std::to_string(parse_line("0")); }, "bad line '0' (lines are 1 to 8)"},
        {[] { return std::to_string(parse_line(" 3")); }, "bad line ' 3' (lines are 1 to 8)"},
        {[] { return std::to_string(parse_line("+3")); }, "bad line '+3' (lines are 1 to 8)"},
        {[] { return std::to_string(parse_line("0x3")); }, "bad line '0x3' (lines are 1 to 8)"},

        {[] {
             // The lines come back in the order named, with 6 first.
             return levels({"6=1", "1=0"});
         },
         "=6:1 1:0 "},
        {[] { return levels({"03=1"}); }, "bad line '03' (" + zero + "3)"},
        {[] {
             return levels({"6=1", "6=0"});
         },
         "line 6 is named twice"},
        {[] { return levels({"6=01"}); }, "bad level in '6=01' (0 or 1)"},
        {[] { return levels({"6"}); }, "expected LINE=VALUE, got '6'"},

        {[] { return std::to_string(parse_port("0x0500")); }, "=1280"},
        {[] { return std::to_string(parse_port("65535")); }, "=65535"},
        {[] { return std::to_string(parse_port("0")); }, "=0"},
        {[] { return std::to_string(parse_port("0500")); }, "bad port '0500' (" + zero + "500, or 0x500 for hex)"},
        {[] { return std::to_string(parse_port("0x10000")); }, "bad port '0x10000' (0 to 0xffff, decimal or 0x hex)"},
        {[] { return std::to_string(parse_port("-1")); }, "bad port '-1' (0 to 0xffff, decimal or 0x hex)"},
        {[] { return std::to_string(parse_port("0x500 ")); }, "bad port '0x500 ' (0 to 0xffff, decimal or 0x hex)"},

        {[] { return std::to_string(velmo::sim::parse_base("0xffc7", "--base")); }, "=65479"},
        {[] { return std::to_string(velmo::sim::parse_base("0", "base")); }, "=0"},
        {[] { return std::to_string(velmo::sim::parse_base("0xfff8", "--base")); },
         "--base 0xfff8 puts the register block past port 0xffff; the highest base is 0xffc7"},
        {[] { return std::to_string(velmo::sim::parse_base("65480", "base")); },
         "base 65480 puts the register block past port 0xffff; the highest base is 0xffc7"},
        {[] { return std::to_string(velmo::sim::parse_base("-24", "base")); },
         "bad port '-24' (0 to 0xffff, decimal or 0x hex)"},

        {[] { return std::to_string(parse_word("0xFF")); }, "=255"},
        {[] { return std::to_string(parse_word("010")); },
         "bad configuration word '010' (" + zero + "10, or 0x10 for hex)"},
        {[] { return std::to_string(parse_word("256")); }, "bad configuration word '256' (0 to 255, or 0x00 to 0xff)"},

        {[] { return std::to_string(parse_number("12", 1, 99, "--count wants 1 to 99")); }, "=12"},
        {[] { return std::to_string(parse_number("012", 1, 99, "--count wants 1 to 99")); },
         "--count wants 1 to 99, not '012' (" + zero + "12)"},
        {[] { return std::to_string(parse_number("100", 1, 99, "--count wants 1 to 99")); },
         "--count wants 1 to 99, not '100'"},

        {[] { return std::to_string(parse_timeout("--timeout", "0.5")); }, "=500000000"},
        {[] { return std::to_string(parse_timeout("--timeout", "2s")); }, "=2000000000"},
        {[] { return std::to_string(parse_timeout("--timeout", "10ms")); }, "=10000000"},
        {[] { return std::to_string(parse_timeout("--timeout", "500us")); }, "=500000"},
        {[] { return std::to_string(parse_timeout("--timeout", "1.5ms")); }, "=1500000"},
        {[] { return std::to_string(parse_timeout("--timeout", "86400")); }, "=86400000000000"},
        {[] { return std::to_string(parse_timeout("--timeout", "2min")); }, "=120000000000"},
        {[] { return std::to_string(parse_timeout("--timeout", "1.5h")); }, "=5400000000000"},
        {[] { return std::to_string(parse_timeout("--timeout", "0.000000001h")); }, "=3600"},
        {[] { return std::to_string(parse_timeout("--timeout", "24h")); }, "=86400000000000"},
        {[] { return std::to_string(parse_timeout("--timeout", "24.000000001h")); },
         "--timeout is at most 86400 seconds, not '24.000000001h'"},
        {[] { return std::to_string(parse_timeout("--timeout", "2mins")); },
         "--timeout wants seconds (e.g. 5 or 0.5), not '2mins'"},
        {[] { return std::to_string(parse_timeout("--timeout", "3000000h")); },
         "--timeout wants seconds (e.g. 5 or 0.5), not '3000000h'"},
        {[] { return std::to_string(parse_timeout("--timeout", "05")); },
         "--timeout wants seconds (e.g. 5 or 0.5), not '05' (" + zero + "5)"},
        {[] { return std::to_string(parse_timeout("--timeout", "00.5s")); },
         "--timeout wants seconds (e.g. 5 or 0.5), not '00.5s' (" + zero + "0.5s)"},
        {[] { return std::to_string(parse_timeout("--timeout", "5m")); },
         "--timeout wants seconds (e.g. 5 or 0.5), not '5m'"},
        {[] { return std::to_string(parse_timeout("--timeout", "ms")); },
         "--timeout wants seconds (e.g. 5 or 0.5), not 'ms'"},
        {[] { return std::to_string(parse_timeout("--timeout", "99999999999999999999")); },
         "--timeout wants seconds (e.g. 5 or 0.5), not '99999999999999999999'"},
        {[] { return std::to_string(parse_timeout("--timeout", "86400.000000001")); },
         "--timeout is at most 86400 seconds, not '86400.000000001'"},
        {[] { return std::to_string(parse_duration("0.5", 1000000, 1000000, 2000000, "--interval wants 1 to 2 ms")); },
         "--interval wants 1 to 2 ms, not '0.5'"},
    };
    // EXPECT rather than ASSERT, so every case is checked even after one fails.
    for (const auto &c : cases) {
        EXPECT_EQ(answer(c.parse), c.expected);
    }
}

// The calls below depend on their order, because each value or flag taken is used up from words.
TEST(Cli, OptionsTakeTheirValueEitherWayAndSayWhatIsMissing)
{
    // Both spellings of a value appear: "--base=0x600" in one word and "--base 0x700" across two.
    velmo::cli::Words words({"--base=0x600", "--base", "0x700", "--show", "--line==1", "--show=1", "--trace"});
    // An abbreviation is not a match: "--bas" takes nothing, even though "--base" is present.
    EXPECT_EQ(taken(words, "--bas"), "(not taken)");
    EXPECT_EQ(taken(words, "--base"), "0x600");
    // A second call takes the next occurrence, the spelling split across two words.
    EXPECT_EQ(taken(words, "--base"), "0x700");
    EXPECT_TRUE(words.flag("--show"));
    // Only the first '=' separates name from value, so "--line==1" gives the value "=1".
    EXPECT_EQ(taken(words, "--line"), "=1");
    // The bare "--show" was taken above; the one left has a value attached, which a flag refuses,
    // quoting the whole word.
    EXPECT_EQ(answer([&] { return std::to_string(words.flag("--show")); }), "--show takes no value, not '--show=1'");
    words.take();
    // "--trace" is the last word, so no word follows to serve as its value.
    EXPECT_EQ(answer([&] { return taken(words, "--trace"); }), "--trace needs a value");

    velmo::cli::Words other({"--frob=1", "x"});
    EXPECT_EQ(answer([&] {
                  // The unknown option is named without its "=1".
                  other.unknown_option();
                  return std::string();
              }),
              "unknown option '--frob'");
}

TEST(Cli, HelpVersionAndRefusalsAreTheSameInEveryProgram)
{
    // 125 is the exit status refuse returns, as the check below confirms.
    const velmo::cli::Program program{"velmo-x", "Usage: velmo-x\n", 125};
    char *text = nullptr;
    std::size_t size = 0;
    // open_memstream collects everything written to out into text and size, so the exact output
    // can be compared.
    std::FILE *out = open_memstream(&text, &size);
    velmo::cli::Words words({"--version", "-h", "--help", "x"});
    // Each call answers one word in turn: "--version", "-h", then "--help". The fourth call finds
    // only "x" and returns false.
    EXPECT_TRUE(velmo::cli::help_or_version(program, words, out));
    EXPECT_TRUE(velmo::cli::help_or_version(program, words, out));
    EXPECT_TRUE(velmo::cli::help_or_version(program, words, out));
    EXPECT_FALSE(velmo::cli::help_or_version(program, words, out));
    // refuse writes "name: reason" and the "--help" hint, then returns the program's status.
    EXPECT_EQ(velmo::cli::refuse(program, Usage{"no PROGRAM given"}, out), 125);
    // The stream is closed before text and size are read; they are current only after a flush or
    // close.
    std::fclose(out);
    EXPECT_EQ(std::string(text, size), std::string("velmo-x ") + velmo::cli::version() +
                                           "\nUsage: velmo-x\nUsage: velmo-x\n"
                                           "velmo-x: no PROGRAM given\nTry 'velmo-x --help'.\n");
    // The buffer open_memstream allocated belongs to the caller and is freed here.
    std::free(text);
}

} // namespace
