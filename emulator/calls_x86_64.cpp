// The x86_64 call numbers, from the kernel's own table.
#include "emulator/calls.h"

#include <asm/unistd_64.h>

namespace velmo::emu {

constexpr CallNumbers kCallsX86_64 = [] {
    CallNumbers n;
    n.ioperm = __NR_ioperm;
    n.iopl = __NR_iopl;
    n.ptrace = __NR_ptrace;
    n.clone = __NR_clone;
    n.clone3 = __NR_clone3;
    return n;
}();

} // namespace velmo::emu
