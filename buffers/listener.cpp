// Connection listeners: one persistent read event on a listening socket;
// each time it fires, every pending connection is accepted and handed on.
#include "corvane/listener.h"

#include <sys/socket.h>

#include <cerrno>

#include "core/event-internal.h"
#include "core/log-internal.h"
#include "core/mm-internal.h"
#include "core/socket-internal.h"
#include "core/thread-internal.h"

// What a kind of listener does; the event-based kind is the only one.
struct qvconnlistener_ops {
    int (*enable)(qvconnlistener *lev);
    int (*disable)(qvconnlistener *lev);
    void (*destroy)(qvconnlistener *lev);
    void (*shutdown)(qvconnlistener *lev);
    qvutil_socket_t (*getfd)(qvconnlistener *lev);
    event_base *(*getbase)(qvconnlistener *lev);
};

struct qvconnlistener {
    const qvconnlistener_ops *ops;
    void *lock;
    qvconnlistener_cb cb;
    qvconnlistener_errorcb errorcb;
    void *user_data;
    unsigned flags;
    short refcnt;
    int accept4_flags;
    unsigned enabled : 1;
};

struct qvconnlistener_event : qvconnlistener {
    event listener;
};

// ---- Reference counting ---------------------------------------------------------

// Drops one reference with the lock held and releases the lock; the last
// reference destroys the listener. 1 when it did, else 0.
static int listener_decref_and_unlock(qvconnlistener *lev)
{
    if (--lev->refcnt > 0) {
        qvthread_release_lock_(lev->lock);
        return 0;
    }
    lev->ops->destroy(lev);
    qvthread_release_lock_(lev->lock);
    qvthread_free_lock_(lev->lock, QVTHREAD_LOCK_RECURSIVE);
    event_mm_free_(lev);
    return 1;
}

// ---- The accept loop --------------------------------------------------------------

// Tells the program of a failure through its error callback, or logs
// `what` without one; entered with the lock held, returns without it. The
// reference held across the call lets the error callback free the
// listener.
static void listener_report_failure(qvconnlistener *lev, qvutil_socket_t fd, const char *what)
{
    const int err = errno;
    if (!lev->errorcb) {
        event_sock_warn(fd, "%s", what);
        qvthread_release_lock_(lev->lock);
        return;
    }
    qvconnlistener_errorcb errorcb = lev->errorcb;
    void *user_data = lev->user_data;
    ++lev->refcnt;
    qvthread_release_lock_(lev->lock);
    errno = err;
    errorcb(lev, user_data);
    qvthread_acquire_lock_(lev->lock);
    listener_decref_and_unlock(lev);
}

// An accept() failure that is not transient; the lock as above.
static void listener_report_error(qvconnlistener *lev, qvutil_socket_t fd)
{
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) {
        qvthread_release_lock_(lev->lock);
        return;
    }
    listener_report_failure(lev, fd, "Error from accept() call");
}

// Takes every pending connection: stopping at the first would leave the
// rest waiting for another readiness report that a busy loop may delay.
static void listener_read_cb(qvutil_socket_t fd, short /*what*/, void *arg)
{
    auto *lev = static_cast<qvconnlistener *>(arg);
    qvthread_acquire_lock_(lev->lock);
    for (;;) {
        sockaddr_storage ss;
        socklen_t socklen = sizeof(ss);
        qvutil_socket_t new_fd =
            qvutil_accept4_(fd, reinterpret_cast<sockaddr *>(&ss), &socklen, lev->accept4_flags);
        if (new_fd < 0)
            break;
        if (socklen == 0) {
            qvutil_closesocket(new_fd);
            continue;
        }
        if (!lev->cb) {
            qvutil_closesocket(new_fd);
            qvthread_release_lock_(lev->lock);
            return;
        }
        ++lev->refcnt;
        qvconnlistener_cb cb = lev->cb;
        void *user_data = lev->user_data;
        qvthread_release_lock_(lev->lock);
        cb(lev, new_fd, reinterpret_cast<sockaddr *>(&ss), static_cast<int>(socklen), user_data);
        qvthread_acquire_lock_(lev->lock);
        if (lev->refcnt == 1) {
            // The callback freed the listener: ours is the last reference.
            int freed = listener_decref_and_unlock(lev);
            QV_ASSERT(freed);
            return;
        }
        --lev->refcnt;
        if (!lev->enabled) {
            qvthread_release_lock_(lev->lock);
            return;
        }
    }
    listener_report_error(lev, fd);
}

