// Socket helpers over real loopback sockets: descriptor flags, connect
// results, listen options and the TCP socket pair.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "corvane/event.h"
#include "corvane/util.h"
#include "socket-internal.h"
#include "support/log_capture.h"

using qvtest::LogCapture;

namespace {

bool is_nonblocking(int fd)
{
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

bool is_close_on_exec(int fd)
{
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// F_GETFD changes nothing and fails with EBADF on a number that is not open, so it can probe a
// descriptor without disturbing it.
bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) >= 0;
}

// The count includes the "." and ".." entries and the descriptor opendir itself holds. These add
// the same amount each time, so compare two counts with each other and don't read one as an exact
// number.
int open_descriptor_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

// sin_port stays 0 from the initialisation, which makes bind() pick a free port.
sockaddr_in loopback_any_port()
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

// A TCP socket bound to 127.0.0.1 on a free port; listening when asked.
// A bound socket that does not listen refuses connections to its port.
struct LoopbackPort {
    explicit LoopbackPort(bool listening)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        addr = loopback_any_port();
        socklen_t len = sizeof(addr);
        bind(fd, sa(), sizeof(addr));
        // Overwrites addr with the bound address, so port 0 becomes the port the kernel chose and
        // sa() can be handed to connect().
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        if (listening)
            listen(fd, 8);
    }
    ~LoopbackPort() { close(fd); }
    const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&addr); }
    int fd;
    sockaddr_in addr;
};

