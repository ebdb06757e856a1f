// How a scenario's run tells velmo-test how it went: its RunResult as
// bytes, written once at its end to a pipe that only the two hold. The
// program under test never holds it (nor can reach into the run's process
// for it), so nothing the program can reach decides its verdict.
#ifndef VELMO_TOOLS_RUN_REPORT_H
#define VELMO_TOOLS_RUN_REPORT_H

#include "tester/scenario_run.h"

#include <string>

namespace velmo::test {

std::string encode_result(const RunResult &result);
// False when data is not one whole result.
bool decode_result(const std::string &data, RunResult &result);
// The most a whole result can take: two outputs at their cap, and 4 MiB
// for the reason, the faults' records and the coverage of the lines.
constexpr std::size_t kMaxResultSize = 2 * kKeptOutput + (4 << 20);

} // namespace velmo::test

#endif
