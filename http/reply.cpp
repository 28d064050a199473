// Server replies: in one piece, streamed, as an HTML error page or as the
// interim "100 Continue"; what follows a complete reply on its connection;
// and the lingering close of an oversized body.
#include <algorithm>
#include <cstring>

#include "core/log-internal.h"
#include "core/mm-internal.h"
#include "corvane/bufferevent.h"
#include "server-internal.h"

namespace {

constexpr char kErrorPageFormat[] =
    "<html><head><title>%d %s</title></head><body><h1>%d %s</h1>%s</body></html>";
constexpr char kNotFoundFormat[] = "<p>The requested URL %s was not found on this server.</p>";

qvbuffer *stream_output(qvhttp_connection *qvcon)
{
    return bufferevent_get_output(qvcon->stream);
}

bool is_first_of_its_connection(const qvhttp_request *req)
{
    return req->qvcon->requests.first == req;
}

bool version_at_least_1_1(const qvhttp_request *req)
{
    return req->version_major > 1 || (req->version_major == 1 && req->version_minor >= 1);
}

// Writes the message of req into its connection's output: false, with
// nothing written and the connection freed, when its first line would not
// parse (a CR or LF in the reason phrase). A streamed reply's request
// survives that, detached, for the chunks and the end the program still
// sends; any other goes with its connection.
bool write_message(qvhttp_connection *qvcon, qvhttp_request *req, bool streamed)
{
    if (qvhttp_make_header(qvcon, req) == 0)
        return true;
    if (streamed) {
        qvcon->requests.remove(req);
        req->qvcon = nullptr;
    }
    qvhttp_connection_free(qvcon);
    return false;
}

// The page for an error reply: the program's error-page callback fills
// buf, or the default page shows the standard phrase and page_html,
// which is already HTML.
void fill_error_page(qvhttp_request *req, qvbuffer *buf, int code, const char *explanation,
                     const char *page_html)
{
    qvhttp *server = req->qvcon ? req->qvcon->http_server : nullptr;
    if (server && server->error_page_cb &&
        server->error_page_cb(req, buf, code, explanation, server->error_page_cb_arg) >= 0)
        return;
    qvbuffer_drain(buf, qvbuffer_get_length(buf));
    const char *phrase = qvhttp_response_phrase_internal(code);
    qvbuffer_add_printf(buf, kErrorPageFormat, code, phrase, code, phrase, page_html ? page_html : "");
}

// reason goes into the status line (null: the standard phrase), page_html
// into the page.
void send_error_page(qvhttp_request *req, int code, const char *reason, const char *explanation,
                     const char *page_html)
{
    qvbuffer *buf = qvbuffer_new();
    if (!buf) {
        if (req->qvcon)
            qvhttp_connection_free(req->qvcon);
        else
            qvhttp_request_free_auto(req);
        return;
    }
    qvhttp_response_code_(req, code, reason);
    fill_error_page(req, buf, code, explanation, page_html);
    qvhttp_send_page_(req, buf);
    qvbuffer_free(buf);
}

// Whether the connection can carry the next request once this reply is out.
bool keeps_connection(qvhttp_request *req)
{
    const bool persistent = version_at_least_1_1(req) || qvhttp_is_connection_keepalive(req->input_headers);
    return persistent && !qvhttp_is_request_connection_close(req);
}

}  // namespace

// ---- One-piece replies --------------------------------------------------------------

void qvhttp_send(qvhttp_request *req, qvbuffer *body)
{
    qvhttp_connection *qvcon = req->qvcon;
    if (!qvcon) {
        // Detached by a timeout or close while the program held it.
        qvhttp_request_free_auto(req);
        return;
    }
    QV_ASSERT_TEXT(is_first_of_its_connection(req), "TAILQ_FIRST(&qvcon->requests) == req");
    req->user_finished = 1;
    if (body)
        qvbuffer_add_buffer(req->output_buffer, body);
    if (!write_message(qvcon, req, false))
        return;
    qvhttp_write_buffer(qvcon, qvhttp_send_done, nullptr);
}

void qvhttp_send_reply(qvhttp_request *req, int code, const char *reason, qvbuffer *body)
{
    qvhttp_response_code_(req, code, reason);
    qvhttp_send(req, body);
}

void qvhttp_send_page_(qvhttp_request *req, qvbuffer *buf)
{
    if (req->version_major == 0 || req->version_minor == 0) {
        req->version_major = 1;
        req->version_minor = 1;
    }
    if (req->kind != QVHTTP_RESPONSE)
        qvhttp_response_code_(req, 200, "OK");
    qvhttp_clear_headers(req->output_headers);
    qvhttp_add_header(req->output_headers, "Content-Type", "text/html");
    qvhttp_add_header(req->output_headers, "Connection", "close");
    qvhttp_send(req, buf);
}

void qvhttp_send_error(qvhttp_request *req, int code, const char *explanation)
{
    // The explanation is the program's text, possibly quoting the request:
    // on the page it is escaped so that it cannot become markup.
    char *escaped = explanation ? qvhttp_htmlescape(explanation) : nullptr;
    if (explanation && !escaped) {
        send_error_page(req, code, nullptr, nullptr, nullptr);
        return;
    }
    send_error_page(req, code, explanation, explanation, escaped);
    event_mm_free_(escaped);
}

