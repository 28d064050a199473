// HTTP/1.x connections: construction and settings, the request queue of
// which only the first request is on the wire, connecting with a doubling
// retry delay, the stream callbacks that drive the state machine, and the
// end of every exchange, completed, failed or cancelled.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "buffers/bufferevent-internal.h"
#include "core/log-internal.h"
#include "core/mm-internal.h"
#include "corvane/bufferevent.h"
#include "corvane/event.h"
#include "http-internal.h"
#include "server-internal.h"

namespace {

// Applies to reading and writing separately, and is what a null timeval passed to
// qvhttp_connection_set_timeout_tv brings back.
constexpr timeval kDefaultTimeout = {50, 0};
constexpr timeval kDefaultConnectTimeout = {45, 0};
constexpr timeval kDefaultRetryDelay = {2, 0};
constexpr time_t kMaxRetrySeconds = 3600;
// sun_path holds 108 bytes, its NUL included.
constexpr size_t kMaxUnixPathLength = sizeof(sockaddr_un::sun_path) - 1;

// The bits a program may pass to qvhttp_connection_set_flags. The other bits in the same word
// record the connection's role, its progress and settings made through other calls, so they must
// not be writable from there.
constexpr uint32_t kPublicFlags = QVHTTP_CON_REUSE_CONNECTED_ADDR | QVHTTP_CON_READ_ON_WRITE_ERROR;

// The first request in the queue is the one on the wire, or the next to go there. Null when the
// queue is empty, which the draining loops use as their end and the stream callbacks have to check
// for.
qvhttp_request *current_request(qvhttp_connection *qvcon)
{
    return qvcon->requests.first;
}

qvbuffer *stream_input(qvhttp_connection *qvcon)
{
    return bufferevent_get_input(qvcon->stream);
}

// A null readcb leaves arriving input in the buffer unparsed, which is how the writing phase holds
// back an early response. The write and error callbacks stay in place in both phases.
void install_callbacks(qvhttp_connection *qvcon, bufferevent_data_cb readcb)
{
    bufferevent_setcb(qvcon->stream, readcb, qvhttp_write_cb, qvhttp_error_cb, qvcon);
}

void apply_timeouts(qvhttp_connection *qvcon)
{
    bufferevent_set_timeouts(qvcon->stream, &qvcon->timeout_read, &qvcon->timeout_write);
}

// A connection made without an event base has nothing scheduled and no base to cancel on, hence
// the test.
void cancel_read_more(qvhttp_connection *qvcon)
{
    if (qvcon->base)
        event_deferred_cancel(qvcon->base, &qvcon->read_more);
}

// The connection record starts zeroed and retry_event is first assigned in
// qvhttp_connection_cb_cleanup, so a connection that never failed to connect has an event that
// must not be queried. The initialized test has to come first.
bool retry_pending(const qvhttp_connection *qvcon)
{
    return event_initialized(&qvcon->retry_event) &&
           event_pending(&qvcon->retry_event, QV_TIMEOUT, nullptr);
}

void stop_retrying(qvhttp_connection *qvcon)
{
    if (event_initialized(&qvcon->retry_event))
        event_del(&qvcon->retry_event);
}

// Restricted to client connections: a server connection never counts here, even with the
// free-on-completion flag set.
bool frees_when_done(const qvhttp_connection *qvcon)
{
    return (qvcon->flags & QVHTTP_CON_OUTGOING) && (qvcon->flags & QVHTTP_CON_FREE_ON_COMPLETION);
}

char *copy_text(const char *text)
{
    return text ? event_mm_strdup_(text) : nullptr;
}

// A connection whose peer text (host or local socket path) goes into
// field. The text is copied first: once the connection exists it owns
// the stream, and a failure after that would free the caller's stream
// behind its back.
qvhttp_connection *new_with_peer(event_base *base, bufferevent *stream, const char *text,
                                 char *qvhttp_connection::*field, const char *caller)
{
    char *copy = copy_text(text);
    if (text && !copy) {
        event_warn("%s: strdup failed", caller);
        return nullptr;
    }
    qvhttp_connection *qvcon = qvhttp_connection_new_(base, stream);
    // With a stream passed in, qvhttp_connection_new_ can fail only at its allocation, before it
    // touches the stream, so the stream still belongs to the caller here and just the copied text
    // is released.
    if (!qvcon) {
        event_mm_free_(copy);
        return nullptr;
    }
    qvcon->*field = copy;
    return qvcon;
}

// A request a failure or completion has taken off its connection goes
// once the program's callbacks on it have returned, unless it is the
// program's own or a callback up the stack is still using it.
void release_detached(qvhttp_request *req)
{
    if (req->flags & QVHTTP_REQ_NEEDS_FREE)
        qvhttp_request_free(req);
    else
        qvhttp_request_free_auto(req);
}

void run_done_cb(qvhttp_request *req, qvhttp_request *with)
{
    if (req->done_cb)
        qvhttp_guarded_callback_(req, [&] { req->done_cb(with, req->cb_arg); });
}

// ---- Connecting ----------------------------------------------------------------

void qvhttp_connection_cb(bufferevent *bev, short what, void *arg);
void qvhttp_connection_retry(qvutil_socket_t fd, short what, void *arg);

// Picks the target in order: the address of the last connect if reuse was asked for and it is an
// IP address, then the local socket path, then a host name lookup. Before the first connect the
// stored address is of neither IP family, so a connection with reuse set still starts with the
// lookup.
int start_connect(qvhttp_connection *qvcon)
{
    const sockaddr *last = bufferevent_socket_get_conn_address_(qvcon->stream);
    if ((qvcon->flags & QVHTTP_CON_REUSE_CONNECTED_ADDR) &&
        (last->sa_family == AF_INET || last->sa_family == AF_INET6)) {
        int length = last->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        return bufferevent_socket_connect(qvcon->stream, last, length);
    }
    if (qvcon->unixsocket) {
        // Zeroed first because the memcpy leaves out the terminating NUL. The constructor refused
        // paths over 107 bytes, so at least one zero byte always follows the path in the 108-byte
        // field.
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::memcpy(sun.sun_path, qvcon->unixsocket, std::strlen(qvcon->unixsocket));
        return bufferevent_socket_connect(qvcon->stream, reinterpret_cast<sockaddr *>(&sun),
                                          sizeof(sun));
    }
    return bufferevent_socket_connect_hostname(qvcon->stream, qvcon->dns_base, qvcon->family,
                                               qvcon->address, qvcon->port);
}

// True when there is nothing to bind, so the caller reads false purely as a failure. A bind port
// of 0 together with a null address means no local end was chosen.
bool bind_local_address(qvhttp_connection *qvcon)
{
    if (!qvcon->bind_address && qvcon->bind_port == 0)
        return true;
    qvutil_socket_t fd = qvhttp_bind_socket_fd(qvcon->bind_address, qvcon->bind_port, 0);
    if (fd == -1)
        return false;
    // Once this succeeds the stream has the descriptor; when it fails nobody else has it, so it is
    // closed here.
    if (bufferevent_replacefd(qvcon->stream, fd) < 0) {
        close(fd);
        return false;
    }
    return true;
}

// Every queued request fails with its done callback, which gets the
// request itself. Requests the callbacks queue meanwhile wait for a
// connect of their own.
void give_up(qvhttp_connection *qvcon)
{
    qvhttp_request_queue failed;
    failed.init();
    // The whole queue moves to a separate list before the first callback runs. If the callbacks
    // ran while the queue was being emptied, a program that queues a new request from its done
    // callback would have that one failed too, and could keep this loop going forever.
    while (qvhttp_request *req = current_request(qvcon)) {
        qvcon->requests.remove(req);
        failed.push_back(req);
    }
    while (qvhttp_request *req = failed.first) {
        failed.remove(req);
        req->qvcon = nullptr;
        run_done_cb(req, req);
        release_detached(req);
    }
    // A callback may have queued a new request, in which case the connection is still needed even
    // though the program asked for it to go on completion.
    if (qvcon->requests.empty() && (qvcon->flags & QVHTTP_CON_FREE_ON_COMPLETION))
        qvhttp_connection_free(qvcon);
}

// After a refused, timed-out or unstartable connect.
void qvhttp_connection_cb_cleanup(qvhttp_connection *qvcon)
{
    QV_ASSERT_TEXT(qvcon->flags & QVHTTP_CON_OUTGOING, "qvcon->flags & QVHTTP_CON_OUTGOING");
    qvhttp_connection_reset_(qvcon, 1);
    // A negative retry_max retries without end. Otherwise it counts the connects after the first:
    // with retry_max 2, the failures at counts 0 and 1 arm the timer and the one at count 2 gives
    // up, so three connects were tried. The zero a new connection starts with gives up on the
    // first failure.
    if (qvcon->retry_max >= 0 && qvcon->retry_count >= qvcon->retry_max) {
        give_up(qvcon);
        return;
    }
    // Computed before the count goes up, so the first retry waits the plain initial delay. With
    // the default of 2 seconds the waits are 2, 4, 8 and so on.
    timeval delay = qvhttp_connection_retry_delay_(qvcon);
    event_assign(&qvcon->retry_event, qvcon->base, -1, 0, qvhttp_connection_retry, qvcon);
    event_add(&qvcon->retry_event, &delay);
    ++qvcon->retry_count;
}

// Connects again for the requests still queued, unless the retry timer
// will; a connect that cannot even start counts as a failed one, so the
// requests are not left waiting for nothing.
void connect_for_waiting(qvhttp_connection *qvcon)
{
    if (retry_pending(qvcon))
        return;
    if (qvhttp_connection_connect_(qvcon) < 0)
        qvhttp_connection_cb_cleanup(qvcon);
}

void qvhttp_connection_retry(qvutil_socket_t, short, void *arg)
{
    auto *qvcon = static_cast<qvhttp_connection *>(arg);
    // qvhttp_connection_connect_ returns at once for a connection that is already connecting, so
    // the timer makes sure it starts from the disconnected state.
    qvcon->state = QVCON_DISCONNECTED;
    if (qvhttp_connection_connect_(qvcon) < 0)
        qvhttp_connection_cb_cleanup(qvcon);
}

// Event callback of the stream while a connect is under way; qvhttp_connection_connect_ installs
// it without read or write callbacks. Success hands the stream over to the ordinary callbacks and
// sends the first waiting request.
void qvhttp_connection_cb(bufferevent *bev, short what, void *arg)
{
    auto *qvcon = static_cast<qvhttp_connection *>(arg);
    if (what & BEV_WHAT_CONNECTED) {
        // The next outage starts again from the initial delay and with all its retries.
        qvcon->retry_count = 0;
        // The state must be idle before the dispatch, which asserts it, and the read and write
        // timeouts must replace the connect timeout, which still governs the stream at this point.
        qvcon->state = QVCON_IDLE;
        install_callbacks(qvcon, qvhttp_read_cb);
        apply_timeouts(qvcon);
        qvhttp_request_dispatch(qvcon);
        return;
    }
    // A refusal is retried for the whole queue. Other failures go to qvhttp_error_cb, where a
    // timeout in the connecting state is also retried, while an error such as an unreachable
    // network fails just the first request and connects again for the rest.
    if (errno == ECONNREFUSED) {
        qvhttp_connection_cb_cleanup(qvcon);
        return;
    }
    qvhttp_error_cb(bev, what, arg);
}

// ---- The end of an exchange ------------------------------------------------------

// After the current request has gone: connect again for the rest, or let
// the connection go when nothing waits and the program asked for that.
void continue_after_failure(qvhttp_connection *qvcon)
{
    if (!qvcon->requests.empty()) {
        connect_for_waiting(qvcon);
        return;
    }
    // With the queue empty, a timer left running would open a connection that no request needs.
    stop_retrying(qvcon);
    if (frees_when_done(qvcon))
        qvhttp_connection_free(qvcon);
}

// An HTTP/1.0 server closes after its response unless it said
// otherwise; the next request would go out on a dying connection. A
// tunnel opened by CONNECT stays whatever the proxy's version.
bool response_ends_connection(const qvhttp_request *req)
{
    if (req->method == QVHTTP_REQ_CONNECT)
        return false;
    // Version 1.0 without a keep-alive header gives true, version 1.0 with one gives false, and
    // version 1.1 gives false whatever the header says. Here 1.1 closes are caught by the caller's
    // qvhttp_is_request_connection_close test.
    const bool before_1_1 = req->version_major < 1 || (req->version_major == 1 && req->version_minor == 0);
    return before_1_1 && !qvhttp_is_connection_keepalive(req->input_headers);
}

// A client exchange is complete. peer_closed: the body ran until the
// server closed, so the connection cannot carry the next request.
void complete_outgoing(qvhttp_connection *qvcon, bool peer_closed)
{
    qvhttp_request *req = current_request(qvcon);
    // Decided before the request leaves the queue and before its callback runs, since the answer
    // depends on its headers, which the callback is free to change or release.
    const bool close = peer_closed || qvhttp_is_request_connection_close(req) ||
                       response_ends_connection(req);
    qvcon->requests.remove(req);
    req->qvcon = nullptr;
    qvcon->state = QVCON_IDLE;
    if (close)
        qvhttp_connection_reset_(qvcon, 1);
    bool free_connection = false;
    // The next request is started before the finished one is reported, so a request made from the
    // done callback lines up behind those already waiting.
    if (!qvcon->requests.empty()) {
        if (qvhttp_connected(qvcon))
            qvhttp_request_dispatch(qvcon);
        else
            connect_for_waiting(qvcon);
    } else if (!close) {
        // Nothing is waiting and the connection can be kept, so reading stays enabled to notice
        // the server closing it. A connection to be freed on completion is not freed here either;
        // close_idle does that once the peer has closed.
        qvhttp_connection_start_close_detection(qvcon);
    } else {
        free_connection = (qvcon->flags & QVHTTP_CON_FREE_ON_COMPLETION) != 0;
    }
    run_done_cb(req, req);
    release_detached(req);
    // The queue is tested again because the done callback may have made another request on this
    // connection, which must then survive.
    if (free_connection && qvcon->requests.empty())
        qvhttp_connection_free(qvcon);
}

void complete_message(qvhttp_connection *qvcon, bool peer_closed)
{
    if (qvcon->flags & QVHTTP_CON_INCOMING) {
        qvhttp_request *req = current_request(qvcon);
        // Set before the callback because the program may send its reply from inside it. The
        // request stays first in the queue until that reply is finished.
        qvcon->state = QVCON_WRITING;
        req->done_cb(req, req->cb_arg);
        return;
    }
    complete_outgoing(qvcon, peer_closed);
}

// An idle connection the peer closed, or sent what nobody asked for.
void close_idle(qvhttp_connection *qvcon)
{
    // The reset does not clear this flag. Left set, it would send the next error on the stream
    // into the close-detection branch of qvhttp_error_cb, which asserts an idle state.
    qvcon->flags &= ~QVHTTP_CON_CLOSE_DETECTION;
    qvhttp_connection_reset_(qvcon, 1);
    if (qvcon->requests.empty() && frees_when_done(qvcon))
        qvhttp_connection_free(qvcon);
}

// The peer stopped taking the request but may have sent a response explaining why, so the unsent
// rest is dropped and the response is read. A second write error while doing so, or one with no
// request queued, fails as an ordinary end of stream.
void read_on_write_error(qvhttp_connection *qvcon)
{
    qvhttp_request *req = current_request(qvcon);
    if ((qvcon->flags & QVHTTP_CON_READING_ERROR) || !req) {
        qvcon->flags &= ~QVHTTP_CON_READING_ERROR;
        qvhttp_connection_fail_(qvcon, QVHTTP_ERR_EOF);
        return;
    }
    req->kind = QVHTTP_RESPONSE;
    qvbuffer *out = bufferevent_get_output(qvcon->stream);
    // Draining removes bytes from the front, so the front is unfrozen for the drain and frozen
    // again afterwards.
    qvbuffer_unfreeze(out, 1);
    qvbuffer_drain(out, qvbuffer_get_length(out));
    qvbuffer_freeze(out, 1);
    qvhttp_start_read_(qvcon);
    // Set after the switch to reading; qvhttp_connection_reset_ clears it, so the next exchange
    // gets its own chance to read after a write error.
    qvcon->flags |= QVHTTP_CON_READING_ERROR;
}

// Runs when the stream has written output, and moves a client request on from sending to awaiting
// the response. It may be called with output still left, in which case it waits for a later call;
// switching early would disable writing with part of the request unsent.
void qvhttp_write_connectioncb(qvhttp_connection *qvcon, void *)
{
    qvhttp_request *req = current_request(qvcon);
    QV_ASSERT_TEXT(req != nullptr, "req != NULL");
    QV_ASSERT_TEXT(qvcon->state == QVCON_WRITING, "qvcon->state == QVCON_WRITING");
    if (qvbuffer_get_length(bufferevent_get_output(qvcon->stream)) > 0)
        return;
    req->kind = QVHTTP_RESPONSE;
    qvhttp_start_read_(qvcon);
}

// Parses input that was already buffered when reading began. It asks the stream for its current
// read callback instead of calling qvhttp_read_cb directly, so it does nothing if the connection
// has meanwhile gone back to writing or had its callbacks cleared.
void qvhttp_deferred_read_cb(event_callback *, void *arg)
{
    auto *qvcon = static_cast<qvhttp_connection *>(arg);
    bufferevent_data_cb readcb = nullptr;
    void *cbarg = nullptr;
    bufferevent_getcb(qvcon->stream, &readcb, nullptr, nullptr, &cbarg);
    if (readcb)
        readcb(qvcon->stream, cbarg);
}

}  // namespace


