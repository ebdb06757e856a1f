#include "emulator/launch.h"

#include "emulator/options.h"

#include "emulator/capabilities.h"
#include "toolkit/cli.h"
#include "emulator/filter.h"
#include "toolkit/io.h"
#include "emulator/run_clock.h"
#include "emulator/tracer.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <linux/capability.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmo::emu {

namespace {

// How the child tells the tracer why it could not start the program.
enum class Stage { Capability, Stdio, Filter, Exec };
struct StartFailure {
    Stage stage;
    int error;
};

[[noreturn]] void child_failed(int report_fd, Stage stage, int error)
{
    const StartFailure failure{stage, error};
    std::size_t done = 0;
    velmo::toolkit::write_all(report_fd, &failure, sizeof failure, done);
    _exit(velmo::cli::kExitCannotStart);
}

// The program's standard descriptors, in the child: 0 or the errno.
// Nothing here allocates.
int set_stdio(const ProgramStdio &stdio)
{
    for (int fd = 0; fd < 3; ++fd) {
        const int from = stdio.fds[fd];
        if (from < 0) {
            continue;
        }
        if (from == fd ? fcntl(fd, F_SETFD, 0) != 0 : dup2(from, fd) != fd) {
            return errno;
        }
    }
    if (stdio.only_these && close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // A kernel before 5.11: each descriptor the limit allows, one by one.
        rlimit limit{};
        const rlim_t last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                ? std::min<rlim_t>(limit.rlim_cur, 1 << 20)
                                : 1 << 16;
        for (rlim_t fd = 3; fd < last; ++fd) {
            fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        }
    }
    return 0;
}

// What the child reads between its start and its exec. When it shares
// velmo-emu's memory, this stays where it is until the run ends.
struct ChildStart {
    std::vector<sock_filter> filter;
    std::vector<char *> argv;
    int go_fd = -1;
    int report_fd = -1;
    bool trap_tsc = false;
    ProgramStdio stdio;
    bool own_memory = true; // forked: its memory is a copy of velmo-emu's
    void *stack = nullptr;  // its stack, where it shares velmo-emu's memory
    std::size_t stack_size = 0;
    ChildStart() = default;
    ChildStart(const ChildStart &) = delete;
    ChildStart &operator=(const ChildStart &) = delete;
    ~ChildStart()
    {
        if (stack != nullptr) {
            munmap(stack, stack_size);
        }
    }
};

// The child, between its start and exec: it waits until the tracer has
// seized it, then gives up what the program must not hold, installs the
// filter and starts the program. Forked, it first makes itself dumpable
// (velmo-emu is not, a child starts as its parent is, and without
// CAP_SYS_PTRACE velmo-emu could not trace it) and says so. Sharing
// velmo-emu's memory it must not (dumpable belongs to the memory:
// velmo-emu's would be open too), and need not: that way is taken only
// where velmo-emu holds CAP_SYS_PTRACE. The program's exec makes it
// dumpable or not as its file says. Nothing here allocates.
[[noreturn]] void start_child(const ChildStart &start)
{
    char go = 0;
    const char ready = 1;
    std::size_t said = 0;
    if ((start.own_memory && (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0 ||
                              velmo::toolkit::write_all(start.report_fd, &ready, 1, said) != 0)) ||
        velmo::toolkit::read_some(start.go_fd, &go, 1) != 1) {
        _exit(velmo::cli::kExitCannotServe); // the tracer gave up before it traced us
    }
    // velmo-emu ignores SIGXFSZ for its own files; the program gets it as
    // velmo-emu got it.
    velmo::toolkit::restore_size_limit_signal();
    if (const int error = drop_program_capabilities(); error != 0) {
        child_failed(start.report_fd, Stage::Capability, error);
    }
    if (const int error = set_stdio(start.stdio); error != 0) {
        child_failed(start.report_fd, Stage::Stdio, error);
    }
    // The filter is read, not changed: prctl takes a pointer to non-const.
    if (!install_filter(const_cast<std::vector<sock_filter> &>(start.filter))) {
        child_failed(start.report_fd, Stage::Filter, errno);
    }
    if (start.trap_tsc) {
        // rdtsc and rdtscp fault, in this task and all it starts, across
        // exec: the run's clock answers them.
        prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
    }
    execvp(start.argv[0], start.argv.data());
    child_failed(start.report_fd, Stage::Exec, errno);
}

#if !defined(__SANITIZE_ADDRESS__)
int run_child(void *start)
{
    start_child(*static_cast<const ChildStart *>(start));
}

// Does velmo-emu hold CAP_SYS_PTRACE, so that it may trace a child that is
// not dumpable?
bool may_trace_undumpable()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capget, &header, sets) == 0 &&
           (sets[CAP_SYS_PTRACE / 32].effective & (1u << (CAP_SYS_PTRACE % 32))) != 0;
}
#endif

