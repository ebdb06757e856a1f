/*
 * Gives each traced program an agent: code and a shared data region mapped into its own memory,
 * which velmo-emu also maps, so port accesses can be logged in the region's ring and replayed
 * later instead of each stopping at the tracer. map_agent builds the mapping at exec through calls
 * injected into the program; exec, created and ended keep a map from each task to its region, and
 * owner_ names the region last in use. open fills the region's fields and publishes a fresh word
 * with an atomic store; settle freezes it and drain replays the ring from tail to head through
 * replay_. A region is opened only when a single task shares it, and refresh is settle followed by
 * open.
 */
#include "emulator/fast_path.h"

#include "emulator/calls.h"
#include "emulator/inject.h"
#include "emulator/run_clock.h"
#include "emulator/vdso.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>

#include <elf.h>
#include <fcntl.h>
#include <x86intrin.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

namespace velmo::emu {

namespace {

// The program and velmo-emu both map this many bytes of the memfd: the code first, then the data
// region.
constexpr std::size_t kTotal = agent::kCodeSize + agent::kRegionSize;
// The agent goes below the program's lowest mapping (its executable), by
// this much, so that the library's sites reach it with a 32-bit jump.
constexpr std::uint64_t kBelow = 0x100000;
constexpr std::uint64_t kLowest = 0x10000; // below it no page is mapped (vm.mmap_min_addr)

// The ELF class of a program's image (0: none that can be read): an x32
// program has x86_64's registers but reads a vDSO of 32-bit ELF.
int elf_class(pid_t pid)
{
    // Zeroed, so a short read leaves no magic bytes and the result is 0.
    unsigned char ident[EI_NIDENT] = {};
    std::ifstream exe("/proc/" + std::to_string(pid) + "/exe", std::ios::binary);
    exe.read(reinterpret_cast<char *>(ident), sizeof ident);
    const bool elf = exe && ident[EI_MAG0] == ELFMAG0 && ident[EI_MAG1] == ELFMAG1 && ident[EI_MAG2] == ELFMAG2 &&
                     ident[EI_MAG3] == ELFMAG3;
    return elf ? ident[EI_CLASS] : 0;
}

// Only the first line of /proc/pid/maps is read, and it lists the lowest mapping; an unreadable
// file gives 0.
std::uint64_t lowest_mapping(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    if (!std::getline(maps, line)) {
        return 0;
    }
    return std::strtoull(line.c_str(), nullptr, 16);
}

} // namespace

// What a program's agent shares with velmo-emu; every task that shares the memory holds the same
// Region through of_.
struct FastPath::Region {
    std::uint8_t *map = nullptr; // velmo-emu's mapping: the page, then the region
    std::uint64_t agent = 0;     // where the program has it
    std::set<pid_t> tasks;
    // Wraps with agent::kHeadMask, as the head in the word does, and equals the head once
    // everything has been replayed.
    std::uint32_t tail = 0; // the next entry to replay
    bool vdso = false;      // its clock entry points are the program's vDSO
    std::unique_ptr<Rewriter> sites;

