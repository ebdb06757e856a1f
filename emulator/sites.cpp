/*
 * Recognises the library's port block and its ioperm request call in a tracee's code by fixed byte
 * forms. It assembles a small stub for each into the next free slots of the agent's page, then
 * rewrites the site's entry to jump or call there. port_fault and ioperm_call are the ways in:
 * each works out candidate addresses, from a trapped pc or from return addresses on the stack,
 * matches them, and hands a match to block or request. Those assemble with Code for the slot at
 * used_, check reach, place the stubs with stub, and only then change the program through entry.
 * The sets entries_, blocks_ and unmatched_ remember what was rewritten or ruled out, so a place
 * is not examined again.
 */
#include "emulator/sites.h"

#include "emulator/agent.h"
#include "emulator/inject.h"
#include "emulator/proc.h"

#include <cstring>

#include <sys/uio.h>

namespace velmo::emu {

namespace {

// A wildcard in the int byte forms: no byte read, 0 to 255, ever equals -1, so matches skips the
// comparison there.
constexpr int kAny = -1;

// velmo_port_in, its padding, and velmo_port_out, with the port
// instructions at kIn and kOut from the block's start.
const int kBlock64[] = {0x89, 0xfa, 0xec, 0xc3, 0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x90, 0x89, 0xf0, 0x89, 0xfa, 0xee, 0xc3};
constexpr std::uint64_t kIn64 = 2, kOut64 = 0x14;
const int kBlock32[] = {0x8b, 0x54, 0x24, 0x04, 0xec, 0xc3, 0x8d, 0xb4, 0x26, 0x00, 0x00, 0x00, 0x00, 0x8d,
                        0x76, 0x00, 0x0f, 0xb7, 0x54, 0x24, 0x04, 0x0f, 0xb6, 0x44, 0x24, 0x08, 0xee, 0xc3};
constexpr std::uint64_t kIn32 = 4, kOut32 = 0x1a;
constexpr std::uint64_t kOutEntry = 0x10; // velmo_port_out from the block's start

// velmo_port_request around its call of ioperm, from kCall before the
// call's return address.
const int kRequest64[] = {0x48, 0x83, 0xec, 0x08, 0xe8, kAny, kAny, kAny, kAny, 0x85, 0xc0, 0x74, 0x0b};
constexpr std::uint64_t kCall64 = 9;
const int kRequest32[] = {0x53, 0xe8, kAny, kAny, kAny, kAny, 0x81, 0xc3, kAny, kAny, kAny, kAny, 0x83,
                          0xec, 0x0c, 0xff, 0x74, 0x24, 0x1c, 0xff, 0x74, 0x24, 0x1c, 0xff, 0x74, 0x24,
                          0x1c, 0xe8, kAny, kAny, kAny, kAny, 0x83, 0xc4, 0x10, 0x85, 0xc0};
constexpr std::uint64_t kCall32 = 0x20;
// Stack words looked at for the return address into velmo_port_request:
// the C library's ioperm and the vDSO's entry push some of their own.
constexpr std::size_t kStackWords = 8;

// Reads N bytes of the tracee's code at at and compares each with form, kAny matching anything; a
// short read counts as no match, so an address past the end of a mapping is simply not a site.
template <std::size_t N> bool matches(pid_t pid, std::uint64_t at, const int (&form)[N])
{
    std::uint8_t code[N];
    if (read_code(pid, at, code, N) != N) {
        return false;
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (form[i] != kAny && code[i] != form[i]) {
            return false;
        }
    }
    return true;
}

// A little assembler: bytes, and jumps and calls to addresses in the
// program, relative to the code's place there.
class Code {
public:
    explicit Code(std::uint64_t at) : at_(at) {}
    Code &bytes(std::initializer_list<std::uint8_t> b)
    {
        code_.insert(code_.end(), b);
        return *this;
    }
    // The displacement counts from the end of the 5-byte instruction: with at_ 0x1000 and nothing
    // emitted yet, a jump to 0x1100 gets 0x1100 - 0x1005 = 0xfb; the cast to 32 bits turns a
    // backward target into a negative displacement.
    Code &rel32(std::uint8_t opcode, std::uint64_t target)
    {
        code_.push_back(opcode);
        const std::uint64_t next = at_ + code_.size() + 4;
        const std::uint32_t rel = static_cast<std::uint32_t>(target - next);
        for (int i = 0; i < 4; ++i) {
            code_.push_back(static_cast<std::uint8_t>(rel >> (8 * i)));
        }
        return *this;
    }
    // A short jump forward to where mark() is put later.
    Code &skip(std::uint8_t opcode)
    {
        // The displacement byte stays 0 until mark(); skips_ keeps the offset just past it, the
        // place the processor counts from.
        code_.push_back(opcode);
        code_.push_back(0);
        skips_.push_back(code_.size());
        return *this;
    }
    Code &mark()
    {
        // Every pending skip lands here: a skip ending at offset 7 with the mark at 19 gets 12. It
        // is one byte, so each distance must fit a signed 8-bit jump.
        for (const std::size_t s : skips_) {
            code_[s - 1] = static_cast<std::uint8_t>(code_.size() - s);
        }
        skips_.clear();
        return *this;
    }
    const std::vector<std::uint8_t> &done() const { return code_; }

private:
    std::uint64_t at_;
    std::vector<std::uint8_t> code_;
    std::vector<std::size_t> skips_;
};

constexpr std::uint8_t kIn = agent::kIn, kOut = agent::kOut, kIoperm = agent::kIoperm;
constexpr std::uint8_t kCallRel = 0xe8, kJmpRel = 0xe9, kJc = 0x72, kJne = 0x75, kJa = 0x77, kHlt = 0xf4;

} // namespace

bool Rewriter::reach(std::uint64_t from, std::uint64_t to) const
{
    if (!wide_) {
        return true; // 32-bit displacements wrap round the whole space
    }
    // In 64-bit code, only distances within half the signed 32-bit range either way count as
    // reachable.
    const auto distance = static_cast<std::int64_t>(to - from);
    return distance > INT32_MIN / 2 && distance < INT32_MAX / 2;
}

std::uint64_t Rewriter::stub(const std::vector<std::uint8_t> &code)
{
    // Slots are handed out in order. Callers assemble for the slot at used_ beforehand and compare
    // the address returned with it, so a full page (0 back) fails them.
    const std::size_t at = agent::kStubsAt + used_ * agent::kStubSize;
    if (code.size() > agent::kStubSize || at + agent::kStubSize > agent::kStubsEnd) {
        return 0;
    }
    std::memcpy(page_ + at, code.data(), code.size());
    ++used_;
    return agent_ + at;
}

bool Rewriter::entry(pid_t pid, std::uint64_t at, const std::vector<std::uint8_t> &bytes)
{
    // The address goes into entries_ before any byte changes, so a thread stopped on the hlt
    // meanwhile is known to midway() and sent on.
    entries_.insert(at);
    if (!poke_code_byte(pid, at, kHlt)) {
        return false;
    }
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        if (!poke_code_byte(pid, at + i, bytes[i])) {
            return false;
        }
    }
    // The first byte goes last: until then the hlt keeps any thread from running a half-written
    // instruction.
    return poke_code_byte(pid, at, bytes[0]);
}

