// The request record and what the HTTP code shares about requests, header
// lists and methods.
#ifndef CORVANE_HTTP_HTTP_INTERNAL_H_
#define CORVANE_HTTP_HTTP_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/event-internal.h"
#include "core/list-internal.h"
#include "corvane/buffer.h"
#include "corvane/http.h"

struct bufferevent;

struct qvhttp;
struct qvdns_base;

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

// ---- Connections -------------------------------------------------------------

// Connection flags (qvhttp_connection::flags). The public ones,
// QVHTTP_CON_REUSE_CONNECTED_ADDR (0x8) and QVHTTP_CON_READ_ON_WRITE_ERROR
// (0x10), are in corvane/http.h.
// Created by a server for an accepted socket.
inline constexpr uint32_t QVHTTP_CON_INCOMING = 0x1;
// Set by the first connect.
inline constexpr uint32_t QVHTTP_CON_OUTGOING = 0x2;
// An idle client connection reads only to notice the peer's close.
inline constexpr uint32_t QVHTTP_CON_CLOSE_DETECTION = 0x4;
// Drain an oversized body before failing (copied from the server).
inline constexpr uint32_t QVHTTP_CON_LINGERING_CLOSE = 0x20;
// Free the connection once its last request has completed.
inline constexpr uint32_t QVHTTP_CON_FREE_ON_COMPLETION = 0x100000;
// The read-after-write-error attempt is under way.
inline constexpr uint32_t QVHTTP_CON_READING_ERROR = 0x200000;
// The program chose the timeouts itself; only the RPC pool reads it.
inline constexpr uint32_t QVHTTP_CON_TIMEOUT_ADJUSTED = 0x400000;

// Connection states; every state above QVCON_CONNECTING counts as connected.
enum qvhttp_connection_state {
    QVCON_DISCONNECTED = 0,        // no connection
    QVCON_CONNECTING = 1,          // connect in progress
    QVCON_IDLE = 2,                // connected, nothing on the wire
    QVCON_READING_FIRST_LINE = 3,  // reading a request or status line
    QVCON_READING_HEADERS = 4,
    QVCON_READING_BODY = 5,
    QVCON_READING_TRAILER = 6,  // reading the trailer of a chunked body
    // Writing a request, or (server) the request is with the program or
    // its reply is being written.
    QVCON_WRITING = 7
};

// Called once the stream's output has been written, and on a close.
typedef void (*qvhttp_connection_cb_fn)(qvhttp_connection *qvcon, void *arg);

struct qvhttp_connection {
    qv::Link<qvhttp_connection> server_link;  // in its server's list (incoming only)
    bufferevent *stream;                       // owned; freed with the connection
    event retry_event;                         // reconnect timer
    char *bind_address;                        // local address to bind, or null
    uint16_t bind_port;                        // local port to bind; 0: none
    char *address;     // peer host; null for a local-socket connection
    uint16_t port;     // peer port
    char *unixsocket;  // local socket path to connect to instead, or null
    size_t max_headers_size;  // first line plus header lines; SIZE_MAX: no limit
    size_t max_body_size;     // SIZE_MAX: no limit
    uint32_t flags;
    timeval connect_timeout;  // both directions while connecting
    timeval timeout_read;     // once connected; zero: none
    timeval timeout_write;
    int32_t retry_count;  // reconnects since the last successful connect
    int32_t retry_max;    // negative: unlimited
    timeval initial_retry_delay;
    qvhttp_connection_state state;
    qvhttp *http_server;  // owning server of an incoming connection, or null
    qvhttp_request_queue requests;  // first is on the wire
    qvhttp_connection_cb_fn write_done_cb;
    void *write_done_arg;
    qvhttp_connection_cb_fn close_cb;
    void *close_cb_arg;
    event_callback read_more;  // resumes parsing input already buffered
    event_base *base;
    qvdns_base *dns_base;  // not owned, may be null
    int family;            // for host-name connects; 0: any
    qvhttp_ext_method_cb ext_method_cmp;
};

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

// The value of a known method name (case-sensitive), or 0.
uint32_t qvhttp_known_method_(std::string_view name);

// The name of a method value, or NULL; stores its method flags through
// flags_out when given. Values beyond the known bits are asked of the
// connection's method hook (ext_method_cmp), which may be NULL.
const char *qvhttp_method_(qvhttp_ext_method_cb ext_method_cmp, uint32_t method, uint16_t *flags_out);
// 1 when a request of this method may carry a body, else 0.
int qvhttp_method_may_have_body(qvhttp_ext_method_cb ext_method_cmp, uint32_t method);

// ---- Message parsing -------------------------------------------------------

