/*
 * Parses --coverage-min text into CoverageRule values, checks a Coverage against them for gaps,
 * and lays the coverage out as a terminal table. kFacts is indexed by CoverageRule::Fact:
 * parse_rule turns the index of the fact word it finds into a Fact, and coverage_gaps goes from a
 * Fact back to its words and, through fact_counts, its counts. coverage_gaps joins all rules
 * naming the same line and fact, so each gap is said once.
 */
#include "tester/coverage_rules.h"

#include "toolkit/cli.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace velmo::test {

namespace {

using velmo::cli::Usage;

const char kFactWords[] = "set, driven, toggled, read or pulled";

// What each fact's two ways are called in a rule, and in a gap.
struct FactWords {
    const char *name;
    const char *rule_ways[2]; // "as 0", "in", "falling"
    const char *gap_ways[2];  // "never driven to 0"
    const char *gap_either;   // "never driven"
};
// Entries follow the order of CoverageRule::Fact; moving one would tie a fact to another's words.
const FactWords kFacts[] = {
    {"set", {"out", "in"}, {"never set as an output", "never set as an input"}, "never had its direction set"},
    {"driven", {"0", "1"}, {"never driven to 0", "never driven to 1"}, "never driven"},
    {"toggled", {"falling", "rising"}, {"never fell", "never rose"}, "never toggled"},
    {"read", {"0", "1"}, {"never read as 0", "never read as 1"}, "never read"},
    {"pulled",
     {"0", "1"},
     {"never pulled to 0 from outside", "never pulled to 1 from outside"},
     "never pulled from outside"},
};

// Toggled stands for the program's edges, not pulled_edges, which no fact reaches; the last return
// serves only a value outside the enum.
const std::uint64_t *fact_counts(const LineCoverage &c, CoverageRule::Fact fact)
{
    switch (fact) {
    case CoverageRule::Set: return c.set;
    case CoverageRule::Driven: return c.driven;
    case CoverageRule::Toggled: return c.edges;
    case CoverageRule::Read: return c.read;
    case CoverageRule::Pulled: return c.pulled;
    }
    return c.set;
}

// Each comma-separated part is N or N-M, expanded in order: "1-3,6" gives 1, 2, 3, 6. Duplicates
// are kept, which coverage_gaps tolerates as it only asks whether a line is listed.
std::vector<int> parse_lines(const std::string &word, const std::string &rule)
{
    std::vector<int> lines;
    std::istringstream parts(word);
    for (std::string part; std::getline(parts, part, ',');) {
        const std::size_t dash = part.find('-');
        try {
            const int from = velmo::cli::parse_line(part.substr(0, dash));
            const int to = dash == std::string::npos ? from : velmo::cli::parse_line(part.substr(dash + 1));
            if (to < from) {
                throw Usage{"lines " + part + " run backwards"};
            }
            for (int n = from; n <= to; ++n) {
                lines.push_back(n);
            }
        } catch (const Usage &usage) {
            throw Usage{"--coverage-min: '" + rule + "': " + usage.what};
        }
    }
    return lines;
}

CoverageRule parse_rule(const std::string &rule)
{
    std::istringstream in(rule);
    std::vector<std::string> w;
    for (std::string word; in >> word;) {
        w.push_back(word);
    }
    const std::string hint = " (a rule is LINES FACT [WAYS], as 'all lines driven both ways' or 'line 4 read as 1')";
    CoverageRule r;
    std::size_t at = 0;
    if (w.size() >= 2 && w[0] == "all" && w[1] == "lines") {
        r.lines = {1, 2, 3, 4, 5, 6, 7, 8};
        at = 2;
    } else if (w.size() >= 2 && (w[0] == "line" || w[0] == "lines")) {
        r.lines = parse_lines(w[1], rule);
        at = 2;
    } else {
        throw Usage{"--coverage-min: '" + rule + "' names no lines" + hint};
    }
    int fact = -1;
    for (int f = 0; f < 5 && at < w.size(); ++f) {
        fact = w[at] == kFacts[f].name ? f : fact;
    }
    if (fact < 0) {
        throw Usage{"--coverage-min: '" + rule + "': " + (at < w.size() ? "'" + w[at] + "' is" : "there is") +
                    " no fact (" + kFactWords + ")" + hint};
    }
    r.fact = static_cast<CoverageRule::Fact>(fact);
    ++at;
    const std::string ways = at < w.size() ? w[at] + (at + 1 < w.size() ? " " + w[at + 1] : "") : "";
    const FactWords &words = kFacts[fact];
    // Driven, read and pulled take two-word ways; set and toggled take one word from their
    // rule_ways.
    const bool level_fact = r.fact != CoverageRule::Set && r.fact != CoverageRule::Toggled;
    if (ways.empty()) {
        r.either = true;
        at = w.size();
    } else if (ways == "both ways") {
        at += 2;
    } else if (!level_fact && (w[at] == words.rule_ways[0] || w[at] == words.rule_ways[1])) {
        // Clears the other index: "set out" keeps only ways[0] (out), "toggled rising" only
        // ways[1].
        r.ways[w[at] == words.rule_ways[0] ? 1 : 0] = false;
        at += 1;
    } else if (level_fact && (ways == "as 0" || ways == "as 1" || ways == "to 0" || ways == "to 1")) {
        // "as" and "to" are both taken for any level fact; "read to 0" clears ways[1], wanting
        // only 0.
        r.ways[ways.back() == '0' ? 1 : 0] = false;
        at += 2;
    } else {
        // Forces the error below; so does any word left over, as in "both ways now".
        at = 0;
    }
    if (at != w.size()) {
        throw Usage{"--coverage-min: '" + rule + "': " + words.name + " goes with both ways, " +
                    (level_fact ? "as 0 or as 1" : std::string(words.rule_ways[1]) + " or " + words.rule_ways[0]) +
                    ", or nothing (either way)"};
    }
    return r;
}

std::string cell(const std::uint64_t *c)
{
    return std::to_string(c[0]) + "/" + std::to_string(c[1]);
}

} // namespace

