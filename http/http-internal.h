// The request record and what the HTTP code shares about requests, header
// lists and methods.
#ifndef CORVANE_HTTP_HTTP_INTERNAL_H_
#define CORVANE_HTTP_HTTP_INTERNAL_H_

#include <cstddef>
#include <cstdint>

#include "core/list-internal.h"
#include "corvane/http.h"

// Request flags (qvhttp_request::flags).
// Created by its server connection, which frees it after the reply.
inline constexpr uint32_t QVHTTP_REQ_OWN_CONNECTION = 0x1;
// Received with an absolute target naming a host this server does not serve.
inline constexpr uint32_t QVHTTP_PROXY_REQUEST = 0x2;
// The program took the request over; the library never frees it.
inline constexpr uint32_t QVHTTP_USER_OWNED = 0x4;
// A chunk callback is running: a free is only recorded ...
inline constexpr uint32_t QVHTTP_REQ_DEFER_FREE = 0x8;
// ... here, and carried out by the body reader once the callback returns.
inline constexpr uint32_t QVHTTP_REQ_NEEDS_FREE = 0x10;

struct qvhttp_request {
    qv::Link<qvhttp_request> queue_link;  // in its connection's request queue
    qvhttp_connection *qvcon;
    uint32_t flags;

    qvhttp_header_list *input_headers;  // then the trailer of a chunked body
    qvhttp_header_list *output_headers;

    char *peer_host;  // numeric peer of a server request
    uint16_t peer_port;
    char *host_copy;  // the "Host" header without its port, made on demand

    qvhttp_request_kind kind;
    uint32_t method;
    size_t header_bytes_read;  // first line, header and trailer lines, endings excluded
    size_t body_bytes_read;

    char *uri_text;
    qvhttp_uri *parsed_uri;

    uint8_t version_major;
    uint8_t version_minor;
    int32_t response_code;
    char *reason_phrase;

    qvbuffer *input_buffer;
    int64_t body_remaining;  // -1: unknown, until close or the next chunk size
    unsigned chunked : 1;
    unsigned user_finished : 1;
    qvbuffer *output_buffer;

    qvhttp_request_cb done_cb;
    void *cb_arg;  // for the done, chunk, header and error callbacks
    qvhttp_request_cb chunk_cb;
    qvhttp_request_header_cb header_cb;
    qvhttp_request_error_cb error_cb;
    qvhttp_request_cb on_complete_cb;
    void *on_complete_arg;
};

using qvhttp_request_queue = qv::TailQueue<qvhttp_request, &qvhttp_request::queue_link>;

// ---- Header lists ----------------------------------------------------------

// An empty list head; what it held before is not freed.
void qvhttp_header_list_init_(qvhttp_header_list *headers);
// Appends copies of key and value without checking either: for parsers
// whose keys are not header names (query strings) or are checked already.
// 0, or -1 when the copies cannot be made.
int qvhttp_add_header_internal(qvhttp_header_list *headers, const char *key, const char *value);

// ---- Requests --------------------------------------------------------------

// Frees the request unless the program owns it; every library path that
// ends a request goes through here.
void qvhttp_request_free_auto(qvhttp_request *req);

// ---- Methods ---------------------------------------------------------------

// The name of a method value, or NULL; stores its method flags through
// flags_out when given. Values beyond the known bits are asked of the
// connection's method hook (ext_method_cmp), which may be NULL.
const char *qvhttp_method_(qvhttp_ext_method_cb ext_method_cmp, uint32_t method, uint16_t *flags_out);
// 1 when a request of this method may carry a body, else 0.
int qvhttp_method_may_have_body(qvhttp_ext_method_cb ext_method_cmp, uint32_t method);

#endif