// ---- Construction and release --------------------------------------------------

qvhttp_connection *qvhttp_connection_new_(event_base *base, bufferevent *stream)
{
    auto *qvcon = mm_calloc_record<qvhttp_connection>();
    if (!qvcon) {
        event_warn("%s: calloc failed", __func__);
        return nullptr;
    }
    if (!stream) {
        // The stream starts without a descriptor; a connect supplies one later, and the stream
        // closes it when freed.
        stream = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
        if (!stream) {
            event_warn("%s: bufferevent_socket_new failed", __func__);
            event_mm_free_(qvcon);
            return nullptr;
        }
    }
    qvcon->stream = stream;
    qvcon->max_headers_size = SIZE_MAX;
    qvcon->max_body_size = SIZE_MAX;
    qvcon->connect_timeout = kDefaultConnectTimeout;
    qvcon->timeout_read = kDefaultTimeout;
    qvcon->timeout_write = kDefaultTimeout;
    qvcon->initial_retry_delay = kDefaultRetryDelay;
    qvcon->state = QVCON_DISCONNECTED;
    qvcon->requests.init();
    install_callbacks(qvcon, qvhttp_read_cb);
    apply_timeouts(qvcon);
    // A stream passed in may live on another base and is moved to the one asked for. With a null
    // base the connection takes over the stream's, which may be null as well until
    // qvhttp_connection_set_base is called.
    if (base && bufferevent_get_base(stream) != base)
        bufferevent_base_set(base, stream);
    qvcon->base = bufferevent_get_base(stream);
    event_deferred_init(&qvcon->read_more, static_cast<uint8_t>(bufferevent_get_priority(stream)),
                        qvhttp_deferred_read_cb, qvcon);
    return qvcon;
}

