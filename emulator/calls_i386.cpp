// The i386 call numbers, from the kernel's own table.
#include "emulator/calls.h"

#include <asm/unistd_32.h>

namespace velmo::emu {

constexpr CallNumbers kCallsI386 = [] {
    CallNumbers n = VELMO_CALL_NUMBERS();
    n.mmap = __NR_mmap2;
    n.offset_unit = 4096;
    return n;
}();

} // namespace velmo::emu
