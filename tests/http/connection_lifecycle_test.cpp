// A client connection's settings, local socket and local address
// connects, the held-back body of "Expect: 100-continue", close detection
// on an idle keep-alive connection, and what a failed queueing leaves the
// caller.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "connection_test_util.h"
#include "corvane/bufferevent.h"
#include "support/child_process.h"

namespace {

using httptest::EventBase;
using httptest::Outcome;
using httptest::PairedClient;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(HttpConnectionLifecycle, settings_keep_their_defaults_and_refuse_private_flags)
{
    EventBase eb;
    qvhttp_connection *qvcon = qvhttp_connection_base_new(eb.base, nullptr, "127.0.0.1", 8080);
    EXPECT_EQ(qvcon->timeout_read.tv_sec, 50);
    EXPECT_EQ(qvcon->connect_timeout.tv_sec, 45);
    EXPECT_EQ(qvcon->initial_retry_delay.tv_sec, 2);
    EXPECT_EQ(qvcon->max_headers_size, SIZE_MAX);
    // A result of 0 means accepted and 1 means refused. The flag set here is the value that the
    // refused calls below must leave in place.
    EXPECT_EQ(qvhttp_connection_set_flags(qvcon, QVHTTP_CON_READ_ON_WRITE_ERROR), 0);
    // The last mask joins a named flag with 0x4: one bad bit has to refuse the whole mask, or the
    // other bit would show up in flags.
    for (int bad : {0x20, 0x1, 0x100000, QVHTTP_CON_REUSE_CONNECTED_ADDR | 0x4}) {
        EXPECT_EQ(qvhttp_connection_set_flags(qvcon, bad), 1) << bad;
        EXPECT_EQ(qvcon->flags, QVHTTP_CON_READ_ON_WRITE_ERROR) << bad;
    }
    qvhttp_connection_set_timeout(qvcon, 7);
    EXPECT_EQ(qvcon->timeout_write.tv_sec, 7);
    EXPECT_TRUE(qvcon->flags & QVHTTP_CON_TIMEOUT_ADJUSTED);
    // A negative timeout puts the defaults back and clears the adjusted mark: the write timeout is
    // 7 after the call above, the read timeout 50 again after this one.
    qvhttp_connection_set_timeout(qvcon, -1);
    EXPECT_EQ(qvcon->timeout_read.tv_sec, 50);
    EXPECT_FALSE(qvcon->flags & QVHTTP_CON_TIMEOUT_ADJUSTED);
    // A negative limit means none. It is stored as SIZE_MAX and not as a converted -5, which would
    // be SIZE_MAX - 4.
    qvhttp_connection_set_max_body_size(qvcon, -5);
    EXPECT_EQ(qvcon->max_body_size, SIZE_MAX);
    char *peer = nullptr;
    uint16_t port = 0;
    qvhttp_connection_get_peer(qvcon, &peer, &port);
    EXPECT_STREQ(peer, "127.0.0.1");
    EXPECT_EQ(port, 8080);
    qvhttp_connection_free(qvcon);

    // sun_path holds 107 characters and the NUL.
    EXPECT_EQ(qvhttp_connection_base_bufferevent_unix_new(eb.base, nullptr, std::string(108, 'p').c_str()),
              nullptr);
    // 107 characters and the NUL fill 108 bytes exactly; the 108 characters above would need 109.
    // Nothing listens at this path, so creating the connection does not depend on reaching a
    // server.
    qvcon = qvhttp_connection_base_bufferevent_unix_new(eb.base, nullptr, std::string(107, 'p').c_str());
    ASSERT_NE(qvcon, nullptr);
    EXPECT_EQ(qvcon->family, AF_UNIX);
    qvhttp_connection_free(qvcon);
}

// Client and server share this thread. The test plays the server from inside the pump_until
// predicate, between passes of the client's loop.
TEST(HttpConnectionLifecycle, request_over_a_local_socket)
{
    qvtest::TempDir dir;
    const std::string path = dir.path() + "/http.sock";
    // Without SOCK_NONBLOCK the accept4 below would block before the client's loop had a chance to
    // connect.
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // string::copy writes no NUL. The zeroed struct and the limit of one byte less than the array
    // leave the path terminated.
    path.copy(sun.sun_path, sizeof(sun.sun_path) - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    EventBase eb;
    qvhttp_connection *qvcon = qvhttp_connection_base_bufferevent_unix_new(eb.base, nullptr, path.c_str());
    Outcome o;
    ASSERT_EQ(qvhttp_make_request(qvcon, httptest::new_recorded_request(&o), QVHTTP_REQ_GET, "/local"), 0);
    int server = -1;
    std::string seen;
    // Each pass accepts if no client has arrived yet, then collects bytes until the blank line
    // that ends the head. Once seen holds that line the inner block is skipped, so the reply is
    // written a single time.
    ASSERT_TRUE(httptest::pump_until(eb.base, [&] {
        if (server < 0)
            server = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        if (server >= 0 && seen.find("\r\n\r\n") == std::string::npos) {
            seen += httptest::read_available(server);
            if (seen.find("\r\n\r\n") != std::string::npos)
                httptest::write_all(server, kOk);
        }
        return o.finished();
    }));
    EXPECT_EQ(seen.rfind("GET /local HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(o.body, "ok");
    qvhttp_connection_free(qvcon);
    close(server);
    close(listener);
}

// A local address that is not this machine's cannot be bound: the request
// is handed back neither queued nor freed.
TEST(HttpConnectionLifecycle, failed_queueing_leaves_the_request_with_the_caller)
{
    EventBase eb;
    qvhttp_connection *qvcon = qvhttp_connection_base_new(eb.base, nullptr, "127.0.0.1", httptest::refused_port());
    qvhttp_connection_set_local_address(qvcon, "192.0.2.77");
    Outcome o;
    qvhttp_request *req = httptest::new_recorded_request(&o);
    // The bind fails inside the call, before the loop runs, so the error comes back as -1 and not
    // through a callback.
    ASSERT_EQ(qvhttp_make_request(qvcon, req, QVHTTP_REQ_GET, "/"), -1);
    EXPECT_EQ(qvhttp_request_get_connection(req), nullptr);
    EXPECT_TRUE(qvcon->requests.empty());
    EXPECT_EQ(o.done_calls, 0);
    // Queueing failed, so the request is still the test's to free. After a successful call the
    // tests here do not free it.
    qvhttp_request_free(req);
    qvhttp_connection_free(qvcon);
}

// Counterpart of the failed bind: with an address this machine has, queueing returns 0 and the
// exchange runs to its end.
TEST(HttpConnectionLifecycle, local_address_is_bound_before_connecting)
{
    EventBase eb;
    httptest::InProcessServer server({kOk});
    qvhttp_connection *qvcon = qvhttp_connection_base_new(eb.base, nullptr, "127.0.0.1", server.port());
    qvhttp_connection_set_local_address(qvcon, "127.0.0.1");
    Outcome o;
    ASSERT_EQ(qvhttp_make_request(qvcon, httptest::new_recorded_request(&o), QVHTTP_REQ_GET, "/"), 0);
    ASSERT_TRUE(httptest::pump_until(eb.base, [&] {
        server.serve();
        return o.finished();
    }));
    EXPECT_EQ(o.body, "ok");
    qvhttp_connection_free(qvcon);
}

// The body waits for the 100 response, then goes out, then the final
// response is read.
TEST(HttpConnectionLifecycle, expect_continue_holds_the_body_until_the_interim_response)
{
    EventBase eb;
    PairedClient client(eb.base);
    Outcome o;
    qvhttp_request *req = httptest::new_recorded_request(&o);
    qvhttp_add_header(qvhttp_request_get_output_headers(req), "Expect", "100-continue");
    // The body is complete before the request is made, so the head can announce Content-Length: 7
    // while the seven bytes are held back.
    qvbuffer_add(qvhttp_request_get_output_buffer(req), "payload", 7);
    ASSERT_EQ(qvhttp_make_request(client.connection(), req, QVHTTP_REQ_POST, "/upload"), 0);
    qvhttp_connection *qvcon = client.connection();
    // Reaching this state means the head is out and the client is waiting for a response line, so
    // a head with nothing after it shows a held body and not a slow one.
    ASSERT_TRUE(httptest::pump_until(eb.base, [&] { return qvcon->state == QVCON_READING_FIRST_LINE; }));
    std::string head = client.read_peer();
    EXPECT_NE(head.find("Content-Length: 7\r\n"), std::string::npos);
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << "no body before the 100";
    client.write_peer("HTTP/1.1 100 Continue\r\n\r\n");
    std::string body;
    ASSERT_TRUE(httptest::pump_until(eb.base, [&] {
        body += client.read_peer();
        return body.size() >= 7;
    }));
    EXPECT_EQ(body, "payload");
    client.write_peer("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(httptest::pump_until(eb.base, [&] { return o.finished(); }));
    EXPECT_EQ(o.code, 201);
    EXPECT_TRUE(o.errors.empty());
}

// An idle kept-alive connection watches for the server's close: bytes
// nobody asked for or an end of file reset it quietly, and one that was
// to be freed on completion goes then.
TEST(HttpConnectionLifecycle, idle_keep_alive_connection_is_reset_by_stray_bytes_or_close)
{
    for (bool stray_bytes : {true, false}) {
        EventBase eb;
        PairedClient client(eb.base);
        qvhttp_connection *qvcon = client.connection();
        int closes = 0;
        httptest::count_closes(qvcon, &closes);
        // Asked for before the request exists, yet the finished request does not free the
        // connection at once: it stays idle, and closes is still 0 below.
        qvhttp_connection_free_on_completion(qvcon);
        Outcome o;
        ASSERT_EQ(qvhttp_make_request(qvcon, httptest::new_recorded_request(&o), QVHTTP_REQ_GET, "/"), 0);
        ASSERT_TRUE(httptest::pump_until(eb.base, [&] { return qvcon->state == QVCON_READING_FIRST_LINE; }));
        client.write_peer(kOk);
        ASSERT_TRUE(httptest::pump_until(eb.base, [&] { return o.finished(); }));
        EXPECT_TRUE(qvcon->flags & QVHTTP_CON_CLOSE_DETECTION);
        EXPECT_EQ(closes, 0);
        if (stray_bytes)
            client.write_peer("HTTP/1.1 200 OK\r\n");
        else
            client.close_peer();
        // The connection frees itself; the sanitizer build reports it if not.
        ASSERT_TRUE(httptest::pump_until(eb.base, [&] { return closes == 1; })) << stray_bytes;
        // ~PairedConnection frees the connection it still holds. This one has already freed
        // itself, so without this call it would be freed twice.
        client.forget_connection();
    }
}

// A server that answers early and closes while the body is still going
// out: with QVHTTP_CON_READ_ON_WRITE_ERROR the client reads that answer,
// without it the request fails at the broken write.
TEST(HttpConnectionLifecycle, read_on_write_error_reads_the_early_answer)
{
    for (bool read_anyway : {true, false}) {
        EventBase eb;
        PairedClient client(eb.base);
        qvhttp_connection *qvcon = client.connection();
        if (read_anyway)
            qvhttp_connection_set_flags(qvcon, QVHTTP_CON_READ_ON_WRITE_ERROR);
        Outcome o;
        qvhttp_request *req = httptest::new_recorded_request(&o);
        // 8 << 20 is 8388608 bytes, far more than the socket pair buffers, so most of the body is
        // still unsent when the peer closes.
        const std::string big(8 << 20, 'b');
        qvbuffer_add(qvhttp_request_get_output_buffer(req), big.data(), big.size());
        ASSERT_EQ(qvhttp_make_request(qvcon, req, QVHTTP_REQ_POST, "/upload"), 0);
        ASSERT_TRUE(httptest::pump_until(eb.base, [&] { return !client.read_peer().empty(); }));
        // The answer goes in before the close, so it is already queued for the client when its
        // next write fails.
        client.write_peer("HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        client.close_peer();
        ASSERT_TRUE(httptest::pump_until(eb.base, [&] { return o.finished(); })) << read_anyway;
        if (read_anyway) {
            EXPECT_EQ(o.code, 413);
            EXPECT_TRUE(o.errors.empty());
        } else {
            // Comparing whole vectors also checks that the error was reported exactly once.
            EXPECT_EQ(o.errors, std::vector<int>{QVHTTP_ERR_EOF});
        }
    }
}

// A failure with no request to report to (the server closes a connected
// connection that has nothing queued) only resets the connection.
TEST(HttpConnectionLifecycle, close_with_nothing_queued_only_resets)
{
    EventBase eb;
    PairedClient client(eb.base);
    qvhttp_connection *qvcon = client.connection();
    int closes = 0;
    httptest::count_closes(qvcon, &closes);
    // No request has started a read, so reading is turned on by hand; otherwise the loop would not
    // notice the end of file.
    bufferevent_enable(qvcon->stream, QV_READ);
    client.close_peer();
    ASSERT_TRUE(httptest::pump_until(eb.base, [&] { return qvcon->state == QVCON_DISCONNECTED; }));
    EXPECT_EQ(closes, 1);
}

}  // namespace
