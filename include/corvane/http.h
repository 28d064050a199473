/*
 * HTTP records: header lists, requests and the method vocabulary, client
 * connections, and the URI, percent-encoding, query-string and
 * HTML-escaping helpers.
 *
 * None of these records takes a lock: use a request and its header lists
 * on the thread that runs its connection's loop.
 */
#ifndef CORVANE_HTTP_H_INCLUDED_
#define CORVANE_HTTP_H_INCLUDED_

#include <stddef.h>
#include <stdint.h>

#include "corvane/buffer.h"
#include "corvane/util.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qvhttp_connection; /* one HTTP/1.x connection over a stream */
struct qvhttp_request;    /* one request/response exchange; opaque */
struct qvhttp_uri;        /* a parsed URI (below) */

/* ---- Header lists ------------------------------------------------------ */

/* One name/value pair; both strings are the list's own copies. */
struct qvhttp_header {
    struct {
        struct qvhttp_header *next;
        struct qvhttp_header **prev; /* the pointer that points at this entry */
    } link;
    char *key; /* the name, case preserved */
    char *value;
};

/* Entries in insertion order, duplicates allowed. Walk it from first along
 * link.next; change it only through the functions below. */
struct qvhttp_header_list {
    struct qvhttp_header *first;
    struct qvhttp_header **last_link; /* the last entry's link.next, or &first */
};

/* The value of the first entry named name (ASCII case ignored), or NULL.
 * The text belongs to the list. */
const char *qvhttp_find_header(const struct qvhttp_header_list *headers, const char *name);

/* Appends copies of key and value. -1 when the key is not a header name
 * (one or more token characters: letters, digits and "!#$%&'*+-.^_`|~"),
 * when the value is not valid (qvhttp_header_is_valid_value) or when the
 * copies cannot be made; nothing is added then. */
int qvhttp_add_header(struct qvhttp_header_list *headers, const char *key, const char *value);

/* 1 when the value may be sent as one header line: it holds no CR and no
 * LF, not even as a folded continuation, which a peer would take as the
 * end of the header or a header of its own. Else 0. */
int qvhttp_header_is_valid_value(const char *value);

/* Removes and frees the first entry named name (ASCII case ignored): 0, or
 * -1 when none is. */
int qvhttp_remove_header(struct qvhttp_header_list *headers, const char *name);

/* Removes and frees every entry; the list stays usable. */
void qvhttp_clear_headers(struct qvhttp_header_list *headers);

/* ---- Methods ----------------------------------------------------------- */

/* The known methods, one bit each. A request of another method carries
 * the value that the method hook gave it, or 0. */
enum qvhttp_cmd_type {
    QVHTTP_REQ_GET = 1 << 0,
    QVHTTP_REQ_POST = 1 << 1,
    QVHTTP_REQ_HEAD = 1 << 2,
    QVHTTP_REQ_PUT = 1 << 3,
    QVHTTP_REQ_DELETE = 1 << 4,
    QVHTTP_REQ_OPTIONS = 1 << 5,
    QVHTTP_REQ_TRACE = 1 << 6,
    QVHTTP_REQ_CONNECT = 1 << 7,
    QVHTTP_REQ_PATCH = 1 << 8,
    QVHTTP_REQ_PROPFIND = 1 << 9,
    QVHTTP_REQ_PROPPATCH = 1 << 10,
    QVHTTP_REQ_MKCOL = 1 << 11,
    QVHTTP_REQ_LOCK = 1 << 12,
    QVHTTP_REQ_UNLOCK = 1 << 13,
    QVHTTP_REQ_COPY = 1 << 14,
    QVHTTP_REQ_MOVE = 1 << 15
};

/* Method flag: a request of this method may carry a body. */
#define QVHTTP_METHOD_HAS_BODY 0x0001

/* What a method hook is asked about and answers in. */
struct qvhttp_ext_method {
    const char *method; /* the name; when asked by value, a text that outlives the call */
    uint32_t type;      /* the method value */
    uint16_t flags;     /* QVHTTP_METHOD_HAS_BODY or 0 */
};

/* The program's hook for methods beyond the known ones: 0 when it knows
 * the method, non-zero otherwise. Asked by name (type and flags 0) it
 * fills in type only; asked by value (method NULL) it fills in method and
 * may set flags. */