bool Rewriter::port_fault(pid_t pid, std::uint64_t pc)
{
    const std::uint64_t in = wide_ ? kIn64 : kIn32;
    const std::uint64_t out = wide_ ? kOut64 : kOut32;
    // The trap is at either the in or the out instruction, so the block starts kIn or kOut bytes
    // before pc (64-bit: 2 or 0x14). A block rewritten before answers true with no read.
    for (const std::uint64_t start : {pc - in, pc - out}) {
        if (blocks_.count(start) != 0) {
            return true;
        }
    }
    // A pc found before to be in no block is not read again.
    if (unmatched_.count(pc) != 0) {
        return false;
    }
    for (const std::uint64_t start : {pc - in, pc - out}) {
        if (wide_ ? matches(pid, start, kBlock64) : matches(pid, start, kBlock32)) {
            // Recorded before the rewriting, so a block is never matched and rewritten a second
            // time.
            blocks_.insert(start);
            return block(pid, start);
        }
    }
    unmatched_.insert(pc);
    return false;
}

bool Rewriter::block(pid_t pid, std::uint64_t f)
{
    // g is velmo_port_out's entry. The two stubs take the next two slots, in then out, and are
    // assembled for those addresses before stub() places them.
    const std::uint64_t g = f + kOutEntry;
    const std::uint64_t routine = agent_;
    const std::size_t first = agent::kStubsAt + used_ * agent::kStubSize;
    const std::uint64_t in_at = agent_ + first;
    const std::uint64_t out_at = in_at + agent::kStubSize;
    Code in(in_at);
    Code out(out_at);
    // Each stub does what its primitive does before its port instruction,
    // asks the routine, and on carry goes on to that instruction.
    if (wide_) {
        in.bytes({0x89, 0xfa, 0x41, 0x89, 0xfb, 0xb9, kIn, 0, 0, 0})
            .rel32(kCallRel, routine)
            .bytes({kJc, 1, 0xc3})
            .rel32(kJmpRel, f + kIn64);
        out.bytes({0x89, 0xf0, 0x89, 0xfa, 0x41, 0x89, 0xfb, 0x41, 0x89, 0xf2, 0xb9, kOut, 0, 0, 0})
            .rel32(kCallRel, routine)
            .bytes({kJc, 1, 0xc3, 0x89, 0xf0})
            .rel32(kJmpRel, f + kOut64);
    } else {
        in.bytes({0x8b, 0x54, 0x24, 0x04, 0xb9, kIn, 0, 0, 0})
            .rel32(kCallRel, routine)
            .bytes({kJc, 1, 0xc3})
            .rel32(kJmpRel, f + kIn32);
        out.bytes({0x0f, 0xb7, 0x54, 0x24, 0x04, 0x0f, 0xb6, 0x44, 0x24, 0x08, 0xb9, kOut, 0, 0, 0})
            .rel32(kCallRel, routine)
            .bytes({kJc, 1, 0xc3, 0x0f, 0xb6, 0x44, 0x24, 0x08})
            .rel32(kJmpRel, f + kOut32);
    }
    // The padding after velmo_port_in: a jump to each stub.
    const std::uint64_t pad = f + (wide_ ? 4 : 6);
    // Both stubs are placed before any byte of the program changes, so a failure here leaves the
    // program's code as it was.
    if (!reach(pad, in_at) || stub(in.done()) != in_at || stub(out.done()) != out_at) {
        return false;
    }
    // Two 5-byte jumps side by side in the padding: at pad to the in stub, at pad + 5 to the out
    // stub.
    Code jumps(pad);
    jumps.rel32(kJmpRel, in_at).rel32(kJmpRel, out_at);
    for (std::size_t i = 0; i < jumps.done().size(); ++i) {
        if (!poke_code_byte(pid, pad + i, jumps.done()[i])) {
            return false;
        }
    }
    // The entries: short jumps to those two.
    const auto to_pad = static_cast<std::uint8_t>(pad - (f + 2));
    // In 64-bit code pad is f + 4, so f's jump gets 4 - 2 = 2; g (f + 0x10) jumps back to f + 9
    // with 9 - 0x12 = -9, byte 0xf7. In 32-bit code, pad f + 6 gives 4 and -7.
    const auto to_out = static_cast<std::uint8_t>(pad + 5 - (g + 2));
    return entry(pid, f, {0xeb, to_pad}) && entry(pid, g, {0xeb, to_out});
}

