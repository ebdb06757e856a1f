// The coverage of the lines: what is counted for each access and pull,
// the file's JSON read back and refused where it will not do, the sums,
// and --coverage-min's rules and gaps, written by hand from
// velmo-test(1) and docs/velmo-test.md.
#include "tester/coverage.h"
#include "tester/coverage_rules.h"

#include "sim/ports.h"
#include "toolkit/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velmo::test::Coverage;
using velmo::test::CoverageCounter;

// A program's accesses on a port space whose watcher counts them.
struct ProgramRun {
    // Members are built in declaration order, so ports exists before counter takes its board here;
    // counter is named "run.yaml", which becomes the single entry of coverage().runs.
    ProgramRun() : counter("run.yaml", ports.board())
    {
        // Granting the whole 0x40-port block from 0x500 makes each access below reach the board;
        // the watcher then hands every access to counter.program, so counts come from what the
        // port space saw, not from the test's calls.
        ports.request(grants, 0x500, 0x40, 1);
        ports.set_access_watch([this](const velmo::sim::PortAccess &a) { counter.program(ports.board(), a); });
    }
    // The Access result is dropped here, so an access that went wrong shows only through the
    // counts it did or did not add.
    void out(std::uint16_t port, std::uint8_t v) { ports.out(grants, port, v); }
    std::uint8_t in(std::uint16_t port)
    {
        std::uint8_t v = 0;
        ports.in(grants, port, v);
        return v;
    }
    velmo::sim::Ports ports;
    velmo::sim::Grants grants;
    CoverageCounter counter;
};

// Line 3 is bank 1's bit 3, line 6 bank 2's bit 2.
TEST(Coverage, EachAccessCountsForTheLinesOfItsBank)
{
    ProgramRun r;
    r.out(0x534, 0x00); // lines 5-8 set as outputs, each driven to 0
    r.out(0x538, 0x04); // line 6 driven to 1: a rising edge; 5, 7, 8 driven to 0 again
    r.out(0x538, 0x00); // line 6 falls
    r.counter.pulled(r.ports.board(), 3, 1);
    r.ports.board().set_outside(3, 1);
    r.counter.sync(r.ports.board());
    EXPECT_EQ(r.in(0x50F), 0x08);            // lines 1-4 read: 3 as 1, the others as 0
    r.counter.pulled(r.ports.board(), 3, 1); // no edge: it is 1 already
    const Coverage &c = r.counter.coverage();
    EXPECT_EQ(c.runs, (std::vector<std::string>{"run.yaml"}));
    const auto &six = c.lines[6];
    // Index 0 of set is out and 1 is in, matching the table's OUT/IN column.
    EXPECT_EQ(six.set[0], 1u);
    EXPECT_EQ(six.set[1], 0u);
    // driven[0] is 2, from the writes of 0x00 to 0x534 and to 0x538; driven[1] is 1, from 0x04;
    // edges[1] (rising) and edges[0] (falling) are one each, matching the F/R column.
    EXPECT_EQ(six.driven[0], 2u);
    EXPECT_EQ(six.driven[1], 1u);
    EXPECT_EQ(six.edges[1], 1u);
    EXPECT_EQ(six.edges[0], 1u);
    EXPECT_EQ(c.lines[5].driven[0], 3u);
    EXPECT_EQ(c.lines[5].edges[0] + c.lines[5].edges[1], 0u);
    EXPECT_EQ(c.lines[3].read[1], 1u);
    EXPECT_EQ(c.lines[4].read[0], 1u);
    // Only the first pull counts an edge: the board moved to 1 and sync brought the counter up to
    // date, so the second pull finds 1 already, giving pulled[1] = 2 and pulled_edges[1] = 1.
    EXPECT_EQ(c.lines[3].pulled[1], 2u);
    EXPECT_EQ(c.lines[3].pulled_edges[1], 1u);
    EXPECT_EQ(c.lines[1].set[1] + c.lines[1].driven[0] + c.lines[1].pulled[0], 0u);
}