typedef int (*qvhttp_ext_method_cb)(struct qvhttp_ext_method *ext);

/* ---- Requests ---------------------------------------------------------- */

/* Whether the record holds (or is about to hold) a request line or a
 * status line. */
enum qvhttp_request_kind { QVHTTP_REQUEST = 0, QVHTTP_RESPONSE = 1 };

/* Why an exchange failed, as the error callback receives it. */
enum qvhttp_request_error {
    QVHTTP_ERR_TIMEOUT = 0,
    QVHTTP_ERR_EOF = 1,
    QVHTTP_ERR_INVALID_HEADER = 2,
    QVHTTP_ERR_BUFFER_ERROR = 3,
    QVHTTP_ERR_REQUEST_CANCEL = 4,
    QVHTTP_ERR_DATA_TOO_LONG = 5
};

/* Done, chunk and on-complete callbacks: (request, argument). A client's
 * done callback gets NULL when the exchange failed. */
typedef void (*qvhttp_request_cb)(struct qvhttp_request *req, void *arg);
/* Called once the headers are complete; a negative result aborts the
 * exchange as if the peer had closed. */
typedef int (*qvhttp_request_header_cb)(struct qvhttp_request *req, void *arg);
typedef void (*qvhttp_request_error_cb)(enum qvhttp_request_error error, void *arg);

/* A new request with empty header lists and body buffers, version 0.0 and
 * no method, or NULL. done_cb and arg are its done callback and the
 * argument every callback but the on-complete one receives. */
struct qvhttp_request *qvhttp_request_new(qvhttp_request_cb done_cb, void *arg);

/* Frees the request with its header lists, buffers and texts. Called from
 * a chunk callback it only marks the request, which is freed once the
 * callback returns. It does not take the request off a connection. */
void qvhttp_request_free(struct qvhttp_request *req);

/* Takes the request over from its connection, which then never frees it:
 * the program frees it with qvhttp_request_free. */
void qvhttp_request_own(struct qvhttp_request *req);
/* 1 after qvhttp_request_own, else 0. */
int qvhttp_request_is_owned(const struct qvhttp_request *req);

void qvhttp_request_set_chunked_cb(struct qvhttp_request *req, qvhttp_request_cb cb);
void qvhttp_request_set_header_cb(struct qvhttp_request *req, qvhttp_request_header_cb cb);
void qvhttp_request_set_error_cb(struct qvhttp_request *req, qvhttp_request_error_cb cb);
/* A server's callback once the reply has been written; it gets arg. */
void qvhttp_request_set_on_complete_cb(struct qvhttp_request *req, qvhttp_request_cb cb, void *arg);

/* The fields as stored; everything returned belongs to the request. */
struct qvhttp_connection *qvhttp_request_get_connection(const struct qvhttp_request *req);
/* The request target exactly as sent or received, or NULL. */
const char *qvhttp_request_get_uri(const struct qvhttp_request *req);
/* The parsed target of a received request, or NULL. */
const struct qvhttp_uri *qvhttp_request_get_qvhttp_uri(const struct qvhttp_request *req);
/* The method (enum qvhttp_cmd_type, a hook's value, or 0). */
uint32_t qvhttp_request_get_command(const struct qvhttp_request *req);
int qvhttp_request_get_response_code(const struct qvhttp_request *req);
/* The reason phrase of the status line, or NULL. */
const char *qvhttp_request_get_response_code_line(const struct qvhttp_request *req);
struct qvhttp_header_list *qvhttp_request_get_input_headers(struct qvhttp_request *req);
struct qvhttp_header_list *qvhttp_request_get_output_headers(struct qvhttp_request *req);
struct qvbuffer *qvhttp_request_get_input_buffer(struct qvhttp_request *req);
struct qvbuffer *qvhttp_request_get_output_buffer(struct qvhttp_request *req);

/* The host the request is for: the host of an absolute target, else the
 * "Host" header without a trailing ":port", else NULL (also when a copy
 * cannot be made). The text belongs to the request. */
const char *qvhttp_request_get_host(struct qvhttp_request *req);

/* ---- Client connections ------------------------------------------------ */

