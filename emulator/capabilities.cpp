/*
 * Removes capabilities from the calling process, locks down a tracing process, and finds an
 * inherited /dev/port descriptor. drop_capabilities reads the version-3 sets with capget and
 * clears the bounding and ambient entries with prctl. It then clears the copy and writes it back
 * with one capset, and reads everything again to check what the kernel now holds.
 * begin_tracing_process runs give_up_privileges before it fills closed descriptors 0-2.
 */
#include "emulator/capabilities.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmo::emu {

namespace {

constexpr std::uint32_t bit(int cap)
{
    // The bit within its 32-bit word, the word being cap / 32: CAP_SYS_RAWIO (17) is bit 17 of
    // word 0.
    return 1u << (cap % 32);
}

bool get_sets(__user_cap_header_struct &header, __user_cap_data_struct (&sets)[_LINUX_CAPABILITY_U32S_3])
{
    // Pid 0 names the calling process, and version 3 makes capget fill both words of sets.
    header = {_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, sets) == 0;
}

bool held(const __user_cap_data_struct (&sets)[_LINUX_CAPABILITY_U32S_3], int cap)
{
    const __user_cap_data_struct &word = sets[cap / 32];
    // A capability in any one of the three sets counts as held, so one kept only in inheritable is
    // still cleared.
    return ((word.effective | word.permitted | word.inheritable) & bit(cap)) != 0;
}

} // namespace

int drop_capabilities(std::initializer_list<int> caps)
{
    __user_cap_header_struct header{};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (!get_sets(header, sets)) {
        return errno;
    }
    // Read before any change. Without CAP_SETPCAP effective, the bounding set is neither changed
    // nor checked at the end.
    const bool may_set_bounds = (sets[CAP_SETPCAP / 32].effective & bit(CAP_SETPCAP)) != 0;
    bool change = false;
    for (const int cap : caps) {
        // PR_CAPBSET_READ gives 1 only while cap is still in the bounding set, so a cap already
        // dropped is not dropped again.
        if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && may_set_bounds && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
            return errno;
        }
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 1 &&
            prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, cap, 0, 0) != 0) {
            return errno;
        }
        if (held(sets, cap)) {
            __user_cap_data_struct &word = sets[cap / 32];
            word.effective &= ~bit(cap);
            word.permitted &= ~bit(cap);
            word.inheritable &= ~bit(cap);
            change = true;
        }
    }
    // When no set held any of caps, no capset call is made.
    if (change && syscall(SYS_capset, &header, sets) != 0) {
        return errno;
    }
    // What the kernel holds now, not what was asked.
    if (!get_sets(header, sets)) {
        return errno;
    }
    for (const int cap : caps) {
        // A capability still present anywhere this process could remove it gives EPERM, even if
        // every step reported success.
        if (held(sets, cap) || prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 1 ||
            (may_set_bounds && prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1)) {
            return EPERM;
        }
    }
    return 0;
}

int give_up_privileges(const char *&what)
{
    // what is set before each step, so a failure names the step that failed.
    what = "give up CAP_SYS_RAWIO";
    if (const int error = drop_capabilities({CAP_SYS_RAWIO}); error != 0) {
        return error;
    }
    what = "set no_new_privs";
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return errno;
    }
    what = "make itself undumpable";
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return errno;
    }
    return 0;
}

std::string begin_tracing_process()
{
    if (const char *what = ""; const int error = give_up_privileges(what)) {
        return std::string("cannot ") + what + ": " + std::strerror(error);
    }
    for (int fd = 0; fd <= 2; ++fd) {
        // open takes the lowest free descriptor. Lower ones are already open by now, so it must
        // land on fd, and any other result is a failure.
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR | O_CLOEXEC) != fd) {
            return "cannot open /dev/null in place of a closed descriptor " + std::to_string(fd) + ": " +
                   std::strerror(errno);
        }
    }
    return "";
}

namespace {

bool is_port_device(int fd)
{
    struct stat st {};
    // Character device 1:4 is the port device, whatever the node is called.
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 4;
}

} // namespace

int inherited_port_device()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        // Without /proc, each descriptor below 1024 is tried in order, so the first match is the
        // lowest.
        for (int fd = 0; fd < 1024; ++fd) {
            if (is_port_device(fd)) {
                return fd;
            }
        }
        return -1;
    }
    int found = -1;
    while (const dirent *entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        // readdir's order is unsorted, so the lowest match is kept. The dot entries and the
        // directory's own descriptor are skipped.
        if (entry->d_name[0] != '.' && fd != dirfd(dir) && is_port_device(fd) && (found < 0 || fd < found)) {
            found = fd;
        }
    }
    closedir(dir);
    return found;
}

int drop_program_capabilities()
{
    return drop_capabilities({CAP_SYS_RAWIO, CAP_SYS_PTRACE, CAP_SYS_MODULE});
}

} // namespace velmo::emu
