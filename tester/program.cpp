#include "tester/program.h"

#include "emulator/run_clock.h"
#include "emulator/tracer.h"
#include "sim/board_file.h"
#include "sim/ports.h"
#include "toolkit/cli.h"
#include "toolkit/clock.h"
#include "toolkit/io.h"
#include "toolkit/output.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace velmo::test {

namespace {

using velmo::toolkit::UniqueFd;

// A pseudo-terminal: master and the side for the program, raw (no \r
// added, no echo).
bool open_terminal(UniqueFd &master, UniqueFd &side)
{
    UniqueFd m(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!m) {
        return false;
    }
    const char *name = grantpt(m.get()) == 0 && unlockpt(m.get()) == 0 ? ptsname(m.get()) : nullptr;
    UniqueFd s(name != nullptr ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1);
    termios mode{};
    if (!s || tcgetattr(s.get(), &mode) != 0) {
        return false;
    }
    cfmakeraw(&mode);
    tcsetattr(s.get(), TCSANOW, &mode);
    master = std::move(m);
    side = std::move(s);
    return true;
}

// The start of a file of /proc, as far as one small read goes; false when
// it cannot be opened.
bool read_proc(const std::string &path, std::string &text)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[256];
    const ssize_t n = fd ? velmo::toolkit::read_some(fd.get(), buffer, sizeof buffer) : -1;
    text.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    return static_cast<bool>(fd);
}

// The program's process under the board or real clock: velmo-emu's tracer
// on the board file, ending with the status velmo-emu would. Only the
// program's own descriptors and the tracer's stderr stay open here.
[[noreturn]] void run_program(const Scenario &sc, const std::string &board_path, const velmo::emu::ProgramStdio &stdio)
{
    velmo::toolkit::close_descriptors_except({2, stdio.fds[0], stdio.fds[1], stdio.fds[2]});
    velmo::sim::BoardFile file;
    velmo::sim::Ports ports;
    ports.set_keep_trace(false);
    std::string why;
    if (!file.open(board_path, why) || !file.read(ports.board(), why)) {
        velmo::cli::say("velmo-test", "board file " + why);
        _exit(velmo::cli::kExitCannotServe);
    }
    ports.set_file(&file);
    velmo::emu::RunClock clock(sc.clock, velmo::emu::kNsPerUs, velmo::emu::kDefaultEpoch);
    velmo::emu::Tracer tracer(ports, false);
    if (sc.clock == velmo::emu::ClockMode::Board) {
        tracer.set_clock(&clock);
    }
    tracer.set_stdio(stdio);
    const int status = tracer.run(sc.run);
    std::fflush(stderr);
    _exit(status);
}

} // namespace

velmo::emu::ProgramStdio Stdio::program() const
{
    velmo::emu::ProgramStdio stdio;
    stdio.fds[0] = in_program.get();
    stdio.fds[1] = out_program.get();
    stdio.fds[2] = err_program.get();
    stdio.only_these = true;
    return stdio;
}

bool make_stdio(Stdio &io, std::string &why)
{
    const bool terminal = open_terminal(io.out_steps, io.out_program);
    if (!velmo::toolkit::make_pipe(io.in_program, io.in_steps) ||
        (!terminal && !velmo::toolkit::make_pipe(io.out_steps, io.out_program)) ||
        !velmo::toolkit::make_pipe(io.err_steps, io.err_program)) {
        why = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    for (const int fd : {io.in_steps.get(), io.out_steps.get(), io.err_steps.get()}) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return true;
}

ProgramOutputs::ProgramOutputs(const Stdio &io)
{
    for (const int fd : {io.out_program.get(), io.err_program.get()}) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            outputs_.push_back(st);
        }
    }
}

bool ProgramOutputs::blocked_on_output(pid_t pid) const
{
    // "NR ARG1 ...", the call it is in and its arguments in hex; "running"
    // when it is in none.
    std::string call;
    read_proc("/proc/" + std::to_string(pid) + "/syscall", call);
    char *end = nullptr;
    const long nr = std::strtol(call.c_str(), &end, 10);
    if (end == call.c_str() || *end != ' ') {
        return false;
    }
    const char *arg = end + 1;
    const unsigned long fd = std::strtoul(arg, &end, 16);
    if (end == arg) {
        return false;
    }
    // write, pwrite64, writev, pwritev: x86_64's numbers and i386's.
    static constexpr long kWrites[] = {1, 18, 20, 296, 4, 181, 146, 334};
    if (std::find(std::begin(kWrites), std::end(kWrites), nr) == std::end(kWrites) || fd > 1u << 20) {
        return false;
    }
    struct stat target {};
    if (::stat(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), &target) != 0) {
        return false;
    }
    for (const struct stat &theirs : outputs_) {
        if (theirs.st_dev == target.st_dev && theirs.st_ino == target.st_ino && theirs.st_rdev == target.st_rdev) {
            return true;
        }
    }
    return false;
}

pid_t start_program(const Scenario &sc, const std::string &board_path, const Stdio &io)
{
    const velmo::emu::ProgramStdio stdio = io.program();
    // Its own process group, so that its end ends all of it; and it ends
    // with this process.
    const pid_t pid = velmo::toolkit::fork_group_leader(velmo::cli::kExitCannotServe);
    if (pid == 0) {
        run_program(sc, board_path, stdio);
    }
    return pid;
}

bool wait_for_program(pid_t pid, std::int64_t limit)
{
    struct stat self {};
    if (pid <= 0 || ::stat("/proc/self/exe", &self) != 0) {
        return false;
    }
    const std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    const std::int64_t until = velmo::toolkit::monotonic_ns() + limit;
    while (velmo::toolkit::monotonic_ns() < until) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
            break; // it has ended: the program never ran
        }
        // "PID PID ...": the tracer's children, none until it has one.
        std::string list;
        if (!read_proc(children, list)) {
            return false; // no way to tell: the run began with the tracer
        }
        char *end = nullptr;
        const long child = std::strtol(list.c_str(), &end, 10);
        struct stat exe {};
        if (end != list.c_str() && ::stat(("/proc/" + std::to_string(child) + "/exe").c_str(), &exe) == 0 &&
            (exe.st_dev != self.st_dev || exe.st_ino != self.st_ino)) {
            break;
        }
        const timespec pause{0, 100 * 1000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

UniqueFd keep_emu_words(const std::string &tmp_dir)
{
    UniqueFd words = velmo::toolkit::unnamed_file(tmp_dir);
    if (words && dup2(words.get(), 2) != 2) {
        const int error = errno;
        words.reset();
        errno = error;
    }
    return words;
}

void add_emu_words(int words, velmo::toolkit::Capture &err, const std::string &drop)
{
    std::fflush(stderr);
    struct stat st {};
    off_t end = ::fstat(words, &st) == 0 ? st.st_size : 0;
    // The last line, when it is the one to drop.
    if (!drop.empty() && end >= static_cast<off_t>(drop.size())) {
        std::string last(drop.size(), '\0');
        const off_t from = end - static_cast<off_t>(drop.size());
        if (velmo::toolkit::read_some_at(words, last.data(), last.size(), from) == static_cast<ssize_t>(last.size()) &&
            last == drop) {
            end = from;
        }
    }
    char buffer[4096];
    off_t at = 0;
    for (ssize_t n;
         !err.full() && at < end &&
         (n = velmo::toolkit::read_some_at(
              words, buffer, std::min<std::size_t>(sizeof buffer, static_cast<std::size_t>(end - at)), at)) > 0;
         at += n) {
        err.add(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace velmo::test
