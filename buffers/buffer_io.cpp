// Reading a descriptor into a buffer's free room, writing its front with
// one gathered write or sendfile, and formatting text straight into it.
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>

#include "buffer-internal.h"
#include "core/thread-internal.h"
#include "core/util-internal.h"

static_assert(sizeof(qvbuffer_extent) == sizeof(iovec) &&
                  offsetof(qvbuffer_extent, iov_base) == offsetof(iovec, iov_base) &&
                  offsetof(qvbuffer_extent, iov_len) == offsetof(iovec, iov_len),
              "extents go to readv and writev as they are");

namespace {

constexpr int kMaxReadVecs = 4;
constexpr int kMaxWriteVecs = 128;
constexpr size_t kFirstPrintfRoom = 64;

}  // namespace

// ---- Reading ------------------------------------------------------------------

static int socket_bytes_readable(qvutil_socket_t fd)
{
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) < 0)
        return -1;
    return n;
}

// Hands the n bytes readv placed over the chains from chainp on: each
// chain takes its whole free room until the bytes end.
static void commit_read(qvbuffer *buf, qvbuffer_chain **chainp, size_t n)
{
    size_t remaining = n;
    for (;; chainp = &(*chainp)->next) {
        size_t space = CHAIN_SPACE_LEN(*chainp);
        if (space > QVBUFFER_CHAIN_MAX)
            space = QVBUFFER_CHAIN_MAX;
        if (space < remaining) {
            (*chainp)->off += space;
            remaining -= space;
            continue;
        }
        (*chainp)->off += remaining;
        buf->last_with_datap = chainp;
        break;
    }
    buf->total_len += n;
    buf->n_add_for_cb += n;
}

static int read_nolock(qvbuffer *buf, qvutil_socket_t fd, int howmuch)
{
    if (buf->freeze_end)
        return -1;
    int n = socket_bytes_readable(fd);
    if (n <= 0 || static_cast<size_t>(n) > buf->max_read)
        n = static_cast<int>(buf->max_read);
    if (howmuch < 0 || howmuch > n)
        howmuch = n;
    // readv with no vector would look like the end of the file.
    if (howmuch == 0)
        return 0;
    if (qvbuffer_expand_fast_(buf, static_cast<size_t>(howmuch), kMaxReadVecs) < 0)
        return -1;
    qvbuffer_extent vecs[kMaxReadVecs];
    qvbuffer_chain **chainp;
    int nvecs = qvbuffer_read_setup_vecs_(buf, howmuch, vecs, kMaxReadVecs, &chainp, 1);
    ssize_t got = readv(fd, reinterpret_cast<iovec *>(vecs), nvecs);
    if (got <= 0)
        return static_cast<int>(got);
    commit_read(buf, chainp, static_cast<size_t>(got));
    qvbuffer_invoke_callbacks_(buf);
    return static_cast<int>(got);
}

int qvbuffer_read(qvbuffer *buf, qvutil_socket_t fd, int howmuch)
{
    qv::LockGuard g(buf->lock);
    return read_nolock(buf, fd, howmuch);
}

// ---- Writing ---------------------------------------------------------------------

// A peer that went away must come back as EPIPE, never end the program
// with SIGPIPE. Calls that cannot be told so run with the signal blocked;
// the SIGPIPE such a call raised is taken back before the mask returns,
// while one that was already pending is left for the program.
template <typename Write>
static ssize_t without_sigpipe(Write write)
{
    sigset_t pipe_set, pending, old_mask;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    const ssize_t n = write();
    const int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        const timespec no_wait = {0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = err;
    return n;
}

// Sockets take MSG_NOSIGNAL; anything else (a pipe, a file) is only known
// by the refusal, which costs one failed call and keeps no state.
static ssize_t gathered_write(qvutil_socket_t fd, iovec *iov, int n)
{
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    const ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent >= 0 || errno != ENOTSOCK)
        return sent;
    return without_sigpipe([&] { return writev(fd, iov, n); });
}

