// Socket streams: a stream over one stream socket, whose read event fills
// the input and whose write event drains the output, with connects by
// address or host name.
#include <cerrno>
#include <cstring>

#include "bufferevent-internal.h"
#include "core/addrinfo-internal.h"
#include "core/mm-internal.h"
#include "core/socket-internal.h"

static void bufferevent_readcb(qvutil_socket_t fd, short event, void *arg);
static void bufferevent_writecb(qvutil_socket_t fd, short event, void *arg);

// ---- Peer address ------------------------------------------------------------------

sockaddr *bufferevent_socket_get_conn_address_(bufferevent *bev)
{
    return reinterpret_cast<sockaddr *>(&BEV_UPCAST(bev)->conn_address);
}

void bufferevent_socket_set_conn_address_fd_(bufferevent *bev, qvutil_socket_t fd)
{
    auto *p = BEV_UPCAST(bev);
    if (p->conn_address.ss_family != 0)
        return;
    socklen_t len = sizeof(p->conn_address);
    getpeername(fd, reinterpret_cast<sockaddr *>(&p->conn_address), &len);
}

void bufferevent_socket_set_conn_address_(bufferevent *bev, const sockaddr *addr, size_t addrlen)
{
    auto *p = BEV_UPCAST(bev);
    QV_ASSERT_TEXT(addrlen <= sizeof(p->conn_address), "addrlen <= sizeof(bev_p->conn_address)");
    memcpy(&p->conn_address, addr, addrlen);
}

// ---- Helpers -----------------------------------------------------------------------------

static qvutil_socket_t socket_fd(const bufferevent *bev)
{
    return event_get_fd(&bev->qv_read);
}

// An event on no descriptor could never fire, yet once added it would
// keep the loop from ending as empty, with nothing for event_base_dump to
// show. The enabled directions start when a descriptor is set.
static int add_socket_event(bufferevent *bufev, event *ev, const timeval *tv)
{
    if (socket_fd(bufev) < 0)
        return 0;
    return bufferevent_add_event_(ev, tv);
}

static void assign_socket_events(bufferevent *bufev, qvutil_socket_t fd)
{
    event_assign(&bufev->qv_read, bufev->qv_base, fd, QV_READ | QV_PERSIST | QV_FINALIZE,
                 bufferevent_readcb, bufev);
    event_assign(&bufev->qv_write, bufev->qv_base, fd, QV_WRITE | QV_PERSIST | QV_FINALIZE,
                 bufferevent_writecb, bufev);
}

// Reports a direction's end: the direction goes off, then the event
// callback runs with the error number the failing call left.
static void report_direction_failure(bufferevent *bufev, short direction, short what,
                                     int options = 0)
{
    const int err = errno;
    bufferevent_disable(bufev, direction);
    errno = err;
    bufferevent_run_eventcb_(bufev, what, options);
}

// A connect that fails closes the socket it made, taking it off the
// stream first if it got that far; the caller sees the failure's errno.
static void drop_connect_socket(bufferevent *bev, qvutil_socket_t fd)
{
    const int err = errno;
    if (socket_fd(bev) == fd)
        bufferevent_setfd(bev, -1);
    qvutil_closesocket(fd);
    errno = err;
}

static bool retry_later(int err)
{
    return err == EINTR || err == EAGAIN || err == EWOULDBLOCK;
}

// The output gained bytes: start watching for writability if nothing
// holds writing back. Bytes that no event will ever write are a writing
// error; the program hears of it from the loop, not inside its own write.
static void bufferevent_socket_outbuf_cb(qvbuffer *, const qvbuffer_cb_info *cbinfo, void *arg)
{
    auto *bufev = static_cast<bufferevent *>(arg);
    auto *p = BEV_UPCAST(bufev);
    if (!cbinfo->n_added || !(bufev->enabled & QV_WRITE) ||
        event_pending(&bufev->qv_write, QV_WRITE, nullptr) || p->write_suspended)
        return;
    if (add_socket_event(bufev, &bufev->qv_write, &bufev->timeout_write) < 0) {
        qv::StreamHold hold(bufev);
        report_direction_failure(bufev, QV_WRITE, BEV_WHAT_WRITING | BEV_WHAT_ERROR,
                                 BEV_OPT_DEFER_CALLBACKS);
    }
}

// ---- The event handlers ---------------------------------------------------------------------

