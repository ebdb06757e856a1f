/*
 * Decides whether a path may take program output and opens it. It refuses memory and port devices
 * by name or device number, pseudo file systems, non-regular kinds other than character devices,
 * files whose first bytes rules.ours rejects, and any of rules.others. open_output fills an
 * OutputFile with its descriptor, whether it created the file, whether the file is regular, and
 * the size of its whole records; append, empty and discard keep those fields in step.
 * replace_output writes a temporary file beside the target and renames it over once open_output
 * passes the path again.
 */
#include "toolkit/output.h"

#include "toolkit/io.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace velmo::toolkit {

namespace {

// The devices that are the machine itself: real memory and real ports. No
// output ever goes there, whatever it is called.
struct RealDevice {
    const char *path;
    // Minor number under kMemMajor that identifies the device whatever its name.
    unsigned minor;
    const char *what;
};
constexpr RealDevice kRealDevices[] = {
    {"/dev/mem", 1, "the machine's memory"},
    {"/dev/kmem", 2, "the kernel's memory"},
    {"/dev/port", 4, "the machine's I/O ports"},
};
constexpr unsigned kMemMajor = 1;

std::string real_device_reason(const RealDevice &device)
{
    return std::string("is ") + device.path + ", " + device.what + "; no output is written there";
}

// path with its links, "." and ".." resolved, as far as they exist: a
// missing file is named through the directory it would be created in.
std::string resolved(const std::string &path)
{
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) != nullptr) {
        return buffer;
    }
    // When the whole path does not resolve, its directory is resolved and the last part appended:
    // out/trace with out linking to /tmp/x gives /tmp/x/trace. A root parent avoids a double
    // slash.
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::realpath(dir.c_str(), buffer) == nullptr) {
        return path;
    }
    const std::string parent = buffer;
    return (parent == "/" ? "" : parent) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// The real device path names, as given or once resolved: refused even
// where this machine has no such node (a missing one would be created).
const RealDevice *real_device_named(const std::string &path)
{
    const std::string full = resolved(path);
    for (const RealDevice &device : kRealDevices) {
        // Both forms are compared, so /dev/../dev/mem matches even on a machine without that node.
        if (path == device.path || full == device.path) {
            return &device;
        }
    }
    return nullptr;
}

const RealDevice *real_device_of(const struct stat &st)
{
    if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != kMemMajor) {
        return nullptr;
    }
    for (const RealDevice &device : kRealDevices) {
        if (minor(st.st_rdev) == device.minor) {
            return &device;
        }
    }
    return nullptr;
}

bool same_regular_file(const struct stat &mine, const std::string &path)
{
    struct stat other {};
    // Compares device and inode, so a hard link or other name of the same file matches. An empty
    // path, a non-regular file or a failed stat never match.
    return !path.empty() && S_ISREG(mine.st_mode) && ::stat(path.c_str(), &other) == 0 && mine.st_dev == other.st_dev &&
           mine.st_ino == other.st_ino;
}

} // namespace

bool open_output(const std::string &path, const OutputRules &rules, OutputFile &file, std::string &why)
{
    file.fd_.reset();
    file.path_ = path;
    file.created_ = false;
    file.regular_ = false;
    file.size_ = 0;
    auto refuse = [&](const std::string &reason) {
        why = path + ": " + reason;
        file.discard();
        return false;
    };
    if (const RealDevice *device = real_device_named(path)) {
        return refuse(real_device_reason(*device));
    }

    constexpr int kFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK; // a FIFO swapped in cannot hang us
    struct stat st {};
    int fd = -1;
    if (::lstat(path.c_str(), &st) == 0) {
        // lstat sees the link itself and stat follows it; a link to nothing is refused because
        // creating the file would go through the link.
        if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) {
            return refuse("is a symbolic link to nothing (no file is created through one)");
        }
        if (const RealDevice *device = real_device_of(st)) {
            return refuse(real_device_reason(*device));
        }
        if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
            return refuse(file_kind(st.st_mode));
        }
        if (const char *kind = pseudo_file_system(path)) {
            return refuse(std::string("is on ") + kind + ", the kernel's own, where no output is written");
        }
        // Regular files are opened read-write so their first bytes can be read; devices are opened
        // for writing only.
        fd = ::open(path.c_str(), (S_ISREG(st.st_mode) ? O_RDWR : O_WRONLY) | kFlags);
    } else if (errno == ENOENT) {
        // O_EXCL fails if something appeared at path since lstat, rather than opening it
        // unchecked; created_ is set only when this call made the file.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0666);
        file.created_ = fd >= 0;
    }
    if (fd < 0) {
        return refuse(std::strerror(errno));
    }
    file.fd_.reset(fd);

    // What was opened is what was looked at, even if the path changed
    // meanwhile.
    const mode_t looked_at = st.st_mode & S_IFMT;
    // A file just created skips the kind comparison, since st then holds nothing from lstat.
    if (::fstat(fd, &st) != 0 || (!file.created_ && (st.st_mode & S_IFMT) != looked_at)) {
        return refuse("changed while it was opened");
    }
    if (const RealDevice *device = real_device_of(st)) {
        return refuse(real_device_reason(*device));
    }
    if (const char *kind = pseudo_file_system(fd)) {
        return refuse(std::string("is on ") + kind + ", the kernel's own, where no output is written");
    }
    file.regular_ = S_ISREG(st.st_mode);
    // An empty regular file is taken without asking rules.ours. A non-empty one needs ours to
    // accept up to its first 64 bytes, and with ours null every non-empty file is refused.
    if (file.regular_ && st.st_size > 0) {
        char head[64];
        const ssize_t n = read_some_at(fd, head, sizeof head, 0);
        if (n < 0 || rules.ours == nullptr || !rules.ours(head, static_cast<std::size_t>(n))) {
            return refuse("holds something other than " + rules.holds + "; it was left as it is");
        }
    }
    for (const OtherFile &other : rules.others) {
        if (same_regular_file(st, other.path)) {
            return refuse("is the " + other.what);
        }
    }
    // size_ starts at the existing length so that append takes back only its own record;
    // O_NONBLOCK is dropped so later writes block normally.
    file.size_ = st.st_size;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return true;
}