qvhttp_connection *qvhttp_connection_base_bufferevent_new(event_base *base, qvdns_base *dns_base,
                                                          bufferevent *stream, const char *address,
                                                          uint16_t port)
{
    qvhttp_connection *qvcon = new_with_peer(base, stream, address, &qvhttp_connection::address, __func__);
    if (qvcon) {
        qvcon->port = port;
        qvcon->dns_base = dns_base;
    }
    return qvcon;
}

qvhttp_connection *qvhttp_connection_base_new(event_base *base, qvdns_base *dns_base,
                                              const char *address, uint16_t port)
{
    return qvhttp_connection_base_bufferevent_new(base, dns_base, nullptr, address, port);
}

qvhttp_connection *qvhttp_connection_new(const char *address, uint16_t port)
{
    return qvhttp_connection_base_new(nullptr, nullptr, address, port);
}

qvhttp_connection *qvhttp_connection_base_bufferevent_unix_new(event_base *base, bufferevent *stream,
                                                               const char *path)
{
    // The limit is 107 bytes, which leaves room for the NUL. Checking here lets start_connect copy
    // the path without a test of its own.
    if (std::strlen(path) > kMaxUnixPathLength) {
        event_warnx("%s: unix socket too long", __func__);
        return nullptr;
    }
    qvhttp_connection *qvcon = new_with_peer(base, stream, path, &qvhttp_connection::unixsocket, __func__);
    if (qvcon)
        qvcon->family = AF_UNIX;
    return qvcon;
}

