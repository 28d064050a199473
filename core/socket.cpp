// Sockets, pipes and event counters made non-blocking and close-on-exec in
// one step where the kernel allows it; connect with a classified result;
// listen-socket options; a TCP emulation of socket pairs.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "log-internal.h"
#include "socket-internal.h"

namespace {

// A failure path reports the error of the call that failed, not close()'s.
void close_keeping_errno(qvutil_socket_t fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

// Closes its descriptor on every early return unless released.
class OwnedFd {
public:
    explicit OwnedFd(qvutil_socket_t fd) : fd_(fd) {}
    ~OwnedFd()
    {
        // An error set by a failed call or by fail_with() is already in errno when this runs, so
        // closing must not replace it.
        if (fd_ >= 0)
            close_keeping_errno(fd_);
    }
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;

    bool ok() const { return fd_ >= 0; }
    qvutil_socket_t get() const { return fd_; }
    qvutil_socket_t release()
    {
        qvutil_socket_t fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    qvutil_socket_t fd_;
};

// One descriptor flag and the fcntl commands that read and write it.
struct DescriptorFlag {
    int get_cmd;
    int set_cmd;
    int bit;
    const char *get_name;
    const char *set_name;
};

// O_NONBLOCK is a status flag of the open file description, shared by duplicates of the
// descriptor; FD_CLOEXEC belongs to one descriptor. Hence the two pairs of commands.
constexpr DescriptorFlag kNonblocking{F_GETFL, F_SETFL, O_NONBLOCK, "F_GETFL", "F_SETFL"};
constexpr DescriptorFlag kCloseOnExec{F_GETFD, F_SETFD, FD_CLOEXEC, "F_GETFD", "F_SETFD"};

int write_descriptor_flags(qvutil_socket_t fd, const DescriptorFlag &flag, int value)
{
    if (fcntl(fd, flag.set_cmd, value) < 0) {
        event_warn("fcntl(%d, %s)", fd, flag.set_name);
        return -1;
    }
    return 0;
}

int add_descriptor_flag(qvutil_socket_t fd, const DescriptorFlag &flag)
{
    int flags = fcntl(fd, flag.get_cmd, nullptr);
    if (flags < 0) {
        event_warn("fcntl(%d, %s)", fd, flag.get_name);
        return -1;
    }
    if (flags & flag.bit)
        return 0;
    // The set commands replace the whole set, so the flags just read go back with the new bit.
    return write_descriptor_flags(fd, flag, flags | flag.bit);
}

// Gives a descriptor made without them the SOCK_NONBLOCK / SOCK_CLOEXEC
// properties its caller asked for (the same bits as O_NONBLOCK, O_CLOEXEC,
// EFD_NONBLOCK and EFD_CLOEXEC); closes it when that fails.
qvutil_socket_t apply_asked_flags_or_close(qvutil_socket_t fd, int flags)
{
    if (((flags & SOCK_CLOEXEC) && qvutil_fast_socket_close_on_exec(fd) < 0) ||
        ((flags & SOCK_NONBLOCK) && qvutil_fast_socket_nonblocking(fd) < 0)) {
        close_keeping_errno(fd);
        return -1;
    }
    return fd;
}

// Both ends non-blocking, then both close-on-exec; on failure both closed.
int finish_internal_pair(qvutil_socket_t fd[2])
{
    if (qvutil_fast_socket_nonblocking(fd[0]) == 0 && qvutil_fast_socket_nonblocking(fd[1]) == 0 &&
        qvutil_fast_socket_close_on_exec(fd[0]) == 0 &&
        qvutil_fast_socket_close_on_exec(fd[1]) == 0)
        return 0;
    close_keeping_errno(fd[0]);
    close_keeping_errno(fd[1]);
    return -1;
}

int set_int_option(qvutil_socket_t sock, int level, int name)
{
    int one = 1;
    return setsockopt(sock, level, name, &one, static_cast<socklen_t>(sizeof(one)));
}

int fail_with(int err)
{
    errno = err;
    return -1;
}

}  // namespace

qvutil_socket_t qvutil_socket_(int domain, int type, int protocol)
{
    constexpr int kCreationFlags = SOCK_NONBLOCK | SOCK_CLOEXEC;
    qvutil_socket_t fd = socket(domain, type, protocol);
    if (fd >= 0)
        return fd;
    // Without creation flags a retry would repeat the same call. With them, any failure leads to a
    // second try, whose errno is the one the caller sees.
    if (!(type & kCreationFlags))
        return -1;
    // An older kernel refuses the flags in the type; set them afterwards.
    fd = socket(domain, type & ~kCreationFlags, protocol);
    if (fd < 0)
        return -1;
    return apply_asked_flags_or_close(fd, type);
}

qvutil_socket_t qvutil_accept4_(qvutil_socket_t sockfd, struct sockaddr *addr,
                                socklen_t *addrlen, int flags)
{
    qvutil_socket_t fd = accept4(sockfd, addr, addrlen, flags);
    // Only these two errors can mean that accept4() or its flags are unsupported. Others, such as
    // EAGAIN with no connection waiting, go straight to the caller.
    if (fd >= 0 || (errno != EINVAL && errno != ENOSYS))
        return fd;
    fd = accept(sockfd, addr, addrlen);
    if (fd < 0)
        return -1;
    return apply_asked_flags_or_close(fd, flags);
}

int qvutil_make_internal_pipe_(qvutil_socket_t fd[2])
{
    if (pipe2(fd, O_NONBLOCK | O_CLOEXEC) == 0)
        return 0;
    if (pipe(fd) == 0) {
        if (finish_internal_pair(fd) == 0)
            return 0;
    } else {
        event_warn("%s: pipe", __func__);
        // Tried only when pipe() itself fails, not when a pipe was made but its flags could not be
        // set.
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) == 0 && finish_internal_pair(fd) == 0)
            return 0;
    }
    // Whatever was opened is closed by now; -1 keeps a caller from closing numbers that may have
    // been reused.
    fd[0] = fd[1] = -1;
    return -1;
}

