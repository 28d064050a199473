// The HTTP server: listening sockets, accepted connections, settings, path
// callbacks, aliases and virtual hosts, and the hand-over of each complete
// request to the program.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buffers/bufferevent-internal.h"
#include "core/log-internal.h"
#include "core/mm-internal.h"
#include "core/socket-internal.h"
#include "corvane/bufferevent.h"
#include "corvane/util.h"
#include "server-internal.h"

namespace {

// Passed to listen() for sockets this code opens itself; a socket handed in by the program keeps
// the backlog it was given.
constexpr int kListenBacklog = 128;
constexpr uint32_t kDefaultAllowedMethods =
    QVHTTP_REQ_GET | QVHTTP_REQ_POST | QVHTTP_REQ_HEAD | QVHTTP_REQ_PUT | QVHTTP_REQ_DELETE;
constexpr size_t kUnlimited = SIZE_MAX;

// A negative size means no limit and becomes SIZE_MAX, so size_limit(-1) is unlimited. Zero is not
// special: size_limit(0) is a real limit of 0 bytes.
size_t size_limit(ssize_t size)
{
    return size < 0 ? kUnlimited : static_cast<size_t>(size);
}

// A null pointer and an explicit {0, 0} end up as the same stored value, which timeout_is_set()
// later reads as "not configured".
timeval timeout_or_zero(const timeval *tv)
{
    return tv ? *tv : timeval{0, 0};
}

bool timeout_is_set(const timeval &tv)
{
    return tv.tv_sec != 0 || tv.tv_usec != 0;
}

// Closes fd, keeping errno as the failure that led here left it.
void close_keeping_errno(qvutil_socket_t fd)
{
    // Closing may overwrite errno, and callers of the bind functions can learn the cause of a -1
    // only from errno.
    const int saved = errno;
    qvutil_closesocket(fd);
    errno = saved;
}

qvhttp *qvhttp_new_object()
{
    // The zeroed memory supplies the remaining defaults: no connection limit, no timeouts, no
    // flags, no callbacks, a null base, and a null vhost_pattern, which marks the record as not
    // being a virtual host.
    auto *server = static_cast<qvhttp *>(event_mm_calloc_(1, sizeof(qvhttp)));
    if (!server) {
        event_warn("%s: calloc", "qvhttp_new_object");
        return nullptr;
    }
    server->sockets.init();
    server->callbacks.init();
    server->connections.init();
    server->virtual_hosts.init();
    server->aliases.init();
    server->default_max_headers_size = kUnlimited;
    server->default_max_body_size = kUnlimited;
    server->default_content_type = "text/html; charset=ISO-8859-1";
    server->allowed_methods = kDefaultAllowedMethods;
    return server;
}

void free_path_callback(qvhttp_path_callback *entry)
{
    event_mm_free_(entry->path);
    event_mm_free_(entry);
}

void free_alias(qvhttp_server_alias *entry)
{
    event_mm_free_(entry->alias);
    event_mm_free_(entry);
}

// Exact, case-sensitive search among the server's own callbacks, shared by registration and
// removal so that both agree on what counts as the same path. Dispatch uses its own comparison,
// because a decoded request path may contain a NUL.
qvhttp_path_callback *find_path_callback(qvhttp *server, const char *path)
{
    for (qvhttp_path_callback *entry = server->callbacks.first; entry; entry = entry->link.next)
        if (std::strcmp(entry->path, path) == 0)
            return entry;
    return nullptr;
}

// ---- Accepting -------------------------------------------------------------------

// Numeric host and service of an accepted peer, both owned by the caller:
// 0, or -1 when the address cannot be named or the copies cannot be made.
int qvhttp_name_from_addr(const sockaddr *sa, socklen_t salen, char **host, char **service)
{
    char ntop[NI_MAXHOST];  // 1025
    char strport[NI_MAXSERV];  // 32
    int ni_result = getnameinfo(sa, salen, ntop, sizeof(ntop), strport, sizeof(strport),
                                NI_NUMERICHOST | NI_NUMERICSERV);
    // One peer whose address cannot be named is that connection's
    // problem; every other client of the server is still served.
    if (ni_result != 0) {
        // For EAI_SYSTEM the real cause is in errno, which event_warn reports; the other codes
        // have their own text from gai_strerror.
        if (ni_result == EAI_SYSTEM)
            event_warn("getnameinfo failed");
        else
            event_warnx("getnameinfo failed: %s", gai_strerror(ni_result));
        return -1;
    }
    *host = event_mm_strdup_(ntop);
    *service = event_mm_strdup_(strport);
    // Either copy may have failed alone, so both are released. The caller must not use *host or
    // *service after a -1, as they are not reset here.
    if (!*host || !*service) {
        event_mm_free_(*host);
        event_mm_free_(*service);
        return -1;
    }
    return 0;
}

// Null when no factory is set; the connection constructors receive that null as it is.
bufferevent *make_stream(qvhttp *server)
{
    return server->stream_factory ? server->stream_factory(server->base, server->stream_factory_arg) : nullptr;
}

qvhttp_connection *new_incoming_connection(qvhttp *server, const sockaddr *sa, socklen_t salen)
{
    // A local-socket peer has no address to name: it is served with no
    // peer host.
    if (sa->sa_family == AF_UNIX)
        return qvhttp_connection_base_bufferevent_unix_new(server->base, make_stream(server), "");
    char *host = nullptr;
    char *service = nullptr;
    // The name is resolved before make_stream() runs, so a peer that cannot be named leaves no
    // stream behind to release.
    if (qvhttp_name_from_addr(sa, salen, &host, &service) < 0)
        return nullptr;
    // The numeric service string is turned back into the peer's port: "50432" becomes 50432. Host
    // and service are freed right after the call, so the connection must not depend on these
    // buffers.
    qvhttp_connection *qvcon = qvhttp_connection_base_bufferevent_new(
        server->base, nullptr, make_stream(server), host, static_cast<uint16_t>(std::atoi(service)));
    event_mm_free_(host);
    event_mm_free_(service);
    return qvcon;
}

void warn_no_connection(qvutil_socket_t fd)
{
    event_sock_warn(fd, "%s: cannot get connection on %d", "qvhttp_get_request", fd);
}

// The connection for an accepted socket, which it then owns, or null
// with the socket closed.
qvhttp_connection *qvhttp_get_request_connection(qvhttp *server, qvutil_socket_t fd, const sockaddr *sa,
                                                 socklen_t salen)
{
    qvhttp_connection *qvcon = new_incoming_connection(server, sa, salen);
    // Until bufferevent_replacefd succeeds, the stream does not hold fd. That is why this failure
    // path closes fd itself, while the later one only frees the connection; closing it there as
    // well would close the descriptor twice.
    if (!qvcon || bufferevent_replacefd(qvcon->stream, fd) != 0) {
        warn_no_connection(fd);
        if (qvcon)
            qvhttp_connection_free(qvcon);
        qvutil_closesocket(fd);
        return nullptr;
    }
    // The limits are copied, so changing them on the server later affects newly accepted
    // connections and not those already open.
    qvcon->max_headers_size = server->default_max_headers_size;
    qvcon->max_body_size = server->default_max_body_size;
    if (server->flags & QVHTTP_SERVER_LINGERING_CLOSE)
        qvcon->flags |= QVHTTP_CON_LINGERING_CLOSE;
    qvcon->flags |= QVHTTP_CON_INCOMING;
    qvcon->state = QVCON_READING_FIRST_LINE;
    bufferevent_socket_set_conn_address_(qvcon->stream, sa, salen);
    // A new connection starts by reading its request, with writing switched off as there is no
    // reply yet.
    if (bufferevent_enable(qvcon->stream, QV_READ) != 0 || bufferevent_disable(qvcon->stream, QV_WRITE) != 0) {
        warn_no_connection(fd);
        qvhttp_connection_free(qvcon);  // its stream closes the socket
        return nullptr;
    }
    return qvcon;
}

// Above the connection limit the client gets 503 without its request
// being read; the page's "Connection: close" ends the connection.
void refuse_over_limit(qvhttp *server, qvhttp_connection *qvcon)
{
    // The 503 needs a request to belong to, so an empty one is created although nothing has been
    // parsed. Without memory for it the client gets no page and the connection is simply freed.
    qvhttp_request *req = qvhttp_request_new(qvhttp_handle_request, server);
    if (!req) {
        qvhttp_connection_free(qvcon);
        return;
    }
    req->flags |= QVHTTP_REQ_OWN_CONNECTION;
    req->kind = QVHTTP_REQUEST;
    req->qvcon = qvcon;
    // The request is queued and the state moved to writing before the error is sent, so the
    // connection already looks like one that is answering its current request.
    qvcon->requests.push_back(req);
    qvcon->state = QVCON_WRITING;
    // Reading on keeps the request bytes from sitting unread in the
    // socket, whose close would then reset the connection before the
    // client has read the page.
    bufferevent_enable(qvcon->stream, QV_READ);
    qvhttp_send_error(req, 503, nullptr);
}

// Adapter from the listener's callback signature; arg is the server that qvhttp_bind_listener
// registered.
void qvhttp_accept_socket_cb(qvconnlistener *, qvutil_socket_t fd, sockaddr *peer, int peer_len, void *arg)
{
    qvhttp_get_request(static_cast<qvhttp *>(arg), fd, peer, static_cast<socklen_t>(peer_len));
}

// ---- Dispatch ----------------------------------------------------------------------

// The decoded path is compared with its length: a "%00" in it can then
// never make a longer path pass for a registered one that ends there.
qvhttp_path_callback *qvhttp_dispatch_callback(qvhttp *server, qvhttp_request *req)
{
    // A request without a parsed URI, or whose URI has no path, matches no path callback;
    // qvhttp_handle_request then goes on to the generic callback.
    const char *path = req->parsed_uri ? qvhttp_uri_get_path(req->parsed_uri) : nullptr;
    if (!path)
        return nullptr;
    size_t decoded_length = 0;
    char *decoded = qvhttp_uridecode(path, 0, &decoded_length);
    if (!decoded)
        return nullptr;
    qvhttp_path_callback *found = nullptr;
    // The first entry with equal length and bytes wins. For example "/a%00b" decodes to 4 bytes,
    // so it cannot match "/a" with length 2, although strcmp would have called them equal.
    for (qvhttp_path_callback *entry = server->callbacks.first; entry && !found; entry = entry->link.next)
        if (std::strlen(entry->path) == decoded_length &&
            std::memcmp(entry->path, decoded, decoded_length) == 0)
            found = entry;
    event_mm_free_(decoded);
    return found;
}

// Aliases of server, then depth first those of its virtual hosts.
qvhttp *find_alias_owner(qvhttp *server, const char *host)
{
    // A server's own aliases are checked before those of its virtual hosts, so if the same alias
    // exists on both, the outer record wins. Letter case is ignored.
    for (qvhttp_server_alias *alias = server->aliases.first; alias; alias = alias->link.next)
        if (qvutil_ascii_strcasecmp(alias->alias, host) == 0)
            return server;
    for (qvhttp *vhost = server->virtual_hosts.first; vhost; vhost = vhost->vhost_link.next)
        if (qvhttp *owner = find_alias_owner(vhost, host))
            return owner;
    return nullptr;
}

// Folds only A to Z, independent of the locale; every other byte is compared unchanged.
unsigned char fold_case(unsigned char c, int ignore_case)
{
    return ignore_case && c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

// ---- Accepting ---------------------------------------------------------------------

void qvhttp_get_request(qvhttp *server, qvutil_socket_t fd, const sockaddr *sa, socklen_t salen)
{
    qvhttp_connection *qvcon = qvhttp_get_request_connection(server, fd, sa, salen);
    if (!qvcon)
        return;
    // Zero means not configured, in which case the connection keeps the timeouts it was created
    // with.
    if (timeout_is_set(server->timeout_read))
        qvhttp_connection_set_read_timeout_tv(qvcon, &server->timeout_read);
    if (timeout_is_set(server->timeout_write))
        qvhttp_connection_set_write_timeout_tv(qvcon, &server->timeout_write);
    // The back pointer, the list entry and the count belong together:
    // qvhttp_server_remove_connection_ undoes the last two when the connection is freed, so each
    // linked connection must be counted exactly once.
    qvcon->http_server = server;
    qvcon->ext_method_cmp = server->ext_method_cmp;
    server->connections.push_back(qvcon);
    server->connection_count++;
    // The new connection is already counted. With connection_max at 2, the third makes the count 3
    // and is refused, and it still occupies a place in the count until its 503 is sent and it is
    // freed.
    if (server->connection_max != 0 && server->connection_count > server->connection_max) {
        refuse_over_limit(server, qvcon);
        return;
    }
    // On -1 the request has already been released, and the connection is left for this function to
    // free.
    if (qvhttp_associate_new_request_with_connection(qvcon) == -1)
        qvhttp_connection_free(qvcon);
}

// ---- Servers ------------------------------------------------------------------------

qvhttp *qvhttp_new(event_base *base)
{
    qvhttp *server = qvhttp_new_object();
    if (server)
        server->base = base;
    return server;
}

// Unlike qvhttp_new, this takes no event base: the record's base stays null and is handed on like
// that to the listener and the connections.
qvhttp *qvhttp_start(const char *address, uint16_t port)
{
    qvhttp *server = qvhttp_new_object();
    if (!server)
        return nullptr;
    if (qvhttp_bind_socket(server, address, port) == -1) {
        qvhttp_free(server);
        return nullptr;
    }
    return server;
}

void qvhttp_free(qvhttp *server)
{
    // The order matters: listeners go first so that no new connection can be accepted, then the
    // connections, which still need the server's list and count while they are being freed.
    // qvhttp_del_accept_socket unlinks each entry, which is what ends the loop.
    while (qvhttp_bound_socket *bound = server->sockets.first)
        qvhttp_del_accept_socket(server, bound);
    // Each connection takes itself off the list as it is freed.
    while (qvhttp_connection *qvcon = server->connections.first)
        qvhttp_connection_free(qvcon);
    while (qvhttp_path_callback *entry = server->callbacks.first) {
        server->callbacks.remove(entry);
        free_path_callback(entry);
    }
    // Attached virtual hosts are owned by their parent and are freed recursively with it. One that
    // must survive has to be detached with qvhttp_remove_virtual_host first.
    while (qvhttp *vhost = server->virtual_hosts.first) {
        server->virtual_hosts.remove(vhost);
        qvhttp_free(vhost);
    }
    event_mm_free_(server->vhost_pattern);
    while (qvhttp_server_alias *alias = server->aliases.first) {
        server->aliases.remove(alias);
        free_alias(alias);
    }
    event_mm_free_(server);
}

void qvhttp_server_remove_connection_(qvhttp *server, qvhttp_connection *qvcon)
{
    server->connections.remove(qvcon);
    server->connection_count--;
}

// Accepts a null server, giving null, so a caller can pass on a connection's server pointer
// without testing it.
const char *qvhttp_server_default_content_type_(const qvhttp *server)
{
    return server ? server->default_content_type : nullptr;
}

// ---- Listening sockets -----------------------------------------------------------------

addrinfo *qvhttp_make_addrinfo(const char *address, uint16_t port)
{
    addrinfo hints{};
    // Either IPv4 or IPv6 may come back. AI_PASSIVE makes a null address mean the wildcard
    // address, and AI_ADDRCONFIG leaves out families the host has no address for.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
    // The largest port, "65535", needs 6 bytes with its terminator, so 8 are enough.
    char service[8];
    qvutil_snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
    addrinfo *ai = nullptr;
    int result = qvutil_getaddrinfo(address, service, &hints, &ai);
    if (result != 0) {
        if (result == EAI_SYSTEM)
            event_warn("getaddrinfo");
        else
            event_warnx("getaddrinfo: %s", qvutil_gai_strerror(result));
        return nullptr;
    }
    return ai;
}

qvutil_socket_t qvhttp_bind_socket_ai(addrinfo *ai, int reuse)
{
    // Without address info there is no family to take over, so the socket is IPv4 and the bind
    // step below is skipped.
    const int family = ai ? ai->ai_family : AF_INET;
    qvutil_socket_t fd = qvutil_socket_(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        event_sock_warn(-1, "socket");
        return -1;
    }
    int on = 1;
    // The steps run in this order and stop at the first failure. Address reuse has to be set
    // before bind() to have an effect on it. Nothing is logged here, so the caller relies on -1
    // and the preserved errno.
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) < 0 ||
        (reuse && qvutil_make_listen_socket_reusable(fd) < 0) ||
        (ai && bind(fd, ai->ai_addr, ai->ai_addrlen) == -1)) {
        close_keeping_errno(fd);
        return -1;
    }
    return fd;
}