TEST(Coverage, TheFileReadsBackAsItWasWrittenAndSumsAreSorted)
{
    ProgramRun r;
    r.out(0x534, 0x00);
    Coverage a = r.counter.coverage();
    a.runs = {"z.yaml"};
    const std::string text = velmo::test::coverage_json(a);
    // Keys come out sorted ("driven" before "edges") with two-space indents; the test fixes the
    // exact start of the file.
    const std::string head = "{\n  \"format\": \"velmo-test coverage 1\",\n  \"lines\": {\n    \"1\": {\n"
                             "      \"driven\": {\n        \"0\": 0,\n        \"1\": 0\n      },\n      \"edges\": {\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_TRUE(velmo::test::looks_like_coverage(text.data(), 64));
    Coverage back;
    std::string why;
    ASSERT_TRUE(velmo::test::read_coverage(text, "a.json", back, why)) << why;
    EXPECT_TRUE(back == a);
    Coverage b = back;
    b.runs = {"m.yaml [i386]"};
    ASSERT_TRUE(back.add(b));
    EXPECT_EQ(back.runs, (std::vector<std::string>{"m.yaml [i386]", "z.yaml"}));
    EXPECT_EQ(back.lines[6].set[0], 2u);
    b.lines[6].set[0] = UINT64_MAX;
    // 2 + UINT64_MAX overflows, so add returns false and the count stays as it was.
    EXPECT_FALSE(back.add(b));
    EXPECT_EQ(back.lines[6].set[0], 2u); // as it was
}

// A coverage file is a user's file: each that will not do is refused
// with its name and line.
TEST(Coverage, AFileThatWillNotDoIsRefusedWithItsLine)
{
    const std::string good = velmo::test::coverage_json(Coverage{});
    const std::pair<std::string, std::string> bad[] = {
        {"nope", "bad.json:1: not JSON: syntax error while parsing value - invalid literal; last read: 'no'"},
        {"[1]", "bad.json:1: a list at the top, where the file has an object: {\"format\": ..., \"lines\": ..., "
                "\"runs\": ...}"},
        {"{\n  \"format\": \"velmo-test coverage 2\"\n}",
         "bad.json:2: the format is 'velmo-test coverage 2', not 'velmo-test coverage 1'"},
        {"{\n  \"format\": \"velmo-test coverage 1\",\n  \"lines\": {\n    \"9\": {}\n  }\n}",
         "bad.json:4: no '9' in lines (1 to 8)"},
        {"{\"format\": \"velmo-test coverage 1\", \"lines\": {}, \"runs\": []}",
         "bad.json:1: no count of lines.1.driven.0 (velmo-test --coverage writes every count)"},
        {"{\n  \"runs\": [\n    \"a\",\n    7\n  ]\n}",
         "bad.json:4: a number in runs, where the file has the runs' names, as strings"},
    };
    for (const auto &[text, message] : bad) {
        Coverage cov;
        std::string why;
        EXPECT_FALSE(velmo::test::read_coverage(text, "bad.json", cov, why)) << text;
        EXPECT_EQ(why, message);
    }
    // A count below 0, and one past 2^64-1, where the file has a count.
    std::string below = good;
    below.replace(below.find("\"0\": 0"), 6, "\"0\": -3");
    std::string past = good;
    // 18446744073709551616 is 2^64, one past the largest count.
    past.replace(past.find("\"1\": 0"), 6, "\"1\": 18446744073709551616");
    Coverage cov;
    std::string why;
    EXPECT_FALSE(velmo::test::read_coverage(below, "bad.json", cov, why));
    EXPECT_EQ(why, "bad.json:6: a number below 0 at lines.1.driven.0, where the file has a count, 0 to 2^64-1");
    EXPECT_FALSE(velmo::test::read_coverage(past, "bad.json", cov, why));
    EXPECT_EQ(why, "bad.json:7: a number that is no whole count, or past 2^64-1 at lines.1.driven.1, where the file "
                   "has a count, 0 to 2^64-1");
    // A text one byte over kMaxCoverageSize is refused by size alone, without a line number.
    EXPECT_FALSE(velmo::test::read_coverage(std::string(velmo::test::kMaxCoverageSize + 1, ' '), "big.json", cov, why));
    EXPECT_EQ(why, "big.json: over 16 MiB; a coverage file is at most that");
}

