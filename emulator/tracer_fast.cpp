// The tracer's side of the fast path (fast_path.h): the wait that looks
// at the agent's log every few milliseconds in a real run, and each
// logged access replayed as the tracer would have served it.
#include "emulator/tracer.h"

#include "emulator/clock_calls.h"
#include "emulator/run_clock.h"

#include <algorithm>
#include <cstdint>

namespace velmo::emu {

// In a real run with the fast path open, the wait looks every few
// milliseconds at what the agent logged meanwhile.
pid_t Tracer::wait_real(int *status)
{
    constexpr long kLookNs = 5 * 1000 * 1000;
    for (;;) {
        if (!fast_.live()) {
            return control_.next_stop(status, true);
        }
        block_child_signal(sigchld_blocked_);
        const pid_t pid = control_.next_stop(status, false);
        if (pid != 0) {
            return pid;
        }
        await_child_signal(kLookNs);
        if (!fast_.refresh()) {
            fast_lost_ = true;
            return 0;
        }
        if (trace_failed()) {
            return 0;
        }
    }
}

// One access the agent served, as the tracer would have served it: the
// trace, the VCD, --show and the run's clock see it alike.
bool Tracer::replay(pid_t pid, std::uint16_t port, agent::Kind kind, std::uint8_t value, std::int64_t)
{
    if (kind == agent::kRead) {
        if (clock_ != nullptr) {
            clock_->clock_read(); // as ClockCalls::on_call charges it
        }
        return true;
    }
    label(pid);
    velmo::sim::Grants &grants = tasks_.grants(pid);
    velmo::sim::Access access = velmo::sim::Access::Done;
    switch (kind) {
    case agent::kIoperm:
        if (clock_calls_) {
            clock_->call_stopped();
        }
        ports_.request(grants, port, 1, value);
        return true;
    case agent::kIn: {
        std::uint8_t read = 0;
        access = ports_.in(grants, port, read);
        break;
    }
    case agent::kRead: break;
    case agent::kOut:
        access = ports_.out(grants, port, value);
        if (access == velmo::sim::Access::Done && show_ && ports_.board().is_register(port)) {
            show_board();
        }
        break;
    }
    if (access == velmo::sim::Access::Lost) {
        return false;
    }
    if (access == velmo::sim::Access::Done && clock_ != nullptr) {
        clock_->port_access();
    }
    return true;
}

// How many accesses the agent may serve before the run's clock must see
// a stop: in a virtual run, none past the pacer's time or a sleeper's
// deadline, each access counted at the most an access may cost.
std::uint32_t Tracer::allowance()
{
    if (clock_ == nullptr || clock_->mode() != ClockMode::Virtual || !clock_calls_) {
        return agent::kRingSize;
    }
    const std::int64_t horizon = std::min(clock_->paced_until(), clock_calls_->earliest_deadline());
    if (horizon == INT64_MAX) {
        return agent::kRingSize;
    }
    const std::int64_t cost = std::max<std::int64_t>({clock_->port_time(), kVirtualCallCost, 1});
    const std::int64_t span = horizon - clock_->now();
    return span <= 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(span / cost, agent::kRingSize));
}

std::uint8_t Tracer::grant_bits(pid_t pid)
{
    const velmo::sim::Grants &grants = tasks_.grants(pid);
    const std::uint16_t base = ports_.board().base();
    std::uint8_t bits = 0;
    for (int i = 0; i < 4; ++i) {
        if (grants.granted(static_cast<std::uint16_t>(base + agent::kRegisters[i]))) {
            bits = static_cast<std::uint8_t>(bits | 1u << i);
        }
    }
    return bits;
}

} // namespace velmo::emu