qvutil_socket_t qvhttp_bind_socket_fd(const char *address, uint16_t port, int reuse)
{
    // Neither address nor port: listening later picks an ephemeral port on
    // every address.
    if (!address && port == 0)
        return qvhttp_bind_socket_ai(nullptr, 0);
    addrinfo *ai = qvhttp_make_addrinfo(address, port);
    if (!ai)
        return -1;
    // Only the first entry of the address list is tried. A name that resolves to several addresses
    // gets one socket, on that first address.
    qvutil_socket_t fd = qvhttp_bind_socket_ai(ai, reuse);
    qvutil_freeaddrinfo(ai);
    return fd;
}

qvhttp_bound_socket *qvhttp_bind_socket_with_handle(qvhttp *server, const char *address, uint16_t port)
{
    qvutil_socket_t fd = qvhttp_bind_socket_fd(address, port, 1);
    if (fd == -1)
        return nullptr;
    // The warning is logged before the socket is closed, while both fd and errno still describe
    // the failed listen().
    if (listen(fd, kListenBacklog) == -1) {
        event_sock_warn(fd, "%s: listen", "qvhttp_bind_socket_with_handle");
        close_keeping_errno(fd);
        return nullptr;
    }
    return qvhttp_accept_socket_with_handle(server, fd);
}

