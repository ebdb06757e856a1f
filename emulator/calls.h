// The system calls velmo-emu answers or refuses, and what a stopped call
// is, decoded as the kernel decodes it.
//
// A task makes a call in one of three ways, each with its own numbers: the
// x86_64 `syscall`, the i386 `int $0x80` (or `sysenter`), which a 64-bit
// program may use too, and the x32 `syscall` (x86_64 numbers with bit 30
// set), which only a kernel built and booted for x32 runs. The numbers come
// from the kernel's headers, one translation unit each, since the headers
// give the same names different values.
#ifndef VELMO_EMU_CALLS_H
#define VELMO_EMU_CALLS_H

#include <cstdint>

namespace velmo::emu {

// A call table's number for a call it does not have: no call has it.
constexpr std::uint32_t kNoCall = 0xFFFFFFFFu;

// One call table's numbers for the calls the filter looks at. Each table
// is filled field by field, by name (VELMO_CALL_NUMBERS), from a table of
// none.
struct CallNumbers {
    std::uint32_t ioperm = kNoCall;
    std::uint32_t iopl = kNoCall;
    std::uint32_t ptrace = kNoCall;
    std::uint32_t clone = kNoCall;
    std::uint32_t clone3 = kNoCall;
    // The calls that send a signal, stopped on the fast path only.
    std::uint32_t kill = kNoCall;
    std::uint32_t tkill = kNoCall;
    std::uint32_t tgkill = kNoCall;
    // The calls the fast path makes in the program to map its agent
    // (fast_path.cpp); mmap is the one whose offset counts offset_unit
    // bytes (i386's mmap2: pages).
    std::uint32_t memfd_create = kNoCall;
    std::uint32_t ftruncate = kNoCall;
    std::uint32_t mmap = kNoCall;
    std::uint32_t offset_unit = 1;
    std::uint32_t close = kNoCall;
    std::uint32_t munmap = kNoCall;
};

// A table's numbers but mmap's, named as the __NR_ names of the kernel header that the
// file using it included (calls_*.cpp, one header each, as their names
// clash): the one list of the calls, for every table.
#define VELMO_CALL_NUMBERS()                                                                                           \
    [] {                                                                                                               \
        CallNumbers t;                                                                                                 \
        t.ioperm = __NR_ioperm;                                                                                        \
        t.iopl = __NR_iopl;                                                                                            \
        t.ptrace = __NR_ptrace;                                                                                        \
        t.clone = __NR_clone;                                                                                          \
        t.clone3 = __NR_clone3;                                                                                        \
        t.kill = __NR_kill;                                                                                            \
        t.tkill = __NR_tkill;                                                                                          \
        t.tgkill = __NR_tgkill;                                                                                        \
        t.memfd_create = __NR_memfd_create;                                                                            \
        t.ftruncate = __NR_ftruncate;                                                                                  \
        t.close = __NR_close;                                                                                          \
        t.munmap = __NR_munmap;                                                                                        \
        return t;                                                                                                      \
    }()

extern const CallNumbers kCallsX86_64; // asm/unistd_64.h
extern const CallNumbers kCallsI386;   // asm/unistd_32.h
extern const CallNumbers kCallsX32;    // asm/unistd_x32.h, bit 30 included

// Does this kernel run x32 calls? Asked of the kernel once, with an x32
// getpid (ENOSYS where it runs none). A 32-bit velmo-emu cannot make an x32
// call and is told no, which is what it needs: its programs are i386 ones.
bool kernel_runs_x32();

// The stopped call as the kernel would run it.
struct PortCall {
    enum class Kind { Ioperm, Iopl, Other };
    Kind kind = Kind::Other;
    // ioperm(from, num, turn_on)
    std::uint64_t from = 0;
    std::uint64_t num = 0;
    int turn_on = 0;
    // iopl(level)
    std::uint32_t level = 0;
};

// From the architecture (AUDIT_ARCH_*), number and arguments that
// PTRACE_GET_SYSCALL_INFO gives. The kernel takes the number as a 32-bit
// int, so bits above it in rax are no part of it; an i386 call takes the
// low 32 bits of each argument register. x32 numbers count only where
// x32_runs.
PortCall decode_call(std::uint32_t arch, std::uint64_t nr, const std::uint64_t (&args)[6], bool x32_runs);

} // namespace velmo::emu

#endif
