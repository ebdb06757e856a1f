/*
 * Parses the --shard argument, gives each shard its runs by placing the longest runs first on the
 * least loaded shard, and reads and writes the JSON file of durations that this placement uses.
 * DurationsForm takes JsonForm's parse events one at a time and tracks the object depth and the
 * last key. It accepts only a top object holding "format" and a "durations_ms" object of whole
 * millisecond counts, and refuses anything else with a message naming where it was found and what
 * belongs there. read_durations parses into a scratch map and moves it into the caller's map only
 * after the whole text parsed and the format was seen.
 */
#include "tester/shard.h"

#include "toolkit/io.h"
#include "tester/json_file.h"
#include "toolkit/cli.h"

#include <algorithm>
#include <numeric>

namespace velmo::test {

namespace {

const char kFormat[] = "velmo-test durations 1";
// Every run counts as this when none of the named runs has a known duration.
constexpr std::int64_t kUnknownMs = 1000;
constexpr std::uint64_t kMostMs = 86400ull * 1000 * 365; // a year

// A file of durations as it comes: {"durations_ms": {RUN: MS, ...},
// "format": "velmo-test durations 1"}.
class DurationsForm : public JsonForm {
public:
    // The form writes straight into d, and read_durations passes it a scratch map.
    explicit DurationsForm(Durations &d) : d_(d) {}

    bool number_float(number_float_t, const string_t &) override
    {
        return misplaced("a number that is no whole count of milliseconds, or past 2^64-1", true);
    }
    bool string(string_t &val) override
    {
        // The format string is accepted only as the top object's "format" value. A mismatch is
        // refused at once, and a match sets format_ for read_durations.
        if (depth_ == 1 && key_ == "format") {
            format_ = val == kFormat;
            return format_ || refuse("the format is '" + shown(val) + "', not '" + kFormat + "'");
        }
        return misplaced("a string");
    }
    bool number_unsigned(number_unsigned_t val) override
    {
        if (depth_ != 2) {
            return misplaced("a number", true);
        }
        if (val > kMostMs) {
            return refuse("a duration of over a year for '" + shown(key_) + "'", true);
        }
        // The cap counts distinct runs. A name that is already present overwrites its value, so it
        // passes even when the map is full.
        if (d_.size() == kMaxDurations && d_.count(key_) == 0) {
            return refuse("over " + std::to_string(kMaxDurations) + " runs");
        }
        d_[key_] = static_cast<std::int64_t>(val);
        return true;
    }
    bool start_object(std::size_t) override
    {
        // Only two objects may open: the root, once (root_ refuses a second top-level object), and
        // durations_ms directly inside it. depth_ then counts the open objects, so depth 2 means
        // inside durations_ms.
        if (!(depth_ == 0 && !root_) && !(depth_ == 1 && key_ == "durations_ms")) {
            return misplaced("an object");
        }
        root_ = true;
        ++depth_;
        return true;
    }
    bool key(string_t &val) override
    {
        key_ = val;
        if (depth_ == 1 && val != "format" && val != "durations_ms") {
            return refuse("no '" + shown(val) + "' at the top (durations_ms, format)");
        }
        if (depth_ == 2 && val.size() > 4096) {
            return refuse("a run's name of over 4096 bytes");
        }
        return true;
    }
    bool end_object() override
    {
        // Clearing key_ stops a value that follows a closed object from being taken under that
        // object's key.
        --depth_;
        key_.clear();
        return true;
    }
    bool start_array(std::size_t) override { return misplaced("a list"); }
    bool end_array() override { return true; }

    // This is public so read_durations can refuse a file that parsed but never named its format.
    bool format_ = false;

private:
    bool misplaced(const std::string &what, bool number = false) override
    {
        // The message is built from depth_ and key_. For example, a string inside durations_ms
        // gives "a string in durations_ms, where the file has a run's duration in milliseconds".
        const std::string where = depth_ == 0 ? "at the top" : depth_ == 1 ? "at " + shown(key_) : "in durations_ms";
        const char *wants = depth_ == 0                       ? "an object: {\"durations_ms\": ..., \"format\": ...}"
                            : depth_ == 1 && key_ == "format" ? "a string"
                            : depth_ == 1                     ? "the runs' durations, as {\"a.yaml\": 120, ...}"
                                                              : "a run's duration in milliseconds";
        return refuse(what + " " + where + ", where the file has " + wants, number);
    }

