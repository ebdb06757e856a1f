// velmo-test's JUnit XML report, as CI reads it (GitLab, Jenkins, GitHub's
// test reporters): one testsuite, a testcase per scenario, with its
// failure, and the program's output in system-out.
//
// The file is valid XML whatever the programs wrote: a byte that is not
// part of UTF-8 text, or a control character XML cannot hold, is written
// as the four characters \xNN. It is written whole or not at all
// (replace_output).
#ifndef VELMO_TOOLS_JUNIT_H
#define VELMO_TOOLS_JUNIT_H

#include "tester/scenario.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmo::test {

struct JunitCase {
    enum class State { Passed, Failed, Interrupted, NotRun };
    std::string file; // the scenario file: the classname
    std::string name;
    State state = State::NotRun;
    double seconds = 0;
    std::string reason;  // a failure's, or why it was interrupted or not run
    std::string vcd;     // where its waveform was kept
    bool strict = false; // every port access a stop (--strict, strict: true)
    std::string stdout_text;
    std::uint64_t stdout_dropped = 0;
    std::string stderr_text;
    std::uint64_t stderr_dropped = 0;
    std::vector<FaultRecord> faults; // what became of its fault steps
};

// The whole report; suite is the testsuite's name ("velmo-test", or a
// shard's "velmo-test shard 2/4", so that CI tells merged files apart).
std::string junit_report(const std::vector<JunitCase> &cases, std::uint64_t seed,
                         const std::string &suite = "velmo-test");

// text as XML character data or an attribute value: markup escaped, and
// what XML cannot hold as \xNN (see above). In an attribute, line ends
// are kept as character references.
std::string xml_text(const std::string &text, bool attribute = false);

// Does a file beginning with head hold a JUnit report (its root element a
// testsuite or testsuites)? Any other file is never written over.
bool looks_like_junit(const char *head, std::size_t size);

} // namespace velmo::test

#endif