struct event_base;
struct bufferevent;
struct qvdns_base;
struct qvhttp; /* a server (below) */
struct sockaddr;
struct timeval;

/* Connection flags a program may set (qvhttp_connection_set_flags). */
/* Reconnect to the address the stream last connected to instead of
 * resolving the host name again. */
#define QVHTTP_CON_REUSE_CONNECTED_ADDR 0x0008
/* After a write error still read the peer's response, once. */
#define QVHTTP_CON_READ_ON_WRITE_ERROR 0x0010

/* A new outgoing connection to address (copied) and port on base,
 * resolving names with dns_base (NULL: the system resolver, inside the
 * connect call). It takes stream over, or makes a socket stream that
 * closes its socket when freed when stream is NULL. Nothing is connected
 * until the first request. NULL on failure. */
struct qvhttp_connection *qvhttp_connection_base_bufferevent_new(struct event_base *base,
                                                                 struct qvdns_base *dns_base,
                                                                 struct bufferevent *stream,
                                                                 const char *address, uint16_t port);
/* The same with a new socket stream. */
struct qvhttp_connection *qvhttp_connection_base_new(struct event_base *base, struct qvdns_base *dns_base,
                                                     const char *address, uint16_t port);
/* The same without loop (qvhttp_connection_set_base) and resolver. */
struct qvhttp_connection *qvhttp_connection_new(const char *address, uint16_t port);
/* A connection to the local socket at path (copied; shorter than 108
 * characters), over stream or a new socket stream. NULL on failure. */
struct qvhttp_connection *qvhttp_connection_base_bufferevent_unix_new(struct event_base *base,
                                                                      struct bufferevent *stream,
                                                                      const char *path);

/* Frees the connection, its stream and every request still queued; the
 * close callback runs first when it is connected. */
void qvhttp_connection_free(struct qvhttp_connection *qvcon);
/* Frees the connection by itself once its last request has completed. */
void qvhttp_connection_free_on_completion(struct qvhttp_connection *qvcon);

/* Only for a connection created without loop and not yet connected. */
void qvhttp_connection_set_base(struct qvhttp_connection *qvcon, struct event_base *base);
/* Address family (AF_INET, AF_INET6, or 0 for any) for host-name connects. */
void qvhttp_connection_set_family(struct qvhttp_connection *qvcon, int family);
/* Replaces the QVHTTP_CON_REUSE_CONNECTED_ADDR and
 * QVHTTP_CON_READ_ON_WRITE_ERROR bits: 0, or 1 with nothing changed when
 * flags holds any other bit. */
int qvhttp_connection_set_flags(struct qvhttp_connection *qvcon, int flags);
void qvhttp_connection_set_ext_method_cmp(struct qvhttp_connection *qvcon, qvhttp_ext_method_cb cmp);
/* Local address (copied) and port to bind before connecting; only while
 * disconnected. */
void qvhttp_connection_set_local_address(struct qvhttp_connection *qvcon, const char *address);
void qvhttp_connection_set_local_port(struct qvhttp_connection *qvcon, uint16_t port);
/* Read and write timeouts in whole seconds; -1 restores the default 50 s. */
void qvhttp_connection_set_timeout(struct qvhttp_connection *qvcon, int seconds);
/* Read and write timeouts; NULL restores the default 50 s. */
void qvhttp_connection_set_timeout_tv(struct qvhttp_connection *qvcon, const struct timeval *tv);
/* Connect timeout (default 45 s); NULL means none. */
void qvhttp_connection_set_connect_timeout_tv(struct qvhttp_connection *qvcon, const struct timeval *tv);
/* One timeout once connected; NULL means none. */
void qvhttp_connection_set_read_timeout_tv(struct qvhttp_connection *qvcon, const struct timeval *tv);
void qvhttp_connection_set_write_timeout_tv(struct qvhttp_connection *qvcon, const struct timeval *tv);
/* Delay before the first reconnect (doubling after each); NULL: 2 s. */
void qvhttp_connection_set_initial_retry_tv(struct qvhttp_connection *qvcon, const struct timeval *tv);
/* Reconnects allowed after a refused or timed-out connect; negative:
 * unlimited. The default 0 gives up at once. */
