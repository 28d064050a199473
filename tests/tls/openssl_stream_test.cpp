// TLS streams over OpenSSL between two of our own streams on a socket
// pair, each either on its own socket or as a filter over a socket stream.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "openssl_test_util.h"

namespace {

using tlstest::Kind;
using qvtest::run_until;
using tlstest::Side;

class OpenSSLStream : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        base = event_base_new();
        ASSERT_TRUE(base);
    }
    void TearDown() override
    {
        close_pair();
        event_base_free(base);
    }

    // A client and a server stream on a fresh socket pair, handshaking.
    void open_pair()
    {
        int fd[2];
        qvtest::make_socketpair(fd);
        bufferevent *c = tlstest::tls_stream(base, GetParam(), fd[0], SSL_new(cctx.get()),
                                             BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE);
        bufferevent *s = tlstest::tls_stream(base, GetParam(), fd[1], SSL_new(sctx.get()),
                                             BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE);
        ASSERT_TRUE(c && s);
        client.attach(c);
        server.attach(s);
    }
    void open_connected_pair()
    {
        open_pair();
        ASSERT_TRUE(run_until(base, [&] { return client.connected && server.connected; }));
    }
    void close_pair()
    {
        client.free_stream();
        server.free_stream();
        client = Side();
        server = Side();
    }
    // Sends text from the client and waits for the server's echo.
    void expect_echo(const std::string &text)
    {
        server.on_read = [](Side &s) {
            bufferevent_write(s.bev, s.got.data(), s.got.size());
            s.got.clear();
        };
        client.got.clear();
        bufferevent_write(client.bev, text.data(), text.size());
        EXPECT_TRUE(run_until(base, [&] { return client.got.size() >= text.size(); }));
        EXPECT_EQ(text, client.got);
    }

    // Contexts for the pairs a test opens; a test may replace them first.
    tlstest::CtxPtr cctx = tlstest::client_ctx();
    tlstest::CtxPtr sctx = tlstest::server_ctx();
    event_base *base = nullptr;
    Side client, server;
};

// Numbers as text lines: the server answers each with its successor, so a
// lost, doubled or reordered byte in either direction shows.
TEST_P(OpenSSLStream, number_exchange_answers_every_number_with_one_connected_per_side)
{
    constexpr int kCount = 20000;
    open_pair();
    server.on_read = [](Side &s) {
        size_t eol;
        while ((eol = s.got.find('\n')) != std::string::npos) {
            std::string reply = std::to_string(std::stoul(s.got.substr(0, eol)) + 1) + "\n";
            bufferevent_write(s.bev, reply.data(), reply.size());
            s.got.erase(0, eol + 1);
        }
    };
    // Written before the handshake: it waits until the session is open.
    std::string numbers, expected;
    for (int i = 0; i < kCount; ++i) {
        numbers += std::to_string(i) + "\n";
        expected += std::to_string(i + 1) + "\n";
    }
    bufferevent_write(client.bev, numbers.data(), numbers.size());
    ASSERT_TRUE(run_until(base, [&] { return client.got.size() >= expected.size(); }, 30));
    EXPECT_EQ(expected, client.got);
    EXPECT_EQ(1, client.connected);
    EXPECT_EQ(1, server.connected);
    EXPECT_TRUE(client.events.empty());
    EXPECT_TRUE(server.events.empty());
}

