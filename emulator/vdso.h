// The clock's entry points that the agent's page offers the program in
// place of the kernel's vDSO: in a virtual run on the fast path, an x86_64
// or i386 program's clock_gettime, gettimeofday and time reach them
// through the C library as they would reach the kernel's, and read the run's clock from
// the agent's region with no stop (agent.h). A read the region cannot
// serve (frozen, full, a signal handler's in the middle of another, a
// clock that is not the run's) goes on to the call, a stop, as without.
//
// The page at agent + kVdsoAt is a small shared object as the kernel lays
// out its own vDSO, linked at 0: its ELF header, two program headers, a
// SysV hash table, its symbols (__vdso_clock_gettime,
// __vdso_gettimeofday, __vdso_time, and i386's __vdso_clock_gettime64)
// and their code at kVdsoCode, and at
// kVdsoBases what the run's clocks read at its start: CLOCK_MONOTONIC's
// base, then CLOCK_REALTIME's (i64 nanoseconds each).
#ifndef VELMO_EMU_VDSO_H
#define VELMO_EMU_VDSO_H

#include <cstddef>
#include <cstdint>

namespace velmo::emu::vdso {

constexpr std::size_t kSize = 0x1000;
constexpr std::size_t kVdsoCode = 0x800;
constexpr std::size_t kVdsoBases = 0xF00;

// Writes the image into page (kSize bytes, the agent's page at kVdsoAt)
// with the run's two bases, for an x86_64 program (wide) or an i386 one;
// false for an x86_64 one in a build that has no x86_64 code.
bool write_image(std::uint8_t *page, bool wide, std::int64_t monotonic_base, std::int64_t realtime_base);

} // namespace velmo::emu::vdso

#endif
