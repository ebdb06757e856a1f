// The coverage as a page of its own (velmo-test --coverage-html): a table
// of every line and every way, a way never seen marked, and the gaps of
// --coverage-min named under it. No script, no file beside it.
#include "tester/coverage_rules.h"

#include "tester/junit.h"

namespace velmo::test {

namespace {

// The page starts with exactly this text, and looks_like_coverage_page knows a page of ours only
// by it, so changing it leaves earlier pages unrecognised.
const char kHead[] = "<!DOCTYPE html>\n<!-- velmo-test coverage -->\n";

// Two cells, way 0 then way 1, each classed never at a count of 0 and seen otherwise: the classes
// the style below colours.
std::string cells(const std::uint64_t *c)
{
    std::string text;
    for (int w = 0; w < 2; ++w) {
        text += std::string("<td class=\"") + (c[w] == 0 ? "never" : "seen") + "\">" + std::to_string(c[w]) + "</td>";
    }
    return text;
}

} // namespace

std::string coverage_page(const Coverage &cov, const std::vector<std::string> &gaps)
{
    std::string page = kHead;
    page += "<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>velmo-test coverage</title>\n<style>\n"
            "body { font-family: sans-serif; margin: 2em; }\n"
            "table { border-collapse: collapse; }\n"
            "th, td { border: 1px solid #999; padding: 0.2em 0.7em; text-align: right; }\n"
            "td.never { background: #f4c7c3; }\n"
            "td.seen { background: #c8e6c9; }\n"
            "</style>\n</head>\n<body>\n<h1>Coverage of the lines</h1>\n";
    page += "<p>What " + std::to_string(cov.runs.size()) + (cov.runs.size() == 1 ? " run" : " runs") +
            " made happen on each line: the directions the program set, the levels it drove and the edges it made "
            "on an output, the levels it read on an input, and the levels the scenarios drove from outside and the "
            "edges they made. A way never seen is marked.</p>\n";
    // The header rows name the columns in the order the rows below emit cells: set (out, in),
    // driven, edges, read, pulled, pulled edges; the two must change together.
    page += "<table>\n<tr><th rowspan=\"2\">line</th><th colspan=\"2\">set</th><th colspan=\"2\">driven</th>"
            "<th colspan=\"2\">edges</th><th colspan=\"2\">read</th><th colspan=\"2\">pulled</th>"
            "<th colspan=\"2\">pulled edges</th></tr>\n<tr><th>out</th><th>in</th><th>0</th><th>1</th>"
            "<th>falling</th><th>rising</th><th>0</th><th>1</th><th>0</th><th>1</th><th>falling</th>"
            "<th>rising</th></tr>\n";
    for (int n = 1; n <= 8; ++n) {
        const LineCoverage &c = cov.lines[n];
        page += "<tr><th>" + std::to_string(n) + "</th>" + cells(c.set) + cells(c.driven) + cells(c.edges) +
                cells(c.read) + cells(c.pulled) + cells(c.pulled_edges) + "</tr>\n";
    }
    page += "</table>\n";
    if (!gaps.empty()) {
        page += "<h2>Gaps</h2>\n<ul>\n";
        for (const std::string &gap : gaps) {
            // Gap and run text goes through xml_text before it enters the page.
            page += "<li>" + xml_text(gap) + "</li>\n";
        }
        page += "</ul>\n";
    }
    // The Runs list is written even when it is empty.
    page += "<h2>Runs</h2>\n<ul>\n";
    for (const std::string &run : cov.runs) {
        page += "<li>" + xml_text(run) + "</li>\n";
    }
    return page + "</ul>\n</body>\n</html>\n";
}

bool looks_like_coverage_page(const char *head, std::size_t size)
{
    // A prefix test: true only when the size bytes at head begin with all of kHead, so a shorter
    // head gives false.
    return std::string(head, size).rfind(kHead, 0) == 0;
}

} // namespace velmo::test
