// How a scenario file's values are read (scenario.cpp, scenario_steps.cpp):
// each value that will not do is said with its file and line, and a hint
// of what would, and the reading goes on with the next key or step, so
// that one run names every fault of a file before it is refused.
#ifndef VELMO_TESTER_SCENARIO_READER_H
#define VELMO_TESTER_SCENARIO_READER_H

#include "tester/scenario.h"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velmo::test {

// What a file of many faults says at most; past it, one line says there
// are more.
constexpr std::size_t kMaxFaultsSaid = 50;

class Reader {
public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    const std::string &file() const { return file_; }

    // Says "FILE:LINE: WHAT" for node's line and stops reading the item it
    // is in: the innermost attempt() goes on after it.
    [[noreturn]] void fail(const YAML::Node &node, const std::string &what);
    [[noreturn]] void fail_at(int line, const std::string &what);
    // Says it and goes on; the kMaxFaultsSaid-th ends the reading of the
    // file (ScenarioError).
    void note(int line, const std::string &what);

    // Runs read(); a value it refuses ends it, and the reading goes on.
    template <class Read> void attempt(Read &&read)
    {
        try {
            read();
        } catch (const Refused &) {
        } catch (const YAML::Exception &e) {
            note(e.mark.line + 1, e.msg);
        }
    }

    bool failed() const { return !said_.empty(); }
    // Everything said, in the file's order of lines; throws ScenarioError
    // when there is any.
    void refuse_if_failed() const;

    std::string scalar(const YAML::Node &node, const std::string &what);
    std::int64_t duration(const YAML::Node &node, const std::string &key);
    long number(const YAML::Node &node, const std::string &key, long lo, long hi);
    int line(const YAML::Node &node);
    int level(const YAML::Node &node);
    // {LINE: LEVEL, ...}, each line once; other keys among extra are
    // skipped (pull's bounce).
    std::vector<std::pair<int, int>> levels(const YAML::Node &node, const std::string &key,
                                            const std::set<std::string> &extra = {});
    // A step's {key: value} map, each key among known: an unknown key is
    // said, with the key meant where one is near, and the others read.
    // example is the step's own hint, "{line: 6, level: 1}".
    void keys(const YAML::Node &node, const std::string &step, const std::set<std::string> &known,
              const std::string &example);
    YAML::Node need(const YAML::Node &node, const char *key, const std::string &step);
    void check_pattern(const YAML::Node &node, const std::string &pattern);

private:
    struct Refused {};

    std::string file_;
    std::vector<std::pair<int, std::string>> said_;
};

// One step of the file, read (scenario_steps.cpp).
Step read_step(Reader &r, const YAML::Node &node);

// "; did you mean 'within'?" when word is near one of known (a key of
// another name that means the same, as timeout for within, or a slip of
// the keys), else "".
std::string did_you_mean(const std::string &word, const std::set<std::string> &known);

// text as a double-quoted YAML string.
std::string yaml_quoted(const std::string &text);

} // namespace velmo::test

#endif
