// Our TLS streams against OpenSSL's own s_server and s_client on
// 127.0.0.1, each started and stopped by the test by its pid; the bytes
// must arrive exactly as sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "openssl_tool.h"

namespace {

using tlstest::OpensslTool;
using OpenSSLInterop = tlstest::ToolInterop;

TEST_F(OpenSSLInterop, client_stream_and_s_server_exchange_bytes_unchanged)
{
    // A port just released; s_server binds it again at once.
    const sockaddr_in addr = qvtest::closed_tcp_port();
    const std::string port = std::to_string(ntohs(addr.sin_port));
    OpensslTool server({"s_server", "-quiet", "-naccept", "1", "-accept", "127.0.0.1:" + port,
                        "-cert", dir + "/cert.pem", "-key", dir + "/key.pem"},
                       dir + "/out");
    ASSERT_TRUE(server.running());
    auto cctx = tlstest::client_ctx();
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; ++i) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Until s_server listens.
        if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            fd = -1;
            usleep(50000);
        }
    }
    ASSERT_GE(fd, 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    side.attach(tlstest::tls_stream(base, tlstest::Kind::Socket, fd, SSL_new(cctx.get()),
                                    BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE));
    ASSERT_TRUE(side.bev);
    expect_exchange(server, "from s_server\n");
}

TEST_F(OpenSSLInterop, server_stream_and_s_client_exchange_bytes_unchanged)
{
    qvtest::TcpListener listener;
    const std::string port = std::to_string(ntohs(listener.addr.sin_port));
    OpensslTool client({"s_client", "-quiet", "-connect", "127.0.0.1:" + port}, dir + "/out");
    ASSERT_TRUE(client.running());
    int fd = listener.accept_one();
    ASSERT_GE(fd, 0);
    auto sctx = tlstest::server_ctx();
    side.attach(tlstest::tls_stream(base, tlstest::Kind::Filter, fd, SSL_new(sctx.get()),
                                    BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE));
    ASSERT_TRUE(side.bev);
    expect_exchange(client, "from s_client\n");
}

}  // namespace
