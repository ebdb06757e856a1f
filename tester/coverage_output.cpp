/*
 * Turns a summed Coverage into velmo-test's outputs: the terminal table, the JSON file, the HTML
 * page and the gaps of --coverage-min, with merge_coverage first summing coverage files into one
 * Coverage. The JSON path is o.merge when merging and o.coverage otherwise, and the same
 * OutputRules serve both the check before anything runs and the write at the end.
 */
#include "tester/coverage_output.h"

#include "tester/coverage_rules.h"
#include "tester/junit.h"
#include "toolkit/cli.h"
#include "toolkit/output.h"

#include <cstdio>

namespace velmo::test {

namespace {

// looks_like_coverage tells an existing file of ours, and others names every input file, the JUnit
// report and the page, each with what it holds; when merging, the inputs are coverage files, not
// scenarios.
velmo::toolkit::OutputRules json_rules(const Options &o)
{
    velmo::toolkit::OutputRules rules;
    rules.holds = "a velmo-test coverage file";
    rules.ours = looks_like_coverage;
    for (const std::string &file : o.files) {
        rules.others.push_back({file, o.merge.empty() ? "scenario file" : "coverage file it reads"});
    }
    rules.others.push_back({o.junit, "JUnit report"});
    rules.others.push_back({o.coverage_html, "coverage page"});
    return rules;
}

velmo::toolkit::OutputRules page_rules(const Options &o)
{
    velmo::toolkit::OutputRules rules = json_rules(o);
    rules.holds = "a velmo-test coverage page";
    rules.ours = looks_like_coverage_page;
    // Drops the page's own path, pushed last by json_rules, and names the JSON file in its place;
    // it relies on that order.
    rules.others.pop_back();
    rules.others.push_back({o.merge.empty() ? o.coverage : o.merge, "coverage file"});
    return rules;
}

// Writes text as the whole of path, or says why not.
bool write(const std::string &path, const velmo::toolkit::OutputRules &rules, const std::string &text, const char *what)
{
    std::string why;
    if (velmo::toolkit::replace_output(path, rules, text, why)) {
        return true;
    }
    velmo::cli::say(kProgram.name, std::string(what) + " " + why);
    return false;
}

} // namespace

bool wants_coverage(const Options &o)
{
    // Any one of the three counts coverage, so --coverage-min alone counts it without writing a
    // file.
    return !o.coverage.empty() || !o.coverage_html.empty() || !o.coverage_min.empty();
}

bool check_coverage_outputs(const Options &o)
{
    std::string why;
    const std::string json = o.merge.empty() ? o.coverage : o.merge;
    if (!json.empty() && !velmo::toolkit::check_output(json, json_rules(o), why)) {
        velmo::cli::say(kProgram.name, "coverage file " + why);
        return false;
    }
    if (!o.coverage_html.empty() && !velmo::toolkit::check_output(o.coverage_html, page_rules(o), why)) {
        velmo::cli::say(kProgram.name, "coverage page " + why);
        return false;
    }
    return true;
}

int report_coverage(const Options &o, const Coverage &cov)
{
    int status = velmo::cli::kExitOk;
    std::fputs(coverage_table(cov).c_str(), stdout);
    std::fflush(stdout);
    const std::vector<std::string> gaps =
        o.coverage_rules.empty() ? std::vector<std::string>{} : coverage_gaps(cov, o.coverage_rules);
    const std::string json = o.merge.empty() ? o.coverage : o.merge;
    // A failed write stops neither the next write nor the gaps: each is tried and said, and any
    // one leaves the status failed.
    if (!json.empty() && !write(json, json_rules(o), coverage_json(cov), "coverage file")) {
        status = velmo::cli::kExitFailed;
    }
    if (!o.coverage_html.empty() && !write(o.coverage_html, page_rules(o), coverage_page(cov, gaps), "coverage page")) {
        status = velmo::cli::kExitFailed;
    }
    for (const std::string &gap : gaps) {
        velmo::cli::say(kProgram.name, "coverage: " + gap);
        status = velmo::cli::kExitFailed;
    }
    return status;
}

int merge_coverage(const Options &o)
{
    Coverage sum;
    bool refused = false;
    // Every file is read even after one is refused, so each bad file is said in one go.
    for (const std::string &file : o.files) {
        Coverage cov;
        std::string why;
        if (!load_coverage(file, cov, why)) {
            velmo::cli::say(kProgram.name, why);
            refused = true;
        } else if (!sum.add(cov)) {
            velmo::cli::say(kProgram.name, file + ": its counts and those before it pass 2^64 together");
            refused = true;
        }
    }
    // Outputs are checked only once every input has been read and summed; either failure ends with
    // kExitUsage.
    if (refused || !check_coverage_outputs(o)) {
        return velmo::cli::kExitUsage;
    }
    return report_coverage(o, sum);
}

} // namespace velmo::test