namespace {

// A server request handed to the program and not yet answered.
bool program_holds(const qvhttp_connection *qvcon, const qvhttp_request *req)
{
    return (qvcon->flags & QVHTTP_CON_INCOMING) && !req->user_finished;
}

// Leaves a request the program holds to the program: its reply will find
// no connection and free the request.
void detach_held_request(qvhttp_connection *qvcon, qvhttp_request *req)
{
    qvcon->requests.remove(req);
    req->qvcon = nullptr;
}

}  // namespace

// The close callback comes first, while the connection and its queue are still whole, and is
// skipped if no connection was established or a reset has already reported the close. Requests are
// then released or left to the program, the server forgets the connection, and timers and
// scheduled reads are stopped before the memory they point to is freed. The caller must not touch
// qvcon afterwards.
void qvhttp_connection_free(qvhttp_connection *qvcon)
{
    if (qvhttp_connected(qvcon) && qvcon->close_cb)
        qvcon->close_cb(qvcon, qvcon->close_cb_arg);
    while (qvhttp_request *req = current_request(qvcon)) {
        if (program_holds(qvcon, req))
            detach_held_request(qvcon, req);
        else
            qvhttp_connection_unlink_request(qvcon, req);
    }
    if (qvcon->http_server)
        qvhttp_server_remove_connection_(qvcon->http_server, qvcon);
    stop_retrying(qvcon);
    cancel_read_more(qvcon);
    bufferevent_free(qvcon->stream);
    event_mm_free_(qvcon->bind_address);
    event_mm_free_(qvcon->address);
    event_mm_free_(qvcon->unixsocket);
    event_mm_free_(qvcon);
}

void qvhttp_connection_free_on_completion(qvhttp_connection *qvcon)
{
    qvcon->flags |= QVHTTP_CON_FREE_ON_COMPLETION;
}

// Depends on the order of the state values: those after QVCON_CONNECTING count as connected. A new
// state has to be placed on the proper side of it.
int qvhttp_connected(const qvhttp_connection *qvcon)
{
    return qvcon->state > QVCON_CONNECTING;
}

// ---- Settings ---------------------------------------------------------------------

void qvhttp_connection_set_base(qvhttp_connection *qvcon, event_base *base)
{
    // The base can be given once, and only before connecting, since a stream with activity pending
    // on one base cannot simply be moved.
    QV_ASSERT_TEXT(qvcon->base == nullptr, "qvcon->base == NULL");
    QV_ASSERT_TEXT(qvcon->state == QVCON_DISCONNECTED, "qvcon->state == QVCON_DISCONNECTED");
    qvcon->base = base;
    bufferevent_base_set(base, qvcon->stream);
}

void qvhttp_connection_set_family(qvhttp_connection *qvcon, int family)
{
    qvcon->family = family;
}

int qvhttp_connection_set_flags(qvhttp_connection *qvcon, int flags)
{
    auto wanted = static_cast<uint32_t>(flags);
    // A bit outside the public two rejects the whole call and changes nothing. An accepted call
    // replaces both public bits, so passing 0 clears them and leaves the internal ones alone.
    if (wanted & ~kPublicFlags)
        return 1;
    qvcon->flags = (qvcon->flags & ~kPublicFlags) | wanted;
    return 0;
}