// Drops the handle and keeps only success or failure; the socket can still be reached through
// qvhttp_foreach_bound_socket.
int qvhttp_bind_socket(qvhttp *server, const char *address, uint16_t port)
{
    return qvhttp_bind_socket_with_handle(server, address, port) ? 0 : -1;
}

qvhttp_bound_socket *qvhttp_accept_socket_with_handle(qvhttp *server, qvutil_socket_t fd)
{
    // Close-on-free ties the descriptor to the listener: freeing the listener, as
    // qvhttp_del_accept_socket does, also closes the socket.
    constexpr unsigned kOptions =
        QVCONNLISTENER_OPT_CLOSE_ON_FREE | QVCONNLISTENER_OPT_CLOSE_ON_EXEC | QVCONNLISTENER_OPT_REUSE_ADDRESS;
    // Backlog 0: the socket listens already.
    qvconnlistener *listener = qvconnlistener_new(server->base, nullptr, nullptr, kOptions, 0, fd);
    if (!listener)
        return nullptr;
    // From here the listener belongs to qvhttp_bind_listener, which frees it on failure, so there
    // is nothing to clean up afterwards.
    return qvhttp_bind_listener(server, listener);
}

int qvhttp_accept_socket(qvhttp *server, qvutil_socket_t fd)
{
    return qvhttp_accept_socket_with_handle(server, fd) ? 0 : -1;
}

