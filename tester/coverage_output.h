// velmo-test's coverage outputs: the runs' coverage summed, written as
// JSON (--coverage) and as a page (--coverage-html), shown as a table,
// and held to --coverage-min's rules; and --merge-coverage, which sums
// coverage files (of the shards of a suite, say) the same way.
#ifndef VELMO_TESTER_COVERAGE_OUTPUT_H
#define VELMO_TESTER_COVERAGE_OUTPUT_H

#include "tester/coverage.h"
#include "tester/options.h"

namespace velmo::test {

// Is any coverage asked for?
bool wants_coverage(const Options &o);

// Checks the output paths before anything runs: false, the reason said.
bool check_coverage_outputs(const Options &o);

// Writes, shows and checks cov: the status to end with, 0 or 1 (a gap,
// or an output that could not be written, said).
int report_coverage(const Options &o, const Coverage &cov);

// --merge-coverage: reads every file (refusing one that will not do, with
// its file and line: status 2), sums them and reports the sum.
int merge_coverage(const Options &o);

} // namespace velmo::test

#endif
