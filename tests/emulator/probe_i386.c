/* The i386 call table, and int $0x80. */
#include "tests/emulator/probe_calls.h"

#include <asm/unistd_32.h>

const unsigned long i386_ioperm = __NR_ioperm;
const unsigned long i386_getpid = __NR_getpid;

long int80_call(unsigned long nr, unsigned long a, unsigned long b, unsigned long c)
{
    long result;
    /* The i386 convention puts the call number in eax and the arguments in ebx, ecx and edx, and a
       failure comes back as a negative errno. */
    __asm__ __volatile__("int $0x80" : "=a"(result) : "a"(nr), "b"(a), "c"(b), "d"(c) : "memory");
    return result;
}

#ifdef __x86_64__
long raw_syscall(unsigned long nr, unsigned long a, unsigned long b, unsigned long c)
{
    long result;
    /* The syscall instruction overwrites rcx and r11, which is why they are listed as clobbered. */
    __asm__ __volatile__("syscall" : "=a"(result) : "a"(nr), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return result;
}
#endif
