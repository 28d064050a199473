// Transport: sending requests over UDP or a per-server TCP connection,
// reading replies, timeouts with retransmission, and the switch to TCP
// after a truncated reply.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/address-internal.h"
#include "core/mm-internal.h"
#include "dns-internal.h"

namespace {

// Room for an address with its port as text.
constexpr size_t SOCKADDR_TEXT_BUF = 128;
// The read low watermark while a length prefix is awaited.
constexpr size_t TCP_PREFIX_LEN = 2;

// A request without a handle goes over UDP.
bool request_uses_tcp(const dns_request *req)
{
    return req->handle && (req->handle->transport_flags & QVDNS_QUERY_TCP);
}

// Clearing the pointer makes tcp_conn_current reject late callbacks of the old stream, and makes a
// second close harmless.
void nameserver_tcp_close(nameserver *ns)
{
    tcp_conn_free(ns->connection);
    ns->connection = nullptr;
}

// Arms the request's timer for its transmission just made.
void request_timer_arm(dns_request *req)
{
    if (event_add(&req->timeout_event, &req->base->send_timeout) < 0)
        qvdns_log_msg(QV_LOG_WARN, "Error from corvane when adding timer for request %p",
                      static_cast<void *>(req));
}

// Both parts are appended to the bufferevent's output, so this works while the connection is still
// being made. A query of 300 bytes gets the prefix 0x01 0x2c. If the second write fails, the
// prefix is already queued without its body, so the caller has to drop the connection.
bool tcp_frame_write(bufferevent *bev, const dns_request *req)
{
    const uint8_t prefix[TCP_PREFIX_LEN] = {static_cast<uint8_t>(req->query_len >> 8),
                                            static_cast<uint8_t>(req->query_len & 0xff)};
    return bufferevent_write(bev, prefix, sizeof(prefix)) == 0 &&
           bufferevent_write(bev, req->query, req->query_len) == 0;
}

// Replies taken out of a connection's input before any of them is
// handled: handling one may free the connection they came from.
struct tcp_reply {
    tcp_reply *next;
    size_t len;
    // The message bytes share one allocation with the header, so a single free releases both.
    uint8_t msg[];
};

struct tcp_reply_list {
    tcp_reply *head;
    // Address of the pointer that the next reply is stored in: head while the list is empty, then
    // the last reply's next. Replies thus stay in arrival order. The list must not be copied while
    // empty, as tail would still point into the original.
    tcp_reply **tail;
};

// A reply that cannot be kept is dropped; its request times out.
void tcp_reply_keep(uint8_t *msg, size_t len, void *arg)
{
    auto *list = static_cast<tcp_reply_list *>(arg);
    auto *r = static_cast<tcp_reply *>(event_mm_malloc_(sizeof(tcp_reply) + len));
    if (!r)
        return;
    r->next = nullptr;
    r->len = len;
    memcpy(r->msg, msg, len);
    *list->tail = r;
    list->tail = &r->next;
}

void tcp_replies_handle(nameserver *ns, tcp_reply *r)
{
    while (r) {
        // Saved first because r is freed before the loop moves on.
        tcp_reply *next = r->next;
        reply_parse(ns->base, ns, r->msg, r->len);
        event_mm_free_(r);
        r = next;
    }
}

// True when bev is the stream of the server's present connection: a
// stream replaced in the meantime has nothing left to say.
bool tcp_conn_current(const nameserver *ns, const bufferevent *bev)
{
    return ns->connection && ns->connection->bev == bev;
}

// The sender must be the server itself, port included: a reply from
// anywhere else is not the server's, whatever it claims.
bool reply_source_matches(const nameserver *ns, const sockaddr_storage &from)
{
    return qvutil_sockaddr_cmp(reinterpret_cast<const sockaddr *>(&from),
                               reinterpret_cast<const sockaddr *>(&ns->address), 1) == 0;
}

void request_give_up(dns_request *req)
{
    qvdns_log_msg(QV_LOG_DEBUG, "Giving up on request %p; tx_count==%d", static_cast<void *>(req),
                  req->tx_count);
    // The timeout result is scheduled while req is still in use; after request_finish_in_place it
    // is not touched again.
    reply_schedule_callback(req, 0, QVDNS_E_TIMEOUT, nullptr);
    request_finish_in_place(req, 1);
}

void request_retransmit_udp(dns_request *req)
{
    qvdns_base *base = req->base;
    qvdns_log_msg(QV_LOG_DEBUG, "Retransmitting request %p; tx_count==%d by udp",
                  static_cast<void *>(req), req->tx_count);
    // The transmission below can return without arming a timer, when the new server is blocked or
    // there is none. The old timer must not keep running then; the request waits with needs_send
    // set instead.
    event_del(&req->timeout_event);
    // Remembered before the swap, because the timeout counts against the server that did not
    // answer, not the one picked next.
    nameserver *silent = req->ns;
    request_swap_ns(req, nameserver_pick(base));
    qvdns_request_transmit(req);
    // With server_timeouts_max at 3, three timeouts in a row are tolerated and the fourth reports
    // the server as failed and restarts the count. A datagram from the server resets it too, in
    // nameserver_read.
    if (++silent->timeouts_in_row > base->server_timeouts_max) {
        silent->timeouts_in_row = 0;
        nameserver_failed(silent, "request timed out.", 0);
    }
}

}  // namespace

