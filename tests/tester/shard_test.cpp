// --shard: a stable split of the runs, balanced by their durations where
// known; and the file of durations read back, refused where it will not
// do, messages written by hand from velmo-test(1).
#include "tester/shard.h"

#include "toolkit/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using velmo::test::Durations;
using velmo::test::Shard;

std::vector<std::string> names(const std::vector<std::string> &keys, const Durations &d, Shard s)
{
    std::vector<std::string> out;
    for (const std::size_t i : velmo::test::shard_runs(keys, d, s)) {
        out.push_back(keys[i]);
    }
    return out;
}

// The longest first, each to the shard with least so far: a (100) to 1,
// b (60) to 2, c (50) to 2, d (10) to 1. With e, unknown, counted as their
// mean (55): a to 1, b to 2, e to 2 (115), c to 1 (150), d to 2.
TEST(Shard, RunsAreBalancedByTheirDurationsTheLongestFirst)
{
    const Durations d{{"a.yaml", 100}, {"b.yaml", 60}, {"c.yaml", 50}, {"d.yaml", 10}};
    const std::vector<std::string> keys{"d.yaml", "c.yaml", "b.yaml", "a.yaml"};
    EXPECT_EQ(names(keys, d, {1, 2}), (std::vector<std::string>{"d.yaml", "a.yaml"}));
    EXPECT_EQ(names(keys, d, {2, 2}), (std::vector<std::string>{"c.yaml", "b.yaml"}));
    const std::vector<std::string> five{"a.yaml", "b.yaml", "c.yaml", "d.yaml", "e.yaml"};
    EXPECT_EQ(names(five, d, {1, 2}), (std::vector<std::string>{"a.yaml", "c.yaml"}));
}

// The same runs in the same shard whatever the order they are named in,
// each in exactly one shard, with no durations known at all.
TEST(Shard, TheSplitDependsOnTheRunsAloneAndCoversEachOnce)
{
    std::vector<std::string> keys;
    for (int i = 0; i < 23; ++i) {
        keys.push_back("s" + std::to_string(i) + ".yaml");
    }
    std::vector<std::string> reversed(keys.rbegin(), keys.rend());
    std::vector<std::string> all;
    for (int k = 1; k <= 4; ++k) {
        std::vector<std::string> one = names(keys, {}, {k, 4});
        std::vector<std::string> other = names(reversed, {}, {k, 4});
        std::sort(one.begin(), one.end());
        std::sort(other.begin(), other.end());
        EXPECT_EQ(one, other);
        EXPECT_GE(one.size(), 5u);
        all.insert(all.end(), one.begin(), one.end());
    }
    std::sort(all.begin(), all.end());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(all, keys);
}

TEST(Shard, AShardIsKOfN)
{
    EXPECT_EQ(velmo::test::parse_shard("2/4").k, 2);
    const std::string wants = "--shard wants K/N, this machine's share K of N (1 <= K <= N <= 1000), as 2/4";
    for (const char *bad : {"5/4", "0/4", "2", "1/1001"}) {
        try {
            velmo::test::parse_shard(bad);
            ADD_FAILURE() << bad << " was taken";
        } catch (const velmo::cli::Usage &usage) {
            EXPECT_EQ(usage.what, wants + ", not '" + bad + "'");
        }
    }
}

TEST(Shard, AFileOfDurationsReadsBackAndABadOneIsRefusedWithItsLine)
{
    const Durations d{{"examples/scenarios/blink.yaml", 3}, {"examples/scenarios/button.yaml [i386]", 33}};
    const std::string text = velmo::test::durations_json(d);
    EXPECT_EQ(text,
              "{\n  \"durations_ms\": {\n    \"examples/scenarios/blink.yaml\": 3,\n"
              "    \"examples/scenarios/button.yaml [i386]\": 33\n  },\n  \"format\": \"velmo-test durations 1\"\n}\n");
    Durations back;
    std::string why;
    ASSERT_TRUE(velmo::test::read_durations(text, "d.json", back, why)) << why;
    EXPECT_EQ(back, d);
    const std::pair<std::string, std::string> bad[] = {
        {"{\n  \"durations_ms\": {\n    \"a.yaml\": -1\n  }\n}",
         "d.json:3: a number below 0 in durations_ms, where the file has a run's duration in milliseconds"},
        {"{\n  \"durations_ms\": {\n    \"a.yaml\": \"1s\"\n  }\n}",
         "d.json:3: a string in durations_ms, where the file has a run's duration in milliseconds"},
        {"{\n  \"timings\": {}\n}", "d.json:2: no 'timings' at the top (durations_ms, format)"},
        {"{\"durations_ms\": {}}", "d.json:1: no 'format': 'velmo-test durations 1'"},
    };
    for (const auto &[file, message] : bad) {
        EXPECT_FALSE(velmo::test::read_durations(file, "d.json", back, why)) << file;
        EXPECT_EQ(why, message);
    }
}

} // namespace
