// --shard K/N: the scenario runs split among N machines, the same runs in
// the same shard on every machine (whatever the order the files were
// named in), balanced by the durations of an earlier run where they are
// known. Those are kept in a file of durations (--store-durations writes
// it, --durations reads it), JSON: each run's real time in milliseconds,
// by its file as named on the command line ("FILE [LABEL]" for a --run
// build). A run with none counts as the mean of those known (1 s when
// none is).
#ifndef VELMO_TESTER_SHARD_H
#define VELMO_TESTER_SHARD_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmo::test {

struct Shard {
    int k = 0; // 1 to n; 0: no shards
    int n = 0;
};

// "K/N", 1 <= K <= N <= 1000; throws velmo::cli::Usage.
Shard parse_shard(const std::string &text);

using Durations = std::map<std::string, std::int64_t>; // ms, by run

// The runs of shard s among those named keys (each run's key, in the
// order given), as their indexes in that order.
std::vector<std::size_t> shard_runs(const std::vector<std::string> &keys, const Durations &durations, Shard s);

constexpr std::size_t kMaxDurationsSize = 16 << 20;
constexpr std::size_t kMaxDurations = 100000;
std::string durations_json(const Durations &durations);
// Reads text (a file named name): false with "NAME:LINE: WHAT" in why.
bool read_durations(const std::string &text, const std::string &name, Durations &durations, std::string &why);
// The same of the file at path; *unreadable set (where given) when it
// could not be read at all, as a file not yet made.
bool load_durations(const std::string &path, Durations &durations, std::string &why, bool *unreadable = nullptr);
bool looks_like_durations(const char *head, std::size_t size);

} // namespace velmo::test

#endif
