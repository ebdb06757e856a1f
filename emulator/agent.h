// The agent: a page of code that velmo-emu puts in each program it runs
// on the fast path, beside a region of memory both share. A site of the
// library's port primitives, rewritten on its first trap, jumps to a stub
// of its own in that page; the stub calls the agent's one routine, which
// serves the access from the board held in the region and logs it to the
// region's ring, with no stop. What it cannot serve (no grant, a port off
// the board, a region velmo-emu has frozen, a full ring) it hands back:
// the stub goes on with the site's own instruction, which traps as before.
//
// The page and the region, in the program and in velmo-emu alike:
//
//   agent + 0                 code: the routine (x86_64 or i386), then
//   agent + kStubsAt            the stubs, written as sites are rewritten
//   agent + kVdsoAt           the clock's entry points, as a vDSO (vdso.h)
//   agent + kCodeSize         region: the control word, then the ring
//
// The control word (kWord, 64 bits) is the board and the ring's head in
// one, changed only by a compare-and-swap, so that an access and its
// entry in the ring are one step:
//
//   bits  0- 7  bank 1 direction     bits 16-23  bank 2 direction
//   bits  8-15  bank 1 latch         bits 24-31  bank 2 latch
//   bits 32-46  head: entries ever logged, modulo 0x8000
//   bit  47     frozen: every access is handed back (velmo-emu serves it)
//   bits 48-63  generation: moved each time velmo-emu opens the region
//
// In a real run each entry also has the time stamp counter when it was
// made (kStamps, u64 each), where the flag kStamp asks for it. In a
// virtual run whose clock reads the agent serves (kClock), that slot has
// instead what the entries since the region was opened cost on the run's
// clock, this one's included: --port-time for an in or an out, a stopped
// call's cost for an ioperm, a read's for a clock read. A read's answer is
// the run's clock when it was opened (kElapsed) plus that, the same sum
// velmo-emu makes as it replays them.
//
// An entry is 32 bits: kind (1 ioperm, 2 in, 3 out) in bits 0-1, the
// register (0 bank 1 direction, 1 bank 1 data, 2 bank 2 direction, 3 bank
// 2 data) in bits 2-3, the value (for ioperm: on, 0 or 1) in bits 8-15;
// or 4 (kind 0, register 1): a clock read.
//
// The routine's contract: kind in ecx, port in r11d (x86_64) or edx
// (i386), value or on in r10d (x86_64) or eax (i386). Carry clear: served,
// the value read in al, or for a clock read (kind 4) the run's elapsed
// time in rax (x86_64) or ecx:eax (i386). Carry set: handed back. It
// keeps every register the stubs need to go on with the site's
// instruction.
#ifndef VELMO_EMU_AGENT_H
#define VELMO_EMU_AGENT_H

#include "sim/board.h"

#include <cstddef>
#include <cstdint>

namespace velmo::emu::agent {

// The board's register at each of the agent's register numbers (an
// entry's bits 2-3, a grant's bit), from the base.
constexpr std::uint16_t kRegisters[4] = {velmo::sim::kBank1Direction, velmo::sim::kBank1Data,
                                         velmo::sim::kBank2Direction, velmo::sim::kBank2Data};

constexpr std::size_t kCodeSize = 0x2000;
constexpr std::size_t kStubsAt = 0x400;
constexpr std::size_t kStubsEnd = 0x1000;
constexpr std::size_t kStubSize = 0x40;
constexpr std::size_t kVdsoAt = 0x1000;

// The region's fields, from its start.
constexpr std::size_t kWord = 0;      // the control word
constexpr std::size_t kStop = 8;      // u32: the head at which the agent stops
constexpr std::size_t kGrants = 12;   // u8: the task's grants, bit n for register n
constexpr std::size_t kBusy = 13;     // u8: an access under way (a signal handler's own goes slow)
constexpr std::size_t kFlags = 14;    // u8: kIopermServed, kStamp, kOutServed, kClock
constexpr std::size_t kBase = 16;     // u16: the board's base port
constexpr std::size_t kOutside = 18;  // u8[2]: the levels driven onto each bank
constexpr std::size_t kFirst = 20;    // u32: the head when the region was opened (kClock)
constexpr std::size_t kElapsed = 24;  // i64: the run's clock then, since its start
constexpr std::size_t kPortCost = 32; // u64: what an in or an out costs on it
constexpr std::size_t kCallCost = 40; // u64: what an ioperm costs
constexpr std::size_t kReadCost = 48; // u64: what a clock read costs
constexpr std::size_t kRing = 64;     // u32[kRingSize]
constexpr std::size_t kRingSize = 16384;
constexpr std::size_t kStamps = kRing + 4 * kRingSize; // u64[kRingSize] (0x10040, in the routines)
constexpr std::uint32_t kHeadMask = 0x7FFF;
constexpr std::size_t kRegionSize = 0x31000; // up to the stamps' end, in whole pages
constexpr std::uint8_t kIopermServed = 1;    // ioperm(port, 1, 0 or 1) is the agent's
constexpr std::uint8_t kStamp = 2;           // each entry stamped (rdtsc)
constexpr std::uint8_t kOutServed = 4;       // out is the agent's too
constexpr std::uint8_t kClock = 8;           // clock reads are the agent's, each entry costed

constexpr std::uint64_t kFrozen = std::uint64_t{1} << 47;

enum Kind : std::uint32_t { kIoperm = 1, kIn = 2, kOut = 3, kRead = 4 };

// The routine's code for each architecture, and where it starts.
struct Code {
    const unsigned char *bytes;
    std::size_t size;
};
Code code_x86_64(); // empty in an i386 build, which serves i386 programs only
Code code_i386();

} // namespace velmo::emu::agent

#endif
