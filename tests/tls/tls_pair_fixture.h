// A client TLS stream of either backend and an OpenSSL server stream on a
// fresh socket pair, both on their own socket or both filters over socket
// streams. The suites over it run once per client backend and kind.
#ifndef CORVANE_TESTS_TLS_TLS_PAIR_FIXTURE_H_
#define CORVANE_TESTS_TLS_TLS_PAIR_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>

#include "mbedtls_test_util.h"
#include "openssl_test_util.h"

namespace tlstest {

enum class Backend { OpenSSL, MbedTLS };

struct PairParam {
    Backend client;
    Kind kind;
};

std::string pair_name(const testing::TestParamInfo<PairParam> &info);

class TlsPair : public testing::TestWithParam<PairParam> {
protected:
    void SetUp() override;
    void TearDown() override;

    Backend backend() const { return GetParam().client; }
    Kind kind() const { return GetParam().kind; }
    // Client and server streams in their handshake states, with
    // close-on-free; fd -1 makes a stream that waits for its socket.
    bufferevent *new_client(int fd);
    bufferevent *new_server(int fd);
    // A client and a server on a fresh socket pair, handshaking.
    void open_pair();
    void open_connected_pair();
    void close_pair();
    // Sends text from the client and waits for the server's echo.
    void expect_echo(const std::string &text);
    void expect_quiet_sessions();
    // Lets both backends renegotiate under TLS 1.2 in the pairs opened
    // after it.
    void allow_client_renegotiation();
    // The backend's own renegotiation entry point on the client.
    int renegotiate_client();

    // Contexts for the pairs a test opens; a test may change them first.
    CtxPtr cctx = client_ctx();
    mbedtest::Config cconf{MBEDTLS_SSL_IS_CLIENT};
    CtxPtr sctx = server_ctx();
    event_base *base = nullptr;
    Side client, server;
};

// Both client backends, each on its own socket and as a filter.
inline constexpr PairParam kEveryPair[] = {
    {Backend::OpenSSL, Kind::Socket},
    {Backend::OpenSSL, Kind::Filter},
    {Backend::MbedTLS, Kind::Socket},
    {Backend::MbedTLS, Kind::Filter},
};

}  // namespace tlstest

#endif