// ---- The event-based kind ---------------------------------------------------------

static event *listener_event(qvconnlistener *lev)
{
    return &static_cast<qvconnlistener_event *>(lev)->listener;
}

static int event_listener_enable(qvconnlistener *lev)
{
    return event_add(listener_event(lev), nullptr);
}

static int event_listener_disable(qvconnlistener *lev)
{
    return event_del(listener_event(lev));
}

static void event_listener_destroy(qvconnlistener *lev)
{
    event *ev = listener_event(lev);
    event_del(ev);
    if (lev->flags & QVCONNLISTENER_OPT_CLOSE_ON_FREE)
        qvutil_closesocket(event_get_fd(ev));
}

static qvutil_socket_t event_listener_getfd(qvconnlistener *lev)
{
    return event_get_fd(listener_event(lev));
}

static event_base *event_listener_getbase(qvconnlistener *lev)
{
    return event_get_base(listener_event(lev));
}

static constexpr qvconnlistener_ops qvconnlistener_event_ops = {
    event_listener_enable, event_listener_disable, event_listener_destroy,
    nullptr,               event_listener_getfd,   event_listener_getbase,
};

// ---- Creation -------------------------------------------------------------------

// Backlog 0 means the caller made the socket listen already.
static int listen_with_backlog(qvutil_socket_t fd, int backlog)
{
    if (backlog == 0)
        return 0;
    return listen(fd, backlog > 0 ? backlog : 128);
}

static int listener_accept4_flags(unsigned flags)
{
    int accept_flags = 0;
    if (!(flags & QVCONNLISTENER_OPT_BLOCKING_ACCEPTED))
        accept_flags |= SOCK_NONBLOCK;
    if (flags & QVCONNLISTENER_OPT_CLOSE_ON_EXEC)
        accept_flags |= SOCK_CLOEXEC;
    return accept_flags;
}

static int qvconnlistener_enable_nolock_(qvconnlistener *lev)
{
    lev->enabled = 1;
    return lev->cb ? lev->ops->enable(lev) : 0;
}

extern "C" qvconnlistener *qvconnlistener_new(event_base *base, qvconnlistener_cb cb, void *arg,
                                              unsigned flags, int backlog, qvutil_socket_t fd)
{
    if (listen_with_backlog(fd, backlog) < 0)
        return nullptr;
    auto *lev = mm_calloc_record<qvconnlistener_event>();
    if (!lev)
        return nullptr;
    lev->ops = &qvconnlistener_event_ops;
    lev->cb = cb;
    lev->user_data = arg;
    lev->flags = flags;
    lev->refcnt = 1;
    lev->accept4_flags = listener_accept4_flags(flags);
    if (flags & QVCONNLISTENER_OPT_WITH_LOCK) {
        lev->lock = qvthread_alloc_lock_(QVTHREAD_LOCK_RECURSIVE);
        // Without lock hooks a record is simply unlocked; with hooks, a
        // listener that asked for a lock must not run without one.
        if (!lev->lock && qvthread_lock_fns_.alloc)
            goto fail;
    }
    event_assign(&lev->listener, base, fd, QV_READ | QV_PERSIST, listener_read_cb, lev);
    // A listener whose event is not added would never accept. The socket
    // stays the caller's: nothing was made of it.
    if (!(flags & QVCONNLISTENER_OPT_START_DISABLED) && qvconnlistener_enable(lev) < 0)
        goto fail;
    return lev;

fail:
    qvthread_free_lock_(lev->lock, QVTHREAD_LOCK_RECURSIVE);
    event_mm_free_(lev);
    return nullptr;
}