void qvhttp_connection_set_ext_method_cmp(qvhttp_connection *qvcon, qvhttp_ext_method_cb cmp)
{
    qvcon->ext_method_cmp = cmp;
}

void qvhttp_connection_set_local_address(qvhttp_connection *qvcon, const char *address)
{
    QV_ASSERT_TEXT(qvcon->state == QVCON_DISCONNECTED, "qvcon->state == QVCON_DISCONNECTED");
    event_mm_free_(qvcon->bind_address);
    qvcon->bind_address = event_mm_strdup_(address);
    if (!qvcon->bind_address)
        event_warn("%s: strdup", __func__);
}

void qvhttp_connection_set_local_port(qvhttp_connection *qvcon, uint16_t port)
{
    QV_ASSERT_TEXT(qvcon->state == QVCON_DISCONNECTED, "qvcon->state == QVCON_DISCONNECTED");
    qvcon->bind_port = port;
}

void qvhttp_connection_set_timeout(qvhttp_connection *qvcon, int seconds)
{
    // Minus one restores the default of 50 seconds; other values are taken as whole seconds.
    if (seconds == -1) {
        qvhttp_connection_set_timeout_tv(qvcon, nullptr);
        return;
    }
    timeval tv = {seconds, 0};
    qvhttp_connection_set_timeout_tv(qvcon, &tv);
}

void qvhttp_connection_set_timeout_tv(qvhttp_connection *qvcon, const timeval *tv)
{
    if (tv)
        qvcon->flags |= QVHTTP_CON_TIMEOUT_ADJUSTED;
    else
        qvcon->flags &= ~QVHTTP_CON_TIMEOUT_ADJUSTED;
    // Null means the default here, unlike in the separate connect, read and write setters below,
    // where null stores a zero timeval.
    qvcon->timeout_read = tv ? *tv : kDefaultTimeout;
    qvcon->timeout_write = qvcon->timeout_read;
    apply_timeouts(qvcon);
}

void qvhttp_connection_set_connect_timeout_tv(qvhttp_connection *qvcon, const timeval *tv)
{
    qvcon->flags |= QVHTTP_CON_TIMEOUT_ADJUSTED;
    qvcon->connect_timeout = tv ? *tv : timeval{0, 0};
    // While connecting, the stream runs on the connect timeout, so a change takes effect at once.
    // In other states the value is stored for the next connect.
    if (qvcon->state == QVCON_CONNECTING)
        bufferevent_set_timeouts(qvcon->stream, &qvcon->connect_timeout, &qvcon->connect_timeout);
}

void qvhttp_connection_set_read_timeout_tv(qvhttp_connection *qvcon, const timeval *tv)
{
    qvcon->flags |= QVHTTP_CON_TIMEOUT_ADJUSTED;
    qvcon->timeout_read = tv ? *tv : timeval{0, 0};
    // During a connect the stream's timeouts are the connect timeout and must not be overwritten.
    // The stored value is applied by qvhttp_connection_cb once connected.
    if (qvcon->state != QVCON_CONNECTING)
        apply_timeouts(qvcon);
}

void qvhttp_connection_set_write_timeout_tv(qvhttp_connection *qvcon, const timeval *tv)
{
    qvcon->flags |= QVHTTP_CON_TIMEOUT_ADJUSTED;
    qvcon->timeout_write = tv ? *tv : timeval{0, 0};
    if (qvcon->state != QVCON_CONNECTING)
        apply_timeouts(qvcon);
}

void qvhttp_connection_set_initial_retry_tv(qvhttp_connection *qvcon, const timeval *tv)
{
    qvcon->initial_retry_delay = tv ? *tv : kDefaultRetryDelay;
}

void qvhttp_connection_set_retries(qvhttp_connection *qvcon, int retry_max)
{
    // Negative for unlimited retries, 0 for none; qvhttp_connection_cb_cleanup compares the retry
    // count with it.
    qvcon->retry_max = retry_max;
}

void qvhttp_connection_set_closecb(qvhttp_connection *qvcon,
                                   void (*cb)(qvhttp_connection *qvcon, void *arg), void *arg)
{
    qvcon->close_cb = cb;
    qvcon->close_cb_arg = arg;
}

void qvhttp_connection_set_max_headers_size(qvhttp_connection *qvcon, ssize_t size)
{
    // A negative size means no limit. The cast on its own would happen to give a huge number too,
    // but not the SIZE_MAX that stands for unlimited in a new connection.
    qvcon->max_headers_size = size < 0 ? SIZE_MAX : static_cast<size_t>(size);
}

void qvhttp_connection_set_max_body_size(qvhttp_connection *qvcon, ssize_t size)
{
    qvcon->max_body_size = size < 0 ? SIZE_MAX : static_cast<size_t>(size);
}

// ---- Accessors ---------------------------------------------------------------------

bufferevent *qvhttp_connection_get_bufferevent(qvhttp_connection *qvcon)
{
    return qvcon->stream;
}

qvhttp *qvhttp_connection_get_server(qvhttp_connection *qvcon)
{
    return qvcon->http_server;
}

event_base *qvhttp_connection_get_base(qvhttp_connection *qvcon)
{
    return qvcon->base;
}

// Hands out the connection's own string, not a copy, so it is gone once the connection is freed.
// It is null for a connection made with a local socket path.
void qvhttp_connection_get_peer(qvhttp_connection *qvcon, char **address, uint16_t *port)
{
    *address = qvcon->address;
    *port = qvcon->port;
}

const sockaddr *qvhttp_connection_get_addr(qvhttp_connection *qvcon)
{
    const sockaddr *sa = bufferevent_socket_get_conn_address_(qvcon->stream);
    // A family of 0 means the stream holds no peer address yet.
    return sa->sa_family != 0 ? sa : nullptr;
}

