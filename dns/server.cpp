// DNS server ports: UDP and TCP ports, their clients, and the road of a
// reply from the program back to the wire.
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/mm-internal.h"
#include "core/thread-internal.h"
#include "server-internal.h"

namespace {

constexpr int TCP_MAX_CLIENTS_DEFAULT = 10;
constexpr time_t TCP_IDLE_TIMEOUT_DEFAULT = 10;
// Enough for any datagram a DNS client sends over an Ethernet path.
constexpr size_t UDP_READ_BUF = 1500;
constexpr unsigned UDP_BATCH = 32;

}  // namespace

// A busy UDP port reads its datagrams and sends the replies its callback
// gives meanwhile a batch at a time: one system call for many datagrams
// instead of one each, which on loopback is most of a query's cost.
struct udp_batch {
    mmsghdr in[UDP_BATCH];
    iovec in_iov[UDP_BATCH];
    sockaddr_storage in_addr[UDP_BATCH];
    uint8_t in_buf[UDP_BATCH][UDP_READ_BUF];
    mmsghdr out[UDP_BATCH];
    iovec out_iov[UDP_BATCH];
    port_request *out_req[UDP_BATCH];
    unsigned out_count;
    bool collecting;  // replies wait for the end of the batch read
};

namespace {

void server_port_free(qvdns_port *port);

// Runs op under the port's lock, then frees the port (with the lock
// released, as freeing frees the lock too) when op left it without
// references.
template <class Op>
auto with_port_lock(qvdns_port *port, Op op)
{
    qvthread_acquire_lock_(port->lock);
    auto result = op();
    bool unused = port->refcnt == 0;
    qvthread_release_lock_(port->lock);
    if (unused)
        server_port_free(port);
    return result;
}

// ---- Replies waiting for the UDP socket ------------------------------------------------

void pending_push(qvdns_port *port, port_request *req)
{
    port_request *head = port->pending_replies;
    if (!head) {
        req->next_pending = req->prev_pending = req;
        port->pending_replies = req;
        return;
    }
    req->prev_pending = head->prev_pending;
    req->next_pending = head;
    head->prev_pending->next_pending = req;
    head->prev_pending = req;
}

void pending_remove(qvdns_port *port, port_request *req)
{
    if (!req->next_pending)
        return;
    if (req->next_pending == req) {
        port->pending_replies = nullptr;
    } else {
        if (port->pending_replies == req)
            port->pending_replies = req->next_pending;
        req->prev_pending->next_pending = req->next_pending;
        req->next_pending->prev_pending = req->prev_pending;
    }
    req->next_pending = req->prev_pending = nullptr;
}

// ---- Requests of a TCP client -------------------------------------------------------------

void client_request_push(port_tcp_client *client, port_request *req)
{
    req->next_of_client = client->requests;
    req->prev_of_client = &client->requests;
    if (client->requests)
        client->requests->prev_of_client = &req->next_of_client;
    client->requests = req;
}

void client_request_remove(port_request *req)
{
    if (!req->prev_of_client)
        return;
    *req->prev_of_client = req->next_of_client;
    if (req->next_of_client)
        req->next_of_client->prev_of_client = req->prev_of_client;
    req->next_of_client = nullptr;
    req->prev_of_client = nullptr;
}

// The client's unanswered requests stay with the program; their replies
// will find no client and be dropped.
void client_detach_requests(port_tcp_client *client)
{
    while (port_request *req = client->requests) {
        client_request_remove(req);
        req->client = nullptr;
    }
}

// ---- The UDP event -------------------------------------------------------------------------

void server_port_io_cb(qvutil_socket_t fd, short what, void *arg);

void server_port_rearm(qvdns_port *port, short events, const char *failure)
{
    event_del(&port->event);
    event_assign(&port->event, port->base, port->socket, events | QV_PERSIST, server_port_io_cb,
                 port);
    if (event_add(&port->event, nullptr) < 0)
        qvdns_log_msg(QV_LOG_WARN, "%s", failure);
}

void pending_reply_queue(qvdns_port *port, port_request *req)
{
    pending_push(port, req);
    if (port->send_blocked)
        return;
    port->send_blocked = 1;
    short events = port->close_pending ? QV_WRITE : QV_WRITE | QV_READ;
    server_port_rearm(port, events, "Error from corvane when adding event for DNS server");
}

enum class udp_send_result { sent, busy, dropped };

// A full socket buffer or an interrupted call passes: the reply waits for
// the socket. Any other error would only come back, so the reply goes.
udp_send_result udp_send_failed(int err)
{
    if (err == EAGAIN || err == EINTR)
        return udp_send_result::busy;
    qvdns_log_msg(QV_LOG_WARN, "Error %s (%d) while writing response to port; dropping",
                  strerror(err), err);
    return udp_send_result::dropped;
}

udp_send_result udp_send_reply(port_request *req)
{
    if (sendto(req->port->socket, req->response, req->response_len, 0,
               reinterpret_cast<const sockaddr *>(&req->addr), req->addrlen) >= 0)
        return udp_send_result::sent;
    return udp_send_failed(errno);
}

// Sends the collected replies, releasing each one sent or dropped; when
// the socket is busy the rest wait in the pending ring, in order.
void udp_batch_send(qvdns_port *port)
{
    udp_batch *b = port->batch;
    unsigned n = b->out_count;
    b->out_count = 0;
    for (unsigned i = 0; i < n;) {
        int sent = sendmmsg(port->socket, &b->out[i], n - i, 0);
        if (sent > 0) {
            for (unsigned end = i + static_cast<unsigned>(sent); i < end; ++i)
                server_request_release_nolock_(b->out_req[i]);
            continue;
        }
        if (udp_send_failed(errno) == udp_send_result::busy) {
            for (; i < n; ++i)
                pending_reply_queue(port, b->out_req[i]);
            return;
        }
        server_request_release_nolock_(b->out_req[i++]);
    }
}

void udp_batch_add(qvdns_port *port, port_request *req)
{
    udp_batch *b = port->batch;
    if (b->out_count == UDP_BATCH)
        udp_batch_send(port);
    unsigned i = b->out_count++;
    b->out_iov[i] = {req->response, req->response_len};
    b->out[i] = {};
    b->out[i].msg_hdr.msg_name = &req->addr;
    b->out[i].msg_hdr.msg_namelen = req->addrlen;
    b->out[i].msg_hdr.msg_iov = &b->out_iov[i];
    b->out[i].msg_hdr.msg_iovlen = 1;
    b->out_req[i] = req;
}

void server_port_flush(qvdns_port *port)
{
    QVTHREAD_ASSERT_LOCKED(port->lock, "port->lock");
    while (port_request *req = port->pending_replies) {
        if (udp_send_reply(req) == udp_send_result::busy)
            return;
        if (server_request_release_nolock_(req))
            return;
    }
    port->send_blocked = 0;
    server_port_rearm(port, QV_READ, "Error from corvane when adding event for DNS server.");
}

int udp_batch_receive(qvdns_port *port)
{
    udp_batch *b = port->batch;
    for (unsigned i = 0; i < UDP_BATCH; ++i) {
        b->in_iov[i] = {b->in_buf[i], UDP_READ_BUF};
        b->in[i] = {};
        b->in[i].msg_hdr.msg_name = &b->in_addr[i];
        b->in[i].msg_hdr.msg_namelen = sizeof(b->in_addr[i]);
        b->in[i].msg_hdr.msg_iov = &b->in_iov[i];
        b->in[i].msg_hdr.msg_iovlen = 1;
    }
    return recvmmsg(port->socket, b->in, UDP_BATCH, 0, nullptr);
}

// Every datagram, an empty one too, goes to the parser. A batch that
// came back short emptied the socket: the next readiness report brings
// more, without one more call that would only fail.
void server_udp_port_read(qvdns_port *port)
{
    udp_batch *b = port->batch;
    for (;;) {
        int n = udp_batch_receive(port);
        if (n < 0) {
            int err = errno;
            if (err != EINTR && err != EAGAIN)
                qvdns_log_msg(QV_LOG_WARN, "Error %s (%d) while reading request.", strerror(err),
                              err);
            return;
        }
        b->collecting = true;
        for (int i = 0; i < n; ++i)
            request_parse(b->in_buf[i], b->in[i].msg_len, port,
                          reinterpret_cast<sockaddr *>(&b->in_addr[i]),
                          b->in[i].msg_hdr.msg_namelen, nullptr);
        b->collecting = false;
        udp_batch_send(port);
        if (static_cast<unsigned>(n) < UDP_BATCH)
            return;
    }
}

// The reference held across the callbacks keeps the port while the loop
// still reads from it, even when a callback closes it or answers the last
// request.
void server_port_io_cb(qvutil_socket_t /*fd*/, short what, void *arg)
{
    auto *port = static_cast<qvdns_port *>(arg);
    with_port_lock(port, [&] {
        ++port->refcnt;
        if (what & QV_WRITE)
            server_port_flush(port);
        if (what & QV_READ)
            server_udp_port_read(port);
        --port->refcnt;
        return 0;
    });
}

// ---- TCP clients ----------------------------------------------------------------------------

// A client whose read loop is running is only marked: the loop still
// uses its connection, and removes it when it ends.
void server_tcp_client_remove(qvdns_port *port, port_tcp_client *client)
{
    QVTHREAD_ASSERT_LOCKED(port->lock, "port->lock");
    if (client->reading) {
        client->remove_pending = 1;
        return;
    }
    client_detach_requests(client);
    tcp_conn_close(&client->connection);
    *client->prev_link = client->next;
    if (client->next)
        client->next->prev_link = client->prev_link;
    event_mm_free_(client);
    --port->client_count;
    --port->refcnt;
}

void server_port_drop_tcp_clients(qvdns_port *port)
{
    port_tcp_client *client = port->clients;
    while (client) {
        port_tcp_client *next = client->next;
        server_tcp_client_remove(port, client);
        client = next;
    }
}

void server_tcp_process_message(uint8_t *msg, size_t len, void *arg)
{
    auto *client = static_cast<port_tcp_client *>(arg);
    if (!client->remove_pending)
        request_parse(msg, len, client->port, nullptr, 0, client);
}

void server_tcp_event_cb(bufferevent *bev, short what, void *arg);

void server_tcp_read_packet_cb(bufferevent *bev, void *arg)
{
    auto *client = static_cast<port_tcp_client *>(arg);
    qvdns_port *port = client->port;
    with_port_lock(port, [&] {
        client->reading = 1;
        int failed = tcp_read_messages(&client->connection, server_tcp_process_message, client,
                                       server_tcp_read_packet_cb, server_tcp_event_cb, client);
        client->reading = 0;
        if (failed)
            qvdns_log_msg(QV_LOG_MSG, "Closing client connection %p due to error",
                          static_cast<void *>(bev));
        if (failed || client->remove_pending)
            server_tcp_client_remove(port, client);
        return 0;
    });
}

void server_tcp_event_cb(bufferevent *bev, short what, void *arg)
{
    auto *client = static_cast<port_tcp_client *>(arg);
    qvdns_port *port = client->port;
    if (!(what & (BEV_WHAT_EOF | BEV_WHAT_ERROR | BEV_WHAT_TIMEOUT)))
        return;
    with_port_lock(port, [&] {
        qvdns_log_msg(QV_LOG_DEBUG, "Closing connection %p", static_cast<void *>(bev));
        server_tcp_client_remove(port, client);
        return 0;
    });
}

// A limit lowered below the current count refuses every newcomer until
// enough clients have gone.
port_tcp_client *qvdns_add_tcp_client(qvdns_port *port, bufferevent *bev)
{
    QV_ASSERT_TEXT(port && bev, "port && bev");
    if (port->client_count >= port->client_max)
        return nullptr;
    auto *client = mm_calloc_record<port_tcp_client>();
    if (!client)
        return nullptr;
    tcp_conn_setup(&client->connection, bev);
    client->port = port;
    client->next = port->clients;
    client->prev_link = &port->clients;
    if (port->clients)
        port->clients->prev_link = &client->next;
    port->clients = client;
    ++port->client_count;
    ++port->refcnt;
    return client;
}

void server_tcp_accept_cb(qvconnlistener * /*lev*/, qvutil_socket_t fd, sockaddr * /*addr*/,
                          int /*socklen*/, void *arg)
{
    auto *port = static_cast<qvdns_port *>(arg);
    bufferevent *bev = bufferevent_socket_new(port->base, fd, BEV_OPT_CLOSE_ON_FREE);
    if (!bev) {
        qvutil_closesocket(fd);
        return;
    }
    qvdns_log_msg(QV_LOG_DEBUG, "New incoming client connection %p", static_cast<void *>(bev));
    bufferevent_set_timeouts(bev, &port->idle_limit, &port->idle_limit);
    qv::LockGuard guard(port->lock);
    port_tcp_client *client = qvdns_add_tcp_client(port, bev);
    if (!client) {
        bufferevent_free(bev);
        return;
    }
    client->connection.state = TS_CONNECTED;
    bufferevent_setwatermark(bev, QV_READ, 2, 0);
    bufferevent_setcb(bev, server_tcp_read_packet_cb, nullptr, server_tcp_event_cb, client);
    // A client whose stream cannot read would be held open, unanswered,
    // with not even its idle timeout armed.
    if (bufferevent_enable(bev, QV_READ) < 0) {
        qvdns_log_msg(QV_LOG_WARN, "Closing client connection %p: cannot read from it",
                      static_cast<void *>(bev));
        server_tcp_client_remove(port, client);
    }
}

// A client that is gone, or going, gets nothing: its stream may be freed.
void tcp_send_reply(port_request *req)
{
    port_tcp_client *client = req->client;
    if (!client || client->remove_pending)
        return;
    uint8_t prefix[2] = {static_cast<uint8_t>(req->response_len >> 8),
                         static_cast<uint8_t>(req->response_len)};
    bufferevent *bev = client->connection.bev;
    if (bufferevent_write(bev, prefix, sizeof(prefix)) == 0 &&
        bufferevent_write(bev, req->response, req->response_len) == 0)
        return;
    qvdns_log_msg(QV_LOG_WARN, "Failed to send reply to request %p for client %p",
                  static_cast<void *>(&req->pub), static_cast<void *>(client));
    server_tcp_client_remove(req->port, client);
}

// ---- Creating and freeing ports ---------------------------------------------------------------

qvdns_port *server_port_new(event_base *base, qvutil_socket_t socket, qvdns_request_cb cb,
                            void *arg)
{
    auto *port = mm_calloc_record<qvdns_port>();
    if (!port)
        return nullptr;
    port->socket = socket;
    port->refcnt = 1;
    port->user_callback = cb;
    port->user_data = arg;
    port->base = base;
    port->client_max = TCP_MAX_CLIENTS_DEFAULT;
    port->idle_limit.tv_sec = TCP_IDLE_TIMEOUT_DEFAULT;
    port->lock = qvthread_alloc_lock_(QVTHREAD_LOCK_RECURSIVE);
    // With lock hooks installed a port must not run without its lock.
    if (!port->lock && qvthread_lock_fns_.alloc) {
        event_mm_free_(port);
        return nullptr;
    }
    return port;
}

void server_port_record_free(qvdns_port *port)
{
    event_mm_free_(port->batch);
    event_mm_free_(port->format_buf);
    qvthread_free_lock_(port->lock, QVTHREAD_LOCK_RECURSIVE);
    event_mm_free_(port);
}

// The event goes before the socket it watches is closed. Descriptor 0 is
// as good a socket as any other.
void server_port_free(qvdns_port *port)
{
    QV_ASSERT_TEXT(port, "port");
    QV_ASSERT_TEXT(!port->refcnt, "!port->refcnt");
    QV_ASSERT_TEXT(!port->pending_replies, "!port->pending_replies");
    if (port->listener)
        qvconnlistener_free(port->listener);
    else
        event_del(&port->event);
    if (port->socket >= 0)
        qvutil_closesocket(port->socket);
    server_port_record_free(port);
}

qvdns_port *server_port_open_udp(event_base *base, qvutil_socket_t socket, int flags,
                                 qvdns_request_cb cb, void *arg)
{
    if (flags != 0)
        return nullptr;
    qvdns_port *port = server_port_new(base, socket, cb, arg);
    if (!port)
        return nullptr;
    port->batch = mm_calloc_record<udp_batch>();
    if (!port->batch) {
        server_port_record_free(port);
        return nullptr;
    }
    event_assign(&port->event, base, socket, QV_READ | QV_PERSIST, server_port_io_cb, port);
    if (event_add(&port->event, nullptr) < 0) {
        server_port_record_free(port);
        return nullptr;
    }
    return port;
}

}  // namespace

