// TLS streams: a stream whose output is encrypted and whose input is
// decrypted by a TLS library, on a socket of its own or as a filter over
// another stream. Every library operation goes through the backend's
// ssl_backend_ops; this file knows no TLS library.
//
// A TLS library may need to write before it can read on (a handshake
// message, a renegotiation) or to read before it can write on. The two
// blocked bits keep the other direction alive while that lasts, so the
// stop functions leave a direction running while the other waits on it.
#include "bufferevent_ssl-internal.h"

#include "core/log-internal.h"
#include "core/mm-internal.h"
#include "core/socket-internal.h"

namespace {

// Result bits of one read or write step.
constexpr int OP_MADE_PROGRESS = 1;
constexpr int OP_BLOCKED = 2;
constexpr int OP_ERR = 4;

// A read pass without a read high mark asks for this much.
constexpr ssize_t READ_DEFAULT = 4096;
// Reading done only to let a blocked write go on asks for this much.
constexpr ssize_t READ_TO_UNBLOCK_WRITE = 1024;

// Up to this many output extents are handed to the library per write step.
constexpr int WRITE_EXTENTS = 8;

constexpr uint64_t SSL_FLAGS_MASK = BUFFEREVENT_SSL_DIRTY_SHUTDOWN | BUFFEREVENT_SSL_BATCH_WRITE;

bufferevent_ssl_record *record_of(void *arg)
{
    return static_cast<bufferevent_ssl_record *>(static_cast<bufferevent *>(arg));
}

bool is_filter(const bufferevent_ssl_record *s) { return s->underlying != nullptr; }

bool handshaking(const bufferevent_ssl_record *s)
{
    return s->state == BUFFEREVENT_SSL_CONNECTING || s->state == BUFFEREVENT_SSL_ACCEPTING;
}

bool reading_suspended(const bufferevent_ssl_record *s) { return s->read_suspended != 0; }
bool writing_suspended(const bufferevent_ssl_record *s) { return s->write_suspended != 0; }

// The descriptor a socket-based stream watches: the one given, or, for -1,
// the one its events already watch.
qvutil_socket_t current_fd(bufferevent_ssl_record *s, qvutil_socket_t fd)
{
    if (fd < 0 && !is_filter(s) && event_initialized(&s->qv_read))
        fd = event_get_fd(&s->qv_read);
    return fd;
}

// An event on no descriptor never fires, yet once added it would keep the
// loop from ending: a socket-based stream without a socket yet adds none.
int add_socket_event(event *ev, const timeval *tv)
{
    if (event_get_fd(ev) < 0)
        return 0;
    return bufferevent_add_event_(ev, tv);
}

// ---- Starting and stopping the directions --------------------------------------------------

int start_reading(bufferevent_ssl_record *s)
{
    if (is_filter(s)) {
        bufferevent_unsuspend_read_(s->underlying, BEV_SUSPEND_FILTER_READ);
        return 0;
    }
    int r = add_socket_event(&s->qv_read, &s->timeout_read);
    if (r == 0 && s->read_blocked_on_write)
        r = add_socket_event(&s->qv_write, &s->timeout_write);
    return r;
}

int start_writing(bufferevent_ssl_record *s)
{
    if (is_filter(s)) {
        if (s->write_blocked_on_read)
            bufferevent_unsuspend_read_(s->underlying, BEV_SUSPEND_FILTER_READ);
        return 0;
    }
    int r = add_socket_event(&s->qv_write, &s->timeout_write);
    if (r == 0 && s->write_blocked_on_read)
        r = add_socket_event(&s->qv_read, &s->timeout_read);
    return r;
}

int set_read_blocked_on_write(bufferevent_ssl_record *s)
{
    if (!is_filter(s))
        bufferevent_ssl_stop_reading(s);
    s->read_blocked_on_write = 1;
    return start_writing(s);
}

int clear_read_blocked_on_write(bufferevent_ssl_record *s)
{
    s->read_blocked_on_write = 0;
    if (!(s->enabled & QV_WRITE))
        bufferevent_ssl_stop_writing(s);
    return (s->enabled & QV_READ) ? start_reading(s) : 0;
}

int set_write_blocked_on_read(bufferevent_ssl_record *s)
{
    if (!is_filter(s))
        bufferevent_ssl_stop_writing(s);
    s->write_blocked_on_read = 1;
    return start_reading(s);
}

int clear_write_blocked_on_read(bufferevent_ssl_record *s)
{
    s->write_blocked_on_read = 0;
    if (!(s->enabled & QV_READ))
        bufferevent_ssl_stop_reading(s);
    return (s->enabled & QV_WRITE) ? start_writing(s) : 0;
}

// The library's code for a failed operation, through its diagnostic hook.
int failure_code(bufferevent_ssl_record *s, int result)
{
    const int code = s->ssl_ops->get_error(s->ssl, result);
    s->ssl_ops->print_err(code);
    return code;
}

// ---- Read and write steps --------------------------------------------------------------------

ssize_t bytes_to_read(bufferevent_ssl_record *s)
{
    if (s->write_blocked_on_read || !(s->enabled & QV_READ) || reading_suspended(s))
        return 0;
    ssize_t n = READ_DEFAULT;
    if (s->wm_read.high) {
        const size_t len = qvbuffer_get_length(s->input);
        if (len >= s->wm_read.high)
            return 0;
        n = static_cast<ssize_t>(s->wm_read.high - len);
    }
    const ssize_t max = bufferevent_get_read_max_(s);
    return n < max ? n : max;
}

// Cuts extents down to limit bytes in all. Reserved room and peeked data
// come as whole chains, which may be longer than asked for: a read must
// stay within the high mark and the rate limit, and a retried write must
// repeat exactly its first length even when output joined the same chain
// since.
void clip_extents(qvbuffer_extent *v, int n, ssize_t limit)
{
    size_t left = static_cast<size_t>(limit);
    for (int i = 0; i < n; ++i) {
        if (v[i].iov_len > left)
            v[i].iov_len = left;
        left -= v[i].iov_len;
    }
}

// The output extents one write step hands over, at most atmost bytes; the
// number of extents, or -1.
int peek_output(bufferevent_ssl_record *s, ssize_t atmost, qvbuffer_extent *v)
{
    int n = qvbuffer_peek(s->output, atmost, nullptr, v, WRITE_EXTENTS);
    if (n < 0)
        return -1;
    if (n > WRITE_EXTENTS)
        n = WRITE_EXTENTS;
    clip_extents(v, n, atmost);
    return n;
}

// A fatal result of a read step. It is reported only once the bytes read
// before it in the same pass have reached the program: a peer's last data
// and its close-notify often arrive together, and a program that frees the
// stream on end of file would lose that data otherwise.
struct read_end {
    bool fatal = false;
    int code = 0;
    int result = 0;
};

void report_read_end(bufferevent_ssl_record *s, const read_end &end)
{
    if (end.fatal)
        s->ssl_ops->conn_closed(s, BEV_WHAT_READING, end.code, end.result);
}

int do_read(bufferevent_ssl_record *s, ssize_t n, read_end *end)
{
    if (reading_suspended(s))
        return 0;
    const ssize_t max = bufferevent_get_read_max_(s);
    if (n > max)
        n = max;
    if (n <= 0)
        return 0;
    qvbuffer_extent space[2];
    const int n_space = qvbuffer_reserve_space(s->input, n, space, 2);
    if (n_space < 0)
        return OP_ERR;
    clip_extents(space, n_space, n);
    const ssl_backend_ops *ops = s->ssl_ops;
    int result = 0;
    int filled = 0;
    for (int i = 0; i < n_space && !reading_suspended(s); ++i) {
        ops->clear_error();
        const int r = ops->read(s->ssl, space[i].iov_base, space[i].iov_len);
        if (r > 0) {
            // Counted before anything can fail: the library has handed
            // these bytes over and will not produce them again.
            result |= OP_MADE_PROGRESS;
            space[i].iov_len = static_cast<size_t>(r);
            filled = i + 1;
            ops->decrement_buckets(s);
            if (s->read_blocked_on_write && clear_read_blocked_on_write(s) < 0) {
                result |= OP_ERR;
                break;
            }
            continue;
        }
        const int code = failure_code(s, r);
        if (ops->err_is_want_read(code)) {
            if (s->read_blocked_on_write && clear_read_blocked_on_write(s) < 0)
                result |= OP_ERR;
        } else if (ops->err_is_want_write(code)) {
            if (!s->read_blocked_on_write && set_read_blocked_on_write(s) < 0)
                result |= OP_ERR;
        } else {
            *end = {true, code, r};
        }
        result |= OP_BLOCKED;
        break;
    }
    if (filled) {
        if (qvbuffer_commit_space(s->input, space, filled) < 0)
            result |= OP_ERR;
        if (is_filter(s))
            bufferevent_reset_generic_read_timeout_(s);
    }
    return result;
}

int do_write(bufferevent_ssl_record *s)
{
    const ssize_t atmost = s->last_write > 0 ? s->last_write : bufferevent_get_write_max_(s);
    if (atmost <= 0)
        return 0;
    if (s->flags & BUFFEREVENT_SSL_BATCH_WRITE)
        qvbuffer_pullup(s->output, -1);
    qvbuffer_extent v[WRITE_EXTENTS];
    const int n = peek_output(s, atmost, v);
    if (n < 0)
        return OP_ERR;
    const ssl_backend_ops *ops = s->ssl_ops;
    int result = 0;
    size_t written = 0;
    for (int i = 0; i < n && !writing_suspended(s); ++i) {
        if (!v[i].iov_len)
            continue;
        ops->clear_error();
        const int r = ops->write(s->ssl, v[i].iov_base, v[i].iov_len);
        if (r > 0) {
            // Counted before anything can fail: the library took these
            // bytes, and sending them again would corrupt the stream.
            result |= OP_MADE_PROGRESS;
            written += static_cast<size_t>(r);
            s->last_write = -1;
            ops->decrement_buckets(s);
            if (s->write_blocked_on_read && clear_write_blocked_on_read(s) < 0) {
                result |= OP_ERR;
                break;
            }
            // The rest of a partly taken extent goes first next time;
            // writing the next extent now would send bytes out of order.
            if (static_cast<size_t>(r) < v[i].iov_len)
                break;
            continue;
        }
        const int code = failure_code(s, r);
        if (ops->err_is_want_write(code)) {
            if (s->write_blocked_on_read && clear_write_blocked_on_read(s) < 0)
                result |= OP_ERR;
            s->last_write = static_cast<ssize_t>(v[i].iov_len);
        } else if (ops->err_is_want_read(code)) {
            if (!s->write_blocked_on_read && set_write_blocked_on_read(s) < 0)
                result |= OP_ERR;
            s->last_write = static_cast<ssize_t>(v[i].iov_len);
        } else {
            ops->conn_closed(s, BEV_WHAT_WRITING, code, r);
            s->last_write = -1;
        }
        result |= OP_BLOCKED;
        break;
    }
    if (written) {
        if (qvbuffer_drain(s->output, written) < 0)
            result |= OP_ERR;
        if (is_filter(s))
            bufferevent_reset_generic_write_timeout_(s);
        bufferevent_trigger_nolock_(s, QV_WRITE, BEV_OPT_DEFER_CALLBACKS);
    }
    return result;
}

// A step that neither made progress nor blocked would only repeat itself.
bool step_goes_on(int result) { return result == OP_MADE_PROGRESS; }

// ---- Read and write passes -------------------------------------------------------------------

void consider_reading(bufferevent_ssl_record *s)
{
    while (s->write_blocked_on_read && step_goes_on(do_write(s))) {
    }
    if (s->write_blocked_on_read)
        return;
    int all = 0;
    read_end end;
    for (ssize_t n = bytes_to_read(s); n > 0;) {
        const int r = do_read(s, n, &end);
        all |= r;
        if (!step_goes_on(r) || reading_suspended(s))
            break;
        n = s->ssl_ops->pending(s->ssl);
        // A filter's data may wait in the underlying input rather than in
        // the library.
        if (!n && is_filter(s))
            n = bytes_to_read(s);
    }
    if (all & OP_MADE_PROGRESS)
        bufferevent_trigger_nolock_(s, QV_READ, 0);
    report_read_end(s, end);
    if (!is_filter(s) && (reading_suspended(s) || !(s->enabled & QV_READ)))
        event_del(&s->qv_read);
}

// The underlying stream takes more ciphertext only below its write high
// mark.
bool underlying_has_room(const bufferevent_ssl_record *s)
{
    const bufferevent *u = s->underlying;
    return !u || !u->wm_write.high || qvbuffer_get_length(u->output) < u->wm_write.high;
}

void consider_writing(bufferevent_ssl_record *s)
{
    while (s->read_blocked_on_write) {
        read_end end;
        const int r = do_read(s, READ_TO_UNBLOCK_WRITE, &end);
        if (r & OP_MADE_PROGRESS)
            bufferevent_trigger_nolock_(s, QV_READ, 0);
        report_read_end(s, end);
        if (!step_goes_on(r))
            break;
    }
    if (s->read_blocked_on_write)
        return;
    while ((s->enabled & QV_WRITE) && !writing_suspended(s) && qvbuffer_get_length(s->output) &&
           underlying_has_room(s)) {
        if (!step_goes_on(do_write(s)))
            break;
    }
    if (!is_filter(s) &&
        (!qvbuffer_get_length(s->output) || writing_suspended(s) || !(s->enabled & QV_WRITE)))
        event_del(&s->qv_write);
}

// ---- Callbacks by state --------------------------------------------------------------------

int do_handshake(bufferevent_ssl_record *s);
void be_ssl_handshakecb(bufferevent *, void *arg);
void be_ssl_readcb(bufferevent *, void *arg);
void be_ssl_writecb(bufferevent *, void *arg);
void be_ssl_eventcb(bufferevent *, short what, void *arg);
void be_ssl_handshakeeventcb(qvutil_socket_t fd, short what, void *arg);
void be_ssl_readeventcb(qvutil_socket_t fd, short what, void *arg);
void be_ssl_writeeventcb(qvutil_socket_t fd, short what, void *arg);

void assign_socket_events(bufferevent_ssl_record *s, qvutil_socket_t fd, event_callback_fn readcb,
                          event_callback_fn writecb)
{
    event_assign(&s->qv_read, s->qv_base, fd, QV_READ | QV_PERSIST | QV_FINALIZE, readcb, s);
    event_assign(&s->qv_write, s->qv_base, fd, QV_WRITE | QV_PERSIST | QV_FINALIZE, writecb, s);
}

int set_handshake_callbacks(bufferevent_ssl_record *s, qvutil_socket_t fd)
{
    if (is_filter(s)) {
        bufferevent_setcb(s->underlying, be_ssl_handshakecb, be_ssl_handshakecb, be_ssl_eventcb, s);
        if (fd < 0)
            return 0;
        if (bufferevent_setfd(s->underlying, fd))
            return -1;
        return do_handshake(s);
    }
    if (event_initialized(&s->qv_read)) {
        event_del(&s->qv_read);
        event_del(&s->qv_write);
    }
    assign_socket_events(s, fd, be_ssl_handshakeeventcb, be_ssl_handshakeeventcb);
    if (fd >= 0)
        bufferevent_enable(s, s->enabled);
    return 0;
}

int set_open_callbacks(bufferevent_ssl_record *s, qvutil_socket_t fd)
{
    if (is_filter(s)) {
        bufferevent_setcb(s->underlying, be_ssl_readcb, be_ssl_writecb, be_ssl_eventcb, s);
        return 0;
    }
    bool read_pending = false;
    bool write_pending = false;
    if (event_initialized(&s->qv_read)) {
        read_pending = event_pending(&s->qv_read, QV_READ, nullptr);
        write_pending = event_pending(&s->qv_write, QV_WRITE, nullptr);
        event_del(&s->qv_read);
        event_del(&s->qv_write);
    }
    assign_socket_events(s, fd, be_ssl_readeventcb, be_ssl_writeeventcb);
    int r = 0;
    if (read_pending && add_socket_event(&s->qv_read, &s->timeout_read) < 0)
        r = -1;
    if (write_pending && add_socket_event(&s->qv_write, &s->timeout_write) < 0)
        r = -1;
    return r;
}

int set_state(bufferevent_ssl_record *s, int state, qvutil_socket_t fd)
{
    const ssl_backend_ops *ops = s->ssl_ops;
    s->state = static_cast<unsigned>(state);
    switch (state) {
    case BUFFEREVENT_SSL_ACCEPTING:
        if (!ops->clear(s->ssl))
            return -1;
        ops->set_accept_state(s->ssl);
        return set_handshake_callbacks(s, fd) < 0 ? -1 : 0;
    case BUFFEREVENT_SSL_CONNECTING:
        if (!ops->clear(s->ssl))
            return -1;
        ops->set_connect_state(s->ssl);
        return set_handshake_callbacks(s, fd) < 0 ? -1 : 0;
    case BUFFEREVENT_SSL_OPEN:
        return set_open_callbacks(s, fd) < 0 ? -1 : 0;
    default:
        return -1;
    }
}

int do_handshake(bufferevent_ssl_record *s)
{
    if (!handshaking(s))
        QV_ASSERT_TEXT(false, "0");
    const ssl_backend_ops *ops = s->ssl_ops;
    ops->clear_error();
    const int r = ops->handshake(s->ssl);
    ops->decrement_buckets(s);
    if (ops->err_is_ok(r)) {
        s->state = BUFFEREVENT_SSL_OPEN;
        set_open_callbacks(s, event_get_fd(&s->qv_read));
        bufferevent_enable(s, s->enabled);
        bufferevent_run_eventcb_(s, BEV_WHAT_CONNECTED, 0);
        return 1;
    }
    const int code = failure_code(s, r);
    if (ops->err_is_want_write(code)) {
        bufferevent_ssl_stop_reading(s);
        return start_writing(s);
    }
    if (ops->err_is_want_read(code)) {
        bufferevent_ssl_stop_writing(s);
        return start_reading(s);
    }
    ops->conn_closed(s, BEV_WHAT_READING, code, r);
    return -1;
}

// ---- Event handlers (socket-based) ----------------------------------------------------------

void be_ssl_handshakeeventcb(qvutil_socket_t fd, short what, void *arg)
{
    auto *s = record_of(arg);
    qv::StreamHold hold(s);
    if (what & QV_TIMEOUT)
        bufferevent_run_eventcb_(s, BEV_WHAT_TIMEOUT, 0);
    else if (qvutil_socket_finished_connecting_(fd) < 0)
        bufferevent_run_eventcb_(s, BEV_WHAT_ERROR, 0);
    else
        do_handshake(s);
}

void be_ssl_readeventcb(qvutil_socket_t, short what, void *arg)
{
    auto *s = record_of(arg);
    qv::StreamHold hold(s);
    if (what == QV_TIMEOUT)
        bufferevent_run_eventcb_(s, BEV_WHAT_TIMEOUT | BEV_WHAT_READING, 0);
    else
        consider_reading(s);
}

void be_ssl_writeeventcb(qvutil_socket_t, short what, void *arg)
{
    auto *s = record_of(arg);
    qv::StreamHold hold(s);
    if (what == QV_TIMEOUT)
        bufferevent_run_eventcb_(s, BEV_WHAT_TIMEOUT | BEV_WHAT_WRITING, 0);
    else
        consider_writing(s);
}

// ---- Underlying stream callbacks (filter) ---------------------------------------------------

void be_ssl_handshakecb(bufferevent *, void *arg)
{
    auto *s = record_of(arg);
    qv::StreamHold hold(s);
    do_handshake(s);
}

void be_ssl_readcb(bufferevent *, void *arg)
{
    auto *s = record_of(arg);
    qv::StreamHold hold(s);
    consider_reading(s);
}

void be_ssl_writecb(bufferevent *, void *arg)
{
    auto *s = record_of(arg);
    qv::StreamHold hold(s);
    consider_writing(s);
}

void be_ssl_eventcb(bufferevent *, short what, void *arg)
{
    auto *s = record_of(arg);
    qv::StreamHold hold(s);
    short event = 0;
    if (what & BEV_WHAT_EOF)
        event = (s->flags & BUFFEREVENT_SSL_DIRTY_SHUTDOWN) ? BEV_WHAT_EOF : BEV_WHAT_ERROR;
    else if (what & (BEV_WHAT_TIMEOUT | BEV_WHAT_ERROR))
        event = what;
    if (event)
        bufferevent_run_eventcb_(s, event, 0);
}

// ---- Output callback -----------------------------------------------------------------------

void be_ssl_outbuf_cb(qvbuffer *, const qvbuffer_cb_info *info, void *arg)
{
    auto *s = record_of(arg);
    if (!info->n_added || s->state != BUFFEREVENT_SSL_OPEN)
        return;
    if (is_filter(s)) {
        if (info->orig_size == 0)
            bufferevent_reset_generic_write_timeout_(s);
        qv::StreamHold hold(s);
        consider_writing(s);
    } else if (info->orig_size == 0) {
        add_socket_event(&s->qv_write, &s->timeout_write);
    }
}

// ---- Stream operations -----------------------------------------------------------------------

// An underlying socket stream made before its socket: a handshake begun on
// it would be begun again, from the start, when the descriptor is set, and
// the peer would get two hellos.
bool underlying_awaits_socket(const bufferevent_ssl_record *s)
{
    bufferevent *u = s->underlying;
    bufferevent_ctrl_data d{};
    return u->be_ops->ctrl && u->be_ops->ctrl(u, BEV_CTRL_GET_FD, &d) == 0 && d.fd < 0;
}

int be_ssl_enable(bufferevent *bev, short events)
{
    auto *s = record_of(bev);
    int r = 0;
    if ((events & QV_READ) && start_reading(s) < 0)
        r = -1;
    if ((events & QV_WRITE) && start_writing(s) < 0)
        r = -1;
    if (is_filter(s)) {
        if (events & QV_READ)
            bufferevent_reset_generic_read_timeout_(bev);
        if (events & QV_WRITE)
            bufferevent_reset_generic_write_timeout_(bev);
        if (handshaking(s) && underlying_awaits_socket(s))
            return r;
        if (events & QV_READ)
            consider_reading(s);
        if (events & QV_WRITE)
            consider_writing(s);
    }
    return r;
}

int be_ssl_disable(bufferevent *bev, short events)
{
    auto *s = record_of(bev);
    if (events & QV_READ)
        bufferevent_ssl_stop_reading(s);
    if (events & QV_WRITE)
        bufferevent_ssl_stop_writing(s);
    if (is_filter(s)) {
        if (events & QV_READ)
            bufferevent_del_generic_read_timeout_(bev);
        if (events & QV_WRITE)
            bufferevent_del_generic_write_timeout_(bev);
    }
    return 0;
}

void be_ssl_unlink(bufferevent *bev)
{
    auto *s = record_of(bev);
    if (s->underlying)
        bufferevent_unlink_underlying_(s->underlying, s->options, be_ssl_eventcb);
}

void be_ssl_destruct(bufferevent *bev)
{
    auto *s = record_of(bev);
    if (s->outbuf_cb)
        qvbuffer_remove_cb_entry(bev->output, s->outbuf_cb);
    // Without a context (a constructor that failed) there is no transport
    // to ask for its socket.
    if (!s->ssl)
        return;
    if ((s->options & BEV_OPT_CLOSE_ON_FREE) && !is_filter(s)) {
        const qvutil_socket_t fd = s->ssl_ops->get_fd(s);
        if (fd >= 0)
            qvutil_closesocket(fd);
    }
    s->ssl_ops->free(s->ssl, s->options);
    s->ssl = nullptr;
}

int be_ssl_adj_timeouts(bufferevent *bev)
{
    return is_filter(record_of(bev)) ? bufferevent_generic_adj_timeouts_(bev)
                                     : bufferevent_generic_adj_existing_timeouts_(bev);
}

int be_ssl_flush(bufferevent *, short, enum bufferevent_flush_mode) { return 0; }

int be_ssl_ctrl(bufferevent *bev, bufferevent_ctrl_op op, bufferevent_ctrl_data *data)
{
    auto *s = record_of(bev);
    switch (op) {
    case BEV_CTRL_SET_FD: {
        const int r = s->ssl_ops->bio_set_fd(s, data->fd);
        if (r)
            return r;
        return set_state(s, s->old_state, data->fd);
    }
    case BEV_CTRL_GET_FD:
        data->fd = event_get_fd(is_filter(s) ? &s->underlying->qv_read : &s->qv_read);
        return 0;
    case BEV_CTRL_GET_UNDERLYING:
        data->ptr = s->underlying;
        return 0;
    case BEV_CTRL_CANCEL_ALL:
    default:
        return -1;
    }
}

// The failure path of the constructor. A context made from the session
// is released with it only when the stream owns the session; a session
// never wrapped goes back through free_raw on the same condition.
bufferevent *abandon(bufferevent_ssl_record *s, void *raw, int options,
                     const ssl_backend_ops *ops)
{
    const bool owns_session = (options & BEV_OPT_CLOSE_ON_FREE) != 0;
    if (!s) {
        if (owns_session && raw)
            ops->free_raw(raw);
        return nullptr;
    }
    if (s->ssl && owns_session) {
        ops->free(s->ssl, options);
        s->ssl = nullptr;
    } else if (!s->ssl && owns_session && raw) {
        ops->free_raw(raw);
    }
    bufferevent_free(s);
    return nullptr;
}

}  // namespace