// Starts the child. A fork copies velmo-emu's page tables and marks every
// page copy-on-write, and each page velmo-emu writes afterwards costs a
// fault: on a virtual machine that is most of a run's start-up (about 2 ms
// of the 3 a fork and exec take). So where velmo-emu may trace an
// undumpable child, the child shares its memory until its exec, on a stack
// of its own. Not under AddressSanitizer, which takes a stack it did not
// make for a corrupted one.
pid_t start_child_process(ChildStart &start)
{
#if !defined(__SANITIZE_ADDRESS__)
    if (may_trace_undumpable()) {
        constexpr std::size_t kStackSize = 256 * 1024;
        void *stack = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (stack != MAP_FAILED) {
            start.stack = stack;
            start.stack_size = kStackSize;
            start.own_memory = false;
            return clone(run_child, static_cast<char *>(stack) + kStackSize, CLONE_VM | SIGCHLD, &start);
        }
    }
#endif
    const pid_t child = fork();
    if (child == 0) {
        start_child(start);
    }
    return child;
}

// Every port access stops the program twice and wakes the tracer twice.
// On one CPU each of those is a context switch; across two it is a
// cross-CPU wake-up, several times dearer (five times on a virtual
// machine). So the tracer and everything it runs share the CPU it started
// on. Where the affinity cannot be set, things are merely slower.
void share_one_cpu()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return;
    }
    constexpr std::size_t kCpus = CPU_SETSIZE;
    const int current = sched_getcpu();
    std::size_t cpu = current < 0 ? kCpus : static_cast<std::size_t>(current);
    if (cpu >= kCpus || !CPU_ISSET(cpu, &allowed)) {
        for (cpu = 0; cpu < kCpus && !CPU_ISSET(cpu, &allowed); ++cpu) {
        }
    }
    if (cpu >= kCpus) {
        return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
}

// Does the file hold capabilities of its own (setcap)?
bool has_file_capabilities(const std::string &file)
{
    return !file.empty() && getxattr(file.c_str(), "security.capability", nullptr, 0) >= 0;
}

} // namespace

bool tsc_left_untrapped()
{
    static const bool untrapped = [] {
        const char *value = std::getenv("VELMO_EMU_TSC");
        const bool set = value != nullptr && std::strcmp(value, "untrapped") == 0;
        unsetenv("VELMO_EMU_TSC");
        return set;
    }();
    return untrapped;
}

std::int64_t still_clock_warning_ns()
{
    static const std::int64_t limit = [] {
        constexpr std::int64_t kDefault = 10 * kNsPerS;
        const char *value = std::getenv("VELMO_EMU_STILL_WARNING");
        std::int64_t ns = kDefault;
        if (value != nullptr) {
            try {
                ns = velmo::cli::parse_duration(value, kNsPerS, 1, 86400 * kNsPerS, "");
            } catch (const velmo::cli::Usage &) {
                ns = kDefault; // a test's own variable: a bad value is the default
            }
        }
        unsetenv("VELMO_EMU_STILL_WARNING");
        return ns;
    }();
    return limit;
}

