// Connections a server accepts: keep-alive, pipelining, closing after
// HTTP/1.0, expectations, size limits, the connection limit, local
// sockets and peers whose address cannot be named.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "corvane/bufferevent.h"
#include "server_test_util.h"
#include "support/log_capture.h"

namespace {

using httptest::RawClient;
using httptest::Response;
using httptest::TestServer;

// Answers with the request's target, so that order shows.
void echo_target(TestServer &server)
{
    server.on_any([](qvhttp_request *req) { httptest::reply_text(req, qvhttp_request_get_uri(req)); });
}

// Sends first, waits for its reply, then sends second on the same
// connection: both replies, the connection still open.
std::vector<Response> one_after_another(TestServer &server, const std::string &first, const std::string &second)
{
    // The client lives inside this function, so its connection ends on return. Whatever needs the
    // connection open is checked here, before the replies go back to the caller.
    RawClient client(server.port());
    client.send(first);
    // Waiting for the first reply keeps this from being pipelining: the second request reaches a
    // connection that has already finished an exchange.
    EXPECT_EQ(client.read_responses(server, 1).size(), 1u);
    client.send(second);
    // The count covers everything received on the connection so far, so 2 means one reply more
    // than before, and callers find the second reply at index 1.
    std::vector<Response> got = client.read_responses(server, 2);
    // A fatal ASSERT cannot be used in a function that returns a value. A wrong count is recorded
    // and the vector still goes back, so callers must check its size before indexing.
    EXPECT_EQ(got.size(), 2u);
    EXPECT_FALSE(client.closed());
    EXPECT_EQ(qvhttp_get_connection_count(server.http()), 1);
    return got;
}

TEST(ServerConnection, KeepAliveServesTheNextRequest)
{
    TestServer server;
    echo_target(server);
    std::vector<Response> got =
        one_after_another(server, "GET /one HTTP/1.1\r\nHost: h\r\n\r\n", "GET /two HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].body, "/two");

    // curl reuses one connection for two URLs.
    qvtest::RunResult r = server.curl({"-w", "[%{num_connects}]", server.url("/x"), server.url("/y")});
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    // curl's num_connects is the number of new connections a transfer needed. The first URL opens
    // one and prints [1]; the second reuses it and prints [0].
    EXPECT_EQ(r.out, "/x[1]/y[0]");
}

TEST(ServerConnection, PipelinedRequestsAnsweredInOrder)
{
    TestServer server;
    echo_target(server);
    RawClient client(server.port());
    // One send carries all three requests, so later ones can already be waiting while the first is
    // answered. The three body bytes of /2 must be consumed exactly, or "abc" would run into the
    // request line of /3.
    client.send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n"
                "POST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
                "GET /3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // The third request asks for the close, so once the connection has ended all replies have
    // arrived and can be parsed in one go.
    ASSERT_TRUE(client.wait_closed(server));
    std::vector<Response> got = httptest::parse_responses(client.received(), true);
    ASSERT_EQ(got.size(), 3u) << client.received();
    EXPECT_EQ(got[0].body, "/1");
    EXPECT_EQ(got[1].body, "/2");
    EXPECT_EQ(got[2].body, "/3");
    EXPECT_EQ(got[2].header("Connection"), "close");
}

TEST(ServerConnection, Http10ClosesUnlessKeptAlive)
{
    TestServer server;
    echo_target(server);
    {
        // Scoped so that this client is gone before one_after_another runs, which expects the
        // server to count exactly one connection.
        RawClient client(server.port());
        // There is no Connection header, and HTTP/1.0 closes by default, so the test waits for the
        // close itself.
        client.send("GET /old HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(client.wait_closed(server));
        std::vector<Response> got = httptest::parse_responses(client.received(), true);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].status_line, "HTTP/1.0 200 OK");
        EXPECT_EQ(got[0].body, "/old");
    }
    std::vector<Response> got = one_after_another(server, "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                                                  "GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].body, "/b");
    // An HTTP/1.0 client cannot take persistence for granted, so the reply has to confirm it with
    // its own header.
    EXPECT_EQ(got[1].header("Connection"), "keep-alive");
}

