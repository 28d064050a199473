// The OpenSSL backend of the TLS stream. The program builds and configures
// the SSL; this file only binds it to a transport (a socket BIO, or a BIO
// over an underlying stream's buffers), maps OpenSSL's results to stream
// events and charges rate limits from the BIO byte counters.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "core/log-internal.h"
#include "tls/bufferevent_openssl-internal.h"

namespace {

// ---- The BIO over an underlying stream ----------------------------------------

constexpr int BIO_TYPE_BUFFEREVENT = 57;

bufferevent *bio_stream(BIO *b) { return static_cast<bufferevent *>(BIO_get_data(b)); }

int bio_bufferevent_write(BIO *b, const char *in, int inlen)
{
    BIO_clear_retry_flags(b);
    bufferevent *bev = bio_stream(b);
    if (!bev)
        return -1;
    qvbuffer *output = bufferevent_get_output(bev);
    size_t queued = qvbuffer_get_length(output);
    size_t high = bev->wm_write.high;
    if (high && high <= queued + static_cast<size_t>(inlen)) {
        // Leave the rest to a retry: OpenSSL repeats the write once the
        // underlying stream has drained below its watermark.
        if (high <= queued) {
            BIO_set_retry_write(b);
            return -1;
        }
        inlen = static_cast<int>(high - queued);
    }
    QV_ASSERT(inlen > 0);
    // Bytes the buffer could not take must not pass for sent: OpenSSL
    // would drop them from the record stream.
    if (qvbuffer_add(output, in, static_cast<size_t>(inlen)) != 0)
        return -1;
    return inlen;
}

int bio_bufferevent_read(BIO *b, char *out, int outlen)
{
    BIO_clear_retry_flags(b);
    if (!out)
        return 0;
    bufferevent *bev = bio_stream(b);
    if (!bev)
        return -1;
    qvbuffer *input = bufferevent_get_input(bev);
    if (qvbuffer_get_length(input) == 0) {
        BIO_set_retry_read(b);
        return -1;
    }
    return qvbuffer_remove(input, out, static_cast<size_t>(outlen));
}

int bio_bufferevent_puts(BIO *b, const char *s)
{
    return bio_bufferevent_write(b, s, static_cast<int>(strlen(s)));
}

long bio_bufferevent_ctrl(BIO *b, int cmd, long num, void *)
{
    bufferevent *bev = bio_stream(b);
    switch (cmd) {
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(b, static_cast<int>(num));
        return 1;
    case BIO_CTRL_PENDING:
        return bev && qvbuffer_get_length(bufferevent_get_input(bev)) != 0;
    case BIO_CTRL_WPENDING:
        return bev && qvbuffer_get_length(bufferevent_get_output(bev)) != 0;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    case BIO_C_GET_FD:
        // This BIO has no descriptor; 0 would pass for standard input.
        return -1;
    default:
        return 0;
    }
}

int bio_bufferevent_new(BIO *b)
{
    BIO_set_init(b, 0);
    BIO_set_data(b, nullptr);
    return 1;
}

int bio_bufferevent_free(BIO *b)
{
    if (!b)
        return 0;
    if (BIO_get_shutdown(b) && BIO_get_init(b) && bio_stream(b))
        bufferevent_free(bio_stream(b));
    return 1;
}

// The operations of one kind of BIO, made into a method once.
struct bio_ops {
    int type;
    const char *name;
    int (*write)(BIO *, const char *, int);
    int (*read)(BIO *, char *, int);
    int (*puts)(BIO *, const char *);
    long (*ctrl)(BIO *, int, long, void *);
    int (*create)(BIO *);
    int (*destroy)(BIO *);
};

BIO_METHOD *make_method(const bio_ops &ops)
{
    BIO_METHOD *m = BIO_meth_new(ops.type, ops.name);
    if (!m)
        return nullptr;
    BIO_meth_set_write(m, ops.write);
    BIO_meth_set_read(m, ops.read);
    BIO_meth_set_puts(m, ops.puts);
    BIO_meth_set_ctrl(m, ops.ctrl);
    BIO_meth_set_create(m, ops.create);
    BIO_meth_set_destroy(m, ops.destroy);
    return m;
}

// Made once and kept for the life of the process.
BIO_METHOD *bufferevent_method()
{
    static BIO_METHOD *method =
        make_method({BIO_TYPE_BUFFEREVENT, "bufferevent", bio_bufferevent_write,
                     bio_bufferevent_read, bio_bufferevent_puts, bio_bufferevent_ctrl,
                     bio_bufferevent_new, bio_bufferevent_free});
    return method;
}

// ---- The BIO over a socket -----------------------------------------------------
// OpenSSL's own socket BIO writes with write(2), and a peer that went away
// would end the program with SIGPIPE, even from an alert sent inside
// SSL_read. This one sends with MSG_NOSIGNAL, so the peer's end comes back
// as EPIPE like every other write of the library. The descriptor is the
// BIO's data; the stream, not the BIO, closes it.

qvutil_socket_t bio_socket_fd(BIO *b)
{
    return static_cast<qvutil_socket_t>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
}

// A result of 0 from recv is the peer's end: OpenSSL tells a transport
// that ended without close-notify by BIO_eof.
int finish_socket_io(BIO *b, ssize_t n, bool reading)
{
    BIO_clear_retry_flags(b);
    if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) {
        if (reading)
            BIO_set_retry_read(b);
        else
            BIO_set_retry_write(b);
    } else if (n == 0 && reading) {
        BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    }
    return static_cast<int>(n);
}

