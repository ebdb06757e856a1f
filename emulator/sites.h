// The sites velmo-emu rewrites into jumps to the agent (agent.h): the
// forms the library's port primitives (library/port_io.cpp) take as this
// project's compilers build them, x86_64 and i386, in both editions:
//
//   the port block   velmo_port_in and velmo_port_out, one after the other:
//                    each entry becomes a 2-byte jump into the padding
//                    after velmo_port_in, and there a jump to its stub
//   the request      velmo_port_request's call of ioperm: its target
//                    becomes the stub, which goes on to ioperm itself
//                    for what the agent does not serve
//
// Only the first instruction of an entry is changed (and padding no code
// runs), and in three writes of one byte each, hlt first: a thread that
// comes to the entry meanwhile stops there (SIGSEGV, privileged
// instruction) and goes on once the entry is whole (Rewriter::midway). A
// thread past the entry finds the site's own instructions as they were,
// and each stub goes on to them for what the agent hands back, so that
// they trap as without the agent.
#ifndef VELMO_EMU_SITES_H
#define VELMO_EMU_SITES_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include <sys/types.h>

namespace velmo::emu {

// The sites of one program image and the stubs written for them.
class Rewriter {
public:
    // agent: the agent's address in the program; stubs: velmo-emu's own
    // mapping of the agent's page, where the stubs are written.
    Rewriter(std::uint64_t agent, bool wide, std::uint8_t *page) : agent_(agent), wide_(wide), page_(page) {}

    // A port instruction trapped at pc: rewrites its port block, once,
    // where the code around it is one. True when it was (or had been).
    bool port_fault(pid_t pid, std::uint64_t pc);
    // An ioperm stopped, the task's stack at sp: rewrites the call of it
    // in velmo_port_request, where a return address there is one.
    bool ioperm_call(pid_t pid, std::uint64_t sp);
    // Is pc an entry in the middle of its rewriting (or a stop queued
    // there before it was whole)? Then the task goes on, with no signal.
    bool midway(std::uint64_t pc) const { return entries_.count(pc) != 0; }

private:
    bool block(pid_t pid, std::uint64_t start);
    bool request(pid_t pid, std::uint64_t ret);
    // Places code in the page: its address in the program, 0 when full.
    std::uint64_t stub(const std::vector<std::uint8_t> &code);
    // The first instruction of an entry, hlt first; the rest of bytes,
    // (not yet run by anyone) as they come.
    bool entry(pid_t pid, std::uint64_t at, const std::vector<std::uint8_t> &bytes);
    bool reach(std::uint64_t from, std::uint64_t to) const;

    std::uint64_t agent_;
    bool wide_;
    std::uint8_t *page_;
    std::size_t used_ = 0;              // stubs written
    std::set<std::uint64_t> entries_;   // entries rewritten
    std::set<std::uint64_t> blocks_;    // port blocks rewritten
    std::set<std::uint64_t> unmatched_; // places looked at that are none
};

} // namespace velmo::emu

#endif