void qvhttp_connection_set_retries(struct qvhttp_connection *qvcon, int retry_max);
/* Called when an established connection is closed. */
void qvhttp_connection_set_closecb(struct qvhttp_connection *qvcon,
                                   void (*cb)(struct qvhttp_connection *qvcon, void *arg), void *arg);
/* Size limits for the first line plus headers and for a body; negative:
 * unlimited. */
void qvhttp_connection_set_max_headers_size(struct qvhttp_connection *qvcon, ssize_t size);
void qvhttp_connection_set_max_body_size(struct qvhttp_connection *qvcon, ssize_t size);

struct bufferevent *qvhttp_connection_get_bufferevent(struct qvhttp_connection *qvcon);
/* The server of an incoming connection, else NULL. */
struct qvhttp *qvhttp_connection_get_server(struct qvhttp_connection *qvcon);
struct event_base *qvhttp_connection_get_base(struct qvhttp_connection *qvcon);
/* The connection's own peer text (not a copy; NULL for a local socket)
 * and port. */
void qvhttp_connection_get_peer(struct qvhttp_connection *qvcon, char **address, uint16_t *port);
/* The address the stream last connected to, or NULL. */
const struct sockaddr *qvhttp_connection_get_addr(struct qvhttp_connection *qvcon);

/* Queues req (a new client request) for method and uri (copied) and
 * starts it when nothing is ahead of it, connecting when needed. 0: the
 * connection owns the request until its done callback returns. -1: the
 * request was neither queued nor freed; it is still the caller's, who
 * frees it with qvhttp_request_free or uses it again. */
int qvhttp_make_request(struct qvhttp_connection *qvcon, struct qvhttp_request *req,
                        enum qvhttp_cmd_type method, const char *uri);
/* Cancels a queued or current request and frees it (unless the program
 * owns it). The current one gets its error callback with
 * QVHTTP_ERR_REQUEST_CANCEL and not its done callback; a queued one gets
 * neither. */
void qvhttp_cancel_request(struct qvhttp_request *req);

/* ---- Servers ----------------------------------------------------------- */

struct qvhttp_bound_socket; /* one listening socket of a server */
struct qvconnlistener;

/* qvhttp_set_flags: connections drain an oversized body (whose length was
 * announced) before answering 413 and closing, so the client sees the
 * answer instead of a reset. */
#define QVHTTP_SERVER_LINGERING_CLOSE 0x0001

/* Makes the stream of each accepted connection, or NULL for a plain
 * socket stream. */
typedef struct bufferevent *(*qvhttp_bevcb_fn)(struct event_base *base, void *arg);
/* Sees every new incoming request before it is read; -1 rejects it and
 * closes the connection. */
typedef int (*qvhttp_newreqcb_fn)(struct qvhttp_request *req, void *arg);
/* Fills buf with the body of an error reply for code and explanation (may
 * be NULL); a negative result writes the default page instead. */
typedef int (*qvhttp_errorcb_fn)(struct qvhttp_request *req, struct qvbuffer *buf, int code,
                                 const char *explanation, void *arg);

/* A server on base with no sockets, or NULL. */
struct qvhttp *qvhttp_new(struct event_base *base);
/* A server without loop bound to address and port, or NULL. */
struct qvhttp *qvhttp_start(const char *address, uint16_t port);
/* Frees the server with its sockets, connections, callbacks, aliases and
 * virtual hosts. */
void qvhttp_free(struct qvhttp *server);

/* Binds and listens on address and port (NULL and 0: any address, an
 * ephemeral port). */
struct qvhttp_bound_socket *qvhttp_bind_socket_with_handle(struct qvhttp *server, const char *address,
                                                           uint16_t port);
int qvhttp_bind_socket(struct qvhttp *server, const char *address, uint16_t port);
/* Serves fd, a socket that is already listening (the server closes it). */
struct qvhttp_bound_socket *qvhttp_accept_socket_with_handle(struct qvhttp *server, qvutil_socket_t fd);
int qvhttp_accept_socket(struct qvhttp *server, qvutil_socket_t fd);
/* Serves the connections of a listener the program made; the server owns
 * it from then on, also when the call fails (NULL: no memory, or its socket
 * cannot be watched; the listener is freed then). */
