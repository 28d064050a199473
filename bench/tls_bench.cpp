// TLS streams against a minimal OpenSSL loop over the same transport, TLS
// 1.3 with TLS_AES_128_GCM_SHA256 on AF_UNIX socket pairs, both ends in
// this one thread:
//   bulk        64 MiB one way in 16 KiB pieces: a client stream writes,
//               a server stream drains its input. On its own socket, as a
//               filter over a socket stream, and as a filter whose
//               underlying streams have a write high mark (without one the
//               filter encrypts all its output at once into the underlying
//               output, which then grows by fresh memory). The writer hands
//               its memory over by reference, as the raw loop writes from
//               its own. MiB/s, median of the rounds, beside non-blocking
//               SSL_write/SSL_read driven by poll(2), run in alternation.
//   handshakes  a full client and server handshake per socket pair, no
//               session resumption. Handshakes per second, median of the
//               rounds, beside SSL_do_handshake on both ends driven the
//               same way. tls_handshake_bench.sh measures handshakes
//               against openssl s_time.
// Nine short rounds rather than three long ones: on a shared machine the
// speed of the CPU drifts over seconds, and rounds that alternate quickly
// put the subjects under the same drift.
// One line per figure, in the format of bench_util.h.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvane/bufferevent.h"
#include "corvane/bufferevent_ssl.h"
#include "corvane/event.h"

#include "bench_util.h"
#include "tls/tls_credentials.h"

using qvbench::median;
using qvbench::now_s;
using qvbench::print_figure_vs;

namespace {

constexpr size_t kTotal = 64u << 20;
constexpr size_t kChunk = 16384;
constexpr size_t kOutputLow = 256u << 10;  // the writer refills its output below this
constexpr size_t kOutputHigh = 1u << 20;   // up to this
constexpr size_t kUnderlyingLow = 32u << 10;   // a bounded filter's underlying
constexpr size_t kUnderlyingHigh = 128u << 10;  // write watermarks
constexpr double kHandshakeSeconds = 0.4;  // per round and subject
constexpr int kRounds = 9;
constexpr const char *kSuite = "TLS_AES_128_GCM_SHA256";

const char kPayload[kChunk] = {'x'};

void die(const char *what)
{
    fprintf(stderr, "bench-tls: %s\n", what);
    ERR_print_errors_fp(stderr);
    exit(1);
}

// ---- Contexts and transports ----------------------------------------------------------

struct Contexts {
    SSL_CTX *client = nullptr;
    SSL_CTX *server = nullptr;
};

// Both pinned to TLS 1.3 and the one suite; the server sends no session
// tickets, so every handshake is a full one and nothing follows it unread.
SSL_CTX *tls13_ctx(const SSL_METHOD *method)
{
    SSL_CTX *ctx = SSL_CTX_new(method);
    if (!ctx || !SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) ||
        !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) || !SSL_CTX_set_ciphersuites(ctx, kSuite))
        die("context");
    return ctx;
}

Contexts make_contexts()
{
    const tlstest::Credentials &cred = tlstest::credentials();
    if (!cred.key || !cred.cert)
        die("key and certificate");
    Contexts c;
    c.client = tls13_ctx(TLS_client_method());
    c.server = tls13_ctx(TLS_server_method());
    if (SSL_CTX_use_certificate(c.server, cred.cert) != 1 ||
        SSL_CTX_use_PrivateKey(c.server, cred.key) != 1 || !SSL_CTX_set_num_tickets(c.server, 0))
        die("server credentials");
    return c;
}

void new_socketpair(int fd[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd))
        die("socketpair");
}

SSL *new_ssl(SSL_CTX *ctx)
{
    SSL *ssl = SSL_new(ctx);
    if (!ssl)
        die("SSL_new");
    return ssl;
}

// Waits for what the ends that made no progress want; bounded, so a stall
// ends the program instead of hanging it.
void wait_for(std::vector<pollfd> &fds)
{
    if (poll(fds.data(), fds.size(), 5000) <= 0)
        die("stalled");
}

// The poll(2) event an SSL call that returned r asks for, or dies.
short wanted(SSL *ssl, int r)
{
    const int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ)
        return POLLIN;
    if (err == SSL_ERROR_WANT_WRITE)
        return POLLOUT;
    die("SSL call failed");
    return 0;
}

// ---- The raw OpenSSL reference --------------------------------------------------------

struct RawPair {
    int fd[2];
    SSL *client;
    SSL *server;

