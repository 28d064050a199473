// Writing HTTP/1.x messages: the request or status line, the headers the
// library adds by itself, and the body, into a connection's stream output.
#include <cstring>
#include <string_view>

#include "core/log-internal.h"
#include "core/mm-internal.h"
#include "core/util-internal.h"
#include "corvane/bufferevent.h"
#include "http-internal.h"
#include "server-internal.h"

namespace {

struct PhraseClass {
    const char *name;
    const char *const *phrases;
    size_t count;
};

constexpr const char *kInformational[] = {"Continue", "Switching Protocols"};
constexpr const char *kSuccess[] = {"OK",         "Created",       "Accepted",
                                    "Non-Authoritative Information", "No Content",
                                    "Reset Content", "Partial Content"};
// 306 is unused and has no phrase of its own.
constexpr const char *kRedirection[] = {"Multiple Choices", "Moved Permanently", "Found",
                                        "See Other",        "Not Modified",      "Use Proxy",
                                        nullptr,            "Temporary Redirect"};
constexpr const char *kClientError[] = {"Bad Request",
                                        "Unauthorized",
                                        "Payment Required",
                                        "Forbidden",
                                        "Not Found",
                                        "Method Not Allowed",
                                        "Not Acceptable",
                                        "Proxy Authentication Required",
                                        "Request Time-out",
                                        "Conflict",
                                        "Gone",
                                        "Length Required",
                                        "Precondition Failed",
                                        "Request Entity Too Large",
                                        "Request-URI Too Large",
                                        "Unsupported Media Type",
                                        "Requested range not satisfiable",
                                        "Expectation Failed"};
constexpr const char *kServerError[] = {"Internal Server Error", "Not Implemented",
                                        "Bad Gateway",           "Service Unavailable",
                                        "Gateway Time-out",      "HTTP Version not supported"};

template <size_t N>
constexpr PhraseClass phrase_class(const char *name, const char *const (&phrases)[N])
{
    return {name, phrases, N};
}

constexpr PhraseClass kPhraseClasses[] = {
    phrase_class("Informational", kInformational), phrase_class("Success", kSuccess),
    phrase_class("Redirection", kRedirection),     phrase_class("Client Error", kClientError),
    phrase_class("Server Error", kServerError),
};

bool equals_ignoring_case(const char *value, const char *word)
{
    return value && qvutil_ascii_strcasecmp(value, word) == 0;
}

// A CR or LF would end the first line early and let the rest pass for
// headers of the program's choosing.
bool fits_first_line(const char *text)
{
    return text && std::string_view(text).find_first_of("\r\n") == std::string_view::npos;
}

size_t body_length(const qvhttp_request *req)
{
    return qvbuffer_get_length(req->output_buffer);
}

const char *request_method_name(qvhttp_connection *qvcon, const qvhttp_request *req)
{
    const char *method = qvhttp_method_(qvcon->ext_method_cmp, req->method, nullptr);
    return method ? method : "NULL";
}

// The body goes behind the headers, except where it must not be on the
// wire: a peer reads no body after a 1xx, 204 or 304, or after the answer
// to HEAD, so those bytes would be taken for the start of the next
// response. A request waiting for "100 Continue" keeps its body for later.
void write_body(qvhttp_request *req, qvbuffer *out)
{
    if (req->kind == QVHTTP_REQUEST && qvhttp_have_expect(req, 0) == 1)
        return;
    if (req->kind != QVHTTP_REQUEST && !qvhttp_response_needs_body(req)) {
        qvbuffer_drain(req->output_buffer, body_length(req));
        return;
    }
    if (body_length(req) > 0)
        qvbuffer_add_buffer(out, req->output_buffer);
}

}  // namespace

const char *qvhttp_response_phrase_internal(int code)
{
    int klass = code / 100;
    int index = code % 100;
    if (klass < 1 || klass > 5)
        return "Unknown Status Class";
    const PhraseClass &c = kPhraseClasses[klass - 1];
    if (index < 0 || static_cast<size_t>(index) >= c.count || !c.phrases[index])
        return c.name;
    return c.phrases[index];
}

void qvhttp_response_code_(qvhttp_request *req, int code, const char *reason)
{
    req->kind = QVHTTP_RESPONSE;
    req->response_code = code;
    event_mm_free_(req->reason_phrase);
    req->reason_phrase = event_mm_strdup_(reason ? reason : qvhttp_response_phrase_internal(code));
    if (!req->reason_phrase)
        event_warn("%s: strdup", __func__);
}

int qvhttp_is_connection_keepalive(const qvhttp_header_list *headers)
{
    const char *value = qvhttp_find_header(headers, "Connection");
    return value && qvutil_ascii_strncasecmp(value, "keep-alive", 10) == 0;
}

int qvhttp_is_connection_close(uint32_t flags, const qvhttp_header_list *headers)
{
    if (flags & QVHTTP_PROXY_REQUEST)
        return !equals_ignoring_case(qvhttp_find_header(headers, "Proxy-Connection"), "keep-alive");
    return equals_ignoring_case(qvhttp_find_header(headers, "Connection"), "close");
}

int qvhttp_is_request_connection_close(qvhttp_request *req)
{
    if (req->method == QVHTTP_REQ_CONNECT)
        return 0;
    // The proxy rule reads what the client sent: a reply never carries
    // "Proxy-Connection", so under that rule it would always close.
    return qvhttp_is_connection_close(req->flags, req->input_headers) ||
           qvhttp_is_connection_close(req->flags & ~QVHTTP_PROXY_REQUEST, req->output_headers);
}

