// The fault steps: each is put on at its time, on the board or its port
// space through the world (a stuck line, an open bank, no board, ioperm
// refused), or as outside levels the engine drives (a glitch, bounces on
// every edge); it stays on for its for: or to the run's end, and the next
// step starts at once. Whether each fired, while the program ran, goes to
// the report.
#include "tester/engine.h"

#include <algorithm>
#include <cstring>

namespace velmo::test {

namespace {

// The faults a run's report names at most.
constexpr std::size_t kMaxFaultRecords = 1000;

} // namespace

// "stuck line 6 at 0 for 500ms", as the report names a fault.
std::string Engine::fault_words(const Step &s) const
{
    const std::string line = std::to_string(s.line);
    const std::string span = s.span == kNoTime ? "" : " for " + show_time(s.span);
    switch (s.kind) {
    case StepKind::Stuck: return "stuck line " + line + " at " + std::to_string(s.level) + span;
    case StepKind::Glitch:
        return "glitch on line " + line + (s.level >= 0 ? " to " + std::to_string(s.level) : "") + " for " +
               show_time(s.width);
    case StepKind::OpenBank: return "open bank " + std::to_string(s.bank) + span;
    case StepKind::MissingBoard: return "missing board" + span;
    case StepKind::RefuseAccess: return std::string("access refused (") + error_name(s.error) + ")" + span;
    case StepKind::Bounce: return "bounce on line " + line + " within " + show_time(s.bounce) + span;
    default: return step_name(s.kind);
    }
}

// A fault step at now: put on while the program runs; after its end, not
// fired. The next step starts at once.
std::int64_t Engine::fire(const Step &s, std::int64_t now)
{
    FaultRun &f = *std::find_if(faults_.begin(), faults_.end(), [this](const FaultRun &r) { return r.step == index_; });
    if (exited_) {
        f.not_fired = "the program had ended, at " + show_time(exit_time_);
        return 0;
    }
    f.fired = true;
    f.at = now;
    if (s.kind == StepKind::Glitch) {
        // The outside level goes to the glitch's level (by default the
        // other one) and back.
        const int before = world_.board().line(s.line).outside;
        const int level = s.level >= 0 ? s.level : 1 - before;
        pull_outside({{s.line, level}});
        glitches_.push_back({now + s.width, s.line, before});
        std::stable_sort(glitches_.begin(), glitches_.end(),
                         [](const Contact &a, const Contact &b) { return a.t < b.t; });
        return 0;
    }
    f.on = true;
    f.until = s.span == kNoTime ? kNever : now + s.span;
    apply_faults();
    return 0;
}

// The board's faults as those on now make them, the later over the
// earlier, put on through the world when they changed.
void Engine::apply_faults()
{
    BoardFaults now;
    for (const FaultRun &f : faults_) {
        if (!f.on) {
            continue;
        }
        const Step &s = sc_.steps[f.step];
        switch (s.kind) {
        case StepKind::Stuck: now.stuck[s.line] = s.level; break;
        case StepKind::OpenBank: now.open[s.bank] = true; break;
        case StepKind::MissingBoard: now.open[1] = now.open[2] = true; break;
        case StepKind::RefuseAccess: now.refusal = s.error; break;
        default: break;
        }
    }
    if (now == board_faults_) {
        return;
    }
    for (int n = 1; n <= 8; ++n) {
        if (now.stuck[n] >= 0 && now.stuck[n] != board_faults_.stuck[n]) {
            stuck_since_[n] = world_.now();
        }
    }
    board_faults_ = now;
    world_.put_faults(now);
}

// The faults whose for: has passed are taken off, and the glitches' levels
// due by now driven.
void Engine::settle_faults(std::int64_t now)
{
    bool changed = false;
    for (FaultRun &f : faults_) {
        if (f.on && f.until <= now) {
            f.on = false;
            changed = true;
        }
    }
    if (changed) {
        apply_faults();
    }
    while (!glitches_.empty() && glitches_.front().t <= now) {
        pull_outside({{glitches_.front().line, glitches_.front().level}});
        glitches_.erase(glitches_.begin());
    }
}

std::int64_t Engine::next_fault_time() const
{
    std::int64_t next = glitches_.empty() ? kNever : glitches_.front().t;
    for (const FaultRun &f : faults_) {
        if (f.on) {
            next = std::min(next, f.until);
        }
    }
    return next;
}

// Drives outside levels for a step. On a line a bouncing fault is on,
// each level that changes bounces 1 to 3 times within the fault's time,
// drawn from the seed, unless it bounces of its own (may_bounce false).
void Engine::drive(const std::vector<std::pair<int, int>> &levels, bool may_bounce)
{
    std::vector<std::pair<int, std::int64_t>> bouncing; // line, its bounce time
    for (const auto &[n, level] : levels) {
        for (const FaultRun &f : faults_) {
            const Step &s = sc_.steps[f.step];
            if (may_bounce && f.on && s.kind == StepKind::Bounce && s.line == n &&
                world_.board().line(n).outside != level) {
                bouncing.emplace_back(n, s.bounce);
            }
        }
    }
    pull_outside(levels);
    const std::int64_t now = world_.now();
    for (const auto &[n, bounce] : bouncing) {
        bounce_edges(n, now, world_.board().line(n).outside, bounce, glitches_);
    }
    std::stable_sort(glitches_.begin(), glitches_.end(), [](const Contact &a, const Contact &b) { return a.t < b.t; });
}

// Every level a step drives from outside goes through here, counted.
void Engine::pull_outside(const std::vector<std::pair<int, int>> &levels)
{
    for (const auto &[n, level] : levels) {
        counter_.pulled(world_.board(), n, level);
    }
    world_.pull(levels);
}

std::vector<FaultRecord> Engine::faults() const
{
    std::vector<FaultRecord> records;
    for (const FaultRun &f : faults_) {
        if (records.size() == kMaxFaultRecords) {
            records.push_back({false, sc_.file + ": and " + std::to_string(faults_.size() - kMaxFaultRecords) +
                                          " faults more, which the report leaves out"});
            break;
        }
        const Step &s = sc_.steps[f.step];
        FaultRecord r;
        r.fired = f.fired;
        const std::string why =
            f.not_fired.empty() ? "the run ended before its turn, at " + show_time(ended_at_) : f.not_fired;
        r.text = sc_.file + ":" + std::to_string(s.source_line) + ": " + fault_words(s) + ": " +
                 (f.fired ? "fired at " + show_time(f.at) : "not fired: " + why);
        records.push_back(r);
    }
    return records;
}

} // namespace velmo::test