bool Rewriter::ioperm_call(pid_t pid, std::uint64_t sp)
{
    const std::size_t width = wide_ ? 8 : 4;
    std::uint8_t stack[kStackWords * 8];
    iovec local{stack, kStackWords * width};
    iovec remote{reinterpret_cast<void *>(static_cast<std::uintptr_t>(sp)), kStackWords * width};
    // Reads kStackWords words of the task's width from its stack; a short read gives false.
    if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(kStackWords * width)) {
        return false;
    }
    // 64-bit: only the word on top of the stack is looked at; 32-bit: all eight.
    for (std::size_t i = 0; i < (wide_ ? 1 : kStackWords); ++i) {
        std::uint64_t ret = 0;
        std::memcpy(&ret, stack + i * width, width);
        // A call with a 32-bit displacement is 5 bytes, so a return address 5 past a rewritten
        // entry means this call was rewritten already.
        if (entries_.count(ret - 5) != 0) {
            return true;
        }
        // Words below 0x1000, and places found before to be no site, are passed over with no read.
        if (ret < 0x1000 || unmatched_.count(ret) != 0) {
            continue;
        }
        if (wide_ ? matches(pid, ret - kCall64, kRequest64) : matches(pid, ret - kCall32, kRequest32)) {
            return request(pid, ret);
        }
        unmatched_.insert(ret);
    }
    return false;
}

