// TLS streams over OpenSSL on both ends of a socket pair, each either on
// its own socket or as a filter over a socket stream: what only the OpenSSL
// client does. The rest runs for both client backends in tls_pair_test.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <string>

#include "tls_pair_fixture.h"

namespace {

using qvtest::run_until;
using tlstest::Backend;
using tlstest::Kind;
using OpenSSLStream = tlstest::TlsPair;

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

TEST_P(OpenSSLStream, renegotiation_is_refused_under_tls13_and_the_session_goes_on)
{
    open_connected_pair();
    ASSERT_EQ(TLS1_3_VERSION, SSL_version(bufferevent_openssl_get_ssl(client.bev)));
    EXPECT_EQ(-1, bufferevent_ssl_renegotiate(client.bev));
    expect_echo("still open");
    EXPECT_EQ(1, client.connected);
    EXPECT_TRUE(client.events.empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, OpenSSLStream,
                         testing::Values(tlstest::PairParam{Backend::OpenSSL, Kind::Socket},
                                         tlstest::PairParam{Backend::OpenSSL, Kind::Filter}),
                         tlstest::pair_name);

}  // namespace