// Splits on ';' and then on new lines; a piece of only spaces, tabs or carriage returns is
// skipped, so "a;;b" and a trailing ';' are fine, but text with no rule at all throws.
std::vector<CoverageRule> parse_coverage_rules(const std::string &text)
{
    std::vector<CoverageRule> rules;
    std::string clause;
    std::istringstream in(text);
    while (std::getline(in, clause, ';')) {
        std::istringstream lines(clause);
        for (std::string rule; std::getline(lines, rule);) {
            if (rule.find_first_not_of(" \t\r") != std::string::npos) {
                rules.push_back(parse_rule(rule));
            }
        }
    }
    if (rules.empty()) {
        throw Usage{"--coverage-min wants rules, as 'all lines driven both ways; line 4 read both ways'"};
    }
    return rules;
}

std::vector<std::string> coverage_gaps(const Coverage &cov, const std::vector<CoverageRule> &rules)
{
    // By line, then fact, then way: each gap once.
    std::vector<std::string> gaps;
    for (int n = 1; n <= 8; ++n) {
        for (int f = 0; f < 5; ++f) {
            bool want[2] = {false, false};
            bool either = false;
            for (const CoverageRule &r : rules) {
                if (r.fact != f || std::find(r.lines.begin(), r.lines.end(), n) == r.lines.end()) {
                    continue;
                }
                either = either || r.either;
                want[0] = want[0] || (!r.either && r.ways[0]);
                want[1] = want[1] || (!r.either && r.ways[1]);
            }
            const std::uint64_t *c = fact_counts(cov.lines[n], static_cast<CoverageRule::Fact>(f));
            const std::string line = "line " + std::to_string(n) + ": ";
            // Set's ways are kept out first, in second; its rule_ways
            // name them so too.
            for (int way = 0; way < 2; ++way) {
                if (want[way] && c[way] == 0) {
                    gaps.push_back(line + kFacts[f].gap_ways[way]);
                }
            }
            if (either && !want[0] && !want[1] && c[0] == 0 && c[1] == 0) {
                gaps.push_back(line + kFacts[f].gap_either);
            }
        }
    }
    return gaps;
}

std::string coverage_table(const Coverage &cov)
{
    std::string text = "coverage of " + std::to_string(cov.runs.size()) + (cov.runs.size() == 1 ? " run" : " runs") +
                       ", per line: counts of each way (0/1; out/in; falling/rising)\n";
    // The widths are minima, so a count longer than its column pushes the later columns right.
    char row[160];
    std::snprintf(row, sizeof row, "%-5s %-13s %-13s %-13s %-13s %-13s %s\n", "LINE", "SET OUT/IN", "DRIVEN 0/1",
                  "EDGES F/R", "READ 0/1", "PULLED 0/1", "PULLED F/R");
    text += row;
    for (int n = 1; n <= 8; ++n) {
        const LineCoverage &c = cov.lines[n];
        std::snprintf(row, sizeof row, "%-5d %-13s %-13s %-13s %-13s %-13s %s\n", n, cell(c.set).c_str(),
                      cell(c.driven).c_str(), cell(c.edges).c_str(), cell(c.read).c_str(), cell(c.pulled).c_str(),
                      cell(c.pulled_edges).c_str());
        text += row;
    }
    return text;
}

} // namespace velmo::test