// The timeout handling of a request, also run at once for a server
// failure answer.
void request_timed_out(dns_request *req)
{
    qvdns_base *base = req->base;
    // tx_count is the number of transmissions made so far. With attempts_max at 3, the timeouts
    // after the first and second lead to another try, and the one after the third gives up.
    if (req->tx_count >= static_cast<uint32_t>(base->attempts_max)) {
        // Read before giving up, since req must not be used after it is finished.
        nameserver *last = req->ns;
        request_give_up(req);
        if (last)
            nameserver_failed(last, "request timed out.", 0);
    } else if (request_uses_tcp(req)) {
        nameserver *ns = req->ns;
        // Closing the stream also loses the other requests that were waiting on it, so they are
        // all sent again along with this one, which is found through its ns like the rest.
        nameserver_tcp_close(ns);
        nameserver_tcp_retransmit_all(ns);
    } else {
        request_retransmit_udp(req);
    }
}

void request_timeout_cb(qvutil_socket_t, short, void *arg)
{
    auto *req = static_cast<dns_request *>(arg);
    qvdns_log_msg(QV_LOG_DEBUG, "Request %p timed out", arg);
    // request_timed_out takes no lock itself, so its callers must hold the base lock.
    qv::LockGuard guard(req->base->lock);
    request_timed_out(req);
}

// Sends the server's TCP requests again, or gives up those that have used their attempts. After a
// close, the first transmission opens a new connection and the following ones share it.
void nameserver_tcp_retransmit_all(nameserver *server)
{
    qvdns_base *base = server->base;
    for (int i = 0; i < base->inflight_bucket_count; ++i) {
        dns_request *req = base->inflight_buckets[i];
        if (!req)
            continue;
        // Visit only the entries present now; finishing one pumps the
        // waiting queue, which may append fresh ones.
        int left = 0;
        // Each bucket is a ring. For A, B, C the count is 3, so a D appended behind C during the
        // walk is left alone.
        dns_request *r = req;
        do {
            left++;
            r = r->next;
        } while (r != req);
        while (left-- > 0) {
            // Taken before req is handled, because giving up finishes the request.
            dns_request *next = req->next;
            if (req->ns == server && request_uses_tcp(req)) {
                if (req->tx_count < static_cast<uint32_t>(base->attempts_max)) {
                    // If the server is blocked, qvdns_request_transmit returns before arming a
                    // timer, and the old one would go on running.
                    event_del(&req->timeout_event);
                    qvdns_request_transmit(req);
                } else {
                    request_give_up(req);
                }
            }
            req = next;
        }
    }
}

int qvdns_request_transmit(dns_request *req)
{
    QV_ASSERT(req->trans_id != TRANS_ID_NONE);
    // Set before anything can fail, so that a request held back by a blocked or absent server
    // stays marked and qvdns_transmit picks it up later.
    req->needs_send = 1;
    nameserver *ns = req->ns;
    if (!ns || ns->send_blocked)
        return 1;
    int r;
    if (request_uses_tcp(req)) {
        r = qvdns_request_transmit_through_tcp(req, ns);
    } else {
        r = qvdns_request_transmit_to(req, ns);
        // A result of 1 means the socket cannot take the datagram now. Nothing is counted as an
        // attempt; nameserver_io_cb clears send_blocked once the socket is writable and sends
        // again.
        if (r == 1) {
            ns->send_blocked = 1;
            nameserver_write_waiting(ns, 1);
            return 1;
        }
    }
    qvdns_log_msg(QV_LOG_DEBUG, "Setting timeout for request %p, sent to nameserver %p",
                  static_cast<void *>(req), static_cast<void *>(ns));
    // A hard failure, result 2, gets here as well: it counts as an attempt and gets a timer, so
    // the request is retried or given up rather than left hanging. After a TCP send the timer is
    // already pending and is merely restarted.
    request_timer_arm(req);
    req->tx_count++;
    req->needs_send = 0;
    return r == 0 ? 0 : 1;
}

