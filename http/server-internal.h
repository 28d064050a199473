// The server record, its listening sockets, path callbacks, aliases and
// virtual hosts, and what the connection code calls on the server side:
// request handling, replies and the lingering close.
#ifndef CORVANE_HTTP_SERVER_INTERNAL_H_
#define CORVANE_HTTP_SERVER_INTERNAL_H_

#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "core/list-internal.h"
#include "corvane/http.h"
#include "corvane/listener.h"
#include "http-internal.h"

struct addrinfo;

struct qvhttp_bound_socket {
    qv::Link<qvhttp_bound_socket> link;
    qvconnlistener *listener;  // owned; closes its socket when freed
};

struct qvhttp_path_callback {
    qv::Link<qvhttp_path_callback> link;
    char *path;  // owned; compared byte for byte with the decoded request path
    qvhttp_request_cb cb;
    void *cb_arg;
};

struct qvhttp_server_alias {
    qv::Link<qvhttp_server_alias> link;
    char *alias;  // owned
};

using qvhttp_bound_socket_list = qv::TailQueue<qvhttp_bound_socket, &qvhttp_bound_socket::link>;
using qvhttp_path_callback_list = qv::TailQueue<qvhttp_path_callback, &qvhttp_path_callback::link>;
using qvhttp_server_alias_list = qv::TailQueue<qvhttp_server_alias, &qvhttp_server_alias::link>;
using qvhttp_connection_list = qv::TailQueue<qvhttp_connection, &qvhttp_connection::server_link>;

struct qvhttp {
    qv::Link<qvhttp> vhost_link;  // in the parent server's virtual_hosts
    qvhttp_bound_socket_list sockets;
    qvhttp_path_callback_list callbacks;
    qvhttp_connection_list connections;
    int32_t connection_max;  // 0: no limit
    int32_t connection_count;
    qv::TailQueue<qvhttp, &qvhttp::vhost_link> virtual_hosts;
    qvhttp_server_alias_list aliases;
    char *vhost_pattern;  // owned; set while this record is a virtual host
    timeval timeout_read;  // zero: accepted connections keep their own
    timeval timeout_write;
    size_t default_max_headers_size;  // SIZE_MAX: unlimited
    size_t default_max_body_size;
    uint32_t flags;
    const char *default_content_type;  // not owned; null: none
    uint32_t allowed_methods;
    qvhttp_request_cb generic_cb;
    void *generic_cb_arg;
    qvhttp_bevcb_fn stream_factory;
    void *stream_factory_arg;
    qvhttp_newreqcb_fn new_request_cb;
    void *new_request_cb_arg;
    qvhttp_errorcb_fn error_page_cb;
    void *error_page_cb_arg;
    event_base *base;
    qvhttp_ext_method_cb ext_method_cmp;
};

// ---- Called by the connection code ----------------------------------------

// A bound, non-blocking, close-on-exec socket for address and port (either
// may be null/0), made reusable when reuse is non-zero, or -1.
qvutil_socket_t qvhttp_bind_socket_fd(const char *address, uint16_t port, int reuse);
// Address info for a passive stream socket on address and port, or null.
addrinfo *qvhttp_make_addrinfo(const char *address, uint16_t port);
// A socket of ai's family bound to its address (none when ai is null), or -1.
qvutil_socket_t qvhttp_bind_socket_ai(addrinfo *ai, int reuse);

// Serves fd, a socket just accepted from the peer at sa: a connection with
// its first request, or (when none can be made) the socket closed.
void qvhttp_get_request(qvhttp *server, qvutil_socket_t fd, const sockaddr *sa, socklen_t salen);

// Unlinks an incoming connection that is being freed from its server.
void qvhttp_server_remove_connection_(qvhttp *server, qvhttp_connection *qvcon);

// The done callback of every server request (argument: the server that
// accepted the connection): hands the request to its path callback, the
// generic callback, or answers 400/413/501/404.
void qvhttp_handle_request(qvhttp_request *req, void *arg);
// Attaches a fresh request to an incoming connection and starts reading
// it: 0, or -1 (the caller frees the connection).
int qvhttp_associate_new_request_with_connection(qvhttp_connection *qvcon);

// "Content-Type" the server adds to replies that lack one, or null.
const char *qvhttp_server_default_content_type_(const qvhttp *server);

// 1 with *out set when an alias or a pattern chose a record for host, else
// 0 with *out the server itself. out may be null.
int qvhttp_find_virtual_host(qvhttp *server, qvhttp **out, const char *host);
int qvhttp_find_alias(qvhttp *server, qvhttp **out, const char *host);
// '*' stands for any run of characters, except at the very end.
int qvhttp_prefix_suffix_match(const char *pattern, const char *name, int ignore_case);

// ---- Replies ---------------------------------------------------------------

// The write-done callback of every complete reply: the next request on a
// kept-alive connection, or the connection freed.
void qvhttp_send_done(qvhttp_connection *qvcon, void *arg);
// "100 Continue" for req while its body keeps being read.
void qvhttp_send_continue(qvhttp_connection *qvcon, qvhttp_request *req);
void qvhttp_send_continue_done(qvhttp_connection *qvcon, void *arg);
// An oversized body: drained first with QVHTTP_CON_LINGERING_CLOSE, then
// (or at once) the connection fails with QVHTTP_ERR_DATA_TOO_LONG.
void qvhttp_lingering_fail(qvhttp_connection *qvcon, qvhttp_request *req);
void qvhttp_lingering_close(qvhttp_connection *qvcon, qvhttp_request *req);
// 404 for req; url (or the request target when null) shown HTML-escaped.
void qvhttp_send_not_found(qvhttp_request *req, const char *url);
// Sends buf as an HTML page closing the connection.
void qvhttp_send_page_(qvhttp_request *req, qvbuffer *buf);
// Writes req's reply with body (which is emptied) and flushes it.
void qvhttp_send(qvhttp_request *req, qvbuffer *body);

#endif