void qvhttp_maybe_add_date_header(qvhttp_header_list *headers)
{
    char date[50];
    int length = qvutil_date_rfc1123(date, sizeof(date), nullptr);
    if (length >= 0 && static_cast<size_t>(length) < sizeof(date))
        qvhttp_add_header(headers, "Date", date);
}

void qvhttp_maybe_add_content_length_header(qvhttp_header_list *headers, size_t length)
{
    if (qvhttp_find_header(headers, "Transfer-Encoding") || qvhttp_find_header(headers, "Content-Length"))
        return;
    char text[24];
    qvutil_snprintf(text, sizeof(text), "%zu", length);
    qvhttp_add_header(headers, "Content-Length", text);
}

void qvhttp_make_header_request(qvhttp_connection *qvcon, qvhttp_request *req)
{
    qvbuffer *out = bufferevent_get_output(qvcon->stream);
    qvhttp_remove_header(req->output_headers, "Proxy-Connection");
    qvbuffer_add_printf(out, "%s %s HTTP/%d.%d\r\n", request_method_name(qvcon, req), req->uri_text,
                        req->version_major, req->version_minor);
    bool may_have_body = qvhttp_method_may_have_body(qvcon->ext_method_cmp, req->method);
    // An empty POST or PUT still announces its length, an empty GET nothing.
    bool announce = body_length(req) > 0 || req->method == QVHTTP_REQ_POST ||
                    req->method == QVHTTP_REQ_PUT;
    if (may_have_body && announce && !qvhttp_find_header(req->output_headers, "Content-Length"))
        qvhttp_maybe_add_content_length_header(req->output_headers, body_length(req));
}

void qvhttp_make_header_response(qvhttp_connection *qvcon, qvhttp_request *req)
{
    qvbuffer *out = bufferevent_get_output(qvcon->stream);
    // A reply that closes anyway (a streamed one without length or chunks
    // to HTTP/1.0) must not be announced as kept alive.
    const bool keepalive =
        qvhttp_is_connection_keepalive(req->input_headers) &&
        !equals_ignoring_case(qvhttp_find_header(req->output_headers, "Connection"), "close");
    qvbuffer_add_printf(out, "HTTP/%d.%d %d %s\r\n", req->version_major, req->version_minor,
                        req->response_code, req->reason_phrase ? req->reason_phrase : "");
    if (req->version_major == 1) {
        if (req->version_minor >= 1 && !qvhttp_find_header(req->output_headers, "Date"))
            qvhttp_maybe_add_date_header(req->output_headers);
        if (req->version_minor == 0 && keepalive)
            qvhttp_add_header(req->output_headers, "Connection", "keep-alive");
        if ((req->version_minor >= 1 || keepalive) && qvhttp_response_needs_body(req))
            qvhttp_maybe_add_content_length_header(req->output_headers, body_length(req));
    }
    const char *content_type =
        qvcon->http_server ? qvhttp_server_default_content_type_(qvcon->http_server) : nullptr;
    if (content_type && qvhttp_response_needs_body(req) &&
        !qvhttp_find_header(req->output_headers, "Content-Type"))
        qvhttp_add_header(req->output_headers, "Content-Type", content_type);
    if (qvhttp_is_connection_close(req->flags, req->input_headers)) {
        qvhttp_remove_header(req->output_headers, "Connection");
        if (!(req->flags & QVHTTP_PROXY_REQUEST))
            qvhttp_add_header(req->output_headers, "Connection", "close");
        qvhttp_remove_header(req->output_headers, "Proxy-Connection");
    }
}

int qvhttp_make_header(qvhttp_connection *qvcon, qvhttp_request *req)
{
    if (req->kind == QVHTTP_REQUEST) {
        if (!fits_first_line(request_method_name(qvcon, req)) || !fits_first_line(req->uri_text)) {
            event_warnx("%s: refusing a request line that would not parse", __func__);
            return -1;
        }
        qvhttp_make_header_request(qvcon, req);
    } else {
        if (req->reason_phrase && !fits_first_line(req->reason_phrase)) {
            event_warnx("%s: refusing a reason phrase with a line break", __func__);
            return -1;
        }
        qvhttp_make_header_response(qvcon, req);
    }
    qvbuffer *out = bufferevent_get_output(qvcon->stream);
    for (const qvhttp_header *h = req->output_headers->first; h; h = h->link.next)
        qvbuffer_add_printf(out, "%s: %s\r\n", h->key, h->value);
    qvbuffer_add(out, "\r\n", 2);
    write_body(req, out);
    return 0;
}

bool qvhttp_write_reply_chunk_(qvhttp_request *req, qvbuffer *out, qvbuffer *chunk)
{
    size_t length = qvbuffer_get_length(chunk);
    // An empty chunk would read as the last one and end the body early.
    if (length == 0 || !qvhttp_response_needs_body(req))
        return false;
    // The size line carries the whole length: one cut to 32 bits would
    // announce less than follows and desynchronise the peer.
    if (req->chunked)
        qvbuffer_add_printf(out, "%zx\r\n", length);
    qvbuffer_add_buffer(out, chunk);
    if (req->chunked)
        qvbuffer_add(out, "\r\n", 2);
    return true;
}
