// The reading side of a connection: one handler per reading state takes
// the next part of the message from the stream's input into the current
// request and ends in the connection's completion or failure path.
#include <algorithm>
#include <cstdint>

#include "core/log-internal.h"
#include "corvane/bufferevent.h"
#include "http-internal.h"
#include "server-internal.h"

namespace {

qvbuffer *stream_input(qvhttp_connection *qvcon)
{
    return bufferevent_get_input(qvcon->stream);
}

// True once the part just parsed is complete. A part that failed fails
// the connection with error; an incomplete one waits for more input.
bool part_complete(qvhttp_connection *qvcon, qvhttp_parse_result r, qvhttp_request_error error)
{
    if (r == QVHTTP_DATA_CORRUPTED || r == QVHTTP_DATA_TOO_LONG) {
        qvhttp_connection_fail_(qvcon, error);
        return false;
    }
    return r == QVHTTP_ALL_DATA_READ;
}

// One move takes at most INT_MAX bytes.
void move_body_bytes(qvbuffer *src, qvbuffer *dst, size_t size)
{
    while (size > 0) {
        int moved = qvbuffer_remove_buffer(src, dst, size);
        if (moved <= 0)
            return;
        size -= static_cast<size_t>(moved);
    }
}

// Hands what input_buffer holds to the chunk callback: false when the
// program dropped the request meanwhile.
bool deliver_body(qvhttp_request *req)
{
    if (!req->chunk_cb || qvbuffer_get_length(req->input_buffer) == 0)
        return true;
    bool kept = qvhttp_guarded_callback_(req, [req] { req->chunk_cb(req, req->cb_arg); });
    qvbuffer_drain(req->input_buffer, qvbuffer_get_length(req->input_buffer));
    if (!kept)
        qvhttp_request_abandon_(req);
    return kept;
}

// Body bytes of a message that runs until the peer closes: all of them.
bool take_until_close(qvhttp_connection *qvcon, qvhttp_request *req)
{
    qvbuffer *in = stream_input(qvcon);
    size_t buffered = qvbuffer_get_length(in);
    if (buffered > SIZE_MAX - req->body_bytes_read) {
        qvhttp_connection_fail_(qvcon, QVHTTP_ERR_INVALID_HEADER);
        return false;
    }
    req->body_bytes_read += buffered;
    qvbuffer_add_buffer(req->input_buffer, in);
    return true;
}

// Body bytes of a known length: as they come when a chunk callback takes
// them, else all at once when the whole body is there.
void take_known_length(qvhttp_connection *qvcon, qvhttp_request *req)
{
    qvbuffer *in = stream_input(qvcon);
    size_t buffered = qvbuffer_get_length(in);
    auto remaining = static_cast<size_t>(req->body_remaining);
    if (!req->chunk_cb && buffered < remaining)
        return;
    size_t n = std::min(buffered, remaining);
    move_body_bytes(in, req->input_buffer, n);
    req->body_remaining -= static_cast<int64_t>(n);
    req->body_bytes_read += n;
}

bool over_body_limit(const qvhttp_connection *qvcon, const qvhttp_request *req)
{
    if (req->body_bytes_read > qvcon->max_body_size)
        return true;
    return !req->chunked && req->body_remaining >= 0 &&
           static_cast<uint64_t>(req->body_remaining) > qvcon->max_body_size;
}

// A message is read whole once its end is in: reading stops until the
// connection decides what comes next.
void finish_reading(qvhttp_connection *qvcon)
{
    bufferevent_disable(qvcon->stream, QV_READ);
    qvhttp_connection_done(qvcon);
}

// The program's say on the headers: false when the exchange is over.
bool run_header_cb(qvhttp_connection *qvcon, qvhttp_request *req)
{
    if (!req->header_cb)
        return true;
    int result = 0;
    if (!qvhttp_guarded_callback_(req, [&] { result = req->header_cb(req, req->cb_arg); })) {
        qvhttp_request_abandon_(req);
        return false;
    }
    if (result < 0) {
        qvhttp_connection_fail_(qvcon, QVHTTP_ERR_EOF);
        return false;
    }
    return true;
}

// Expectations of a request of HTTP/1.1 or later, before its body: false
// when the request is answered already.
bool answer_expectation(qvhttp_connection *qvcon, qvhttp_request *req)
{
    switch (qvhttp_have_expect(req, 1)) {
    case 1:
        if (req->body_remaining > 0 && qvcon->max_body_size <= static_cast<size_t>(INT64_MAX) &&
            static_cast<size_t>(req->body_remaining) > qvcon->max_body_size) {
            qvhttp_lingering_fail(qvcon, req);
            return false;
        }
        if (qvbuffer_get_length(stream_input(qvcon)) == 0)
            qvhttp_send_continue(qvcon, req);
        return true;
    case 2:
        qvhttp_send_error(req, 417, nullptr);
        return false;
    default:
        return true;
    }
}

// A response to the client's request: 100 releases a body held back for
// it; other interim responses are read past, and the final one decides
// about a body.
void read_response_after_headers(qvhttp_connection *qvcon, qvhttp_request *req)
{
    if (req->response_code == 100 && qvbuffer_get_length(req->output_buffer) > 0) {
        qvbuffer_add_buffer(bufferevent_get_output(qvcon->stream), req->output_buffer);
        qvhttp_start_write_after_continue(qvcon);
        return;
    }
    if (!qvhttp_response_needs_body(req)) {
        qvhttp_connection_done(qvcon);
        return;
    }
    qvhttp_get_body(qvcon, req);
}

// An interim response the client does not act on, including a 100 with no
// body waiting for it: taken as the final response, it would end the
// exchange early and leave the real one to be read as garbage.
bool is_passed_over(const qvhttp_request *req)
{
    return qvhttp_response_is_skipped_interim_(req) ||
           (req->kind == QVHTTP_RESPONSE && req->response_code == 100 &&
            qvbuffer_get_length(req->output_buffer) == 0);
}

}  // namespace

