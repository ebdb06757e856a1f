/*
 * Answers an ioperm-style request against a 65536-port bitmap: ENOSYS first, then range checks,
 * then a refusal that only turning ports on can meet.
 */
#include "sim/grants.h"

#include <cerrno>
#include <cstddef>

namespace velmo::sim {

int Grants::request(unsigned long long from, unsigned long long num, int turn_on, int refusal)
{
    constexpr unsigned long long kPortCount = 65536;
    if (refusal == ENOSYS) {
        return ENOSYS;
    }
    // The range test subtracts instead of adding, so from + num cannot overflow: from 65530 with
    // num 10 exceeds 6 and gives EINVAL.
    if (num == 0 || from >= kPortCount || num > kPortCount - from) {
        return EINVAL;
    }
    if (turn_on != 0 && refusal != 0) {
        return refusal;
    }
    for (auto port = static_cast<std::size_t>(from); port < static_cast<std::size_t>(from + num); ++port) {
        bits_[port] = turn_on != 0;
    }
    return 0;
}

} // namespace velmo::sim
