// A TLS client over mbed TLS against our OpenSSL server stream on a socket
// pair, both either on their own socket or as a filter over a socket
// stream.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <string>

#include "mbedtls_test_util.h"
#include "tls_case_tables.h"

namespace {

using qvtest::run_until;
using tlstest::Kind;
using tlstest::Side;

class MbedTLSStream : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        base = event_base_new();
        ASSERT_TRUE(base);
    }
    void TearDown() override
    {
        close_pair();
        // Streams close only the socket they hold last.
        for (int f : spare)
            if (f >= 0)
                close(f);
        event_base_free(base);
    }

    bufferevent *new_client(int fd)
    {
        return mbedtest::tls_stream(base, GetParam(), fd, cconf.new_context(), BUFFEREVENT_SSL_CONNECTING,
                                    BEV_OPT_CLOSE_ON_FREE);
    }
    bufferevent *new_server(int fd)
    {
        return tlstest::tls_stream(base, GetParam(), fd, SSL_new(sctx.get()), BUFFEREVENT_SSL_ACCEPTING,
                                   BEV_OPT_CLOSE_ON_FREE);
    }
    void open_pair()
    {
        int fd[2];
        qvtest::make_socketpair(fd);
        client.attach(new_client(fd[0]));
        server.attach(new_server(fd[1]));
        ASSERT_TRUE(client.bev && server.bev);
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
        EXPECT_TRUE(run_until(base, [&] { return client.got.size() >= text.size(); }, 30));
        EXPECT_TRUE(client.got == text);
    }
    void expect_quiet_sessions()
    {
        EXPECT_TRUE(client.events.empty());
        EXPECT_TRUE(server.events.empty());
    }

    mbedtest::Config cconf{MBEDTLS_SSL_IS_CLIENT};
    tlstest::CtxPtr sctx = tlstest::server_ctx();
    event_base *base = nullptr;
    Side client, server;
    int spare[2] = {-1, -1};
};

// Written before the handshake, the data waits for the session; the echo
// of a large pattern shows no byte lost, doubled or reordered.
TEST_P(MbedTLSStream, handshake_then_echo_arrives_whole_with_one_connected_per_side)
{
    open_pair();
    const std::string data = qvtest::pattern(200000, 3);
    expect_echo(data);
    EXPECT_EQ(1, client.connected);
    EXPECT_EQ(1, server.connected);
    expect_quiet_sessions();
    EXPECT_EQ(0u, bufferevent_get_mbedtls_error(client.bev));
}

// The same ends as over OpenSSL; a close-notify also leaves mbed TLS's
// code on the stack, while a transport that just ended stores nothing.
TEST_P(MbedTLSStream, session_end_maps_to_eof_or_error)
{
    for (const tlstest::SessionEndCase &c : tlstest::kSessionEndCases) {
        SCOPED_TRACE(c.name);
        open_connected_pair();
        bufferevent_mbedtls_set_allow_dirty_shutdown(client.bev, c.allow_dirty);
        EXPECT_EQ(c.allow_dirty ? 1 : 0, bufferevent_mbedtls_get_allow_dirty_shutdown(client.bev));
        if (c.close_notify)
            SSL_shutdown(bufferevent_openssl_get_ssl(server.bev));
        else
            server.free_stream();
        ASSERT_TRUE(run_until(base, [&] { return !client.events.empty(); }));
        const short expected = GetParam() == Kind::Socket ? c.socket_event : c.filter_event;
        EXPECT_EQ(std::vector<short>{expected}, client.events);
        if (c.close_notify) {
            EXPECT_EQ(static_cast<uint32_t>(MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY),
                      bufferevent_get_mbedtls_error(client.bev));
        }
        EXPECT_EQ(0u, bufferevent_get_mbedtls_error(client.bev));
        close_pair();
    }
}

// The peer's last data and its close-notify arrive together: the data
// reaches the read callback before the end is reported, so a program that
// frees the stream on end of file has seen all of it.
TEST_P(MbedTLSStream, data_before_close_notify_is_read_before_the_end_is_reported)
{
    open_connected_pair();
    std::string seen_at_end;
    client.on_event = [&](Side &c) {
        seen_at_end = c.got;
        c.free_stream();
    };
    const std::string last = qvtest::pattern(1500, 4);
    SSL *ssl = bufferevent_openssl_get_ssl(server.bev);
    ASSERT_EQ(static_cast<int>(last.size()), SSL_write(ssl, last.data(), static_cast<int>(last.size())));
    SSL_shutdown(ssl);
    ASSERT_TRUE(run_until(base, [&] { return !client.events.empty(); }));
    EXPECT_EQ(std::vector<short>{BEV_WHAT_READING | BEV_WHAT_EOF}, client.events);
    EXPECT_TRUE(seen_at_end == last) << seen_at_end.size() << " of " << last.size() << " bytes";
}