struct qvhttp_bound_socket *qvhttp_bind_listener(struct qvhttp *server, struct qvconnlistener *listener);
void qvhttp_foreach_bound_socket(struct qvhttp *server,
                                 void (*fn)(struct qvhttp_bound_socket *bound, void *arg), void *arg);
qvutil_socket_t qvhttp_bound_socket_get_fd(struct qvhttp_bound_socket *bound);
struct qvconnlistener *qvhttp_bound_socket_get_listener(struct qvhttp_bound_socket *bound);
/* Stops serving bound and closes its socket. */
void qvhttp_del_accept_socket(struct qvhttp *server, struct qvhttp_bound_socket *bound);

/* Read and write timeouts of accepted connections in whole seconds; -1 or
 * NULL: the connections' own default (50 s). */
void qvhttp_set_timeout(struct qvhttp *server, int seconds);
void qvhttp_set_timeout_tv(struct qvhttp *server, const struct timeval *tv);
void qvhttp_set_read_timeout_tv(struct qvhttp *server, const struct timeval *tv);
void qvhttp_set_write_timeout_tv(struct qvhttp *server, const struct timeval *tv);
/* QVHTTP_SERVER_LINGERING_CLOSE or 0: 0; any other bit: 1, nothing changed. */
int qvhttp_set_flags(struct qvhttp *server, int flags);
/* Negative: unlimited. */
void qvhttp_set_max_headers_size(struct qvhttp *server, ssize_t size);
void qvhttp_set_max_body_size(struct qvhttp *server, ssize_t size);
/* Most simultaneous connections (above it a client gets 503); 0 or
 * negative: no limit. */
void qvhttp_set_max_connections(struct qvhttp *server, int count);
int qvhttp_get_connection_count(struct qvhttp *server);
/* "Content-Type" of replies that lack one (default
 * "text/html; charset=ISO-8859-1"); NULL: none. The text must outlive
 * the server. */
void qvhttp_set_default_content_type(struct qvhttp *server, const char *content_type);
/* The methods answered (enum qvhttp_cmd_type bits; default GET, POST,
 * HEAD, PUT and DELETE); any other gets 501. */
void qvhttp_set_allowed_methods(struct qvhttp *server, uint32_t methods);
void qvhttp_set_ext_method_cmp(struct qvhttp *server, qvhttp_ext_method_cb cmp);
void qvhttp_set_generic_cb(struct qvhttp *server, qvhttp_request_cb cb, void *arg);
void qvhttp_set_bevcb(struct qvhttp *server, qvhttp_bevcb_fn cb, void *arg);
void qvhttp_set_newreqcb(struct qvhttp *server, qvhttp_newreqcb_fn cb, void *arg);
void qvhttp_set_errorcb(struct qvhttp *server, qvhttp_errorcb_fn cb, void *arg);

/* Calls cb for requests whose percent-decoded path is exactly path: 0; -1
 * when path has a callback already; -2 or -3 when memory runs out. */
int qvhttp_set_cb(struct qvhttp *server, const char *path, qvhttp_request_cb cb, void *arg);
/* 0, or -1 when path has no callback. */
int qvhttp_del_cb(struct qvhttp *server, const char *path);

/* Serves requests for hosts matching pattern ('*' any run of characters)
 * with vhost's callbacks; server owns vhost from then on. -1 when vhost
 * is a virtual host already or has sockets. */
int qvhttp_add_virtual_host(struct qvhttp *server, const char *pattern, struct qvhttp *vhost);
/* Hands vhost back to the caller: 0, or -1 when it is no virtual host. */
int qvhttp_remove_virtual_host(struct qvhttp *server, struct qvhttp *vhost);
/* Another host name (ASCII case ignored) the server answers to. */
int qvhttp_add_server_alias(struct qvhttp *server, const char *alias);
int qvhttp_remove_server_alias(struct qvhttp *server, const char *alias);

/* ---- Replies ----------------------------------------------------------- */

/* Each takes the bytes of body out of the caller's buffer. A request is
 * answered once, while it is the first of its connection; the reply frees
 * it. */
