// The clock's entry points (vdso.h): their code, data to velmo-emu like
// the agent's routine (agent_code.cpp), and the ELF image around them.
#include "emulator/vdso.h"

#include "emulator/agent.h"

#include <cstring>
#include <string>
#include <utility>

#include <elf.h>

#if defined(__x86_64__)
extern "C" {
// Bounds and entry points of the x86_64 code assembled into .rodata.velmo_vdso. lay_out copies the
// bytes from begin to end into the page, and places each entry point at kVdsoCode plus its
// distance from begin. The symbols are hidden, so they stay inside velmo-emu.
extern const unsigned char velmo_vdso_x86_64_begin[];
// For example, clock id 1 has bit 1 set in 0x2d2, so the monotonic base at 0xF00 is added. Id 0
// has bit 0 set in 0x921, so the realtime base at 0xF08 is added. Id 2 is in neither mask and goes
// on to syscall 228. Any id above 11 goes there as well.
extern const unsigned char velmo_vdso_x86_64_clock_gettime[];
extern const unsigned char velmo_vdso_x86_64_gettimeofday[];
extern const unsigned char velmo_vdso_x86_64_time[];
// end minus begin is the code size, which lay_out checks against the 0x700 bytes between kVdsoCode
// and kVdsoBases.
extern const unsigned char velmo_vdso_x86_64_end[];
}

// At agent + kVdsoAt + kVdsoCode (0x1800): the routine at agent + 0, the
// bases at agent + 0x1F00, the region at agent + 0x2000. Each entry point
// is called as the kernel's is, by the C library's calling convention.
// The routine keeps rdx, rsi and rdi, so the call that a read goes on to
// has its arguments as they came. A clock the run's clock does not serve
// (CPU-time clocks, dynamic ones) is the call's.
//   clock_gettime: the realtime kinds (0, 5, 8, 11: 0x921) and the
//   monotonic ones (1, 4, 6, 7, 9: 0x2d2), as clock_calls.cpp takes them.
__asm__(R"(
    .pushsection .rodata.velmo_vdso,"a"
    .balign 16
    .globl velmo_vdso_x86_64_begin
    .hidden velmo_vdso_x86_64_begin
velmo_vdso_x86_64_begin:
.Lvd_begin:
    .globl velmo_vdso_x86_64_clock_gettime
    .hidden velmo_vdso_x86_64_clock_gettime
velmo_vdso_x86_64_clock_gettime:
    cmp $11, %edi
    ja 9f
    mov $0x921, %eax
    bt %edi, %eax
    jc 1f
    mov $0x2d2, %eax
    bt %edi, %eax
    jnc 9f
    lea .Lvd_begin+0x700(%rip), %r9
    jmp 2f
1:  lea .Lvd_begin+0x708(%rip), %r9
2:  push %r9
    call .Lvd_read
    pop %r9
    jc 9f
    add (%r9), %rax
    mov $1000000000, %ecx
    xor %edx, %edx
    div %rcx
    mov %rax, (%rsi)
    mov %rdx, 8(%rsi)
    xor %eax, %eax
    ret
9:  mov $228, %eax
    syscall
    ret

    .globl velmo_vdso_x86_64_gettimeofday
    .hidden velmo_vdso_x86_64_gettimeofday
velmo_vdso_x86_64_gettimeofday:
    call .Lvd_read
    jc 9f
    add .Lvd_begin+0x708(%rip), %rax
    test %rdi, %rdi
    jz 1f
    mov $1000000000, %ecx
    xor %edx, %edx
    div %rcx
    mov %rax, (%rdi)
    mov %rdx, %rax
    mov $1000, %ecx
    xor %edx, %edx
    div %rcx
    mov %rax, 8(%rdi)
1:  test %rsi, %rsi
    jz 2f
    movq $0, (%rsi)
2:  xor %eax, %eax
    ret
9:  mov $96, %eax
    syscall
    ret

    .globl velmo_vdso_x86_64_time
    .hidden velmo_vdso_x86_64_time
velmo_vdso_x86_64_time:
    call .Lvd_read
    jc 9f
    add .Lvd_begin+0x708(%rip), %rax
    mov $1000000000, %ecx
    xor %edx, %edx
    div %rcx
    test %rdi, %rdi
    jz 1f
    mov %rax, (%rdi)
1:  ret
9:  mov $201, %eax
    syscall
    ret

.Lvd_read:
    mov $4, %ecx
    xor %r10d, %r10d
    xor %r11d, %r11d
    lea .Lvd_begin-0x1800(%rip), %rax
    jmp *%rax
    .globl velmo_vdso_x86_64_end
    .hidden velmo_vdso_x86_64_end
velmo_vdso_x86_64_end:
    .popsection
)");
#endif

