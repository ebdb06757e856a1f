/*
 * Wraps the descriptor system calls the project uses: read and write loops that retry after EINTR
 * and short writes, a size-limit check before positioned writes, and SIGXFSZ handling saved once
 * in file-scope state and restored in a forked child. It also covers descriptor cleanup, PATH
 * lookup, group-leader forks, bounded whole-file reads and file-system classification. write_all
 * and write_all_at share one loop that reports bytes written through done.
 * restore_size_limit_signal acts only after fail_writes_past_size_limit has saved the starting
 * disposition.
 */
#include "toolkit/io.h"

#include "toolkit/fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <csignal>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace velmo::toolkit {

namespace {

// offset < 0: at the file offset.
int write_loop(int fd, const char *data, std::size_t size, off_t offset, std::size_t &done)
{
    done = 0;
    while (done < size) {
        // A non-negative offset uses pwrite at offset plus what is done: offset 4096 with 100
        // bytes out writes next at 4196, and the file offset is untouched.
        const ssize_t n = offset < 0 ? ::write(fd, data + done, size - done)
                                     : ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that returns 0 makes no progress and would loop for ever, so it ends the loop as
        // EIO.
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace

int write_all(int fd, const void *data, std::size_t size, std::size_t &done)
{
    return write_loop(fd, static_cast<const char *>(data), size, -1, done);
}

int write_all_at(int fd, const void *data, std::size_t size, off_t offset, std::size_t &done)
{
    // A negative offset is taken as 0, so this path always uses pwrite and never the file offset.
    offset = offset < 0 ? 0 : offset;
    struct rlimit limit {};
    // With a limit of 1000 bytes, offset 900 and size 200 give 1100, which is over the limit, so
    // nothing is written and done is 0. When getrlimit fails or the limit is infinite, no check is
    // made.
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<unsigned long long>(offset) + size > static_cast<unsigned long long>(limit.rlim_cur)) {
        done = 0;
        return EFBIG;
    }
    return write_loop(fd, static_cast<const char *>(data), size, offset, done);
}

namespace {

struct sigaction g_size_limit_before {}; // SIGXFSZ as the process was started
bool g_size_limit_saved = false;

} // namespace

void fail_writes_past_size_limit()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Only the first successful call saves the old disposition; a later one would save the SIG_IGN
    // set here and lose the starting one.
    if (!g_size_limit_saved && ::sigaction(SIGXFSZ, &ignore, &g_size_limit_before) == 0) {
        g_size_limit_saved = true;
    }
}

void restore_size_limit_signal()
{
    if (g_size_limit_saved) {
        ::sigaction(SIGXFSZ, &g_size_limit_before, nullptr);
    }
}

ssize_t read_some(int fd, void *data, std::size_t size)
{
    ssize_t n = 0;
    do {
        n = ::read(fd, data, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t read_some_at(int fd, void *data, std::size_t size, off_t offset)
{
    ssize_t n = 0;
    do {
        n = ::pread(fd, data, size, offset);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Lists /proc/self/fd in full before closing anything, so closes cannot disturb the listing; the
// listing's own descriptor and 0-2 are skipped. If the directory cannot be opened, nothing is
// closed.
void close_descriptors_except(std::initializer_list<int> keep)
{
    std::vector<int> open;
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        while (const dirent *entry = ::readdir(dir)) {
            const int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd > 2 && fd != ::dirfd(dir)) {
                open.push_back(fd);
            }
        }
        ::closedir(dir);
    }
    for (const int fd : open) {
        if (std::find(keep.begin(), keep.end(), fd) == keep.end()) {
            ::close(fd);
        }
    }
}

int hold_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        // Skips a descriptor that is open, and one whose check fails for a reason other than
        // EBADF.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // open takes the lowest free number, fd itself: those below it
        // are open by now.
        if (::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC) < 0) {
            return errno;
        }
    }
    return 0;
}

// A name with a slash is joined to from unless it is absolute or from is empty: ("bin/x", "/opt")
// checks /opt/bin/x. Otherwise PATH entries are tried in order, an empty one meaning the current
// directory: "/a::/b" tries /a/x, ./x, /b/x.
std::string find_program(const std::string &name, const std::string &from)
{
    auto runnable = [](const std::string &file) {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) {
        const std::string file = name[0] == '/' || from.empty() ? name : from + "/" + name;
        return runnable(file) ? file : "";
    }
    const char *env = std::getenv("PATH");
    const std::string dirs = env != nullptr ? env : "/bin:/usr/bin";
    for (std::size_t start = 0;;) {
        const std::size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string file = (dir.empty() ? "." : dir) + "/" + name;
        if (runnable(file)) {
            return file;
        }
        if (end == std::string::npos) {
            return "";
        }
        start = end + 1;
    }
}

// Returns fork's result: 0 in the child, the child's pid in the parent, -1 on failure. Both sides
// call setpgid so the group exists whichever runs first.
pid_t fork_group_leader(int orphan_status)
{
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, and then no death signal comes;
        // comparing getppid with the pid taken before fork catches that case.
        if (getppid() != parent) {
            _exit(orphan_status);
        }
    } else if (pid > 0) {
        setpgid(pid, pid);
    }
    return pid;
}

