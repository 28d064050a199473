// What every TLS client stream must do against our OpenSSL server stream,
// whichever backend drives it and whether it sits on its own socket or
// filters a socket stream.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "tls_case_tables.h"
#include "tls_pair_fixture.h"

namespace {

using qvtest::run_until;
using tlstest::Backend;
using tlstest::Kind;
using tlstest::Side;
using TlsPairTest = tlstest::TlsPair;

// Numbers as text lines: the server answers each with its successor, so a
// lost, doubled or reordered byte in either direction shows.
TEST_P(TlsPairTest, number_exchange_answers_every_number_with_one_connected_per_side)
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
    expect_quiet_sessions();
}

// The codes a client keeps after the session ended, most recent first.
std::vector<uint32_t> end_codes(Backend backend, Kind kind, const tlstest::SessionEndCase &c)
{
    if (backend == Backend::MbedTLS) {
        // A transport that just ended stores nothing.
        if (c.close_notify)
            return {static_cast<uint32_t>(MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)};
        return {};
    }
    // OpenSSL 3 names the transport end in its queue; the code is kept
    // whether or not it counted as end of file.
    if (!c.close_notify && kind == Kind::Socket)
        return {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNEXPECTED_EOF_WHILE_READING),
                static_cast<uint32_t>(SSL_ERROR_SSL)};
    return {};
}

TEST_P(TlsPairTest, session_end_maps_to_eof_or_error)
{
    for (const tlstest::SessionEndCase &c : tlstest::kSessionEndCases) {
        SCOPED_TRACE(c.name);
        open_connected_pair();
        bufferevent_ssl_set_allow_dirty_shutdown(client.bev, c.allow_dirty);
        EXPECT_EQ(c.allow_dirty ? 1 : 0, bufferevent_ssl_get_allow_dirty_shutdown(client.bev));
        if (c.close_notify)
            SSL_shutdown(bufferevent_openssl_get_ssl(server.bev));
        else
            server.free_stream();
        ASSERT_TRUE(run_until(base, [&] { return !client.events.empty(); }));
        const short expected = kind() == Kind::Socket ? c.socket_event : c.filter_event;
        EXPECT_EQ(std::vector<short>{expected}, client.events);
        std::vector<uint32_t> popped;
        while (uint32_t code = bufferevent_get_ssl_error(client.bev))
            popped.push_back(code);
        EXPECT_EQ(end_codes(backend(), kind(), c), popped);
        close_pair();
    }
}

// The peer's last data and its close-notify arrive together: the data
// reaches the read callback before the end is reported, so a program that
// frees the stream on end of file has seen all of it.
TEST_P(TlsPairTest, data_before_close_notify_is_read_before_the_end_is_reported)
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

// A peer that went away must come back as an error on the stream. These
// tests keep SIGPIPE at its default action: a write that raised it would
// end the program.
TEST_P(TlsPairTest, writing_to_a_gone_peer_reports_an_error_without_sigpipe)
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

// A client made before its socket exists (as a program does before it
// connects) and enabled waits; given the socket it rebinds its library's
// transport and handshakes once: a hello begun before would reach the
// server twice and fail the handshake.
TEST_P(TlsPairTest, stream_created_without_a_socket_handshakes_once_given_one)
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
    EXPECT_EQ(1, server.connected);
    expect_quiet_sessions();
}

TEST_P(TlsPairTest, renegotiation_under_tls12_connects_again_and_keeps_the_session)
{
    allow_client_renegotiation();
    open_connected_pair();
    expect_echo("before");
    EXPECT_NE(-1, renegotiate_client());
    ASSERT_TRUE(run_until(base, [&] { return client.connected == 2 || !client.events.empty(); }));
    EXPECT_EQ(2, client.connected);
    expect_echo("after");
    expect_quiet_sessions();
    EXPECT_EQ(1, server.connected);
}

using TlsFilterPairTest = tlstest::TlsPair;

// With a small write high watermark on the underlying stream the
// transport takes each record in pieces and asks the library to retry the
// rest: every retry must repeat the same write, and the bytes still
// arrive whole.
TEST_P(TlsFilterPairTest, transfer_through_a_small_underlying_write_watermark_arrives_whole)
{
    open_connected_pair();
    bufferevent_setwatermark(bufferevent_get_underlying(client.bev), QV_WRITE, 0, 700);
    const std::string data = qvtest::pattern(300000, 1);
    bufferevent_write(client.bev, data.data(), data.size());
    ASSERT_TRUE(run_until(base, [&] { return server.got.size() >= data.size(); }, 30));
    EXPECT_TRUE(server.got == data);
    expect_quiet_sessions();
}

INSTANTIATE_TEST_SUITE_P(Pairs, TlsPairTest, testing::ValuesIn(tlstest::kEveryPair), tlstest::pair_name);

INSTANTIATE_TEST_SUITE_P(Filters, TlsFilterPairTest,
                         testing::Values(tlstest::PairParam{Backend::OpenSSL, Kind::Filter},
                                         tlstest::PairParam{Backend::MbedTLS, Kind::Filter}),
                         tlstest::pair_name);

}  // namespace
