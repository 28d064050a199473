// The mbed TLS backend of the TLS stream. The program builds and
// configures the mbedtls_ssl_context; this file binds it to a transport
// (the stream's socket, or an underlying stream's buffers), maps mbed TLS
// results to stream events and leaves rate limits alone: transport bytes
// are not counted here.
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstddef>

#include "core/log-internal.h"
#include "tls/bufferevent_mbedtls-internal.h"

namespace {

struct mbedtls_context {
    mbedtls_ssl_context *ssl;
    // The socket of a socket-based stream; no descriptor (-1) until
    // bio_set_fd stores one. The stream, not this context, closes it.
    mbedtls_net_context net;
};

mbedtls_context *context_of(void *ctx) { return static_cast<mbedtls_context *>(ctx); }

mbedtls_ssl_context *record_ssl(bufferevent_ssl_record *bev_ssl) { return context_of(bev_ssl->ssl)->ssl; }

size_t clamp_to_int(size_t len) { return len > INT_MAX ? INT_MAX : len; }

// ---- Transport over an underlying stream -----------------------------------------

int bio_bufferevent_write(void *ctx, const unsigned char *data, size_t len)
{
    auto *bev = static_cast<bufferevent *>(ctx);
    if (!bev)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    qvbuffer *output = bufferevent_get_output(bev);
    const size_t queued = qvbuffer_get_length(output);
    const size_t high = bev->wm_write.high;
    len = clamp_to_int(len);
    if (high && high <= queued + len) {
        // mbed TLS sends the rest of its record once the underlying
        // stream has drained below its watermark.
        if (high <= queued)
            return MBEDTLS_ERR_SSL_WANT_WRITE;
        len = high - queued;
    }
    QV_ASSERT_TEXT(len > 0, "inlen > 0");
    // Bytes the buffer could not take must not pass for sent: mbed TLS
    // would drop them from the record stream.
    if (qvbuffer_add(output, data, len) != 0)
        return MBEDTLS_ERR_NET_SEND_FAILED;
    return static_cast<int>(len);
}

int bio_bufferevent_read(void *ctx, unsigned char *buf, size_t len)
{
    if (!buf)
        return 0;
    auto *bev = static_cast<bufferevent *>(ctx);
    if (!bev)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    qvbuffer *input = bufferevent_get_input(bev);
    if (qvbuffer_get_length(input) == 0)
        return MBEDTLS_ERR_SSL_WANT_READ;
    return qvbuffer_remove(input, buf, clamp_to_int(len));
}

// ---- Transport over the stream's socket ------------------------------------------
// mbedtls_net_send writes with write(2): a peer that went away would end
// the program with SIGPIPE. This sends with MSG_NOSIGNAL and answers as
// mbedtls_net_send does, so the peer's end comes back as an error event.
int net_send_nosignal(void *ctx, const unsigned char *data, size_t len)
{
    const int fd = static_cast<mbedtls_net_context *>(ctx)->fd;
    if (fd < 0)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    const ssize_t n = send(fd, data, clamp_to_int(len), MSG_NOSIGNAL);
    if (n >= 0)
        return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    if (errno == EPIPE || errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

// ---- The backend table -------------------------------------------------------------

void *mbedtls_context_init(void *ssl)
{
    if (!ssl)
        return nullptr;
    auto *ctx = static_cast<mbedtls_context *>(event_mm_malloc_(sizeof(mbedtls_context)));
    if (!ctx)
        return nullptr;
    ctx->ssl = static_cast<mbedtls_ssl_context *>(ssl);
    mbedtls_net_init(&ctx->net);
    return ctx;
}

void mbedtls_context_free(void *ctx, int options)
{
    if (options & BEV_OPT_CLOSE_ON_FREE)
        mbedtls_ssl_free(context_of(ctx)->ssl);
    event_mm_free_(ctx);
}

void mbedtls_free_raw(void *ssl) { mbedtls_ssl_free(static_cast<mbedtls_ssl_context *>(ssl)); }

// mbed TLS begins the new handshake at once and, on a non-blocking
// transport, stops at the first wait with want-read or want-write. That
// is a renegotiation under way, not a refusal: the handshake steps that
// follow carry it on.
int mbedtls_context_renegotiate(void *ctx)
{
    const int r = mbedtls_ssl_renegotiate(context_of(ctx)->ssl);
    return r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE ? 0 : r;
}

int mbedtls_context_write(void *ctx, const void *data, size_t len)
{
    return mbedtls_ssl_write(context_of(ctx)->ssl, static_cast<const unsigned char *>(data), len);
}

int mbedtls_context_read(void *ctx, void *data, size_t len)
{
    return mbedtls_ssl_read(context_of(ctx)->ssl, static_cast<unsigned char *>(data), clamp_to_int(len));
}

int mbedtls_context_pending(void *ctx)
{
    return static_cast<int>(clamp_to_int(mbedtls_ssl_get_bytes_avail(context_of(ctx)->ssl)));
}

int mbedtls_context_handshake(void *ctx) { return mbedtls_ssl_handshake(context_of(ctx)->ssl); }

int mbedtls_get_error(void *, int result) { return result; }

void mbedtls_clear_error() {}

// A handshake begun on an earlier socket would go on from the middle on
// the new one, where the peer waits for a hello: start the session over.
// A context that never began keeps whatever the program set on it (a
// session to resume, for one).
int mbedtls_clear(void *ctx)
{
    mbedtls_ssl_context *ssl = context_of(ctx)->ssl;
    if (ssl->state == MBEDTLS_SSL_HELLO_REQUEST)
        return 1;
    return mbedtls_ssl_session_reset(ssl) == 0;
}

// The role comes from the program's configuration; rate limits are not
// charged with transport bytes.
void mbedtls_set_ssl_noops(void *) {}
void mbedtls_record_noops(bufferevent_ssl_record *) {}

bool mbedtls_is_ok(int result) { return result == 0; }

bool mbedtls_is_want_read(int code) { return code == MBEDTLS_ERR_SSL_WANT_READ; }

bool mbedtls_is_want_write(int code) { return code == MBEDTLS_ERR_SSL_WANT_WRITE; }

qvutil_socket_t be_mbedtls_get_fd(bufferevent_ssl_record *bev_ssl) { return context_of(bev_ssl->ssl)->net.fd; }

int be_mbedtls_bio_set_fd(bufferevent_ssl_record *bev_ssl, qvutil_socket_t fd)
{
    mbedtls_context *ctx = context_of(bev_ssl->ssl);
    if (bev_ssl->underlying) {
        mbedtls_ssl_set_bio(ctx->ssl, bev_ssl->underlying, bio_bufferevent_write, bio_bufferevent_read, nullptr);
        return 0;
    }
    ctx->net.fd = fd;
    mbedtls_ssl_set_bio(ctx->ssl, &ctx->net, net_send_nosignal, mbedtls_net_recv, nullptr);
    return 0;
}

void conn_closed(bufferevent_ssl_record *bev_ssl, int when, int code, int result)
{
    short event = BEV_WHAT_ERROR;
    if ((when & BEV_WHAT_READING) && result == 0) {
        // The transport ended without an alert.
        if (bev_ssl->flags & BUFFEREVENT_SSL_DIRTY_SHUTDOWN)
            event = BEV_WHAT_EOF;
    } else {
        char text[100];
        mbedtls_strerror(code, text, sizeof text);
        if (code == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
            event = BEV_WHAT_EOF;
        else if (code == MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE)
            event_warnx("BUG: Unsupported feature %d: %s", code, text);
        else
            event_warnx("BUG: Unexpected mbedtls error code %d: %s", code, text);
        bufferevent_ssl_put_error(bev_ssl, static_cast<uint32_t>(code));
    }
    bufferevent_ssl_report_closed(bev_ssl, static_cast<short>(when | event));
}

void print_err(int) {}

// Binds the new stream's context to its transport.
bufferevent *bind_transport(bufferevent *bev, qvutil_socket_t fd)
{
    if (bev)
        be_mbedtls_bio_set_fd(bufferevent_ssl_upcast(bev), fd);
    return bev;
}

}  // namespace

const ssl_backend_ops le_mbedtls_ops = {
    mbedtls_context_init,
    mbedtls_context_free,
    mbedtls_free_raw,
    mbedtls_context_renegotiate,
    mbedtls_context_write,
    mbedtls_context_read,
    mbedtls_context_pending,
    mbedtls_context_handshake,
    mbedtls_get_error,
    mbedtls_clear_error,
    mbedtls_clear,
    mbedtls_set_ssl_noops,
    mbedtls_set_ssl_noops,
    mbedtls_is_ok,
    mbedtls_is_want_read,
    mbedtls_is_want_write,
    be_mbedtls_get_fd,
    be_mbedtls_bio_set_fd,
    mbedtls_record_noops,
    mbedtls_record_noops,
    conn_closed,
    print_err,
};

// ---- Public operations -------------------------------------------------------------

bufferevent *bufferevent_mbedtls_socket_new(event_base *base, qvutil_socket_t fd, mbedtls_ssl_context *ssl,
                                            enum bufferevent_ssl_state state, int options)
{
    return bind_transport(bufferevent_ssl_new_impl(base, nullptr, fd, ssl, state, options, &le_mbedtls_ops),
                          fd);
}

bufferevent *bufferevent_mbedtls_filter_new(event_base *base, bufferevent *underlying, mbedtls_ssl_context *ssl,
                                            enum bufferevent_ssl_state state, int options)
{
    if (!underlying) {
        if (ssl && (options & BEV_OPT_CLOSE_ON_FREE))
            mbedtls_ssl_free(ssl);
        return nullptr;
    }
    return bind_transport(bufferevent_ssl_new_impl(base, underlying, -1, ssl, state, options, &le_mbedtls_ops),
                          -1);
}

mbedtls_ssl_context *bufferevent_mbedtls_get_ssl(bufferevent *bev)
{
    bufferevent_ssl_record *bev_ssl = bufferevent_ssl_upcast_backend(bev, &le_mbedtls_ops);
    return bev_ssl ? record_ssl(bev_ssl) : nullptr;
}

int bufferevent_mbedtls_renegotiate(bufferevent *bev) { return bufferevent_ssl_renegotiate_impl(bev); }

uint32_t bufferevent_get_mbedtls_error(bufferevent *bev) { return bufferevent_get_ssl_error(bev); }

int bufferevent_mbedtls_get_allow_dirty_shutdown(bufferevent *bev)
{
    return bufferevent_ssl_get_allow_dirty_shutdown(bev);
}

void bufferevent_mbedtls_set_allow_dirty_shutdown(bufferevent *bev, int allow_dirty_shutdown)
{
    bufferevent_ssl_set_allow_dirty_shutdown(bev, allow_dirty_shutdown);
}