// The socket options a bind-form listener asks for, in a fixed order.
static int set_listen_socket_options(qvutil_socket_t fd, unsigned flags)
{
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) < 0)
        return -1;
    if ((flags & QVCONNLISTENER_OPT_REUSE_ADDRESS) && qvutil_make_listen_socket_reusable(fd) < 0)
        return -1;
    if ((flags & QVCONNLISTENER_OPT_REUSE_PORT) && qvutil_make_listen_socket_reusable_port(fd) < 0)
        return -1;
    if ((flags & QVCONNLISTENER_OPT_DEFERRED_ACCEPT) &&
        qvutil_make_tcp_listen_socket_deferred(fd) < 0)
        return -1;
    if ((flags & QVCONNLISTENER_OPT_IPV6_ONLY) && qvutil_make_listen_socket_ipv6only(fd) < 0)
        return -1;
    return 0;
}

extern "C" qvconnlistener *qvconnlistener_new_bind(event_base *base, qvconnlistener_cb cb,
                                                   void *arg, unsigned flags, int backlog,
                                                   const sockaddr *sa, int socklen)
{
    if (backlog == 0)
        return nullptr;
    int family = sa ? sa->sa_family : AF_UNSPEC;
    int socktype = SOCK_STREAM | SOCK_NONBLOCK;
    if (flags & QVCONNLISTENER_OPT_CLOSE_ON_EXEC)
        socktype |= SOCK_CLOEXEC;
    qvutil_socket_t fd = qvutil_socket_(family, socktype, 0);
    if (fd < 0)
        return nullptr;
    qvconnlistener *lev = nullptr;
    if (set_listen_socket_options(fd, flags) == 0 &&
        (!sa || bind(fd, sa, static_cast<socklen_t>(socklen)) == 0))
        lev = qvconnlistener_new(base, cb, arg, flags, backlog, fd);
    if (!lev)
        qvutil_closesocket(fd);
    return lev;
}

// ---- Operations -----------------------------------------------------------------

extern "C" void qvconnlistener_free(qvconnlistener *lev)
{
    qvthread_acquire_lock_(lev->lock);
    lev->cb = nullptr;
    lev->errorcb = nullptr;
    if (lev->ops->shutdown)
        lev->ops->shutdown(lev);
    listener_decref_and_unlock(lev);
}

extern "C" int qvconnlistener_enable(qvconnlistener *lev)
{
    qv::LockGuard guard(lev->lock);
    return qvconnlistener_enable_nolock_(lev);
}

extern "C" int qvconnlistener_disable(qvconnlistener *lev)
{
    qv::LockGuard guard(lev->lock);
    lev->enabled = 0;
    return lev->ops->disable(lev);
}

extern "C" event_base *qvconnlistener_get_base(qvconnlistener *lev)
{
    qv::LockGuard guard(lev->lock);
    return lev->ops->getbase(lev);
}

extern "C" qvutil_socket_t qvconnlistener_get_fd(qvconnlistener *lev)
{
    qv::LockGuard guard(lev->lock);
    return lev->ops->getfd(lev);
}

extern "C" void qvconnlistener_set_cb(qvconnlistener *lev, qvconnlistener_cb cb, void *arg)
{
    qvthread_acquire_lock_(lev->lock);
    // An enabled listener without a callback never added its event. One
    // that cannot add it now would never accept: the program is told.
    const bool enable = lev->enabled && !lev->cb;
    lev->cb = cb;
    lev->user_data = arg;
    if (enable && qvconnlistener_enable_nolock_(lev) < 0) {
        listener_report_failure(lev, lev->ops->getfd(lev),
                                "qvconnlistener_set_cb: cannot watch the listening socket");
        return;
    }
    qvthread_release_lock_(lev->lock);
}

extern "C" void qvconnlistener_set_error_cb(qvconnlistener *lev, qvconnlistener_errorcb errorcb)
{
    qv::LockGuard guard(lev->lock);
    lev->errorcb = errorcb;
}
