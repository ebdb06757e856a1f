// What a suite made happen on each line of the board: the directions the
// program set, the levels it drove and the edges it made, the levels it
// read while a line was an input, and the levels and edges the scenarios
// drove from outside. Counted in each run (CoverageCounter), sent back over
// the run's result pipe, summed over every run, and kept as a JSON file
// (velmo-test --coverage) that --merge-coverage sums again: the same runs
// give the same file, byte for byte, whatever the --jobs or the shards.
#ifndef VELMO_TESTER_COVERAGE_H
#define VELMO_TESTER_COVERAGE_H

#include "sim/board.h"
#include "sim/ports.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmo::test {

struct LineCoverage {
    std::uint64_t set[2] = {};          // the program set it an output (0), an input (1)
    std::uint64_t driven[2] = {};       // a write of the program left it an output at 0, at 1
    std::uint64_t edges[2] = {};        // the program made it fall (0), rise (1), an output
    std::uint64_t read[2] = {};         // the program read it as 0, as 1, an input
    std::uint64_t pulled[2] = {};       // the scenario drove its outside level to 0, to 1
    std::uint64_t pulled_edges[2] = {}; // ... and so made it fall (0), rise (1)

    bool operator==(const LineCoverage &o) const;
};

struct Coverage {
    // The runs counted, each "FILE" or "FILE [LABEL]" for a --run build,
    // sorted.
    std::vector<std::string> runs;
    LineCoverage lines[9]; // by line, 1 to 8

    // Adds other's runs and counts; false when a count would pass 2^64.
    bool add(const Coverage &other);
    bool operator==(const Coverage &o) const;
};

// Counts, in one run, what happens on the lines.
class CoverageCounter {
public:
    // The run whose counts these are, and the board as it starts.
    CoverageCounter(std::string run, const velmo::sim::Board &board);

    // The program's in or out (a faulted one moves nothing), board as the
    // access left it.
    void program(const velmo::sim::Board &board, const velmo::sim::PortAccess &access);
    // The scenario drives line n's outside level to level.
    void pulled(const velmo::sim::Board &board, int n, int level);
    // The board as it is now, whatever changed it (a pull, a fault).
    void sync(const velmo::sim::Board &board);

    const Coverage &coverage() const { return cov_; }

private:
    bool input_[9] = {};
    int level_[9] = {};
    Coverage cov_;
};

// A coverage file's text: JSON, keys sorted, two spaces a level.
std::string coverage_json(const Coverage &cov);
// The most a coverage file may hold; and of runs.
constexpr std::size_t kMaxCoverageSize = 16 << 20;
constexpr std::size_t kMaxCoverageRuns = 100000;
// Reads text (a file named name) as coverage_json writes it: false, with
// "NAME:LINE: WHAT" in why, for anything else, past the limits included.
bool read_coverage(const std::string &text, const std::string &name, Coverage &cov, std::string &why);
// Reads the file at path (a regular file of at most kMaxCoverageSize).
bool load_coverage(const std::string &path, Coverage &cov, std::string &why);
// Does a file beginning with head hold coverage_json's text?
bool looks_like_coverage(const char *head, std::size_t size);

} // namespace velmo::test

#endif
