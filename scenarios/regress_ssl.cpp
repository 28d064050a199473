// The TLS stream scenarios and their table: a client and a server stream
// over OpenSSL counting to 1001 across a socket pair (on the sockets or as
// filters, with renegotiation, dirty shutdown, timeouts, descriptor and
// freeing checks), a client connecting to a TLS server behind a listener,
// and both sides pushing data under a read high watermark.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "buffers/bufferevent-internal.h"
#include "core/event-internal.h"
#include "corvane/buffer.h"
#include "corvane/bufferevent.h"
#include "corvane/bufferevent_ssl.h"
#include "corvane/event.h"
#include "corvane/listener.h"
#include "corvane/util.h"
#include "regress-internal.h"

namespace {

// Scenario bits: a row's data value, also or-ed into the callbacks'
// argument.
enum : uintptr_t {
    // The bits are distinct, so a row can combine them: 0x2 | 0x4 is the filter row that
    // renegotiates. A row's value reaches its function as setup_data.
    REGRESS_OPENSSL_SOCKETPAIR = 0x1,
    REGRESS_OPENSSL_FILTER = 0x2,
    REGRESS_OPENSSL_RENEGOTIATE = 0x4,
    // Runs the handshake on a first pair of streams, then lays a second pair, which starts in the
    // open state, over the same sessions.
    REGRESS_OPENSSL_OPEN = 0x8,
    REGRESS_OPENSSL_DIRTY_SHUTDOWN = 0x10,
    // Makes eventcb check the stream's descriptor just before it frees the stream.
    REGRESS_OPENSSL_FD = 0x20,
    // CLIENT and SERVER appear in no row. They are or-ed in where callbacks are set, so that
    // functions shared by both ends can tell which end they serve.
    REGRESS_OPENSSL_CLIENT = 0x40,
    REGRESS_OPENSSL_SERVER = 0x80,
    REGRESS_OPENSSL_FREED = 0x100,
    REGRESS_OPENSSL_TIMEOUT = 0x200,
    // Read by the connect scenario only: the accepted stream stays idle for a second while the
    // client's socket calls are counted.
    REGRESS_OPENSSL_SLEEP = 0x400,
    // The first "1\n" is queued by note_connected once the client's handshake is done, not before
    // the loop starts.
    REGRESS_OPENSSL_WRITE_AFTER_CONNECT = 0x800,
    REGRESS_OPENSSL_DEFER = 0x1000,
    REGRESS_OPENSSL_BATCH_WRITE = 0x2000,
};

// Made by ssl_test_setup for each row and freed by release_tls_objects. Server sessions present
// it.
X509 *the_cert = nullptr;
SSL_CTX *the_ssl_ctx = nullptr;

// The number at which the client asks for a new handshake; -1 matches no number of the count,
// which turns this off.
int renegotiate_at = -1;
// These three serve the start-open rows. Callbacks receive only bits as their argument, so the
// base to stop and the connects still awaited have to live here.
bool stop_when_connected = false;
int32_t pending_connect_events = 0;
event_base *exit_base = nullptr;

// Tallies raised by the callbacks and compared with exact values after the loop, so a leftover
// from an earlier row in the same process would fail the next one.
int32_t test_is_done = 0;
int32_t n_connected = 0;
int32_t got_close = 0;
int32_t got_error = 0;
int32_t got_timeout = 0;

// The scenario bits travel as the pointer value itself. Such an argument must never be
// dereferenced.
uintptr_t bits_of(void *arg) { return reinterpret_cast<uintptr_t>(arg); }
void *arg_of(uintptr_t bits) { return reinterpret_cast<void *>(bits); }

// The certificate and key go on the session, not on the context, because client sessions come from
// the same context and must not carry them. Returns NULL when SSL_new fails; otherwise the caller
// owns the session.
SSL *new_server_ssl()
{
    SSL *ssl = SSL_new(get_ssl_ctx());
    if (ssl) {
        SSL_use_certificate(ssl, the_cert);
        SSL_use_PrivateKey(ssl, the_key);
    }
    return ssl;
}

// TLS 1.3 has no renegotiation, and OpenSSL 3 servers refuse a client's
// by default: without both settings SSL_renegotiate would do nothing and
// the renegotiation rows would pass without renegotiating.
void allow_renegotiation(SSL *client, SSL *server)
{
    SSL_set_max_proto_version(client, TLS1_2_VERSION);
    SSL_set_max_proto_version(server, TLS1_2_VERSION);
    SSL_set_options(server, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
}

// ---- The main scenario's callbacks -------------------------------------------------------------

void respond_to_number(bufferevent *bev, void *ctx)
{
    // One step of the count: read n, answer n + 1. The client opens with 1, so the server reads
    // the odd numbers and the client the even ones.
    const uintptr_t type = bits_of(ctx);
    // NULL means no complete line has arrived yet; the count resumes in a later callback. A
    // returned line belongs to this function and is freed below.
    char *line = qvbuffer_readln(bufferevent_get_input(bev), nullptr, QVBUFFER_EOL_LF);
    if (!line)
        return;
    const int n = atoi(line);
    // atoi gives 0 for text that is no number, so garbage lands here too. The row is marked as
    // failed, but the exchange goes on.
    if (n <= 0)
        REGRESS_FAIL_NOTE("Bad number: %s", line);
    free(line);
    REGRESS_NOTE("The number was %d", n);
    // 1001 is odd, so it is the server that gets here. It frees its stream without answering, and
    // the client learns of the end through eventcb. The stream must not be touched after the free,
    // hence the return.
    if (n == 1001) {
        ++test_is_done;
        bufferevent_free(bev);
        return;
    }
    // Only the client starts a renegotiation, and it does so before queuing its answer: at 600 the
    // request is made first and 601 is written after it.
    if ((type & REGRESS_OPENSSL_CLIENT) && n == renegotiate_at &&
        SSL_renegotiate(bufferevent_openssl_get_ssl(bev)) != 1)
        REGRESS_FAIL_NOTE("SSL_renegotiate refused at %d", n);
    qvbuffer_add_printf(bufferevent_get_output(bev), "%d\n", n + 1);
    REGRESS_NOTE("Done reading; now writing.");
    // done_writing_cb may have switched writing off after the previous number, and without this
    // the answer could stay in the output buffer.
    bufferevent_enable(bev, QV_WRITE);
}

// Turns the stream from writing back to reading once its number has left; respond_to_number
// switches writing on again for the next one.
void done_writing_cb(bufferevent *bev, void *)
{
    // Callbacks are deferred, so a new number may have been queued by the time this runs.
    // Disabling writes then would strand it.
    if (qvbuffer_get_length(bufferevent_get_output(bev)))
        return;
    REGRESS_NOTE("Done writing.");
    bufferevent_disable(bev, QV_WRITE);
    bufferevent_enable(bev, QV_READ);
}

// Checks what clearing the descriptor does. A socket stream must report an invalid one afterwards,
// while a filter must still report a valid one. The stream is unusable for further traffic after
// this, so eventcb calls it only right before freeing.
void bufferevent_ssl_check_fd(bufferevent *bev, int filter)
{
    REGRESS_CHECK_INT(bufferevent_getfd(bev), !=, QVUTIL_INVALID_SOCKET);
    REGRESS_CHECK_INT(bufferevent_setfd(bev, QVUTIL_INVALID_SOCKET), ==, 0);
    if (filter)
        REGRESS_CHECK_INT(bufferevent_getfd(bev), !=, QVUTIL_INVALID_SOCKET);
    else
        REGRESS_CHECK_INT(bufferevent_getfd(bev), ==, QVUTIL_INVALID_SOCKET);
end:
    return;
}

// By the time an end, error or timeout is reported, the stream must have neither its read nor its
// write event pending.
void bufferevent_ssl_check_freed(bufferevent *bev)
{
    REGRESS_CHECK_INT(event_pending(&bev->qv_read, QVLIST_ALL, NULL), ==, 0);
    REGRESS_CHECK_INT(event_pending(&bev->qv_write, QVLIST_ALL, NULL), ==, 0);
end:
    return;
}

// Handles a finished handshake for either end: counts it, checks the peer's certificate, and then
// stops the loop or starts the count if the row asks for that.
void note_connected(bufferevent *bev, uintptr_t type)
{
    X509 *peer_cert = nullptr;
    SSL *ssl = bufferevent_openssl_get_ssl(bev);
    ++n_connected;
    REGRESS_CHECK(ssl);
    // This hands over a reference of its own, which is why the end label frees it on success and
    // failure alike. X509_free accepts the NULL that the server side gets.
    peer_cert = SSL_get_peer_certificate(ssl);
    // The server never requests a certificate, so it must see none, while the client must have
    // received the server's.
    if (type & REGRESS_OPENSSL_SERVER)
        REGRESS_CHECK(peer_cert == NULL);
    else
        REGRESS_CHECK(peer_cert != NULL);
    // The counter starts at 2, so the first end to connect brings it to 1 and the loop runs on;
    // the second brings it to 0 and stops the loop. Stopping at the first would leave the other
    // handshake unfinished.
    if (stop_when_connected && --pending_connect_events == 0)
        event_base_loopexit(exit_base, nullptr);
    if ((type & REGRESS_OPENSSL_CLIENT) && (type & REGRESS_OPENSSL_WRITE_AFTER_CONNECT))
        qvbuffer_add_printf(bufferevent_get_output(bev), "1\n");
end:
    X509_free(peer_cert);
}

// A connect leaves the stream alive. EOF, error and timeout are each tallied, followed by the
// checks the row asked for, and then the stream is freed. Other events change nothing.
void eventcb(bufferevent *bev, short what, void *ctx)
{
    const uintptr_t type = bits_of(ctx);
    REGRESS_NOTE("Got event %d", static_cast<int>(what));
    if (what & BEV_WHAT_CONNECTED) {
        note_connected(bev, type);
        return;
    }
    // Only one tally rises per event, with EOF taking precedence over error and error over
    // timeout.
    if (what & BEV_WHAT_EOF) {
        REGRESS_NOTE("Got a good EOF");
        ++got_close;
    } else if (what & BEV_WHAT_ERROR) {
        REGRESS_NOTE("Got an error.");
        ++got_error;
    } else if (what & BEV_WHAT_TIMEOUT) {
        REGRESS_NOTE("Got timeout.");
        ++got_timeout;
    } else {
        return;
    }
    // The checks need a live stream, so they come before the free. The descriptor check goes first
    // when a row asks for both.
    if (type & REGRESS_OPENSSL_FD)
        bufferevent_ssl_check_fd(bev, static_cast<int>(type & REGRESS_OPENSSL_FILTER));
    if (type & REGRESS_OPENSSL_FREED)
        bufferevent_ssl_check_freed(bev);
    bufferevent_free(bev);
}

// Builds both ends and wires them alike. A non-null fd_pair selects socket streams and
// underlying_pair is then ignored; otherwise filters are laid over underlying_pair. With is_open
// set no handshake role is given, so both sessions must already have completed theirs.
void open_ssl_bufevs(bufferevent **bev1_out, bufferevent **bev2_out, event_base *base, int is_open,
                     int flags, SSL *ssl1, SSL *ssl2, const int *fd_pair, bufferevent **underlying_pair,
                     uintptr_t type)
{
    const auto state1 = is_open ? BUFFEREVENT_SSL_OPEN : BUFFEREVENT_SSL_CONNECTING;
    const auto state2 = is_open ? BUFFEREVENT_SSL_OPEN : BUFFEREVENT_SSL_ACCEPTING;
    if (fd_pair) {
        *bev1_out = bufferevent_openssl_socket_new(base, fd_pair[0], ssl1, state1, flags);
        *bev2_out = bufferevent_openssl_socket_new(base, fd_pair[1], ssl2, state2, flags);
    } else {
        *bev1_out = bufferevent_openssl_filter_new(base, underlying_pair[0], ssl1, state1, flags);
        *bev2_out = bufferevent_openssl_filter_new(base, underlying_pair[1], ssl2, state2, flags);
    }
    // Both ends share the same three callbacks; only the CLIENT or SERVER bit in the argument
    // tells them apart.
    bufferevent_setcb(*bev1_out, respond_to_number, done_writing_cb, eventcb,
                      arg_of(type | REGRESS_OPENSSL_CLIENT));
    bufferevent_setcb(*bev2_out, respond_to_number, done_writing_cb, eventcb,
                      arg_of(type | REGRESS_OPENSSL_SERVER));
    bufferevent_openssl_set_allow_dirty_shutdown(*bev1_out, type & REGRESS_OPENSSL_DIRTY_SHUTDOWN);
    bufferevent_openssl_set_allow_dirty_shutdown(*bev2_out, type & REGRESS_OPENSSL_DIRTY_SHUTDOWN);
    bufferevent_ssl_set_flags(*bev1_out, BUFFEREVENT_SSL_BATCH_WRITE);
    bufferevent_ssl_set_flags(*bev2_out, BUFFEREVENT_SSL_BATCH_WRITE);
}

// ---- The main scenario -----------------------------------------------------------------------

void regress_bufferevent_openssl(void *arg)
{
    auto *data = static_cast<scenario_data *>(arg);
    event_base *base = data->base;
    const uintptr_t type = reinterpret_cast<uintptr_t>(data->setup_data);
    bufferevent *bev1 = nullptr, *bev2 = nullptr;
    bufferevent *bev_ll[2] = {nullptr, nullptr};
    const int *fd_pair = nullptr;
    SSL *ssl1, *ssl2;
    int flags = BEV_OPT_DEFER_CALLBACKS;

    // 600 is even, so it is a number the client reads; an odd value would reach only the server
    // and never trigger the renegotiation.
    if (type & REGRESS_OPENSSL_RENEGOTIATE)
        renegotiate_at = 600;
    ssl1 = SSL_new(get_ssl_ctx());
    ssl2 = new_server_ssl();
    // Has to precede the creation of the streams, since the version limit must be in place before
    // the handshake begins.
    if (type & REGRESS_OPENSSL_RENEGOTIATE)
        allow_renegotiation(ssl1, ssl2);
    // In the start-open rows the first pair must not own its sessions and transport, because the
    // second pair takes them over.
    if (!(type & REGRESS_OPENSSL_OPEN))
        flags |= BEV_OPT_CLOSE_ON_FREE;

    if (type & REGRESS_OPENSSL_FILTER) {
        bev_ll[0] = bufferevent_socket_new(base, data->pair[0], BEV_OPT_CLOSE_ON_FREE);
        bev_ll[1] = bufferevent_socket_new(base, data->pair[1], BEV_OPT_CLOSE_ON_FREE);
        open_ssl_bufevs(&bev1, &bev2, base, 0, flags, ssl1, ssl2, nullptr, bev_ll, type);
        REGRESS_CHECK_PTR(bufferevent_get_underlying(bev1), ==, bev_ll[0]);
    } else {
        // A row must name one of the two transports; one with neither bit fails here.
        REGRESS_CHECK(type & REGRESS_OPENSSL_SOCKETPAIR);
        fd_pair = data->pair;
        open_ssl_bufevs(&bev1, &bev2, base, 0, flags, ssl1, ssl2, fd_pair, nullptr, type);
        REGRESS_CHECK_INT(bufferevent_getfd(bev1), ==, data->pair[0]);
    }

    // First pass of the start-open rows: run the loop just until both ends have connected, then
    // swap the streams.
    if (type & REGRESS_OPENSSL_OPEN) {
        pending_connect_events = 2;
        stop_when_connected = true;
        exit_base = base;
        event_base_dispatch(base);
        // Made without close-on-free: the sessions, sockets and underlying
        // streams stay for the streams that start open over them.
        bufferevent_free(bev1);
        bufferevent_free(bev2);
        bev1 = bev2 = nullptr;
        // fd_pair is still null for filter rows, so this call picks the same kind of stream as the
        // first. This time close-on-free is set, and the new pair cleans up what the first one
        // left.
        open_ssl_bufevs(&bev1, &bev2, base, 1, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS, ssl1,
                        ssl2, fd_pair, bev_ll, type);
    }

    if (!(type & REGRESS_OPENSSL_TIMEOUT)) {
        bufferevent_enable(bev1, QV_READ | QV_WRITE);
        bufferevent_enable(bev2, QV_READ | QV_WRITE);
        if (!(type & REGRESS_OPENSSL_WRITE_AFTER_CONNECT))
            qvbuffer_add_printf(bufferevent_get_output(bev1), "1\n");
        // Returns once nothing is left to wait for: the server's stream is freed on reading 1001,
        // the client's in eventcb.
        event_base_dispatch(base);
        REGRESS_CHECK(test_is_done == 1);
        // One connect per end. In the start-open rows both come from the first pair, so the
        // streams that start open must not report a connect of their own.
        REGRESS_CHECK(n_connected == 2);
        // The server frees its stream at 1001, and the client sees the connection end. With dirty
        // shutdown allowed that must arrive as one EOF, otherwise as one error.
        if (type & REGRESS_OPENSSL_DIRTY_SHUTDOWN) {
            REGRESS_CHECK_INT(got_close, ==, 1);
            REGRESS_CHECK_INT(got_error, ==, 0);
        } else {
            REGRESS_CHECK_INT(got_error, ==, 1);
        }
        REGRESS_CHECK_INT(got_timeout, ==, 0);
    } else {
        // The server end is kept disabled, so it never answers the handshake and the client's
        // two-second timeout has to fire. No connect, EOF or error may be seen.
        const timeval t = {2, 0};
        bufferevent_enable(bev1, QV_READ | QV_WRITE);
        bufferevent_disable(bev2, QV_READ | QV_WRITE);
        bufferevent_set_timeouts(bev1, &t, &t);
        if (!(type & REGRESS_OPENSSL_WRITE_AFTER_CONNECT))
            qvbuffer_add_printf(bufferevent_get_output(bev1), "1\n");
        event_base_dispatch(base);
        REGRESS_CHECK(test_is_done == 0);
        REGRESS_CHECK(n_connected == 0);
        REGRESS_CHECK_INT(got_close, ==, 0);
        REGRESS_CHECK_INT(got_error, ==, 0);
        REGRESS_CHECK_INT(got_timeout, ==, 1);
        // eventcb freed the client on its timeout. The server end had no event to free it, so that
        // is done here.
        bufferevent_free(bev2);
    }
end:
    return;
}

// ---- The connect scenario --------------------------------------------------------------------

// A listener on 127.0.0.1 at a port the kernel picks; NULL on failure.
qvconnlistener *listen_on_loopback(event_base *base, qvconnlistener_cb cb, void *arg)
{
    sockaddr_in sin;
    // Leaves sin_port at 0, which asks the kernel for a free port. Callers learn the real one
    // through getsockname.
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return qvconnlistener_new_bind(base, cb, arg,
                                   QVCONNLISTENER_OPT_CLOSE_ON_FREE | QVCONNLISTENER_OPT_REUSE_ADDRESS, -1,
                                   reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
}

// Write callback of the connecting client: it frees the stream once its output has been written,
// without waiting for the server's answer.
void free_on_cb(bufferevent *bev, void *)
{
    REGRESS_NOTE("free_on_cb: %p", static_cast<void *>(bev));
    bufferevent_free(bev);
}

// Wakes the accepted stream after the one-second delay. The argument is the bare stream pointer,
// so the stream must still exist when the timer fires.
void acceptcb_deferred(qvutil_socket_t, short, void *arg)
{
    bufferevent_enable(static_cast<bufferevent *>(arg), QV_READ | QV_WRITE);
}

// Accepts the one client of the connect scenario. The argument is the row's data record, not
// scenario bits; the stream's own callbacks get just the SERVER bit.
void acceptcb(qvconnlistener *listener, qvutil_socket_t fd, sockaddr *, int, void *arg)
{
    auto *data = static_cast<scenario_data *>(arg);
    event_base *base = data->base;
    const uintptr_t type = reinterpret_cast<uintptr_t>(data->setup_data);
    bufferevent *bev = bufferevent_openssl_socket_new(base, fd, new_server_ssl(), BUFFEREVENT_SSL_ACCEPTING,
                                                      BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
    const timeval one_second = {1, 0};
    REGRESS_CHECK(bev);
    bufferevent_setcb(bev, respond_to_number, nullptr, eventcb, arg_of(REGRESS_OPENSSL_SERVER));
    // While the stream is idle the client's handshake gets no reply. That is the wait during which
    // the client must not spin on its socket.
    if (type & REGRESS_OPENSSL_SLEEP) {
        event_base_once(base, -1, QV_TIMEOUT, acceptcb_deferred, bev, &one_second);
        bufferevent_disable(bev, QV_READ | QV_WRITE);
    } else {
        bufferevent_enable(bev, QV_READ | QV_WRITE);
    }
    // One connection is enough, and a listener still waiting for more would keep
    // event_base_dispatch from returning.
    qvconnlistener_disable(listener);
end:
    return;
}

// Gives the client's session the counting BIO on its socket.
void count_client_io(SSL *ssl, bio_rwcount_data *rw)
{
    BIO_METHOD *method = regress_rwcount_method();
    BIO *bio = method ? BIO_new(method) : nullptr;
    if (!bio) {
        REGRESS_FAIL_NOTE("assert(bio)");
        return;
    }
    // The BIO's create function leaves it uninitialised, and OpenSSL refuses reads and writes on a
    // BIO in that state.
    BIO_set_init(bio, 1);
    BIO_set_data(bio, nullptr);
    // The BIO does not own the descriptor or the counters, so freeing it must leave both to their
    // owners.
    BIO_set_shutdown(bio, 0);
    REGRESS_NOTE("assert(bio)");
    BIO_set_data(bio, rw);
    // The session takes over the BIO and drops the one it had. Passing the same BIO for reading
    // and writing uses up a single reference, so nothing is freed here.
    SSL_set_bio(ssl, bio, bio);
}

// Connects a client stream to a TLS listener in the same loop. The plain row checks that this runs
// through; the sleep row also bounds the number of socket calls made while the server is idle.
void regress_bufferevent_openssl_connect(void *arg)
{
    auto *data = static_cast<scenario_data *>(arg);
    event_base *base = data->base;
    const uintptr_t type = reinterpret_cast<uintptr_t>(data->setup_data);
    qvconnlistener *listener;
    bufferevent *bev;
    SSL *ssl;
    sockaddr_storage ss;
    socklen_t slen = sizeof(ss);
    // The counting BIO keeps a pointer to this local, so the client's session must not do any I/O
    // after this function returns.
    bio_rwcount_data rw = {-1, 0, 0};

    listener = listen_on_loopback(base, acceptcb, data);
    REGRESS_CHECK(listener);
    REGRESS_CHECK(qvconnlistener_get_fd(listener) >= 0);

    ssl = SSL_new(get_ssl_ctx());
    REGRESS_CHECK(ssl);
    bev = bufferevent_openssl_socket_new(base, -1, ssl, BUFFEREVENT_SSL_CONNECTING,
                                         BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
    REGRESS_CHECK(bev);
    bufferevent_setcb(bev, respond_to_number, free_on_cb, eventcb, arg_of(REGRESS_OPENSSL_CLIENT));

    memset(&ss, 0, sizeof(ss));
    // slen goes in as the room available and comes back as the length used, which the next check
    // compares with an IPv4 address.
    REGRESS_CHECK(getsockname(qvconnlistener_get_fd(listener), (struct sockaddr*)&ss, &slen) == 0);
    REGRESS_CHECK(slen == sizeof(struct sockaddr_in));
    REGRESS_CHECK_INT(((struct sockaddr*)&ss)->sa_family, ==, AF_INET);
    REGRESS_CHECK(0 == bufferevent_socket_connect(bev, (struct sockaddr*)&ss, slen));

    if (type & REGRESS_OPENSSL_SLEEP) {
        // The stream was made with descriptor -1 and gets its socket from the connect call, so the
        // descriptor can be read only now. The BIO must be in place before the loop runs, or the
        // handshake would go uncounted.
        rw.fd = bufferevent_getfd(bev);
        count_client_io(ssl, &rw);
    }
    qvbuffer_add_printf(bufferevent_get_output(bev), "1\n");
    bufferevent_enable(bev, QV_READ | QV_WRITE);
    event_base_dispatch(base);

    // A client that waits properly needs few calls, while one that spins for a second makes far
    // more than 100. In the plain row no BIO is installed, and both counts stay 0.
    REGRESS_CHECK_INT(rw.read, <=, 100);
    REGRESS_CHECK_INT(rw.write, <=, 100);
end:
    if (listener)
        qvconnlistener_free(listener);
}

// ---- The watermark scenario ------------------------------------------------------------------

struct wm_peer {
    // Used only to name the side in notes.
    int32_t is_server;
    int32_t flags;
    // The 1024-byte payload, queued again on every transfer.
    qvbuffer *data;
    // Most bytes drained per callback. Being half a payload, it lets unread input build up towards
    // the high watermark.
    size_t to_read;
    // Read high watermark: 5120 bytes, or ten full drains of 512.
    size_t wm_high;
    // Bytes this side must take in: 40960, or 80 full drains of 512.
    size_t limit;
    // Bytes drained so far; wm_eventcb sets it to 0 to make the final comparison fail.
    size_t get;
    bufferevent *bev;
    // The other side's record, read to find out whether both are done.
    wm_peer *peer;
};

const char *side_name(const wm_peer *peer) { return peer->is_server ? "server" : "client"; }

// Read callback of both sides. Each call drains at most to_read bytes and queues another payload,
// so up to 512 bytes go out of the input for 1024 sent and the receiver is pushed against its
// watermark.
void wm_transfer(bufferevent *bev, void *arg)
{
    auto *peer = static_cast<wm_peer *>(arg);
    qvbuffer *in = bufferevent_get_input(bev);
    qvbuffer *out = bufferevent_get_output(bev);
    const size_t len = qvbuffer_get_length(in);
    const size_t drain = len < peer->to_read ? len : peer->to_read;

    // Reaching the limit does not stop a side at once; its next callback takes the other branch.
    // With full drains, the 80th brings the count to 40960 and the 81st call ends the reading.
    if (peer->get < peer->limit) {
        peer->get += drain;
        qvbuffer_drain(in, drain);
    } else {
        REGRESS_NOTE("wm_transfer-%s(%p): break", side_name(peer), static_cast<void *>(bev));
        // The callbacks are removed so that later events, such as the other side closing, cannot
        // reset a finished count.
        bufferevent_setcb(bev, nullptr, nullptr, nullptr, nullptr);
        bufferevent_disable(bev, QV_READ);
        // The first side to finish leaves the loop running for the other; the second one breaks
        // it.
        if (peer->peer->get >= peer->peer->limit)
            event_base_loopbreak(bufferevent_get_base(bev));
    }
    REGRESS_NOTE("wm_transfer-%s(%p): in: %zu, out: %zu, got: %zu", side_name(peer),
                 static_cast<void *>(bev), qvbuffer_get_length(in), qvbuffer_get_length(out), peer->get);
    // The payload is added by reference, so peer->data keeps its content and can be queued again
    // next time. This also runs after the limit is reached, so a slower peer still gets data.
    qvbuffer_add_buffer_reference(out, peer->data);
}

// The same callback serves both sides. A connect is merely noted.
void wm_eventcb(bufferevent *bev, short what, void *arg)
{
    auto *peer = static_cast<wm_peer *>(arg);
    REGRESS_NOTE("wm_eventcb-%s(%p): %i", side_name(peer), static_cast<void *>(bev), static_cast<int>(what));
    // An end or an error before the last byte spoils the final count.
    if (!(what & BEV_WHAT_CONNECTED))
        peer->get = 0;
}

// Builds the server's side on a socket stream in every row; the filter bit affects only the
// client. The watermark and callbacks are set before the stream is enabled, so no data arrives
// without them.
void wm_acceptcb(qvconnlistener *listener, qvutil_socket_t fd, sockaddr *, int, void *arg)
{
    auto *peer = static_cast<wm_peer *>(arg);
    event_base *base = qvconnlistener_get_base(listener);
    bufferevent *bev = bufferevent_openssl_socket_new(base, fd, new_server_ssl(), BUFFEREVENT_SSL_ACCEPTING,
                                                      peer->flags);
    // Without a server stream the client waits for a handshake that never
    // comes; its error ends the run with the counts spoilt.
    if (!bev) {
        REGRESS_FAIL_NOTE("wm_transfer-%s: no stream for the accepted socket", side_name(peer));
        qvconnlistener_disable(listener);
        return;
    }
    REGRESS_NOTE("wm_transfer-%s(%p): accept", side_name(peer), static_cast<void *>(bev));
    bufferevent_setwatermark(bev, QV_READ, 0, peer->wm_high);
    bufferevent_setcb(bev, wm_transfer, nullptr, wm_eventcb, peer);
    bufferevent_enable(bev, QV_READ | QV_WRITE);
    // Hands the stream to regress_bufferevent_openssl_wm, which frees it after the loop.
    peer->bev = bev;
    qvconnlistener_disable(listener);
}

// Both sides send more than they drain until each has taken in 40960 bytes. A stream that failed
// to resume reading after its high watermark would leave a count short.
void regress_bufferevent_openssl_wm(void *arg)
{
    auto *data = static_cast<scenario_data *>(arg);
    event_base *base = data->base;
    const uintptr_t type = reinterpret_cast<uintptr_t>(data->setup_data);
    constexpr size_t payload_len = 1024;
    char *payload = nullptr;
    wm_peer client, server;
    qvconnlistener *listener = nullptr;
    bufferevent *bev = nullptr;
    SSL *ssl;
    sockaddr_storage ss;
    socklen_t slen = sizeof(ss);
    int flags = BEV_OPT_CLOSE_ON_FREE;

    if (type & REGRESS_OPENSSL_DEFER)
        flags |= BEV_OPT_DEFER_CALLBACKS;
    // Zeroing both records first lets the clean-up tell from a null bev that a stream was never
    // made.
    memset(&client, 0, sizeof(client));
    memset(&server, 0, sizeof(server));
    server.is_server = 1;
    for (wm_peer *p : {&client, &server}) {
        p->flags = flags;
        p->to_read = 512;
        p->wm_high = 5120;
        p->limit = 40960;
        p->get = 0;
    }
    client.peer = &server;
    server.peer = &client;

    payload = static_cast<char *>(malloc(payload_len));
    memset(payload, 'A', payload_len);
    client.data = qvbuffer_new();
    server.data = qvbuffer_new();
    qvbuffer_add(client.data, payload, payload_len);
    qvbuffer_add(server.data, payload, payload_len);
    REGRESS_NOTE("openssl_wm: payload_len = %zu, wm_high = %zu, limit = %zu, to_read: %zu", payload_len,
                 client.wm_high, client.limit, client.to_read);

    listener = listen_on_loopback(base, wm_acceptcb, &server);
    REGRESS_CHECK(listener);
    REGRESS_CHECK(qvconnlistener_get_fd(listener) >= 0);

    ssl = SSL_new(get_ssl_ctx());
    REGRESS_CHECK(ssl);
    if (type & REGRESS_OPENSSL_FILTER) {
        // The socket stream below starts without a descriptor; the connect call made on the filter
        // further down supplies one.
        bufferevent *underlying = bufferevent_socket_new(base, -1, flags);
        REGRESS_CHECK(underlying);
        bev = bufferevent_openssl_filter_new(base, underlying, ssl, BUFFEREVENT_SSL_CONNECTING, flags);
    } else {
        bev = bufferevent_openssl_socket_new(base, -1, ssl, BUFFEREVENT_SSL_CONNECTING, flags);
    }
    REGRESS_CHECK(bev);
    client.bev = bev;

    bufferevent_setwatermark(bev, QV_READ, 0, client.wm_high);
    bufferevent_setcb(bev, wm_transfer, nullptr, wm_eventcb, &client);

    REGRESS_CHECK(getsockname(qvconnlistener_get_fd(listener), (struct sockaddr*)&ss, &slen) == 0);
    REGRESS_CHECK(!bufferevent_socket_connect(bev, (struct sockaddr*)&ss, slen));
    // The client's first 1024 bytes set the exchange going. The server queues nothing until its
    // read callback has run.
    REGRESS_CHECK(!qvbuffer_add_buffer_reference(bufferevent_get_output(bev), client.data));
    REGRESS_CHECK(!bufferevent_enable(bev, QV_READ|QV_WRITE));

    event_base_dispatch(base);

    // Equality, not a minimum: a count reset by wm_eventcb or cut short fails here.
    REGRESS_CHECK_INT(client.get, ==, client.limit);
    REGRESS_CHECK_INT(server.get, ==, server.limit);
end:
    free(payload);
    qvbuffer_free(client.data);
    qvbuffer_free(server.data);
    if (listener)
        qvconnlistener_free(listener);
    // wm_transfer leaves the streams alive when it breaks the loop, so both are freed here.
    if (client.bev)
        bufferevent_free(client.bev);
    if (server.bev)
        bufferevent_free(server.bev);
    // The filter's streams are finalized when the base goes; the
    // socket-based ones get one pass here.
    if (!(type & REGRESS_OPENSSL_FILTER))
        event_base_loop(base, QVLOOP_ONCE);
}

// ---- Set-up and clean-up ---------------------------------------------------------------------

void *ssl_test_setup(const scenario_case *row)
{
    // The key comes first because the certificate holds its public half and is signed with it. If
    // key generation fails, ssl_getcert returns NULL as well.
    the_key = ssl_getkey();
    the_cert = ssl_getcert(the_key);
    return basic_test_setup(row);
}

// Puts the tallies and the start-open and renegotiation settings back to their initial values, so
// that a following row in the same process starts clean.
void reset_module_state()
{
    n_connected = got_close = got_error = got_timeout = 0;
    pending_connect_events = test_is_done = 0;
    renegotiate_at = -1;
    stop_when_connected = false;
    exit_base = nullptr;
}

// The key, certificate and context go even when the runner's clean-up
// failed: the next row makes its own, and these would only leak.
void release_tls_objects()
{
    X509_free(the_cert);
    // Clearing the pointers makes a repeated call harmless and lets get_ssl_ctx build a new
    // context for the next row.
    the_cert = nullptr;
    EVP_PKEY_free(the_key);
    the_key = nullptr;
    SSL_CTX_free(the_ssl_ctx);
    the_ssl_ctx = nullptr;
}

// The runner's clean-up goes first, because streams still tied to the base may be finalized there;
// only then are the TLS objects released. Returns 0 when the runner's part failed, and the module
// state is then left as it was.
int ssl_test_cleanup(const scenario_case *row, void *data)
{
    const int ok = basic_test_cleanup(row, data);
    release_tls_objects();
    if (!ok)
        return 0;
    reset_module_state();
    return 1;
}

const scenario_setup ssl_setup = {ssl_test_setup, ssl_test_cleanup};

// The main scenario runs over data->pair and needs the socket pair; the connect and watermark
// scenarios make their own sockets through a listener.
constexpr uint64_t WITH_PAIR = SCENARIO_FORK | SCENARIO_NEED_SOCKETPAIR | SCENARIO_NEED_BASE;
constexpr uint64_t WITH_BASE = SCENARIO_FORK | SCENARIO_NEED_BASE;

}  // namespace

// Creates the context on first use and shares it between client and server sessions, which the
// role-neutral TLS_method allows. The module keeps ownership, so callers must not free it. After a
// failure it returns NULL, and the next call tries again.
SSL_CTX *get_ssl_ctx(void)
{
    if (!the_ssl_ctx)
        the_ssl_ctx = SSL_CTX_new(TLS_method());
    return the_ssl_ctx;
}

// OpenSSL initialises itself on first use, so this exported hook has nothing to do.
void init_ssl(void) {}

// Builds a main-scenario row: the name becomes the row's string, and the bits become the data
// value that the scenario reads back from setup_data.
#define REGRESS_MAIN(name, bits) \
    {#name, regress_bufferevent_openssl, WITH_PAIR, &ssl_setup, arg_of(bits)}

// New rows go before the all-null one, which marks the end of the table. A main-scenario row needs
// exactly one of SOCKETPAIR and FILTER, as FILTER wins when both are set.
scenario_case openssl_testcases[] = {
    REGRESS_MAIN(bufferevent_socketpair, REGRESS_OPENSSL_SOCKETPAIR),
    REGRESS_MAIN(bufferevent_socketpair_batch_write, REGRESS_OPENSSL_SOCKETPAIR | REGRESS_OPENSSL_BATCH_WRITE),
    REGRESS_MAIN(bufferevent_socketpair_write_after_connect,
                 REGRESS_OPENSSL_SOCKETPAIR | REGRESS_OPENSSL_WRITE_AFTER_CONNECT),
    REGRESS_MAIN(bufferevent_filter, REGRESS_OPENSSL_FILTER),
    REGRESS_MAIN(bufferevent_filter_write_after_connect,
                 REGRESS_OPENSSL_FILTER | REGRESS_OPENSSL_WRITE_AFTER_CONNECT),
    REGRESS_MAIN(bufferevent_renegotiate_socketpair, REGRESS_OPENSSL_SOCKETPAIR | REGRESS_OPENSSL_RENEGOTIATE),
    REGRESS_MAIN(bufferevent_renegotiate_filter, REGRESS_OPENSSL_FILTER | REGRESS_OPENSSL_RENEGOTIATE),
    REGRESS_MAIN(bufferevent_socketpair_startopen, REGRESS_OPENSSL_SOCKETPAIR | REGRESS_OPENSSL_OPEN),
    REGRESS_MAIN(bufferevent_filter_startopen, REGRESS_OPENSSL_FILTER | REGRESS_OPENSSL_OPEN),
    REGRESS_MAIN(bufferevent_socketpair_dirty_shutdown,
                 REGRESS_OPENSSL_SOCKETPAIR | REGRESS_OPENSSL_DIRTY_SHUTDOWN),
    REGRESS_MAIN(bufferevent_filter_dirty_shutdown, REGRESS_OPENSSL_FILTER | REGRESS_OPENSSL_DIRTY_SHUTDOWN),
    REGRESS_MAIN(bufferevent_renegotiate_socketpair_dirty_shutdown,
                 REGRESS_OPENSSL_SOCKETPAIR | REGRESS_OPENSSL_RENEGOTIATE | REGRESS_OPENSSL_DIRTY_SHUTDOWN),
    REGRESS_MAIN(bufferevent_renegotiate_filter_dirty_shutdown,
                 REGRESS_OPENSSL_FILTER | REGRESS_OPENSSL_RENEGOTIATE | REGRESS_OPENSSL_DIRTY_SHUTDOWN),
    REGRESS_MAIN(bufferevent_socketpair_startopen_dirty_shutdown,
                 REGRESS_OPENSSL_SOCKETPAIR | REGRESS_OPENSSL_OPEN | REGRESS_OPENSSL_DIRTY_SHUTDOWN),
    REGRESS_MAIN(bufferevent_filter_startopen_dirty_shutdown,
                 REGRESS_OPENSSL_FILTER | REGRESS_OPENSSL_OPEN | REGRESS_OPENSSL_DIRTY_SHUTDOWN),
    REGRESS_MAIN(bufferevent_socketpair_fd, REGRESS_OPENSSL_SOCKETPAIR | REGRESS_OPENSSL_FD),
    REGRESS_MAIN(bufferevent_socketpair_freed, REGRESS_OPENSSL_SOCKETPAIR | REGRESS_OPENSSL_FREED),
    REGRESS_MAIN(bufferevent_socketpair_freed_fd,
                 REGRESS_OPENSSL_SOCKETPAIR | REGRESS_OPENSSL_FREED | REGRESS_OPENSSL_FD),
    REGRESS_MAIN(bufferevent_filter_freed_fd, REGRESS_OPENSSL_FILTER | REGRESS_OPENSSL_FREED | REGRESS_OPENSSL_FD),
    REGRESS_MAIN(bufferevent_socketpair_timeout, REGRESS_OPENSSL_SOCKETPAIR | REGRESS_OPENSSL_TIMEOUT),
    REGRESS_MAIN(bufferevent_socketpair_timeout_freed_fd,
                 REGRESS_OPENSSL_SOCKETPAIR | REGRESS_OPENSSL_TIMEOUT | REGRESS_OPENSSL_FREED | REGRESS_OPENSSL_FD),
    {"bufferevent_connect", regress_bufferevent_openssl_connect, WITH_BASE, &ssl_setup, arg_of(0)},
    {"bufferevent_connect_sleep", regress_bufferevent_openssl_connect, WITH_BASE, &ssl_setup,
     arg_of(REGRESS_OPENSSL_SLEEP)},
    {"bufferevent_wm", regress_bufferevent_openssl_wm, WITH_BASE, &ssl_setup, arg_of(0)},
    {"bufferevent_wm_filter", regress_bufferevent_openssl_wm, WITH_BASE, &ssl_setup,
     arg_of(REGRESS_OPENSSL_FILTER)},
    {"bufferevent_wm_defer", regress_bufferevent_openssl_wm, WITH_BASE, &ssl_setup,
     arg_of(REGRESS_OPENSSL_DEFER)},
    {"bufferevent_wm_filter_defer", regress_bufferevent_openssl_wm, WITH_BASE, &ssl_setup,
     arg_of(REGRESS_OPENSSL_FILTER | REGRESS_OPENSSL_DEFER)},
    {nullptr, nullptr, 0, nullptr, nullptr},
};