// One writev of the front chains, up to the first file range.
static int qvbuffer_write_iovec(qvbuffer *buf, qvutil_socket_t fd, ssize_t howmuch)
{
    if (howmuch < 0)
        return -1;
    iovec iov[kMaxWriteVecs];
    auto left = static_cast<size_t>(howmuch);
    int i = 0;
    for (qvbuffer_chain *chain = buf->first; chain && i < kMaxWriteVecs && left;
         chain = chain->next) {
        if (chain->flags & QVBUFFER_SENDFILE)
            break;
        iov[i].iov_base = qvbuffer_chain_data(chain);
        if (left < chain->off) {
            iov[i++].iov_len = left;
            break;
        }
        iov[i++].iov_len = chain->off;
        left -= chain->off;
    }
    if (i == 0)
        return 0;
    return static_cast<int>(gathered_write(fd, iov, i));
}

static int qvbuffer_write_sendfile(qvbuffer *buf, qvutil_socket_t fd, ssize_t howmuch)
{
    qvbuffer_chain *chain = buf->first;
    qvbuffer_file_segment *seg = qvbuffer_chain_extra<qvbuffer_chain_file_segment>(chain)->segment;
    off_t offset = chain->misalign;
    size_t count = chain->off < static_cast<size_t>(howmuch) ? chain->off : static_cast<size_t>(howmuch);
    return static_cast<int>(
        without_sigpipe([&] { return sendfile(fd, seg->fd, &offset, count); }));
}

static int write_nolock(qvbuffer *buf, qvutil_socket_t fd, ssize_t howmuch)
{
    if (buf->freeze_start)
        return -1;
    if (howmuch < 0 || static_cast<size_t>(howmuch) > buf->total_len)
        howmuch = static_cast<ssize_t>(buf->total_len);
    if (howmuch <= 0)
        return -1;
    int n = (buf->first->flags & QVBUFFER_SENDFILE) ? qvbuffer_write_sendfile(buf, fd, howmuch)
                                                    : qvbuffer_write_iovec(buf, fd, howmuch);
    if (n > 0)
        qvbuffer_drain_nolock_(buf, static_cast<size_t>(n));
    return n;
}

int qvbuffer_write_at_most(qvbuffer *buf, qvutil_socket_t fd, ssize_t howmuch)
{
    qv::LockGuard g(buf->lock);
    return write_nolock(buf, fd, howmuch);
}

int qvbuffer_write(qvbuffer *buf, qvutil_socket_t fd)
{
    return qvbuffer_write_at_most(buf, fd, -1);
}

// ---- Formatting ---------------------------------------------------------------------

static int add_vprintf_nolock(qvbuffer *buf, const char *fmt, va_list ap)
{
    if (buf->freeze_end)
        return -1;
    qvbuffer_chain *chain = qvbuffer_expand_singlechain(buf, kFirstPrintfRoom);
    while (chain) {
        size_t space = CHAIN_SPACE_LEN(chain);
        va_list aq;
        va_copy(aq, ap);
        int sz = qvutil_vsnprintf(reinterpret_cast<char *>(qvbuffer_chain_free_start(chain)),
                                  space, fmt, aq);
        va_end(aq);
        if (sz < 0)
            return -1;
        // The NUL the formatter stores is not data, but it needs room.
        if (static_cast<size_t>(sz) < space) {
            chain->off += static_cast<size_t>(sz);
            buf->total_len += static_cast<size_t>(sz);
            buf->n_add_for_cb += static_cast<size_t>(sz);
            advance_last_with_data(buf);
            qvbuffer_invoke_callbacks_(buf);
            return sz;
        }
        chain = qvbuffer_expand_singlechain(buf, static_cast<size_t>(sz) + 1);
    }
    return -1;
}

int qvbuffer_add_vprintf(qvbuffer *buf, const char *fmt, va_list ap)
{
    qv::LockGuard g(buf->lock);
    return add_vprintf_nolock(buf, fmt, ap);
}

int qvbuffer_add_printf(qvbuffer *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = qvbuffer_add_vprintf(buf, fmt, ap);
    va_end(ap);
    return r;
}