int launch(const std::vector<std::string> &command, bool x32, Launched &launched, bool time_calls,
           const ProgramStdio &stdio)
{
    const std::string &program = command.at(0);
    auto start = std::make_shared<ChildStart>();
    start->filter = port_filter(x32, time_calls);
    for (const std::string &arg : command) {
        start->argv.push_back(const_cast<char *>(arg.c_str()));
    }
    start->argv.push_back(nullptr);
    // Both read, and out of the program's environment, whatever the clock.
    const bool untrapped = tsc_left_untrapped();
    still_clock_warning_ns();
    start->trap_tsc = time_calls && !untrapped;
    start->stdio = stdio;

    velmo::toolkit::UniqueFd report_read;
    velmo::toolkit::UniqueFd report_write;
    velmo::toolkit::UniqueFd go_read;
    velmo::toolkit::UniqueFd go_write;
    if (!velmo::toolkit::make_pipe(report_read, report_write) || !velmo::toolkit::make_pipe(go_read, go_write)) {
        const int error = errno;
        velmo::cli::say(kProgram.name, std::string("pipe: ") + std::strerror(error));
        return velmo::cli::kExitCannotServe;
    }
    start->go_fd = go_read.get();
    start->report_fd = report_write.get();
    share_one_cpu();
    std::fflush(nullptr);
    const pid_t child = start_child_process(*start);
    if (child < 0) {
        const int error = errno;
        velmo::cli::say(kProgram.name, std::string("fork: ") + std::strerror(error));
        return velmo::cli::kExitCannotServe;
    }
    launched.start = start;
    report_write.reset();
    go_read.reset();
    // A forked child says when it may be traced; one that shares
    // velmo-emu's memory may be at once.
    char ready = 0;
    if (start->own_memory && velmo::toolkit::read_some(report_read.get(), &ready, 1) != 1) {
        velmo::cli::say(kProgram.name, "cannot start " + program + ": its process ended before it could");
        waitpid(child, nullptr, 0);
        return velmo::cli::kExitCannotServe;
    }

    // TRACESYSGOOD: the end of a call the tracer resumes to its end (a
    // timed wait's try, clock_calls.h) is told from a SIGTRAP.
    const long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                         PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD;
    if (ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void *>(options)) != 0) {
        const int error = errno;
        velmo::cli::say(kProgram.name, "cannot trace " + program + ": " + std::strerror(error));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return velmo::cli::kExitCannotServe;
    }
    // Ctrl-C and Ctrl-\ reach the program itself, which shares the
    // terminal; velmo-emu stays to report how it ended. A trace on a pipe
    // that closes is a write that fails, said as such.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);

    launched.pid = child;
    launched.report = std::move(report_read);
    // Should this fail, the child reads end of file and ends: the tracer
    // says so when it finds no program.
    const char go = 1;
    std::size_t sent = 0;
    velmo::toolkit::write_all(go_write.get(), &go, 1, sent);
    return 0;
}

int report_start_failure(int report_fd, const std::string &program)
{
    StartFailure failure{};
    if (velmo::toolkit::read_some(report_fd, &failure, sizeof failure) != static_cast<ssize_t>(sizeof failure)) {
        velmo::cli::say(kProgram.name, "cannot start " + program + ": its process ended before it could");
        return velmo::cli::kExitCannotServe;
    }
    // The kernel grants a file's capabilities at exec only where the caller
    // could hold them; under velmo-emu CAP_SYS_RAWIO is gone for good, so a
    // file that asks for it in its effective set is refused outright.
    if (failure.stage == Stage::Exec && failure.error == EPERM &&
        has_file_capabilities(velmo::toolkit::find_program(program))) {
        velmo::cli::say(kProgram.name, "cannot start " + program +
                                           ": its file capabilities cannot be granted under velmo-emu; "
                                           "run a copy without them");
        return velmo::cli::kExitNotExecutable;
    }
    const char *what = failure.stage == Stage::Capability ? "take CAP_SYS_RAWIO, CAP_SYS_PTRACE and CAP_SYS_MODULE from"
                       : failure.stage == Stage::Stdio    ? "give its standard descriptors to"
                       : failure.stage == Stage::Filter   ? "filter the port calls of"
                                                          : "start";
    velmo::cli::say(kProgram.name, std::string("cannot ") + what + " " + program + ": " + std::strerror(failure.error));
    return failure.stage == Stage::Exec ? velmo::cli::kExitCannotStart : velmo::cli::kExitCannotServe;
}

} // namespace velmo::emu
