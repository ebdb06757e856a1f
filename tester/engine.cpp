#include "tester/engine.h"

#include "toolkit/clock.h"
#include "toolkit/io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

#include <poll.h>

namespace velmo::test {

namespace {

// How long output on its way through the program's terminal is waited for
// before a step says it is not there, in ms of real time.
constexpr int kSettleMs = 50;
constexpr int kLastEdges = 4; // edges a failure shows

// "1.25ms", "2s", "15us": a time of the run, short and exact to the
// nanosecond.
std::string show_time(std::int64_t ns)
{
    const char *unit = ns >= 1000000000 ? "s" : ns >= 1000000 ? "ms" : ns >= 1000 ? "us" : "ns";
    const std::int64_t scale = ns >= 1000000000 ? 1000000000 : ns >= 1000000 ? 1000000 : ns >= 1000 ? 1000 : 1;
    std::string text = std::to_string(ns / scale);
    std::string fraction = std::to_string(ns % scale + scale).substr(1);
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }
    return text + (fraction.empty() ? "" : "." + fraction) + unit;
}

// text as a C string literal: "hello\n", bytes past ASCII as \xNN.
std::string literal(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace

Engine::Engine(const Scenario &sc, World &world, std::uint64_t seed, velmo::toolkit::UniqueFd stdin_fd, int stdout_fd,
               int stderr_fd)
    : sc_(sc), world_(world), rng_(seed), stdin_(std::move(stdin_fd)), stdout_(stdout_fd), stderr_(stderr_fd)
{
    for (std::size_t i = 0; i < sc_.steps.size(); ++i) {
        if (sc_.steps[i].regex) {
            patterns_[i] = compile_pattern(sc_.steps[i].text);
        }
    }
    world_.seen = [this](const velmo::sim::Board &board, std::int64_t t) { observe(board, t); };
    const velmo::sim::Board &board = world_.board();
    for (int n = 1; n <= 8; ++n) {
        history_[n].push_back({0, board.line(n).level});
        input_[n] = board.line(n).input;
    }
    real_start_ = velmo::toolkit::monotonic_ns();
    for (const Step &s : sc_.steps) {
        if (s.kind == StepKind::WriteStdin) {
            ++stdin_steps_;
        }
    }
    pending_in_ = sc_.stdin_text;
    close_after_flush_ = stdin_steps_ == 0;
    flush_stdin();
}

Engine::~Engine() = default;

// Sees the board after the program's access or a step's pull, at t (never
// before a change already seen).
void Engine::observe(const velmo::sim::Board &board, std::int64_t t)
{
    for (int n = 1; n <= 8; ++n) {
        const velmo::sim::Line line = board.line(n);
        if (line.level != history_[n].back().level) {
            history_[n].push_back({std::max(t, history_[n].back().t), line.level});
        }
        if (line.input != input_[n]) {
            input_at_[n] = t;
        }
        input_[n] = line.input;
    }
}

std::int64_t Engine::pace()
{
    if (over_) {
        return kNever;
    }
    read_stdout();
    stderr_cap_.drain(stderr_);
    flush_stdin();
    const std::int64_t due = step(false);
    if (over_) {
        return kNever;
    }
    if (velmo::toolkit::monotonic_ns() - real_start_ >= sc_.timeout) {
        end(limit_reached(true));
        return kNever;
    }
    return std::min(due, sc_.timeout);
}

void Engine::program_ended(int status)
{
    exited_ = true;
    exit_status_ = status;
    exit_time_ = world_.now();
    read_stdout();
    while (!over_) {
        const std::int64_t due = step(true);
        if (over_) {
            break;
        }
        // Nothing runs any more: time moves on to the next step.
        if (due >= sc_.timeout) {
            world_.go_to(sc_.timeout);
            step(true);
            if (!over_) {
                end(limit_reached(world_.real_time()));
            }
            break;
        }
        world_.go_to(due);
    }
}

void Engine::abort(const std::string &reason)
{
    if (!over_) {
        end(reason);
    }
}

const velmo::toolkit::Capture &Engine::errors()
{
    stderr_cap_.drain(stderr_);
    return stderr_cap_;
}

// The time limit's message. A live world's clock is real time since the
// program started, a little behind the real time since the run began:
// whichever of the two reaches the limit first, it was real time.
std::string Engine::limit_reached(bool real_time) const
{
    return "the time limit of " + show_time(sc_.timeout) + (real_time ? " (real time)" : "") + " was reached" +
           waiting_for();
}

// The time from which a step knows what it sees at now: now, where the
// world's changes are seen as they happen (none is later than now); where
// they are learnt late, the time the step was due, as if it had looked
// then.
std::int64_t Engine::known_from(std::int64_t now) const
{
    return world_.learns_late() ? begin_ : now;
}

// The current step goes as far as it can at now. Returns when to look
// again.
std::int64_t Engine::step(bool ended)
{
    for (;;) {
        world_.refresh();
        const std::int64_t now = world_.now();
        if (index_ == sc_.steps.size()) {
            pass();
            return kNever;
        }
        if (now >= sc_.timeout) {
            end(limit_reached(world_.real_time()));
            return kNever;
        }
        const Step &s = sc_.steps[index_];
        if (!started_) {
            begin_ = s.at != kNoTime ? s.at : s.after != kNoTime ? previous_end_ + s.after : previous_end_;
            if (now < begin_) {
                return begin_;
            }
            started_ = true;
            // A step sees the edges after its start: where changes are
            // learnt late, those heard of already that came since it was
            // due are its own too.
            const std::int64_t from = known_from(now);
            for (int n = 1; n <= 8; ++n) {
                const auto &h = history_[n];
                edge_index_[n] = h.size();
                while (edge_index_[n] > 1 && h[edge_index_[n] - 1].t > from) {
                    --edge_index_[n];
                }
            }
            scan_ = Scan{};
            scan_.next = edge_index_[s.line];
            scan_.from = from;
            schedule_.clear();
            if (s.kind == StepKind::Press) {
                plan_press(s, now);
            }
        }
        const std::int64_t next = run_step(s, now, ended);
        if (over_) {
            return kNever;
        }
        if (next != 0) {
            return next;
        }
        ++index_;
        started_ = false;
        previous_end_ = std::max(done_at_, previous_end_);
    }
}

// One step at now: 0 when it is done (done_at_ its time), else the time to
// look again; a failure ends the run.
std::int64_t Engine::run_step(const Step &s, std::int64_t now, bool ended)
{
    done_at_ = now;
    const std::int64_t limit = s.within != kNoTime ? begin_ + s.within : kNever;
    const bool late = now >= limit;
    switch (s.kind) {
    case StepKind::Pull: world_.pull(s.levels); return 0;
    case StepKind::Press: {
        while (!schedule_.empty() && schedule_.front().t <= now) {
            world_.pull({{s.line, schedule_.front().level}});
            schedule_.erase(schedule_.begin());
        }
        return schedule_.empty() ? 0 : schedule_.front().t;
    }
    case StepKind::Wait: return wait_step(s, now, limit, late, ended);
    case StepKind::Expect: return expect_now(s, now) ? 0 : kNever;
    case StepKind::ExpectPulses: return pulses_step(s, limit, late, ended);
    case StepKind::ExpectSerial: return serial_step(s, now, limit, late, ended);
    case StepKind::WriteStdin:
        pending_in_ += s.text;
        if (--stdin_steps_ == 0) {
            close_after_flush_ = true;
        }
        flush_stdin();
        return 0;
    case StepKind::ExpectStdout: return stdout_step(s, now, limit, late, ended);
    case StepKind::ExpectExit: return exit_step(s, limit, late, ended);
    }
    return 0;
}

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
                        " within " + std::to_string(static_cast<int>(s.tolerance * 100 + 0.5)) + "%");
            return kNever;
        }
        if (i > 0 && s.period != kNoTime) {
            const std::int64_t period = pulses[i].first - pulses[i - 1].first;
            if (off(period, s.period)) {
                fail(s, "line " + std::to_string(s.line) + ": pulse " + std::to_string(i + 1) + " came " +
                            show_time(period) + " after the one before (at " + show_time(pulses[i].first) +
                            "), expected a period of " + show_time(s.period) + " within " +
                            std::to_string(static_cast<int>(s.tolerance * 100 + 0.5)) + "%");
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

// A press: the first contact, bounces, the hold, then the release with its
// own bounces; the bounce edges are drawn from the seed.
void Engine::plan_press(const Step &s, std::int64_t now)
{
    const int pressed = s.level;
    const int released = 1 - pressed;
    auto contact = [&](std::int64_t t0, int level) {
        schedule_.push_back({t0, level});
        if (s.bounce <= 0) {
            return;
        }
        const int pairs = 1 + static_cast<int>(rng_() % 3);
        std::vector<std::int64_t> times;
        for (int i = 0; i < pairs * 2; ++i) {
            times.push_back(t0 + 1 + static_cast<std::int64_t>(rng_() % static_cast<std::uint64_t>(s.bounce)));
        }
        std::sort(times.begin(), times.end());
        for (int i = 0; i < pairs * 2; ++i) {
            schedule_.push_back({times[static_cast<std::size_t>(i)], i % 2 == 0 ? 1 - level : level});
        }
    };
    contact(now, pressed);
    contact(now + s.hold, released);
}

// "line 6 is 0, an output; last edges: rising at 1ms, falling at 1.5ms"
std::string Engine::describe(int n) const
{
    const velmo::sim::Line line = world_.board().line(n);
    std::string text =
        "line " + std::to_string(n) + " is " + std::to_string(line.level) + ", an " + (line.input ? "input" : "output");
    const auto &h = history_[n];
    if (h.size() <= 1) {
        return text + ", and has not changed since the start";
    }
    text += "; last edges:";
    const std::size_t first = h.size() - 1 > static_cast<std::size_t>(kLastEdges) ? h.size() - kLastEdges : 1;
    for (std::size_t i = first; i < h.size(); ++i) {
        text += std::string(i == first ? " " : ", ") + (h[i].level ? "rising" : "falling") + " at " + show_time(h[i].t);
    }
    return text;
}

std::string Engine::exit_words(bool when) const
{
    const std::string at = when ? " at " + show_time(exit_time_) : "";
    if (exit_status_ > 128 && exit_status_ < 160) {
        return "was killed by signal " + std::to_string(exit_status_ - 128) + at;
    }
    return "exited with status " + std::to_string(exit_status_) + at;
}

std::string Engine::waiting_for() const
{
    if (index_ >= sc_.steps.size()) {
        return "";
    }
    const Step &s = sc_.steps[index_];
    std::string text =
        std::string(" in step ") + step_name(s.kind) + " (" + sc_.file + ":" + std::to_string(s.source_line) + ")";
    return s.line != 0 ? text + "; " + describe(s.line) : text;
}

void Engine::fail(const Step &s, const std::string &what)
{
    end(sc_.file + ":" + std::to_string(s.source_line) + ": " + step_name(s.kind) + " at " + show_time(world_.now()) +
        ": " + what + world_.note());
}

void Engine::end(const std::string &reason)
{
    over_ = true;
    passed_ = false;
    reason_ = reason;
    world_.end();
}

void Engine::pass()
{
    over_ = true;
    passed_ = true;
    world_.end();
}

// Waits up to kSettleMs of real time for output on its way through the
// terminal; true when some came (the step is looked at again).
bool Engine::settle_stdout()
{
    pollfd p{stdout_, POLLIN, 0};
    if (::poll(&p, 1, kSettleMs) <= 0) {
        return false;
    }
    return read_stdout();
}

// Writes what is pending for the program's stdin, as much as its pipe
// takes now; closes it after the last write-stdin step's text. A program
// that has closed its end takes nothing more.
void Engine::flush_stdin()
{
    if (!stdin_) {
        return;
    }
    if (!pending_in_.empty()) {
        std::size_t done = 0;
        const int error = velmo::toolkit::write_all(stdin_.get(), pending_in_, done);
        pending_in_.erase(0, done);
        if (error == EAGAIN) {
            return;
        }
        if (error != 0) {
            pending_in_.clear(); // the program closed its stdin
        }
    }
    if (close_after_flush_) {
        stdin_.reset();
    }
}

} // namespace velmo::test