extern "C" {
// The i386 block is assembled in every build, not only x86_64 ones. Its asm switches to .code32,
// and on an x86_64 build it switches back with .code64 before the section is popped.
extern const unsigned char velmo_vdso_i386_begin[];
extern const unsigned char velmo_vdso_i386_clock_gettime[];
// clock_gettime stores 32-bit seconds and nanoseconds. clock_gettime64 stores the seconds as both
// halves of ecx:eax, then the nanoseconds with a zero upper word, filling 16 bytes.
extern const unsigned char velmo_vdso_i386_clock_gettime64[];
extern const unsigned char velmo_vdso_i386_gettimeofday[];
extern const unsigned char velmo_vdso_i386_time[];
extern const unsigned char velmo_vdso_i386_end[];
}

// i386, at the same place: arguments on the stack, ebx, esi, edi and ebp
// kept, the answer or -errno in eax; edx is not kept. The routine answers a read in
// ecx:eax; .Lv32_split makes seconds of it in ecx:eax and nanoseconds in
// edx. The calls a read goes on to: clock_gettime (265), clock_gettime64
// (403), gettimeofday (78), time (13), by int $0x80.
__asm__(R"(
    .pushsection .rodata.velmo_vdso,"a"
    .balign 16
    .globl velmo_vdso_i386_begin
    .hidden velmo_vdso_i386_begin
    .code32
velmo_vdso_i386_begin:
.Lv32_begin:
    .globl velmo_vdso_i386_clock_gettime
    .hidden velmo_vdso_i386_clock_gettime
velmo_vdso_i386_clock_gettime:
    push %ebx
    push %esi
    push %edi
    mov 16(%esp), %edx
    call .Lv32_kind
    jc 9f
    call .Lv32_read
    jc 9f
    add 0(%ebx), %eax
    adc 4(%ebx), %ecx
    call .Lv32_split
    mov 20(%esp), %edi
    mov %eax, 0(%edi)
    mov %edx, 4(%edi)
    xor %eax, %eax
    pop %edi
    pop %esi
    pop %ebx
    ret
9:  mov $265, %eax
    jmp .Lv32_call2

    .globl velmo_vdso_i386_clock_gettime64
    .hidden velmo_vdso_i386_clock_gettime64
velmo_vdso_i386_clock_gettime64:
    push %ebx
    push %esi
    push %edi
    mov 16(%esp), %edx
    call .Lv32_kind
    jc 9f
    call .Lv32_read
    jc 9f
    add 0(%ebx), %eax
    adc 4(%ebx), %ecx
    call .Lv32_split
    mov 20(%esp), %edi
    mov %eax, 0(%edi)
    mov %ecx, 4(%edi)
    mov %edx, 8(%edi)
    movl $0, 12(%edi)
    xor %eax, %eax
    pop %edi
    pop %esi
    pop %ebx
    ret
9:  mov $403, %eax
    jmp .Lv32_call2

    .globl velmo_vdso_i386_gettimeofday
    .hidden velmo_vdso_i386_gettimeofday
velmo_vdso_i386_gettimeofday:
    push %ebx
    push %esi
    push %edi
    call .Lv32_read
    jc 9f
    call .Lv32_bases
    add 8(%ebx), %eax
    adc 12(%ebx), %ecx
    call .Lv32_split
    mov 16(%esp), %edi
    test %edi, %edi
    jz 1f
    mov %eax, 0(%edi)
    mov %edx, %eax
    xor %edx, %edx
    mov $1000, %ebx
    div %ebx
    mov %eax, 4(%edi)
1:  mov 20(%esp), %edi
    test %edi, %edi
    jz 2f
    movl $0, 0(%edi)
    movl $0, 4(%edi)
2:  xor %eax, %eax
    pop %edi
    pop %esi
    pop %ebx
    ret
9:  mov $78, %eax
    jmp .Lv32_call2

    .globl velmo_vdso_i386_time
    .hidden velmo_vdso_i386_time
velmo_vdso_i386_time:
    push %ebx
    push %esi
    push %edi
    call .Lv32_read
    jc 9f
    call .Lv32_bases
    add 8(%ebx), %eax
    adc 12(%ebx), %ecx
    call .Lv32_split
    mov 16(%esp), %edi
    test %edi, %edi
    jz 1f
    mov %eax, 0(%edi)
1:  pop %edi
    pop %esi
    pop %ebx
    ret
9:  pop %edi
    pop %esi
    pop %ebx
    push %ebx
    mov $13, %eax
    mov 8(%esp), %ebx
    int $0x80
    pop %ebx
    ret

# The call (eax) with the entry point's two arguments, its frame of three
# registers still pushed.
.Lv32_call2:
    pop %edi
    pop %esi
    pop %ebx
    push %ebx
    mov 8(%esp), %ebx
    mov 12(%esp), %ecx
    int $0x80
    pop %ebx
    ret

# The clock edx names: carry set when it is not the run's; else ebx the
# address of its base.
.Lv32_kind:
    cmp $11, %edx
    ja 8f
    mov $0x921, %eax
    bt %edx, %eax
    jc 1f
    mov $0x2d2, %eax
    bt %edx, %eax
    jnc 8f
    call .Lv32_bases
    clc
    ret
1:  call .Lv32_bases
    add $8, %ebx
    clc
    ret
8:  stc
    ret

# ebx: the bases, at agent + 0x1F00.
.Lv32_bases:
    call 1f
1:  pop %ebx
    add $(.Lv32_begin + 0x700 - 1b), %ebx
    ret

# ecx:eax nanoseconds: ecx:eax seconds, edx the nanoseconds left.
.Lv32_split:
    mov $1000000000, %ebx
    mov %eax, %esi
    mov %ecx, %eax
    xor %edx, %edx
    div %ebx
    mov %eax, %ecx
    mov %esi, %eax
    div %ebx
    ret

# A read of the routine (at agent + 0), which returns to .Lv32_read's
# caller: carry, or the run's elapsed time in ecx:eax.
.Lv32_read:
    call 1f
1:  pop %edx
    add $(.Lv32_begin - 0x1800 - 1b), %edx
    mov $4, %ecx
    xor %eax, %eax
    jmp *%edx
    .globl velmo_vdso_i386_end
    .hidden velmo_vdso_i386_end
velmo_vdso_i386_end:
)"
#if defined(__x86_64__)
        "    .code64\n"