void qvhttp_read_first_line(qvhttp_connection *qvcon, qvhttp_request *req)
{
    if (!part_complete(qvcon, qvhttp_parse_first_line_(req, stream_input(qvcon)), QVHTTP_ERR_INVALID_HEADER))
        return;
    qvcon->state = QVCON_READING_HEADERS;
    qvhttp_read_header(qvcon, req);
}

void qvhttp_read_header(qvhttp_connection *qvcon, qvhttp_request *req)
{
    if (!part_complete(qvcon, qvhttp_parse_headers_(req, stream_input(qvcon)), QVHTTP_ERR_INVALID_HEADER))
        return;
    if (is_passed_over(req)) {
        qvcon->state = QVCON_READING_FIRST_LINE;
        qvhttp_read_first_line(qvcon, req);
        return;
    }
    if (!run_header_cb(qvcon, req))
        return;
    switch (req->kind) {
    case QVHTTP_REQUEST:
        qvhttp_get_body(qvcon, req);
        return;
    case QVHTTP_RESPONSE:
        read_response_after_headers(qvcon, req);
        return;
    default:
        event_warnx("%s: bad header on %d", __func__, bufferevent_getfd(qvcon->stream));
        qvhttp_connection_fail_(qvcon, QVHTTP_ERR_INVALID_HEADER);
    }
}

void qvhttp_get_body(qvhttp_connection *qvcon, qvhttp_request *req)
{
    // Framed by its headers whatever the method: a HEAD or GET that comes
    // with a body must have it read past, or its bytes would be taken for
    // the next request on the connection.
    qvcon->state = QVCON_READING_BODY;
    if (qvhttp_get_body_framing_(req) < 0) {
        qvhttp_connection_fail_(qvcon, QVHTTP_ERR_INVALID_HEADER);
        return;
    }
    if (!req->chunked && req->body_remaining == 0) {
        finish_reading(qvcon);
        return;
    }
    if (req->kind == QVHTTP_REQUEST && !answer_expectation(qvcon, req))
        return;
    qvhttp_read_body(qvcon, req);
}

void qvhttp_read_body(qvhttp_connection *qvcon, qvhttp_request *req)
{
    if (req->chunked) {
        switch (qvhttp_handle_chunked_read(req, stream_input(qvcon))) {
        case QVHTTP_ALL_DATA_READ:
            qvcon->state = QVCON_READING_TRAILER;
            qvhttp_read_trailer(qvcon, req);
            return;
        case QVHTTP_DATA_CORRUPTED:
        case QVHTTP_DATA_TOO_LONG:
            qvhttp_connection_fail_(qvcon, QVHTTP_ERR_DATA_TOO_LONG);
            return;
        case QVHTTP_REQUEST_CANCELED:
            qvhttp_request_abandon_(req);
            return;
        case QVHTTP_MORE_DATA_EXPECTED:
            break;
        }
    } else if (req->body_remaining < 0) {
        if (!take_until_close(qvcon, req))
            return;
    } else {
        take_known_length(qvcon, req);
    }
    if (over_body_limit(qvcon, req)) {
        qvhttp_lingering_fail(qvcon, req);
        return;
    }
    if (!deliver_body(req))
        return;
    if (!req->chunked && req->body_remaining == 0)
        finish_reading(qvcon);
}

void qvhttp_read_trailer(qvhttp_connection *qvcon, qvhttp_request *req)
{
    if (part_complete(qvcon, qvhttp_parse_headers_(req, stream_input(qvcon)), QVHTTP_ERR_DATA_TOO_LONG))
        finish_reading(qvcon);
}