// Takes over the listener in every outcome: it is stored in the server on success and freed on
// failure, so the caller must not use or free it after a null return.
qvhttp_bound_socket *qvhttp_bind_listener(qvhttp *server, qvconnlistener *listener)
{
    auto *bound = static_cast<qvhttp_bound_socket *>(event_mm_malloc_(sizeof(qvhttp_bound_socket)));
    if (!bound) {
        qvconnlistener_free(listener);
        return nullptr;
    }
    bound->listener = listener;
    // The callback is set before the listener is enabled, so the first connection already has
    // somewhere to go. The record joins the server's list only after enabling succeeds, which
    // spares the failure path an unlink.
    qvconnlistener_set_cb(listener, qvhttp_accept_socket_cb, server);
    // A listener whose socket could not be watched would never accept:
    // the program is told rather than handed a socket that stays silent.
    if (qvconnlistener_enable(listener) < 0) {
        qvconnlistener_free(listener);
        event_mm_free_(bound);
        return nullptr;
    }
    server->sockets.push_back(bound);
    return bound;
}

void qvhttp_foreach_bound_socket(qvhttp *server, void (*fn)(qvhttp_bound_socket *bound, void *arg), void *arg)
{
    // The next link is read after fn returns, so fn must not delete the bound socket it is given.
    for (qvhttp_bound_socket *bound = server->sockets.first; bound; bound = bound->link.next)
        fn(bound, arg);
}

