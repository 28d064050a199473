// Requests whose framing two readers could take differently: the server
// answers each with an error and closes, so nothing sent after it can pass
// for a request of its own.
#include <gtest/gtest.h>

#include <string>

#include "server_test_util.h"

namespace {

using httptest::RawClient;
using httptest::Response;
using httptest::TestServer;

// Follows every case: were it read as a request, the framing was taken
// differently from what the sender meant.
constexpr char kSmuggled[] = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";

// One ambiguous request and the status line the server must answer it with. The name goes only
// into the failure trace.
struct Case {
    const char *name;
    std::string request;
    const char *status_line;
};

// Faults in the header fields get this one; a chunk size that can't be read gets k413, since it is
// met only after the head was accepted as chunked.
const char *const k400 = "HTTP/1.1 400 Bad Request";
const char *const k413 = "HTTP/1.1 413 Request Entity Too Large";

// Each line in headers must bring its own CRLF: the CRLF added after them is the empty line that
// ends the head. The body goes out exactly as given, with no length worked out for it.
std::string post(const std::string &headers, const std::string &body = "")
{
    return "POST /target HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n" + body;
}

// In the first two cases a reader going by length takes all 6 bytes, "0\r\n\r\nX", as the body,
// while one going by chunks stops after 5 and takes X as the start of the next request. The NUL
// cases pass an explicit size to std::string, as a plain literal would end at the NUL. The
// overflowing chunk size is 1 followed by sixteen hex zeros, 2^64, one more than 64 bits hold.
const Case kCases[] = {
    {"length and chunked", post("Content-Length: 6\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\nX"), k400},
    {"chunked and length", post("Transfer-Encoding: chunked\r\nContent-Length: 6\r\n", "0\r\n\r\nX"), k400},
    {"two lengths", post("Content-Length: 0\r\nContent-Length: 5\r\n", "hello"), k400},
    {"two equal lengths", post("Content-Length: 5\r\nContent-Length: 5\r\n", "hello"), k400},
    {"length list", post("Content-Length: 5, 5\r\n", "hello"), k400},
    {"signed length", post("Content-Length: +5\r\n", "hello"), k400},
    {"transfer coding on 1.0",
     "POST /target HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", k400},
    {"unknown coding", post("Transfer-Encoding: gzip\r\n", "0\r\n\r\n"), k400},
    {"coding list", post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), k400},
    {"obfuscated coding", post("Transfer-Encoding: xchunked\r\n", "0\r\n\r\n"), k400},
    {"coding with a tab", post("Transfer-Encoding:\tchunked\t\r\nTransfer-Encoding: identity\r\n", "0\r\n\r\n"),
     k400},
    {"two codings", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), k400},
    {"blank before colon", post("Transfer-Encoding : chunked\r\n", "0\r\n\r\n"), k400},
    {"tab before colon", post("Content-Length\t: 5\r\n", "hello"), k400},
    {"non-token name", post("Content/Length: 5\r\n", "hello"), k400},
    {"bare CR in a name", post("X\rContent-Length: 5\r\n", "hello"), k400},
    {"bare CR in a value", post("X-A: a\rContent-Length: 5\r\n", "hello"), k400},
    {"NUL in a value", post(std::string("X-A: a\0b\r\n", 10), ""), k400},
    {"NUL in a name", post(std::string("X\0Y: 1\r\n", 8), ""), k400},
    {"line folded into a coding", post("Transfer-Encoding: identity\r\n chunked\r\n", "0\r\n\r\n"), k400},
    {"chunk size overflow", post("Transfer-Encoding: chunked\r\n", "10000000000000000\r\nX\r\n0\r\n\r\n"), k413},
    {"negative chunk size", post("Transfer-Encoding: chunked\r\n", "-1\r\nX\r\n0\r\n\r\n"), k413},
    {"chunk size with a sign", post("Transfer-Encoding: chunked\r\n", "+1\r\nX\r\n0\r\n\r\n"), k413},
    {"chunk size with no digits", post("Transfer-Encoding: chunked\r\n", ";a\r\nX\r\n0\r\n\r\n"), k413},
};

TEST(ServerSmuggling, AmbiguousFramingIsRefusedAndCloses)
{
    TestServer server;
    // Counts over all the cases, so the check after the loop covers every one of them.
    int called = 0;
    server.on_any([&](qvhttp_request *req) {
        ++called;
        httptest::reply_text(req, "served");
    });
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        RawClient client(server.port());
        // Both requests go out in one write, so the second is already there when the first is
        // refused.
        client.send(c.request + kSmuggled);
        ASSERT_TRUE(client.wait_closed(server));
        std::vector<Response> got = httptest::parse_responses(client.received(), true);
        // Exactly one response: a second would mean that the bytes after the refused request were
        // answered too.
        ASSERT_EQ(got.size(), 1u) << client.received();
        EXPECT_EQ(got[0].status_line, c.status_line);
        EXPECT_EQ(got[0].header("Connection"), "close");
    }
    EXPECT_EQ(called, 0) << "no case reached the program";

    // The same server still frames sound requests.
    RawClient client(server.port());
    // A sound chunked request followed by the same second request: here both must be served, on
    // one connection, which shows that the refusals above come from the framing and not from the
    // second request.
    client.send(post("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n") + kSmuggled);
    EXPECT_EQ(client.read_responses(server, 2).size(), 2u);
    EXPECT_EQ(called, 2);
}

}  // namespace