bool check_output(const std::string &path, const OutputRules &rules, std::string &why)
{
    OutputFile file;
    if (!open_output(path, rules, file, why)) {
        return false;
    }
    file.discard();
    return true;
}

bool replace_output(const std::string &path, const OutputRules &rules, const std::string &text, std::string &why)
{
    OutputFile file;
    if (!open_output(path, rules, file, why)) {
        return false;
    }
    if (!file.regular()) {
        const int error = file.append(text);
        const int closed = file.close();
        if (error != 0 || closed != 0) {
            why = path + ": " + std::strerror(error != 0 ? error : closed);
            return false;
        }
        return true;
    }
    // The file's own mode where it was there, else a new file's.
    struct stat st {};
    // umask can only be read by setting it, so it is restored at once; with umask 022 a new file
    // gets 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const mode_t mode = ::fstat(file.fd(), &st) == 0 && !file.created() ? st.st_mode & 07777 : 0666 & ~mask;
    // discard removes the empty file open_output may have just created, before the temporary one
    // is made.
    file.discard();
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    // The temporary name sits in the same directory, out/.trace.XXXXXX for out/trace, so the
    // rename stays within one file system.
    std::string temp = dir + "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) {
        why = path + ": cannot write it beside itself: " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    int error = write_all(fd.get(), text, done);
    // mkostemp creates the file with mode 0600, so the intended mode is set here.
    if (error == 0 && ::fchmod(fd.get(), mode) != 0) {
        error = errno;
    }
    if (error == 0 && ::close(fd.release()) != 0) {
        error = errno;
    }
    OutputFile again;
    std::string refused;
    // path is checked again just before the rename, since it may have changed while the text was
    // written; a refusal removes the temporary file and keeps open_output's reason.
    if (error == 0 && !open_output(path, rules, again, refused)) {
        ::unlink(temp.c_str());
        why = refused;
        return false;
    }
    again.discard();
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temp.c_str());
        why = path + ": " + std::strerror(error);
        return false;
    }
    return true;
}

UniqueFd unnamed_file(const std::string &dir)
{
    UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    // Falls back only on errors that mean O_TMPFILE is not supported here; any other failure is
    // returned with errno as open set it.
    if (fd || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return fd;
    }
    std::string name = dir + "/.velmo.XXXXXX";
    fd.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (fd) {
        ::unlink(name.c_str());
    }
    return fd;
}

void adopt_output(UniqueFd fd, OutputFile &file)
{
    // An empty path means discard never unlinks and same_file never matches; regular_ set to true
    // lets append take back a partial write by truncation.
    file.fd_ = std::move(fd);
    file.path_.clear();
    file.created_ = false;
    file.regular_ = true;
    file.size_ = 0;
}

int OutputFile::empty()
{
    if (regular_ && ::ftruncate(fd_.get(), 0) != 0) {
        return errno;
    }
    size_ = 0;
    return 0;
}

int OutputFile::append(const std::string &text)
{
    std::size_t done = 0;
    const int error = write_all(fd_.get(), text, done);
    if (error != 0) {
        // Cuts the file back to size_, the end of the last whole record: with size_ 100 and a
        // write that stops after 20 bytes, the file returns to 100 bytes. size_ grows only on full
        // success.
        if (done > 0 && regular_) {
            const int kept = ::ftruncate(fd_.get(), size_);
            (void)kept; // the failure already said is the one that counts
        }
        return error;
    }
    size_ += static_cast<off_t>(done);
    return 0;
}

int OutputFile::close()
{
    if (fd_ && ::close(fd_.release()) != 0) {
        return errno;
    }
    return 0;
}

void OutputFile::discard()
{
    // Unlinks only a file this output created, and only while path still names that same file.
    if (fd_ && created_ && same_file(path_)) {
        ::unlink(path_.c_str());
    }
    fd_.reset();
    created_ = false;
}

void OutputFile::discard_if_empty()
{
    // size_ 0 means no whole record went in; otherwise the file is only closed.
    if (size_ == 0) {
        discard();
    }
    fd_.reset();
}

bool OutputFile::same_file(const std::string &path) const
{
    struct stat mine {};
    return fd_ && ::fstat(fd_.get(), &mine) == 0 && same_regular_file(mine, path);
}

} // namespace velmo::toolkit
