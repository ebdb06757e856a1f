// The clock's entry points (vdso.h): their code, data to velmo-emu like
// the agent's routine (agent_code.cpp), and the ELF image around them.
#include "emulator/vdso.h"

#include "emulator/agent.h"

#include <cstring>

#include <elf.h>

#if defined(__x86_64__)
extern "C" {
extern const unsigned char velmo_vdso_x86_64_begin[];
extern const unsigned char velmo_vdso_x86_64_clock_gettime[];
extern const unsigned char velmo_vdso_x86_64_gettimeofday[];
extern const unsigned char velmo_vdso_x86_64_time[];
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

namespace velmo::emu::vdso {

static_assert(agent::kVdsoAt == 0x1000 && agent::kCodeSize == 0x2000 && kVdsoCode == 0x800 && kVdsoBases == 0xF00,
              "the entry points' code reaches the routine, the bases and the region at these offsets");

bool write_image(std::uint8_t *page, std::int64_t monotonic_base, std::int64_t realtime_base)
{
#if defined(__x86_64__)
    const auto code_size = static_cast<std::size_t>(velmo_vdso_x86_64_end - velmo_vdso_x86_64_begin);
    if (kVdsoCode + code_size > kVdsoBases) {
        return false;
    }
    std::memset(page, 0, kSize);
    // The layout: header, program headers, hash, symbols, names, dynamic.
    constexpr std::size_t kPhdrs = sizeof(Elf64_Ehdr);
    constexpr std::size_t kHash = kPhdrs + 2 * sizeof(Elf64_Phdr);
    constexpr std::size_t kSymbols = 4;                               // the null symbol and three
    constexpr std::size_t kSyms = kHash + (2 + 1 + kSymbols) * 4 + 4; // one bucket: 8-aligned after
    constexpr std::size_t kStrings = kSyms + kSymbols * sizeof(Elf64_Sym);
    static const char kNames[] = "\0__vdso_clock_gettime\0__vdso_gettimeofday\0__vdso_time\0linux-vdso.so.1";
    constexpr std::size_t kDynamic = (kStrings + sizeof kNames + 7) & ~std::size_t{7};
    constexpr std::size_t kEntries = 7;

    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_ident[EI_OSABI] = ELFOSABI_SYSV;
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_phoff = kPhdrs;
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = 2;
    header.e_shentsize = sizeof(Elf64_Shdr);
    std::memcpy(page, &header, sizeof header);

    Elf64_Phdr load{};
    load.p_type = PT_LOAD;
    load.p_flags = PF_R | PF_X;
    load.p_filesz = kSize;
    load.p_memsz = kSize;
    load.p_align = kSize;
    Elf64_Phdr dynamic{};
    dynamic.p_type = PT_DYNAMIC;
    dynamic.p_flags = PF_R;
    dynamic.p_offset = kDynamic;
    dynamic.p_vaddr = kDynamic;
    dynamic.p_paddr = kDynamic;
    dynamic.p_filesz = kEntries * sizeof(Elf64_Dyn);
    dynamic.p_memsz = dynamic.p_filesz;
    dynamic.p_align = 8;
    std::memcpy(page + kPhdrs, &load, sizeof load);
    std::memcpy(page + kPhdrs + sizeof load, &dynamic, sizeof dynamic);

    // One bucket, its chain every symbol: a lookup compares the names.
    const std::uint32_t hash[2 + 1 + kSymbols] = {1, kSymbols, kSymbols - 1, 0, 0, 1, 2};
    std::memcpy(page + kHash, hash, sizeof hash);

    struct Entry {
        const unsigned char *at;
        std::uint32_t name;
    };
    const Entry entries[] = {
        {velmo_vdso_x86_64_clock_gettime, 1}, {velmo_vdso_x86_64_gettimeofday, 22}, {velmo_vdso_x86_64_time, 42}};
    for (std::size_t i = 0; i < 3; ++i) {
        Elf64_Sym sym{};
        sym.st_name = entries[i].name;
        sym.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
        sym.st_shndx = 1; // defined: any section but none and SHN_ABS
        sym.st_value = kVdsoCode + static_cast<std::size_t>(entries[i].at - velmo_vdso_x86_64_begin);
        std::memcpy(page + kSyms + (i + 1) * sizeof sym, &sym, sizeof sym);
    }
    std::memcpy(page + kStrings, kNames, sizeof kNames);

    const Elf64_Dyn dyn[kEntries] = {
        {DT_SONAME, {54}},    {DT_HASH, {kHash}},          {DT_STRTAB, {kStrings}},
        {DT_SYMTAB, {kSyms}}, {DT_STRSZ, {sizeof kNames}}, {DT_SYMENT, {sizeof(Elf64_Sym)}},
        {DT_NULL, {0}}};
    std::memcpy(page + kDynamic, dyn, sizeof dyn);

    std::memcpy(page + kVdsoCode, velmo_vdso_x86_64_begin, code_size);
    std::memcpy(page + kVdsoBases, &monotonic_base, sizeof monotonic_base);
    std::memcpy(page + kVdsoBases + 8, &realtime_base, sizeof realtime_base);
    return true;
#else
    (void)page;
    (void)monotonic_base;
    (void)realtime_base;
    return false;
#endif
}

} // namespace velmo::emu::vdso