int bio_socket_write(BIO *b, const char *in, int inlen)
{
    errno = 0;
    return finish_socket_io(b, send(bio_socket_fd(b), in, static_cast<size_t>(inlen), MSG_NOSIGNAL),
                            false);
}

int bio_socket_read(BIO *b, char *out, int outlen)
{
    if (!out)
        return 0;
    errno = 0;
    return finish_socket_io(b, recv(bio_socket_fd(b), out, static_cast<size_t>(outlen), 0), true);
}

int bio_socket_puts(BIO *b, const char *s)
{
    return bio_socket_write(b, s, static_cast<int>(strlen(s)));
}

long bio_socket_ctrl(BIO *b, int cmd, long num, void *ptr)
{
    switch (cmd) {
    case BIO_C_SET_FD:
        BIO_set_data(b, reinterpret_cast<void *>(static_cast<intptr_t>(*static_cast<int *>(ptr))));
        BIO_set_shutdown(b, static_cast<int>(num));
        BIO_set_init(b, 1);
        return 1;
    case BIO_C_GET_FD:
        if (!BIO_get_init(b))
            return -1;
        if (ptr)
            *static_cast<int *>(ptr) = bio_socket_fd(b);
        return bio_socket_fd(b);
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(b, static_cast<int>(num));
        return 1;
    case BIO_CTRL_EOF:
        return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    default:
        return 0;
    }
}

int bio_socket_new(BIO *b)
{
    BIO_set_init(b, 0);
    BIO_set_data(b, reinterpret_cast<void *>(static_cast<intptr_t>(-1)));
    return 1;
}

int bio_socket_free(BIO *b)
{
    return b ? 1 : 0;
}

BIO_METHOD *socket_method()
{
    // A descriptor BIO, so that SSL_get_fd and the stream find its socket.
    static BIO_METHOD *method = make_method(
        {BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket without SIGPIPE",
         bio_socket_write, bio_socket_read, bio_socket_puts, bio_socket_ctrl, bio_socket_new,
         bio_socket_free});
    return method;
}

// A BIO whose data is bev; bev is not freed with it.
BIO *bio_new_bufferevent(bufferevent *bev)
{
    if (!bev || !bufferevent_method())
        return nullptr;
    BIO *b = BIO_new(bufferevent_method());
    if (!b)
        return nullptr;
    BIO_set_init(b, 1);
    BIO_set_data(b, bev);
    BIO_set_shutdown(b, 0);
    return b;
}

// The descriptor of a BIO that has one. BIO_get_fd on any other kind of
// BIO answers whatever its ctrl answers to an unknown command, often 0.
int bio_descriptor(BIO *b)
{
    if (!b || !(BIO_method_type(b) & BIO_TYPE_DESCRIPTOR))
        return -1;
    return BIO_get_fd(b, nullptr);
}

// Binds ssl to fd in both directions; the stream, not OpenSSL, closes fd.
int ssl_use_socket(SSL *ssl, qvutil_socket_t fd)
{
    BIO *b = socket_method() ? BIO_new(socket_method()) : nullptr;
    if (!b)
        return -1;
    BIO_set_fd(b, fd, BIO_NOCLOSE);
    SSL_set_bio(ssl, b, b);
    return 0;
}

int ssl_use_stream(SSL *ssl, bufferevent *underlying)
{
    BIO *b = bio_new_bufferevent(underlying);
    if (!b)
        return -1;
    SSL_set_bio(ssl, b, b);
    return 0;
}

SSL *record_ssl(bufferevent_ssl_record *bev_ssl) { return static_cast<SSL *>(bev_ssl->ssl); }

// ---- The backend table ------------------------------------------------------------