// What the line and chunk parsers report.
enum qvhttp_parse_result {
    QVHTTP_ALL_DATA_READ = 1,       // the part is complete
    QVHTTP_MORE_DATA_EXPECTED = 0,  // wait for more input
    QVHTTP_DATA_CORRUPTED = -1,     // malformed
    QVHTTP_REQUEST_CANCELED = -2,   // the request was freed from inside a chunk callback
    QVHTTP_DATA_TOO_LONG = -3       // a size limit was exceeded
};

// Reads the request line (kind QVHTTP_REQUEST) or status line from buf.
qvhttp_parse_result qvhttp_parse_first_line_(qvhttp_request *req, qvbuffer *buf);
// A request line of length bytes, cut up in place: 0, or -1 when it is not
// "method SP target SP version". An unknown method leaves method 0.
int qvhttp_parse_request_line(qvhttp_request *req, char *line, size_t length);
// "version SP code [SP reason]": 0, or -1.
int qvhttp_parse_response_line(qvhttp_request *req, char *line);
// Exactly "HTTP/" digit "." digit with a major version of at most 1: 0 and
// the version stored, or -1.
int qvhttp_parse_http_version(const char *text, qvhttp_request *req);
// 1 for any non-zero code, else 0.
int qvhttp_valid_response_code(int code);
// Adds the header lines from buf to input_headers, up to the empty line.
qvhttp_parse_result qvhttp_parse_headers_(qvhttp_request *req, qvbuffer *buf);
// Appends a continuation line, trimmed of blanks, to the value of the last
// entry after one space: 0, or -1 when there is none or memory runs out.
int qvhttp_append_to_last_header(qvhttp_header_list *headers, const char *line);
// From the one "Content-Length" of input_headers: 0 and body_remaining set,
// or -1 when it is not a decimal number that fits or appears twice. Without
// one a request has no body and a response runs until close (-1).
int qvhttp_get_body_length(qvhttp_request *req);
// How the body after the headers is delimited: sets chunked and
// body_remaining (-1 for chunked or until close, else the bytes to read).
// 0, or -1 when the framing is ambiguous or unknown.
int qvhttp_get_body_framing_(qvhttp_request *req);
// 1 unless the response cannot carry a body: a code of 100-199, 204 or
// 304, or an answer to HEAD or CONNECT.
int qvhttp_response_needs_body(const qvhttp_request *req);
// 1 when the response just read is an interim one that the client reads
// past (102-199, such as 102 Processing and 103 Early Hints): the status
// line is read again, and the interim header lines stay in input_headers
// and keep counting against max_headers_size. 100 (which releases a
// held-back body) and 101 (which ends HTTP on the connection) are not.
int qvhttp_response_is_skipped_interim_(const qvhttp_request *req);
// 0 without an "Expect" header (or below HTTP/1.1), 1 for "100-continue",
// 2 for any other expectation; reads input_headers when input is non-zero.
int qvhttp_have_expect(qvhttp_request *req, int input);
// Decodes chunks from buf into input_buffer, each whole, handing each to
// the chunk callback when there is one.
qvhttp_parse_result qvhttp_handle_chunked_read(qvhttp_request *req, qvbuffer *buf);

// ---- Message writing -------------------------------------------------------

// The default reason phrase of a status code; never NULL.
const char *qvhttp_response_phrase_internal(int code);
// Makes req a response with this code and a copy of reason, or of the
// default phrase when reason is NULL.
void qvhttp_response_code_(qvhttp_request *req, int code, const char *reason);
// 1 when "Connection" begins with "keep-alive" (ASCII case ignored).
int qvhttp_is_connection_keepalive(const qvhttp_header_list *headers);
// 1 when these headers close the connection: for a proxy request unless
// "Proxy-Connection" is "keep-alive", otherwise when "Connection" is "close".
int qvhttp_is_connection_close(uint32_t flags, const qvhttp_header_list *headers);
// The same over both header lists of req; never for CONNECT.
int qvhttp_is_request_connection_close(qvhttp_request *req);
// Adds "Date" with the current time.
void qvhttp_maybe_add_date_header(qvhttp_header_list *headers);
// Adds "Content-Length" unless a length or a coding is there already.
void qvhttp_maybe_add_content_length_header(qvhttp_header_list *headers, size_t length);
// Writes the request line or status line, the headers and the body of req
// into the connection's stream output: 0, or -1 with nothing written when
// the method name, target or reason phrase would break the first line.
int qvhttp_make_header(qvhttp_connection *qvcon, qvhttp_request *req);
// Moves one piece of a streamed reply body from chunk into out, framed as
// a chunk when req is chunked: true, or false with nothing written for an
// empty piece or a reply that carries no body.
bool qvhttp_write_reply_chunk_(qvhttp_request *req, qvbuffer *out, qvbuffer *chunk);


// ---- Connection machinery ------------------------------------------------------

// Common part of every constructor: defaults, the stream (a new socket
// stream when stream is null), its callbacks and the loop. Null on failure.
qvhttp_connection *qvhttp_connection_new_(event_base *base, bufferevent *stream);
// 1 in every state above QVCON_CONNECTING.
int qvhttp_connected(const qvhttp_connection *qvcon);