/* The reply with status code and reason (NULL: the standard phrase). */
void qvhttp_send_reply(struct qvhttp_request *req, int code, const char *reason, struct qvbuffer *body);
/* An HTML error page for code; explanation (may be NULL) goes into the
 * status line and, HTML-escaped, into the page. */
void qvhttp_send_error(struct qvhttp_request *req, int code, const char *explanation);
/* A streamed reply: the head, any number of chunks, the end. */
void qvhttp_send_reply_start(struct qvhttp_request *req, int code, const char *reason);
void qvhttp_send_reply_chunk(struct qvhttp_request *req, struct qvbuffer *chunk);
/* cb runs once this chunk (and everything before it) is written. */
void qvhttp_send_reply_chunk_with_cb(struct qvhttp_request *req, struct qvbuffer *chunk,
                                     void (*cb)(struct qvhttp_connection *qvcon, void *arg), void *arg);
void qvhttp_send_reply_end(struct qvhttp_request *req);

/* ---- URIs, encoding and escaping --------------------------------------- */

/* A parsed URI: scheme, user information, host, port, local socket path,
 * path, query and fragment, each an owned copy exactly as it appeared in
 * the text (nothing is percent-decoded), or NULL when absent. Opaque;
 * reached through the functions below. */

/* Path, query and fragment end only at their delimiters; their characters
 * are not checked. For request targets as peers send them. */
#define QVHTTP_URI_LENIENT 0x1
/* Set by the library: the host is an IP literal stored without the
 * brackets it came in; joining puts them back. */
#define QVHTTP_URI_HOST_WAS_BRACKETED 0x2
/* Store a bracketed host ("[::1]") without its brackets. */
#define QVHTTP_URI_STRIP_BRACKETS 0x4
/* Accept the authority "unix:" path ":" naming a local socket, as in
 * app://unix:/run/app.sock:/status. */
#define QVHTTP_URI_ALLOW_UNIX_SOCKET 0x8

/* An empty URI (port -1, no texts, no flags), or NULL. */
struct qvhttp_uri *qvhttp_uri_new(void);
/* Frees the URI and its texts; uri must not be NULL. */
void qvhttp_uri_free(struct qvhttp_uri *uri);

/* Parses text (which stays the caller's) into a new URI, or NULL when it
 * is not a URI of the generic syntax or memory runs out. flags are
 * QVHTTP_URI_* and are stored in the URI. Without a scheme, a first path
 * segment holding ':' is refused; "host:80" parses as the scheme "host".
 * A port, when present, lies in 0-65535. The path is always set, possibly
 * to "". */
struct qvhttp_uri *qvhttp_uri_parse_with_flags(const char *text, unsigned flags);
/* qvhttp_uri_parse_with_flags(text, 0). */
struct qvhttp_uri *qvhttp_uri_parse(const char *text);
/* Parses text that is only an authority ("host:port", as a CONNECT request
 * names its target) into a URI whose path is "", or NULL. Works in place:
 * the '@' after user information and the ':' closing a local socket path
 * are overwritten with NUL bytes. */
struct qvhttp_uri *qvhttp_uri_parse_authority(char *text, unsigned flags);

/* Writes the URI as text with its NUL into buffer and returns buffer, or
 * returns NULL, leaving buffer untouched, when the text does not fit in
 * limit bytes, when uri or buffer is NULL or limit is 0, or when a URI
 * with a host or a local socket has a path that neither is empty nor
 * begins with '/'. A local socket is joined in place of host and port. */
char *qvhttp_uri_join(const struct qvhttp_uri *uri, char *buffer, size_t limit);

/* The stored fields; texts belong to the URI. The port is -1 when absent. */
const char *qvhttp_uri_get_scheme(const struct qvhttp_uri *uri);
const char *qvhttp_uri_get_userinfo(const struct qvhttp_uri *uri);
const char *qvhttp_uri_get_host(const struct qvhttp_uri *uri);
int qvhttp_uri_get_port(const struct qvhttp_uri *uri);
const char *qvhttp_uri_get_unixsocket(const struct qvhttp_uri *uri);
const char *qvhttp_uri_get_path(const struct qvhttp_uri *uri);
const char *qvhttp_uri_get_query(const struct qvhttp_uri *uri);
const char *qvhttp_uri_get_fragment(const struct qvhttp_uri *uri);