    Durations &d_;
    int depth_ = 0;
    bool root_ = false;
    std::string key_;
};

} // namespace

// N is parsed before K. Any Usage thrown by either parse sets k to 0, so a bad number, K above N
// and a missing slash all end in the same message quoting the whole text. For example, "0/4" and
// "3/2" are both refused.
Shard parse_shard(const std::string &text)
{
    const std::string wants = "--shard wants K/N, this machine's share K of N (1 <= K <= N <= 1000), as 2/4";
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) {
        throw velmo::cli::Usage{wants + ", not '" + text + "'"};
    }
    Shard s;
    try {
        s.n = static_cast<int>(velmo::cli::parse_number(text.substr(slash + 1), 1, 1000, wants));
        s.k = static_cast<int>(velmo::cli::parse_number(text.substr(0, slash), 1, 1000, wants));
    } catch (const velmo::cli::Usage &) {
        s.k = 0;
    }
    if (s.k == 0 || s.k > s.n) {
        throw velmo::cli::Usage{wants + ", not '" + text + "'"};
    }
    return s;
}

std::vector<std::size_t> shard_runs(const std::vector<std::string> &keys, const Durations &durations, Shard s)
{
    std::int64_t known = 0;
    std::int64_t sum = 0;
    for (const std::string &key : keys) {
        if (const auto d = durations.find(key); d != durations.end()) {
            ++known;
            sum += d->second;
        }
    }
    // This is the integer mean of the known durations among the named keys only. Known durations
    // of 100 and 250 give 175 for every unknown run.
    const std::int64_t unknown = known == 0 ? kUnknownMs : sum / known;
    // The longest first, each to the shard with the least so far (the
    // lowest of those tied): the order depends on the runs and their
    // durations alone, not on the order they were named in.
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    auto ms = [&](std::size_t i) {
        const auto d = durations.find(keys[i]);
        return d == durations.end() ? unknown : d->second;
    };
    // The order is descending by duration, with equal durations ordered by name, so the result
    // does not depend on where a run sits in keys.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return ms(a) != ms(b) ? ms(a) > ms(b) : keys[a] < keys[b]; });
    std::vector<std::int64_t> load(static_cast<std::size_t>(s.n), 0);
    std::vector<std::size_t> mine;
    for (const std::size_t i : order) {
        // min_element returns the first minimum, so ties go to the lowest shard. For example, with
        // N=2 and durations 300, 200 and 100, shard 1 gets 300 and shard 2 gets 200 and then 100
        // (its load of 200 is below 300).
        const auto least = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        load[least] += ms(i);
        // least is 0-based and k is 1-based.
        if (static_cast<int>(least) + 1 == s.k) {
            mine.push_back(i);
        }
    }
    // The indexes are put back into the caller's order.
    std::sort(mine.begin(), mine.end());
    return mine;
}

std::string durations_json(const Durations &durations)
{
    // nlohmann::json keeps object keys sorted, so "durations_ms" is written before "format".
    // looks_like_durations depends on that order together with the two-space indent.
    const nlohmann::json file = {{"format", kFormat}, {"durations_ms", durations}};
    return file.dump(2) + "\n";
}

bool read_durations(const std::string &text, const std::string &name, Durations &durations, std::string &why)
{
    // The size is checked before any parsing. With kMaxDurationsSize at 16 << 20, the message says
    // 16 MiB.
    if (text.size() > kMaxDurationsSize) {
        why = name + ": over " + std::to_string(kMaxDurationsSize >> 20) + " MiB; a file of durations is at most that";
        return false;
    }
    Durations read;
    DurationsForm form(read);
    if (!JsonForm::read(text, form)) {
        why = name + ":" + form.why;
        return false;
    }
    // A file without "format" is refused even when its durations are well formed.
    if (!form.format_) {
        why = name + ":1: no 'format': '" + kFormat + "'";
        return false;
    }
    durations = std::move(read);
    return true;
}

bool load_durations(const std::string &path, Durations &durations, std::string &why, bool *unreadable)
{
    std::string text;
    return velmo::toolkit::read_bounded_file(path, kMaxDurationsSize, "a file of durations", "a file of durations",
                                             text, why, unreadable) &&
           read_durations(text, path, durations, why);
}

// This recognises a file written by durations_json from its first bytes. rfind with position 0 is
// a prefix test.
bool looks_like_durations(const char *head, std::size_t size)
{
    // Its keys in order: durations_ms comes before format.
    return std::string(head, size).rfind("{\n  \"durations_ms\": {", 0) == 0;
}

} // namespace velmo::test