// ---- Requests ------------------------------------------------------------------------------

void server_request_attach(port_request *req)
{
    ++req->port->refcnt;
    if (req->client)
        client_request_push(req->client, req);
}

bool server_request_release_nolock_(port_request *req)
{
    qvdns_port *port = req->port;
    QVTHREAD_ASSERT_LOCKED(port->lock, "port->lock");
    server_request_questions_free(req);
    pending_remove(port, req);
    client_request_remove(req);
    event_mm_free_(req->response);
    server_request_records_free(req);
    event_mm_free_(req);
    return --port->refcnt == 0;
}

int server_request_send_reply_nolock_(port_request *req, int error)
{
    qvdns_port *port = req->port;
    QVTHREAD_ASSERT_LOCKED(port->lock, "port->lock");
    if (!req->response) {
        int r = server_request_format_nolock_(req, error);
        if (r < 0)
            return r;
    }
    if (port_is_tcp(port)) {
        tcp_send_reply(req);
    } else if (port->send_blocked) {
        pending_reply_queue(port, req);
        return 1;
    } else if (port->batch->collecting) {
        // The port sends it with the rest of the batch and releases it.
        udp_batch_add(port, req);
        return 0;
    } else if (udp_send_reply(req) == udp_send_result::busy) {
        pending_reply_queue(port, req);
        return 1;
    }
    server_request_release_nolock_(req);
    return 0;
}

