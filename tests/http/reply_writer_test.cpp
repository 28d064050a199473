// The bytes a server reply puts on the wire: the automatic headers by
// version, method, status and connection handling; streamed replies; error
// pages; and what is refused before anything is written.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "corvane/bufferevent.h"
#include "server_test_util.h"

namespace {

using httptest::RawClient;
using httptest::TestServer;

// The reply empties the buffer but does not take ownership of it, so it is freed here. That holds
// for each path using this helper, including the 204 and 304 replies that never send "junk" and
// the reply refused for its reason.
void send_with_body(qvhttp_request *req, int code, const char *reason, const char *body)
{
    qvbuffer *buf = qvbuffer_new();
    qvbuffer_add(buf, body, std::strlen(body));
    qvhttp_send_reply(req, code, reason, buf);
    EXPECT_EQ(qvbuffer_get_length(buf), 0u) << "the reply takes the body out";
    qvbuffer_free(buf);
}

// Start, pieces and end must come in this order. One buffer serves all the pieces, since a written
// piece leaves it empty for the next. On a chunked reply this gives "2", "ab", "3", "cde" and then
// the final "0" from the end call. The request must not be used after that call, which can free
// it.
void send_streamed(qvhttp_request *req, const char *reason = nullptr)
{
    qvhttp_send_reply_start(req, 200, reason);
    qvbuffer *buf = qvbuffer_new();
    for (const char *piece : {"ab", "", "cde"}) {
        qvbuffer_add(buf, piece, std::strlen(piece));
        qvhttp_send_reply_chunk(req, buf);  // the empty one writes nothing
    }
    qvbuffer_free(buf);
    qvhttp_send_reply_end(req);
}

// Each path answers in its own way.
void serve_replies(TestServer &server)
{
    server.on_any([](qvhttp_request *req) {
        const std::string path = qvhttp_uri_get_path(qvhttp_request_get_qvhttp_uri(req));
        if (path == "/204")
            send_with_body(req, 204, nullptr, "junk");
        else if (path == "/304")
            send_with_body(req, 304, nullptr, "junk");
        else if (path == "/stream")
            send_streamed(req);
        else if (path == "/typed") {
            // A type set by the program before the reply is sent keeps the default one from being
            // added.
            qvhttp_add_header(qvhttp_request_get_output_headers(req), "Content-Type", "text/plain");
            send_with_body(req, 200, "Fine", "typed");
        } else if (path == "/gone")
            qvhttp_send_error(req, 404, "<b>gone</b>");
        else if (path == "/plain-error")
            qvhttp_send_error(req, 500, nullptr);
        else if (path == "/bad-reason")
            send_with_body(req, 200, "OK\r\nSet-Cookie: a=b", "x");
        else if (path == "/bad-stream")
            send_streamed(req, "OK\r\nSet-Cookie: a=b");  // its chunks and end find no connection
        else if (path == "/next")
            send_with_body(req, 200, nullptr, "next!");
        else
            send_with_body(req, 200, nullptr, "hello");
    });
}

// The type a reply with a body gets when the program set none. It comes after Date and
// Content-Length, and HEAD, 204 and 304 replies go without it.
constexpr char kType[] = "Content-Type: text/html; charset=ISO-8859-1\r\n";

struct Row {
    const char *name;
    std::string request;
    std::string reply;  // "Date" values masked
    // Picks the check: either the server must close the connection, or it must answer a second
    // request on it.
    bool closes;
};

// Length 5 suits "hello" as well as "next!". The blank line is left out so that rows can append
// more headers. It has to be defined before the table, which builds its strings from it during
// start-up in order of definition.
const std::string kHttp11 = "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 5\r\n";

// The status line says HTTP/1.1 and the connection is closed whatever version the client used, as
// the row with an HTTP/1.0 request shows. The length is computed from the page, so a row only
// spells out the page itself.
std::string error_reply(const std::string &status, const std::string &page)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\nConnection: close\r\nDate: *\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\n\r\n" + page;
}