// Opened with O_NONBLOCK so a FIFO cannot block the open, and checked to be a regular file before
// any read; on a failure after reading starts, text keeps what was read.
bool read_bounded_file(const std::string &path, std::size_t most, const std::string &regular, const std::string &sized,
                       std::string &text, std::string &why, bool *unreadable)
{
    const auto cannot = [&] {
        why = path + ": cannot read it: " + std::strerror(errno);
        if (unreadable != nullptr) {
            *unreadable = true;
        }
        return false;
    };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        return cannot();
    }
    if (!S_ISREG(st.st_mode)) {
        why = path + ": " + file_kind(st.st_mode) + "; " + regular + " is a regular file";
        return false;
    }
    text.clear();
    char buffer[65536];
    for (ssize_t n; (n = read_some(fd.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            return cannot();
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > most) {
            // Checked per chunk, so a file of exactly most bytes passes. most shows in whole MiB
            // rounded down: 16777216 as over 16 MiB, 1.5 MiB as over 1 MiB.
            why = path + ": over " + std::to_string(most >> 20) + " MiB; " + sized + " is at most that";
            return false;
        }
    }
    return true;
}

const char *file_kind(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return "is a directory";
    }
    if (S_ISFIFO(mode)) {
        return "is a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "is a socket";
    }
    if (S_ISBLK(mode)) {
        return "is a block device";
    }
    if (S_ISCHR(mode)) {
        return "is a character device";
    }
    return "is not a regular file";
}

namespace {

// Matches f_type against a fixed table of kernel file-system magic numbers; returns nullptr for
// any type not in it.
const char *pseudo_kind(const struct statfs &fs)
{
    struct Kind {
        unsigned int magic;
        const char *name;
    };
    static constexpr Kind kKinds[] = {
        {0x9fa0, "procfs"},        {0x62656572, "sysfs"},     {0x64626720, "debugfs"},    {0x74726163, "tracefs"},
        {0x27e0eb, "cgroupfs"},    {0x63677270, "cgroup2fs"}, {0x73636673, "securityfs"}, {0xcafe4a11, "bpffs"},
        {0x1cd1, "devpts"},        {0x62656570, "configfs"},  {0x6165676c, "pstorefs"},   {0xde5e81e4, "efivarfs"},
        {0xf97cff8c, "selinuxfs"}, {0x43415d53, "smackfs"},   {0x65735543, "fusectl"},    {0x42494e4d, "binfmt_misc"},
        {0x6e736673, "nsfs"},      {0x958458f6, "hugetlbfs"},
    };
    for (const Kind &kind : kKinds) {
        if (static_cast<unsigned int>(fs.f_type) == kind.magic) {
            return kind.name;
        }
    }
    return nullptr;
}

} // namespace

const char *pseudo_file_system(int fd)
{
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 ? pseudo_kind(fs) : nullptr;
}

const char *pseudo_file_system(const std::string &path)
{
    struct statfs fs {};
    return ::statfs(path.c_str(), &fs) == 0 ? pseudo_kind(fs) : nullptr;
}

} // namespace velmo::toolkit