// ---- The public operations ---------------------------------------------------------------------

extern "C" qvdns_port *qvdns_server_port_open_udp(event_base *base, qvutil_socket_t socket,
                                                  int flags, qvdns_request_cb cb, void *arg)
{
    return server_port_open_udp(base, socket, flags, cb, arg);
}

extern "C" qvdns_port *qvdns_server_port_open_udp_nobase(qvutil_socket_t socket, int flags,
                                                         qvdns_request_cb cb, void *arg)
{
    return server_port_open_udp(nullptr, socket, flags, cb, arg);
}

extern "C" qvdns_port *qvdns_server_port_open_tcp(event_base *base, qvconnlistener *listener,
                                                  int flags, qvdns_request_cb cb, void *arg)
{
    if (!listener || flags != 0)
        return nullptr;
    qvdns_port *port = server_port_new(base, -1, cb, arg);
    if (!port)
        return nullptr;
    port->listener = listener;
    qvconnlistener_set_cb(listener, server_tcp_accept_cb, port);
    // A port whose listening socket cannot be watched would never accept.
    if (qvconnlistener_enable(listener) < 0) {
        // Still the caller's listener: it must not call into a freed port.
        qvconnlistener_set_cb(listener, nullptr, nullptr);
        server_port_record_free(port);
        return nullptr;
    }
    return port;
}