// How much one read may take: the room below the high mark, or the rate
// allowance when that is smaller or there is no high mark. 0 or less
// means no read now.
static ssize_t read_amount(bufferevent_private *p)
{
    ssize_t howmuch = -1;
    if (p->wm_read.high) {
        const size_t len = qvbuffer_get_length(p->input);
        if (len >= p->wm_read.high) {
            bufferevent_suspend_read_(p, BEV_SUSPEND_WATERMARK);
            return 0;
        }
        howmuch = static_cast<ssize_t>(p->wm_read.high - len);
    }
    const ssize_t readmax = bufferevent_get_read_max_(p);
    if (howmuch < 0 || howmuch > readmax)
        howmuch = readmax;
    return howmuch;
}

static void bufferevent_readcb(qvutil_socket_t fd, short event, void *arg)
{
    auto *bufev = static_cast<bufferevent *>(arg);
    auto *p = BEV_UPCAST(bufev);
    qv::StreamHold hold(bufev);
    if (event == QV_TIMEOUT) {
        report_direction_failure(bufev, QV_READ, BEV_WHAT_READING | BEV_WHAT_TIMEOUT);
        return;
    }
    ssize_t howmuch = read_amount(p);
    // A zero allowance waits for its refill; reading nothing must never
    // look like the end of the file.
    if (p->read_suspended || howmuch <= 0)
        return;
    if (howmuch > INT32_MAX)
        howmuch = INT32_MAX;

    qvbuffer_unfreeze(bufev->input, 0);
    const int res = qvbuffer_read(bufev->input, fd, static_cast<int>(howmuch));
    qvbuffer_freeze(bufev->input, 0);

    if (res > 0) {
        bufferevent_decrement_read_buckets_(p, res);
        bufferevent_trigger_nolock_(bufev, QV_READ, 0);
        return;
    }
    if (res == 0) {
        report_direction_failure(bufev, QV_READ, BEV_WHAT_READING | BEV_WHAT_EOF);
        return;
    }
    if (retry_later(errno))
        return;
    // The write handler settles a connect; it learns of the refusal here.
    if (errno == ECONNREFUSED) {
        p->connection_refused = 1;
        return;
    }
    report_direction_failure(bufev, QV_READ, BEV_WHAT_READING | BEV_WHAT_ERROR);
}

// Settles a connect in progress: false when the handler has nothing more
// to do (still waiting, failed, or writing is not wanted now).
static bool finish_connect(bufferevent *bufev, qvutil_socket_t fd)
{
    auto *p = BEV_UPCAST(bufev);
    int c = qvutil_socket_finished_connecting_(fd);
    // The socket's pending error is gone once connect() itself or a read
    // returned the refusal: only the flag remembers it.
    if (p->connection_refused) {
        p->connection_refused = 0;
        c = -1;
        errno = ECONNREFUSED;
    }
    if (c == 0)
        return false;
    p->connecting = 0;
    if (c < 0) {
        const int err = errno;
        event_del(&bufev->qv_write);
        event_del(&bufev->qv_read);
        errno = err;
        bufferevent_run_eventcb_(bufev, BEV_WHAT_ERROR, 0);
        return false;
    }
    bufferevent_socket_set_conn_address_fd_(bufev, fd);
    bufferevent_run_eventcb_(bufev, BEV_WHAT_CONNECTED, 0);
    if (!(bufev->enabled & QV_WRITE) || p->write_suspended) {
        event_del(&bufev->qv_write);
        return false;
    }
    return true;
}

static void bufferevent_writecb(qvutil_socket_t fd, short event, void *arg)
{
    auto *bufev = static_cast<bufferevent *>(arg);
    auto *p = BEV_UPCAST(bufev);
    qv::StreamHold hold(bufev);
    if (event == QV_TIMEOUT) {
        report_direction_failure(bufev, QV_WRITE, BEV_WHAT_WRITING | BEV_WHAT_TIMEOUT);
        return;
    }
    bool connected = false;
    if (p->connecting) {
        if (!finish_connect(bufev, fd))
            return;
        connected = true;
    }
    const ssize_t atmost = bufferevent_get_write_max_(p);
    if (p->write_suspended)
        return;

    int res = 0;
    if (qvbuffer_get_length(bufev->output)) {
        // A zero allowance writes nothing until its refill.
        if (atmost <= 0)
            return;
        qvbuffer_unfreeze(bufev->output, 1);
        res = qvbuffer_write_at_most(bufev->output, fd, atmost);
        qvbuffer_freeze(bufev->output, 1);
        if (res == -1 && retry_later(errno)) {
            if (qvbuffer_get_length(bufev->output) == 0)
                event_del(&bufev->qv_write);
            return;
        }
        if (res <= 0) {
            report_direction_failure(bufev, QV_WRITE,
                                     BEV_WHAT_WRITING | (res ? BEV_WHAT_ERROR : BEV_WHAT_EOF));
            return;
        }
        bufferevent_decrement_write_buckets_(p, res);
    }
    if (qvbuffer_get_length(bufev->output) == 0)
        event_del(&bufev->qv_write);
    // A bare connect reports CONNECTED, not a write.
    if (res || !connected)
        bufferevent_trigger_nolock_(bufev, QV_WRITE, 0);
}

