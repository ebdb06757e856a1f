// The x86_64 call numbers, from the kernel's own table.
#include "emulator/calls.h"

#include <asm/unistd_64.h>

namespace velmo::emu {

constexpr CallNumbers kCallsX86_64 = [] {
    CallNumbers n = VELMO_CALL_NUMBERS();
    n.mmap = __NR_mmap;
    return n;
}();

} // namespace velmo::emu
