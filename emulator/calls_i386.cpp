// The i386 call numbers, from the kernel's own table.
#include "emulator/calls.h"

#include <asm/unistd_32.h>

namespace velmo::emu {

constexpr CallNumbers kCallsI386 = VELMO_CALL_NUMBERS();

} // namespace velmo::emu