// ---- Construction --------------------------------------------------------------------------

bufferevent *bufferevent_socket_new(event_base *base, qvutil_socket_t fd, int options)
{
    auto *p = mm_calloc_record<bufferevent_private>();
    if (!p)
        return nullptr;
    if (bufferevent_init_common_(p, base, &bufferevent_ops_socket, options) < 0) {
        event_mm_free_(p);
        return nullptr;
    }
    bufferevent *bufev = p;
    qvbuffer_set_flags(bufev->output, QVBUFFER_FLAG_DRAINS_TO_FD);
    assign_socket_events(bufev, fd);
    if (!qvbuffer_add_cb(bufev->output, bufferevent_socket_outbuf_cb, bufev)) {
        // NULL tells the caller the descriptor is still theirs to close.
        p->options &= ~BEV_OPT_CLOSE_ON_FREE;
        bufferevent_free(bufev);
        return nullptr;
    }
    qvbuffer_freeze(bufev->input, 0);
    qvbuffer_freeze(bufev->output, 1);
    return bufev;
}

bufferevent *bufferevent_new(qvutil_socket_t fd, bufferevent_data_cb readcb,
                             bufferevent_data_cb writecb, bufferevent_event_cb eventcb, void *cbarg)
{
    bufferevent *bufev = bufferevent_socket_new(nullptr, fd, 0);
    if (bufev)
        bufferevent_setcb(bufev, readcb, writecb, eventcb, cbarg);
    return bufev;
}

// ---- Connecting ------------------------------------------------------------------------------