void qvhttp_send_not_found(qvhttp_request *req, const char *url)
{
    // The status line keeps the standard phrase: the page text quotes the
    // request target, which has no place in a status line.
    const char *target = url ? url : req->uri_text;
    char *escaped = target ? qvhttp_htmlescape(target) : nullptr;
    char *page = nullptr;
    if (escaped) {
        const size_t size = std::strlen(escaped) + sizeof(kNotFoundFormat);
        page = static_cast<char *>(event_mm_malloc_(size));
        if (page)
            qvutil_snprintf(page, size, kNotFoundFormat, escaped);
    }
    send_error_page(req, 404, nullptr, page, page);
    event_mm_free_(page);
    event_mm_free_(escaped);
}

// ---- Streamed replies -------------------------------------------------------------------

void qvhttp_send_reply_start(qvhttp_request *req, int code, const char *reason)
{
    qvhttp_response_code_(req, code, reason);
    qvhttp_connection *qvcon = req->qvcon;
    if (!qvcon)
        return;
    const bool has_length = qvhttp_find_header(req->output_headers, "Content-Length") != nullptr;
    req->chunked = 0;
    if (!has_length && qvhttp_response_needs_body(req)) {
        if (version_at_least_1_1(req)) {
            qvhttp_add_header(req->output_headers, "Transfer-Encoding", "chunked");
            req->chunked = 1;
        } else {
            // Without chunks or a length only the close can end the body,
            // also for a client that asked to keep the connection.
            qvhttp_remove_header(req->output_headers, "Connection");
            qvhttp_add_header(req->output_headers, "Connection", "close");
        }
    }
    if (!write_message(qvcon, req, true))
        return;
    qvhttp_write_buffer(qvcon, nullptr, nullptr);
}

void qvhttp_send_reply_chunk_with_cb(qvhttp_request *req, qvbuffer *chunk,
                                     void (*cb)(qvhttp_connection *qvcon, void *arg), void *arg)
{
    qvhttp_connection *qvcon = req->qvcon;
    if (!qvcon)
        return;
    if (qvhttp_write_reply_chunk_(req, stream_output(qvcon), chunk))
        qvhttp_write_buffer(qvcon, cb, arg);
}

void qvhttp_send_reply_chunk(qvhttp_request *req, qvbuffer *chunk)
{
    qvhttp_send_reply_chunk_with_cb(req, chunk, nullptr, nullptr);
}

void qvhttp_send_reply_end(qvhttp_request *req)
{
    qvhttp_connection *qvcon = req->qvcon;
    if (!qvcon) {
        qvhttp_request_free_auto(req);
        return;
    }
    req->user_finished = 1;
    if (req->chunked) {
        qvbuffer_add(stream_output(qvcon), "0\r\n\r\n", 5);
        qvhttp_write_buffer(qvcon, qvhttp_send_done, nullptr);
        req->chunked = 0;
    } else if (qvbuffer_get_length(stream_output(qvcon)) == 0) {
        qvhttp_send_done(qvcon, nullptr);
    } else {
        qvhttp_write_buffer(qvcon, qvhttp_send_done, nullptr);
    }
}

// ---- After a reply ------------------------------------------------------------------------

void qvhttp_send_done(qvhttp_connection *qvcon, void *)
{
    qvhttp_request *req = qvcon->requests.first;
    qvcon->requests.remove(req);
    req->qvcon = nullptr;
    if (req->on_complete_cb)
        req->on_complete_cb(req, req->on_complete_arg);
    const bool keep = keeps_connection(req);
    QV_ASSERT_TEXT(req->flags & QVHTTP_REQ_OWN_CONNECTION, "req->flags & QVHTTP_REQ_OWN_CONNECTION");
    qvhttp_request_free(req);
    if (!keep || qvhttp_associate_new_request_with_connection(qvcon) == -1)
        qvhttp_connection_free(qvcon);
}

// ---- Interim response and oversized bodies -----------------------------------------------

void qvhttp_send_continue(qvhttp_connection *qvcon, qvhttp_request *req)
{
    bufferevent_enable(qvcon->stream, QV_WRITE);
    qvbuffer_add_printf(stream_output(qvcon), "HTTP/%d.%d 100 Continue\r\n\r\n", req->version_major,
                        req->version_minor);
    // Only the write-done callback changes: the read callback stays, so
    // the body goes on being read while the 100 is written.
    qvcon->write_done_cb = qvhttp_send_continue_done;
    qvcon->write_done_arg = nullptr;
}

void qvhttp_send_continue_done(qvhttp_connection *qvcon, void *)
{
    bufferevent_disable(qvcon->stream, QV_WRITE);
}

void qvhttp_lingering_fail(qvhttp_connection *qvcon, qvhttp_request *req)
{
    if (qvcon->flags & QVHTTP_CON_LINGERING_CLOSE)
        qvhttp_lingering_close(qvcon, req);
    else
        qvhttp_connection_fail_(qvcon, QVHTTP_ERR_DATA_TOO_LONG);
}

void qvhttp_lingering_close(qvhttp_connection *qvcon, qvhttp_request *req)
{
    // Only a body of announced length gets here: chunks over the limit
    // fail in the chunk decoder, so body_remaining is the bytes still due.
    qvbuffer *in = bufferevent_get_input(qvcon->stream);
    const size_t n = std::min(qvbuffer_get_length(in), static_cast<size_t>(req->body_remaining));
    qvbuffer_drain(in, n);
    req->body_remaining -= static_cast<int64_t>(n);
    req->body_bytes_read += n;
    if (req->body_remaining == 0)
        qvhttp_connection_fail_(qvcon, QVHTTP_ERR_DATA_TOO_LONG);
}
