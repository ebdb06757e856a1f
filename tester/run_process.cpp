/*
 * Starts each scenario's run in a forked child and gathers what it reports. start_run makes the
 * run's waveform file, its result pipe with a non-blocking read end, and, off the virtual clock, a
 * temporary folder, then forks. The child restores default signal handling, closes the wake
 * descriptor and the other runs' descriptors, sets the scenario's env, runs the scenario and
 * writes its encoded result to the pipe before _exit. The parent keeps the Running entry;
 * read_said drains the pipe into said, and remove_dir empties and removes a folder.
 */
#include "tester/run_process.h"

#include "tester/run_report.h"
#include "tester/scenario_run.h"
#include "toolkit/cli.h"
#include "toolkit/clock.h"
#include "toolkit/io.h"
#include "toolkit/output.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace velmo::test {

namespace {

// The process of one run. Its own process group, so that one kill ends it
// and its program's process (the tracer's EXITKILL ends the rest); it ends
// with velmo-test; it holds none of the other runs' descriptors.
[[noreturn]] void run_child(const Scenario &sc, std::uint64_t seed, const RunPlace &place, int result_fd, int wake,
                            const std::vector<Running> &others)
{
    // Handlers installed by velmo-test are inherited across fork; with the defaults these signals
    // end the run as they would any process.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(signal, SIG_DFL);
    }
    ::close(wake);
    // Every other run's pipe read end and waveform descriptor came across the fork; closing them
    // keeps this process from holding another run's pipe or file open.
    for (const Running &r : others) {
        ::close(r.result.get());
        ::close(r.vcd.get());
    }
    // The scenario's env: the program's, which the tracer here hands on.
    for (const auto &[name, value] : sc.env) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    const RunResult result = run_scenario(sc, seed, place);
    std::size_t done = 0;
    // done counts the bytes written so far.
    velmo::toolkit::write_all(result_fd, encode_result(result), done);
    // _exit rather than exit, so no atexit handlers run and no stdio buffers copied from
    // velmo-test are flushed a second time by the child.
    _exit(0);
}

} // namespace

bool start_run(const Scenario &sc, std::size_t index, std::uint64_t seed, const std::string &tmp_dir, int wake,
               std::vector<Running> &running)
{
    Running r;
    r.index = index;
    velmo::toolkit::UniqueFd result_write;
    // The descriptor from unnamed_file is the run's only handle on its waveform.
    r.vcd = velmo::toolkit::unnamed_file(tmp_dir);
    if (!r.vcd) {
        velmo::cli::say("velmo-test", "cannot make a file in " + tmp_dir + ": " + std::strerror(errno));
        return false;
    }
    if (!velmo::toolkit::make_pipe(r.result, result_write)) {
        velmo::cli::say("velmo-test", std::string("cannot make a pipe: ") + std::strerror(errno));
        return false;
    }
    // Non-blocking, so read_said returns as soon as the pipe is empty instead of waiting for the
    // child to write more or exit.
    fcntl(r.result.get(), F_SETFL, O_NONBLOCK);
    // On the virtual clock r.dir stays empty, which remove_dir takes as nothing to do.
    if (sc.clock != velmo::emu::ClockMode::Virtual) {
        // mkdtemp rewrites the six X characters in place, which is why dir is a writable
        // std::string.
        std::string dir = tmp_dir + "/velmo-test.XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) {
            velmo::cli::say("velmo-test", "cannot make a folder in " + tmp_dir + ": " + std::strerror(errno));
            return false;
        }
        r.dir = dir;
    }
    RunPlace place;
    place.vcd_fd = r.vcd.get();
    place.tmp_dir = tmp_dir;
    place.dir = r.dir;
    // Every stdio stream is flushed before fork so pending output is not written twice, once by
    // each process.
    std::fflush(nullptr);
    r.pid = velmo::toolkit::fork_group_leader(1);
    // In the child: the read end belongs to the parent, and run_child never returns.
    if (r.pid == 0) {
        ::close(r.result.get());
        run_child(sc, seed, place, result_write.get(), wake, running);
    }
    // The folder already exists at this point, so a failed fork removes it before returning false.
    if (r.pid < 0) {
        velmo::cli::say("velmo-test", std::string("cannot start a run: ") + std::strerror(errno));
        remove_dir(r.dir);
        return false;
    }
    // Taken after the fork, on the monotonic clock, so wall-clock changes do not move it.
    r.started = velmo::toolkit::monotonic_ns();
    running.push_back(std::move(r));
    return true;
}

void read_said(Running &r)
{
    char buffer[65536];
    // Loops while read_some returns bytes; on the non-blocking read end an empty pipe ends the
    // loop rather than waiting.
    for (ssize_t n; (n = velmo::toolkit::read_some(r.result.get(), buffer, sizeof buffer)) > 0;) {
        // Past the cap, chunks are still read so the child's writes are not held up, but dropped;
        // the check comes before appending, so with said at exactly kMaxResultSize one more chunk
        // of up to 65536 bytes is still kept.
        if (r.said.size() <= kMaxResultSize) {
            r.said.append(buffer, static_cast<std::size_t>(n));
        }
    }
}

void remove_dir(const std::string &dir)
{
    // An empty string means the run had no folder.
    if (dir.empty()) {
        return;
    }
    // Names are gathered first and unlinked after closedir, so the directory is not changed while
    // readdir walks it; rmdir is tried even when opendir fails.
    if (DIR *d = ::opendir(dir.c_str())) {
        std::vector<std::string> names;
        while (const dirent *entry = ::readdir(d)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                names.emplace_back(entry->d_name);
            }
        }
        ::closedir(d);
        for (const std::string &name : names) {
            ::unlink((dir + "/" + name).c_str());
        }
    }
    ::rmdir(dir.c_str());
}

} // namespace velmo::test
