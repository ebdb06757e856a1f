// The fast path: port accesses served in the program itself, by an agent
// velmo-emu puts there at each exec (agent.h), from a region of memory
// that velmo-emu shares with it, and logged to that region's ring, with
// no stop; velmo-emu replays the ring through the port space (the trace,
// the VCD, --show, the run's clock) as if it had served each access
// itself. The sites of the library's primitives are rewritten to reach
// the agent on their first trap (sites.h); everything else is served by
// ptrace as on the strict path.
//
// One region per program image, shared by the tasks that map it: the
// task that exec'd it, its threads, and its fork and vfork children until
// they exec. The agent has no way to tell tasks apart, so a region is
// opened only while one task maps it; and since the board is one, only
// one region is open at a time: the one whose task last made a port
// access, or last exec'd (the owner). Every other region is frozen, and
// its accesses trap as on the strict path, which makes it the owner.
//
// Around every event of the tracer's loop: settle() freezes the open
// region and replays what it logged, before the event is dispatched;
// open() opens the owner's after it, with the board as it then is, the
// task's grants, and as many accesses as the run's clock allows before
// its next event (allowance). refresh() does both while the program runs,
// every few milliseconds.
//
// What the program may spoil: the region and the agent are its own
// memory. A hostile program can log accesses it did not make, or read
// what it likes, but only ever as its own grants allow (velmo-emu replays
// each entry against the task's grants as it keeps them), and never a
// real port: the kernel's refusals stand (capabilities.h, filter.h). The
// same goes for its clock reads: it can make them answer what it likes,
// and log reads it did not make (each moves the run's clock by a read's
// cost, as a read would), but the clock velmo-emu keeps is moved only by
// what it replays, and never goes back.
#ifndef VELMO_EMU_FAST_PATH_H
#define VELMO_EMU_FAST_PATH_H

#include "emulator/agent.h"
#include "emulator/sites.h"
#include "sim/ports.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <sys/types.h>

namespace velmo::emu {

class RunClock;

class FastPath {
public:
    // Replays one logged access of task pid at port: false when it was
    // lost (the port space's error()).
    // real_ns: in a stamped run, the machine's monotonic time when it was
    // made (0: not stamped).
    using Replay =
        std::function<bool(pid_t pid, std::uint16_t port, agent::Kind kind, std::uint8_t value, std::int64_t real_ns)>;
    // How many accesses the agent may serve before the run's clock must
    // see a stop (its pacer's time, a sleeper's deadline).
    using Allowance = std::function<std::uint32_t()>;

    explicit FastPath(velmo::sim::Ports &ports) : ports_(ports) {}
    ~FastPath();
    FastPath(const FastPath &) = delete;
    FastPath &operator=(const FastPath &) = delete;

    // Off (--strict, a board file): no agent is put anywhere.
    void enable(bool on) { enabled_ = on; }
    // A real run whose VCD or trace says when: each access stamped.
    void set_stamps(bool on) { stamps_ = on; }
    // Whether the agent serves out too (the default), or only ioperm and
    // in: a pacer that watches the lines (velmo-test's steps) must see
    // each change when it is made, as with --strict.
    void set_outs(bool on) { outs_ = on; }
    // A virtual run: the agent serves the program's clock reads too,
    // from the run's clock when the region was opened plus what its
    // entries since cost (agent.h), through entry points the program finds
    // as its vDSO (vdso.h).
    void set_clock(RunClock *clock) { clock_ = clock; }
    // The address pid's program is to find as its vDSO (0: none: it has
    // no agent, or its clock reads are not the agent's).
    std::uint64_t vdso(pid_t pid) const;
    bool enabled() const { return enabled_; }
    void set_replay(Replay replay) { replay_ = std::move(replay); }
    void set_allowance(Allowance allowance) { allowance_ = std::move(allowance); }
    // A task's grants of the board's four registers, bit n for register n
    // (agent.h).
    void set_grants(std::function<std::uint8_t(pid_t)> grants) { grants_ = std::move(grants); }

    // The tracer's events. exec: pid (former before it) has exec'd and
    // is stopped there: the agent is put in its new image.
    void exec(pid_t pid, pid_t former);
    void created(pid_t creator, pid_t child);
    void ended(pid_t pid);
    // A task ended while velmo-emu made calls in it: its wait status for
    // the tracer's loop, once (0: none).
    std::pair<pid_t, int> take_lost_exit();

    // A SIGSEGV at pc: an entry being rewritten, to go on with no signal?
    bool midway(pid_t pid, std::uint64_t pc) const;
    // A port instruction of pid trapped at pc / an ioperm stopped with the
    // stack at sp: pid's region becomes the owner, and the site is
    // rewritten where it is one.
    void port_fault(pid_t pid, std::uint64_t pc);
    void ioperm_call(pid_t pid, std::uint64_t sp);

    // See above. settle() and refresh() are false when a replayed access
    // was lost.
    bool settle();
    void open();
    bool refresh();
    bool live() const { return open_ != nullptr; }
    // The task whose region is the owner (0: none).
    pid_t owner_task() const;

private:
    struct Region;
    std::shared_ptr<Region> map_agent(pid_t pid);
    bool drain(Region &region);

    velmo::sim::Ports &ports_;
    bool enabled_ = false;
    bool stamps_ = false;
    bool outs_ = true;
    RunClock *clock_ = nullptr;
    // The time stamp counter and the monotonic clock at the last replay,
    // between which a stamp is read.
    std::uint64_t tsc_then_ = 0;
    std::int64_t real_then_ = 0;
    Replay replay_;
    Allowance allowance_;
    std::function<std::uint8_t(pid_t)> grants_;
    std::map<pid_t, std::shared_ptr<Region>> of_; // each task's region
    std::shared_ptr<Region> owner_;
    Region *open_ = nullptr;
    std::pair<pid_t, int> lost_exit_{0, 0};
};

} // namespace velmo::emu

#endif
