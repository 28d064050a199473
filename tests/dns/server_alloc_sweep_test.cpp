// One whole exchange with a TCP server port (listener, accept, a framed
// query read, the callback's answer, the reply written, close, release)
// with each library allocation failing in turn: every run ends with the
// client answered or its connection closed by the idle timeout at the
// latest, calls back at most once, and leaves nothing allocated.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "corvane/dns.h"
#include "corvane/event.h"
#include "corvane/listener.h"
#include "server_test_util.h"
#include "support/counting_mm.h"

namespace {

using qvtest::Bytes;

void answer(qvdns_server_request *req, void *arg)
{
    ++*static_cast<int *>(arg);
    const uint8_t addr[4] = {192, 0, 2, 7};
    qvdns_server_request_append_a(req, req->questions[0]->name, 1, addr, 60);
    if (qvdns_server_request_send_reply(req, 0) < 0)
        qvdns_server_request_discard(req);
}

int listening_socket(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sin), len) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) < 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    *port = ntohs(sin.sin_port);
    return fd;
}

int connect_client(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// Turns the loop until a whole framed reply came (true, into *reply) or
// the server closed the connection (true, *reply shorter), at most
// limit_ms (false).
bool pump_until_answered_or_closed(event_base *base, int fd, int limit_ms, Bytes *reply)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        event_base_loop(base, QVLOOP_NONBLOCK);
        uint8_t buf[1024];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0)
            reply->insert(reply->end(), buf, buf + n);
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return true;
        if (reply->size() >= 2 && reply->size() >= 2u + ((*reply)[0] << 8 | (*reply)[1]))
            return true;
        if (n <= 0)
            usleep(200);
    }
    return false;
}

void run_tcp_exchange(qvtest::CountingMemory &mm)
{
    const size_t live_before = mm.live_blocks();
    event_base *base = event_base_new();
    if (!base)
        return;
    int calls = 0;
    uint16_t port = 0;
    int lfd = listening_socket(&port);
    ASSERT_GE(lfd, 0);
    qvconnlistener *lev = qvconnlistener_new(base, nullptr, nullptr, QVCONNLISTENER_OPT_CLOSE_ON_FREE, 16, lfd);
    qvdns_port *dns_port = lev ? qvdns_server_port_open_tcp(base, lev, 0, answer, &calls) : nullptr;
    if (!lev)
        close(lfd);
    else if (!dns_port)
        qvconnlistener_free(lev);  // still ours when the port was not made
    Bytes reply;
    // A query dropped for lack of memory leaves its client to the idle
    // timeout, here the shortest there is.
    if (dns_port)
        qvdns_server_port_option_set(dns_port, QVDNS_SOPT_TCP_IDLE_TIMEOUT, 1);
    if (dns_port) {
        int fd = connect_client(port);
        ASSERT_GE(fd, 0);
        const Bytes query = qvtest::framed(qvtest::build_query({}));
        EXPECT_EQ(send(fd, query.data(), query.size(), MSG_NOSIGNAL), static_cast<ssize_t>(query.size()));
        // A failure may cost the answer or the connection, but never
        // leave the client waiting past the idle timeout.
        EXPECT_TRUE(pump_until_answered_or_closed(base, fd, 3000, &reply)) << "after " << mm.allocations();
        close(fd);
        qvdns_server_port_close(dns_port);
        event_base_loop(base, QVLOOP_NONBLOCK);
    }
    event_base_free(base);
    EXPECT_LE(calls, 1);
    if (!mm.injected()) {
        ASSERT_GT(reply.size(), 2u);
        qvtest::Reply r = qvtest::read_reply(Bytes(reply.begin() + 2, reply.end()));
        EXPECT_EQ(r.ancount, 1);
    }
    EXPECT_EQ(mm.live_blocks(), live_before) << "after " << mm.allocations();
}

TEST(DnsServerAllocSweep, every_failed_allocation_of_a_tcp_exchange_is_survived_without_leaks)
{
    size_t failed = qvtest::CountingMemory::sweep(run_tcp_exchange);
    EXPECT_GT(failed, 5u) << "the exchange allocates";
}

}  // namespace