    explicit RawPair(const Contexts &c)
    {
        new_socketpair(fd);
        client = new_ssl(c.client);
        server = new_ssl(c.server);
        if (!SSL_set_fd(client, fd[0]) || !SSL_set_fd(server, fd[1]))
            die("SSL_set_fd");
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
    }
    ~RawPair()
    {
        SSL_free(client);
        SSL_free(server);
        close(fd[0]);
        close(fd[1]);
    }
    RawPair(const RawPair &) = delete;
    RawPair &operator=(const RawPair &) = delete;
};

void raw_handshake(RawPair &p)
{
    bool client_done = false, server_done = false;
    while (!client_done || !server_done) {
        std::vector<pollfd> fds;
        if (!client_done) {
            const int r = SSL_do_handshake(p.client);
            client_done = r == 1;
            if (!client_done)
                fds.push_back({p.fd[0], wanted(p.client, r), 0});
        }
        if (!server_done) {
            const int r = SSL_do_handshake(p.server);
            server_done = r == 1;
            if (!server_done)
                fds.push_back({p.fd[1], wanted(p.server, r), 0});
        }
        // Both waiting for each other's bytes cannot last: one of them
        // was just written. Poll only when that is not so.
        if (fds.size() == 2)
            wait_for(fds);
    }
}

// Writes until the socket is full, reads until it is empty, and polls
// only when neither moved a byte.
double raw_bulk_mib_s(const Contexts &c)
{
    RawPair p(c);
    raw_handshake(p);
    static char sink[kChunk];
    size_t sent = 0, got = 0;
    const double t0 = now_s();
    while (got < kTotal) {
        bool moved = false;
        std::vector<pollfd> fds;
        while (sent < kTotal) {
            const int n = SSL_write(p.client, kPayload, static_cast<int>(std::min(kChunk, kTotal - sent)));
            if (n <= 0) {
                fds.push_back({p.fd[0], wanted(p.client, n), 0});
                break;
            }
            sent += static_cast<size_t>(n);
            moved = true;
        }
        for (;;) {
            const int n = SSL_read(p.server, sink, sizeof(sink));
            if (n <= 0) {
                fds.push_back({p.fd[1], wanted(p.server, n), 0});
                break;
            }
            got += static_cast<size_t>(n);
            moved = true;
        }
        if (!moved)
            wait_for(fds);
    }
    return kTotal / (now_s() - t0) / (1 << 20);
}

double raw_handshakes_per_s(const Contexts &c)
{
    int done = 0;
    const double t0 = now_s();
    double elapsed = 0;
    while (elapsed < kHandshakeSeconds) {
        RawPair p(c);
        raw_handshake(p);
        ++done;
        elapsed = now_s() - t0;
    }
    return done / elapsed;
}

// ---- TLS streams ----------------------------------------------------------------------

enum class Kind { Socket, Filter, BoundedFilter };

const char *subject_of(Kind kind)
{
    switch (kind) {
    case Kind::Socket:
        return "TLS stream on socket";
    case Kind::Filter:
        return "TLS filter over socket stream";
    case Kind::BoundedFilter:
        return "TLS filter over socket stream with 128 KiB write high mark";
    }
    return "-";
}

bufferevent *tls_stream(event_base *base, Kind kind, int fd, SSL *ssl, bufferevent_ssl_state state)
{
    bufferevent *bev = nullptr;
    if (kind == Kind::Socket) {
        bev = bufferevent_openssl_socket_new(base, fd, ssl, state, BEV_OPT_CLOSE_ON_FREE);
    } else {
        bufferevent *under = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
        if (under && kind == Kind::BoundedFilter)
            bufferevent_setwatermark(under, QV_WRITE, kUnderlyingLow, kUnderlyingHigh);
        if (under)
            bev = bufferevent_openssl_filter_new(base, under, ssl, state, BEV_OPT_CLOSE_ON_FREE);
    }
    if (!bev)
        die("TLS stream");
    return bev;
}

// A client and a server stream on one socket pair; the loop breaks when
// both have connected, or when the server has read everything expected.
struct StreamPair {
    event_base *base;
    bufferevent *client;
    bufferevent *server;
    int connected = 0;
    size_t to_send = 0;
    size_t got = 0;

    StreamPair(event_base *b, const Contexts &c, Kind kind) : base(b)
    {
        int fd[2];
        new_socketpair(fd);
        client = tls_stream(base, kind, fd[0], new_ssl(c.client), BUFFEREVENT_SSL_CONNECTING);
        server = tls_stream(base, kind, fd[1], new_ssl(c.server), BUFFEREVENT_SSL_ACCEPTING);
        bufferevent_setcb(client, nullptr, on_writable, on_event, this);
        bufferevent_setcb(server, on_readable, nullptr, on_event, this);
        bufferevent_setwatermark(client, QV_WRITE, kOutputLow, 0);
        bufferevent_enable(client, QV_READ | QV_WRITE);
        bufferevent_enable(server, QV_READ | QV_WRITE);
    }
    ~StreamPair()
    {
        bufferevent_free(client);
        bufferevent_free(server);
    }
    StreamPair(const StreamPair &) = delete;
    StreamPair &operator=(const StreamPair &) = delete;

