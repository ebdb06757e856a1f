// The replay of a recording (replay.h): from the start of the run, before
// each read of a data register the program's input lines are driven to
// what it read in the recording, and each access it makes is compared
// with the recorded one; the first that differs ends the run. The replay
// step itself waits until every recorded access has been made, and by
// default until the program has ended, with no access more.
#include "tester/engine.h"

namespace velmo::test {

void Engine::program_access(const velmo::sim::PortAccess &access)
{
    counter_.program(world_.board(), access);
    if (replay_) {
        replay_->access(access, world_.now());
    }
}

void Engine::before_read(std::uint16_t port)
{
    if (!replay_ || over_) {
        return;
    }
    const std::vector<std::pair<int, int>> levels = replay_->before_read(world_.board(), port);
    if (!levels.empty()) {
        pull_outside(levels);
    }
}

std::int64_t Engine::replay_step(const Step &s, std::int64_t limit, bool late, bool ended)
{
    if (!replay_->done()) {
        if (ended || late) {
            fail(s, std::string(ended ? "the program " + exit_words() : "still running after " + show_time(s.within)) +
                        ", " + replay_->left());
            return kNever;
        }
        return limit;
    }
    if (!s.until_exit) {
        done_at_ = std::max(begin_, replay_->last_at());
        return 0;
    }
    if (ended) {
        done_at_ = std::max(begin_, exit_time_);
        return 0;
    }
    if (late) {
        fail(s, "the program is still running after " + show_time(s.within) + ", its last recorded access made at " +
                    show_time(replay_->last_at()));
        return kNever;
    }
    return limit;
}

} // namespace velmo::test
