/*
 * Builds the contexts and streams the TLS tests run on and records what those streams report. A
 * test makes a context, wraps an SSL from it with tls_stream or FilterOnSocket, and attaches a
 * Side, whose callbacks then collect plaintext and events while the loop runs. Both kinds of
 * stream go through the same call, so a test can be written once for sockets and filters. Who
 * closes the socket differs: tls_stream's filters give it to the underlying stream, while
 * FilterOnSocket leaves it to the caller.
 */
#include "openssl_test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstdio>

#include "tls_credentials.h"

namespace tlstest {
namespace {

void record_read(bufferevent *b, void *arg)
{
    auto *side = static_cast<Side *>(arg);
    qvbuffer *input = bufferevent_get_input(b);
    size_t n = qvbuffer_get_length(input);
    std::string chunk(n, '\0');
    qvbuffer_remove(input, chunk.data(), n);
    side->got += chunk;
    // Runs after got has grown, so the hook sees the new bytes.
    if (side->on_read)
        side->on_read(*side);
}

void record_event(bufferevent *, short what, void *arg)
{
    auto *side = static_cast<Side *>(arg);
    // Counted apart from events, so a test can expect events to be empty after a good handshake
    // and still notice a second one.
    if (what == BEV_WHAT_CONNECTED) {
        ++side->connected;
        return;
    }
    side->events.push_back(what);
    if (side->on_event)
        side->on_event(*side);
}

}  // namespace

CtxPtr server_ctx(int max_version, uint64_t options)
{
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    const Credentials &c = credentials();
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; hence
    // the separate early return.
    EXPECT_TRUE(ctx && c.key && c.cert);
    if (!ctx || !c.cert)
        return ctx;
    EXPECT_EQ(1, SSL_CTX_use_certificate(ctx.get(), c.cert));
    EXPECT_EQ(1, SSL_CTX_use_PrivateKey(ctx.get(), c.key));
    if (max_version)
        SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    if (options)
        SSL_CTX_set_options(ctx.get(), options);
    return ctx;
}

CtxPtr client_ctx(int max_version)
{
    // Peer verification stays at OpenSSL's default for clients, none, so the test certificate is
    // accepted without a CA.
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    EXPECT_TRUE(ctx);
    if (ctx && max_version)
        SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    return ctx;
}

void write_pem_files(const std::string &cert_path, const std::string &key_path)
{
    const Credentials &c = credentials();
    FILE *f = fopen(cert_path.c_str(), "w");
    ASSERT_TRUE(f);
    EXPECT_EQ(1, PEM_write_X509(f, c.cert));
    fclose(f);
    f = fopen(key_path.c_str(), "w");
    ASSERT_TRUE(f);
    // No cipher and no passphrase: the key is written unencrypted, so a tool can load it without
    // prompting.
    EXPECT_EQ(1, PEM_write_PrivateKey(f, c.key, nullptr, nullptr, 0, nullptr, nullptr));
    fclose(f);
}

IgnoreSigpipe::IgnoreSigpipe()
{
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &saved_);
}

IgnoreSigpipe::~IgnoreSigpipe() { sigaction(SIGPIPE, &saved_, nullptr); }

void BaseAndSocketPair::SetUp()
{
    base = event_base_new();
    ASSERT_TRUE(base);
    qvtest::make_socketpair(fd);
}

void BaseAndSocketPair::TearDown()
{
    // A test that gave a descriptor away must set its entry to -1, or it would be closed twice.
    for (int f : fd) {
        if (f >= 0)
            close(f);
    }
    event_base_free(base);
}

const char *kind_name(Kind kind) { return kind == Kind::Socket ? "socket" : "filter"; }

bufferevent *filter_over_socket(event_base *base, int fd, int options,
                                const std::function<bufferevent *(bufferevent *under)> &make)
{
    bufferevent *under = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
    if (!under)
        return nullptr;
    bufferevent *bev = make(under);
    // The filter holds its own reference; with close-on-free it drops ours
    // too when it goes.
    if (!bev || !(options & BEV_OPT_CLOSE_ON_FREE))
        bufferevent_free(under);
    return bev;
}

bufferevent *tls_stream(event_base *base, Kind kind, int fd, SSL *ssl, bufferevent_ssl_state state,
                        int options)
{
    if (kind == Kind::Socket)
        return bufferevent_openssl_socket_new(base, fd, ssl, state, options);
    return filter_over_socket(base, fd, options, [&](bufferevent *under) {
        return bufferevent_openssl_filter_new(base, under, ssl, state, options);
    });
}

void FilterOnSocket::open(event_base *base, int fd)
{
    base_ = base;
    fd_ = fd;
    // Without close-on-free the socket outlives the stream, which lets reopen_with_queued build a
    // new pair on the same fd_.
    under = bufferevent_socket_new(base_, fd_, 0);
    ASSERT_TRUE(under);
    bev = make_(under);
    ASSERT_TRUE(bev);
}

void FilterOnSocket::close()
{
    if (!bev)
        return;
    bufferevent_free(bev);
    bev = nullptr;
    under = nullptr;
    // Lets teardown that the free left to the loop finish before the socket is used again.
    event_base_loop(base_, QVLOOP_NONBLOCK);
}

// Replaces both streams, so pointers to the old under, bev or their BIO are stale afterwards. The
// loop is not run after queueing, so the queued bytes are still in the output when the caller
// writes.
qvbuffer *FilterOnSocket::reopen_with_queued(size_t queued, size_t high)
{
    close();
    open(base_, fd_);
    qvbuffer *output = bufferevent_get_output(under);
    const std::string before(queued, 'q');
    qvbuffer_add(output, before.data(), before.size());
    bufferevent_setwatermark(under, QV_WRITE, 0, high);
    return output;
}

void Side::attach(bufferevent *b)
{
    bev = b;
    // The callbacks keep this pointer, so the Side must stay where it is until its stream is
    // freed.
    bufferevent_setcb(b, record_read, nullptr, record_event, this);
    bufferevent_enable(b, QV_READ | QV_WRITE);
}

void Side::free_stream()
{
    if (bev)
        bufferevent_free(bev);
    bev = nullptr;
}

}  // namespace tlstest
