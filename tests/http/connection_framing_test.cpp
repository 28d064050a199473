// Where a message ends, decided by a live connection: responses read by a
// client and requests read by a server connection, each over a socket
// pair, the bytes written whole and split at every byte boundary.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <string>

#include "connection_test_util.h"
#include "corvane/bufferevent.h"

namespace {

using httptest::EventBase;
using httptest::Outcome;
using httptest::PairedClient;
using httptest::PairedServer;

// Feeds fixed wire text to a connection through a socket pair and checks where it ends the
// message. Each table case is replayed for every cut position on a new connection. The first piece
// is written, settle lets the connection take it in, and the rest follows, so parsing has to
// resume at every byte. Responses run through read_response, requests through read_request, and
// both stop as soon as the outcome is known. A further test feeds lines that never end and checks
// that they fail early.
constexpr int kNoError = -1;

size_t unread_socket_bytes(qvhttp_connection *qvcon)
{
    int pending = 0;
    // Asks the kernel what is still waiting at the connection's own end of the pair. Bytes the
    // bufferevent has already read into its buffer no longer count.
    ioctl(bufferevent_getfd(qvcon->stream), FIONREAD, &pending);
    return static_cast<size_t>(pending);
}

// Lets the connection take in what was written and act on it.
void settle(event_base *base, qvhttp_connection *qvcon, const std::function<bool()> &done)
{
    // done is tested as well because a connection that has finished or failed may stop reading,
    // and its socket would then never run empty.
    httptest::pump_until(base, [&] { return done() || unread_socket_bytes(qvcon) == 0; });
    // An empty socket shows only that the bytes were read, not that they were acted on. A few
    // passes that do not block let work already queued on the loop run.
    for (int i = 0; i < 3 && !done(); ++i)
        event_base_loop(base, QVLOOP_NONBLOCK);
}

struct ResponseCase {
    const char *name;
    uint32_t method;
    std::string wire;
    bool close_at_end;  // the server closes after the bytes
    // Code and body are compared only in rows with kNoError; the error rows carry 0 and an empty
    // string.
    int code;
    std::string body;
    int error;  // the error callback's code, or kNoError
};

// The client's view of one response, written in two pieces cut at split.
Outcome read_response(event_base *base, const ResponseCase &c, size_t split)
{
    PairedClient client(base);
    Outcome o;
    qvhttp_request *req = httptest::new_recorded_request(&o);
    EXPECT_EQ(qvhttp_make_request(client.connection(), req, static_cast<qvhttp_cmd_type>(c.method), "/"), 0);
    qvhttp_connection *qvcon = client.connection();
    // The response may be written only once the request is out and the connection waits for a
    // status line.
    EXPECT_TRUE(httptest::pump_until(base, [&] { return qvcon->state == QVCON_READING_FIRST_LINE; }));
    client.read_peer();
    // An error alone is enough to stop, without waiting for the completion callback.
    auto over = [&] { return o.finished() || !o.errors.empty(); };
    // With split 0 this piece is empty, and with split at the full length the second one is; both
    // ends of the range are valid for substr.
    client.write_peer(std::string_view(c.wire).substr(0, split));
    settle(base, qvcon, over);
    client.write_peer(std::string_view(c.wire).substr(split));
    settle(base, qvcon, over);
    // Closing comes after both pieces have been taken in, so that it can only mark the end of the
    // message and not cut into it.
    if (c.close_at_end)
        client.close_peer();
    httptest::pump_until(base, over, 1000);
    return o;
}

TEST(HttpConnectionFraming, responses_end_where_their_framing_says_at_every_split)
{
    // Transfer-Encoding has to win over a length: gzip with length 2 still yields all four z, and
    // chunked with length 1 yields "abc". The HEAD and 204 rows announce 5 bytes that never come,
    // so they complete only if that length is ignored. close_at_end is set just where the close is
    // the end of the body; the other rows have to finish with the peer still open.
    const ResponseCase cases[] = {
        {"length", QVHTTP_REQ_GET, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200,
         "hello", kNoError},
        {"empty length", QVHTTP_REQ_GET, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200, "",
         kNoError},
        {"until close", QVHTTP_REQ_GET, "HTTP/1.0 200 OK\r\n\r\nuntil close", true, 200, "until close",
         kNoError},
        {"until close, Connection: close", QVHTTP_REQ_GET,
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbye", true, 200, "bye", kNoError},
        // Keep-alive without a length has no other end than the close.
        {"keep-alive without length", QVHTTP_REQ_GET,
         "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\nstill the body", true, 200, "still the body",
         kNoError},
        {"coding not ending in chunked", QVHTTP_REQ_GET,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nzzzz", true, 200, "zzzz",
         kNoError},
        {"chunked beside a length", QVHTTP_REQ_GET,
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         false, 200, "abc", kNoError},
        {"chunked with trailer", QVHTTP_REQ_GET,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n"
         "X-Sum: 1\r\n\r\n",
         false, 200, "hello world", kNoError},
        {"HEAD answer with a length", QVHTTP_REQ_HEAD, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
         false, 200, "", kNoError},
        {"204 with a length", QVHTTP_REQ_GET, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false,
         204, "", kNoError},
        {"103 before the answer", QVHTTP_REQ_GET,
         "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         false, 200, "ok", kNoError},
        {"102 before the answer", QVHTTP_REQ_GET,
         "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", false, 201, "",
         kNoError},
        {"unasked 100 before the answer", QVHTTP_REQ_GET,
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", false, 200, "x",
         kNoError},
        {"length with a suffix", QVHTTP_REQ_GET, "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", false,
         0, "", QVHTTP_ERR_INVALID_HEADER},
        {"negative length", QVHTTP_REQ_GET, "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, 0, "",
         QVHTTP_ERR_INVALID_HEADER},
        {"two lengths", QVHTTP_REQ_GET,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", false, 0, "",
         QVHTTP_ERR_INVALID_HEADER},
        {"status code not a number", QVHTTP_REQ_GET, "HTTP/1.1 OK\r\n\r\n", false, 0, "",
         QVHTTP_ERR_INVALID_HEADER},
        {"chunk size not hex", QVHTTP_REQ_GET,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, 0, "",
         QVHTTP_ERR_DATA_TOO_LONG},
        {"chunk size line too long", QVHTTP_REQ_GET,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5" + std::string(1100, ' ') + "\r\n", false,
         0, "", QVHTTP_ERR_DATA_TOO_LONG},
    };
    EventBase eb;
    for (const ResponseCase &c : cases) {
        // The full length is included, so 15 bytes such as "HTTP/1.1 OK" with its two line ends
        // make 16 runs, the first and the last of them uncut.
        for (size_t split = 0; split <= c.wire.size(); ++split) {
            Outcome o = read_response(eb.base, c, split);
            std::string where = std::string(c.name) + ", split at " + std::to_string(split);
            if (c.error == kNoError) {
                // Fatal, so a broken case stops at its first bad split instead of failing again at
                // each one after it.
                ASSERT_EQ(o.done_calls, 1) << where;
                ASSERT_TRUE(o.errors.empty()) << where;
                EXPECT_EQ(o.code, c.code) << where;
                EXPECT_EQ(o.body, c.body) << where;
            } else {
                // Comparing the whole list also demands that the error is reported exactly once.
                ASSERT_EQ(o.errors, std::vector<int>{c.error}) << where;
                EXPECT_TRUE(o.done_with_null) << where;
            }
        }
    }
}

// A line that never ends fails while it is still arriving: a header line
// at the connection's header limit, a chunk size line at its fixed bound.
TEST(HttpConnectionFraming, endless_lines_fail_before_they_end)
{
    struct Case {
        const char *name;
        // The chunk row passes -1 instead of 4096, so its failure does not depend on that header
        // limit.
        ssize_t max_headers;
        std::string start;
        int error;
    } cases[] = {
        {"header line", 4096, "HTTP/1.1 200 OK\r\nX-Endless: ", QVHTTP_ERR_INVALID_HEADER},
        {"status line", 4096, "HTTP/1.1 200 ", QVHTTP_ERR_INVALID_HEADER},
        {"chunk size line", -1, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1", QVHTTP_ERR_DATA_TOO_LONG},
    };
    for (const Case &c : cases) {
        EventBase eb;
        PairedClient client(eb.base);
        qvhttp_connection *qvcon = client.connection();
        qvhttp_connection_set_max_headers_size(qvcon, c.max_headers);
        Outcome o;
        ASSERT_EQ(qvhttp_make_request(qvcon, httptest::new_recorded_request(&o), QVHTTP_REQ_GET, "/"), 0);
        ASSERT_TRUE(httptest::pump_until(eb.base, [&] { return qvcon->state == QVCON_READING_FIRST_LINE; }));
        client.write_peer(c.start);
        size_t sent = 0;
        // The ceiling of 1 MiB ends the loop if the connection never objects. sent grows after
        // settle, so it includes the block that brought the error but not the start text.
        for (; sent < (1u << 20) && o.errors.empty(); sent += 1024) {
            // Zeros fit all three rows, as header value, reason phrase and hex digits, and they
            // contain no line end.
            client.write_peer(std::string(1024, '0'));
            settle(eb.base, qvcon, [&] { return !o.errors.empty(); });
        }
        EXPECT_EQ(o.errors, std::vector<int>{c.error}) << c.name;
        // At most eight blocks of 1024, which leaves room above the limit of 4096 for data read in
        // larger pieces.
        EXPECT_LE(sent, 8192u) << c.name;
    }
}

struct RequestCase {
    const char *name;
    std::string wire;
    bool handled;  // reaches the handler with its target
    std::string body;
};

// What the handler was shown. It also runs for a refused request, which then has no target and
// carries the response code 400, so calls alone does not tell the two apart.
struct ServerSaw {
    int calls = 0;
    bool has_target = false;
    int code = 0;
    std::string body;
};

ServerSaw read_request(event_base *base, const RequestCase &c, size_t split)
{
    // Declared before the server, whose handler writes to it by reference.
    ServerSaw saw;
    PairedServer server(base, [&saw](qvhttp_request *req) {
        ++saw.calls;
        saw.has_target = qvhttp_request_get_uri(req) != nullptr;
        saw.code = qvhttp_request_get_response_code(req);
        qvbuffer *in = qvhttp_request_get_input_buffer(req);
        // Resized first because copyout fills storage that already exists.
        saw.body.resize(qvbuffer_get_length(in));
        qvbuffer_copyout(in, saw.body.data(), saw.body.size());
    });
    auto over = [&] { return saw.calls > 0; };
    server.write_peer(std::string_view(c.wire).substr(0, split));
    settle(base, server.connection(), over);
    server.write_peer(std::string_view(c.wire).substr(split));
    settle(base, server.connection(), over);
    httptest::pump_until(base, over, 1000);
    return saw;
}

// Any method is framed by its headers, and framing another reader on the
// way could take differently is refused with 400.
TEST(HttpConnectionFraming, requests_are_framed_by_their_headers_or_refused_at_every_split)
{
    // The server is stricter than the client above: a length beside chunked, or gzip before
    // chunked, is accepted in a response but refused in a request. Two lengths are refused even
    // when they agree. Three of the refused rows stop at the blank line, so the refusal has to
    // come from the headers without waiting for a body. POST without a length is complete at that
    // point too, with an empty body.
    const RequestCase cases[] = {
        {"GET with a length", "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", true, "abc"},
        {"HEAD with a length", "HEAD / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", true, "abc"},
        {"DELETE chunked", "DELETE / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", true,
         "hi"},
        {"POST without length", "POST / HTTP/1.1\r\nHost: a\r\n\r\n", true, ""},
        {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         false, ""},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", false, ""},
        {"coding other than chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", false, ""},
        {"chunked after another coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         false, ""},
        {"length with a sign", "PUT / HTTP/1.1\r\nContent-Length: +1\r\n\r\nx", false, ""},
        {"chunked from HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, ""},
    };
    EventBase eb;
    for (const RequestCase &c : cases) {
        for (size_t split = 0; split <= c.wire.size(); ++split) {
            ServerSaw saw = read_request(eb.base, c, split);
            std::string where = std::string(c.name) + ", split at " + std::to_string(split);
            // Handled or refused, the handler has to run exactly once; a second call would mean
            // leftover bytes were read as another request.
            ASSERT_EQ(saw.calls, 1) << where;
            EXPECT_EQ(saw.has_target, c.handled) << where;
            // A refused request is judged by its code alone, and its body is not compared.
            if (c.handled)
                EXPECT_EQ(saw.body, c.body) << where;
            else
                EXPECT_EQ(saw.code, 400) << where;
        }
    }
}

}  // namespace
