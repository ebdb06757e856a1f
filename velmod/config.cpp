/*
 * Reads velmod's configuration file one text line at a time into a Config. words_of drops the
 * comment and splits the line into words. read_config picks a setting by its first word, and
 * read_line fills one LineSetting. Each error is thrown as velmo::cli::Usage and caught once in
 * read_config, which turns it into "PATH:LINE: WHAT". A Lines object shared across the whole file
 * receives every line number named.
 */
#include "velmod/config.h"

#include "sim/board.h"
#include "toolkit/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace velmo::velmod {

namespace {

std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> words;
    std::istringstream in(text.substr(0, text.find('#')));
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

int level_of(const std::string &word)
{
    // Only the exact words "0" and "1" pass; "01" is refused.
    if (word != "0" && word != "1") {
        throw velmo::cli::Usage{"bad level '" + word + "' (0 or 1)"};
    }
    return word == "1" ? 1 : 0;
}

void read_line(const std::vector<std::string> &w, Config &config, velmo::cli::Lines &named)
{
    if (w.size() < 3) {
        throw velmo::cli::Usage{"'line' wants LINE in|out [LEVEL] [safe LEVEL]"};
    }
    // named is shared for the whole file. add parses the line's number, and the result is used as
    // the index into config.lines.
    const int n = named.add(w[1]);
    LineSetting &line = config.lines[n];
    line.named = true;
    if (w[2] != "in" && w[2] != "out") {
        throw velmo::cli::Usage{"bad direction '" + w[2] + "' (in or out)"};
    }
    line.input = w[2] == "in";
    // The optional words come in a fixed order: a level, unless the word is "safe", then "safe
    // LEVEL". "out safe 1" sets only safe; "out 1 safe 0" sets both.
    std::size_t i = 3;
    if (i < w.size() && w[i] != "safe") {
        line.level = level_of(w[i++]);
    }
    if (i < w.size() && w[i] == "safe") {
        if (i + 1 >= w.size()) {
            throw velmo::cli::Usage{"'safe' wants a level"};
        }
        line.safe = level_of(w[i + 1]);
        i += 2;
    }
    if (i < w.size()) {
        throw velmo::cli::Usage{"unexpected '" + w[i] + "' (LINE in|out [LEVEL] [safe LEVEL])"};
    }
    // Checked after the whole line is read. level and safe start at -1, so only values written on
    // an input line trip it.
    if (line.input && (line.level >= 0 || line.safe >= 0)) {
        throw velmo::cli::Usage{"line " + std::to_string(n) + " is an input: it has no level to drive"};
    }
}

} // namespace

bool read_config(const std::string &path, bool must_exist, Config &config, std::string &why)
{
    std::ifstream in(path);
    if (!in) {
        // A missing file that is not required leaves config as it was and counts as success.
        if (!must_exist && errno == ENOENT) {
            return true;
        }
        why = path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    int number = 0;
    bool base_named = false;
    bool rate_named = false;
    velmo::cli::Lines named;
    try {
        while (std::getline(in, text)) {
            ++number;
            const std::vector<std::string> w = words_of(text);
            if (w.empty()) {
                continue;
            }
            // base and rate each take exactly one value and only once. A repeat or a wrong word
            // count falls to the "wants one value, once" refusal below.
            if (w[0] == "base" && w.size() == 2 && !base_named) {
                base_named = true;
                const unsigned int base = velmo::cli::parse_port(w[1]);
                if (base > velmo::sim::kHighestBase) {
                    char range[64];
                    std::snprintf(range, sizeof range, " (0 to 0x%x: the registers reach base + 0x%x)",
                                  static_cast<unsigned>(velmo::sim::kHighestBase),
                                  static_cast<unsigned>(velmo::sim::kBank2Data));
                    throw velmo::cli::Usage{"bad base '" + w[1] + "'" + range};
                }
                config.base = static_cast<int>(base);
            } else if (w[0] == "rate" && w.size() == 2 && !rate_named) {
                rate_named = true;
                config.rate = static_cast<int>(
                    velmo::cli::parse_number(w[1], 1, 10000, "'rate' wants samples a second from 1 to 10000"));
            } else if (w[0] == "line") {
                read_line(w, config, named);
            } else if (w[0] == "base" || w[0] == "rate") {
                throw velmo::cli::Usage{"'" + w[0] + "' wants one value, once"};
            } else {
                throw velmo::cli::Usage{"unknown setting '" + w[0] + "' (base, rate, line)"};
            }
        }
    } catch (const velmo::cli::Usage &usage) {
        // number is the 1-based line being read when the Usage was thrown.
        why = path + ":" + std::to_string(number) + ": " + usage.what;
        return false;
    }
    // bad() separates a read error from the normal end of the file, which getline also reports as
    // failure.
    if (in.bad()) {
        why = path + ": cannot be read";
        return false;
    }
    return true;
}

} // namespace velmo::velmod
