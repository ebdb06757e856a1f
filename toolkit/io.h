// Reads and writes that a signal does not cut short, with one contract for
// every file the project writes, and the words messages use for files.
//
// write_all: all of size bytes, again after EINTR and after a short
// write. Returns 0, or the errno of the write that failed (EIO for one
// that wrote nothing); done is how many bytes went out either way, so a
// caller can take back a half-written record. Safe between fork and exec:
// it allocates nothing.
#ifndef VELMO_TOOLKIT_IO_H
#define VELMO_TOOLKIT_IO_H

#include <cstddef>
#include <initializer_list>
#include <string>

#include <sys/types.h>

namespace velmo::toolkit {

int write_all(int fd, const void *data, std::size_t size, std::size_t &done);
inline int write_all(int fd, const std::string &text, std::size_t &done)
{
    return write_all(fd, text.data(), text.size(), done);
}
// The same at offset in the file (pwrite), the file offset left alone: a
// record rewritten in place. One that would reach past the file size limit
// (RLIMIT_FSIZE) is refused whole with EFBIG before a byte of it is
// written, so the limit never leaves a record half old and half new.
int write_all_at(int fd, const void *data, std::size_t size, off_t offset, std::size_t &done);

// One read of up to size bytes, again after EINTR: the count (0 at the
// end), or -1 with errno set. read_some_at reads at offset (pread).
ssize_t read_some(int fd, void *data, std::size_t size);
ssize_t read_some_at(int fd, void *data, std::size_t size, off_t offset);

// Closes every descriptor of this process above 2 but those in keep.
void close_descriptors_except(std::initializer_list<int> keep);
// Process-wide: each of descriptors 0-2 that this process was started
// without (`<&-`, `>&-`) is taken by /dev/null, opened the wrong way round
// (standard input for writing, standard output and error for reading), so
// it still answers as a closed one (a read or a write fails with EBADF)
// while no file opened later can take its number and be read as standard
// input or written over with standard output's text. Closed on exec, so a
// program started later finds them closed too. Every program of ours that
// opens a file calls this first (cli::start_tool) (velmo-emu and velmo-test hold them in
// their own way: emulator/capabilities.h). 0, or the errno of the open
// that failed (the descriptor is then still closed).
int hold_standard_descriptors();
// Process-wide: past the file size limit (RLIMIT_FSIZE, `ulimit -f`) the
// kernel sends SIGXFSZ, which by default kills the process in the middle
// of a record.
// Every program of ours that writes files calls this first: with the
// signal ignored, such a write fails with EFBIG, and is said and taken
// back as any other write that fails.
void fail_writes_past_size_limit();
// In a child between fork and exec: SIGXFSZ as the process was started
// with, so that the program it starts finds it as without us. Safe between
// fork and exec.
void restore_size_limit_signal();

// The file a program is started from, found as execvp finds it: a name
// with a slash as it is (from the folder from, where one is given and the
// name is not absolute), one without in each folder of PATH in turn
// (execvp's own /bin:/usr/bin where PATH is not set); a regular file this
// process may execute. "" where there is none.
std::string find_program(const std::string &name, const std::string &from = "");

// What a path that is not a regular file is, for messages: "is a
// directory", "is a FIFO", "is a socket", "is a block device", "is a
// character device".
const char *file_kind(mode_t mode);

// fork(), the child the leader of a process group of its own (so that one
// kill ends it and all it starts) that ends with this process: a child
// whose parent is already gone ends at once with orphan_status. The
// parent sets the group too, whichever of the two runs first.
pid_t fork_group_leader(int orphan_status);

// A user's file read whole into text: a regular file (not a FIFO, which
// could hang the read, nor a device such as /dev/zero, which never ends)
// of at most most bytes. Else false, with why: "PATH: cannot read it:
// ERROR" (and *unreadable set, where given), "PATH: is a FIFO; REGULAR is
// a regular file", or "PATH: over N MiB; SIZED is at most that".
bool read_bounded_file(const std::string &path, std::size_t most, const std::string &regular, const std::string &sized,
                       std::string &text, std::string &why, bool *unreadable = nullptr);

// The kernel's own file system fd is on (procfs, sysfs, debugfs, cgroup,
// ...), whose files only look like files: their size says nothing of what
// a read shows, and a write there sets the kernel. nullptr for any other.
const char *pseudo_file_system(int fd);
// The same for the file at path, looked at before it is opened (an open
// there may be refused to one user and not to another).
const char *pseudo_file_system(const std::string &path);

} // namespace velmo::toolkit

#endif