/* Stores the flag word as given. */
void qvhttp_uri_set_flags(struct qvhttp_uri *uri, unsigned flags);
/* Each replaces its field with a copy of the text, or clears it for NULL:
 * 0, or -1 when the text is not valid for the field (the field is kept)
 * or cannot be copied (the field becomes NULL). A host beginning with '['
 * must be an IPv6 or IPvFuture literal in brackets, which
 * QVHTTP_URI_STRIP_BRACKETS stores without them; path, query and fragment
 * are checked as parsing under the URI's flags checks them. The local
 * socket path is not checked. */
int qvhttp_uri_set_scheme(struct qvhttp_uri *uri, const char *scheme);
int qvhttp_uri_set_userinfo(struct qvhttp_uri *uri, const char *userinfo);
int qvhttp_uri_set_host(struct qvhttp_uri *uri, const char *host);
int qvhttp_uri_set_unixsocket(struct qvhttp_uri *uri, const char *unixsocket);
int qvhttp_uri_set_path(struct qvhttp_uri *uri, const char *path);
int qvhttp_uri_set_query(struct qvhttp_uri *uri, const char *query);
int qvhttp_uri_set_fragment(struct qvhttp_uri *uri, const char *fragment);
/* -1 (absent) or any larger value: 0; a value below -1: -1. */
int qvhttp_uri_set_port(struct qvhttp_uri *uri, int port);

/* Percent-encodes length bytes of text (up to its NUL when length is
 * negative) into a new NUL-terminated text that the caller frees with the
 * library's free hook (free() unless memory hooks are installed):
 * letters, digits and "-._~" stay, a space becomes '+' when space_as_plus
 * is non-zero, every other byte becomes '%' and two upper-case hex digits.
 * NULL when memory runs out or the length cannot be a text's. */
char *qvhttp_uriencode(const char *text, ssize_t length, int space_as_plus);
/* qvhttp_uriencode(text, -1, 0). */
char *qvhttp_encode_uri(const char *text);

/* Percent-decodes text into a new text (freed like an encoded one): "%"
 * and two hex digits become their byte, any other '%' stays, and '+'
 * becomes a space only after the first '?'. NULL when memory runs out or
 * when the decoding holds a NUL byte ("%00"), which the text would
 * silently end at. */
char *qvhttp_decode_uri(const char *text);
/* The same with '+' a space everywhere when decode_plus is non-zero and
 * nowhere else. With size_out the decoded length is stored there and a
 * decoded NUL byte is kept; without it a decoding that holds a NUL byte is
 * refused with NULL, so a path decoded for lookup cannot be cut short. */
char *qvhttp_uridecode(const char *text, int decode_plus, size_t *size_out);

/* Skip malformed pairs instead of failing. */
#define QVHTTP_QUERY_LENIENT 1
/* A repeated key (ASCII case ignored) replaces the earlier entry. */
#define QVHTTP_QUERY_LAST_VALUE_WINS 2

/* Splits a query string of key=value pairs joined by '&' into headers,
 * whose head is first made empty (entries it held are not freed): keys
 * stay as they are, values are percent-decoded with '+' as a space. A
 * pair without '=' or with an empty key, or a value that decodes to a NUL
 * byte, fails the parse, or is skipped with QVHTTP_QUERY_LENIENT (a
 * missing value then becomes ""). 0, or -1 with the list left empty. */
int qvhttp_parse_query_str_flags(const char *query, struct qvhttp_header_list *headers,
                                 int flags);
/* qvhttp_parse_query_str_flags(query, headers, 0). */
int qvhttp_parse_query_str(const char *query, struct qvhttp_header_list *headers);
/* Parses uri_text as a URI (flags 0; a text that does not parse fails)
 * and splits its query as qvhttp_parse_query_str does. */
int qvhttp_parse_query(const char *uri_text, struct qvhttp_header_list *headers);

/* A new copy of text with '<', '>', '"', '\'' and '&' replaced by HTML
 * character references, freed like an encoded text; NULL for a NULL text
 * or when memory runs out. */
char *qvhttp_htmlescape(const char *text);

/* ------------------------------------------------------------------------ */

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_HTTP_H_INCLUDED_ */