bool Rewriter::request(pid_t pid, std::uint64_t ret)
{
    std::uint8_t rel[4];
    if (read_code(pid, ret - 4, rel, sizeof rel) != sizeof rel) {
        return false;
    }
    std::uint32_t displacement = 0;
    // The displacement is little-endian: bytes f0 ff ff ff build 0xfffffff0, which as int32 is
    // -16, so the target is ret - 16.
    for (int i = 3; i >= 0; --i) {
        displacement = displacement << 8 | rel[i];
    }
    std::uint64_t target =
        ret + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(displacement)));
    if (!wide_) {
        // i386 addresses wrap at 4 GiB, so the sum is cut to 32 bits.
        target &= 0xFFFFFFFFu;
    }
    const std::uint64_t at = agent_ + agent::kStubsAt + used_ * agent::kStubSize;
    Code code(at);
    // ioperm(port, 1, 0 or 1) of a port below 0x10000 to the routine; any
    // other, and what it hands back, to the call's own target.
    if (wide_) {
        // Each skip goes to the one mark, just before the jump to the call's own target. An
        // argument out of range and a carry from the agent both end in the real ioperm.
        code.bytes({0x48, 0x83, 0xfe, 0x01})
            .skip(kJne)
            .bytes({0x83, 0xfa, 0x01})
            .skip(kJa)
            .bytes({0x48, 0x81, 0xff, 0xff, 0xff, 0x00, 0x00})
            .skip(kJa)
            .bytes({0x41, 0x89, 0xfb, 0x41, 0x89, 0xd2, 0xb9, kIoperm, 0, 0, 0})
            .rel32(kCallRel, agent_)
            .skip(kJc)
            .bytes({0x31, 0xc0, 0xc3})
            .mark()
            .rel32(kJmpRel, target);
    } else {
        code.bytes({0x83, 0x7c, 0x24, 0x08, 0x01})
            .skip(kJne)
            .bytes({0x83, 0x7c, 0x24, 0x0c, 0x01})
            .skip(kJa)
            .bytes({0x81, 0x7c, 0x24, 0x04, 0xff, 0xff, 0x00, 0x00})
            .skip(kJa)
            .bytes({0x8b, 0x54, 0x24, 0x04, 0x8b, 0x44, 0x24, 0x0c, 0xb9, kIoperm, 0, 0, 0})
            .rel32(kCallRel, agent_)
            .skip(kJc)
            .bytes({0x31, 0xc0, 0xc3})
            .mark()
            .rel32(kJmpRel, target);
    }
    // The stub must be reachable from the call site and must reach the target; it is placed before
    // the call is touched.
    if (!reach(ret, at) || !reach(at, target) || stub(code.done()) != at) {
        return false;
    }
    // The call at ret - 5 is replaced by a call of the same length to the stub, so ret stays its
    // return address.
    Code call(ret - 5);
    call.rel32(kCallRel, at);
    return entry(pid, ret - 5, call.done());
}

} // namespace velmo::emu