qvutil_socket_t qvhttp_bound_socket_get_fd(qvhttp_bound_socket *bound)
{
    return qvconnlistener_get_fd(bound->listener);
}

qvconnlistener *qvhttp_bound_socket_get_listener(qvhttp_bound_socket *bound)
{
    return bound->listener;
}

// The handle is invalid afterwards. bound must be in this server's list, since it is unlinked from
// there first. Connections already accepted through it are not touched.
void qvhttp_del_accept_socket(qvhttp *server, qvhttp_bound_socket *bound)
{
    server->sockets.remove(bound);
    qvconnlistener_free(bound->listener);
    event_mm_free_(bound);
}

// ---- Settings ---------------------------------------------------------------------------

void qvhttp_set_timeout(qvhttp *server, int seconds)
{
    // -1 clears both timeouts. Passing 0 has the same result, because {0, 0} is stored either way
    // and counts as not configured.
    if (seconds == -1) {
        qvhttp_set_timeout_tv(server, nullptr);
        return;
    }
    const timeval tv = {seconds, 0};
    qvhttp_set_timeout_tv(server, &tv);
}

void qvhttp_set_timeout_tv(qvhttp *server, const timeval *tv)
{
    qvhttp_set_read_timeout_tv(server, tv);
    qvhttp_set_write_timeout_tv(server, tv);
}