TEST(Coverage, RulesNameEachGapByLine)
{
    Coverage cov;
    cov.lines[4].read[0] = 3;
    cov.lines[6].driven[0] = 1;
    cov.lines[6].driven[1] = 1;
    cov.lines[6].edges[1] = 1;
    const auto rules = velmo::test::parse_coverage_rules(
        "line 4 read both ways; lines 5-6 driven both ways\nline 6 toggled both ways; all lines set in; line 3 pulled");
    const std::vector<std::string> gaps = velmo::test::coverage_gaps(cov, rules);
    std::vector<std::string> want{"line 1: never set as an input",
                                  "line 2: never set as an input",
                                  "line 3: never set as an input",
                                  "line 3: never pulled from outside",
                                  "line 4: never set as an input",
                                  "line 4: never read as 1",
                                  "line 5: never set as an input",
                                  "line 5: never driven to 0",
                                  "line 5: never driven to 1",
                                  "line 6: never set as an input",
                                  "line 6: never fell",
                                  "line 7: never set as an input",
                                  "line 8: never set as an input"};
    EXPECT_EQ(gaps, want);
}

TEST(Coverage, ARuleThatWillNotDoIsRefused)
{
    const std::pair<const char *, const char *> bad[] = {
        {"lines 9 read", "--coverage-min: 'lines 9 read': bad line '9' (lines are 1 to 8)"},
        {"all lines frobbed", "--coverage-min: 'all lines frobbed': 'frobbed' is no fact (set, driven, toggled, read "
                              "or pulled) (a rule is LINES FACT [WAYS], as 'all lines driven both ways' or 'line 4 "
                              "read as 1')"},
        {"line 4 read sideways",
         "--coverage-min: 'line 4 read sideways': read goes with both ways, as 0 or as 1, or nothing (either way)"},
        {"line 6 set as 1", "--coverage-min: 'line 6 set as 1': set goes with both ways, in or out, or nothing "
                            "(either way)"},
        {"driven both ways", "--coverage-min: 'driven both ways' names no lines (a rule is LINES FACT [WAYS], as "
                             "'all lines driven both ways' or 'line 4 read as 1')"},
        {" ; ", "--coverage-min wants rules, as 'all lines driven both ways; line 4 read both ways'"},
    };
    // Each bad rule must throw velmo::cli::Usage; a rule that parses is itself a failure.
    for (const auto &[rules, message] : bad) {
        try {
            velmo::test::parse_coverage_rules(rules);
            ADD_FAILURE() << rules << " was taken";
        } catch (const velmo::cli::Usage &usage) {
            // A bare " ; " yields no rules at all and gets its own message.
            EXPECT_EQ(usage.what, message);
        }
    }
}

TEST(Coverage, TheTableShowsEachWayOfEachLine)
{
    Coverage cov;
    cov.runs = {"a.yaml", "b.yaml"};
    cov.lines[3].read[0] = 605;
    cov.lines[3].read[1] = 4;
    const std::string table = velmo::test::coverage_table(cov);
    EXPECT_EQ(table.substr(0, table.find("\n4 ")),
              "coverage of 2 runs, per line: counts of each way (0/1; out/in; falling/rising)\n"
              "LINE  SET OUT/IN    DRIVEN 0/1    EDGES F/R     READ 0/1      PULLED 0/1    PULLED F/R\n"
              "1     0/0           0/0           0/0           0/0           0/0           0/0\n"
              "2     0/0           0/0           0/0           0/0           0/0           0/0\n"
              "3     0/0           0/0           0/0           605/4         0/0           0/0");
}

} // namespace
