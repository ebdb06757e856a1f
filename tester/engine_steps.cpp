// The steps that look at the lines and the program's output, and the
// presses and pulls that drive lines: each returns 0 when it is done
// (done_at_ the time it ended), the time to look again, or fails the run.
#include "tester/engine.h"
#include "toolkit/cli.h"

#include <algorithm>
#include <cstdlib>

#include <re2/re2.h>

namespace velmo::test {

namespace {

// text as a C string literal: "hello\n", bytes past ASCII as \xNN.
std::string literal(const std::string &text)
{
    return velmo::cli::c_literal(text, true);
}

} // namespace

// expect: the levels and directions now; false when one is not as expected
// (the run ended).
bool Engine::expect_now(const Step &s, std::int64_t now)
{
    done_at_ = known_from(now);
    for (const auto &[n, level] : s.levels) {
        if (world_.board().line(n).level != level) {
            fail(s, "expected line " + std::to_string(n) + " to be " + std::to_string(level) + "; " + describe(n));
            return false;
        }
    }
    for (const auto &[n, input] : s.directions) {
        if (world_.board().line(n).input != input) {
            fail(s, "expected line " + std::to_string(n) + " to be an " + (input ? "input" : "output") + "; " +
                        describe(n));
            return false;
        }
    }
    return true;
}

std::int64_t Engine::wait_step(const Step &s, std::int64_t now, std::int64_t limit, bool late, bool ended)
{
    const velmo::sim::Line line = world_.board().line(s.line);
    if (s.direction >= 0) {
        if (line.input == (s.direction == 1)) {
            done_at_ = std::max(known_from(now), input_at_[s.line]); // or its change, if later
            return 0;
        }
    } else if (s.level >= 0) {
        if (line.level == s.level) {
            const auto &h = history_[s.line];
            done_at_ = h.size() > edge_index_[s.line] ? h.back().t : known_from(now);
            return 0;
        }
    } else {
        const auto &h = history_[s.line];
        for (; scan_.next < h.size(); ++scan_.next) {
            const Change &c = h[scan_.next];
            if (s.edge == WaitEdge::Any || (s.edge == WaitEdge::Rising) == (c.level == 1)) {
                if (++scan_.seen == s.count) {
                    done_at_ = c.t;
                    return 0;
                }
            }
        }
    }
    if (late || ended) {
        std::string wanted;
        if (s.direction >= 0) {
            wanted = std::string("to become an ") + (s.direction == 1 ? "input" : "output");
        } else if (s.level >= 0) {
            wanted = "to be " + std::to_string(s.level);
        } else {
            const char *kind = s.edge == WaitEdge::Rising ? "rising" : s.edge == WaitEdge::Falling ? "falling" : "";
            wanted = std::string("for ") + std::to_string(s.count) + " " + kind + (*kind ? " " : "") +
                     (s.count == 1 ? "edge" : "edges");
        }
        fail(s, "line " + std::to_string(s.line) + " waited " + wanted + " " +
                    (late ? "within " + show_time(s.within) : "but the program " + exit_words()) + "; " +
                    describe(s.line));
        return kNever;
    }
    return limit;
}

// High pulses: a rising edge and the falling one after it.
std::int64_t Engine::pulses_step(const Step &s, std::int64_t limit, bool late, bool ended)
{
    const auto &h = history_[s.line];
    auto &pulses = scan_.pulses;
    for (; scan_.next < h.size() && static_cast<int>(pulses.size()) < s.count; ++scan_.next) {
        if (h[scan_.next].level == 1) {
            scan_.rise = h[scan_.next].t;
        } else if (scan_.rise >= 0) {
            pulses.emplace_back(scan_.rise, h[scan_.next].t);
            scan_.rise = -1;
        }
    }
    if (static_cast<int>(pulses.size()) < s.count) {
        if (late || ended) {
            fail(s, "line " + std::to_string(s.line) + " made " + std::to_string(pulses.size()) + " of " +
                        std::to_string(s.count) + " pulses " +
                        (late ? "within " + show_time(s.within) : "before the program " + exit_words()) + "; " +
                        describe(s.line));
            return kNever;
        }
        return limit;
    }
    auto off = [&s](std::int64_t got, std::int64_t want) {
        return static_cast<double>(std::llabs(got - want)) > static_cast<double>(want) * s.tolerance;
    };
    for (std::size_t i = 0; i < pulses.size(); ++i) {
        const std::int64_t high = pulses[i].second - pulses[i].first;
        if (s.high != kNoTime && off(high, s.high)) {
            fail(s, "line " + std::to_string(s.line) + ": pulse " + std::to_string(i + 1) + " was high for " +
                        show_time(high) + " (from " + show_time(pulses[i].first) + "), expected " + show_time(s.high) +
                        " within " + s.tolerance_text);
            return kNever;
        }
        if (i > 0 && s.period != kNoTime) {
            const std::int64_t period = pulses[i].first - pulses[i - 1].first;
            if (off(period, s.period)) {
                fail(s, "line " + std::to_string(s.line) + ": pulse " + std::to_string(i + 1) + " came " +
                            show_time(period) + " after the one before (at " + show_time(pulses[i].first) +
                            "), expected a period of " + show_time(s.period) + " within " + s.tolerance_text);
                return kNever;
            }
        }
    }
    done_at_ = pulses.back().second;
    return 0;
}

int Engine::level_at(int n, std::int64_t t) const
{
    const auto &h = history_[n];
    const auto after = std::upper_bound(h.begin(), h.end(), t, [](std::int64_t v, const Change &c) { return v < c.t; });
    return after == h.begin() ? h.front().level : (after - 1)->level;
}

// An 8N1 receiver on the line's changes since the step began.
std::int64_t Engine::serial_step(const Step &s, std::int64_t now, std::int64_t limit, bool late, bool ended)
{
    const auto &h = history_[s.line];
    const double bit = 1e9 / static_cast<double>(s.baud);
    std::string &got = scan_.got;
    std::string framing;
    for (; scan_.next < h.size(); ++scan_.next) {
        if (h[scan_.next].level != 0 || h[scan_.next].t < scan_.from) {
            continue;
        }
        const std::int64_t start = h[scan_.next].t;
        const auto at = [&](double bits) { return start + static_cast<std::int64_t>(bit * bits); };
        if (at(9.5) > now) {
            break; // a frame still on its way
        }
        unsigned byte = 0;
        for (int b = 0; b < 8; ++b) {
            byte |= static_cast<unsigned>(level_at(s.line, at(1.5 + b))) << b;
        }
        if (level_at(s.line, at(9.5)) != 1) {
            framing = "a framing error (no stop bit) in the frame at " + show_time(start);
            break;
        }
        got += static_cast<char>(byte);
        scan_.from = at(9.5);
        if (got.find(s.text) != std::string::npos) {
            done_at_ = scan_.from;
            return 0;
        }
    }
    if (late || ended || !framing.empty()) {
        fail(s, "line " + std::to_string(s.line) + " sent " + literal(got) + " at " + std::to_string(s.baud) + " baud" +
                    (framing.empty() ? "" : " then " + framing) + ", expected " + literal(s.text) +
                    (late              ? " within " + show_time(s.within)
                     : framing.empty() ? " before the program " + exit_words()
                                       : "") +
                    "; " + describe(s.line));
        return kNever;
    }
    return limit;
}

// expect-stdout: the text, or a match of the pattern, in what came after
// the one before it matched.
std::int64_t Engine::stdout_step(const Step &s, std::int64_t now, std::int64_t limit, bool late, bool ended)
{
    read_stdout();
    const std::string &out = out_.kept();
    std::size_t end = std::string::npos;
    if (s.regex) {
        re2::StringPiece match;
        const RE2 &pattern = *patterns_.at(index_);
        if (pattern.Match(out, out_seen_, out.size(), RE2::UNANCHORED, &match, 1)) {
            end = static_cast<std::size_t>(match.data() - out.data()) + match.size();
        }
    } else if (const std::size_t at = out.find(s.text, out_seen_); at != std::string::npos) {
        end = at + s.text.size();
    }
    if (end != std::string::npos) {
        out_seen_ = end;
        return 0;
    }
    if (late || ended || limit == kNever) {
        if (!late && !ended && limit == kNever) {
            return kNever; // the scenario's time limit ends it
        }
        // What the program wrote to its terminal reaches the master side a
        // moment later (the kernel passes it on from a work queue): give it
        // that moment before saying it is not there.
        if (settle_stdout()) {
            return stdout_step(s, now, limit, late, ended);
        }
        std::string tail = out.substr(out_seen_);
        if (tail.size() > 200) {
            tail = "..." + tail.substr(tail.size() - 200);
        }
        fail(s, std::string("stdout has no ") + (s.regex ? "match for " : "") + literal(s.text) +
                    (ended && !late ? " (the program " + exit_words() + ")" : " within " + show_time(s.within)) +
                    "; it has " + (tail.empty() ? "nothing new" : literal(tail)) +
                    (out_.dropped() == 0 ? ""
                                         : " (and " + std::to_string(out_.dropped()) + " bytes more, past the first " +
                                               std::to_string(kKeptOutput) + " that velmo-test keeps)"));
        return kNever;
    }
    return limit;
}

std::int64_t Engine::exit_step(const Step &s, std::int64_t limit, bool late, bool ended)
{
    if (ended) {
        if (exit_status_ != s.status) {
            fail(s, "the program " + exit_words(false) + ", expected status " + std::to_string(s.status));
            return kNever;
        }
        done_at_ = exit_time_;
        return 0;
    }
    if (late) {
        fail(s, "the program is still running after " + show_time(s.within));
        return kNever;
    }
    return limit;
}

// A press or a pull that bounces: the contacts due by now are made; the
// step ends once the last has been (done_at_ its time). A contact that
// bounces of its own does not bounce again for a bouncing fault.
std::int64_t Engine::drive_step(const Step &s, std::int64_t now)
{
    while (!schedule_.empty() && schedule_.front().t <= now) {
        done_at_ = schedule_.front().t;
        drive({{schedule_.front().line, schedule_.front().level}}, s.bounce == 0);
        schedule_.erase(schedule_.begin());
    }
    return schedule_.empty() ? 0 : schedule_.front().t;
}

// A contact of a switch on line at t0: the line goes to level, then, with
// a bounce time, bounces 1 to 3 times within it and settles at level; the
// bounce edges are drawn from the seed.
void Engine::contact(int line, std::int64_t t0, int level, std::int64_t bounce)
{
    schedule_.push_back({t0, line, level});
    if (bounce > 0) {
        bounce_edges(line, t0, level, bounce, schedule_);
    }
}

// A contact's bounces after its edge at t0 to level: 1 to 3 pairs of
// edges away from level and back, within bounce, drawn from the seed.
void Engine::bounce_edges(int line, std::int64_t t0, int level, std::int64_t bounce, std::vector<Contact> &into)
{
    const int pairs = 1 + static_cast<int>(rng_() % 3);
    std::vector<std::int64_t> times;
    for (int i = 0; i < pairs * 2; ++i) {
        times.push_back(t0 + 1 + static_cast<std::int64_t>(rng_() % static_cast<std::uint64_t>(bounce)));
    }
    std::sort(times.begin(), times.end());
    for (int i = 0; i < pairs * 2; ++i) {
        into.push_back({times[static_cast<std::size_t>(i)], line, i % 2 == 0 ? 1 - level : level});
    }
}

// A press: the first contact, bounces, the hold, then the release with its
// own bounces.
void Engine::plan_press(const Step &s, std::int64_t now)
{
    contact(s.line, now, s.level, s.bounce);
    contact(s.line, now + s.hold, 1 - s.level, s.bounce);
}

// A pull that bounces: each line that moves bounces as a switch's contact
// does, and stays; a line already at its level does not move.
void Engine::plan_pull(const Step &s, std::int64_t now)
{
    for (const auto &[n, level] : s.levels) {
        contact(n, now, level, world_.board().line(n).outside == level ? 0 : s.bounce);
    }
    std::stable_sort(schedule_.begin(), schedule_.end(), [](const Contact &a, const Contact &b) { return a.t < b.t; });
}

// hold: the line shows level from the step's start for its for:, and
// fails at the first change, with the change's time.
std::int64_t Engine::hold_step(const Step &s, std::int64_t now)
{
    const auto &h = history_[s.line];
    const std::int64_t until = begin_ + s.hold;
    if (scan_.seen == 0) {
        // Its first look: the level it holds from its start.
        scan_.seen = 1;
        if (level_at(s.line, begin_) != s.level) {
            fail(s, "expected line " + std::to_string(s.line) + " to hold " + std::to_string(s.level) + " for " +
                        show_time(s.hold) + "; it was " + std::to_string(1 - s.level) + " at the start, " +
                        show_time(begin_) + "; " + describe(s.line));
            return kNever;
        }
    }
    for (; scan_.next < h.size(); ++scan_.next) {
        const Change &c = h[scan_.next];
        if (c.t >= until) {
            break;
        }
        if (c.level != s.level) {
            fail(s, "line " + std::to_string(s.line) + " left " + std::to_string(s.level) + " at " + show_time(c.t) +
                        ", " + show_time(c.t - begin_) + " into a hold of " + show_time(s.hold) + "; " +
                        describe(s.line));
            return kNever;
        }
    }
    if (now >= until) {
        done_at_ = until;
        return 0;
    }
    return until;
}

} // namespace velmo::test