// Read when a connection is accepted, so a change does not reach connections that are already
// open.
void qvhttp_set_read_timeout_tv(qvhttp *server, const timeval *tv)
{
    server->timeout_read = timeout_or_zero(tv);
}

void qvhttp_set_write_timeout_tv(qvhttp *server, const timeval *tv)
{
    server->timeout_write = timeout_or_zero(tv);
}

int qvhttp_set_flags(qvhttp *server, int flags)
{
    const auto wanted = static_cast<uint32_t>(flags);
    // An unknown bit rejects the whole call and leaves the current flags alone. Otherwise the
    // value replaces the old flags instead of adding to them, so 0 turns lingering close off.
    if (wanted & ~static_cast<uint32_t>(QVHTTP_SERVER_LINGERING_CLOSE))
        return 1;
    server->flags = wanted;
    return 0;
}

void qvhttp_set_max_headers_size(qvhttp *server, ssize_t size)
{
    server->default_max_headers_size = size_limit(size);
}

void qvhttp_set_max_body_size(qvhttp *server, ssize_t size)
{
    server->default_max_body_size = size_limit(size);
}

void qvhttp_set_max_connections(qvhttp *server, int count)
{
    // Negative counts are stored as 0, which means no limit. Lowering the limit closes nothing; it
    // is tested only when the next connection arrives.
    server->connection_max = count < 0 ? 0 : count;
}

// Includes connections that are being refused with 503, until they are freed.
int qvhttp_get_connection_count(qvhttp *server)
{
    return server->connection_count;
}

void qvhttp_set_default_content_type(qvhttp *server, const char *content_type)
{
    // Only the pointer is kept, so the string must stay valid as long as the server may use it.
    // Null switches the default off.
    server->default_content_type = content_type;
}

void qvhttp_set_allowed_methods(qvhttp *server, uint32_t methods)
{
    // Replaces the whole mask of QVHTTP_REQ_ bits. It is tested for each request, so it also
    // applies to the next request on an open connection; methods outside it get 501.
    server->allowed_methods = methods;
}

void qvhttp_set_ext_method_cmp(qvhttp *server, qvhttp_ext_method_cb cmp)
{
    // Copied into each connection at accept time, so set it before clients connect.
    server->ext_method_cmp = cmp;
}

void qvhttp_set_generic_cb(qvhttp *server, qvhttp_request_cb cb, void *arg)
{
    // Used when no path callback matches; with a null cb such requests get 404.
    server->generic_cb = cb;
    server->generic_cb_arg = arg;
}

void qvhttp_set_bevcb(qvhttp *server, qvhttp_bevcb_fn cb, void *arg)
{
    server->stream_factory = cb;
    server->stream_factory_arg = arg;
}

void qvhttp_set_newreqcb(qvhttp *server, qvhttp_newreqcb_fn cb, void *arg)
{
    // Called for each new request before anything of it is read. A return of -1 discards the
    // request and leads to the connection being freed.
    server->new_request_cb = cb;
    server->new_request_cb_arg = arg;
}

void qvhttp_set_errorcb(qvhttp *server, qvhttp_errorcb_fn cb, void *arg)
{
    server->error_page_cb = cb;
    server->error_page_cb_arg = arg;
}

// ---- Path callbacks -------------------------------------------------------------------