extern "C" void qvdns_server_port_close(qvdns_port *port)
{
    with_port_lock(port, [&] {
        server_port_drop_tcp_clients(port);
        if (--port->refcnt > 0)
            port->close_pending = 1;
        return 0;
    });
}

extern "C" int qvdns_server_port_option_set(qvdns_port *port, int option, unsigned value)
{
    qv::LockGuard guard(port->lock);
    switch (option) {
    case QVDNS_SOPT_TCP_MAX_CLIENTS:
        if (!port_is_tcp(port)) {
            qvdns_log_msg(QV_LOG_WARN,
                          "QVDNS_SOPT_TCP_MAX_CLIENTS option can be set only on TCP server");
            return -1;
        }
        port->client_max = value > INT_MAX ? INT_MAX : static_cast<int32_t>(value);
        qvdns_log_msg(QV_LOG_DEBUG, "Setting QVDNS_SOPT_TCP_MAX_CLIENTS to %u", value);
        return 0;
    case QVDNS_SOPT_TCP_IDLE_TIMEOUT:
        if (!port_is_tcp(port)) {
            qvdns_log_msg(QV_LOG_WARN,
                          "QVDNS_SOPT_TCP_IDLE_TIMEOUT option can be set only on TCP server");
            return -1;
        }
        port->idle_limit.tv_sec = static_cast<time_t>(value);
        port->idle_limit.tv_usec = 0;
        qvdns_log_msg(QV_LOG_DEBUG, "Setting QVDNS_SOPT_TCP_IDLE_TIMEOUT to %u seconds", value);
        return 0;
    default:
        qvdns_log_msg(QV_LOG_WARN, "Invalid DNS server option %d", option);
        return -1;
    }
}

extern "C" int qvdns_server_request_send_reply(qvdns_server_request *pub, int error)
{
    port_request *req = port_request_of(pub);
    return with_port_lock(req->port, [&] { return server_request_send_reply_nolock_(req, error); });
}

extern "C" int qvdns_server_request_discard(qvdns_server_request *pub)
{
    port_request *req = port_request_of(pub);
    return with_port_lock(req->port, [&] {
        server_request_release_nolock_(req);
        return 0;
    });
}

extern "C" int qvdns_server_request_client_addr(qvdns_server_request *pub, sockaddr *sa,
                                                int addr_len)
{
    port_request *req = port_request_of(pub);
    if (addr_len < static_cast<int>(req->addrlen))
        return -1;
    memcpy(sa, &req->addr, req->addrlen);
    return static_cast<int>(req->addrlen);
}