qvutil_socket_t qvutil_eventfd_(unsigned initval, int flags)
{
    qvutil_socket_t fd = eventfd(initval, flags);
    if (fd >= 0 || flags == 0)
        return fd;
    fd = eventfd(initval, 0);
    if (fd < 0)
        return -1;
    return apply_asked_flags_or_close(fd, flags);
}

// Returns 1 when connected, 0 while in progress, 2 when refused and -1 on other errors. A negative
// *fd_ptr asks for a new non-blocking stream socket. After 2 that socket stays open for the caller
// to close; after -1 it is closed and *fd_ptr is -1 again. A socket passed in is never closed
// here.
int qvutil_socket_connect_(qvutil_socket_t *fd_ptr, const struct sockaddr *sa, int socklen)
{
    bool made_here = false;
    if (*fd_ptr < 0) {
        *fd_ptr = socket(sa->sa_family, SOCK_STREAM, 0);
        if (*fd_ptr < 0)
            return -1;
        made_here = true;
    }
    // A socket passed in keeps its mode, so connect() can block if that socket is blocking.
    if (!made_here || qvutil_make_socket_nonblocking(*fd_ptr) == 0) {
        if (connect(*fd_ptr, sa, static_cast<socklen_t>(socklen)) == 0)
            return 1;
        // A connect() interrupted by a signal carries on in the background, so EINTR counts as in
        // progress.
        if (errno == EINTR || errno == EINPROGRESS)
            return 0;
        // Refusals are reported by the caller later, from its event loop.
        if (errno == ECONNREFUSED)
            return 2;
    }
    if (made_here) {
        close_keeping_errno(*fd_ptr);
        *fd_ptr = -1;
    }
    return -1;
}

// Call this once the socket is reported writable: SO_ERROR is also 0 during a pending connect,
// which would give 1. Reading the option clears it, so a failure is reported once. A refusal gives
// -1 here, with ECONNREFUSED in errno.
int qvutil_socket_finished_connecting_(qvutil_socket_t fd)
{
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        return -1;
    if (err == 0)
        return 1;
    if (err == EINTR || err == EINPROGRESS)
        return 0;
    errno = err;
    return -1;
}

extern "C" int qvutil_make_socket_nonblocking(qvutil_socket_t fd)
{
    return add_descriptor_flag(fd, kNonblocking);
}

extern "C" int qvutil_make_socket_close_on_exec(qvutil_socket_t fd)
{
    return add_descriptor_flag(fd, kCloseOnExec);
}

