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

} // namespace

Engine::Engine(const Scenario &sc, World &world, std::uint64_t seed, velmo::toolkit::UniqueFd stdin_fd, int stdout_fd,
               int stderr_fd)
    : sc_(sc), world_(world), rng_(seed), stdin_(std::move(stdin_fd)), stdout_(stdout_fd), stderr_(stderr_fd),
      counter_(run_key(sc), world.board())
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
    for (std::size_t i = 0; i < sc_.steps.size(); ++i) {
        if (sc_.steps[i].kind == StepKind::WriteStdin) {
            ++stdin_steps_;
        }
        if (is_fault(sc_.steps[i].kind)) {
            faults_.push_back(FaultRun{});
            faults_.back().step = i;
        }
        if (sc_.steps[i].kind == StepKind::Replay && !replay_) {
            replay_ = std::make_unique<Replay>(sc_.steps[i].recording);
            replay_index_ = i;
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
    counter_.sync(board);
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

// The faults due by now are put on and taken off, and the current step
// goes as far as it can. Returns when to look again.
std::int64_t Engine::step(bool ended)
{
    if (replay_ && replay_->failed() && !over_) {
        // The first access that differs ends the run, whichever step is on.
        fail(sc_.steps[replay_index_], replay_->why());
        return kNever;
    }
    settle_faults(world_.now());
    const std::int64_t due = step_now(ended);
    return over_ ? kNever : std::min(due, next_fault_time());
}

// The current step goes as far as it can at now. Returns when to look
// again.
std::int64_t Engine::step_now(bool ended)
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
            } else if (s.kind == StepKind::Pull && s.bounce > 0) {
                plan_pull(s, now);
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
    case StepKind::Pull:
        if (s.bounce == 0) {
            drive(s.levels);
            return 0;
        }
        return drive_step(s, now);
    case StepKind::Press: return drive_step(s, now);
    case StepKind::Hold: return hold_step(s, now);
    case StepKind::Stuck:
    case StepKind::Glitch:
    case StepKind::OpenBank:
    case StepKind::MissingBoard:
    case StepKind::RefuseAccess:
    case StepKind::Bounce: return fire(s, now);
    case StepKind::Replay: return replay_step(s, limit, late, ended);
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

// "line 6 is 0, an output; last edges: rising at 1ms, falling at 1.5ms"
std::string Engine::describe(int n) const
{
    const velmo::sim::Line line = world_.board().line(n);
    std::string text =
        "line " + std::to_string(n) + " is " + std::to_string(line.level) + ", an " + (line.input ? "input" : "output");
    if (board_faults_.stuck[n] >= 0) {
        text +=
            ", stuck at " + std::to_string(board_faults_.stuck[n]) + " by fault since " + show_time(stuck_since_[n]);
    }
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
    // A step velmo-test made of its command line (--replay) has no line.
    end(sc_.file + (s.source_line == 0 ? "" : ":" + std::to_string(s.source_line)) + ": " + step_name(s.kind) + " at " +
        show_time(world_.now()) + ": " + what + world_.note());
}

void Engine::end(const std::string &reason)
{
    ended_at_ = world_.now();
    over_ = true;
    passed_ = false;
    reason_ = reason;
    world_.end();
}

void Engine::pass()
{
    ended_at_ = world_.now();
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