// SIGPIPE stays at its default action here: a send that raised it would
// end the program instead of reporting the gone peer.
TEST_P(MbedTLSStream, writing_to_a_gone_peer_reports_an_error_without_sigpipe)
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

// A client made before its socket exists waits, then binds mbed TLS to
// the socket it is given and handshakes once.
TEST_P(MbedTLSStream, stream_created_without_a_socket_handshakes_once_given_one)
{
    int fd[2];
    qvtest::make_socketpair(fd);
    client.attach(new_client(-1));
    server.attach(new_server(fd[1]));
    ASSERT_TRUE(client.bev && server.bev);
    qvtest::run_for(base, 0.1);
    EXPECT_EQ(0, client.connected + server.connected);
    ASSERT_EQ(0, bufferevent_setfd(client.bev, fd[0]));
    EXPECT_EQ(fd[0], bufferevent_getfd(client.bev));
    ASSERT_TRUE(run_until(base, [&] { return client.connected && server.connected; }));
    expect_echo("after setfd");
    EXPECT_EQ(1, client.connected);
    expect_quiet_sessions();
}

// A client whose hello went to a peer that never answered is moved to a
// new socket: the handshake starts over there (a fresh hello), instead of
// waiting in the middle for a server hello that the new peer will never
// send.
TEST_P(MbedTLSStream, new_socket_mid_handshake_starts_the_handshake_over)
{
    qvtest::make_socketpair(spare);
    client.attach(new_client(spare[0]));
    ASSERT_TRUE(client.bev);
    char hello[512];
    ASSERT_TRUE(run_until(base, [&] { return recv(spare[1], hello, sizeof hello, MSG_PEEK) > 0; }));
    int fd[2];
    qvtest::make_socketpair(fd);
    server.attach(new_server(fd[1]));
    ASSERT_TRUE(server.bev);
    ASSERT_EQ(0, bufferevent_setfd(client.bev, fd[0]));
    ASSERT_TRUE(run_until(base, [&] { return client.connected && server.connected; }));
    expect_echo("on the second socket");
    EXPECT_EQ(1, client.connected);
    expect_quiet_sessions();
}

TEST_P(MbedTLSStream, client_renegotiation_connects_again_and_keeps_the_session)
{
    mbedtls_ssl_conf_renegotiation(&cconf.conf, MBEDTLS_SSL_RENEGOTIATION_ENABLED);
    sctx = tlstest::server_ctx(TLS1_2_VERSION, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
    open_connected_pair();
    expect_echo("before");
    EXPECT_NE(-1, bufferevent_mbedtls_renegotiate(client.bev));
    ASSERT_TRUE(run_until(base, [&] { return client.connected == 2 || !client.events.empty(); }));
    EXPECT_EQ(2, client.connected);
    expect_echo("after");
    expect_quiet_sessions();
}

using MbedTLSFilter = MbedTLSStream;

// A small write high watermark on the underlying stream makes the send
// callback take records in pieces and ask mbed TLS to retry the rest with
// the same write; the bytes still arrive whole.
TEST_P(MbedTLSFilter, transfer_through_a_small_underlying_write_watermark_arrives_whole)
{
    open_connected_pair();
    bufferevent_setwatermark(bufferevent_get_underlying(client.bev), QV_WRITE, 0, 700);
    const std::string data = qvtest::pattern(300000, 1);
    bufferevent_write(client.bev, data.data(), data.size());
    ASSERT_TRUE(run_until(base, [&] { return server.got.size() >= data.size(); }, 30));
    EXPECT_TRUE(server.got == data);
    expect_quiet_sessions();
}

INSTANTIATE_TEST_SUITE_P(Filter, MbedTLSFilter, testing::Values(Kind::Filter),
                         [](const testing::TestParamInfo<Kind> &info) { return tlstest::kind_name(info.param); });

INSTANTIATE_TEST_SUITE_P(Kinds, MbedTLSStream, testing::Values(Kind::Socket, Kind::Filter),
                         [](const testing::TestParamInfo<Kind> &info) { return tlstest::kind_name(info.param); });

}  // namespace
