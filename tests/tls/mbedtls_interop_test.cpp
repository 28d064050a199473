// A TLS server stream over mbed TLS against OpenSSL's s_client on
// 127.0.0.1, started and stopped by the test by its pid; the bytes must
// arrive exactly as sent both ways.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "mbedtls_test_util.h"
#include "openssl_tool.h"

namespace {

class MbedTLSInterop : public tlstest::ToolInterop {
protected:
    // Outlives the stream, which TearDown frees.
    mbedtest::Config sconf{MBEDTLS_SSL_IS_SERVER};
};

TEST_F(MbedTLSInterop, server_stream_and_s_client_exchange_bytes_unchanged)
{
    for (tlstest::Kind kind : {tlstest::Kind::Socket, tlstest::Kind::Filter}) {
        SCOPED_TRACE(tlstest::kind_name(kind));
        qvtest::TcpListener listener;
        const std::string port = std::to_string(ntohs(listener.addr.sin_port));
        tlstest::OpensslTool client({"s_client", "-quiet", "-connect", "127.0.0.1:" + port}, dir + "/out");
        ASSERT_TRUE(client.running());
        int fd = listener.accept_one();
        ASSERT_GE(fd, 0);
        side.attach(mbedtest::tls_stream(base, kind, fd, sconf.new_context(), BUFFEREVENT_SSL_ACCEPTING,
                                         BEV_OPT_CLOSE_ON_FREE));
        ASSERT_TRUE(side.bev);
        expect_exchange(client, std::string("from s_client over ") + tlstest::kind_name(kind) + "\n");
        side.free_stream();
        side = tlstest::Side();
    }
}

}  // namespace
