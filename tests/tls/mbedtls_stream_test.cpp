// A TLS client over mbed TLS against our OpenSSL server stream on a socket
// pair: what only the mbed TLS client does. The rest runs for both client
// backends in tls_pair_test.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tls_pair_fixture.h"

namespace {

using qvtest::run_until;
using tlstest::Backend;
using tlstest::Kind;

class MbedTLSStream : public tlstest::TlsPair {
protected:
    void TearDown() override
    {
        TlsPair::TearDown();
        // Streams close only the socket they hold last.
        for (int f : spare)
            if (f >= 0)
                close(f);
    }

    int spare[2] = {-1, -1};
};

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

INSTANTIATE_TEST_SUITE_P(Kinds, MbedTLSStream,
                         testing::Values(tlstest::PairParam{Backend::MbedTLS, Kind::Socket},
                                         tlstest::PairParam{Backend::MbedTLS, Kind::Filter}),
                         tlstest::pair_name);

}  // namespace