timeval qvhttp_connection_retry_delay_(const qvhttp_connection *qvcon)
{
    // Capped at every doubling, not once at the end: with unlimited
    // retries the count grows without bound and the seconds would wrap.
    timeval delay = qvcon->initial_retry_delay;
    // Doubles the initial delay retry_count times. From 2 seconds, a count of 3 gives 16, a count
    // of 10 gives 2048, and a count of 11 reaches 4096 and is cut to 3600. Reaching the cap
    // exactly also ends the loop, so a large count costs no further rounds.
    for (int32_t i = 0;; ++i) {
        if (delay.tv_sec > kMaxRetrySeconds)
            delay = {kMaxRetrySeconds, 0};
        if (i >= qvcon->retry_count || (delay.tv_sec == kMaxRetrySeconds && delay.tv_usec == 0))
            return delay;
        delay.tv_sec *= 2;
        delay.tv_usec *= 2;
        // Carries whole seconds out of the microseconds: 1.6 seconds doubles to 2 seconds and
        // 1200000 microseconds, which becomes 3.2 seconds.
        if (delay.tv_usec >= 1000000) {
            delay.tv_sec += 1;
            delay.tv_usec -= 1000000;
        }
    }
}

// ---- Requests ----------------------------------------------------------------------

int qvhttp_make_request(qvhttp_connection *qvcon, qvhttp_request *req, qvhttp_cmd_type method,
                        const char *uri)
{
    // Copied before the request is changed, so running out of memory leaves the request as it was
    // and still the caller's.
    char *copy = event_mm_strdup_(uri);
    if (!copy) {
        event_warn("%s: strdup", __func__);
        return -1;
    }
    req->kind = QVHTTP_REQUEST;
    req->method = method;
    event_mm_free_(req->uri_text);
    req->uri_text = copy;
    // Version 0.0 means none was chosen and becomes 1.1; a version the program set is kept.
    if (req->version_major == 0 && req->version_minor == 0) {
        req->version_major = 1;
        req->version_minor = 1;
    }
    QV_ASSERT_TEXT(req->qvcon == nullptr, "req->qvcon == NULL");
    QV_ASSERT_TEXT(!(req->flags & QVHTTP_REQ_OWN_CONNECTION), "!(req->flags & QVHTTP_REQ_OWN_CONNECTION)");
    req->qvcon = qvcon;
    qvcon->requests.push_back(req);
    // The timer will connect and the request then goes out in its turn. Connecting now would
    // bypass the retry delay.
    if (retry_pending(qvcon))
        return 0;
    if (qvhttp_connected(qvcon)) {
        // True when the queue was empty before. Otherwise an exchange is in progress, and its end
        // dispatches the next request.
        if (current_request(qvcon) == req)
            qvhttp_request_dispatch(qvcon);
        return 0;
    }
    // Fails only if the connect could not be prepared, and then the request is taken back off the
    // queue and not freed. A connect that fails after that point returns 0 and is reported through
    // the request's callbacks, possibly before this call returns, so req must not be touched on
    // the way out.
    if (qvhttp_connection_connect_(qvcon) < 0) {
        qvcon->requests.remove(req);
        req->qvcon = nullptr;
        return -1;
    }
    return 0;
}

void qvhttp_cancel_request(qvhttp_request *req)
{
    qvhttp_connection *qvcon = req->qvcon;
    if (qvcon) {
        if (current_request(qvcon) == req) {
            // The failure takes it off and frees it after its error callback.
            qvhttp_connection_fail_(qvcon, QVHTTP_ERR_REQUEST_CANCEL);
            return;
        }
        // A request further back has sent nothing, so it can leave without disturbing the one on
        // the wire, and its callbacks are not called.
        qvcon->requests.remove(req);
        req->qvcon = nullptr;
        // The retry timer was running for the queue's sake and has no purpose once that is empty.
        if (qvcon->requests.empty())
            stop_retrying(qvcon);
    }
    qvhttp_request_free_auto(req);
}

void qvhttp_request_dispatch(qvhttp_connection *qvcon)
{
    qvhttp_request *req = current_request(qvcon);
    if (!req)
        return;
    QV_ASSERT_TEXT(req->kind == QVHTTP_REQUEST, "req->kind == QVHTTP_REQUEST");
    // Reading was enabled to watch the idle connection. The flag has to go before the state leaves
    // idle, or an error during the request would be taken for the close of an idle connection.
    qvhttp_connection_stop_close_detection(qvcon);
    QV_ASSERT_TEXT(qvcon->state == QVCON_IDLE, "qvcon->state == QVCON_IDLE");
    qvcon->state = QVCON_WRITING;
    if (qvhttp_make_header(qvcon, req) < 0) {
        qvhttp_connection_fail_(qvcon, QVHTTP_ERR_INVALID_HEADER);
        return;
    }
    qvhttp_write_buffer(qvcon, qvhttp_write_connectioncb, nullptr);
}

void qvhttp_connection_unlink_request(qvhttp_connection *qvcon, qvhttp_request *req)
{
    qvcon->requests.remove(req);
    req->qvcon = nullptr;
    qvhttp_request_free_auto(req);
}

void qvhttp_request_abandon_(qvhttp_request *req)
{
    qvhttp_connection *qvcon = req->qvcon;
    if (!(req->flags & QVHTTP_REQ_NEEDS_FREE))
        return;  // cancelled or taken over: whoever did that has finished the exchange
    if (!qvcon) {
        qvhttp_request_free(req);
        return;
    }
    // Freed while on the wire: the rest of its message has no record to
    // go into, so the connection cannot go on with it.
    qvcon->requests.remove(req);
    req->qvcon = nullptr;
    qvhttp_request_free(req);
    // A server connection cannot be reopened from this side, so it goes. A client connection is
    // reset and connects again for the requests still queued.
    if (qvcon->flags & QVHTTP_CON_INCOMING) {
        qvhttp_connection_free(qvcon);
        return;
    }
    qvhttp_connection_reset_(qvcon, 1);
    continue_after_failure(qvcon);
}

// ---- Connecting ---------------------------------------------------------------------