// Starts connecting an outgoing connection: 0 once a connect is under way
// (or a retry is armed after a connect that could not start), -1 when the
// socket could not be prepared.
int qvhttp_connection_connect_(qvhttp_connection *qvcon);
// Writes the first queued request, if any.
void qvhttp_request_dispatch(qvhttp_connection *qvcon);

// End of every message read: a client completes its request, a server
// hands it to its done callback (the server's request handler).
void qvhttp_connection_done(qvhttp_connection *qvcon);
// Fails the current request, which must exist, with error. A client runs
// its error and done callbacks; a server answers 400/413 or drops the
// connection (qvhttp_connection_incoming_fail). May free qvcon.
void qvhttp_connection_fail_(qvhttp_connection *qvcon, qvhttp_request_error error);
// For a server request: -1 when the connection must be freed, else 0.
int qvhttp_connection_incoming_fail(qvhttp_request *req, qvhttp_request_error error);
// Removes the stream callbacks and enters QVCON_DISCONNECTED; hard also
// closes the socket and empties both stream buffers.
void qvhttp_connection_reset_(qvhttp_connection *qvcon, int hard);
void qvhttp_connection_reset_hard_(qvhttp_connection *qvcon);
// Takes req off the queue and frees it with qvhttp_request_free_auto.
void qvhttp_connection_unlink_request(qvhttp_connection *qvcon, qvhttp_request *req);

// Reads the next message: QVCON_READING_FIRST_LINE, reading only, and input
// already buffered parsed from a deferred callback.
void qvhttp_start_read_(qvhttp_connection *qvcon);
// Flushes the stream's output and calls cb(qvcon, arg) once it is written;
// the read callback is off meanwhile.
void qvhttp_write_buffer(qvhttp_connection *qvcon, qvhttp_connection_cb_fn cb, void *arg);
// After "100 Continue": writes the held-back request body, then reads.
void qvhttp_start_write_after_continue(qvhttp_connection *qvcon);
void qvhttp_connection_start_close_detection(qvhttp_connection *qvcon);
void qvhttp_connection_stop_close_detection(qvhttp_connection *qvcon);

// The stream callbacks of a connected connection (argument: the connection).
void qvhttp_read_cb(bufferevent *bev, void *arg);
void qvhttp_write_cb(bufferevent *bev, void *arg);
void qvhttp_error_cb(bufferevent *bev, short what, void *arg);

// The delay the next reconnect waits: the initial delay doubled for every
// attempt made since the last successful connect, at most an hour.
timeval qvhttp_connection_retry_delay_(const qvhttp_connection *qvcon);

// Calls fn, a program callback on req, with a free of req from inside it
// deferred (nesting is allowed). False when the program freed, cancelled
// or otherwise took req off its connection meanwhile: the caller then
// touches neither req nor its connection again and hands req to
// qvhttp_request_abandon_.
template <class Fn>
bool qvhttp_guarded_callback_(qvhttp_request *req, Fn &&fn)
{
    qvhttp_connection *const qvcon = req->qvcon;
    const bool nested = (req->flags & QVHTTP_REQ_DEFER_FREE) != 0;
    req->flags |= QVHTTP_REQ_DEFER_FREE;
    fn();
    if (!nested)
        req->flags &= ~QVHTTP_REQ_DEFER_FREE;
    return !(req->flags & QVHTTP_REQ_NEEDS_FREE) && req->qvcon == qvcon;
}
// Finishes what a program callback started on req: a request it freed is
// freed now, and when it was still on the wire it is taken off its
// connection first, which drops the exchange as a failure would, without
// callbacks.
void qvhttp_request_abandon_(qvhttp_request *req);

// ---- Reading messages from a connection ------------------------------------------

// One handler per reading state; each returns when its part is incomplete
// and ends in qvhttp_connection_done or qvhttp_connection_fail_.
void qvhttp_read_first_line(qvhttp_connection *qvcon, qvhttp_request *req);
void qvhttp_read_header(qvhttp_connection *qvcon, qvhttp_request *req);
void qvhttp_read_body(qvhttp_connection *qvcon, qvhttp_request *req);
void qvhttp_read_trailer(qvhttp_connection *qvcon, qvhttp_request *req);
// Decides the body framing after the headers and starts reading the body.
void qvhttp_get_body(qvhttp_connection *qvcon, qvhttp_request *req);

// ---- Writing requests ----------------------------------------------------------

// The request line and the headers the library adds, into the stream output.
void qvhttp_make_header_request(qvhttp_connection *qvcon, qvhttp_request *req);
// The status line and the headers the library adds, into the stream output.
void qvhttp_make_header_response(qvhttp_connection *qvcon, qvhttp_request *req);

#endif
