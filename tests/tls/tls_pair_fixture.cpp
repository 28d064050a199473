/*
 * Builds, connects, exercises and tears down one client and one server stream on a shared event
 * base. The test parameter picks the client's backend and the kind of both streams, while the
 * server is always OpenSSL. Streams take their settings from the contexts when they are created,
 * so a test changes those before it opens a pair.
 */
#include "tls_pair_fixture.h"

#include <openssl/ssl.h>

namespace tlstest {

std::string pair_name(const testing::TestParamInfo<PairParam> &info)
{
    return std::string(info.param.client == Backend::OpenSSL ? "openssl_" : "mbedtls_") +
           kind_name(info.param.kind);
}

void TlsPair::SetUp()
{
    base = event_base_new();
    ASSERT_TRUE(base);
}

void TlsPair::TearDown()
{
    // The streams run on base, so they are freed before it.
    close_pair();
    event_base_free(base);
}

bufferevent *TlsPair::new_client(int fd)
{
    if (backend() == Backend::MbedTLS)
        return mbedtest::tls_stream(base, kind(), fd, cconf.new_context(), BUFFEREVENT_SSL_CONNECTING,
                                    BEV_OPT_CLOSE_ON_FREE);
    return tls_stream(base, kind(), fd, SSL_new(cctx.get()), BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE);
}

bufferevent *TlsPair::new_server(int fd)
{
    return tls_stream(base, kind(), fd, SSL_new(sctx.get()), BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE);
}

void TlsPair::open_pair()
{
    int fd[2];
    qvtest::make_socketpair(fd);
    client.attach(new_client(fd[0]));
    server.attach(new_server(fd[1]));
    ASSERT_TRUE(client.bev && server.bev);
}

void TlsPair::open_connected_pair()
{
    open_pair();
    ASSERT_TRUE(qvtest::run_until(base, [&] { return client.connected && server.connected; }));
}

void TlsPair::close_pair()
{
    client.free_stream();
    server.free_stream();
    // Fresh sides drop the old events, counts and callbacks, so a test can open another pair.
    client = Side();
    server = Side();
}

void TlsPair::expect_echo(const std::string &text)
{
    server.on_read = [](Side &s) {
        bufferevent_write(s.bev, s.got.data(), s.got.size());
        // Clearing what was echoed keeps the next read callback from sending it twice.
        s.got.clear();
    };
    client.got.clear();
    bufferevent_write(client.bev, text.data(), text.size());
    EXPECT_TRUE(qvtest::run_until(base, [&] { return client.got.size() >= text.size(); }, 30));
    // The wait ends at enough bytes; this comparison also catches wrong or surplus ones.
    EXPECT_TRUE(client.got == text) << client.got.size() << " of " << text.size() << " bytes";
}

void TlsPair::expect_quiet_sessions()
{
    EXPECT_TRUE(client.events.empty());
    EXPECT_TRUE(server.events.empty());
}

void TlsPair::allow_client_renegotiation()
{
    cctx = client_ctx(TLS1_2_VERSION);
    mbedtls_ssl_conf_renegotiation(&cconf.conf, MBEDTLS_SSL_RENEGOTIATION_ENABLED);
    sctx = server_ctx(TLS1_2_VERSION, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
}

int TlsPair::renegotiate_client()
{
    return backend() == Backend::MbedTLS ? bufferevent_mbedtls_renegotiate(client.bev)
                                         : bufferevent_ssl_renegotiate(client.bev);
}

}  // namespace tlstest