// Returns whether any request was marked for sending, even if its transmission did not succeed.
// nameserver_io_cb therefore keeps waiting for writability until a pass finds nothing marked.
int qvdns_transmit(qvdns_base *base)
{
    bool due = false;
    for (int i = 0; i < base->inflight_bucket_count; ++i) {
        dns_request *head = base->inflight_buckets[i];
        dns_request *req = head;
        if (!req)
            continue;
        do {
            if (req->needs_send) {
                qvdns_request_transmit(req);
                due = true;
            }
            req = req->next;
        } while (req != head);
    }
    return due;
}

// Returns 0 when the whole datagram was sent, 1 when it should be tried again once the socket is
// writable, and 2 after reporting the server as failed.
int qvdns_request_transmit_to(dns_request *req, nameserver *server)
{
    // With idle suspend the read event is only added while replies are
    // awaited; adding it for every transmission keeps it there whichever
    // path moved the request to this server.
    if (req->base->idle_suspend && event_add(&server->io_event, nullptr) < 0)
        return 1;
    const ssize_t n = sendto(server->socket, req->query, req->query_len, 0,
                             reinterpret_cast<const sockaddr *>(&server->address), server->addrlen);
    if (n < 0) {
        // Copied at once, since later calls may change errno.
        const int err = errno;
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)
            return 1;
        nameserver_failed(server, strerror(err), err);
        return 2;
    }
    return static_cast<uint32_t>(n) < req->query_len ? 1 : 0;
}

int qvdns_request_transmit_through_tcp(dns_request *req, nameserver *server)
{
    // A connection that cannot even be set up counts as a failed send, so
    // the request keeps a timer and is retried or given up in time.
    if (qvdns_tcp_connect_if_disconnected(server) == 0) {
        bufferevent *bev = server->connection->bev;
        bufferevent_setcb(bev, client_tcp_read_packet_cb, nullptr, client_tcp_event_cb, server);
        qvdns_log_msg(QV_LOG_DEBUG, "Sending request %p via tcp connection %p",
                      static_cast<void *>(req), static_cast<void *>(server->connection));
        if (tcp_frame_write(bev, req) && bufferevent_enable(bev, QV_READ) == 0 &&
            event_add(&req->timeout_event, &req->base->send_timeout) == 0)
            return 0;
    }
    qvdns_log_msg(QV_LOG_WARN, "Failed to send request %p via tcp connection %p",
                  static_cast<void *>(req), static_cast<void *>(server->connection));
    // A frame may be half queued, and the server would take the bytes after it for the missing
    // body. Other requests on this connection recover through their own timers.
    nameserver_tcp_close(server);
    return 2;
}

int qvdns_tcp_connect_if_disconnected(nameserver *server)
{
    tcp_conn *conn = server->connection;
    // A connection still in TS_CONNECTING is good enough, because the bufferevent holds written
    // data until it is connected.
    if (conn && conn->state != TS_DISCONNECTED && conn->bev)
        return 0;
    nameserver_tcp_close(server);
    qvdns_base *base = server->base;
    bufferevent *bev = bufferevent_socket_new(qvdns_base_loop(base), -1, BEV_OPT_CLOSE_ON_FREE);
    conn = tcp_conn_wrap(bev);
    if (!conn) {
        // tcp_conn_wrap did not take the stream over, so it has to be freed here.
        if (bev)
            bufferevent_free(bev);
        return 2;
    }
    server->connection = conn;
    // The idle limit covers both reading and writing; when it expires, client_tcp_event_cb
    // receives BEV_WHAT_TIMEOUT and closes the connection.
    if (bufferevent_set_timeouts(bev, &base->tcp_idle_limit, &base->tcp_idle_limit) < 0 ||
        bufferevent_socket_connect(bev, reinterpret_cast<const sockaddr *>(&server->address),
                                   static_cast<int>(server->addrlen)) < 0) {
        nameserver_tcp_close(server);
        return 1;
    }
    conn->state = TS_CONNECTING;
    qvdns_log_msg(QV_LOG_DEBUG, "New tcp connection %p created", static_cast<void *>(conn));
    return 0;
}

void client_tcp_event_cb(bufferevent *bev, short events, void *arg)
{
    auto *ns = static_cast<nameserver *>(arg);
    qv::LockGuard guard(ns->base->lock);
    qvdns_log_msg(QV_LOG_DEBUG, "Event %d on connection %p", events,
                  static_cast<void *>(ns->connection));
    if (!tcp_conn_current(ns, bev))
        return;
    if (events & (BEV_WHAT_EOF | BEV_WHAT_ERROR | BEV_WHAT_TIMEOUT)) {
        // Requests still waiting on the stream are not resent here; their timers lead to
        // request_timed_out, which does that.
        nameserver_tcp_close(ns);
        return;
    }
    if (events & BEV_WHAT_CONNECTED) {
        QV_ASSERT(ns->connection->state == TS_CONNECTING);
        ns->connection->state = TS_CONNECTED;
        qvutil_make_socket_nonblocking(bufferevent_getfd(bev));
        bufferevent_setcb(bev, client_tcp_read_packet_cb, nullptr, client_tcp_event_cb, ns);
        // The first read callback then comes once a whole length prefix has arrived.
        bufferevent_setwatermark(bev, QV_READ, TCP_PREFIX_LEN, 0);
    }
}

