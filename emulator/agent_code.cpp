// The agent's routine in each architecture (agent.h): data to velmo-emu,
// which never runs it, copied into each program it runs on the fast path.
// Its only addresses are its own and the region's, which follows it at
// kCodeSize, so it runs wherever it is put.
#include "emulator/agent.h"

extern "C" {
extern const unsigned char velmo_agent_i386_begin[];
extern const unsigned char velmo_agent_i386_end[];
#if defined(__x86_64__)
extern const unsigned char velmo_agent_x86_64_begin[];
extern const unsigned char velmo_agent_x86_64_end[];
#endif
}

// i386. Kind in ecx, port in edx, value or on in eax; the region's
// address from the routine's own. cmpxchg8b needs ebx, which a stub that
// goes on to the C library's ioperm through the PLT must find unchanged:
// every register but eax and ecx is kept. A clock read (kind 4, from
// vdso.cpp's entry points) has no port, and answers the run's elapsed
// time in ecx:eax. Its frame: kind, register, value, the read's answer.
__asm__(R"(
    .pushsection .rodata.velmo_agent,"a"
    .balign 16
    .globl velmo_agent_i386_begin
    .hidden velmo_agent_i386_begin
    .code32
velmo_agent_i386_begin:
.Lva32_begin:
    push %ebp
    push %ebx
    push %esi
    push %edi
    push %edx
    call .Lva32_here
.Lva32_here:
    pop %ebp
    add $(.Lva32_begin + 0x2000 - .Lva32_here), %ebp
    xor %esi, %esi
    cmp $4, %ecx
    jne 21f
    xor %eax, %eax
    jmp 2f
21: movzwl 16(%ebp), %esi
    mov %edx, %edi
    sub %esi, %edi
    and $0xffff, %edi
    xor %esi, %esi
    cmp $0x07, %edi
    je 2f
    inc %esi
    cmp $0x0f, %edi
    je 2f
    inc %esi
    cmp $0x34, %edi
    je 2f
    inc %esi
    cmp $0x38, %edi
    je 2f
    jmp .Lva32_slow
2:  cmpb $0, 13(%ebp)
    jne .Lva32_slow
    movb $1, 13(%ebp)
    movzbl %al, %eax
    sub $20, %esp
    mov %ecx, 0(%esp)
    mov %esi, 4(%esp)
    mov %eax, 8(%esp)
.Lva32_retry:
    mov 0(%ebp), %eax
    mov 4(%ebp), %edx
    test $0x8000, %edx
    jnz .Lva32_slow_frame
    mov %edx, %esi
    and $0x7fff, %esi
    cmp 8(%ebp), %esi
    je .Lva32_slow_frame
    mov 4(%esp), %edi
    cmpl $1, 0(%esp)
    jne 3f
    testb $1, 14(%ebp)
    jz .Lva32_slow_frame
    jmp 4f
3:  cmpl $4, 0(%esp)
    jne 15f
    testb $8, 14(%ebp)
    jz .Lva32_slow_frame
    jmp 4f
15: cmpl $3, 0(%esp)
    jne 14f
    testb $4, 14(%ebp)
    jz .Lva32_slow_frame
14: movzbl 12(%ebp), %ecx
    bt %edi, %ecx
    jnc .Lva32_slow_frame
4:  mov %eax, %ebx
    mov %eax, %ecx
    test $2, %edi
    jz 5f
    shr $16, %ecx
5:  cmpl $2, 0(%esp)
    jne 7f
    test $1, %edi
    jnz 6f
    movzbl %cl, %ecx
    mov %ecx, 8(%esp)
    jmp 9f
6:  movzbl %cl, %esi
    movzbl %ch, %ecx
    mov %esi, %edi
    not %edi
    and %edi, %ecx
    mov 4(%esp), %edi
    shr $1, %edi
    movzbl 18(%ebp,%edi), %edi
    and %esi, %edi
    or %edi, %ecx
    movzbl %cl, %ecx
    mov %ecx, 8(%esp)
    jmp 9f
7:  cmpl $3, 0(%esp)
    jne 9f
    lea 0(,%edi,8), %ecx
    mov $0xff, %esi
    shl %cl, %esi
    not %esi
    and %esi, %ebx
    movzbl 8(%esp), %esi
    shl %cl, %esi
    or %esi, %ebx
9:  mov 8(%esp), %ecx
    shl $8, %ecx
    mov 4(%esp), %edi
    shl $2, %edi
    or %edi, %ecx
    or 0(%esp), %ecx
    mov %edx, %esi
    and $0x3fff, %esi
    mov %ecx, 64(%ebp,%esi,4)
    testb $8, 14(%ebp)
    jz 16f
    push %eax
    push %edx
    and $0x7fff, %edx
    xor %eax, %eax
    xor %ecx, %ecx
    cmp 20(%ebp), %edx
    je 17f
    lea -1(%edx), %edi
    and $0x3fff, %edi
    mov 0x10040(%ebp,%edi,8), %eax
    mov 0x10044(%ebp,%edi,8), %ecx
17: mov $32, %edi
    cmpl $1, 8(%esp)
    jne 18f
    mov $40, %edi
18: cmpl $4, 8(%esp)
    jne 19f
    mov $48, %edi
19: add 0(%ebp,%edi), %eax
    adc 4(%ebp,%edi), %ecx
    mov %eax, 0x10040(%ebp,%esi,8)
    mov %ecx, 0x10044(%ebp,%esi,8)
    add 24(%ebp), %eax
    adc 28(%ebp), %ecx
    mov %eax, 20(%esp)
    mov %ecx, 24(%esp)
    pop %edx
    pop %eax
16: testb $2, 14(%ebp)
    jz 13f
    push %eax
    push %edx
    rdtsc
    mov %eax, 0x10040(%ebp,%esi,8)
    mov %edx, 0x10044(%ebp,%esi,8)
    pop %edx
    pop %eax
13: lea 1(%edx), %ecx
    and $0x7fff, %ecx
    mov %edx, %esi
    and $0xffff0000, %esi
    or %esi, %ecx
    lock cmpxchg8b 0(%ebp)
    jne .Lva32_retry
    cmpl $1, 0(%esp)
    jne 11f
    mov 4(%esp), %edi
    movzbl 12(%ebp), %ecx
    cmpl $0, 8(%esp)
    je 10f
    bts %edi, %ecx
    jmp 12f
10: btr %edi, %ecx
12: mov %cl, 12(%ebp)
11: mov 8(%esp), %eax
    mov 16(%esp), %ecx
    cmpl $4, 0(%esp)
    jne 22f
    mov 12(%esp), %eax
22: add $20, %esp
    movb $0, 13(%ebp)
    pop %edx
    pop %edi
    pop %esi
    pop %ebx
    pop %ebp
    clc
    ret
.Lva32_slow_frame:
    add $20, %esp
    movb $0, 13(%ebp)
.Lva32_slow:
    pop %edx
    pop %edi
    pop %esi
    pop %ebx
    pop %ebp
    stc
    ret
    .globl velmo_agent_i386_end
    .hidden velmo_agent_i386_end
velmo_agent_i386_end:
)"
#if defined(__x86_64__)
        "    .code64\n"