const bufferevent_ops bufferevent_ops_ssl = {
    "ssl",
    0,
    be_ssl_enable,
    be_ssl_disable,
    be_ssl_unlink,
    be_ssl_destruct,
    be_ssl_adj_timeouts,
    be_ssl_flush,
    be_ssl_ctrl,
};

// ---- Construction ---------------------------------------------------------------------------

bufferevent *bufferevent_ssl_new_impl(event_base *base, bufferevent *underlying, qvutil_socket_t fd,
                                      void *ssl, enum bufferevent_ssl_state state, int options,
                                      const ssl_backend_ops *ops)
{
    if (underlying && fd >= 0)
        return abandon(nullptr, ssl, options, ops);
    auto *s = mm_calloc_record<bufferevent_ssl_record>();
    if (!s)
        return abandon(nullptr, ssl, options, ops);
    if (bufferevent_init_common_(s, base, &bufferevent_ops_ssl, options & ~BEV_OPT_WITH_LOCK) < 0) {
        event_mm_free_(s);
        return abandon(nullptr, ssl, options, ops);
    }
    // The finalizer of a stream freed on a failure below finalizes both
    // events, so they are assigned before anything can fail; the state
    // gives them their handlers and descriptor.
    if (underlying)
        bufferevent_init_generic_timeout_cbs_(s);
    else
        assign_socket_events(s, -1, be_ssl_readeventcb, be_ssl_writeeventcb);
    s->ssl_ops = ops;
    s->last_write = -1;
    s->ssl = ops->init(ssl);
    if (!s->ssl)
        return abandon(s, ssl, options, ops);
    // The reference is taken with the pointer: the finalizer drops it
    // whenever the stream names an underlying stream.
    if (underlying) {
        s->underlying = underlying;
        bufferevent_incref(underlying);
    }
    s->outbuf_cb = qvbuffer_add_cb(s->output, be_ssl_outbuf_cb, s);
    if (!s->outbuf_cb)
        return abandon(s, ssl, options, ops);
    // The underlying stream's callbacks run under its lock and touch this
    // stream: the two share one lock when either has one.
    if (((options & BEV_OPT_WITH_LOCK) || (underlying && BEV_UPCAST(underlying)->lock)) &&
        bufferevent_enable_locking_(s, nullptr) < 0)
        return abandon(s, ssl, options, ops);
    s->old_state = state;
    ops->init_bio_counts(s);
    if (set_state(s, state, current_fd(s, fd)) < 0)
        return abandon(s, ssl, options, ops);
    if (underlying) {
        bufferevent_setwatermark(underlying, QV_READ, 0, 0);
        bufferevent_enable(underlying, QV_READ | QV_WRITE);
        if (state == BUFFEREVENT_SSL_OPEN)
            bufferevent_suspend_read_(underlying, BEV_SUSPEND_FILTER_READ);
    }
    return s;
}