int qvhttp_connection_connect_(qvhttp_connection *qvcon)
{
    if (qvcon->state == QVCON_CONNECTING)
        return 0;
    // A soft reset: callbacks and state are cleared, but the stream keeps its descriptor and
    // buffers.
    qvhttp_connection_reset_(qvcon, 0);
    QV_ASSERT_TEXT(!(qvcon->flags & QVHTTP_CON_INCOMING), "!(qvcon->flags & QVHTTP_CON_INCOMING)");
    qvcon->flags |= QVHTTP_CON_OUTGOING;
    if (!bind_local_address(qvcon))
        return -1;
    bufferevent_setcb(qvcon->stream, nullptr, nullptr, qvhttp_connection_cb, qvcon);
    bufferevent_set_timeouts(qvcon->stream, &qvcon->connect_timeout, &qvcon->connect_timeout);
    if (bufferevent_enable(qvcon->stream, QV_WRITE) < 0)
        return -1;
    // Set before the connect starts, because a callback from inside it relies on this state to
    // tell a connect timeout from others.
    qvcon->state = QVCON_CONNECTING;
    // The connect may call back before it returns (a name the system
    // resolver refuses): nothing may touch qvcon after a started connect.
    if (start_connect(qvcon) < 0) {
        qvcon->state = QVCON_DISCONNECTED;
        // Logged before the cleanup, whose hard reset takes the descriptor off the stream.
        event_sock_warn(bufferevent_getfd(qvcon->stream), "%s: connection to \"%s\" failed", __func__,
                        qvcon->address ? qvcon->address : qvcon->unixsocket);
        qvhttp_connection_cb_cleanup(qvcon);
    }
    return 0;
}

// ---- Reading and writing -------------------------------------------------------------

void qvhttp_start_read_(qvhttp_connection *qvcon)
{
    bufferevent_disable(qvcon->stream, QV_WRITE);
    bufferevent_enable(qvcon->stream, QV_READ);
    qvcon->state = QVCON_READING_FIRST_LINE;
    install_callbacks(qvcon, qvhttp_read_cb);
    // Input that came early (a pipelined request, a response sent before
    // the request was complete) would otherwise wait for more to arrive.
    if (qvbuffer_get_length(stream_input(qvcon)) > 0 && qvcon->base)
        event_deferred_schedule(qvcon->base, &qvcon->read_more);
}

// Sends what is already in the output buffer and calls cb as it is written. Reading is enabled
// without a read callback, so input collects quietly while a close by the peer still reaches the
// error callback.
void qvhttp_write_buffer(qvhttp_connection *qvcon, qvhttp_connection_cb_fn cb, void *arg)
{
    qvcon->write_done_cb = cb;
    qvcon->write_done_arg = arg;
    install_callbacks(qvcon, nullptr);
    bufferevent_enable(qvcon->stream, QV_READ | QV_WRITE);
}

void qvhttp_start_write_after_continue(qvhttp_connection *qvcon)
{
    bufferevent_disable(qvcon->stream, QV_WRITE);
    bufferevent_enable(qvcon->stream, QV_READ);
    qvcon->state = QVCON_WRITING;
    qvhttp_write_buffer(qvcon, qvhttp_write_connectioncb, nullptr);
}

// Watches an idle client connection. Either input or an end of stream then leads to close_idle,
// through qvhttp_read_cb or qvhttp_error_cb.
void qvhttp_connection_start_close_detection(qvhttp_connection *qvcon)
{
    qvcon->flags |= QVHTTP_CON_CLOSE_DETECTION;
    bufferevent_enable(qvcon->stream, QV_READ);
}

void qvhttp_connection_stop_close_detection(qvhttp_connection *qvcon)
{
    qvcon->flags &= ~QVHTTP_CON_CLOSE_DETECTION;
    bufferevent_disable(qvcon->stream, QV_READ);
}

void qvhttp_connection_done(qvhttp_connection *qvcon)
{
    complete_message(qvcon, false);
}

// ---- Failure and reset ------------------------------------------------------------------

void qvhttp_connection_fail_(qvhttp_connection *qvcon, qvhttp_request_error error)
{
    // The reset and a new connect may overwrite errno, and the program's callbacks should see the
    // value of the failure itself.
    const int saved_errno = errno;
    qvhttp_request *req = current_request(qvcon);
    bufferevent_disable(qvcon->stream, QV_READ | QV_WRITE);
    if (!req) {
        // Nothing to report to: a retry that connected after every
        // request was cancelled, say. Only the connection is dropped.
        qvhttp_connection_reset_(qvcon, 1);
        return;
    }
    if (qvcon->flags & QVHTTP_CON_INCOMING) {
        // Minus one means there is nobody left to answer, so the connection goes. Zero means the
        // server's callback has been given the bad request to answer, and the connection must stay
        // for that reply.
        if (qvhttp_connection_incoming_fail(req, error) == -1)
            qvhttp_connection_free(qvcon);
        return;
    }
    // A cancelled request gets its error callback but no done callback. Other failures call both,
    // the done callback with a null request.
    qvhttp_request_error_cb error_cb = req->error_cb;
    qvhttp_request_cb done_cb = error == QVHTTP_ERR_REQUEST_CANCEL ? nullptr : req->done_cb;
    void *arg = req->cb_arg;
    // Kept, off the queue, until its callbacks have returned: they may
    // free or cancel it, and must find it whole.
    qvcon->requests.remove(req);
    req->qvcon = nullptr;
    qvhttp_connection_reset_(qvcon, 1);
    // This may free the connection, so the code after it uses just the request and the values
    // saved above.
    continue_after_failure(qvcon);
    qvhttp_guarded_callback_(req, [&] {
        errno = saved_errno;
        if (error_cb)
            error_cb(error, arg);
        if (done_cb)
            done_cb(nullptr, arg);
    });
    release_detached(req);
}