    ~Region()
    {
        if (map != nullptr) {
            munmap(map, kTotal);
        }
    }
    // Offsets in the agent namespace count from the start of the data region, which follows the
    // code page in map.
    std::uint8_t *field(std::size_t offset) { return map + agent::kCodeSize + offset; }
    std::uint64_t *word() { return reinterpret_cast<std::uint64_t *>(field(agent::kWord)); }
};

FastPath::~FastPath() = default;

std::shared_ptr<FastPath::Region> FastPath::map_agent(pid_t pid)
{
    Injector in(pid);
    if (!in.start()) {
        if (in.exited() != 0) {
            lost_exit_ = {pid, in.exited()};
        }
        return nullptr;
    }
    const bool wide = in.wide();
    const agent::Code code = wide ? agent::code_x86_64() : agent::code_i386();
    const CallNumbers &calls = wide ? kCallsX86_64 : kCallsI386;
    // For example, a lowest mapping at 0x400000 gives 0x300000 minus kTotal, rounded down to a 4
    // KiB page.
    std::uint64_t where = (lowest_mapping(pid) - kBelow - kTotal) & ~std::uint64_t{0xFFF};
    auto region = std::make_shared<Region>();
    // The memory is made by the program (a memfd of its own, which
    // velmo-emu then opens through /proc), so nothing of velmo-emu's is
    // handed to it.
    static const char kName[] = "velmo-agent";
    // The memfd's name goes 1 KiB below the program's stack pointer, aligned to 16 bytes, so
    // memfd_create can read it from the program's own memory.
    const std::uint64_t name = (in.regs().sp() - 1024) & ~std::uint64_t{15};
    iovec local{const_cast<char *>(kName), sizeof kName};
    iovec remote{reinterpret_cast<void *>(static_cast<std::uintptr_t>(name)), sizeof kName};
    // A zero code size, or room too low for any page, stops here before anything is written to the
    // program.
    bool ok = code.size != 0 && where >= kLowest && process_vm_writev(pid, &local, 1, &remote, 1, 0) == sizeof kName;
    // The program gets the fd; the steps after this test fd or sized, so each earlier failure
    // falls through to the close and finish at the end.
    const long fd = ok ? in.call(calls.memfd_create, {name, MFD_CLOEXEC}) : -1;
    const long sized = fd >= 0 ? in.call(calls.ftruncate, {static_cast<std::uint64_t>(fd), kTotal}) : -EBADF;
    ok = sized == 0;
    if (ok) {
        // Opened through /proc, so velmo-emu maps the same pages that the program will map.
        const int own =
            ::open(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC);
        void *const map = own < 0 ? MAP_FAILED : mmap(nullptr, kTotal, PROT_READ | PROT_WRITE, MAP_SHARED, own, 0);
        if (own >= 0) {
            close(own);
        }
        ok = map != MAP_FAILED;
        region->map = ok ? static_cast<std::uint8_t *>(map) : nullptr;
    }
    if (ok) {
        std::memcpy(region->map, code.bytes, code.size);
        region->vdso =
            clock_ != nullptr && elf_class(pid) == (wide ? ELFCLASS64 : ELFCLASS32) &&
            vdso::write_image(region->map + agent::kVdsoAt, wide, clock_->monotonic_base(), clock_->realtime_base());
        *region->word() = agent::kFrozen;
        ok = false;
        const auto flags = static_cast<std::uint64_t>(MAP_SHARED | MAP_FIXED_NOREPLACE);
        // MAP_FIXED_NOREPLACE fails on an address already taken, and each such failure moves the
        // try down another kBelow, for at most 8 tries.
        for (int tries = 0; tries < 8 && !ok && where >= kLowest; ++tries) {
            const long at = in.call(
                calls.mmap, {where, agent::kCodeSize, PROT_READ | PROT_EXEC, flags, static_cast<std::uint64_t>(fd), 0});
            // On i386 the result is 32 bits wide, so it is compared in that width.
            const std::uint64_t got = wide ? static_cast<std::uint64_t>(at) : static_cast<std::uint32_t>(at);
            if (got == where) {
                const long data =
                    in.call(calls.mmap, {where + agent::kCodeSize, agent::kRegionSize, PROT_READ | PROT_WRITE, flags,
                                         static_cast<std::uint64_t>(fd), agent::kCodeSize / calls.offset_unit});
                const std::uint64_t data_at =
                    wide ? static_cast<std::uint64_t>(data) : static_cast<std::uint32_t>(data);
                ok = data_at == where + agent::kCodeSize;
                if (!ok) {
                    in.call(calls.munmap, {where, agent::kCodeSize});
                    break;
                }
            } else if (at >= 0 || at < -4095) {
                in.call(calls.munmap, {got, agent::kCodeSize}); // a kernel that put it elsewhere
                break;
            } else {
                where -= kBelow; // taken: lower down
            }
        }
    }
    // The program's fd is closed once the mappings are made, since the mappings keep the memory
    // alive.
    if (fd >= 0) {
        in.call(calls.close, {static_cast<std::uint64_t>(fd)});
    }
    if (sized == -EFBIG) {
        // A file size limit below the region: the strict path, and the
        // SIGXFSZ the call brought (stopped at the next call) not sent on.
        in.forget(SIGXFSZ);
    }
    // Read before finish, which records whether the task exited while the calls were injected.
    const bool ran = !in.failed();
    in.finish();
    if (in.exited() != 0) {
        lost_exit_ = {pid, in.exited()};
    }
    if (!ok || !ran) {
        return nullptr;
    }
    region->agent = where;
    region->sites = std::make_unique<Rewriter>(where, wide, region->map);
    return region;
}

void FastPath::exec(pid_t pid, pid_t former)
{
    // Both the former pid and the new one lose any region they had, since exec replaced their
    // memory.
    for (const pid_t task : {former, pid}) {
        if (const auto it = of_.find(task); it != of_.end()) {
            it->second->tasks.erase(task);
            of_.erase(it);
        }
    }
    if (!enabled_) {
        return;
    }
    if (auto region = map_agent(pid)) {
        region->tasks.insert(pid);
        of_[pid] = region;
        // The newest program's region becomes the one open() serves.
        owner_ = std::move(region);
    }
}

// A new task shares its creator's region; a creator with no region gives the child none.
void FastPath::created(pid_t creator, pid_t child)
{
    if (const auto it = of_.find(creator); it != of_.end()) {
        it->second->tasks.insert(child);
        of_[child] = it->second;
    }
}

void FastPath::ended(pid_t pid)
{
    const auto it = of_.find(pid);
    if (it == of_.end()) {
        return;
    }
    Region &region = *it->second;
    region.tasks.erase(pid);
    // owner_ is dropped only when the owner region's last task ends, so a region outlives tasks
    // that leave it.
    if (region.tasks.empty() && owner_.get() == &region) {
        owner_.reset();
    }
    of_.erase(it);
}

std::pair<pid_t, int> FastPath::take_lost_exit()
{
    const std::pair<pid_t, int> lost = lost_exit_;
    lost_exit_ = {0, 0};
    return lost;
}

bool FastPath::midway(pid_t pid, std::uint64_t pc) const
{
    const auto it = of_.find(pid);
    return it != of_.end() && it->second->sites->midway(pc);
}

void FastPath::port_fault(pid_t pid, std::uint64_t pc)
{
    if (const auto it = of_.find(pid); it != of_.end()) {
        // The fault's region becomes the owner, so the next open() serves it.
        owner_ = it->second;
        it->second->sites->port_fault(pid, pc);
    }
}

void FastPath::ioperm_call(pid_t pid, std::uint64_t sp)
{
    if (const auto it = of_.find(pid); it != of_.end()) {
        owner_ = it->second;
        it->second->sites->ioperm_call(pid, sp);
    }
}

std::uint64_t FastPath::vdso(pid_t pid) const
{
    const auto it = of_.find(pid);
    return it != of_.end() && it->second->vdso ? it->second->agent + agent::kVdsoAt : 0;
}

pid_t FastPath::owner_task() const
{
    // 0 when there is no owner or its region is shared by more than one task, matching the
    // single-task rule in open().
    return owner_ && owner_->tasks.size() == 1 ? *owner_->tasks.begin() : 0;
}

// Replays what the region logged up to its head. Its task is the one that
// mapped it while it was open.
bool FastPath::drain(Region &region)
{
    // The acquire load pairs with the agent's stores, so the ring entries up to the head can be
    // read.
    const std::uint64_t word = __atomic_load_n(region.word(), __ATOMIC_ACQUIRE);
    const auto head = static_cast<std::uint32_t>(word >> 32) & agent::kHeadMask;
    // A region shared by several tasks has no single task to replay for, so its entries are
    // consumed but not replayed.
    const pid_t pid = region.tasks.size() == 1 ? *region.tasks.begin() : 0;
    const auto *ring = reinterpret_cast<const std::uint32_t *>(region.field(agent::kRing));
    const auto *stamps = reinterpret_cast<const std::uint64_t *>(region.field(agent::kStamps));
    const std::uint16_t base = ports_.board().base();
    // A stamp read between the last replay's pair of readings and now's.
    const std::uint64_t tsc_now = stamps_ ? __rdtsc() : 0;
    const std::int64_t real_now = stamps_ ? real_monotonic_ns() : 0;
    // Spreads a stamp linearly between the previous replay's reading and this one; for example,
    // tsc_then_ 1000, tsc_now 3000, real_then_ 10000 and real_now 12000 map a stamp of 2000 to
    // 11000 ns.
    auto when = [&](std::uint64_t tsc) -> std::int64_t {
        if (!stamps_) {
            return 0;
        }
        if (tsc <= tsc_then_ || tsc_now <= tsc_then_) {
            return real_then_;
        }
        if (tsc >= tsc_now) {
            return real_now;
        }
        const double part = static_cast<double>(tsc - tsc_then_) / static_cast<double>(tsc_now - tsc_then_);
        return real_then_ + static_cast<std::int64_t>(part * static_cast<double>(real_now - real_then_));
    };
    while (region.tail != head) {
        const std::uint32_t slot = region.tail % agent::kRingSize;
        const std::uint32_t entry = ring[slot];
        const std::int64_t real_ns = when(stamps[slot]);
        // The tail moves before the replay, so an entry whose replay fails is not replayed a
        // second time.
        region.tail = (region.tail + 1) & agent::kHeadMask;
        // Outside kRead, the low two bits give the kind, bits 2 and 3 pick the register, and bits
        // 8 to 15 hold the byte.
        const auto kind = entry == agent::kRead ? agent::kRead : static_cast<agent::Kind>(entry & 3);
        if (kind == 0 || pid == 0) {
            continue;
        }
        const auto port = static_cast<std::uint16_t>(base + agent::kRegisters[(entry >> 2) & 3]);
        if (!replay_(pid, port, kind, static_cast<std::uint8_t>(entry >> 8), real_ns)) {
            return false;
        }
    }
    // Later stamps are then placed after this replay's pair of readings.
    if (stamps_) {
        tsc_then_ = tsc_now;
        real_then_ = real_now;
    }
    return true;
}

bool FastPath::settle()
{
    if (open_ == nullptr) {
        return true;
    }
    Region &region = *open_;
    open_ = nullptr;
    // Setting the frozen bit before draining stops the agent from adding entries while the ring is
    // replayed.
    __atomic_fetch_or(region.word(), agent::kFrozen, __ATOMIC_SEQ_CST);
    return drain(region);
}

void FastPath::open()
{
    if (!enabled_ || !owner_ || owner_->tasks.size() != 1 || open_ != nullptr) {
        return;
    }
    Region &region = *owner_;
    const velmo::sim::Board &board = ports_.board();
    const std::uint64_t word = __atomic_load_n(region.word(), __ATOMIC_ACQUIRE);
    const auto head = static_cast<std::uint32_t>(word >> 32) & agent::kHeadMask;
    // A ring with entries not yet replayed is left closed, so the strict path goes on serving it.
    if (head != region.tail) {
        return; // not replayed: a program that wrote its region itself stays on the strict path
    }
    std::uint32_t allowed = allowance_ ? allowance_() : agent::kRingSize;
    allowed = std::min<std::uint32_t>(allowed, agent::kRingSize);
    // The agent may log up to stop, at most one full ring beyond the head, so it never overwrites
    // an entry that has not been replayed.
    const std::uint32_t stop = (head + allowed) & agent::kHeadMask;
    std::memcpy(region.field(agent::kStop), &stop, sizeof stop);
    *region.field(agent::kGrants) = grants_ ? grants_(*region.tasks.begin()) : 0;
    // The clock reads: costed from here (the stamps' slots are the costs'
    // when there are no stamps).
    const bool reads = clock_ != nullptr && region.vdso && !stamps_;
    // Costs are written only when the agent answers clock reads from its vDSO and the stamps'
    // slots are free.
    if (reads) {
        const std::int64_t elapsed = clock_->now();
        const auto port_cost = static_cast<std::uint64_t>(clock_->port_time());
        const auto call_cost = static_cast<std::uint64_t>(kVirtualCallCost);
        const auto read_cost = static_cast<std::uint64_t>(kReadCost);
        std::memcpy(region.field(agent::kFirst), &head, sizeof head);
        std::memcpy(region.field(agent::kElapsed), &elapsed, sizeof elapsed);
        std::memcpy(region.field(agent::kPortCost), &port_cost, sizeof port_cost);
        std::memcpy(region.field(agent::kCallCost), &call_cost, sizeof call_cost);
        std::memcpy(region.field(agent::kReadCost), &read_cost, sizeof read_cost);
    }
    *region.field(agent::kFlags) =
        static_cast<std::uint8_t>((ports_.refusal() == 0 ? agent::kIopermServed : 0) | (stamps_ ? agent::kStamp : 0) |
                                  (outs_ ? agent::kOutServed : 0) | (reads ? agent::kClock : 0));
    if (stamps_ && tsc_then_ == 0) {
        tsc_then_ = __rdtsc();
        real_then_ = real_monotonic_ns();
    }
    const std::uint16_t base = board.base();
    std::memcpy(region.field(agent::kBase), &base, sizeof base);
    *region.field(agent::kOutside) = board.bank(1).outside;
    *region.field(agent::kOutside + 1) = board.bank(2).outside;
    const std::uint64_t registers = std::uint64_t{board.bank(1).direction} | std::uint64_t{board.bank(1).latch} << 8 |
                                    std::uint64_t{board.bank(2).direction} << 16 |
                                    std::uint64_t{board.bank(2).latch} << 24;
    // The generation field sits in the word's top 16 bits and wraps after 0xFFFF.
    const std::uint64_t generation = ((word >> 48) + 1) & 0xFFFF;
    // A single store with every other field already written, so the agent sees the new stop, flags
    // and bank state together with the new word.
    __atomic_store_n(region.word(), registers | std::uint64_t{head} << 32 | generation << 48, __ATOMIC_SEQ_CST);
    open_ = &region;
}

bool FastPath::refresh()
{
    if (open_ == nullptr) {
        return true;
    }
    // The region is replayed and closed before it is opened again, so open() sees head equal to
    // tail.
    if (!settle()) {
        return false;
    }
    open();
    return true;
}

} // namespace velmo::emu