    void handshake()
    {
        event_base_dispatch(base);
        if (connected != 2)
            die("stream handshake");
    }

    void fill_output()
    {
        qvbuffer *out = bufferevent_get_output(client);
        while (to_send > 0 && qvbuffer_get_length(out) < kOutputHigh) {
            const size_t n = std::min(kChunk, to_send);
            if (qvbuffer_add_reference(out, kPayload, n, nullptr, nullptr))
                die("qvbuffer_add_reference");
            to_send -= n;
        }
    }

    static void on_writable(bufferevent *, void *arg) { static_cast<StreamPair *>(arg)->fill_output(); }

    static void on_readable(bufferevent *bev, void *arg)
    {
        auto *p = static_cast<StreamPair *>(arg);
        qvbuffer *in = bufferevent_get_input(bev);
        const size_t n = qvbuffer_get_length(in);
        qvbuffer_drain(in, n);
        p->got += n;
        if (p->got >= kTotal)
            event_base_loopbreak(p->base);
    }

    static void on_event(bufferevent *, short what, void *arg)
    {
        auto *p = static_cast<StreamPair *>(arg);
        if (what != BEV_WHAT_CONNECTED)
            die("stream event other than connected");
        if (++p->connected == 2)
            event_base_loopbreak(p->base);
    }
};

double stream_bulk_mib_s(event_base *base, const Contexts &c, Kind kind)
{
    StreamPair p(base, c, kind);
    p.handshake();
    p.to_send = kTotal;
    const double t0 = now_s();
    p.fill_output();
    event_base_dispatch(base);
    if (p.got != kTotal)
        die("stream transfer");
    return kTotal / (now_s() - t0) / (1 << 20);
}

double stream_handshakes_per_s(event_base *base, const Contexts &c, Kind kind)
{
    int done = 0;
    const double t0 = now_s();
    double elapsed = 0;
    while (elapsed < kHandshakeSeconds) {
        StreamPair p(base, c, kind);
        p.handshake();
        ++done;
        elapsed = now_s() - t0;
    }
    return done / elapsed;
}

// ---- Reporting ------------------------------------------------------------------------

// The rounds of the raw reference and of each stream kind, run in
// alternation so a disturbance hits them alike.
template <typename Raw, typename Stream>
void measure(const char *name, const std::string &params, const char *raw_subject, const char *unit,
             const std::vector<Kind> &kinds, Raw raw_round, Stream stream_round)
{
    std::vector<double> raw;
    std::vector<std::vector<double>> streams(kinds.size());
    for (int i = 0; i < kRounds; ++i) {
        raw.push_back(raw_round());
        for (size_t k = 0; k < kinds.size(); ++k)
            streams[k].push_back(stream_round(kinds[k]));
    }
    const double reference = median(raw);
    qvbench::print_figure(name, params, raw_subject, reference, unit);
    for (size_t k = 0; k < kinds.size(); ++k)
        print_figure_vs(name, params, subject_of(kinds[k]), median(streams[k]), unit, "raw", reference);
}

}  // namespace

int main()
{
    // OpenSSL writes to its sockets with write(2); a peer gone early must
    // not kill the program.
    signal(SIGPIPE, SIG_IGN);
    const Contexts ctx = make_contexts();
    event_base *base = event_base_new();
    if (!base)
        die("event_base_new");

    measure(
        "tls bulk", "64 MiB one way; 16 KiB writes; TLS 1.3 AES-128-GCM; AF_UNIX pair",
        "raw SSL_write/SSL_read", "MiB/s", {Kind::Socket, Kind::Filter, Kind::BoundedFilter},
        [&] { return raw_bulk_mib_s(ctx); }, [&](Kind k) { return stream_bulk_mib_s(base, ctx, k); });
    measure(
        "tls handshakes", "full handshake; TLS 1.3 AES-128-GCM; P-256 certificate; AF_UNIX pair",
        "raw SSL_do_handshake", "handshakes/s", {Kind::Socket, Kind::Filter},
        [&] { return raw_handshakes_per_s(ctx); },
        [&](Kind k) { return stream_handshakes_per_s(base, ctx, k); });

    event_base_free(base);
    SSL_CTX_free(ctx.client);
    SSL_CTX_free(ctx.server);
    return 0;
}