int qvhttp_connection_incoming_fail(qvhttp_request *req, qvhttp_request_error error)
{
    qvhttp_connection *qvcon = req->qvcon;
    req->response_code = error == QVHTTP_ERR_DATA_TOO_LONG ? 413 : 400;
    // After a timeout or a closed stream no reply can be delivered, so the callback is not run. A
    // request the program is still working on is detached first, so that freeing the connection
    // does not free it too.
    if (error == QVHTTP_ERR_TIMEOUT || error == QVHTTP_ERR_EOF) {
        if (program_holds(qvcon, req))
            detach_held_request(qvcon, req);
        return -1;
    }
    // With its URI gone, the request reaches the callback carrying only the error code, 413 for
    // too much data and 400 otherwise, and cannot be routed by the text that was parsed.
    event_mm_free_(req->uri_text);
    req->uri_text = nullptr;
    if (req->parsed_uri) {
        qvhttp_uri_free(req->parsed_uri);
        req->parsed_uri = nullptr;
    }
    req->done_cb(req, req->cb_arg);
    return 0;
}

void qvhttp_connection_reset_(qvhttp_connection *qvcon, int hard)
{
    // Cleared first so that draining the buffers and swapping the descriptor cannot call back into
    // a connection half reset.
    bufferevent_setcb(qvcon->stream, nullptr, nullptr, nullptr, nullptr);
    // Input scheduled for parsing belonged to the connection being reset.
    cancel_read_more(qvcon);
    if (hard)
        qvhttp_connection_reset_hard_(qvcon);
    qvcon->flags &= ~QVHTTP_CON_READING_ERROR;
    // Comes after the hard reset, which reads the old state to decide whether a close has to be
    // reported.
    qvcon->state = QVCON_DISCONNECTED;
}

void qvhttp_connection_reset_hard_(qvhttp_connection *qvcon)
{
    bufferevent_disable_hard_(qvcon->stream, QV_READ | QV_WRITE);
    // Runs while the descriptor is still attached, and not for a connect that never succeeded.
    if (qvhttp_connected(qvcon) && qvcon->close_cb)
        qvcon->close_cb(qvcon, qvcon->close_cb_arg);
    int setfd = bufferevent_replacefd(qvcon->stream, -1);
    QV_ASSERT_TEXT(setfd == 0, "setfd");
    qvbuffer *out = bufferevent_get_output(qvcon->stream);
    int drain_output = qvbuffer_drain(out, qvbuffer_get_length(out));
    QV_ASSERT_TEXT(drain_output == 0, "drain output");
    qvbuffer *in = stream_input(qvcon);
    int drain_input = qvbuffer_drain(in, qvbuffer_get_length(in));
    QV_ASSERT_TEXT(drain_input == 0, "drain input");
}

// ---- Stream callbacks -------------------------------------------------------------------

void qvhttp_read_cb(bufferevent *, void *arg)
{
    auto *qvcon = static_cast<qvhttp_connection *>(arg);
    // This call parses the buffered input itself, so a deferred read still scheduled would be
    // redundant.
    cancel_read_more(qvcon);
    qvhttp_request *req = current_request(qvcon);
    switch (qvcon->state) {
    case QVCON_IDLE:
        close_idle(qvcon);
        return;
    case QVCON_READING_FIRST_LINE:
        qvhttp_read_first_line(qvcon, req);
        return;
    case QVCON_READING_HEADERS:
        qvhttp_read_header(qvcon, req);
        return;
    case QVCON_READING_BODY:
        qvhttp_read_body(qvcon, req);
        return;
    case QVCON_READING_TRAILER:
        qvhttp_read_trailer(qvcon, req);
        return;
    // No read callback is installed while connecting or writing, so arriving here means the state
    // machine is broken, and the process exits.
    default:
        event_errx(1, "%s: illegal connection state %d", __func__, static_cast<int>(qvcon->state));
    }
}

void qvhttp_write_cb(bufferevent *, void *arg)
{
    auto *qvcon = static_cast<qvhttp_connection *>(arg);
    if (qvcon->write_done_cb)
        qvcon->write_done_cb(qvcon, qvcon->write_done_arg);
}

void qvhttp_error_cb(bufferevent *, short what, void *arg)
{
    auto *qvcon = static_cast<qvhttp_connection *>(arg);
    qvhttp_request *req = current_request(qvcon);
    // The order of these tests matters: a connect timeout is retried, where the general timeout
    // test below would fail the request.
    if (qvcon->state == QVCON_CONNECTING && (what & BEV_WHAT_TIMEOUT)) {
        qvhttp_connection_cb_cleanup(qvcon);
        return;
    }
    // Without chunking or a known length, the body ends where the stream does, so this end of
    // stream is success. The exact comparison keeps an error or a timeout in the same state from
    // passing for a complete body.
    if (qvcon->state == QVCON_READING_BODY && req && !req->chunked && req->body_remaining < 0 &&
        what == (BEV_WHAT_READING | BEV_WHAT_EOF)) {
        complete_message(qvcon, true);
        return;
    }
    if (qvcon->flags & QVHTTP_CON_CLOSE_DETECTION) {
        QV_ASSERT_TEXT(qvcon->http_server == nullptr, "qvcon->http_server == NULL");
        QV_ASSERT_TEXT(qvcon->state == QVCON_IDLE, "qvcon->state == QVCON_IDLE");
        close_idle(qvcon);
        return;
    }
    if (what & BEV_WHAT_TIMEOUT) {
        qvhttp_connection_fail_(qvcon, QVHTTP_ERR_TIMEOUT);
        return;
    }
    if (what & (BEV_WHAT_EOF | BEV_WHAT_ERROR)) {
        const bool read_anyway = qvcon->flags & QVHTTP_CON_READ_ON_WRITE_ERROR;
        if ((what & BEV_WHAT_WRITING) && read_anyway) {
            read_on_write_error(qvcon);
            return;
        }
        // Input that arrived before the stream ended may hold the response, so it is parsed before
        // anything is failed.
        if ((what & BEV_WHAT_READING) && read_anyway && qvbuffer_get_length(stream_input(qvcon)) > 0 &&
            qvcon->base) {
            event_deferred_schedule(qvcon->base, &qvcon->read_more);
            return;
        }
        qvhttp_connection_fail_(qvcon, QVHTTP_ERR_EOF);
        return;
    }
    if (what == BEV_WHAT_CONNECTED)
        return;
    qvhttp_connection_fail_(qvcon, QVHTTP_ERR_BUFFER_ERROR);
}
