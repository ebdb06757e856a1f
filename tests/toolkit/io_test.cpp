#include "toolkit/io.h"

#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

class WriteAt : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/velmo_io_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        path_ = dir_ + "/file";
        std::ofstream(path_) << "0123456789ab";
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    std::string text() const
    {
        std::ostringstream text;
        text << std::ifstream(path_).rdbuf();
        return text.str();
    }

    std::string dir_;
    std::string path_;
};

// A record rewritten in place that would cross the file size limit is
// not written at all: the file keeps every byte it had, rather than a
// record half old and half new. One below the limit is written whole.
TEST_F(WriteAt, ARecordPastTheSizeLimitIsNotWrittenInPart)
{
    const velmo::demo_test::Outcome outcome = velmo::demo_test::run_child("", [&] {
        velmo::toolkit::fail_writes_past_size_limit();
        const int fd = ::open(path_.c_str(), O_RDWR);
        const rlimit limit{8, 8};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::size_t done = 99;
        if (velmo::toolkit::write_all_at(fd, "XXXX", 4, 6, done) != EFBIG || done != 0) {
            _exit(2);
        }
        _exit(velmo::toolkit::write_all_at(fd, "YYYY", 4, 2, done) == 0 && done == 4 ? 0 : 3);
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(text(), "01YYYY6789ab");
}

// With SIGXFSZ ignored, a write past the limit fails with EFBIG; a child
// that restores the signal before it execs is killed by it, as it would
// be had it been started by a program that never ignored it.
TEST_F(WriteAt, TheSizeLimitSignalIsIgnoredAndRestored)
{
    const velmo::demo_test::Outcome ignored = velmo::demo_test::run_child("", [&] {
        velmo::toolkit::fail_writes_past_size_limit();
        const rlimit limit{4, 4};
        setrlimit(RLIMIT_FSIZE, &limit);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND);
        _exit(::write(fd, "z", 1) < 0 && errno == EFBIG ? 0 : 2);
    });
    EXPECT_EQ(ignored.status, 0);
    const velmo::demo_test::Outcome restored = velmo::demo_test::run_child("", [&] {
        velmo::toolkit::fail_writes_past_size_limit();
        velmo::toolkit::restore_size_limit_signal();
        const rlimit limit{4, 4};
        setrlimit(RLIMIT_FSIZE, &limit);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND);
        _exit(::write(fd, "z", 1) < 0 ? 2 : 3);
    });
    EXPECT_EQ(restored.status, 128 + SIGXFSZ);
    EXPECT_EQ(text(), "0123456789ab");
}

// A program started without standard input and error: a file it opens
// afterwards gets a number of its own, not 0 or 2, and the two still
// answer as closed ones. Standard output, open, is left as it was.
TEST(StandardDescriptors, ClosedOnesAreHeldAndStillAnswerAsClosed)
{
    const velmo::demo_test::Outcome outcome = velmo::demo_test::run_child("", [] {
        ::close(0);
        ::close(2);
        if (velmo::toolkit::hold_standard_descriptors() != 0) {
            _exit(2);
        }
        const int file = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
        char byte = 0;
        const bool input_closed = ::read(0, &byte, 1) < 0 && errno == EBADF;
        const bool error_closed = ::write(2, "x", 1) < 0 && errno == EBADF;
        const bool on_exec = (::fcntl(0, F_GETFD) & FD_CLOEXEC) != 0 && (::fcntl(2, F_GETFD) & FD_CLOEXEC) != 0;
        const bool output_kept = ::write(1, "out", 3) == 3 && (::fcntl(1, F_GETFD) & FD_CLOEXEC) == 0;
        _exit(file > 2 && input_closed && error_closed && on_exec && output_kept ? 0 : 3);
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "out");
}

} // namespace