int bufferevent_socket_connect(bufferevent *bev, const sockaddr *sa, int socklen)
{
    auto *p = BEV_UPCAST(bev);
    qv::StreamHold hold(bev);
    qvutil_socket_t fd = bufferevent_getfd(bev);
    bool made_here = false;
    if (fd < 0) {
        if (!sa)
            return -1;
        fd = qvutil_socket_(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        made_here = true;
    }
    int result = 0;
    if (sa) {
        result = qvutil_socket_connect_(&fd, sa, socklen);
        if (result < 0) {
            if (made_here)
                drop_connect_socket(bev, fd);
            return -1;
        }
    }
    // Whatever connect() answered, the write event settles it, even with
    // writing disabled: a stream that never watches for writability would
    // never report the outcome. A socket this call made goes again when
    // the events cannot be added.
    if (bufferevent_setfd(bev, fd) < 0 || bufferevent_ops_socket.enable(bev, QV_WRITE) < 0) {
        if (made_here)
            drop_connect_socket(bev, fd);
        return -1;
    }
    p->connecting = 1;
    if (result == 1) {
        // The program may write meanwhile.
        bufferevent_trigger_nolock_(bev, QV_WRITE, BEV_OPT_DEFER_CALLBACKS);
    } else if (result == 2) {
        // Refused at once: the socket keeps no error to find later, and a
        // closed socket need not poll writable, so the write handler is
        // run and told; it reports BEV_WHAT_ERROR with ECONNREFUSED.
        p->connection_refused = 1;
        event_active(&bev->qv_write, QV_WRITE, 1);
    }
    return 0;
}

static void bufferevent_connect_getaddrinfo_cb(int result, addrinfo *ai, void *arg)
{
    auto *bev = static_cast<bufferevent *>(arg);
    auto *p = BEV_UPCAST(bev);
    qvthread_acquire_lock_(p->lock);
    bufferevent_unsuspend_write_(bev, BEV_SUSPEND_LOOKUP);
    bufferevent_unsuspend_read_(bev, BEV_SUSPEND_LOOKUP);
    p->addrinfo_request = nullptr;
    p->dns_error = result;
    if (result == 0) {
        bufferevent_socket_set_conn_address_(bev, ai->ai_addr, ai->ai_addrlen);
        if (bufferevent_socket_connect(bev, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) < 0)
            bufferevent_run_eventcb_(bev, BEV_WHAT_ERROR, 0);
    } else if (result != QVUTIL_EAI_CANCELED) {
        bufferevent_run_eventcb_(bev, BEV_WHAT_ERROR, 0);
    }
    // The lookup's reference.
    bufferevent_decref_and_unlock_(bev);
    if (ai)
        qvutil_freeaddrinfo(ai);
}

int bufferevent_socket_connect_hostname_hints(bufferevent *bev, qvdns_base *dns_base,
                                              const addrinfo *hints_in, const char *hostname,
                                              int port)
{
    auto *p = BEV_UPCAST(bev);
    if (!hints_in)
        return -1;
    const int family = hints_in->ai_family;
    if ((family != AF_INET && family != AF_INET6 && family != AF_UNSPEC) || port < 1 ||
        port > 65535)
        return -1;
    char portbuf[10];
    qvutil_snprintf(portbuf, sizeof(portbuf), "%d", port);

    qv::StreamHold hold(bev);
    p->dns_error = 0;
    bufferevent_suspend_write_(bev, BEV_SUSPEND_LOOKUP);
    bufferevent_suspend_read_(bev, BEV_SUSPEND_LOOKUP);
    // Held until the lookup answers, so a freed stream waits for it.
    ++p->refcnt;
    gai_async_request *req = qvutil_getaddrinfo_async_(dns_base, hostname, portbuf, hints_in,
                                                       bufferevent_connect_getaddrinfo_cb, bev);
    // An answer given before the call returned has already cleared it.
    if (req)
        p->addrinfo_request = req;
    return 0;
}

int bufferevent_socket_connect_hostname(bufferevent *bev, qvdns_base *dns_base, int family,
                                        const char *hostname, int port)
{
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    return bufferevent_socket_connect_hostname_hints(bev, dns_base, &hints, hostname, port);
}

int bufferevent_socket_get_dns_error(bufferevent *bev)
{
    auto *p = BEV_UPCAST(bev);
    qv::LockGuard g(p->lock);
    return p->dns_error;
}

// ---- The kind's operations --------------------------------------------------------------------

static int be_socket_enable(bufferevent *bufev, short event)
{
    if ((event & QV_READ) && add_socket_event(bufev, &bufev->qv_read, &bufev->timeout_read) == -1)
        return -1;
    if ((event & QV_WRITE) &&
        add_socket_event(bufev, &bufev->qv_write, &bufev->timeout_write) == -1)
        return -1;
    return 0;
}

// A connect in progress keeps watching for writability.
static int be_socket_disable(bufferevent *bufev, short event)
{
    if ((event & QV_READ) && event_del(&bufev->qv_read) == -1)
        return -1;
    if ((event & QV_WRITE) && !BEV_UPCAST(bufev)->connecting && event_del(&bufev->qv_write) == -1)
        return -1;
    return 0;
}

static void be_socket_destruct(bufferevent *bufev)
{
    auto *p = BEV_UPCAST(bufev);
    QV_ASSERT(BEV_IS_SOCKET(bufev));
    const qvutil_socket_t fd = socket_fd(bufev);
    if ((p->options & BEV_OPT_CLOSE_ON_FREE) && fd >= 0)
        qvutil_closesocket(fd);
    qvutil_getaddrinfo_cancel_async_(p->addrinfo_request);
}

static int be_socket_flush(bufferevent *, short, enum bufferevent_flush_mode)
{
    return 0;
}

// -1 when an enabled direction cannot start watching the new descriptor:
// the stream would wait on it forever.
static int be_socket_setfd(bufferevent *bufev, qvutil_socket_t fd)
{
    auto *p = BEV_UPCAST(bufev);
    qv::LockGuard g(p->lock);
    event_del(&bufev->qv_read);
    event_del(&bufev->qv_write);
    qvbuffer_unfreeze(bufev->input, 0);
    qvbuffer_unfreeze(bufev->output, 1);
    assign_socket_events(bufev, fd);
    const int r = bufferevent_enable(bufev, bufev->enabled);
    qvutil_getaddrinfo_cancel_async_(p->addrinfo_request);
    return r;
}

static int be_socket_ctrl(bufferevent *bev, bufferevent_ctrl_op op, bufferevent_ctrl_data *data)
{
    switch (op) {
    case BEV_CTRL_SET_FD:
        return be_socket_setfd(bev, data->fd);
    case BEV_CTRL_GET_FD:
        data->fd = socket_fd(bev);
        return 0;
    case BEV_CTRL_GET_UNDERLYING:
    case BEV_CTRL_CANCEL_ALL:
    default:
        return -1;
    }
}

const bufferevent_ops bufferevent_ops_socket = {
    "socket",
    0,
    be_socket_enable,
    be_socket_disable,
    nullptr,
    be_socket_destruct,
    bufferevent_generic_adj_existing_timeouts_,
    be_socket_flush,
    be_socket_ctrl,
};
