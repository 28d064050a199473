// Ports under the lock hooks, with the checks that workers run with the
// port's lock held, and the form of a UDP port on the default base.
#include <gtest/gtest.h>

#include "server-internal.h"
#include "server_test_util.h"
#include "support/pthread_hooks.h"

namespace {

using qvtest::build_query;
using qvtest::framed;
using qvtest::QuerySpec;
using qvtest::read_reply;

// Every road of a query runs under the port's own lock, which goes with
// the port.
TEST(ServerPortLocks, queries_are_answered_under_checked_locks)
{
    ASSERT_EQ(qvtest::install_pthread_hooks(), 0);
    qvthread_enable_lock_debugging();
    int before = qvtest::pthread_hooks_live_objects();
    {
        qvtest::ServerFixture fx;
        ASSERT_NE(fx.udp->lock, nullptr);
        fx.handler = [](qvdns_server_request *req) {
            uint8_t addr[4] = {192, 0, 2, 1};
            qvdns_server_request_append_a(req, req->questions[0]->name, 1, addr, 1);
            qvdns_server_request_send_reply(req, 0);
        };
        qvtest::UdpClient udp(fx.udp_port);
        udp.send(build_query(QuerySpec{}));
        EXPECT_EQ(read_reply(udp.receive(fx)).ancount, 1);
        qvtest::TcpClient tcp(fx.tcp_port);
        tcp.send(framed(build_query(QuerySpec{})));
        EXPECT_EQ(read_reply(tcp.receive_frame(fx)).ancount, 1);
    }
    EXPECT_EQ(qvtest::pthread_hooks_live_objects(), before);
}

// Without a base the port's event goes to the default base; with none
// there, the port cannot be made and the socket stays the caller's.
TEST(ServerPortNoBase, udp_port_on_the_default_base)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    EXPECT_EQ(qvdns_server_port_open_udp_nobase(fd, 0, nullptr, nullptr), nullptr);
    event_base *base = event_init();
    qvdns_port *port = qvdns_server_port_open_udp_nobase(fd, 0, nullptr, nullptr);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->base, nullptr);
    qvdns_server_port_close(port);
    event_base_free(base);
}

}  // namespace
