// The x86_64 call numbers, from the kernel's own table.
#include "emulator/calls.h"

#include <asm/unistd_64.h>

namespace velmo::emu {

constexpr CallNumbers kCallsX86_64 = VELMO_CALL_NUMBERS();

} // namespace velmo::emu
