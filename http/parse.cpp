// Reading HTTP/1.x messages: first lines, header blocks, body framing and
// chunked bodies. Every parser takes only whole lines or whole chunks from
// the input buffer, so a caller resumes it with the bytes left there.
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/log-internal.h"
#include "core/mm-internal.h"
#include "core/util-internal.h"
#include "http-internal.h"
#include "server-internal.h"
#include "uri-internal.h"

namespace {

using qv::uri::Cursor;

// "GET / HTTP/1.1" is the shortest request line there is.
constexpr size_t kShortestRequestLine = sizeof("GET / HTTP/1.1") - 1;
// Fifteen hex digits keep a chunk size below 2^60, so adding sizes up
// cannot overflow before the body limit is checked.
constexpr size_t kMaxChunkSizeDigits = 15;
// A size line is a number and perhaps a short extension; without a bound a
// peer that never ends one makes the connection buffer without limit.
constexpr size_t kMaxChunkSizeLine = 1024;

size_t max_headers_size(const qvhttp_request *req)
{
    return req->qvcon ? req->qvcon->max_headers_size : SIZE_MAX;
}

size_t max_body_size(const qvhttp_request *req)
{
    return req->qvcon ? req->qvcon->max_body_size : SIZE_MAX;
}

bool is_blank(int c)
{
    return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && is_blank(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

bool equals_ignoring_case(std::string_view text, std::string_view word)
{
    return text.size() == word.size() &&
           qvutil_ascii_strncasecmp(text.data(), word.data(), word.size()) == 0;
}

// The byte at offset, which buf must hold.
unsigned char byte_at(qvbuffer *buf, size_t offset)
{
    qvbuffer_ptr ptr;
    unsigned char c = 0;
    if (qvbuffer_ptr_set(buf, &ptr, offset, QVBUFFER_PTR_SET) == 0)
        qvbuffer_copyout_from(buf, &ptr, &c, 1);
    return c;
}

// The length so far of the line that is still arriving. A CR at its end may
// be the first byte of the line ending, so it does not count yet: a line of
// exactly the limit must not fail because its LF is late.
size_t unfinished_line_length(qvbuffer *buf)
{
    size_t n = qvbuffer_get_length(buf);
    if (n > 0 && byte_at(buf, n - 1) == '\r')
        --n;
    return n;
}

// One line taken from the input, without its line ending.
struct Line {
    char *text = nullptr;
    size_t length = 0;

    Line() = default;
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;
    ~Line() { event_mm_free_(text); }

    std::string_view view() const { return {text, length}; }
};

enum class LineState { read, incomplete, no_memory };

LineState read_line(qvbuffer *buf, Line *line)
{
    // Only a failed allocation sets it: no line yet leaves it alone.
    errno = 0;
    line->text = qvbuffer_readln(buf, &line->length, QVBUFFER_EOL_CRLF);
    if (line->text)
        return LineState::read;
    // A whole line that could not be copied out: waiting for more input
    // would never mend that, and the peer would wait for ever.
    return errno == ENOMEM ? LineState::no_memory : LineState::incomplete;
}

// A NUL would cut the text short here, and a CR that does not end the line
// ends it for some other reader on the way, which then sees different
// messages than this one.
bool has_stray_control(const Line &line)
{
    return std::memchr(line.text, '\0', line.length) || std::memchr(line.text, '\r', line.length);
}

// ---- First lines -------------------------------------------------------------

bool identify_method(qvhttp_request *req, const char *name)
{
    req->method = qvhttp_known_method_(name);
    qvhttp_ext_method_cb hook = req->qvcon ? req->qvcon->ext_method_cmp : nullptr;
    if (req->method || !hook)
        return true;
    qvhttp_ext_method ext{name, 0, 0};
    if (hook(&ext) != 0)
        return true;
    if (!ext.method || std::strcmp(ext.method, name) != 0) {
        event_warnx("%s: modifying the 'method' field of ext_method_cmp's parameter is not allowed",
                    "qvhttp_parse_request_line");
        return false;
    }
    if (ext.flags != 0) {
        event_warnx("%s: modifying the 'flags' field of ext_method_cmp's parameter is not allowed",
                    "qvhttp_parse_request_line");
        return false;
    }
    req->method = ext.type;
    return true;
}

// The target lies in the caller's scratch copy of the line, which the
// authority parser may cut at an '@': uri_text is copied first, so it keeps
// the whole target.
bool store_target(qvhttp_request *req, char *target)
{
    event_mm_free_(req->uri_text);
    req->uri_text = event_mm_strdup_(target);
    if (!req->uri_text) {
        event_warn("%s: strdup", "qvhttp_parse_request_line");
        return false;
    }
    if (req->parsed_uri)
        qvhttp_uri_free(req->parsed_uri);
    if (req->method == QVHTTP_REQ_CONNECT)
        req->parsed_uri = qvhttp_uri_parse_authority(target, 0);
    else
        req->parsed_uri = qvhttp_uri_parse_with_flags(target, QVHTTP_URI_LENIENT);
    return req->parsed_uri != nullptr;
}

// An absolute target for a host this server neither is an alias of nor
// has a virtual host for is a request to pass on, as a proxy would.
void mark_proxy_request(qvhttp_request *req)
{
    qvhttp *server = req->qvcon ? req->qvcon->http_server : nullptr;
    const char *scheme = qvhttp_uri_get_scheme(req->parsed_uri);
    const char *host = qvhttp_uri_get_host(req->parsed_uri);
    if (!server || !scheme || !host ||
        !(equals_ignoring_case(scheme, "http") || equals_ignoring_case(scheme, "https")))
        return;
    if (!qvhttp_find_virtual_host(server, nullptr, host))
        req->flags |= QVHTTP_PROXY_REQUEST;
}

bool is_three_digits(std::string_view code)
{
    return code.size() == 3 && QVUTIL_ISDIGIT_(static_cast<unsigned char>(code[0])) &&
           QVUTIL_ISDIGIT_(static_cast<unsigned char>(code[1])) &&
           QVUTIL_ISDIGIT_(static_cast<unsigned char>(code[2]));
}

// ---- Header lines --------------------------------------------------------------

qvhttp_header *last_header(qvhttp_header_list *headers)
{
    if (!headers->first)
        return nullptr;
    // last_link is the last entry's link.next, which sits where the entry starts.
    return reinterpret_cast<qvhttp_header *>(reinterpret_cast<char *>(headers->last_link) -
                                             offsetof(qvhttp_header, link.next));
}

// "name: value" or a continuation of the previous value; the line holds no
// NUL, so its text ends at length.
bool add_header_line(qvhttp_request *req, char *line, size_t length)
{
    if (is_blank(static_cast<unsigned char>(line[0])))
        return qvhttp_append_to_last_header(req->input_headers, line) == 0;
    char *colon = std::strchr(line, ':');
    if (!colon)
        return false;
    *colon = '\0';
    char *value = colon + 1;
    while (*value == ' ')
        ++value;
    char *end = line + length;
    while (end > value && is_blank(static_cast<unsigned char>(end[-1])))
        --end;
    *end = '\0';
    // The name must be a token, so "Name : value" is refused rather than
    // stored under a name that other readers would trim.
    return qvhttp_add_header(req->input_headers, line, value) == 0;
}

// ---- Body framing --------------------------------------------------------------

// How many entries are named name; the value of the last goes to last_value.
size_t count_headers(const qvhttp_header_list *headers, const char *name, const char **last_value)
{
    size_t count = 0;
    for (const qvhttp_header *h = headers->first; h; h = h->link.next) {
        if (qvutil_ascii_strcasecmp(h->key, name) == 0) {
            ++count;
            *last_value = h->value;
        }
    }
    return count;
}

// Digits only: a sign, a blank or a suffix is read differently by other
// parsers, and a value past the largest length must not wrap to a small one.
bool parse_content_length(std::string_view text, int64_t *length_out)
{
    if (text.empty())
        return false;
    int64_t value = 0;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (!QVUTIL_ISDIGIT_(c))
            return false;
        int digit = c - '0';
        if (value > (INT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *length_out = value;
    return true;
}

// The last transfer coding named: "gzip, chunked" gives "chunked".
std::string_view last_coding(std::string_view value)
{
    size_t comma = value.rfind(',');
    if (comma != std::string_view::npos)
        value.remove_prefix(comma + 1);
    return trim_blanks(value);
}

// Every reader on a request's way must agree where it ends, or a proxy and
// this server split the stream into different requests: a length beside a
// coding, a repeated coding header, a coding other than plain chunked, or
// any coding from an HTTP/1.0 peer, which an HTTP/1.0 hop would not
// know, is refused.
int frame_request_by_coding(qvhttp_request *req, size_t codings, const char *coding)
{
    const char *length = nullptr;
    const bool before_1_1 = req->version_major < 1 || (req->version_major == 1 && req->version_minor == 0);
    if (codings > 1 || before_1_1 || count_headers(req->input_headers, "Content-Length", &length) > 0 ||
        !equals_ignoring_case(coding, "chunked"))
        return -1;
    req->chunked = 1;
    req->body_remaining = -1;
    return 0;
}

// ---- Chunks --------------------------------------------------------------------

int hex_value(unsigned char c)
{
    return QVUTIL_ISDIGIT_(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}

// 1 to 15 hex digits, then optional blanks and, after a ';', extensions,
// which are ignored.
bool parse_chunk_size(std::string_view line, int64_t *size_out)
{
    Cursor cur(line);
    int64_t size = 0;
    size_t digits = 0;
    while (cur.peek() >= 0 && QVUTIL_ISXDIGIT_(static_cast<unsigned char>(cur.peek()))) {
        if (++digits > kMaxChunkSizeDigits)
            return false;
        size = size * 16 + hex_value(static_cast<unsigned char>(cur.peek()));
        cur.advance();
    }
    while (is_blank(cur.peek()))
        cur.advance();
    if (digits == 0 || !(cur.at_end() || cur.peek() == ';'))
        return false;
    *size_out = size;
    return true;
}

qvhttp_parse_result read_chunk_size(qvhttp_request *req, qvbuffer *buf)
{
    Line line;
    if (LineState state = read_line(buf, &line); state != LineState::read)
        return state == LineState::no_memory || unfinished_line_length(buf) > kMaxChunkSizeLine
                   ? QVHTTP_DATA_CORRUPTED
                   : QVHTTP_MORE_DATA_EXPECTED;
    if (line.length > kMaxChunkSizeLine)
        return QVHTTP_DATA_CORRUPTED;
    int64_t size = 0;
    if (has_stray_control(line) || !parse_chunk_size(line.view(), &size))
        return QVHTTP_DATA_CORRUPTED;
    auto chunk = static_cast<size_t>(size);
    if (chunk > SIZE_MAX - req->body_bytes_read)
        return QVHTTP_DATA_CORRUPTED;
    if (req->body_bytes_read + chunk > max_body_size(req))
        return QVHTTP_DATA_TOO_LONG;
    req->body_bytes_read += chunk;
    req->body_remaining = size;
    return QVHTTP_ALL_DATA_READ;
}

// The length of the line ending right after size bytes of chunk data: 1 or
// 2, 0 while it is not all buffered, -1 when something else follows the
// data, which means the size line lied.
int chunk_end_length(qvbuffer *buf, size_t size)
{
    size_t buffered = qvbuffer_get_length(buf);
    if (buffered <= size)
        return 0;
    unsigned char c = byte_at(buf, size);
    if (c == '\n')
        return 1;
    if (c != '\r')
        return -1;
    if (buffered == size + 1)
        return 0;
    return byte_at(buf, size + 1) == '\n' ? 2 : -1;
}

// One move takes at most INT_MAX bytes, so a larger chunk takes several.
bool move_exactly(qvbuffer *src, qvbuffer *dst, size_t size)
{
    while (size > 0) {
        int moved = qvbuffer_remove_buffer(src, dst, size);
        if (moved <= 0)
            return false;
        size -= static_cast<size_t>(moved);
    }
    return true;
}

// Moves one whole chunk into input_buffer and hands it to the chunk
// callback, which may free the request.
qvhttp_parse_result deliver_chunk(qvhttp_request *req, qvbuffer *buf, size_t end_length)
{
    // A failed move leaves the chunk half read: the message cannot go on.
    if (!move_exactly(buf, req->input_buffer, static_cast<size_t>(req->body_remaining)) ||
        qvbuffer_drain(buf, end_length) != 0)
        return QVHTTP_DATA_CORRUPTED;
    req->body_remaining = -1;
    if (!req->chunk_cb)
        return QVHTTP_MORE_DATA_EXPECTED;
    bool kept = qvhttp_guarded_callback_(req, [req] { req->chunk_cb(req, req->cb_arg); });
    qvbuffer_drain(req->input_buffer, qvbuffer_get_length(req->input_buffer));
    return kept ? QVHTTP_MORE_DATA_EXPECTED : QVHTTP_REQUEST_CANCELED;
}

}  // namespace

// ---- First lines -------------------------------------------------------------

qvhttp_parse_result qvhttp_parse_first_line_(qvhttp_request *req, qvbuffer *buf)
{
    const size_t limit = max_headers_size(req);
    Line line;
    if (LineState state = read_line(buf, &line); state != LineState::read) {
        if (state == LineState::no_memory)
            return QVHTTP_DATA_CORRUPTED;
        return unfinished_line_length(buf) > limit - req->header_bytes_read ? QVHTTP_DATA_TOO_LONG
                                                                            : QVHTTP_MORE_DATA_EXPECTED;
    }
    // Added, not stored: the status line after an interim response counts
    // with the interim one, so a peer cannot send interim responses forever.
    if (line.length > limit - req->header_bytes_read)
        return QVHTTP_DATA_TOO_LONG;
    req->header_bytes_read += line.length;
    if (has_stray_control(line))
        return QVHTTP_DATA_CORRUPTED;
    int parsed = -1;
    if (req->kind == QVHTTP_REQUEST)
        parsed = qvhttp_parse_request_line(req, line.text, line.length);
    else if (req->kind == QVHTTP_RESPONSE)
        parsed = qvhttp_parse_response_line(req, line.text);
    return parsed == 0 ? QVHTTP_ALL_DATA_READ : QVHTTP_DATA_CORRUPTED;
}

int qvhttp_parse_request_line(qvhttp_request *req, char *line, size_t length)
{
    while (length > 0 && line[length - 1] == ' ')
        --length;
    line[length] = '\0';
    if (length < kShortestRequestLine)
        return -1;
    std::string_view text(line, length);
    size_t first = text.find(' ');
    size_t last = text.rfind(' ');
    // Spaces inside the target stay part of it.
    if (first == std::string_view::npos || last <= first + 1)
        return -1;
    line[first] = '\0';
    line[last] = '\0';
    if (!identify_method(req, line) || qvhttp_parse_http_version(line + last + 1, req) < 0)
        return -1;
    if (!store_target(req, line + first + 1))
        return -1;
    mark_proxy_request(req);
    return 0;
}

int qvhttp_parse_response_line(qvhttp_request *req, char *line)
{
    char *space = std::strchr(line, ' ');
    if (!space)
        return -1;
    *space = '\0';
    char *code = space + 1;
    char *reason = std::strchr(code, ' ');
    if (reason)
        *reason++ = '\0';
    else
        reason = code + std::strlen(code);
    if (qvhttp_parse_http_version(line, req) < 0 || !is_three_digits(code))
        return -1;
    int value = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    if (!qvhttp_valid_response_code(value))
        return -1;
    char *phrase = event_mm_strdup_(reason);
    if (!phrase) {
        event_warn("%s: strdup", __func__);
        return -1;
    }
    req->response_code = value;
    event_mm_free_(req->reason_phrase);
    req->reason_phrase = phrase;
    return 0;
}

int qvhttp_parse_http_version(const char *text, qvhttp_request *req)
{
    std::string_view v(text);
    auto digit = [&v](size_t i) { return QVUTIL_ISDIGIT_(static_cast<unsigned char>(v[i])); };
    if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !digit(5) || v[6] != '.' || !digit(7))
        return -1;
    int major = v[5] - '0';
    if (major > 1)
        return -1;
    req->version_major = static_cast<uint8_t>(major);
    req->version_minor = static_cast<uint8_t>(v[7] - '0');
    return 0;
}

int qvhttp_valid_response_code(int code)
{
    return code != 0;
}

// ---- Headers -------------------------------------------------------------------

qvhttp_parse_result qvhttp_parse_headers_(qvhttp_request *req, qvbuffer *buf)
{
    const size_t limit = max_headers_size(req);
    for (;;) {
        Line line;
        if (LineState state = read_line(buf, &line); state != LineState::read) {
            if (state == LineState::no_memory)
                return QVHTTP_DATA_CORRUPTED;
            break;
        }
        if (line.length > limit - req->header_bytes_read)
            return QVHTTP_DATA_TOO_LONG;
        req->header_bytes_read += line.length;
        if (has_stray_control(line))
            return QVHTTP_DATA_CORRUPTED;
        if (line.length == 0)
            return QVHTTP_ALL_DATA_READ;
        if (!add_header_line(req, line.text, line.length))
            return QVHTTP_DATA_CORRUPTED;
    }
    return unfinished_line_length(buf) > limit - req->header_bytes_read ? QVHTTP_DATA_TOO_LONG
                                                                        : QVHTTP_MORE_DATA_EXPECTED;
}

int qvhttp_append_to_last_header(qvhttp_header_list *headers, const char *line)
{
    qvhttp_header *last = last_header(headers);
    if (!last)
        return -1;
    std::string_view more = trim_blanks(line);
    size_t old = std::strlen(last->value);
    auto *value = static_cast<char *>(event_mm_realloc_(last->value, old + 1 + more.size() + 1));
    if (!value) {
        event_warn("%s: realloc", __func__);
        return -1;
    }
    value[old] = ' ';
    std::memcpy(value + old + 1, more.data(), more.size());
    value[old + 1 + more.size()] = '\0';
    last->value = value;
    return 0;
}

// ---- Body framing --------------------------------------------------------------

int qvhttp_get_body_length(qvhttp_request *req)
{
    const char *value = nullptr;
    size_t count = count_headers(req->input_headers, "Content-Length", &value);
    if (count > 1)
        return -1;
    if (count == 0) {
        // A request is never read until close: the client could not tell
        // where it ends without closing. A response without a length ends
        // when the server closes, whatever its "Connection" says.
        req->body_remaining = req->kind == QVHTTP_REQUEST ? 0 : -1;
        return 0;
    }
    int64_t length = 0;
    if (!parse_content_length(value, &length))
        return -1;
    req->body_remaining = length;
    return 0;
}

int qvhttp_get_body_framing_(qvhttp_request *req)
{
    req->chunked = 0;
    if (req->kind == QVHTTP_RESPONSE && !qvhttp_response_needs_body(req)) {
        req->body_remaining = 0;
        return 0;
    }
    const char *coding = nullptr;
    size_t codings = count_headers(req->input_headers, "Transfer-Encoding", &coding);
    if (codings == 0)
        return qvhttp_get_body_length(req);
    if (req->kind == QVHTTP_REQUEST)
        return frame_request_by_coding(req, codings, coding);
    // Codings that do not end in chunked leave the response no end of its
    // own but the server's close; a "Content-Length" beside them counts
    // coded bytes nobody can match and is ignored.
    req->chunked = equals_ignoring_case(last_coding(coding), "chunked");
    req->body_remaining = -1;
    return 0;
}

int qvhttp_response_needs_body(const qvhttp_request *req)
{
    int code = req->response_code;
    if (code == 204 || code == 304 || (code >= 100 && code < 200))
        return 0;
    return req->method != QVHTTP_REQ_HEAD && req->method != QVHTTP_REQ_CONNECT;
}

int qvhttp_response_is_skipped_interim_(const qvhttp_request *req)
{
    return req->kind == QVHTTP_RESPONSE && req->response_code >= 102 && req->response_code <= 199;
}

int qvhttp_have_expect(qvhttp_request *req, int input)
{
    if (req->version_major < 1 || (req->version_major == 1 && req->version_minor < 1))
        return 0;
    const char *value = qvhttp_find_header(input ? req->input_headers : req->output_headers, "Expect");
    if (!value)
        return 0;
    return qvutil_ascii_strcasecmp(value, "100-continue") == 0 ? 1 : 2;
}

// ---- Chunked bodies --------------------------------------------------------------

qvhttp_parse_result qvhttp_handle_chunked_read(qvhttp_request *req, qvbuffer *buf)
{
    for (;;) {
        size_t buffered = qvbuffer_get_length(buf);
        if (buffered == 0)
            return QVHTTP_MORE_DATA_EXPECTED;
        if (buffered > static_cast<size_t>(INT64_MAX))
            return QVHTTP_DATA_CORRUPTED;
        if (req->body_remaining < 0) {
            qvhttp_parse_result r = read_chunk_size(req, buf);
            if (r != QVHTTP_ALL_DATA_READ || req->body_remaining == 0)
                return r;
            continue;
        }
        int end = chunk_end_length(buf, static_cast<size_t>(req->body_remaining));
        if (end <= 0)
            return end == 0 ? QVHTTP_MORE_DATA_EXPECTED : QVHTTP_DATA_CORRUPTED;
        qvhttp_parse_result r = deliver_chunk(req, buf, static_cast<size_t>(end));
        if (r != QVHTTP_MORE_DATA_EXPECTED)
            return r;
    }
}
