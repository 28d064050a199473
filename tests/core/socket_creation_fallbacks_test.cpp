// The fallbacks taken when the kernel refuses pipe2() or creation flags in
// socket(). This program defines pipe2, pipe and socket itself so that a
// test can make them fail; otherwise they pass straight to the kernel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "socket-internal.h"
#include "support/log_capture.h"

namespace {

// The definitions of pipe2, pipe and socket below read these switches on each call. They start
// false, so calls made outside a Refusing scope reach the kernel.
bool refuse_pipe2;
bool refuse_pipe;
bool refuse_socket_flags;

// Makes the chosen calls fail for the life of one test.
struct Refusing {
    Refusing(bool p2, bool p, bool sock)
    {
        refuse_pipe2 = p2;
        refuse_pipe = p;
        refuse_socket_flags = sock;
    }
    // Clears all the switches even when an ASSERT leaves the test early, so the next test starts
    // with working calls.
    ~Refusing() { refuse_pipe2 = refuse_pipe = refuse_socket_flags = false; }
};

bool is_nonblocking_and_close_on_exec(int fd)
{
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) && (fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

}  // namespace

extern "C" int pipe2(int fd[2], int flags) noexcept
{
    if (refuse_pipe2) {
        // ENOSYS is the answer of a kernel that has no pipe2 at all.
        errno = ENOSYS;
        return -1;
    }
    return static_cast<int>(syscall(SYS_pipe2, fd, flags));
}

extern "C" int pipe(int fd[2]) noexcept
{
    if (refuse_pipe) {
        errno = EMFILE;
        return -1;
    }
    // With flags 0 this system call equals a plain pipe(). It goes straight to the kernel, so
    // refuse_pipe2 does not affect it.
    return static_cast<int>(syscall(SYS_pipe2, fd, 0));
}

extern "C" int socket(int domain, int type, int protocol) noexcept
{
    // Only a type that carries one of the flag bits is refused, so a second call with the bare
    // type succeeds.
    if (refuse_socket_flags && (type & (SOCK_NONBLOCK | SOCK_CLOEXEC))) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(syscall(SYS_socket, domain, type, protocol));
}

TEST(SocketCreationFallbacks, PipeWithoutPipe2IsStillNonblockingAndCloseOnExec)
{
    Refusing r(true, false, false);
    int fd[2];
    // Shows first that the definition above is the one in use; otherwise the checks below could
    // pass without the fallback.
    ASSERT_EQ(pipe2(fd, O_CLOEXEC), -1);
    ASSERT_EQ(qvutil_make_internal_pipe_(fd), 0);
    struct stat st;
    ASSERT_EQ(fstat(fd[0], &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(is_nonblocking_and_close_on_exec(fd[0]));
    EXPECT_TRUE(is_nonblocking_and_close_on_exec(fd[1]));
    close(fd[0]);
    close(fd[1]);
}

TEST(SocketCreationFallbacks, PipeFailureWarnsAndFallsBackToASocketPair)
{
    Refusing r(true, true, false);
    qvtest::LogCapture cap;
    int fd[2];
    ASSERT_EQ(qvutil_make_internal_pipe_(fd), 0);
    // One line for two refusals: the failed pipe2 is silent and only the failed pipe warns.
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0].msg, std::string("qvutil_make_internal_pipe_: pipe: ") + strerror(EMFILE));
    struct stat st;
    ASSERT_EQ(fstat(fd[0], &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_TRUE(is_nonblocking_and_close_on_exec(fd[0]));
    EXPECT_TRUE(is_nonblocking_and_close_on_exec(fd[1]));
    // The data runs from fd[1] to fd[0], as in a pipe, although a socket pair would carry it both
    // ways.
    ASSERT_EQ(write(fd[1], "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(fd[0], &c, 1), 1);
    close(fd[0]);
    close(fd[1]);
}

TEST(SocketCreationFallbacks, SocketFlagsRefusedInTheTypeAreSetAfterwards)
{
    Refusing r(false, false, true);
    ASSERT_EQ(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), -1);
    int fd = qvutil_socket_(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(is_nonblocking_and_close_on_exec(fd));
    close(fd);
    fd = qvutil_socket_(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // This request left out SOCK_NONBLOCK, so the fallback may set only the flag that was asked
    // for.
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
}