TEST(ServerConnection, ExpectContinue)
{
    TestServer server;
    std::string body;
    server.on_any([&](qvhttp_request *req) {
        qvbuffer *in = qvhttp_request_get_input_buffer(req);
        // assign sizes the string to the buffered length, which bounds the copy below, and drops
        // what an earlier request left there.
        body.assign(qvbuffer_get_length(in), '\0');
        qvbuffer_remove(in, body.data(), body.size());
        httptest::reply_text(req, "got it");
    });
    RawClient client(server.port());
    // The headers go out alone. The server has to answer the expectation before it has seen a
    // single body byte.
    client.send("PUT /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // An interim reply has no body, so its blank line is its end.
    ASSERT_TRUE(client.wait_for(server, "\r\n\r\n"));
    // Comparing all the received bytes shows that nothing follows the 100 while the body is
    // outstanding.
    EXPECT_EQ(client.received(), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("hello");
    // The 100 counts as a response here, so the final answer is the second one, at index 1.
    std::vector<Response> got = client.read_responses(server, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].code, 200);
    EXPECT_EQ(body, "hello");

    // curl waits for the 100 too.
    qvtest::RunResult r = server.curl({"-H", "Expect: 100-continue", "--data-binary", "xyz", server.url("/c")});
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    EXPECT_EQ(r.out, "got it");
    EXPECT_EQ(body, "xyz");

    RawClient other(server.port());
    // The five announced bytes are never sent. The refusal must come from the headers alone, and
    // the server must close instead of waiting for the body.
    other.send("PUT /up HTTP/1.1\r\nHost: h\r\nExpect: something-else\r\nContent-Length: 5\r\n\r\n");
    ASSERT_TRUE(other.wait_closed(server));
    got = httptest::parse_responses(other.received(), true);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status_line, "HTTP/1.1 417 Expectation Failed");
}

// A connection freed while the program holds its request (as freeing the
// server does) leaves the request to the program, whose reply frees it.
TEST(ServerConnection, FreedConnectionLeavesAHeldRequestToTheProgram)
{
    TestServer server;
    qvhttp_request *held = nullptr;
    // The handler returns without replying, which leaves the request open and in the program's
    // hands.
    server.on("/hold", [&](qvhttp_request *req) { held = req; });
    RawClient client(server.port());
    client.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(server.pump_until([&] { return held != nullptr; }));
    // The request outlives its connection and its back pointer is cleared, which the next check
    // relies on.
    qvhttp_connection_free(qvhttp_request_get_connection(held));
    EXPECT_EQ(qvhttp_request_get_connection(held), nullptr);
    // With no connection left there is nowhere to send the reply, so the client reads nothing. The
    // call still releases the request, and held must not be used after it.
    qvhttp_send_reply(held, 200, "OK", nullptr);
    EXPECT_TRUE(client.wait_closed(server));
    EXPECT_EQ(client.received(), "");
}

TEST(ServerConnection, OversizedBodyAnswered413)
{
    // Each round builds its own server, so neither the flag nor the call count carries over.
    for (bool lingering : {false, true}) {
        SCOPED_TRACE(lingering ? "lingering close" : "at once");
        TestServer server;
        int called = 0;
        server.on_any([&](qvhttp_request *req) {
            ++called;
            httptest::reply_text(req, "no");
        });
        qvhttp_set_max_body_size(server.http(), 10);
        if (lingering)
            qvhttp_set_flags(server.http(), QVHTTP_SERVER_LINGERING_CLOSE);
        RawClient client(server.port());
        // Twenty bytes are announced against a limit of 10, but ten are sent now and the rest
        // after 50 ms of pumping. Body bytes thus arrive late, and the client must still read one
        // whole 413 in both modes.
        client.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 20\r\n\r\n0123456789");
        server.pump_for(50);
        client.send("0123456789");
        ASSERT_TRUE(client.wait_closed(server));
        std::vector<Response> got = httptest::parse_responses(client.received(), true);
        ASSERT_EQ(got.size(), 1u) << client.received();
        EXPECT_EQ(got[0].status_line, "HTTP/1.1 413 Request Entity Too Large");
        // The refused request must not reach the handler, not even with a truncated body.
        EXPECT_EQ(called, 0);
        // Within the limit it is served.
        RawClient small(server.port());
        // Exactly ten bytes against a limit of 10: the limit is inclusive.
        small.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789");
        // at() throws on an empty vector, so a missing reply fails the test instead of reading out
        // of bounds.
        EXPECT_EQ(small.read_responses(server, 1).at(0).code, 200);
    }
}

