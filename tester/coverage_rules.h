// What a suite's coverage must reach (velmo-test --coverage-min), in a
// small language of rules, one a clause, separated by ';' or new lines:
//
//   RULE  := LINES FACT [WAYS]
//   LINES := all lines | line N | lines N-M | lines N,N,...
//   FACT  := set | driven | toggled | read | pulled
//   WAYS  := both ways | as 0 | as 1 | to 0 | to 1     (driven, read, pulled)
//          | both ways | in | out                      (set: as an input, an output)
//          | both ways | rising | falling              (toggled: the program's edges)
//
// Without WAYS a fact wants either way. "all lines driven both ways;
// line 4 read both ways; lines 1-4 set in". A gap is said as "line 4:
// never read as 1"; and the coverage as a table and as an HTML page.
#ifndef VELMO_TESTER_COVERAGE_RULES_H
#define VELMO_TESTER_COVERAGE_RULES_H

#include "tester/coverage.h"

#include <string>
#include <vector>

namespace velmo::test {

struct CoverageRule {
    enum Fact { Set, Driven, Toggled, Read, Pulled };
    std::vector<int> lines;
    Fact fact = Set;
    bool ways[2] = {true, true}; // the ways it wants (both: both ways)
    bool either = false;         // either way will do
};

// The rules of text; throws velmo::cli::Usage with what will not do.
std::vector<CoverageRule> parse_coverage_rules(const std::string &text);

// What cov falls short of, each as "line 4: never read as 1", by line.
std::vector<std::string> coverage_gaps(const Coverage &cov, const std::vector<CoverageRule> &rules);

// The coverage as a table, for the terminal.
std::string coverage_table(const Coverage &cov);

// The coverage as an HTML page of its own, the gaps named under it.
std::string coverage_page(const Coverage &cov, const std::vector<std::string> &gaps);
// Does a file beginning with head hold such a page?
bool looks_like_coverage_page(const char *head, std::size_t size);

} // namespace velmo::test

#endif