int qvhttp_set_cb(qvhttp *server, const char *path, qvhttp_request_cb cb, void *arg)
{
    // A second registration for a path is refused with -1 and the first one stays. The other codes
    // tell the failures apart: -2 for the record, -3 for the copy of the path.
    if (find_path_callback(server, path))
        return -1;
    auto *entry = static_cast<qvhttp_path_callback *>(event_mm_calloc_(1, sizeof(qvhttp_path_callback)));
    if (!entry) {
        event_warn("%s: calloc", "qvhttp_set_cb");
        return -2;
    }
    entry->path = event_mm_strdup_(path);
    if (!entry->path) {
        event_mm_free_(entry);
        event_warn("%s: strdup", "qvhttp_set_cb");
        return -3;
    }
    entry->cb = cb;
    entry->cb_arg = arg;
    server->callbacks.push_back(entry);
    return 0;
}

// Returns -1 if the path was not registered. A callback may remove its own path while it runs, as
// dispatch does not touch the entry after calling it.
int qvhttp_del_cb(qvhttp *server, const char *path)
{
    qvhttp_path_callback *entry = find_path_callback(server, path);
    if (!entry)
        return -1;
    server->callbacks.remove(entry);
    free_path_callback(entry);
    return 0;
}

// ---- Virtual hosts and aliases ----------------------------------------------------------

int qvhttp_add_virtual_host(qvhttp *server, const char *pattern, qvhttp *vhost)
{
    // A non-null vhost_pattern is the mark of being attached, so a record can have only one parent
    // at a time. A record with listening sockets of its own is refused as well.
    if (vhost->vhost_pattern || !vhost->sockets.empty())
        return -1;
    vhost->vhost_pattern = event_mm_strdup_(pattern);
    if (!vhost->vhost_pattern)
        return -1;
    // From here the parent owns vhost and frees it in qvhttp_free; on a -1 return it still belongs
    // to the caller.
    server->virtual_hosts.push_back(vhost);
    return 0;
}

// server must be the record vhost was added to, because only the attachment itself is checked.
// Clearing the pattern allows vhost to be attached again, and the caller owns it once more.
int qvhttp_remove_virtual_host(qvhttp *server, qvhttp *vhost)
{
    if (!vhost->vhost_pattern)
        return -1;
    server->virtual_hosts.remove(vhost);
    event_mm_free_(vhost->vhost_pattern);
    vhost->vhost_pattern = nullptr;
    return 0;
}

// Duplicates are not checked. An alias added twice has to be removed twice, since
// qvhttp_remove_server_alias takes off one entry per call.
int qvhttp_add_server_alias(qvhttp *server, const char *alias)
{
    auto *entry = static_cast<qvhttp_server_alias *>(event_mm_calloc_(1, sizeof(qvhttp_server_alias)));
    if (!entry)
        return -1;
    entry->alias = event_mm_strdup_(alias);
    if (!entry->alias) {
        event_mm_free_(entry);
        return -1;
    }
    server->aliases.push_back(entry);
    return 0;
}

// Searches only this server's own aliases, not those of its virtual hosts. Returning right after
// the removal keeps the loop from reading the link of a freed entry.
int qvhttp_remove_server_alias(qvhttp *server, const char *alias)
{
    for (qvhttp_server_alias *entry = server->aliases.first; entry; entry = entry->link.next) {
        if (qvutil_ascii_strcasecmp(entry->alias, alias) == 0) {
            server->aliases.remove(entry);
            free_alias(entry);
            return 0;
        }
    }
    return -1;
}

int qvhttp_prefix_suffix_match(const char *pattern, const char *name, int ignore_case)
{
    for (;; ++pattern, ++name) {
        const auto p = static_cast<unsigned char>(*pattern);
        if (p == '\0')
            return *name == '\0';
        if (p == '*') {
            // A '*' stands for any run, shortest first; at the very end of
            // the pattern nothing non-empty is left to meet the name's end.
            for (; *name != '\0'; ++name)
                if (qvhttp_prefix_suffix_match(pattern + 1, name, ignore_case))
                    return 1;
            return 0;
        }
        // If the name ends first, n is 0 and differs from p, so the loop stops here before reading
        // past the terminator.
        const auto n = static_cast<unsigned char>(*name);
        if (fold_case(p, ignore_case) != fold_case(n, ignore_case))
            return 0;
    }
}