// How the end of a session reaches the reading side. A socket-based stream
// sees it in its own read (with the direction bit); a filter that meets a
// transport end sees it from the underlying stream, which drops it.
TEST_P(OpenSSLStream, session_end_maps_to_eof_or_error)
{
    struct Case {
        const char *name;
        bool close_notify;  // else the peer drops TCP without one
        bool allow_dirty;
        short socket_event;
        short filter_event;
    };
    const Case cases[] = {
        {"close-notify", true, false, BEV_WHAT_READING | BEV_WHAT_EOF, BEV_WHAT_READING | BEV_WHAT_EOF},
        {"close-notify, dirty allowed", true, true, BEV_WHAT_READING | BEV_WHAT_EOF,
         BEV_WHAT_READING | BEV_WHAT_EOF},
        {"TCP close", false, false, BEV_WHAT_READING | BEV_WHAT_ERROR, BEV_WHAT_ERROR},
        {"TCP close, dirty allowed", false, true, BEV_WHAT_READING | BEV_WHAT_EOF, BEV_WHAT_EOF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open_connected_pair();
        bufferevent_openssl_set_allow_dirty_shutdown(client.bev, c.allow_dirty);
        EXPECT_EQ(c.allow_dirty ? 1 : 0, bufferevent_openssl_get_allow_dirty_shutdown(client.bev));
        if (c.close_notify)
            SSL_shutdown(bufferevent_openssl_get_ssl(server.bev));
        else
            server.free_stream();
        ASSERT_TRUE(run_until(base, [&] { return !client.events.empty(); }));
        const short expected = GetParam() == Kind::Socket ? c.socket_event : c.filter_event;
        EXPECT_EQ(std::vector<short>{expected}, client.events);
        if (!c.close_notify && GetParam() == Kind::Socket) {
            // OpenSSL 3 names the transport end in its queue; the code is
            // kept whether or not it counted as end of file.
            uint32_t queued = bufferevent_get_openssl_error(client.bev);
            EXPECT_EQ(ERR_LIB_SSL, ERR_GET_LIB(queued));
            EXPECT_EQ(SSL_R_UNEXPECTED_EOF_WHILE_READING, ERR_GET_REASON(queued));
            EXPECT_EQ(static_cast<uint32_t>(SSL_ERROR_SSL), bufferevent_get_openssl_error(client.bev));
        }
        EXPECT_EQ(0u, bufferevent_get_openssl_error(client.bev));
        close_pair();
    }
}

// A peer that went away must come back as an error on the stream. These
// tests keep SIGPIPE at its default action: a write that raised it would
// end the program.
TEST_P(OpenSSLStream, writing_to_a_gone_peer_reports_an_error_without_sigpipe)
{
    open_connected_pair();
    server.free_stream();
    const std::string block(64 * 1024, 'x');
    for (int i = 0; i < 16 && client.events.empty(); ++i) {
        bufferevent_write(client.bev, block.data(), block.size());
        event_base_loop(base, QVLOOP_NONBLOCK);
    }
    EXPECT_TRUE(run_until(base, [&] { return !client.events.empty(); }));
    ASSERT_FALSE(client.events.empty());
    EXPECT_TRUE(client.events[0] & (BEV_WHAT_ERROR | BEV_WHAT_EOF));
}

// The limits meter what the transport carries: records, handshake and
// all, not the plaintext the program wrote.
TEST_P(OpenSSLStream, rate_limits_are_charged_with_the_encrypted_bytes)
{
    constexpr ssize_t kBurst = 1 << 20;
    // A tick longer than the test: the buckets never refill meanwhile.
    const timeval tick = {600, 0};
    qv_token_bucket_config *cfg = qv_token_bucket_config_new(kBurst, kBurst, kBurst, kBurst, &tick);
    ASSERT_TRUE(cfg);
    open_pair();
    ASSERT_EQ(0, bufferevent_set_rate_limit(client.bev, cfg));
    ASSERT_TRUE(run_until(base, [&] { return client.connected && server.connected; }));
    const std::string text(3000, 'r');
    expect_echo(text);
    SSL *ssl = bufferevent_openssl_get_ssl(client.bev);
    const ssize_t written = kBurst - bufferevent_get_write_limit(client.bev);
    const ssize_t read = kBurst - bufferevent_get_read_limit(client.bev);
    EXPECT_EQ(static_cast<ssize_t>(BIO_number_written(SSL_get_wbio(ssl))), written);
    EXPECT_EQ(static_cast<ssize_t>(BIO_number_read(SSL_get_rbio(ssl))), read);
    EXPECT_GT(written, static_cast<ssize_t>(text.size()));
    EXPECT_GT(read, static_cast<ssize_t>(text.size()));
    close_pair();
    qv_token_bucket_config_free(cfg);
}

TEST_P(OpenSSLStream, renegotiation_under_tls12_connects_again_and_keeps_the_session)
{
    cctx = tlstest::client_ctx(TLS1_2_VERSION);
    sctx = tlstest::server_ctx(TLS1_2_VERSION, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
    open_connected_pair();
    expect_echo("before");
    EXPECT_NE(-1, bufferevent_ssl_renegotiate(client.bev));
    ASSERT_TRUE(run_until(base, [&] { return client.connected == 2 || !client.events.empty(); }));
    EXPECT_EQ(2, client.connected);
    expect_echo("after");
    EXPECT_TRUE(client.events.empty());
    EXPECT_TRUE(server.events.empty());
    EXPECT_EQ(1, server.connected);
}

TEST_P(OpenSSLStream, renegotiation_is_refused_under_tls13_and_the_session_goes_on)
{
    open_connected_pair();
    ASSERT_EQ(TLS1_3_VERSION, SSL_version(bufferevent_openssl_get_ssl(client.bev)));
    EXPECT_EQ(-1, bufferevent_ssl_renegotiate(client.bev));
    expect_echo("still open");
    EXPECT_EQ(1, client.connected);
    EXPECT_TRUE(client.events.empty());
}

// A client made before its socket exists (as a program does before it
// connects) and enabled waits; given the socket it rebinds OpenSSL's
// transport and handshakes once: a hello begun before would reach the
// server twice and fail the handshake.
TEST_P(OpenSSLStream, stream_created_without_a_socket_handshakes_once_given_one)
{
    int fd[2];
    qvtest::make_socketpair(fd);
    client.attach(tlstest::tls_stream(base, GetParam(), -1, SSL_new(cctx.get()), BUFFEREVENT_SSL_CONNECTING,
                                      BEV_OPT_CLOSE_ON_FREE));
    server.attach(tlstest::tls_stream(base, GetParam(), fd[1], SSL_new(sctx.get()), BUFFEREVENT_SSL_ACCEPTING,
                                      BEV_OPT_CLOSE_ON_FREE));
    ASSERT_TRUE(client.bev && server.bev);
    qvtest::run_for(base, 0.1);
    EXPECT_EQ(0, client.connected + server.connected);
    ASSERT_EQ(0, bufferevent_setfd(client.bev, fd[0]));
    EXPECT_EQ(fd[0], bufferevent_getfd(client.bev));
    ASSERT_TRUE(run_until(base, [&] { return client.connected && server.connected; }));
    expect_echo("after setfd");
    EXPECT_EQ(1, client.connected);
    EXPECT_EQ(1, server.connected);
    EXPECT_TRUE(client.events.empty());
    EXPECT_TRUE(server.events.empty());
}

using OpenSSLFilter = OpenSSLStream;

// With a small write high watermark on the underlying stream the BIO
// takes each record in pieces and asks OpenSSL to retry the rest: every
// retry must repeat the same write, and the bytes still arrive whole.
TEST_P(OpenSSLFilter, transfer_through_a_small_underlying_write_watermark_arrives_whole)
{
    open_connected_pair();
    bufferevent_setwatermark(bufferevent_get_underlying(client.bev), QV_WRITE, 0, 700);
    const std::string data = qvtest::pattern(300000, 1);
    bufferevent_write(client.bev, data.data(), data.size());
    ASSERT_TRUE(run_until(base, [&] { return server.got.size() >= data.size(); }, 30));
    EXPECT_TRUE(server.got == data);
    EXPECT_TRUE(client.events.empty());
    EXPECT_TRUE(server.events.empty());
}

INSTANTIATE_TEST_SUITE_P(Filter, OpenSSLFilter, testing::Values(Kind::Filter),
                         [](const testing::TestParamInfo<Kind> &info) { return tlstest::kind_name(info.param); });

INSTANTIATE_TEST_SUITE_P(Kinds, OpenSSLStream, testing::Values(Kind::Socket, Kind::Filter),
                         [](const testing::TestParamInfo<Kind> &info) { return tlstest::kind_name(info.param); });

}  // namespace