// Writes O_NONBLOCK without reading first, which saves a call but clears other settable status
// flags such as O_APPEND. Use it on newly created descriptors.
int qvutil_fast_socket_nonblocking(qvutil_socket_t fd)
{
    return write_descriptor_flags(fd, kNonblocking, O_NONBLOCK);
}

int qvutil_fast_socket_close_on_exec(qvutil_socket_t fd)
{
    return write_descriptor_flags(fd, kCloseOnExec, FD_CLOEXEC);
}

extern "C" int qvutil_make_listen_socket_reusable(qvutil_socket_t sock)
{
    // Lets bind() succeed while old connections on the port linger in TIME_WAIT; set it before
    // bind().
    return set_int_option(sock, SOL_SOCKET, SO_REUSEADDR);
}

extern "C" int qvutil_make_listen_socket_reusable_port(qvutil_socket_t sock)
{
    return set_int_option(sock, SOL_SOCKET, SO_REUSEPORT);
}

extern "C" int qvutil_make_listen_socket_ipv6only(qvutil_socket_t sock)
{
    return set_int_option(sock, IPPROTO_IPV6, IPV6_V6ONLY);
}

extern "C" int qvutil_make_tcp_listen_socket_deferred(qvutil_socket_t sock)
{
    // This option's value is in seconds, so the 1 holds a connection back from accept() for about
    // a second while no data arrives.
    return set_int_option(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT);
}

extern "C" int qvutil_socketpair(int family, int type, int protocol, qvutil_socket_t fd[2])
{
    return socketpair(family, type, protocol, fd);
}

int qvutil_loopback_socketpair_(int family, int type, int protocol, qvutil_socket_t fd[2])
{
    if (protocol != 0 || (family != AF_INET && family != AF_UNIX))
        return fail_with(EAFNOSUPPORT);
    if (!fd)
        return fail_with(EINVAL);

    // Closed on success as well, when the function returns: it serves a single connection.
    OwnedFd listener(socket(AF_INET, type, 0));
    if (!listener.ok())
        return -1;
    // The zeroed sin_port lets the kernel choose a free port, which getsockname() reads back for
    // connect().
    sockaddr_in listen_addr{};
    listen_addr.sin_family = AF_INET;
    listen_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto *listen_sa = reinterpret_cast<sockaddr *>(&listen_addr);
    if (bind(listener.get(), listen_sa, sizeof(listen_addr)) < 0 || listen(listener.get(), 1) < 0)
        return -1;

    OwnedFd connector(socket(AF_INET, type, 0));
    if (!connector.ok())
        return -1;
    socklen_t size = sizeof(listen_addr);
    if (getsockname(listener.get(), listen_sa, &size) < 0)
        return -1;
    if (size != sizeof(listen_addr))
        return fail_with(ECONNABORTED);
    // One thread can do both steps because the kernel completes the handshake into the listen
    // queue before accept() is called. A non-blocking type would fail here with EINPROGRESS.
    if (connect(connector.get(), listen_sa, size) < 0)
        return -1;

    sockaddr_in peer{};
    size = sizeof(peer);
    OwnedFd acceptor(accept(listener.get(), reinterpret_cast<sockaddr *>(&peer), &size));
    if (!acceptor.ok())
        return -1;
    if (size != sizeof(peer))
        return fail_with(ECONNABORTED);
    // If the connector has local port 40001 but accept() returned a peer on port 40002, the check
    // below fails and all three sockets are closed.
    sockaddr_in self{};
    size = sizeof(self);
    if (getsockname(connector.get(), reinterpret_cast<sockaddr *>(&self), &size) < 0)
        return -1;
    // Anyone on this host may connect to the listener first: accept only
    // the connection that really comes from our own connecting socket.
    if (self.sin_family != peer.sin_family || self.sin_addr.s_addr != peer.sin_addr.s_addr ||
        self.sin_port != peer.sin_port)
        return fail_with(ECONNABORTED);

    // Nothing can fail from here on, so both ends pass to the caller together; earlier returns
    // leave fd untouched.
    fd[0] = connector.release();
    fd[1] = acceptor.release();
    return 0;
}

extern "C" int qvutil_closesocket(qvutil_socket_t sock)
{
    return close(sock);
}