int qvhttp_find_alias(qvhttp *server, qvhttp **out, const char *host)
{
    qvhttp *owner = find_alias_owner(server, host);
    if (!owner)
        return 0;
    // *out is written only on a match; qvhttp_find_virtual_host fills it in itself when no alias
    // fits.
    if (out)
        *out = owner;
    return 1;
}

int qvhttp_find_virtual_host(qvhttp *server, qvhttp **out, const char *host)
{
    // Aliases anywhere in the tree take precedence over all patterns.
    if (qvhttp_find_alias(server, out, host))
        return 1;
    int matched = 0;
    qvhttp *current = server;
    // Each match descends into that virtual host and restarts with its children, so the deepest
    // match on the path wins. With "*.test" holding "*.a.test", host "b.a.test" ends at the inner
    // record and "b.c.test" at the outer one. The walk never goes back up, so among siblings the
    // first matching pattern decides.
    for (qvhttp *vhost = current->virtual_hosts.first; vhost;) {
        if (qvhttp_prefix_suffix_match(vhost->vhost_pattern, host, 1)) {
            current = vhost;
            matched = 1;
            vhost = current->virtual_hosts.first;
        } else {
            vhost = vhost->vhost_link.next;
        }
    }
    if (out)
        *out = current;
    return matched;
}

// ---- Requests ---------------------------------------------------------------------------

int qvhttp_associate_new_request_with_connection(qvhttp_connection *qvcon)
{
    qvhttp *server = qvcon->http_server;
    qvhttp_request *req = qvhttp_request_new(qvhttp_handle_request, server);
    if (!req)
        return -1;
    if (qvcon->address) {
        // The request gets its own copy of the peer's address.
        req->peer_host = event_mm_strdup_(qvcon->address);
        if (!req->peer_host) {
            event_warn("%s: strdup", __func__);
            qvhttp_request_free(req);
            return -1;
        }
    }
    req->peer_port = qvcon->port;
    req->qvcon = qvcon;
    req->flags |= QVHTTP_REQ_OWN_CONNECTION;
    // The program does not hold the request while it is still being read; qvhttp_handle_request
    // sets this to 0 when it hands the request over.
    req->user_finished = 1;
    req->kind = QVHTTP_REQUEST;
    // The request is not yet in the connection's queue, so a refusal can free it without unlinking
    // it.
    if (server->new_request_cb && server->new_request_cb(req, server->new_request_cb_arg) == -1) {
        qvhttp_request_free(req);
        return -1;
    }
    // Queued before reading starts, so that the incoming bytes have a current request to fill.
    qvcon->requests.push_back(req);
    qvhttp_start_read_(qvcon);
    return 0;
}

void qvhttp_handle_request(qvhttp_request *req, void *arg)
{
    auto *server = static_cast<qvhttp *>(arg);
    // The program holds the request from here until its reply.
    req->user_finished = 0;
    // Reading stops while the program prepares its answer, so a following request on the same
    // connection waits its turn.
    if (req->qvcon)
        bufferevent_disable(req->qvcon->stream, QV_READ);
    // Without a request target there is nothing to dispatch; response_code already holds the error
    // status to answer with.
    if (!req->uri_text) {
        qvhttp_send_error(req, req->response_code, nullptr);
        return;
    }
    // This check comes before the virtual host lookup, so a virtual host's own allowed_methods has
    // no influence here.
    if ((req->method & server->allowed_methods) == 0) {
        qvhttp_send_error(req, 501, nullptr);
        return;
    }
    // A virtual host contributes only its callbacks: limits, methods and
    // error pages stay those of the server that accepted the connection.
    qvhttp *handler = server;
    // Without a host name, or when no alias or pattern fits, the handler remains the accepting
    // server.
    if (const char *host = qvhttp_request_get_host(req))
        qvhttp_find_virtual_host(server, &handler, host);
    if (qvhttp_path_callback *entry = qvhttp_dispatch_callback(handler, req)) {
        entry->cb(req, entry->cb_arg);
        return;
    }
    // The fallback stays within the chosen record: a virtual host with no matching path and no
    // generic callback answers 404, even if the accepting server has a callback for that path.
    if (handler->generic_cb) {
        handler->generic_cb(req, handler->generic_cb_arg);
        return;
    }
    qvhttp_send_not_found(req, nullptr);
}