#endif
        "    .popsection\n");

namespace velmo::emu::vdso {

// The asm hardcodes these distances. Code starts at agent + 0x1000 + 0x800 = agent + 0x1800, so
// begin - 0x1800 reaches the routine at agent + 0. Likewise begin + 0x700 = page offset 0xF00 =
// kVdsoBases. Changing any constant moves those targets.
static_assert(agent::kVdsoAt == 0x1000 && agent::kCodeSize == 0x2000 && kVdsoCode == 0x800 && kVdsoBases == 0xF00,
              "the entry points' code reaches the routine, the bases and the region at these offsets");

namespace {

// One exported function: its symbol name, and its address inside the assembled block between the
// begin and end labels.
struct Entry {
    const char *name;
    // Must lie between begin and end of the same block, since lay_out turns at - begin into the
    // symbol's page offset.
    const unsigned char *at;
};

// The image of one class of ELF (Elf64_* or Elf32_*): header, program
// headers, a SysV hash table of one bucket (a lookup compares the names),
// the symbols, their names, the dynamic section; then the code and the bases.
template <class Ehdr, class Phdr, class Sym, class Dyn, std::size_t N>
bool lay_out(std::uint8_t *page, unsigned char elf_class, std::uint16_t machine, const unsigned char *begin,
             const unsigned char *end, const Entry (&entries)[N], std::int64_t monotonic_base,
             std::int64_t realtime_base)
{
    // The code must fit the 0x700 bytes from 0x800 to 0xF00. The check runs before the memset, so
    // on false the page is left untouched.
    const auto code_size = static_cast<std::size_t>(end - begin);
    if (kVdsoCode + code_size > kVdsoBases) {
        return false;
    }
    // Zeroing the page leaves symbol 0 empty and e_entry at zero. It also leaves the section
    // header fields at zero, so the image has no section headers.
    std::memset(page, 0, kSize);
    constexpr std::size_t kSymbols = N + 1; // the null symbol first
    static const char kSoname[] = "linux-vdso.so.1";
    // The string table starts with a NUL, so offset 0 is the empty name that symbol 0 uses. For
    // x86_64 the names land at 1, 22 and 42, the soname at 54, and names.size() is 70.
    std::string names(1, '\0');
    std::uint32_t at[N] = {};
    for (std::size_t i = 0; i < N; ++i) {
        at[i] = static_cast<std::uint32_t>(names.size());
        names += entries[i].name;
        names += '\0';
    }
    const auto soname = static_cast<std::uint32_t>(names.size());
    names += kSoname;
    names += '\0';

    // Offsets of each table in the page. For Elf64 (header 64, phdr 56, sym 24 bytes): kPhdrs =
    // 64, kHash = 176. The seven hash words end at 204, which rounds up to kSyms = 208. Four
    // symbols give kStrings = 304, and 304 + 70 rounds up to dynamic_at = 376.
    constexpr std::size_t kPhdrs = sizeof(Ehdr);
    constexpr std::size_t kHash = kPhdrs + 2 * sizeof(Phdr);
    constexpr std::size_t kSyms = (kHash + (2 + 1 + kSymbols) * 4 + 7) & ~std::size_t{7};
    constexpr std::size_t kStrings = kSyms + kSymbols * sizeof(Sym);
    const std::size_t dynamic_at = (kStrings + names.size() + 7) & ~std::size_t{7};
    constexpr std::size_t kEntries = 7;
    // The dynamic section must end before the code at kVdsoCode. In the x86_64 example it ends at
    // 376 + 7 * 16 = 488, well under 0x800.
    if (dynamic_at + kEntries * sizeof(Dyn) > kVdsoCode) {
        return false;
    }

    // An ET_DYN header with no entry point and only the two program headers, placed right after it
    // at kPhdrs.
    Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = elf_class;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_ident[EI_OSABI] = ELFOSABI_SYSV;
    header.e_type = ET_DYN;
    header.e_machine = machine;
    header.e_version = EV_CURRENT;
    header.e_phoff = kPhdrs;
    header.e_ehsize = sizeof(Ehdr);
    header.e_phentsize = sizeof(Phdr);
    header.e_phnum = 2;
    std::memcpy(page, &header, sizeof header);

    // A single PT_LOAD maps the whole page with file offset and address both 0. This is what makes
    // every offset in the image also its address. PT_DYNAMIC points at the dynamic section.
    Phdr load{};
    load.p_type = PT_LOAD;
    load.p_flags = PF_R | PF_X;
    load.p_filesz = kSize;
    load.p_memsz = kSize;
    load.p_align = kSize;
    Phdr dynamic{};
    dynamic.p_type = PT_DYNAMIC;
    dynamic.p_flags = PF_R;
    dynamic.p_offset = static_cast<decltype(dynamic.p_offset)>(dynamic_at);
    dynamic.p_vaddr = static_cast<decltype(dynamic.p_vaddr)>(dynamic_at);
    dynamic.p_paddr = static_cast<decltype(dynamic.p_paddr)>(dynamic_at);
    dynamic.p_filesz = kEntries * sizeof(Dyn);
    dynamic.p_memsz = dynamic.p_filesz;
    dynamic.p_align = 8;
    std::memcpy(page + kPhdrs, &load, sizeof load);
    std::memcpy(page + kPhdrs + sizeof load, &dynamic, sizeof dynamic);

    // nbucket 1, nchain, bucket[0] the last symbol, each chained to the one before.
    std::uint32_t hash[2 + 1 + kSymbols] = {1, kSymbols, kSymbols - 1};
    // chain[i] = i - 1 and chain[0] stays 0. For x86_64 the table is {1, 4, 3, 0, 0, 1, 2}. With
    // one bucket every name hashes to it, so a lookup walks 3, 2, 1 and stops at 0, comparing
    // names.
    for (std::size_t i = 1; i < kSymbols; ++i) {
        hash[3 + i] = static_cast<std::uint32_t>(i - 1);
    }
    std::memcpy(page + kHash, hash, sizeof hash);

    // Entry i becomes symbol i + 1, leaving slot 0 null. The 32-bit and 64-bit ST_INFO macros of
    // elf.h encode alike, so one serves both classes. st_value is the code offset, for example
    // 0x800 for the first x86_64 entry.
    for (std::size_t i = 0; i < N; ++i) {
        Sym sym{};
        sym.st_name = at[i];
        sym.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
        sym.st_shndx = 1; // defined: any section but none and SHN_ABS
        sym.st_value = static_cast<decltype(sym.st_value)>(kVdsoCode + static_cast<std::size_t>(entries[i].at - begin));
        std::memcpy(page + kSyms + (i + 1) * sizeof sym, &sym, sizeof sym);
    }
    // The names do not overlap the dynamic section, because dynamic_at was computed from
    // names.size().
    std::memcpy(page + kStrings, names.data(), names.size());

    // Address tags (DT_HASH, DT_STRTAB, DT_SYMTAB) are written through d_val, which shares the
    // union with d_ptr. As page offsets they are already the addresses. DT_NULL ends the list, so
    // kEntries counts it.
    Dyn dyn[kEntries] = {};
    const std::pair<long, std::size_t> tags[kEntries] = {
        {DT_SONAME, soname},      {DT_HASH, kHash},         {DT_STRTAB, kStrings}, {DT_SYMTAB, kSyms},
        {DT_STRSZ, names.size()}, {DT_SYMENT, sizeof(Sym)}, {DT_NULL, 0}};
    for (std::size_t i = 0; i < kEntries; ++i) {
        dyn[i].d_tag = static_cast<decltype(dyn[i].d_tag)>(tags[i].first);
        dyn[i].d_un.d_val = static_cast<decltype(dyn[i].d_un.d_val)>(tags[i].second);
    }
    std::memcpy(page + dynamic_at, dyn, sizeof dyn);

    // The monotonic base goes at 0xF00 and the realtime base at 0xF08. The entry points read them
    // there: x86_64 at begin + 0x700 and + 0x708, and i386 at the address from .Lv32_bases and 8
    // past it.
    std::memcpy(page + kVdsoCode, begin, code_size);
    std::memcpy(page + kVdsoBases, &monotonic_base, sizeof monotonic_base);
    std::memcpy(page + kVdsoBases + 8, &realtime_base, sizeof realtime_base);
    return true;
}

} // namespace

// Picks the class, machine, code block and entries for the program's width. The i386 image exports
// four functions, the x86_64 one three. A false from lay_out or from a missing x86_64 build is
// passed through.
bool write_image(std::uint8_t *page, bool wide, std::int64_t monotonic_base, std::int64_t realtime_base)
{
    if (!wide) {
        const Entry entries[] = {{"__vdso_clock_gettime", velmo_vdso_i386_clock_gettime},
                                 {"__vdso_clock_gettime64", velmo_vdso_i386_clock_gettime64},
                                 {"__vdso_gettimeofday", velmo_vdso_i386_gettimeofday},
                                 {"__vdso_time", velmo_vdso_i386_time}};
        return lay_out<Elf32_Ehdr, Elf32_Phdr, Elf32_Sym, Elf32_Dyn>(page, ELFCLASS32, EM_386, velmo_vdso_i386_begin,
                                                                     velmo_vdso_i386_end, entries, monotonic_base,
                                                                     realtime_base);
    }
#if defined(__x86_64__)
    const Entry entries[] = {{"__vdso_clock_gettime", velmo_vdso_x86_64_clock_gettime},
                             {"__vdso_gettimeofday", velmo_vdso_x86_64_gettimeofday},
                             {"__vdso_time", velmo_vdso_x86_64_time}};
    return lay_out<Elf64_Ehdr, Elf64_Phdr, Elf64_Sym, Elf64_Dyn>(page, ELFCLASS64, EM_X86_64, velmo_vdso_x86_64_begin,
                                                                 velmo_vdso_x86_64_end, entries, monotonic_base,
                                                                 realtime_base);
#else
    return false;
#endif
}

} // namespace velmo::emu::vdso