void client_tcp_read_packet_cb(bufferevent *bev, void *arg)
{
    auto *ns = static_cast<nameserver *>(arg);
    qv::LockGuard guard(ns->base->lock);
    if (!tcp_conn_current(ns, bev))
        return;
    tcp_reply_list replies{nullptr, nullptr};
    replies.tail = &replies.head;
    // Replies gathered before a broken frame are still handled: the list does not depend on the
    // connection, which is closed first.
    if (tcp_read_messages(ns->connection, tcp_reply_keep, &replies, client_tcp_read_packet_cb,
                          client_tcp_event_cb, ns) != 0)
        nameserver_tcp_close(ns);
    tcp_replies_handle(ns, replies.head);
}

void nameserver_write_waiting(nameserver *ns, char waiting)
{
    if (ns->want_write == waiting)
        return;
    ns->want_write = static_cast<uint8_t>(waiting);
    // An event must not be reassigned while it is pending, so it is removed before its flags
    // change.
    event_del(&ns->io_event);
    const short events = static_cast<short>(QV_READ | QV_PERSIST | (waiting ? QV_WRITE : 0));
    event_assign(&ns->io_event, ns->base->loop, ns->socket, events, nameserver_io_cb, ns);
    if (event_add(&ns->io_event, nullptr) < 0) {
        char text[SOCKADDR_TEXT_BUF];
        qvdns_log_msg(QV_LOG_WARN, "Error from corvane when adding event for %s",
                      qvutil_format_sockaddr_port_(reinterpret_cast<const sockaddr *>(&ns->address),
                                                   text, sizeof(text)));
    }
}

void nameserver_io_cb(qvutil_socket_t, short events, void *arg)
{
    auto *ns = static_cast<nameserver *>(arg);
    qv::LockGuard guard(ns->base->lock);
    if (events & QV_WRITE) {
        // Must be cleared before qvdns_transmit, as qvdns_request_transmit refuses a blocked
        // server. If the socket fills up again, the flag is set anew.
        ns->send_blocked = 0;
        if (!qvdns_transmit(ns->base))
            nameserver_write_waiting(ns, 0);
    }
    if (events & QV_READ)
        nameserver_read(ns);
}

// Reads datagrams into one reused buffer until the socket has no more or an error occurs.
void nameserver_read(nameserver *ns)
{
    auto *packet = static_cast<uint8_t *>(event_mm_malloc_(ns->base->udp_size_max));
    if (!packet) {
        nameserver_failed(ns, "not enough memory", 0);
        return;
    }
    for (;;) {
        sockaddr_storage from;
        socklen_t fromlen = sizeof(from);
        const ssize_t n = recvfrom(ns->socket, packet, ns->base->udp_size_max, 0,
                                   reinterpret_cast<sockaddr *>(&from), &fromlen);
        if (n < 0) {
            const int err = errno;
            if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK)
                nameserver_failed(ns, strerror(err), err);
            break;
        }
        if (!reply_source_matches(ns, from)) {
            char text[SOCKADDR_TEXT_BUF];
            qvdns_log_msg(QV_LOG_WARN,
                          "Address mismatch on received DNS packet.  Apparent source was %s",
                          qvutil_format_sockaddr_port_(reinterpret_cast<const sockaddr *>(&from),
                                                       text, sizeof(text)));
            // Ends this round only; datagrams still queued raise another read event.
            break;
        }
        // Any datagram from the server proves it alive, whether or not it parses as a useful
        // reply.
        ns->timeouts_in_row = 0;
        reply_parse(ns->base, ns, packet, static_cast<size_t>(n));
    }
    event_mm_free_(packet);
}

// Nothing here selects TCP: request_uses_tcp looks at the handle's transport_flags, so
// QVDNS_QUERY_TCP must be set there. If cloning fails, the lookup keeps its current request and 1
// is returned.
int client_retransmit_through_tcp(qvdns_lookup *handle)
{
    dns_request *req = handle->current_req;
    dns_request *clone = request_clone(req->base, req);
    if (!clone)
        return 1;
    lookup_request_replace(handle, clone);
    return 0;
}