// ---- Accessors -------------------------------------------------------------------------------

bufferevent_ssl_record *bufferevent_ssl_upcast(bufferevent *bev)
{
    return BEV_IS_SSL(bev) ? static_cast<bufferevent_ssl_record *>(bev) : nullptr;
}

bufferevent_ssl_record *bufferevent_ssl_upcast_backend(bufferevent *bev, const ssl_backend_ops *ops)
{
    bufferevent_ssl_record *s = bev ? bufferevent_ssl_upcast(bev) : nullptr;
    return s && s->ssl_ops == ops ? s : nullptr;
}

void bufferevent_ssl_put_error(bufferevent_ssl_record *s, uint32_t code)
{
    if (s->n_errors >= BUFFEREVENT_SSL_MAX_ERRORS)
        return;
    s->errors[s->n_errors] = code;
    s->n_errors = s->n_errors + 1;
}

void bufferevent_ssl_stop_reading(bufferevent_ssl_record *s)
{
    if (s->write_blocked_on_read)
        return;
    if (is_filter(s))
        bufferevent_suspend_read_(s->underlying, BEV_SUSPEND_FILTER_READ);
    else
        event_del(&s->qv_read);
}

void bufferevent_ssl_stop_writing(bufferevent_ssl_record *s)
{
    if (s->read_blocked_on_write)
        return;
    // A filter's reading is lifted, not left as it was: the underlying
    // stream carries the handshake both ways.
    if (is_filter(s))
        bufferevent_unsuspend_read_(s->underlying, BEV_SUSPEND_FILTER_READ);
    else
        event_del(&s->qv_write);
}