void *openssl_context_init(void *ssl)
{
    if (!ssl)
        return nullptr;
    // A write retried after want-write may come from a buffer that moved
    // meanwhile (the output chain is peeked afresh each pass).
    SSL_set_mode(static_cast<SSL *>(ssl), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ssl;
}

void openssl_context_free(void *ctx, int options)
{
    if (options & BEV_OPT_CLOSE_ON_FREE)
        SSL_free(static_cast<SSL *>(ctx));
}

void openssl_free_raw(void *ssl) { SSL_free(static_cast<SSL *>(ssl)); }

// SSL_renegotiate answers 1 or 0; the machinery reads a negative result as
// failure, so a refusal (TLS 1.3 has no renegotiation) must become -1.
int openssl_context_renegotiate(void *ctx)
{
    return SSL_renegotiate(static_cast<SSL *>(ctx)) == 1 ? 0 : -1;
}

int clamp_to_int(size_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

int openssl_context_write(void *ctx, const void *data, size_t len)
{
    return SSL_write(static_cast<SSL *>(ctx), data, clamp_to_int(len));
}

int openssl_context_read(void *ctx, void *data, size_t len)
{
    return SSL_read(static_cast<SSL *>(ctx), data, clamp_to_int(len));
}

int openssl_context_pending(void *ctx) { return SSL_pending(static_cast<SSL *>(ctx)); }

int openssl_handshake(void *ctx) { return SSL_do_handshake(static_cast<SSL *>(ctx)); }

int openssl_get_error(void *ctx, int ret) { return SSL_get_error(static_cast<SSL *>(ctx), ret); }

void openssl_clear_error() { ERR_clear_error(); }

int openssl_clear(void *ctx) { return SSL_clear(static_cast<SSL *>(ctx)); }

void openssl_set_connect_state(void *ctx) { SSL_set_connect_state(static_cast<SSL *>(ctx)); }

void openssl_set_accept_state(void *ctx) { SSL_set_accept_state(static_cast<SSL *>(ctx)); }

bool openssl_is_ok(int ret) { return ret == 1; }

bool openssl_is_want_read(int code) { return code == SSL_ERROR_WANT_READ; }

bool openssl_is_want_write(int code) { return code == SSL_ERROR_WANT_WRITE; }

qvutil_socket_t be_openssl_get_fd(bufferevent_ssl_record *bev_ssl)
{
    return bio_descriptor(SSL_get_wbio(record_ssl(bev_ssl)));
}

int be_openssl_bio_set_fd(bufferevent_ssl_record *bev_ssl, qvutil_socket_t fd)
{
    if (bev_ssl->underlying)
        return ssl_use_stream(record_ssl(bev_ssl), bev_ssl->underlying);
    return ssl_use_socket(record_ssl(bev_ssl), fd);
}

bufferevent_ssl_counts current_bio_counts(SSL *ssl)
{
    BIO *wbio = SSL_get_wbio(ssl);
    BIO *rbio = SSL_get_rbio(ssl);
    return {wbio ? BIO_number_written(wbio) : 0, rbio ? BIO_number_read(rbio) : 0};
}

void openssl_init_bio_counts(bufferevent_ssl_record *bev_ssl)
{
    bev_ssl->counts = current_bio_counts(record_ssl(bev_ssl));
}

// Charges the rate limits with the encrypted bytes, which is what the
// transport really moved. The counters may wrap; unsigned differences
// still give the bytes moved.
void openssl_decrement_buckets(bufferevent_ssl_record *bev_ssl)
{
    bufferevent_ssl_counts now = current_bio_counts(record_ssl(bev_ssl));
    uint64_t written = now.n_written - bev_ssl->counts.n_written;
    uint64_t read = now.n_read - bev_ssl->counts.n_read;
    if (written)
        bufferevent_decrement_write_buckets_(bev_ssl, static_cast<ssize_t>(written));
    if (read)
        bufferevent_decrement_read_buckets_(bev_ssl, static_cast<ssize_t>(read));
    bev_ssl->counts = now;
}

bool is_unexpected_eof(unsigned long err)
{
    return ERR_GET_LIB(err) == ERR_LIB_SSL && ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Moves OpenSSL's error queue onto the stream's error stack (which keeps
// the first three); true when the queue said the peer closed the
// transport without a close-notify.
bool move_error_queue(bufferevent_ssl_record *bev_ssl)
{
    bool unexpected_eof = false;
    while (unsigned long err = ERR_get_error()) {
        unexpected_eof = unexpected_eof || is_unexpected_eof(err);
        // OpenSSL 3 marks system errors with bit 31; 32 bits keep it.
        bufferevent_ssl_put_error(bev_ssl, static_cast<uint32_t>(err));
    }
    return unexpected_eof;
}

void openssl_conn_closed(bufferevent_ssl_record *bev_ssl, int when, int errcode, int ret)
{
    short event = BEV_WHAT_ERROR;
    bool dirty = false;
    switch (errcode) {
    case SSL_ERROR_ZERO_RETURN:
        if (SSL_get_shutdown(record_ssl(bev_ssl)) & SSL_RECEIVED_SHUTDOWN)
            event = BEV_WHAT_EOF;
        else
            dirty = true;
        break;
    case SSL_ERROR_SYSCALL:
        // OpenSSL 1.1.1's way of telling that the transport just ended.
        if ((ret == 0 || ret == -1) && ERR_peek_error() == 0)
            dirty = true;
        bufferevent_ssl_put_error(bev_ssl, static_cast<uint32_t>(errcode));
        break;
    case SSL_ERROR_SSL:
    case SSL_ERROR_WANT_X509_LOOKUP:
        bufferevent_ssl_put_error(bev_ssl, static_cast<uint32_t>(errcode));
        break;
    default:
        event_warnx("BUG: Unexpected OpenSSL error code %d", errcode);
        break;
    }
    // OpenSSL 3 reports the same transport end as a protocol error with
    // its own reason; it is the same dirty shutdown.
    if (move_error_queue(bev_ssl) && errcode == SSL_ERROR_SSL)
        dirty = true;
    if (dirty && (bev_ssl->flags & BUFFEREVENT_SSL_DIRTY_SHUTDOWN))
        event = BEV_WHAT_EOF;
    bufferevent_ssl_report_closed(bev_ssl, static_cast<short>(when | event));
}

void openssl_print_err(int) {}

// Frees ssl when the caller handed it over with close-on-free.
bufferevent *release_on_failure(SSL *ssl, int options)
{
    if (options & BEV_OPT_CLOSE_ON_FREE)
        SSL_free(ssl);
    return nullptr;
}

}  // namespace

const ssl_backend_ops le_openssl_ops = {
    openssl_context_init,
    openssl_context_free,
    openssl_free_raw,
    openssl_context_renegotiate,
    openssl_context_write,
    openssl_context_read,
    openssl_context_pending,
    openssl_handshake,
    openssl_get_error,
    openssl_clear_error,
    openssl_clear,
    openssl_set_connect_state,
    openssl_set_accept_state,
    openssl_is_ok,
    openssl_is_want_read,
    openssl_is_want_write,
    be_openssl_get_fd,
    be_openssl_bio_set_fd,
    openssl_init_bio_counts,
    openssl_decrement_buckets,
    openssl_conn_closed,
    openssl_print_err,
};

// ---- Public operations ----------------------------------------------------------

bufferevent *bufferevent_openssl_filter_new(event_base *base, bufferevent *underlying, SSL *ssl,
                                            enum bufferevent_ssl_state state, int options)
{
    if (!underlying || !ssl || ssl_use_stream(ssl, underlying) != 0)
        return release_on_failure(ssl, options);
    return bufferevent_ssl_new_impl(base, underlying, -1, ssl, state, options, &le_openssl_ops);
}

bufferevent *bufferevent_openssl_socket_new(event_base *base, qvutil_socket_t fd, SSL *ssl,
                                            enum bufferevent_ssl_state state, int options)
{
    if (!ssl)
        return nullptr;
    BIO *wbio = SSL_get_wbio(ssl);
    int bound_fd = bio_descriptor(wbio);
    if (bound_fd >= 0) {
        if (fd < 0)
            fd = bound_fd;
        else if (fd != bound_fd)
            return release_on_failure(ssl, options);
        // The stream decides about closing the descriptor.
        BIO_set_close(wbio, BIO_NOCLOSE);
    } else if (fd >= 0 && ssl_use_socket(ssl, fd) != 0) {
        return release_on_failure(ssl, options);
    }
    return bufferevent_ssl_new_impl(base, nullptr, fd, ssl, state, options, &le_openssl_ops);
}

SSL *bufferevent_openssl_get_ssl(bufferevent *bev)
{
    bufferevent_ssl_record *bev_ssl = bufferevent_ssl_upcast_backend(bev, &le_openssl_ops);
    return bev_ssl ? record_ssl(bev_ssl) : nullptr;
}

uint32_t bufferevent_get_openssl_error(bufferevent *bev) { return bufferevent_get_ssl_error(bev); }

int bufferevent_openssl_get_allow_dirty_shutdown(bufferevent *bev)
{
    return bufferevent_ssl_get_allow_dirty_shutdown(bev);
}

void bufferevent_openssl_set_allow_dirty_shutdown(bufferevent *bev, int allow_dirty_shutdown)
{
    bufferevent_ssl_set_allow_dirty_shutdown(bev, allow_dirty_shutdown);
}

int bufferevent_ssl_renegotiate(bufferevent *bev) { return bufferevent_ssl_renegotiate_impl(bev); }