TEST(ServerConnection, ConnectionLimitAnswers503)
{
    TestServer server;
    echo_target(server);
    qvhttp_set_max_connections(server.http(), 1);
    RawClient first(server.port());
    first.send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
    // The reply shows that the server has accepted this connection. Being HTTP/1.1 it stays open
    // and holds the single slot.
    ASSERT_EQ(first.read_responses(server, 1).size(), 1u);

    RawClient second(server.port());
    second.send("GET /second HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(second.wait_closed(server));
    std::vector<Response> got = httptest::parse_responses(second.received(), true);
    ASSERT_EQ(got.size(), 1u) << second.received();
    EXPECT_EQ(got[0].status_line, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(got[0].header("Connection"), "close");
    // The refused connection is no longer counted; the 1 is the first client's.
    EXPECT_EQ(qvhttp_get_connection_count(server.http()), 1);

    first.send("GET /again HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(first.wait_closed(server));
    // The client seeing the close does not prove that the server's count has dropped. The third
    // client needs the slot free, so the loop is pumped until the count is 0.
    EXPECT_TRUE(server.pump_until([&] { return qvhttp_get_connection_count(server.http()) == 0; }));
    RawClient third(server.port());
    third.send("GET /third HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(third.read_responses(server, 1).at(0).body, "/third");
}

TEST(ServerConnection, ZeroTimeoutsLeaveTheConnectionDefaults)
{
    TestServer server;
    timeval read_timeout{}, write_timeout{};
    server.on_any([&](qvhttp_request *req) {
        // The timeouts are copied out inside the handler, while the request's connection is
        // certain to exist.
        qvhttp_connection *qvcon = qvhttp_request_get_connection(req);
        read_timeout = qvcon->timeout_read;
        write_timeout = qvcon->timeout_write;
        httptest::reply_text(req, "");
    });
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(client.read_responses(server, 1).size(), 1u);
    // No timeout was set on the server, so its zeros give way to the connection's own 50 seconds
    // in both directions.
    EXPECT_EQ(read_timeout.tv_sec, 50);
    EXPECT_EQ(write_timeout.tv_sec, 50);

    qvhttp_set_timeout(server.http(), 3);
    // A new client is used so that the values read belong to a connection accepted after the
    // setting was made.
    RawClient later(server.port());
    later.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(later.read_responses(server, 1).size(), 1u);
    EXPECT_EQ(read_timeout.tv_sec, 3);
    EXPECT_EQ(write_timeout.tv_sec, 3);
}

TEST(ServerConnection, PeerHostAndPort)
{
    TestServer server;
    std::string host;
    uint16_t port = 0;
    server.on_any([&](qvhttp_request *req) {
        // The name is copied into a string because the checks run after the reply, when the
        // request may be gone.
        host = req->peer_host ? req->peer_host : "(none)";
        port = req->peer_port;
        httptest::reply_text(req, "");
    });
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(client.read_responses(server, 1).size(), 1u);
    EXPECT_EQ(host, "127.0.0.1");
    // The kernel picks the client's port, so all that can be checked is that one was reported.
    EXPECT_NE(port, 0);
}

// A local-socket peer has no network address: it is served all the same,
// with no peer host.
TEST(ServerConnection, LocalSocketServedThroughCurl)
{
    qvtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/http.sock";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // sun starts zeroed and the last byte is left out of the copy, so the path stays terminated.
    std::strncpy(sun.sun_path, path.c_str(), sizeof(sun.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
    ASSERT_EQ(listen(fd, 8), 0);

    TestServer server;
    // The socket must be bound and listening already, since the call is given no address. The test
    // does not close fd afterwards.
    ASSERT_EQ(qvhttp_accept_socket(server.http(), fd), 0);
    // Starts as true so that the final check can pass only if the handler ran and found no host.
    bool had_peer_host = true;
    server.on("/local", [&](qvhttp_request *req) {
        had_peer_host = req->peer_host != nullptr;
        httptest::reply_text(req, "over a local socket");
    });
    // curl connects to the socket path, and the host in the URLs just fills the Host header. The
    // two bodies are printed back to back, hence the doubled text below.
    qvtest::RunResult r = server.curl({"--unix-socket", path, "http://localhost/local", "http://localhost/local"});
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    EXPECT_EQ(r.out, "over a local socket" "over a local socket");
    EXPECT_FALSE(had_peer_host);
}

// An address that cannot be named drops only that connection.
TEST(ServerConnection, UnnamablePeerDropsOnlyItsConnection)
{
    TestServer server;
    echo_target(server);
    int pair[2];
    // A socket pair gives a connected descriptor without an accept, which lets the test pass a
    // peer address of its choice.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    sockaddr_storage odd{};
    odd.ss_family = AF_APPLETALK;  // getnameinfo knows no such family
    {
        qvtest::LogCapture log;
        // pair[0] goes in as if just accepted and is the server's from here, even though the
        // connection fails. The test closes just the other end.
        qvhttp_get_request(server.http(), pair[0], reinterpret_cast<sockaddr *>(&odd), sizeof(odd));
        EXPECT_TRUE(log.contains(QV_LOG_WARN, "getnameinfo failed")) << "warned, not ended";
        EXPECT_TRUE(log.contains(QV_LOG_WARN, "cannot get connection on"));
    }
    EXPECT_EQ(qvhttp_get_connection_count(server.http()), 0);
    char byte;
    // A result of 0 is end of stream. pair[1] is blocking, so a descriptor left open would hang
    // the test here.
    EXPECT_EQ(recv(pair[1], &byte, 1, 0), 0) << "the accepted socket is closed";
    close(pair[1]);

    RawClient client(server.port());
    client.send("GET /still HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.read_responses(server, 1).at(0).body, "/still");
}

}  // namespace

namespace {

// Counters that the hooks below share; each hook gets a pointer to them as its void * argument.
struct Hooks {
    event_base *base = nullptr;
    int streams = 0;
    int new_requests = 0;
    int completed = 0;
};

bufferevent *count_stream(event_base *base, void *arg)
{
    ++static_cast<Hooks *>(arg)->streams;
    // The stream is made with no socket (-1), since the accepted one belongs to the server and is
    // attached later. The option makes the stream close that socket when it is freed.
    return bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
}

// Lets the first request of the server through and rejects the next.
int admit_first(qvhttp_request *, void *arg)
{
    // The count goes up before the comparison: the first call sees 1 and returns 0, the second
    // sees 2 and returns -1.
    return ++static_cast<Hooks *>(arg)->new_requests == 1 ? 0 : -1;
}

TEST(ServerConnection, ProgramHooks)
{
    TestServer server;
    Hooks hooks;
    qvhttp_set_bevcb(server.http(), count_stream, &hooks);
    qvhttp_set_newreqcb(server.http(), admit_first, &hooks);
    server.on_any([&](qvhttp_request *req) {
        // The completion callback belongs to one request, so it is set in the handler, before the
        // reply is sent. The lambda captures nothing because it must convert to a plain function
        // pointer; the counters travel as the argument.
        qvhttp_request_set_on_complete_cb(
            req, [](qvhttp_request *, void *arg) { ++static_cast<Hooks *>(arg)->completed; }, &hooks);
        httptest::reply_text(req, "first");
    });
    RawClient client(server.port());
    client.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
    // The next request on the connection is refused before it is read:
    // the connection closes after the first reply.
    ASSERT_TRUE(client.wait_closed(server));
    std::vector<Response> got = httptest::parse_responses(client.received(), true);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, "first");
    EXPECT_EQ(hooks.streams, 1);
    // The client sent one request, yet the hook ran twice: the server sets up the next request as
    // soon as the first is answered, and the refusal of that one closes the connection.
    EXPECT_EQ(hooks.new_requests, 2);
    EXPECT_EQ(hooks.completed, 1);
    EXPECT_EQ(qvhttp_get_connection_count(server.http()), 0);
}

}  // namespace