void bufferevent_ssl_report_closed(bufferevent_ssl_record *s, short what)
{
    bufferevent_ssl_stop_reading(s);
    bufferevent_ssl_stop_writing(s);
    bufferevent_run_eventcb_(s, what, 0);
}

int bufferevent_ssl_renegotiate_impl(bufferevent *bev)
{
    bufferevent_ssl_record *s = bufferevent_ssl_upcast(bev);
    if (!s)
        return -1;
    qv::StreamHold hold(bev);
    if (s->ssl_ops->renegotiate(s->ssl) < 0)
        return -1;
    s->state = BUFFEREVENT_SSL_CONNECTING;
    if (set_handshake_callbacks(s, current_fd(s, -1)) < 0)
        return -1;
    // A filter steps at once too: the library sends nothing before its
    // next step, so waiting for an underlying callback could wait on a
    // silent peer for ever.
    return do_handshake(s);
}

uint32_t bufferevent_get_ssl_error(bufferevent *bev)
{
    bufferevent_ssl_record *s = bufferevent_ssl_upcast(bev);
    if (!s)
        return 0;
    qv::LockGuard g(s->lock);
    if (!s->n_errors)
        return 0;
    s->n_errors = s->n_errors - 1;
    return s->errors[s->n_errors];
}

uint64_t bufferevent_ssl_get_flags(bufferevent *bev)
{
    bufferevent_ssl_record *s = bufferevent_ssl_upcast(bev);
    if (!s)
        return UINT64_MAX;
    qv::LockGuard g(s->lock);
    return s->flags;
}