#endif
        "    .popsection\n");

#if defined(__x86_64__)
// x86_64. Kind in ecx, port in r11d, value or on in r10d; rbx, rdx, rsi
// and rdi kept, rax, rcx and r8-r11 not (as a call may use them). A clock
// read (kind 4, from vdso.cpp's entry points) has no port: it is logged
// and costed as an access is, and answers the run's elapsed time.
__asm__(R"(
    .pushsection .rodata.velmo_agent,"a"
    .balign 16
    .globl velmo_agent_x86_64_begin
    .hidden velmo_agent_x86_64_begin
velmo_agent_x86_64_begin:
.Lva64_begin:
    push %rbx
    push %rdx
    push %rsi
    push %rdi
    lea .Lva64_begin+0x2000(%rip), %r8
    cmp $4, %ecx
    jne 13f
    xor %r10d, %r10d
    xor %eax, %eax
    jmp 1f
13: movzwl 16(%r8), %eax
    sub %eax, %r11d
    and $0xffff, %r11d
    xor %eax, %eax
    cmp $0x07, %r11d
    je 1f
    inc %eax
    cmp $0x0f, %r11d
    je 1f
    inc %eax
    cmp $0x34, %r11d
    je 1f
    inc %eax
    cmp $0x38, %r11d
    je 1f
    jmp .Lva64_slow
1:  mov %eax, %r11d
    cmpb $0, 13(%r8)
    jne .Lva64_slow
    movb $1, 13(%r8)
    mov %ecx, %r9d
.Lva64_retry:
    mov (%r8), %rax
    bt $47, %rax
    jc .Lva64_slow_busy
    mov %rax, %rdx
    shr $32, %rdx
    and $0x7fff, %edx
    cmp 8(%r8), %edx
    je .Lva64_slow_busy
    cmp $1, %r9d
    jne 2f
    testb $1, 14(%r8)
    jz .Lva64_slow_busy
    jmp 3f
2:  cmp $4, %r9d
    jne 14f
    testb $8, 14(%r8)
    jz .Lva64_slow_busy
    jmp 3f
14: cmp $3, %r9d
    jne 12f
    testb $4, 14(%r8)
    jz .Lva64_slow_busy
12: movzbl 12(%r8), %esi
    bt %r11d, %esi
    jnc .Lva64_slow_busy
3:  mov %rax, %rbx
    mov %eax, %ecx
    test $2, %r11d
    jz 4f
    shr $16, %ecx
4:  cmp $2, %r9d
    jne 6f
    test $1, %r11d
    jnz 5f
    movzbl %cl, %r10d
    jmp 8f
5:  movzbl %cl, %esi
    movzbl %ch, %ecx
    mov %esi, %edi
    not %edi
    and %edi, %ecx
    mov %r11d, %edi
    shr $1, %edi
    movzbl 18(%r8,%rdi), %edi
    and %esi, %edi
    or %edi, %ecx
    movzbl %cl, %r10d
    jmp 8f
6:  cmp $3, %r9d
    jne 8f
    lea 0(,%r11,8), %ecx
    mov $0xff, %esi
    shl %cl, %rsi
    not %rsi
    and %rsi, %rbx
    movzbl %r10b, %esi
    shl %cl, %rsi
    or %rsi, %rbx
8:  lea 1(%rdx), %esi
    and $0x7fff, %esi
    shl $32, %rsi
    movabs $0xffff0000ffffffff, %rdi
    and %rdi, %rbx
    or %rsi, %rbx
    movzbl %r10b, %esi
    shl $8, %esi
    lea (%r9,%r11,4), %edi
    or %edi, %esi
    and $0x3fff, %edx
    mov %esi, 64(%r8,%rdx,4)
    testb $8, 14(%r8)
    jz 15f
    mov %rax, %rsi
    shr $32, %rsi
    and $0x7fff, %esi
    xor %ecx, %ecx
    cmp 20(%r8), %esi
    je 16f
    lea -1(%rsi), %edi
    and $0x3fff, %edi
    mov 0x10040(%r8,%rdi,8), %rcx
16: mov 32(%r8), %rdi
    cmp $1, %r9d
    jne 17f
    mov 40(%r8), %rdi
17: cmp $4, %r9d
    jne 18f
    mov 48(%r8), %rdi
18: add %rdi, %rcx
    mov %rcx, 0x10040(%r8,%rdx,8)
    add 24(%r8), %rcx
15: testb $2, 14(%r8)
    jz 11f
    mov %rax, %rcx
    mov %edx, %edi
    rdtsc
    shl $32, %rdx
    or %rdx, %rax
    mov %rax, 0x10040(%r8,%rdi,8)
    mov %rcx, %rax
11: lock cmpxchg %rbx, (%r8)
    jne .Lva64_retry
    cmp $4, %r9d
    jne 19f
    mov %rcx, %r10
19: cmp $1, %r9d
    jne 9f
    movzbl 12(%r8), %esi
    test %r10d, %r10d
    jz 7f
    bts %r11d, %esi
    jmp 10f
7:  btr %r11d, %esi
10: mov %sil, 12(%r8)
9:  movb $0, 13(%r8)
    mov %r10, %rax
    pop %rdi
    pop %rsi
    pop %rdx
    pop %rbx
    clc
    ret
.Lva64_slow_busy:
    movb $0, 13(%r8)
.Lva64_slow:
    pop %rdi
    pop %rsi
    pop %rdx
    pop %rbx
    stc
    ret
    .globl velmo_agent_x86_64_end
    .hidden velmo_agent_x86_64_end
velmo_agent_x86_64_end:
    .popsection
)");
#endif

namespace velmo::emu::agent {

Code code_i386()
{
    return {velmo_agent_i386_begin, static_cast<std::size_t>(velmo_agent_i386_end - velmo_agent_i386_begin)};
}

Code code_x86_64()
{
#if defined(__x86_64__)
    return {velmo_agent_x86_64_begin, static_cast<std::size_t>(velmo_agent_x86_64_end - velmo_agent_x86_64_begin)};
#else
    return {nullptr, 0};
#endif
}

} // namespace velmo::emu::agent
