// Reading HTTP/1.x messages from an input buffer: request lines, status
// lines and versions, header lines and the size limit, body framing, and
// chunked bodies. Every message is also read split at each byte boundary
// and byte by byte, and must read the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "corvane/http.h"
#include "http-internal.h"
#include "support/counting_mm.h"
#include "support/guarded_text.h"
#include "support/log_capture.h"
#include "wire_reader.h"

namespace {

using qvtest::Wire;
using qvtest::WireMessage;
using qvtest::WireReader;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Feeds HTTP/1.x text to the parsers and compares the outcome, fields and body with tables of
// cases. Most tests go through read_message, which has WireReader read one input in many splits
// and hands back a single WireMessage. limits() builds the stack connection that carries the size
// limits, and in one test a method hook; readers hold a pointer to it, so it must outlive them.
// Where the state between feeds or the unread bytes matter, a WireReader is fed directly, and some
// tests call a parse function on a bare request. The last test repeats whole parses with
// allocations failing.
qvhttp_connection limits(size_t max_headers = SIZE_MAX, size_t max_body = SIZE_MAX)
{
    qvhttp_connection con{};
    con.max_headers_size = max_headers;
    con.max_body_size = max_body;
    return con;
}

// The whole reading, after checking that every split reads the same.
WireMessage read_message(const std::string &input, qvhttp_request_kind kind,
                         qvhttp_connection *con = nullptr, uint32_t method = QVHTTP_REQ_GET)
{
    // The lambda builds a new reader for each way of reading, so no split inherits another's
    // half-read state. A response needs the method of the request it answers, since that can
    // decide whether it has a body; a request gets 0 because its own first line names the method.
    std::vector<std::string> differences;
    WireMessage m = WireReader::read_all_ways(
        input, [&] { return WireReader(kind, con, kind == QVHTTP_RESPONSE ? method : 0); },
        &differences);
    // The streamed text is evaluated only when the check fails, so front() is never called on an
    // empty vector.
    EXPECT_TRUE(differences.empty()) << input << ": " << differences.front() << " of "
                                     << differences.size();
    return m;
}

// ---- Request lines and versions ------------------------------------------------

TEST(HttpParse, request_lines)
{
    // line is a std::string because one row holds a NUL, counted in its explicit length of 16. The
    // target runs from the first space to the last one before the version, so "GET /a b HTTP/1.1"
    // gives "/a b". An unknown method still reads complete, with method 0. In corrupt rows the
    // columns after outcome are fillers.
    struct Case {
        std::string line;
        Wire outcome;
        uint32_t method;
        const char *uri;
        int major, minor;
    } cases[] = {
        {"GET / HTTP/1.1", Wire::complete, QVHTTP_REQ_GET, "/", 1, 1},
        {"GET /a HTTP/1.1   ", Wire::complete, QVHTTP_REQ_GET, "/a", 1, 1},
        {"POST /form?x=1 HTTP/1.0", Wire::complete, QVHTTP_REQ_POST, "/form?x=1", 1, 0},
        {"MOVE /a HTTP/1.1", Wire::complete, QVHTTP_REQ_MOVE, "/a", 1, 1},
        {"GET /a b HTTP/1.1", Wire::complete, QVHTTP_REQ_GET, "/a b", 1, 1},
        {"GET http://example.org/x HTTP/1.1", Wire::complete, QVHTTP_REQ_GET,
         "http://example.org/x", 1, 1},
        // Not GET: method names are case-sensitive; the server answers 501.
        {"get / HTTP/1.1", Wire::complete, 0, "/", 1, 1},
        {"GET / HTTP/0.9", Wire::complete, QVHTTP_REQ_GET, "/", 0, 9},
        // The authority parser cuts at '@'; the target text stays whole.
        {"CONNECT user@example.org:443 HTTP/1.1", Wire::complete, QVHTTP_REQ_CONNECT,
         "user@example.org:443", 1, 1},
        {"CONNECT example.org:443 HTTP/1.1", Wire::complete, QVHTTP_REQ_CONNECT,
         "example.org:443", 1, 1},
        {"GET  HTTP/1.1", Wire::corrupt, 0, "", 0, 0},
        {"GET /", Wire::corrupt, 0, "", 0, 0},
        {"GET/ HTTP/1.1xyz", Wire::corrupt, 0, "", 0, 0},
        {"GET / HTTP/2.0", Wire::corrupt, 0, "", 0, 0},
        {"GET / HTTP/1.1x", Wire::corrupt, 0, "", 0, 0},
        {"GET / HTTP/1", Wire::corrupt, 0, "", 0, 0},
        {"GET / HTTP/1.10", Wire::corrupt, 0, "", 0, 0},
        {"GET / HTTP/11.1", Wire::corrupt, 0, "", 0, 0},
        {"GET / HTTP/+1.1", Wire::corrupt, 0, "", 0, 0},
        {"GET / HTTP/ 1.1", Wire::corrupt, 0, "", 0, 0},
        {"GET / http/1.1", Wire::corrupt, 0, "", 0, 0},
        {"GET / HTTP/1.1\t", Wire::corrupt, 0, "", 0, 0},
        {"GET /\r HTTP/1.1", Wire::corrupt, 0, "", 0, 0},
        {std::string("GET /\0x HTTP/1.1", 16), Wire::corrupt, 0, "", 0, 0},
    };
    for (const Case &c : cases) {
        // The added blank line makes an empty header section, so a good request line completes the
        // message.
        WireMessage m = read_message(c.line + "\r\n\r\n", QVHTTP_REQUEST);
        EXPECT_EQ(qvtest::wire_name(m.outcome), qvtest::wire_name(c.outcome)) << c.line;
        // Rows with a CR or NUL are left to the full reading above, since the direct call hands
        // over a terminated line. The set is built with a length of 2 because a plain literal
        // would end at its NUL and search for CR alone.
        if (c.line.find_first_of(std::string("\r\0", 2)) == std::string::npos) {
            // The line alone, ending at an inaccessible page.
            qvtest::GuardedBytes text(std::string_view(c.line.c_str(), c.line.size() + 1));
            qvhttp_request *req = qvhttp_request_new(nullptr, nullptr);
            // The copy includes the terminating NUL, but the length passed does not count it. The
            // function takes a non-const pointer, so it gets this buffer and not the row's own
            // text.
            EXPECT_EQ(qvhttp_parse_request_line(req, reinterpret_cast<char *>(text.data()), c.line.size()),
                      c.outcome == Wire::complete ? 0 : -1)
                << c.line;
            qvhttp_request_free(req);
        }
        if (c.outcome != Wire::complete)
            continue;
        EXPECT_EQ(m.method, c.method) << c.line;
        EXPECT_EQ(m.uri, c.uri) << c.line;
        // Both parts are single digits, so one number compares them without ambiguity: 1.1 becomes
        // 11 and 0.9 becomes 9.
        EXPECT_EQ(m.major * 10 + m.minor, c.major * 10 + c.minor) << c.line;
    }
}

TEST(HttpParse, versions_are_http_digit_dot_digit_up_to_major_1)
{
    // The shape is strict even where the number would be in range: "01.1" and "1.01" are refused
    // for the extra digit. Minor versions up to 9 pass, while major 2 does not.
    struct Case {
        const char *text;
        int result;
    } cases[] = {
        {"HTTP/1.0", 0}, {"HTTP/1.1", 0},  {"HTTP/0.9", 0},  {"HTTP/1.9", 0},   {"HTTP/2.0", -1},
        {"HTTP/1", -1},  {"HTTP/1.", -1},  {"HTTP/1.1x", -1}, {"HTTP/01.1", -1}, {"HTTP/1.01", -1},
        {"HTTP/-1.1", -1}, {"HTTP/1.-1", -1}, {"HTTP/a.b", -1}, {"http/1.1", -1}, {"", -1},
    };
    for (const Case &c : cases) {
        // A new request for each row, so a version stored by one cannot pass for the result of the
        // next.
        qvhttp_request *req = qvhttp_request_new(nullptr, nullptr);
        qvtest::GuardedText text(c.text);
        EXPECT_EQ(qvhttp_parse_http_version(text.c_str(), req), c.result) << c.text;
        qvhttp_request_free(req);
    }
}

// The hook may name a method but not rewrite what it was asked.
TEST(HttpParse, method_hook_names_extra_methods_without_changing_the_question)
{
    // Static so that the hooks below can name it without capturing: a lambda with a capture would
    // not convert to the plain function pointer in Case.
    static const char kOther[] = "PURGE";
    struct Case {
        qvhttp_ext_method_cb hook;
        Wire outcome;
        uint32_t method;
        const char *warning;
    } cases[] = {
        {[](qvhttp_ext_method *e) {
             // A method bit that the hook makes up; the row expects it back unchanged as the
             // request's method.
             e->type = 1u << 16;
             return std::string(e->method) == "PURGE" ? 0 : -1;
         },
         Wire::complete, 1u << 16, nullptr},
        {[](qvhttp_ext_method *) { return -1; }, Wire::complete, 0, nullptr},
        {[](qvhttp_ext_method *e) {
             // The hook reports success, yet the message must be corrupt: returning 0 does not
             // excuse a changed field. The flags row below follows the same rule.
             e->method = kOther + 1;
             return 0;
         },
         Wire::corrupt, 0,
         "qvhttp_parse_request_line: modifying the 'method' field of ext_method_cmp's parameter is not allowed"},
        {[](qvhttp_ext_method *e) {
             e->flags = QVHTTP_METHOD_HAS_BODY;
             return 0;
         },
         Wire::corrupt, 0,
         "qvhttp_parse_request_line: modifying the 'flags' field of ext_method_cmp's parameter is not allowed"},
    };
    for (const Case &c : cases) {
        // Created anew for each row, so a warning from an earlier hook can neither satisfy this
        // row nor break its demand for silence.
        qvtest::LogCapture log;
        qvhttp_connection con = limits();
        // The hook reaches the parser through the connection, which is why this test passes one
        // although it sets no limits.
        con.ext_method_cmp = c.hook;
        WireMessage m = read_message("PURGE /cache HTTP/1.1\r\n\r\n", QVHTTP_REQUEST, &con);
        EXPECT_EQ(qvtest::wire_name(m.outcome), qvtest::wire_name(c.outcome));
        EXPECT_EQ(m.method, c.method);
        // read_message parses the input many times, so the warning may be logged more than once;
        // the check asks that it is present, not how often.
        if (c.warning)
            EXPECT_TRUE(log.contains(QV_LOG_WARN, c.warning));
        else
            EXPECT_TRUE(log.lines().empty());
    }
}

// ---- Status lines ----------------------------------------------------------------

TEST(HttpParse, status_lines)
{
    // The code must be exactly three digits after a single space, and 000 is refused. The reason
    // is the rest of the line and may be missing. Unlike the request table, code and reason are
    // compared in corrupt rows too, so a refused line must leave 0 and an empty string.
    struct Case {
        const char *line;
        Wire outcome;
        int code;
        const char *reason;
    } cases[] = {
        {"HTTP/1.1 200 OK", Wire::complete, 200, "OK"},
        {"HTTP/1.1 200", Wire::complete, 200, ""},
        {"HTTP/1.1 200 ", Wire::complete, 200, ""},
        {"HTTP/1.1 404 Not Found Here", Wire::complete, 404, "Not Found Here"},
        {"HTTP/1.0 599 x", Wire::complete, 599, "x"},
        {"HTTP/1.1 OK", Wire::corrupt, 0, ""},
        {"HTTP/1.1 20 OK", Wire::corrupt, 0, ""},
        {"HTTP/1.0 1", Wire::corrupt, 0, ""},
        {"HTTP/1.1 2000 OK", Wire::corrupt, 0, ""},
        {"HTTP/1.1 +20 OK", Wire::corrupt, 0, ""},
        {"HTTP/1.1 20x OK", Wire::corrupt, 0, ""},
        {"HTTP/1.1 000 Zero", Wire::corrupt, 0, ""},
        {"HTTP/1.1  200 OK", Wire::corrupt, 0, ""},
        {"HTTP/2.0 200 OK", Wire::corrupt, 0, ""},
        {"ICY 200 OK", Wire::corrupt, 0, ""},
        {"HTTP/1.1", Wire::corrupt, 0, ""},
        {"HTTP/1.1 200 O\rK", Wire::corrupt, 0, ""},
    };
    for (const Case &c : cases) {
        // Without a length the body of a response would run until the close; the zero lets the
        // message end with its headers.
        WireMessage m =
            read_message(std::string(c.line) + "\r\nContent-Length: 0\r\n\r\n", QVHTTP_RESPONSE);
        EXPECT_EQ(qvtest::wire_name(m.outcome), qvtest::wire_name(c.outcome)) << c.line;
        EXPECT_EQ(m.code, c.code) << c.line;
        // The extra byte is the terminating NUL, which this parser needs because it is given no
        // length.
        qvtest::GuardedBytes text(std::string_view(c.line, std::strlen(c.line) + 1));
        qvhttp_request *req = qvhttp_request_new(nullptr, nullptr);
        // A bare CR is refused by the line reader, not here.
        EXPECT_EQ(qvhttp_parse_response_line(req, reinterpret_cast<char *>(text.data())),
                  c.outcome == Wire::complete || std::string(c.line).find('\r') != std::string::npos ? 0 : -1)
            << c.line;
        qvhttp_request_free(req);
        EXPECT_EQ(m.reason, c.reason) << c.line;
    }
}

// ---- Header lines ----------------------------------------------------------------

TEST(HttpParse, header_lines)
{
    // Spaces around a value are dropped, but a tab after the colon stays part of it. Folded lines
    // are joined with one space: "1", "\tmore  " and "  and more" give "1 more and more". A fold
    // with no header before it is corrupt. Lines may end in a bare LF, while a CR elsewhere in a
    // line is refused.
    struct Case {
        std::string lines;
        Wire outcome;
        Headers headers;
    } cases[] = {
        {"Name:value\r\n", Wire::complete, {{"Name", "value"}}},
        {"Name: value  \r\n", Wire::complete, {{"Name", "value"}}},
        {"Name:   value\r\n", Wire::complete, {{"Name", "value"}}},
        {"Name:\tvalue\r\n", Wire::complete, {{"Name", "\tvalue"}}},
        {"Name:\r\n", Wire::complete, {{"Name", ""}}},
        {"A: x:y\r\nB: 2\r\n", Wire::complete, {{"A", "x:y"}, {"B", "2"}}},
        {"A: 1\r\n\tmore  \r\n  and more\r\n", Wire::complete, {{"A", "1 more and more"}}},
        {"A: 1\nB: 2\n", Wire::complete, {{"A", "1"}, {"B", "2"}}},
        {"\tmore\r\n", Wire::corrupt, {}},
        {"No colon\r\n", Wire::corrupt, {}},
        {"Name : value\r\n", Wire::corrupt, {}},
        {"Name\t: value\r\n", Wire::corrupt, {}},
        {"Na me: value\r\n", Wire::corrupt, {}},
        {"Na\"me: value\r\n", Wire::corrupt, {}},
        {": value\r\n", Wire::corrupt, {}},
        {"Name: va\rlue\r\n", Wire::corrupt, {}},
        {"Name: value\r\r\n", Wire::corrupt, {}},
        {std::string("Name: va\0lue\r\n", 14), Wire::corrupt, {}},
        {std::string("Na\0me: value\r\n", 14), Wire::corrupt, {}},
    };
    for (const Case &c : cases) {
        WireMessage m = read_message("GET / HTTP/1.1\r\n" + c.lines + "\r\n", QVHTTP_REQUEST);
        EXPECT_EQ(qvtest::wire_name(m.outcome), qvtest::wire_name(c.outcome)) << c.lines;
        // A corrupt message may already hold the headers read before the bad line, so the empty
        // lists in those rows are not compared.
        if (c.outcome == Wire::complete) {
            EXPECT_EQ(m.headers, c.headers) << c.lines;
        }
    }
}

// The first line and the header lines count together, line endings not;
// a line still arriving counts as soon as it is too long, but a CR that
// may begin its line ending does not.
TEST(HttpParse, header_size_limit_boundary)
{
    const std::string request = "GET / HTTP/1.1\r\nAb: c\r\n\r\n";  // 14 + 5 bytes
    const std::string response = "HTTP/1.0 200\r\n\r\n";          // 12 bytes
    // At 19 the request just fits. At 18 and at 14 the header line goes over, in the second case
    // with the request line alone filling the limit, and at 13 the request line is itself too
    // long.
    struct Case {
        const std::string *input;
        qvhttp_request_kind kind;
        size_t limit;
        Wire outcome;
    } cases[] = {
        {&request, QVHTTP_REQUEST, 19, Wire::complete},
        {&request, QVHTTP_REQUEST, 18, Wire::too_long},
        {&request, QVHTTP_REQUEST, 14, Wire::too_long},
        {&request, QVHTTP_REQUEST, 13, Wire::too_long},
        {&response, QVHTTP_RESPONSE, 12, Wire::complete},
        {&response, QVHTTP_RESPONSE, 11, Wire::too_long},
    };
    for (const Case &c : cases) {
        qvhttp_connection con = limits(c.limit);
        WireMessage m = read_message(*c.input, c.kind, &con);
        EXPECT_EQ(qvtest::wire_name(m.outcome), qvtest::wire_name(c.outcome))
            << *c.input << " limit " << c.limit;
    }

    // A line that never ends fails once it passes the limit.
    qvhttp_connection con = limits(19);
    // The second line has six bytes so far, and 14 + 6 = 20 is over 19, so the reader must give up
    // without seeing a line ending.
    WireReader r(QVHTTP_REQUEST, &con);
    r.feed("GET / HTTP/1.1\r\nAb: cd");
    EXPECT_EQ(r.message().outcome, Wire::too_long);
    WireReader waiting(QVHTTP_REQUEST, &con);
    // Counting this CR would also make 20. If an LF follows, the line is only five bytes and the
    // total is exactly 19, so the reader has to wait.
    waiting.feed("GET / HTTP/1.1\r\nAb: c\r");
    EXPECT_EQ(waiting.message().outcome, Wire::incomplete);
}

// ---- Framing ---------------------------------------------------------------------

struct FramingCase {
    qvhttp_request_kind kind;
    uint32_t method;  // of the request a response answers
    std::string input;
    Wire outcome;
    bool chunked;
    // The body length known once the headers are read: 0 means no body, and -1 means that only the
    // chunks or the close tell where it ends.
    int64_t announced;
    const char *body;
};

void check_framing(const FramingCase &c)
{
    WireMessage m = read_message(c.input, c.kind, nullptr, c.method);
    EXPECT_EQ(qvtest::wire_name(m.outcome), qvtest::wire_name(c.outcome)) << c.input;
    // Headers that give no usable framing leave nothing further to compare, so the remaining
    // columns of those rows are fillers.
    if (c.outcome == Wire::bad_framing)
        return;
    EXPECT_EQ(m.chunked, c.chunked) << c.input;
    EXPECT_EQ(m.announced, c.announced) << c.input;
    EXPECT_EQ(m.body, c.body) << c.input;
}

TEST(HttpParse, request_framing)
{
    const auto R = QVHTTP_REQUEST;
    // A request has to state its length in exactly one way, or two readers could disagree about
    // where the next request starts. So a repeated Content-Length is refused even when both say 5,
    // as is a length beside a transfer coding, and the coding must be "chunked" alone in any case.
    // INT64_MAX is accepted and waits for its body; one more is refused. Spaces before the digits
    // are dropped, but a tab stays in the value and spoils it.
    const FramingCase cases[] = {
        {R, 0, "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", Wire::complete, false, 5, "hello"},
        {R, 0, "POST / HTTP/1.1\r\nContent-Length:   5\r\n\r\nhello", Wire::complete, false, 5, "hello"},
        {R, 0, "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Wire::complete, false, 0, ""},
        // Framed whatever the method, so the next request starts where it should.
        {R, 0, "HEAD / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", Wire::complete, false, 5, "hello"},
        {R, 0, "TRACE / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", Wire::complete, false, 2, "hi"},
        {R, 0, "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
         Wire::complete, true, -1, "hi"},
        {R, 0, "PUT / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", Wire::complete, true, -1, ""},
        // Never read until close: no length means no body.
        {R, 0, "GET / HTTP/1.1\r\n\r\n", Wire::complete, false, 0, ""},
        {R, 0, "POST / HTTP/1.0\r\nConnection: close\r\n\r\n", Wire::complete, false, 0, ""},
        {R, 0, "POST / HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n", Wire::incomplete,
         false, INT64_MAX, ""},
        {R, 0, "POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n", Wire::bad_framing, false, 0, ""},
        {R, 0, "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", Wire::bad_framing, false, 0, ""},
        {R, 0, "POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", Wire::bad_framing, false, 0, ""},
        {R, 0, "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Wire::bad_framing, false, 0, ""},
        {R, 0, "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", Wire::bad_framing, false, 0, ""},
        {R, 0, "POST / HTTP/1.1\r\nContent-Length: 0x5\r\n\r\n", Wire::bad_framing, false, 0, ""},
        {R, 0, "POST / HTTP/1.1\r\nContent-Length: 5 5\r\n\r\n", Wire::bad_framing, false, 0, ""},
        {R, 0, "POST / HTTP/1.1\r\nContent-Length: 5,5\r\n\r\n", Wire::bad_framing, false, 0, ""},
        {R, 0, "POST / HTTP/1.1\r\nContent-Length:\t5\r\n\r\n", Wire::bad_framing, false, 0, ""},
        {R, 0, "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", Wire::bad_framing, false, 0, ""},
        {R, 0, "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\nhello", Wire::bad_framing, false, 0, ""},
        {R, 0, "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         Wire::bad_framing, false, 0, ""},
        {R, 0, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
         Wire::bad_framing, false, 0, ""},
        {R, 0, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", Wire::bad_framing, false, 0, ""},
        {R, 0, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", Wire::bad_framing, false, 0, ""},
        {R, 0, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", Wire::bad_framing, false, 0, ""},
        {R, 0, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         Wire::bad_framing, false, 0, ""},
        {R, 0, "POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n", Wire::bad_framing, false, 0, ""},
    };
    for (const FramingCase &c : cases)
        check_framing(c);
}

TEST(HttpParse, response_framing)
{
    const auto S = QVHTTP_RESPONSE;
    // Responses are read more loosely, because the close can end a body that nothing else
    // delimits. Here the method column counts: the HEAD row announces five bytes and has none. The
    // 204 and 304 rows have no body because of their status, and the CONNECT row has 0 where an
    // answer to GET without a length has -1. With "chunked, gzip" the length of 1 is ignored and
    // both bytes are read.
    const FramingCase cases[] = {
        {S, QVHTTP_REQ_GET, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", Wire::complete, false, 3, "abc"},
        // No length: the body ends at the close, whatever "Connection" says.
        {S, QVHTTP_REQ_GET, "HTTP/1.1 200 OK\r\n\r\nabc", Wire::complete, false, -1, "abc"},
        {S, QVHTTP_REQ_GET, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\nabc", Wire::complete,
         false, -1, "abc"},
        {S, QVHTTP_REQ_GET, "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nabc", Wire::complete,
         false, -1, "abc"},
        {S, QVHTTP_REQ_GET, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         Wire::complete, true, -1, "abc"},
        {S, QVHTTP_REQ_GET, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
         Wire::complete, true, -1, "z"},
        // The coding wins over a length beside it.
        {S, QVHTTP_REQ_GET,
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         Wire::complete, true, -1, "abc"},
        // Codings that do not end in chunked run until close.
        {S, QVHTTP_REQ_GET, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzzz", Wire::complete,
         false, -1, "zzz"},
        {S, QVHTTP_REQ_GET, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 1\r\n\r\nzz",
         Wire::complete, false, -1, "zz"},
        {S, QVHTTP_REQ_GET, "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", Wire::bad_framing, false, 0, ""},
        {S, QVHTTP_REQ_GET, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         Wire::bad_framing, false, 0, ""},
        // No body whatever the headers say.
        {S, QVHTTP_REQ_HEAD, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", Wire::complete, false, 0, ""},
        {S, QVHTTP_REQ_GET, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", Wire::complete,
         false, 0, ""},
        {S, QVHTTP_REQ_GET, "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
         Wire::complete, false, 0, ""},
        {S, QVHTTP_REQ_CONNECT, "HTTP/1.1 200 Connection established\r\n\r\n", Wire::complete,
         false, 0, ""},
        // Interim responses are read past; their headers stay ahead of the real ones.
        {S, QVHTTP_REQ_GET,
         "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         Wire::complete, false, 2, "ok"},
        {S, QVHTTP_REQ_GET,
         "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 201 Created\r\n"
         "Content-Length: 2\r\n\r\nok",
         Wire::complete, false, 2, "ok"},
        {S, QVHTTP_REQ_POST,
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         Wire::complete, false, 2, "ok"},
    };
    for (const FramingCase &c : cases)
        check_framing(c);
}

TEST(HttpParse, interim_response_is_not_the_final_one)
{
    WireMessage m = read_message(
        "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
        QVHTTP_RESPONSE);
    // The second status line replaces what the first one stored, code and reason alike.
    EXPECT_EQ(m.code, 201);
    EXPECT_EQ(m.reason, "Created");
    // Link came with the 103 but stays in the same list, so a lookup on the final response can
    // find a header of an interim one.
    EXPECT_EQ(m.headers, (Headers{{"Link", "</a.css>"}, {"Content-Length", "0"}}));

    // Interim responses keep counting against the header limit.
    qvhttp_connection con = limits(60);
    std::string endless;
    for (int i = 0; i < 10; ++i)
        endless += "HTTP/1.1 102 Processing\r\n\r\n";
    EXPECT_EQ(read_message(endless, QVHTTP_RESPONSE, &con).outcome, Wire::too_long);
}

// ---- Chunked bodies --------------------------------------------------------------

TEST(HttpParse, chunk_size_lines)
{
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 26 is 1a in hexadecimal, so the size needs a letter digit and the rows can try it in both
    // cases.
    const std::string data26(26, 'd');
    // The limit on a size is its number of digits, not its value: fifteen f's are accepted and
    // wait for data, while sixteen digits that spell 1 are refused. Fifteen digits stay below
    // 2^60, so a signed 64-bit count cannot overflow. Spaces may follow the size, but then only a
    // semicolon or the line's end.
    struct Case {
        std::string chunks;
        Wire outcome;
        std::vector<std::string> delivered;
    } cases[] = {
        {"1a\r\n" + data26 + "\r\n0\r\n\r\n", Wire::complete, {data26}},
        {"1A;name=value\r\n" + data26 + "\r\n0\r\n\r\n", Wire::complete, {data26}},
        {"1a ;ext\r\n" + data26 + "\r\n0;last\r\n\r\n", Wire::complete, {data26}},
        {"1a \r\n" + data26 + "\r\n0\r\n\r\n", Wire::complete, {data26}},
        {"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", Wire::complete, {"abc", "de"}},
        {"3\nabc\n0\n\n", Wire::complete, {"abc"}},
        {"00003\r\nabc\r\n0\r\n\r\n", Wire::complete, {"abc"}},
        {"fffffffffffffff\r\n", Wire::incomplete, {}},
        {"0000000000000001\r\nx\r\n0\r\n\r\n", Wire::corrupt, {}},
        {"1a ext\r\n" + data26 + "\r\n0\r\n\r\n", Wire::corrupt, {}},
        {"\r\n3\r\nabc\r\n0\r\n\r\n", Wire::corrupt, {}},
        {"3\r\nabc\r\n\r\n0\r\n\r\n", Wire::corrupt, {"abc"}},
        {";ext\r\n", Wire::corrupt, {}},
        {"g\r\n", Wire::corrupt, {}},
        {"-1\r\n", Wire::corrupt, {}},
        {"+1\r\nx\r\n", Wire::corrupt, {}},
        {"0x3\r\nabc\r\n", Wire::corrupt, {}},
        {"3\r3\r\nabc\r\n", Wire::corrupt, {}},
        // The data must end where its size says.
        {"3\r\nabcX\r\n0\r\n\r\n", Wire::corrupt, {}},
        {"3\r\nabc\rX0\r\n\r\n", Wire::corrupt, {}},
        // "ab\r" ended by a bare LF, then an empty size line.
        {"3\r\nab\r\n\r\n0\r\n\r\n", Wire::corrupt, {"ab\r"}},
    };
    for (const Case &c : cases) {
        WireMessage m = read_message(head + c.chunks, QVHTTP_RESPONSE);
        EXPECT_EQ(qvtest::wire_name(m.outcome), qvtest::wire_name(c.outcome)) << c.chunks;
        // Compared in corrupt rows as well. Chunks finished before the fault stay delivered, as
        // "abc" does before a stray empty line, while "abcX" delivers nothing because a chunk is
        // handed over only after its line ending has been found.
        EXPECT_EQ(m.chunks, c.delivered) << c.chunks;
    }
}

TEST(HttpParse, chunked_trailer_and_limits)
{
    // The lines of this head count 15 + 26 = 41 bytes against the header limit, and "Digest: x"
    // adds 9. That makes the 50 in the table the smallest limit that passes; the chunk size lines
    // are not counted.
    const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    WireMessage m = read_message(head + "3\r\nabc\r\n0\r\nDigest: x\r\n\r\n", QVHTTP_REQUEST);
    EXPECT_EQ(m.outcome, Wire::complete);
    // Trailer fields join the same list as the headers, after them.
    EXPECT_EQ(m.headers.back(), (std::pair<std::string, std::string>{"Digest", "x"}));

    struct Case {
        // max_body applies to the sum of the chunks: 3 + 3 fits in 6 and breaks 5 at the second
        // chunk. A huge size fails from its size line alone, before any data arrives, where
        // without a limit the same line would wait.
        size_t max_headers, max_body;
        std::string chunks;
        Wire outcome;
    } cases[] = {
        {SIZE_MAX, 6, "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", Wire::complete},
        {SIZE_MAX, 5, "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", Wire::too_long},
        {SIZE_MAX, 5, "fffffffffffffff\r\n", Wire::too_long},
        // The trailer counts with the header lines.
        {50, SIZE_MAX, "0\r\nDigest: x\r\n\r\n", Wire::complete},
        {49, SIZE_MAX, "0\r\nDigest: x\r\n\r\n", Wire::too_long},
        {SIZE_MAX, SIZE_MAX, "0\r\nbad trailer\r\n\r\n", Wire::corrupt},
    };
    for (const Case &c : cases) {
        qvhttp_connection con = limits(c.max_headers, c.max_body);
        EXPECT_EQ(qvtest::wire_name(read_message(head + c.chunks, QVHTTP_REQUEST, &con).outcome),
                  qvtest::wire_name(c.outcome))
            << c.chunks << " limits " << c.max_headers << "/" << c.max_body;
    }
}

// A chunk callback that frees the request stops the decoder at once; the
// free waits until the callback has returned.
TEST(HttpParse, request_freed_in_chunk_callback_cancels)
{
    WireReader r(QVHTTP_RESPONSE);
    // Set before feed, because the decoder and its callbacks run inside that call.
    r.cancel_after_chunks(1);
    r.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n1\r\nb\r\n0\r\n\r\n");
    EXPECT_EQ(r.message().outcome, Wire::canceled);
    EXPECT_EQ(r.message().chunks, std::vector<std::string>{"a"});
    // The decoder took the first chunk with its line ending and nothing beyond, which leaves 11
    // bytes. The 1 subtracted is the literal's terminating NUL.
    EXPECT_EQ(r.unread(), sizeof("1\r\nb\r\n0\r\n\r\n") - 1);
}

// Bytes after a message belong to the next one on the connection.
TEST(HttpParse, pipelined_bytes_stay_in_the_input)
{
    // One tail starts a good request and the other could not be a whole line; neither may be
    // consumed or change how the first message ends.
    const char *tails[] = {"GET /next HTTP/1.1\r\n", "X"};
    for (const char *tail : tails) {
        // Fed directly because the unread count belongs to the reader and is not part of the
        // message it returns.
        WireReader r(QVHTTP_REQUEST);
        r.feed(std::string("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok") + tail);
        EXPECT_EQ(r.message().outcome, Wire::complete);
        EXPECT_EQ(r.unread(), std::string(tail).size());

        WireReader c(QVHTTP_REQUEST);
        // In a chunked message the end is the blank line after the zero chunk, so that line must
        // be consumed and the tail left.
        c.feed(std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n") +
               tail);
        EXPECT_EQ(c.message().outcome, Wire::complete);
        EXPECT_EQ(c.unread(), std::string(tail).size());
    }
}

TEST(HttpParse, expectations)
{
    // result is 0 for no expectation, 1 for 100-continue in any case and 2 for another value. A
    // 1.0 request gives 0 even with the header, while the last row, version 1.2, shows that later
    // minor versions are treated like 1.1.
    struct Case {
        int major, minor;
        const char *expect;
        int result;
    } cases[] = {
        {1, 1, nullptr, 0},          {1, 1, "100-continue", 1}, {1, 1, "100-Continue", 1},
        {1, 1, "something-else", 2}, {1, 0, "100-continue", 0}, {2 - 1, 2, "x", 2},
    };
    for (const Case &c : cases) {
        qvhttp_request *req = qvhttp_request_new(nullptr, nullptr);
        // No request line is parsed here, so the version the check depends on is set by hand.
        req->version_major = static_cast<uint8_t>(c.major);
        req->version_minor = static_cast<uint8_t>(c.minor);
        if (c.expect)
            qvhttp_add_header(req->input_headers, "Expect", c.expect);
        EXPECT_EQ(qvhttp_have_expect(req, 1), c.result) << (c.expect ? c.expect : "none");
        // Expect was put in input_headers alone, and with 0 as the second argument the same
        // request must report none.
        EXPECT_EQ(qvhttp_have_expect(req, 0), 0);
        qvhttp_request_free(req);
    }
}

// Every allocation of a whole parse failed in turn: the parsers report a
// failure or wait, never a complete part that lacks what it should hold,
// and nothing leaks.
TEST(HttpParse, allocation_failures_anywhere_are_survived)
{
    // The inputs are chosen for what they make the parsers allocate: a target with a query, a
    // folded header, chunk data and a trailer; a CONNECT authority with a user part; and a reason
    // phrase.
    struct Case {
        qvhttp_request_kind kind;
        const char *input;
    } cases[] = {
        {QVHTTP_REQUEST,
         "POST /a?b=c HTTP/1.1\r\nHost: x\r\nA: 1\r\n\tmore\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n0\r\nT: v\r\n\r\n"},
        {QVHTTP_REQUEST, "CONNECT u@h:443 HTTP/1.1\r\n\r\n"},
        {QVHTTP_RESPONSE, "HTTP/1.1 200 Fine\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
    };
    qvtest::LogCapture quiet;
    for (const Case &c : cases) {
        // The lambda is run again for each failure, so it has to build, parse and free everything
        // itself and carry nothing over to the next run.
        size_t failed_runs = qvtest::CountingMemory::sweep([&](qvtest::CountingMemory &mm) {
            qvhttp_request *req = qvhttp_request_new(nullptr, nullptr);
            qvbuffer *in = qvbuffer_new();
            // The failure may hit any of these three calls. The parse is then skipped, and the
            // guarded frees below release whatever was made.
            if (req && in && qvbuffer_add(in, c.input, std::strlen(c.input)) == 0) {
                req->kind = c.kind;
                // The framing of a response depends on the method it answers, and with no
                // connection to supply it the test sets one that allows a body.
                req->method = QVHTTP_REQ_GET;
                // Each later step looks at the last result and runs only if that was complete, so
                // the first failure or wait ends the chain as it would for a caller.
                std::vector<int> results = {qvhttp_parse_first_line_(req, in)};
                if (results.back() == QVHTTP_ALL_DATA_READ)
                    results.push_back(qvhttp_parse_headers_(req, in));
                if (results.back() == QVHTTP_ALL_DATA_READ) {
                    if (c.kind == QVHTTP_REQUEST) {
                        // This holds in runs with a failed allocation too: a request line reported
                        // as complete must come with both its text and its parsed form.
                        EXPECT_NE(req->uri_text, nullptr);
                        EXPECT_NE(req->parsed_uri, nullptr);
                    }
                    // The framing call answers 0 on success, so its result is turned into the
                    // parsers' codes to fit the same chain.
                    results.push_back(qvhttp_get_body_framing_(req) == 0 ? QVHTTP_ALL_DATA_READ
                                                                          : QVHTTP_DATA_CORRUPTED);
                }
                if (results.back() == QVHTTP_ALL_DATA_READ && req->chunked)
                    results.push_back(qvhttp_handle_chunked_read(req, in));
                // The chunk reader stops after the zero-size line; the trailer and its blank line
                // are then read by the header parser.
                if (results.back() == QVHTTP_ALL_DATA_READ && req->chunked)
                    results.push_back(qvhttp_parse_headers_(req, in));
                // A failed run may end in an error or a wait, so completeness is demanded only of
                // a run in which nothing failed. That run must also use up the whole input.
                if (!mm.injected()) {
                    for (int r : results)
                        EXPECT_EQ(r, QVHTTP_ALL_DATA_READ) << c.input;
                    EXPECT_EQ(qvbuffer_get_length(in), 0u);
                }
            }
            if (req)
                qvhttp_request_free(req);
            if (in)
                qvbuffer_free(in);
            // Both objects are freed by now, so a remaining block was lost on some error path of
            // the parse.
            EXPECT_EQ(mm.live_blocks(), 0u) << c.input;
        });
        // Guards the sweep itself: if no failure were injected, the checks above would pass
        // without testing anything.
        EXPECT_GT(failed_runs, 3u) << c.input;
    }
}

}  // namespace

