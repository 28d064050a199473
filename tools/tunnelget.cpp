// tunnelget: fetches one URL through an HTTP proxy that supports CONNECT,
// sending the GET through the tunnel on the same connection.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corvane/corvane.h"

namespace {

constexpr size_t URL_MAX = 4096;
constexpr int kDefaultHttpPort = 80;

struct connect_base {
    struct qvhttp_connection *qvcon;
    struct qvhttp_uri *location;
};

[[noreturn]] void die(const char *check)
{
    std::fprintf(stderr, "[error] %s\n", check);
    std::exit(1);
}

// Fails the named check when cond is false.
void check(bool cond, const char *text)
{
    if (!cond)
        die(text);
}

void check_host_and_port(const struct qvhttp_uri *uri)
{
    check(qvhttp_uri_get_host(uri) != nullptr, "qvhttp_uri_get_host(uri)");
    check(qvhttp_uri_get_port(uri) > 0, "qvhttp_uri_get_port(uri) > 0");
}

struct qvhttp_uri *parse_uri_or_die(const char *str)
{
    struct qvhttp_uri *uri = qvhttp_uri_parse(str);
    check(uri != nullptr, "uri = qvhttp_uri_parse(str)");
    check_host_and_port(uri);
    return uri;
}

// The target's path, query and fragment as a request target: the URL
// joined, parsed again and joined without scheme, user information, host
// and port. A URL without a path asks for "/" (with its query, if any).
const char *uri_path(const struct qvhttp_uri *location, char *buffer)
{
    check(qvhttp_uri_join(location, buffer, URL_MAX) != nullptr, "qvhttp_uri_join(uri, buffer, URL_MAX)");
    struct qvhttp_uri *path = qvhttp_uri_parse(buffer);
    check(path != nullptr, "path = qvhttp_uri_parse(buffer)");
    qvhttp_uri_set_scheme(path, nullptr);
    qvhttp_uri_set_userinfo(path, nullptr);
    qvhttp_uri_set_host(path, nullptr);
    qvhttp_uri_set_port(path, -1);
    // Joined one byte in, so a missing leading '/' can be put in front.
    const char *joined = qvhttp_uri_join(path, buffer + 1, URL_MAX - 1);
    qvhttp_uri_free(path);
    check(joined != nullptr, "qvhttp_uri_join(path, buffer, URL_MAX)");
    if (buffer[1] == '/')
        return buffer + 1;
    buffer[0] = '/';
    return buffer;
}

// The Host header of the GET: the target's host, with its port when that
// is not the default one, so a virtual host on another port is reached.
void host_header_text(const struct qvhttp_uri *location, char *buffer)
{
    int port = qvhttp_uri_get_port(location);
    if (port == kDefaultHttpPort)
        qvutil_snprintf(buffer, URL_MAX, "%s", qvhttp_uri_get_host(location));
    else
        qvutil_snprintf(buffer, URL_MAX, "%s:%d", qvhttp_uri_get_host(location), port);
}

void handle_get_reply(struct qvhttp_request *req, void * /*arg*/)
{
    check(req != nullptr, "req");
    struct qvbuffer *body = qvhttp_request_get_input_buffer(req);
    size_t len = qvbuffer_get_length(body);
    if (len > 0) {
        std::fwrite(qvbuffer_pullup(body, -1), 1, len, stdout);
        std::fflush(stdout);
    }
    qvbuffer_drain(body, len);
}

void connect_cb(struct qvhttp_request *proxy_req, void *arg)
{
    auto *cb = static_cast<struct connect_base *>(arg);
    check(proxy_req != nullptr, "proxy_req");
    check(cb->qvcon != nullptr, "qvcon");
    // A proxy that refused the tunnel would otherwise be sent the GET
    // itself, on a connection that carries no tunnel.
    check(qvhttp_request_get_response_code(proxy_req) / 100 == 2,
          "qvhttp_request_get_response_code(proxy_req) / 100 == 2");

    struct qvhttp_request *req = qvhttp_request_new(handle_get_reply, nullptr);
    check(req != nullptr, "req = qvhttp_request_new(handle_get_reply, NULL)");
    char host[URL_MAX];
    host_header_text(cb->location, host);
    struct qvhttp_header_list *headers = qvhttp_request_get_output_headers(req);
    qvhttp_add_header(headers, "Connection", "close");
    qvhttp_add_header(headers, "Host", host);

    char buffer[URL_MAX];
    check(!qvhttp_make_request(cb->qvcon, req, QVHTTP_REQ_GET, uri_path(cb->location, buffer)),
          "!qvhttp_make_request(qvcon, req, QVHTTP_REQ_GET, uri_path(location, buffer))");
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::printf("Usage: %s proxy url\n", argv[0]);
        return 1;
    }
    // A proxy or server that resets the connection must not end the program.
    std::signal(SIGPIPE, SIG_IGN);

    struct qvhttp_uri *proxy = parse_uri_or_die(argv[1]);
    struct qvhttp_uri *location = parse_uri_or_die(argv[2]);

    struct event_base *base = event_base_new();
    check(base != nullptr, "base = event_base_new()");
    struct qvhttp_connection *qvcon = qvhttp_connection_base_new(
        base, nullptr, qvhttp_uri_get_host(proxy), static_cast<uint16_t>(qvhttp_uri_get_port(proxy)));
    check(qvcon != nullptr,
          "qvcon = qvhttp_connection_base_new(base, NULL, qvhttp_uri_get_host(proxy), "
          "qvhttp_uri_get_port(proxy))");

    struct connect_base connect_base = {qvcon, location};
    struct qvhttp_request *req = qvhttp_request_new(connect_cb, &connect_base);
    check(req != nullptr, "req = qvhttp_request_new(connect_cb, &connect_base)");

    char buffer[URL_MAX];
    check(qvhttp_uri_join(location, buffer, URL_MAX) != nullptr, "qvhttp_uri_join(uri, buffer, URL_MAX)");
    check_host_and_port(location);
    qvutil_snprintf(buffer, URL_MAX, "%s:%d", qvhttp_uri_get_host(location), qvhttp_uri_get_port(location));

    struct qvhttp_header_list *headers = qvhttp_request_get_output_headers(req);
    qvhttp_add_header(headers, "Connection", "keep-alive");
    qvhttp_add_header(headers, "Proxy-Connection", "keep-alive");
    qvhttp_add_header(headers, "Host", buffer);
    // Refused, the request is still ours and nothing would ever run.
    if (qvhttp_make_request(qvcon, req, QVHTTP_REQ_CONNECT, buffer) != 0) {
        qvhttp_request_free(req);
        die("!qvhttp_make_request(qvcon, req, QVHTTP_REQ_CONNECT, buffer)");
    }

    event_base_dispatch(base);
    qvhttp_connection_free(qvcon);
    event_base_free(base);
    qvhttp_uri_free(proxy);
    qvhttp_uri_free(location);
    return 0;
}
