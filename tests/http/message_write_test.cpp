// Writing HTTP/1.x messages: reason phrases, the headers added to requests
// and responses, bodies that must stay off the wire, and first lines that
// are refused because a line break in them would forge the message.
#include <gtest/gtest.h>

#include <regex>
#include <sys/mman.h>
#include <string>
#include <utility>
#include <vector>

#include "corvane/bufferevent.h"
#include "corvane/event.h"
#include "corvane/http.h"
#include "http-internal.h"
#include "mm-internal.h"
#include "support/log_capture.h"
#include "wire_reader.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Codes with a phrase of their own come back exactly; the others fall back to the name of their
// hundreds class, so 102 gives "Informational", 308 "Redirection" and 418 "Client Error". Values
// outside 100 to 599 have no class: 99, 600, 0 and the negative -200 must all end in "Unknown
// Status Class".
TEST(HttpWrite, reason_phrases)
{
    struct Case {
        int code;
        const char *phrase;
    } cases[] = {
        {100, "Continue"},           {101, "Switching Protocols"}, {102, "Informational"},
        {200, "OK"},                 {206, "Partial Content"},     {207, "Success"},
        {304, "Not Modified"},       {306, "Redirection"},         {307, "Temporary Redirect"},
        {308, "Redirection"},        {404, "Not Found"},           {417, "Expectation Failed"},
        {418, "Client Error"},       {505, "HTTP Version not supported"},
        {506, "Server Error"},       {99, "Unknown Status Class"}, {600, "Unknown Status Class"},
        {-200, "Unknown Status Class"}, {0, "Unknown Status Class"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(qvhttp_response_phrase_internal(c.code), c.phrase) << c.code;
}

// A connection record over a stream without a socket, whose output holds
// what was written.
class Writer {
public:
    // Descriptor -1 means the stream has nowhere to send, so what the writer adds stays in its
    // output buffer to be read. The connection is a plain member filled in by hand, not one the
    // library made: only the stream and the two size limits are set, and the limits are at their
    // maximum so that they never decide a result. The request needs its back pointer to this
    // connection before it is written.
    Writer()
    {
        base_ = event_base_new();
        con_.stream = bufferevent_socket_new(base_, -1, 0);
        con_.max_headers_size = SIZE_MAX;
        con_.max_body_size = SIZE_MAX;
        req_ = qvhttp_request_new(nullptr, nullptr);
        req_->qvcon = &con_;
    }
    // Release runs in the reverse order of creation: the request refers to the connection and the
    // stream was made on the event base, so the base goes last. The connection record is a member
    // and must not be handed to a library free function.
    ~Writer()
    {
        qvhttp_request_free(req_);
        bufferevent_free(con_.stream);
        event_base_free(base_);
    }
    // A copy would free the same three pointers twice, and its request would still point at the
    // connection inside the first object.
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    qvhttp_request *req() { return req_; }
    qvhttp_connection *con() { return &con_; }

    // What went out, with the value of a "Date" header replaced by "<date>".
    std::string output()
    {
        qvbuffer *out = bufferevent_get_output(con_.stream);
        // The string gets its size from the buffer length before the copy, as the copy writes
        // straight into it. Copying does not drain the buffer, so a second call returns the same
        // text.
        std::string text(qvbuffer_get_length(out), '\0');
        // The stream keeps its output's front frozen for its own writes.
        qvbuffer_unfreeze(out, 1);
        EXPECT_EQ(qvbuffer_copyout(out, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // Freezing again puts the buffer back in the state the stream expects for its later use
        // and release.
        qvbuffer_freeze(out, 1);
        // The pattern insists on the full fixed date format, with a two-digit day and the GMT
        // suffix. A badly formed date is therefore left unmasked and makes the comparison fail.
        // Being static, the expression is compiled once for all cases.
        static const std::regex date("Date: [A-Z][a-z][a-z], \\d\\d [A-Z][a-z][a-z] \\d{4} "
                                     "\\d\\d:\\d\\d:\\d\\d GMT\r\n");
        return std::regex_replace(text, date, "Date: <date>\r\n");
    }

private:
    event_base *base_ = nullptr;
    qvhttp_connection con_{};
    qvhttp_request *req_ = nullptr;
};

void set_body(qvhttp_request *req, const std::string &body)
{
    qvbuffer_add(req->output_buffer, body.data(), body.size());
}

// A vector of pairs keeps the given order, and the expected wire texts depend on it: headers set
// by the test come first and automatic ones after them.
void add_headers(qvhttp_header_list *list, const Headers &headers)
{
    for (const auto &[key, value] : headers)
        qvhttp_add_header(list, key.c_str(), value.c_str());
}

// The rows fix when Content-Length is added. POST gets one even with an empty body, GET only when
// there is a body, and a length already set is not written twice. Proxy-Connection is dropped from
// what goes out, and a method value of 0 is printed as "NULL" and not refused.
TEST(HttpWrite, requests)
{
    struct Case {
        uint32_t method;
        const char *uri;
        Headers headers;
        std::string body;
        std::string wire;
    } cases[] = {
        {QVHTTP_REQ_GET, "/", {}, "", "GET / HTTP/1.1\r\n\r\n"},
        {QVHTTP_REQ_POST, "/form", {}, "", "POST /form HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
        {QVHTTP_REQ_PUT, "/f", {}, "abc", "PUT /f HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"},
        {QVHTTP_REQ_GET, "/", {}, "q", "GET / HTTP/1.1\r\nContent-Length: 1\r\n\r\nq"},
        {QVHTTP_REQ_POST, "/", {{"Content-Length", "3"}}, "abc",
         "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"},
        {QVHTTP_REQ_GET, "/", {{"Proxy-Connection", "keep-alive"}, {"Host", "h"}}, "",
         "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
        // The body waits for the interim response.
        {QVHTTP_REQ_POST, "/", {{"Expect", "100-continue"}}, "abc",
         "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"},
        {0, "/", {}, "", "NULL / HTTP/1.1\r\n\r\n"},
    };
    for (const Case &c : cases) {
        Writer w;
        qvhttp_request *req = w.req();
        req->kind = QVHTTP_REQUEST;
        req->method = c.method;
        // The copy comes from the library's own allocator, and the test never frees it: it belongs
        // to the request from here on.
        req->uri_text = event_mm_strdup_(c.uri);
        req->version_major = 1;
        req->version_minor = 1;
        add_headers(req->output_headers, c.headers);
        set_body(req, c.body);
        EXPECT_EQ(qvhttp_make_header(w.con(), req), 0);
        EXPECT_EQ(w.output(), c.wire) << c.uri;
    }
}

struct ResponseCase {
    int major, minor;
    uint32_t method;
    uint32_t flags;
    // Headers the client sent with its request, not headers of the reply.
    Headers input;
    int code;
    std::string body;
    std::string wire;
};

// HTTP/1.1 replies get Date and Content-Length. An HTTP/1.0 reply gets neither, as the close ends
// its body, unless the client asked for keep-alive: then "hi" needs "Content-Length: 2" so that
// its end can be found. "Connection: close" is echoed for an ordinary request.
TEST(HttpWrite, responses)
{
    const ResponseCase cases[] = {
        {1, 1, QVHTTP_REQ_GET, 0, {}, 200, "hi",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n\r\nhi"},
        {1, 1, QVHTTP_REQ_GET, 0, {}, 200, "", "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
        {1, 0, QVHTTP_REQ_GET, 0, {}, 200, "hi", "HTTP/1.0 200 OK\r\n\r\nhi"},
        {1, 0, QVHTTP_REQ_GET, 0, {{"Connection", "keep-alive"}}, 200, "hi",
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nhi"},
        {1, 1, QVHTTP_REQ_GET, 0, {{"Connection", "close"}}, 404, "",
         "HTTP/1.1 404 Not Found\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {1, 1, QVHTTP_REQ_GET, QVHTTP_PROXY_REQUEST, {{"Proxy-Connection", "keep-alive"}}, 200, "",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
        {1, 1, QVHTTP_REQ_GET, QVHTTP_PROXY_REQUEST, {}, 200, "",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
        // No body on the wire where the peer reads none: it would be
        // taken for the next response.
        {1, 1, QVHTTP_REQ_GET, 0, {}, 204, "x", "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n"},
        {1, 1, QVHTTP_REQ_GET, 0, {}, 304, "x", "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\n\r\n"},
        {1, 1, QVHTTP_REQ_HEAD, 0, {}, 200, "hello", "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n"},
    };
    for (const ResponseCase &c : cases) {
        Writer w;
        qvhttp_request *req = w.req();
        req->method = c.method;
        req->flags = c.flags;
        req->version_major = static_cast<uint8_t>(c.major);
        req->version_minor = static_cast<uint8_t>(c.minor);
        add_headers(req->input_headers, c.input);
        set_body(req, c.body);
        // A null reason selects the standard phrase, so 404 goes out as "404 Not Found". The code
        // has to be set before the header is made, because it also decides whether a body is
        // allowed.
        qvhttp_response_code_(req, c.code, nullptr);
        EXPECT_EQ(qvhttp_make_header(w.con(), req), 0);
        EXPECT_EQ(w.output(), c.wire) << c.code;
        // The body buffer ends up empty in every row, also for 204, 304 and HEAD, where the bytes
        // are discarded and not sent.
        EXPECT_EQ(qvbuffer_get_length(req->output_buffer), 0u) << c.code;
    }
}

// What is written reads back as the same message.
TEST(HttpWrite, written_response_reads_back)
{
    Writer w;
    qvhttp_request *req = w.req();
    req->version_major = 1;
    req->version_minor = 1;
    qvhttp_add_header(req->output_headers, "X-Thing", "a b");
    set_body(req, "payload");
    // 201 has a standard phrase, so reading "Made It" back shows that a given reason takes
    // precedence over it.
    qvhttp_response_code_(req, 201, "Made It");
    ASSERT_EQ(qvhttp_make_header(w.con(), req), 0);

    // The reader is told which method the response answers, since that affects whether a body
    // follows: a response to HEAD has none. With POST it relies on the written length of 7 to find
    // the end of "payload" and report the message as complete.
    qvtest::WireReader r(QVHTTP_RESPONSE, nullptr, QVHTTP_REQ_POST);
    r.feed(w.output());
    EXPECT_EQ(r.message().outcome, qvtest::Wire::complete);
    EXPECT_EQ(r.message().code, 201);
    EXPECT_EQ(r.message().reason, "Made It");
    EXPECT_EQ(r.message().body, "payload");
}

// A line break in the method, target or reason would end the first line
// early and let the rest pass for headers: nothing is written.
TEST(HttpWrite, first_line_with_line_break_is_refused)
{
    // Static storage lets the lambda below use the name without a capture, and keeps the pointer
    // it hands out valid after it returns.
    static const char kName[] = "PU\r\nX: y";
    // A lone "\n" or "\r" is refused just like the pair, and so is a request with no target at
    // all. The row with method 1u << 16 has an ordinary target, so its refusal has to come from
    // the method name.
    struct Case {
        qvhttp_request_kind kind;
        uint32_t method;
        const char *uri;
        const char *reason;
    } cases[] = {
        {QVHTTP_REQUEST, QVHTTP_REQ_GET, "/a\r\nInjected: 1", nullptr},
        {QVHTTP_REQUEST, QVHTTP_REQ_GET, "/a\nb", nullptr},
        {QVHTTP_REQUEST, QVHTTP_REQ_GET, "/a\rb", nullptr},
        {QVHTTP_REQUEST, QVHTTP_REQ_GET, nullptr, nullptr},
        {QVHTTP_REQUEST, 1u << 16, "/", nullptr},
        {QVHTTP_RESPONSE, QVHTTP_REQ_GET, "/", "OK\r\nSet-Cookie: x"},
        {QVHTTP_RESPONSE, QVHTTP_REQ_GET, "/", "OK\n"},
    };
    for (const Case &c : cases) {
        qvtest::LogCapture log;
        Writer w;
        // The hook supplies the name for a method bit the library does not name itself. It is
        // installed for every row, but the rows using GET do not depend on it.
        w.con()->ext_method_cmp = [](qvhttp_ext_method *e) {
            e->method = kName;
            return 0;
        };
        qvhttp_request *req = w.req();
        req->method = c.method;
        req->version_major = 1;
        req->version_minor = 1;
        if (c.uri)
            req->uri_text = event_mm_strdup_(c.uri);
        set_body(req, "body");
        if (c.kind == QVHTTP_RESPONSE)
            qvhttp_response_code_(req, 200, c.reason);
        else
            req->kind = QVHTTP_REQUEST;
        EXPECT_EQ(qvhttp_make_header(w.con(), req), -1) << (c.uri ? c.uri : "no uri");
        // The refusal has to come before the first byte is added: neither part of the first line
        // nor the waiting "body" may reach the stream.
        EXPECT_EQ(w.output(), "");
        EXPECT_FALSE(log.lines().empty());
    }
}

// The two tests match differently. Keep-alive is accepted as the start of the value in any letter
// case, so "keep-alive, Upgrade" counts, while close must be the whole value, so "close, x" does
// not. With the proxy flag only Proxy-Connection decides about closing: without it the answer is
// close, and with keep-alive there even "Connection: close" is overruled. The keep-alive test
// never looks at Proxy-Connection.
TEST(HttpWrite, connection_tests)
{
    struct Case {
        uint32_t flags;
        Headers headers;
        int keepalive, close;
    } cases[] = {
        {0, {}, 0, 0},
        {0, {{"Connection", "Keep-Alive"}}, 1, 0},
        {0, {{"Connection", "keep-alive, Upgrade"}}, 1, 0},
        {0, {{"Connection", "CLOSE"}}, 0, 1},
        {0, {{"Connection", "close, x"}}, 0, 0},
        {QVHTTP_PROXY_REQUEST, {}, 0, 1},
        {QVHTTP_PROXY_REQUEST, {{"Proxy-Connection", "keep-alive"}}, 0, 0},
        {QVHTTP_PROXY_REQUEST, {{"Connection", "close"}, {"Proxy-Connection", "Keep-Alive"}}, 0, 0},
    };
    for (const Case &c : cases) {
        qvhttp_header_list list;
        qvhttp_header_list_init_(&list);
        add_headers(&list, c.headers);
        EXPECT_EQ(qvhttp_is_connection_keepalive(&list), c.keepalive);
        EXPECT_EQ(qvhttp_is_connection_close(c.flags, &list), c.close);
        // The list head lives on the stack, so only its entries are released.
        qvhttp_clear_headers(&list);
    }

    qvhttp_request *req = qvhttp_request_new(nullptr, nullptr);
    qvhttp_add_header(req->output_headers, "Connection", "close");
    req->method = QVHTTP_REQ_GET;
    // The header was put in the output list, so this looks at what our side sends. CONNECT is the
    // exception: the same "Connection: close" does not count for it.
    EXPECT_EQ(qvhttp_is_request_connection_close(req), 1);
    req->method = QVHTTP_REQ_CONNECT;
    EXPECT_EQ(qvhttp_is_request_connection_close(req), 0);
    qvhttp_request_free(req);
}

// Streamed pieces: framed with their whole length when chunked, raw for
// an HTTP/1.0 reply, and nothing for an empty piece (which would read as
// the last chunk) or a reply that carries no body.
TEST(HttpWrite, reply_chunks)
{
    // The size line is hexadecimal without leading zeros: 300 is 1*256 + 2*16 + 12, hence "12c".
    // The size covers the piece alone, not the line break that follows it.
    struct Case {
        bool chunked;
        int code;
        std::string piece;
        bool written;
        std::string wire;
    } cases[] = {
        {true, 200, "hello", true, "5\r\nhello\r\n"},
        {true, 200, std::string(300, 'x'), true, "12c\r\n" + std::string(300, 'x') + "\r\n"},
        {false, 200, "hello", true, "hello"},
        {true, 200, "", false, ""},
        {false, 200, "", false, ""},
        {true, 204, "hello", false, ""},
        {true, 304, "hello", false, ""},
    };
    for (const Case &c : cases) {
        qvhttp_request *req = qvhttp_request_new(nullptr, nullptr);
        // The chunk writer reads the status from the request, which is how 204 and 304 come to
        // refuse a piece even when chunked is set.
        qvhttp_response_code_(req, c.code, nullptr);
        req->chunked = c.chunked;
        qvbuffer *piece = qvbuffer_new();
        qvbuffer *out = qvbuffer_new();
        qvbuffer_add(piece, c.piece.data(), c.piece.size());
        EXPECT_EQ(qvhttp_write_reply_chunk_(req, out, piece), c.written) << c.code << c.piece;
        std::string wire(qvbuffer_get_length(out), '\0');
        qvbuffer_copyout(out, wire.data(), wire.size());
        EXPECT_EQ(wire, c.wire);
        // A written piece is moved out of the caller's buffer; a refused one stays there
        // untouched, so "hello" for a 204 still counts 5 bytes.
        EXPECT_EQ(qvbuffer_get_length(piece), c.written ? 0u : c.piece.size());
        qvbuffer_free(piece);
        qvbuffer_free(out);
        qvhttp_request_free(req);
    }
}

// A piece past 4 GiB announces its full size. The bytes are a reference
// to a reserved, untouched mapping, so nothing of that size is allocated.
TEST(HttpWrite, reply_chunk_longer_than_32_bits_announces_its_full_length)
{
    // This is 0x100000003. A length cut to 32 bits would announce only 3 bytes, which the small
    // pieces above could not reveal.
    constexpr size_t kPieceSize = (size_t{1} << 32) + 3;
    void *bytes = mmap(nullptr, kPieceSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(bytes, MAP_FAILED);
    qvhttp_request *req = qvhttp_request_new(nullptr, nullptr);
    qvhttp_response_code_(req, 200, nullptr);
    req->chunked = 1;
    qvbuffer *piece = qvbuffer_new();
    qvbuffer *out = qvbuffer_new();
    ASSERT_EQ(qvbuffer_add_reference(piece, bytes, kPieceSize, nullptr, nullptr), 0);
    EXPECT_TRUE(qvhttp_write_reply_chunk_(req, out, piece));
    // The size line takes 11 bytes, nine digits and a line break, and the 2 at the end are the
    // line break that closes the chunk.
    EXPECT_EQ(qvbuffer_get_length(out), sizeof("100000003\r\n") - 1 + kPieceSize + 2);
    // Eleven bytes are copied into twelve zeroed ones, which leaves the terminator the string
    // comparison needs.
    char line[12] = {};
    qvbuffer_copyout(out, line, sizeof(line) - 1);
    EXPECT_STREQ(line, "100000003\r\n");
    qvbuffer_free(piece);
    qvbuffer_free(out);
    qvhttp_request_free(req);
    // The reference was added without a cleanup callback, so the test unmaps the area itself, and
    // only after both buffers that may refer to it are gone.
    munmap(bytes, kPieceSize);
}

}  // namespace