// For an error, the explanation replaces the reason in the status line as it stands, while the
// page shows the standard phrase as title and the explanation escaped, "<b>" becoming "&lt;b&gt;".
// A proxy request without Proxy-Connection is closed although its reply has no "Connection: close"
// header.
const Row kRows[] = {
    {"1.1", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", kHttp11 + kType + "\r\nhello", false},
    {"1.0", "GET / HTTP/1.0\r\n\r\n", std::string("HTTP/1.0 200 OK\r\n") + kType + "\r\nhello", true},
    {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     std::string("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n") + kType + "\r\nhello", false},
    {"HEAD", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\nDate: *\r\n\r\n", false},
    {"HEAD 1.0 keep-alive", "HEAD / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n", false},
    {"204", "GET /204 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 204 No Content\r\nDate: *\r\n\r\n", false},
    {"304", "GET /304 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 304 Not Modified\r\nDate: *\r\n\r\n", false},
    {"own type and reason", "GET /typed HTTP/1.1\r\nHost: h\r\n\r\n",
     "HTTP/1.1 200 Fine\r\nContent-Type: text/plain\r\nDate: *\r\nContent-Length: 5\r\n\r\ntyped", false},
    {"close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
     kHttp11 + kType + "Connection: close\r\n\r\nhello", true},
    {"proxy kept alive", "GET http://elsewhere.example/ HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n",
     kHttp11 + kType + "\r\nhello", false},
    {"proxy", "GET http://elsewhere.example/ HTTP/1.1\r\nHost: x\r\n\r\n", kHttp11 + kType + "\r\nhello", true},
    {"streamed 1.1", "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n",
     std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: *\r\n") + kType +
         "\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n",
     false},
    {"streamed 1.0", "GET /stream HTTP/1.0\r\n\r\n",
     std::string("HTTP/1.0 200 OK\r\nConnection: close\r\n") + kType + "\r\nabcde", true},
    // Only the close can end a body with neither length nor chunks.
    {"streamed 1.0 keep-alive", "GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     std::string("HTTP/1.0 200 OK\r\nConnection: close\r\n") + kType + "\r\nabcde", true},
    {"streamed HEAD", "HEAD /stream HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\nDate: *\r\n\r\n", false},
    {"error page to 1.0", "GET /gone HTTP/1.0\r\n\r\n",
     error_reply("404 <b>gone</b>", "<html><head><title>404 Not Found</title></head><body><h1>404 Not Found</h1>"
                                    "&lt;b&gt;gone&lt;/b&gt;</body></html>"),
     true},
    {"error page without explanation", "GET /plain-error HTTP/1.1\r\nHost: h\r\n\r\n",
     error_reply("500 Internal Server Error", "<html><head><title>500 Internal Server Error</title></head><body>"
                                              "<h1>500 Internal Server Error</h1></body></html>"),
     true},
    // A line break in the reason would let the program's text become
    // headers: nothing is written and the connection is dropped.
    {"reason with a line break", "GET /bad-reason HTTP/1.1\r\nHost: h\r\n\r\n", "", true},
    {"streamed, reason with a line break", "GET /bad-stream HTTP/1.1\r\nHost: h\r\n\r\n", "", true},
};

TEST(ReplyWriter, AutomaticHeaderMatrix)
{
    TestServer server;
    serve_replies(server);
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        RawClient client(server.port());
        client.send(row.request);
        if (row.closes) {
            // Once the connection is closed nothing more can arrive, so the received text is the
            // complete reply.
            ASSERT_TRUE(client.wait_closed(server));
        } else {
            // The connection stays open: a second request is answered
            // right after the first reply, so no stray bytes sat between.
            client.send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
            // The blank line in the pattern ties the match to the start of a body, so the wait
            // ends with the second reply.
            ASSERT_TRUE(client.wait_for(server, "\r\n\r\nnext!")) << client.received();
        }
        std::string got = httptest::mask_date(client.received());
        if (!row.closes) {
            const std::string next = kHttp11 + kType + "\r\nnext!";
            // The size is checked first because the subtraction below would wrap around on a
            // shorter text.
            ASSERT_GE(got.size(), next.size());
            EXPECT_EQ(got.substr(got.size() - next.size()), next);
            // With the known second reply cut off the end, what is left must be exactly the first
            // one. A body wrongly sent for HEAD or 204 would still be here and fail the
            // comparison.
            got.resize(got.size() - next.size());
        }
        EXPECT_EQ(got, row.reply);
    }
}

// Returning 0 means the buffer holds the page to send; returning -1 before adding anything leaves
// the page to the library. The explanation is null when the program gave none, which printf's %s
// must not receive.
int error_page(qvhttp_request *, qvbuffer *buf, int code, const char *explanation, void *arg)
{
    if (code == 503)
        return -1;  // the default page instead
    qvbuffer_add_printf(buf, "custom %d %s %s", code, explanation ? explanation : "-",
                        static_cast<const char *>(arg));
    return 0;
}

TEST(ReplyWriter, ErrorPageCallback)
{
    TestServer server;
    // Static, as the server keeps the pointer and passes it to the callback later; not const, as
    // the argument is a plain void pointer.
    static char tag[] = "tag";
    qvhttp_set_errorcb(server.http(), error_page, tag);
    server.on_any([](qvhttp_request *req) {
        const std::string uri = qvhttp_request_get_uri(req);
        // For /503 the null explanation also makes the default page use only the standard phrase.
        qvhttp_send_error(req, uri == "/503" ? 503 : 403, uri == "/503" ? nullptr : "no entry");
    });
    {
        RawClient client(server.port());
        client.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(client.wait_closed(server));
        auto got = httptest::parse_responses(client.received(), true);
        ASSERT_EQ(got.size(), 1u);
        // The callback supplies the body only; the status line still carries the program's
        // explanation.
        EXPECT_EQ(got[0].status_line, "HTTP/1.1 403 no entry");
        EXPECT_EQ(got[0].body, "custom 403 no entry tag");
    }
    // A new client is needed because an error reply closes its connection.
    RawClient client(server.port());
    client.send("GET /503 HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(client.wait_closed(server));
    auto got = httptest::parse_responses(client.received(), true);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].body.find("<h1>503 Service Unavailable</h1>"), std::string::npos) << got[0].body;
}

// The client leaves while the program holds its request: the first write
// of the reply meets the closed connection, which is dropped, and the rest
// of the reply finds no connection; its end frees the request.
TEST(ReplyWriter, ReplyAfterThePeerLeft)
{
    TestServer server;
    qvhttp_request *held = nullptr;
    // The handler only keeps the pointer and sends nothing, so the request stays open after it
    // returns.
    server.on_any([&](qvhttp_request *req) { held = req; });
    {
        RawClient client(server.port());
        client.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
        // The request must have reached the handler before the scope ends and the client goes
        // away; otherwise there would be nothing to answer.
        ASSERT_TRUE(server.pump_until([&] { return held != nullptr; }));
    }
    qvhttp_send_reply_start(held, 200, nullptr);
    // The server notices the loss only while its loop runs, so it is pumped until the connection
    // is no longer counted.
    ASSERT_TRUE(server.pump_until([&] { return qvhttp_get_connection_count(server.http()) == 0; }));
    // The connection is gone but the request is not: it is detached and stays valid, because the
    // program still has to finish its reply.
    EXPECT_EQ(qvhttp_request_get_connection(held), nullptr);
    qvbuffer *buf = qvbuffer_new();
    qvbuffer_add(buf, "late", 4);
    qvhttp_send_reply_chunk(held, buf);
    // The buffer stays the caller's to free, whether or not the piece could be sent.
    qvbuffer_free(buf);
    qvhttp_send_reply_end(held);  // frees it; the sanitizers watch
}

// The size line of a chunk carries its whole length, also beyond 32 bits.
TEST(ReplyWriter, ChunkLengthBeyond32Bits)
{
    // The sum is 0x100000010. Cut to 32 bits it would read "10", a believable size line for a
    // chunk of 16 bytes.
    const size_t size = (size_t{1} << 32) + 0x10;
    // Address space only: the pages are never touched.
    void *area = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    qvbuffer *chunk = qvbuffer_new();
    qvbuffer *out = qvbuffer_new();
    ASSERT_EQ(qvbuffer_add_reference(chunk, area, size, nullptr, nullptr), 0);
    qvhttp_request *req = qvhttp_request_new(nullptr, nullptr);
    // No server or connection is involved: kind, status and the chunked flag are set by hand as
    // what the chunk writer needs from a reply.
    req->kind = QVHTTP_RESPONSE;
    req->response_code = 200;
    req->chunked = 1;
    ASSERT_TRUE(qvhttp_write_reply_chunk_(req, out, chunk));
    char line[16] = {};
    qvbuffer_copyout(out, line, 11);
    EXPECT_STREQ(line, "100000010\r\n");
    // Copying the size line out did not remove it, so the total is the 11 bytes of that line, the
    // piece and the closing line break.
    EXPECT_EQ(qvbuffer_get_length(out), 11 + size + 2);
    qvhttp_request_free(req);
    qvbuffer_free(out);
    qvbuffer_free(chunk);
    // The output refers to the mapped bytes and does not own them, so the area is unmapped last.
    munmap(area, size);
}

}  // namespace