void wait_writable(int fd)
{
    // Waits at most 5000 ms, so a connect that never ends fails the test instead of hanging it. A
    // failed ASSERT here leaves only this helper, not the calling test.
    pollfd p{fd, POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
}

void expect_pair_carries_bytes(int a, int b)
{
    ASSERT_EQ(write(a, "ping", 4), 4);
    // The zeroed tail terminates the string: four bytes are read into eight, and the second read
    // replaces the same four, so buf[4] remains zero for both comparisons.
    char buf[8] = {};
    ASSERT_EQ(read(b, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "ping");
    ASSERT_EQ(write(b, "pong", 4), 4);
    ASSERT_EQ(read(a, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "pong");
}

}  // namespace

TEST(SocketFlags, NonblockingKeepsOtherStatusFlagsAndIsIdempotent)
{
    char path[] = "/tmp/corvane-flags-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The name goes at once, while the open descriptor keeps the file alive until close(), so a
    // failing check leaves nothing in /tmp.
    unlink(path);
    // O_APPEND is the witness: setting O_NONBLOCK without first reading the old flags would wipe
    // it out.
    ASSERT_EQ(fcntl(fd, F_SETFL, O_APPEND), 0);
    EXPECT_EQ(qvutil_make_socket_nonblocking(fd), 0);
    EXPECT_EQ(qvutil_make_socket_nonblocking(fd), 0);
    int flags = fcntl(fd, F_GETFL);
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_TRUE(flags & O_APPEND);
    EXPECT_EQ(qvutil_make_socket_close_on_exec(fd), 0);
    EXPECT_TRUE(is_close_on_exec(fd));
    close(fd);
}

TEST(SocketFlags, FailuresWarnWithTheFcntlCommandAndErrnoText)
{
    // The first two functions read the present flags before changing them, so on a bad descriptor
    // they stop at the F_GET command. The fast ones go straight to the F_SET command, and the
    // message shows that.
    struct Case {
        int (*fn)(qvutil_socket_t);
        const char *message;
    } cases[] = {
        {qvutil_make_socket_nonblocking, "fcntl(-1, F_GETFL)"},
        {qvutil_make_socket_close_on_exec, "fcntl(-1, F_GETFD)"},
        {qvutil_fast_socket_nonblocking, "fcntl(-1, F_SETFL)"},
        {qvutil_fast_socket_close_on_exec, "fcntl(-1, F_SETFD)"},
    };
    for (const auto &c : cases) {
        // A new capture for each case keeps the line count at one and the index at zero.
        LogCapture cap;
        EXPECT_EQ(c.fn(-1), -1) << c.message;
        ASSERT_EQ(cap.lines().size(), 1u) << c.message;
        EXPECT_EQ(cap.lines()[0].severity, QV_LOG_WARN);
        EXPECT_EQ(cap.lines()[0].msg, std::string(c.message) + ": " + strerror(EBADF));
    }
}

TEST(SocketCreation, SocketHonoursNonblockAndCloexecInTheType)
{
    int fd = qvutil_socket_(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(is_nonblocking(fd));
    EXPECT_TRUE(is_close_on_exec(fd));
    close(fd);
    errno = 0;
    // An address family that does not exist fails with or without the flags, so a retry without
    // them cannot hide the error.
    EXPECT_EQ(qvutil_socket_(AF_INET6 + 1000, SOCK_STREAM | SOCK_NONBLOCK, 0), -1);
    EXPECT_NE(errno, 0);
}

TEST(SocketCreation, InternalPipeIsNonblockingAndCloseOnExec)
{
    int fd[2];
    ASSERT_EQ(qvutil_make_internal_pipe_(fd), 0);
    for (int end : fd) {
        EXPECT_TRUE(is_nonblocking(end));
        EXPECT_TRUE(is_close_on_exec(end));
    }
    char c;
    // Nothing has been written yet, so a blocking read end would hang here instead of returning
    // EAGAIN.
    EXPECT_EQ(read(fd[0], &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(fd[0]);
    close(fd[1]);
}

TEST(SocketCreation, EventfdHonoursFlagsAlsoThroughTheFallback)
{
    // Linux refuses unknown flag bits with EINVAL, which takes the path
    // that sets the flags with fcntl afterwards.
    constexpr int kUnknownFlag = 0x4;
    // Checks that the kernel really refuses this bit; if it accepted it, the second round below
    // would never reach the fallback.
    ASSERT_EQ(eventfd(0, kUnknownFlag), -1);
    for (int flags : {EFD_NONBLOCK | EFD_CLOEXEC, EFD_NONBLOCK | EFD_CLOEXEC | kUnknownFlag}) {
        // The initial count of 3 must survive on both paths. Reading an eventfd yields its counter
        // as eight bytes, hence the size and value checked below.
        int fd = qvutil_eventfd_(3, flags);
        ASSERT_GE(fd, 0) << flags;
        EXPECT_TRUE(is_nonblocking(fd)) << flags;
        EXPECT_TRUE(is_close_on_exec(fd)) << flags;
        uint64_t v = 0;
        EXPECT_EQ(read(fd, &v, sizeof(v)), 8);
        EXPECT_EQ(v, 3u);
        close(fd);
    }
    // With no flags requested, none may appear on the descriptor.
    int fd = qvutil_eventfd_(0, 0);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(is_nonblocking(fd));
    EXPECT_FALSE(is_close_on_exec(fd));
    close(fd);
}

TEST(SocketCreation, Accept4HonoursFlagsAlsoThroughTheFallback)
{
    LoopbackPort port(true);
    constexpr int kUnknownFlag = 0x1;
    for (int flags : {SOCK_NONBLOCK | SOCK_CLOEXEC, SOCK_NONBLOCK | SOCK_CLOEXEC | kUnknownFlag}) {
        int client = socket(AF_INET, SOCK_STREAM, 0);
        // The kernel completes the handshake from the listen queue, so this blocking connect
        // returns before anyone accepts.
        ASSERT_EQ(connect(client, port.sa(), sizeof(port.addr)), 0);
        sockaddr_storage peer;
        socklen_t len = sizeof(peer);
        if (flags & kUnknownFlag) {
            // The refused call leaves the connection in the queue, so the wrapper can still accept
            // it on the next line.
            ASSERT_EQ(accept4(port.fd, nullptr, nullptr, flags), -1);
        }
        int fd = qvutil_accept4_(port.fd, reinterpret_cast<sockaddr *>(&peer), &len, flags);
        ASSERT_GE(fd, 0) << flags;
        // len goes in as the size of sockaddr_storage and must come back as the size of the IPv4
        // address actually written.
        EXPECT_EQ(len, sizeof(sockaddr_in));
        EXPECT_TRUE(is_nonblocking(fd)) << flags;
        EXPECT_TRUE(is_close_on_exec(fd)) << flags;
        close(fd);
        close(client);
    }
    LoopbackPort not_listening(false);
    // A socket that does not listen cannot accept whatever the flags are, so the failure must
    // reach the caller.
    EXPECT_EQ(qvutil_accept4_(not_listening.fd, nullptr, nullptr, SOCK_CLOEXEC), -1);
}

TEST(SocketConnect, NewSocketToListeningPortConnects)
{
    LoopbackPort port(true);
    // A descriptor of -1 asks the helper to make the socket itself and store it here.
    qvutil_socket_t fd = -1;
    int r = qvutil_socket_connect_(&fd, port.sa(), sizeof(port.addr));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(is_nonblocking(fd));
    // 0 means the connect is still under way and 1 that it is already complete; loopback may give
    // either, so both are accepted.
    ASSERT_TRUE(r == 0 || r == 1) << r;
    wait_writable(fd);
    EXPECT_EQ(qvutil_socket_finished_connecting_(fd), 1);
    close(fd);
}

TEST(SocketConnect, ImmediateRefusalGivesTwoAndKeepsTheSocket)
{
    // A blocking socket learns about the refusal inside connect() itself.
    LoopbackPort closed(false);
    qvutil_socket_t fd = socket(AF_INET, SOCK_STREAM, 0);
    // Remembers the number so that the check below can tell whether the helper replaced or reset
    // the caller's descriptor.
    qvutil_socket_t given = fd;
    EXPECT_EQ(qvutil_socket_connect_(&fd, closed.sa(), sizeof(closed.addr)), 2);
    EXPECT_EQ(fd, given);
    EXPECT_TRUE(is_open(fd));
    close(fd);
}

TEST(SocketConnect, FinishedConnectingReportsALaterRefusal)
{
    LoopbackPort closed(false);
    qvutil_socket_t fd = -1;
    // The helper makes a nonblocking socket, so connect() returns before the refusal is known and
    // the result is 0, not the 2 of the blocking case.
    ASSERT_EQ(qvutil_socket_connect_(&fd, closed.sa(), sizeof(closed.addr)), 0);
    // A socket becomes writable when its connect ends, whether it succeeded or failed; only the
    // next call tells which.
    wait_writable(fd);
    errno = 0;
    EXPECT_EQ(qvutil_socket_finished_connecting_(fd), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(fd);
}

TEST(SocketConnect, HardErrorClosesOnlyASocketItMade)
{
    sockaddr_in sin = loopback_any_port();
    auto *sa = reinterpret_cast<const sockaddr *>(&sin);
    // Four bytes are fewer than a sockaddr_in needs, so connect() fails with EINVAL before any
    // network traffic.
    constexpr int kTooShort = 4;

    qvutil_socket_t fd = -1;
    // Taken before the call: an equal count afterwards proves that the socket the helper made was
    // closed again, and fd must be back at -1.
    int before = open_descriptor_count();
    EXPECT_EQ(qvutil_socket_connect_(&fd, sa, kTooShort), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(open_descriptor_count(), before);

    // Now the socket belongs to the caller, so the same error must leave both the number and the
    // open descriptor alone.
    qvutil_socket_t mine = socket(AF_INET, SOCK_STREAM, 0);
    fd = mine;
    EXPECT_EQ(qvutil_socket_connect_(&fd, sa, kTooShort), -1);
    EXPECT_EQ(fd, mine);
    EXPECT_TRUE(is_open(mine));
    close(mine);
}

TEST(SocketConnect, FinishedConnectingOnABadDescriptorFails)
{
    EXPECT_EQ(qvutil_socket_finished_connecting_(-1), -1);
}

TEST(ListenOptions, EachSetsItsOptionToOne)
{
    struct Case {
        int (*fn)(qvutil_socket_t);
        int family, level, name;
    } cases[] = {
        {qvutil_make_listen_socket_reusable, AF_INET, SOL_SOCKET, SO_REUSEADDR},
        {qvutil_make_listen_socket_reusable_port, AF_INET, SOL_SOCKET, SO_REUSEPORT},
        {qvutil_make_listen_socket_ipv6only, AF_INET6, IPPROTO_IPV6, IPV6_V6ONLY},
        {qvutil_make_tcp_listen_socket_deferred, AF_INET, IPPROTO_TCP, TCP_DEFER_ACCEPT},
    };
    for (const auto &c : cases) {
        int fd = socket(c.family, SOCK_STREAM, 0);
        // Only the IPv6 row may be skipped; a failure to make an IPv4 socket is caught by the
        // ASSERT below.
        if (fd < 0 && c.family == AF_INET6)
            continue;  // a host without IPv6
        ASSERT_GE(fd, 0);
        EXPECT_EQ(c.fn(fd), 0) << c.name;
        int value = 0;
        socklen_t len = sizeof(value);
        ASSERT_EQ(getsockopt(fd, c.level, c.name, &value, &len), 0);
        // Any nonzero value passes, because the kernel turns the seconds of TCP_DEFER_ACCEPT into
        // a number of retransmissions and reports back a time derived from that.
        EXPECT_NE(value, 0) << c.name;
        close(fd);
        // The number was closed just above, so setting the option fails and the helper must pass
        // the error on.
        EXPECT_EQ(c.fn(fd), -1);
    }
}

TEST(SocketPair, PlatformPairCarriesBytes)
{
    qvutil_socket_t fd[2];
    ASSERT_EQ(qvutil_socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    expect_pair_carries_bytes(fd[0], fd[1]);
    EXPECT_EQ(qvutil_closesocket(fd[0]), 0);
    EXPECT_EQ(qvutil_closesocket(fd[1]), 0);
}

TEST(SocketPair, LoopbackPairIsTcpEvenForAfUnix)
{
    // AF_UNIX is accepted as a family, but the addresses checked below must still be IPv4 loopback
    // ones.
    for (int family : {AF_INET, AF_UNIX}) {
        qvutil_socket_t fd[2] = {-1, -1};
        ASSERT_EQ(qvutil_loopback_socketpair_(family, SOCK_STREAM, 0, fd), 0) << family;
        sockaddr_in a{}, b{};
        socklen_t la = sizeof(a), lb = sizeof(b);
        // The local address of one end must match the peer address of the other; equal ports show
        // that the two ends are joined to each other.
        ASSERT_EQ(getsockname(fd[0], reinterpret_cast<sockaddr *>(&a), &la), 0);
        ASSERT_EQ(getpeername(fd[1], reinterpret_cast<sockaddr *>(&b), &lb), 0);
        EXPECT_EQ(a.sin_family, AF_INET);
        EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(a.sin_port, b.sin_port);
        expect_pair_carries_bytes(fd[0], fd[1]);
        close(fd[0]);
        close(fd[1]);
    }
}

TEST(SocketPair, LoopbackPairRefusalsSetErrnoAndLeakNothing)
{
    qvutil_socket_t fd[2] = {-1, -1};
    // One bad argument per row. A nonzero protocol gives EAFNOSUPPORT even when it is IPPROTO_TCP,
    // the protocol the pair uses anyway; a null output array gives EINVAL and a datagram type
    // EOPNOTSUPP.
    struct Case {
        int family, type, protocol;
        qvutil_socket_t *out;
        int err;
    } cases[] = {
        {AF_INET6, SOCK_STREAM, 0, fd, EAFNOSUPPORT},
        {AF_INET, SOCK_STREAM, IPPROTO_TCP, fd, EAFNOSUPPORT},
        {AF_INET, SOCK_STREAM, 0, nullptr, EINVAL},
        {AF_INET, SOCK_DGRAM, 0, fd, EOPNOTSUPP},
    };
    int before = open_descriptor_count();
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(qvutil_loopback_socketpair_(c.family, c.type, c.protocol, c.out), -1);
        EXPECT_EQ(errno, c.err) << c.family << " " << c.type << " " << c.protocol;
    }
    EXPECT_EQ(open_descriptor_count(), before);
    // A refused call must not write to the output array, so the initial -1 values are still there.
    EXPECT_EQ(fd[0], -1);
    EXPECT_EQ(fd[1], -1);
}