namespace {

uint64_t change_flags(bufferevent *bev, uint64_t flags, bool set)
{
    flags &= SSL_FLAGS_MASK;
    if (!flags)
        return UINT64_MAX;
    bufferevent_ssl_record *s = bufferevent_ssl_upcast(bev);
    if (!s)
        return UINT64_MAX;
    qv::LockGuard g(s->lock);
    const uint64_t old = s->flags;
    s->flags = set ? old | flags : old & ~flags;
    return old;
}

}  // namespace

uint64_t bufferevent_ssl_set_flags(bufferevent *bev, uint64_t flags)
{
    return change_flags(bev, flags, true);
}

uint64_t bufferevent_ssl_clear_flags(bufferevent *bev, uint64_t flags)
{
    return change_flags(bev, flags, false);
}

int bufferevent_ssl_get_allow_dirty_shutdown(bufferevent *bev)
{
    bufferevent_ssl_record *s = bufferevent_ssl_upcast(bev);
    if (!s)
        return -1;
    qv::LockGuard g(s->lock);
    return (s->flags & BUFFEREVENT_SSL_DIRTY_SHUTDOWN) ? 1 : 0;
}

void bufferevent_ssl_set_allow_dirty_shutdown(bufferevent *bev, int allow_dirty_shutdown)
{
    bufferevent_ssl_record *s = bufferevent_ssl_upcast(bev);
    if (!s)
        return;
    qv::LockGuard g(s->lock);
    if (allow_dirty_shutdown)
        s->flags |= BUFFEREVENT_SSL_DIRTY_SHUTDOWN;
    else
        s->flags &= ~static_cast<uint64_t>(BUFFEREVENT_SSL_DIRTY_SHUTDOWN);
}
