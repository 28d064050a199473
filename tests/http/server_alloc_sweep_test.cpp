// One whole served exchange (server, bound socket, accept, a chunked POST
// read, dispatch, reply, close, release) with each library allocation
// failing in turn: every run ends with the connection closed, answers at
// most once, never crashes, and leaves nothing allocated.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "corvane/buffer.h"
#include "corvane/event.h"
#include "corvane/http.h"
#include "support/counting_mm.h"

namespace {

struct Served {
    int calls = 0;
    std::string body;
};

void answer(qvhttp_request *req, void *arg)
{
    auto *served = static_cast<Served *>(arg);
    served->calls++;
    qvbuffer *in = qvhttp_request_get_input_buffer(req);
    served->body.assign(reinterpret_cast<const char *>(qvbuffer_pullup(in, -1)), qvbuffer_get_length(in));
    qvbuffer_add(qvhttp_request_get_output_buffer(req), "hello", 5);
    qvhttp_send_reply(req, 200, "OK", nullptr);
}

int connect_client(qvhttp_bound_socket *bound)
{
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    if (getsockname(qvhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr *>(&sin), &len) < 0)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), len) < 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// Turns the server's loop until the client sees the connection end (true),
// at most limit_ms; what the client read goes to *received.
bool pump_until_closed(event_base *base, int fd, int limit_ms, std::string *received)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        event_base_loop(base, QVLOOP_NONBLOCK);
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0)
            received->append(buf, static_cast<size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return true;
        else
            usleep(200);
    }
    return false;
}

void run_served_exchange(qvtest::CountingMemory &mm)
{
    const size_t live_before = mm.live_blocks();
    event_base *base = event_base_new();
    if (!base)
        return;
    Served served;
    std::string received;
    if (qvhttp *http = qvhttp_new(base)) {
        qvhttp_bound_socket *bound = nullptr;
        if (qvhttp_set_cb(http, "/swept", answer, &served) == 0)
            bound = qvhttp_bind_socket_with_handle(http, "127.0.0.1", 0);
        int fd = bound ? connect_client(bound) : -1;
        if (fd >= 0) {
            const std::string request =
                "POST /swept HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n";
            EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
            // A failure may drop the connection, but never leave it hanging.
            EXPECT_TRUE(pump_until_closed(base, fd, 2000, &received)) << "after " << mm.allocations();
            close(fd);
        }
        qvhttp_free(http);
    }
    event_base_free(base);
    EXPECT_LE(served.calls, 1);
    if (!mm.injected()) {
        EXPECT_EQ(served.calls, 1);
        EXPECT_EQ(served.body, "abcdefg");
        EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << received;
        EXPECT_EQ(received.substr(received.size() - 5), "hello");
    }
    EXPECT_EQ(mm.live_blocks(), live_before) << "failing allocation " << mm.allocations();
}

TEST(HttpServerAllocSweep, every_failed_allocation_of_a_served_exchange_is_survived_without_leaks)
{
    size_t failed = qvtest::CountingMemory::sweep(run_served_exchange);
    EXPECT_GT(failed, 10u) << "the exchange allocates";
}

}  // namespace
