// The fetch tool's command line, request and completion, shared by its
// OpenSSL and mbed TLS builds.
#include "pullurl_common.h"

#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corvane/buffer.h"
#include "corvane/http.h"
#include "corvane/util.h"

int ignore_cert = 0;
int ipv4 = 0;
int ipv6 = 0;

void syntax()
{
    std::fputs("Syntax:\n", stderr);
    std::fputs("   pullurl -url <https-url> [-data data-file.bin] [-ignore-cert] [-4] [-6] [-retries num] "
               "[-timeout sec] [-crt crt]\n",
               stderr);
    std::fputs("Example:\n", stderr);
    std::fputs("   pullurl -url https://www.example.com/\n", stderr);
}

void err(const char *msg) { std::fputs(msg, stderr); }

namespace {

// The build's TLS part, for the completion callback.
const pullurl_tls *active_tls = nullptr;

// What the command line asked for; the texts point into argv.
struct Options {
    const char *url = nullptr;
    const char *crt = nullptr;
    const char *data = nullptr;
    int retries = 0;
    int timeout = -1;
};

// Everything the end steps release, each only when it exists.
struct Resources {
    qvhttp_uri *uri = nullptr;
    event_base *base = nullptr;
    qvhttp_connection *qvcon = nullptr;
};

void report_request_failure(bufferevent *bev)
{
    const int saved_errno = errno;
    std::fputs("some request failed - no idea which one though!\n", stderr);
    if (!active_tls->report_errors(bev))
        std::fprintf(stderr, "socket error = %s (%d)\n", std::strerror(saved_errno), saved_errno);
}

void http_request_done(qvhttp_request *req, void *arg)
{
    auto *bev = static_cast<bufferevent *>(arg);
    if (!req || qvhttp_request_get_response_code(req) == 0) {
        report_request_failure(bev);
        return;
    }
    const char *reason = qvhttp_request_get_response_code_line(req);
    std::fprintf(stderr, "Response line: %d %s\n", qvhttp_request_get_response_code(req), reason ? reason : "");
    qvbuffer *input = qvhttp_request_get_input_buffer(req);
    char buffer[256];
    int n;
    while ((n = qvbuffer_remove(input, buffer, sizeof(buffer))) > 0)
        std::fwrite(buffer, 1, static_cast<size_t>(n), stdout);
}

// A value option takes the next argument without skipping it: the scan
// goes on with that value, so a value that is an option word acts too.
bool parse_arguments(int argc, char **argv, Options *opts)
{
    if (argc < 2)
        return false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        const char **text_value = nullptr;
        int *number_value = nullptr;
        if (!std::strcmp(arg, "-url"))
            text_value = &opts->url;
        else if (!std::strcmp(arg, "-crt"))
            text_value = &opts->crt;
        else if (!std::strcmp(arg, "-data"))
            text_value = &opts->data;
        else if (!std::strcmp(arg, "-retries"))
            number_value = &opts->retries;
        else if (!std::strcmp(arg, "-timeout"))
            number_value = &opts->timeout;
        else if (!std::strcmp(arg, "-ignore-cert"))
            ignore_cert = 1;
        else if (!std::strcmp(arg, "-4"))
            ipv4 = 1;
        else if (!std::strcmp(arg, "-6"))
            ipv6 = 1;
        else if (!std::strcmp(arg, "-help"))
            return false;
        if ((text_value || number_value) && !value)
            return false;
        if (text_value)
            *text_value = value;
        if (number_value)
            *number_value = std::atoi(value);
    }
    return opts->url != nullptr;
}

// The end steps: what lives on the loop, the URI, the loop, then the TLS
// library's objects (the TLS stream has already released what it owned).
int finish(Resources *res, int status)
{
    if (res->qvcon)
        qvhttp_connection_free(res->qvcon);
    if (res->uri)
        qvhttp_uri_free(res->uri);
    if (res->base)
        event_base_free(res->base);
    active_tls->release(active_tls->ctx);
    return status;
}

// The path with its query; the fragment and user information are not
// sent. A target too long for the buffer is refused rather than cut,
// which would ask the server for another resource.
bool format_request_target(const qvhttp_uri *uri, char *target, size_t size)
{
    const char *path = qvhttp_uri_get_path(uri);
    if (!path || !*path)
        path = "/";
    const char *query = qvhttp_uri_get_query(uri);
    const size_t limit = size - 1;
    int len = query ? qvutil_snprintf(target, limit, "%s?%s", path, query)
                    : qvutil_snprintf(target, limit, "%s", path);
    target[size - 1] = '\0';
    return len >= 0 && static_cast<size_t>(len) < limit;
}

// Appends the whole file to the request body and sets its length. A read
// error ends the fetch: part of a file must not go out as the whole of it.
bool add_body_from_file(qvhttp_request *req, FILE *file)
{
    qvbuffer *output = qvhttp_request_get_output_buffer(req);
    char block[1024];
    unsigned long total = 0;
    size_t n;
    while ((n = std::fread(block, 1, sizeof(block), file)) > 0) {
        if (qvbuffer_add(output, block, n) != 0) {
            err("qvbuffer_add() failed\n");
            return false;
        }
        total += n;
    }
    if (std::ferror(file)) {
        err("cannot read the data file\n");
        return false;
    }
    qvutil_snprintf(block, sizeof(block) - 1, "%lu", total);
    qvhttp_add_header(qvhttp_request_get_output_headers(req), "Content-Length", block);
    return true;
}

}  // namespace

namespace {

// What the URL names, once checked.
struct Target {
    bool plain_http = false;
    const char *host = nullptr;  // the URI's own text
    int port = 0;
    char path[256] = "";  // path and query, as sent
};

// The URL's checks in order, each failure reported: whether all passed.
bool check_url(const qvhttp_uri *uri, Target *t)
{
    const char *scheme = qvhttp_uri_get_scheme(uri);
    if (!scheme || (qvutil_ascii_strcasecmp(scheme, "https") != 0 && qvutil_ascii_strcasecmp(scheme, "http") != 0)) {
        err("url must be http or https\n");
        return false;
    }
    t->plain_http = qvutil_ascii_strcasecmp(scheme, "http") == 0;
    t->host = qvhttp_uri_get_host(uri);
    if (!t->host) {
        err("url must have a host\n");
        return false;
    }
    t->port = qvhttp_uri_get_port(uri);
    if (t->port == -1)
        t->port = t->plain_http ? 80 : 443;
    if (!format_request_target(uri, t->path, sizeof(t->path))) {
        err("url path and query too long\n");
        return false;
    }
    return true;
}

void apply_connection_options(qvhttp_connection *qvcon, const Options &opts)
{
    if (ipv4)
        qvhttp_connection_set_family(qvcon, AF_INET);
    if (ipv6)
        qvhttp_connection_set_family(qvcon, AF_INET6);
    if (opts.retries > 0)
        qvhttp_connection_set_retries(qvcon, opts.retries);
    if (opts.timeout >= 0)
        qvhttp_connection_set_timeout(qvcon, opts.timeout);
}

// The body of a -data request from the file at path: false after
// reporting why not.
bool add_body_file(qvhttp_request *req, const char *path)
{
    FILE *file = std::fopen(path, "rb");
    if (!file) {
        syntax();
        return false;
    }
    const bool body_ok = add_body_from_file(req, file);
    std::fclose(file);
    return body_ok;
}

}  // namespace

int pullurl_main(int argc, char **argv, const pullurl_tls *tls)
{
    active_tls = tls;
    // A peer that resets the connection must end the request, not us.
    signal(SIGPIPE, SIG_IGN);

    Options opts;
    if (!parse_arguments(argc, argv, &opts)) {
        syntax();
        return 1;
    }
    Resources res;
    res.uri = qvhttp_uri_parse(opts.url);
    if (!res.uri) {
        err("malformed url\n");
        return 1;
    }
    Target target;
    if (!check_url(res.uri, &target))
        return finish(&res, 1);

    tls->configure(tls->ctx, opts.crt, target.host);
    res.base = event_base_new();
    if (!res.base) {
        std::perror("event_base_new()");
        return finish(&res, 1);
    }
    bufferevent *bev = tls->make_stream(tls->ctx, res.base, target.plain_http, target.host);
    if (!bev) {
        err("bufferevent_openssl_socket_new() failed\n");
        return finish(&res, 1);
    }
    // A server that closes without a TLS close notification has still
    // sent a whole response when its length says so.
    tls->set_allow_dirty_shutdown(bev, 1);

    res.qvcon = qvhttp_connection_base_bufferevent_new(res.base, nullptr, bev, target.host,
                                                       static_cast<uint16_t>(target.port));
    if (!res.qvcon) {
        err("qvhttp_connection_base_bufferevent_new() failed\n");
        // A connection that could not be made never took the stream over.
        bufferevent_free(bev);
        return finish(&res, 1);
    }
    apply_connection_options(res.qvcon, opts);

    qvhttp_request *req = qvhttp_request_new(http_request_done, bev);
    if (!req) {
        err("qvhttp_request_new() failed\n");
        return finish(&res, 1);
    }
    qvhttp_header_list *headers = qvhttp_request_get_output_headers(req);
    qvhttp_add_header(headers, "Host", target.host);
    qvhttp_add_header(headers, "Connection", "close");

    if (opts.data && !add_body_file(req, opts.data)) {
        qvhttp_request_free(req);
        return finish(&res, 1);
    }
    const qvhttp_cmd_type method = opts.data ? QVHTTP_REQ_POST : QVHTTP_REQ_GET;
    if (qvhttp_make_request(res.qvcon, req, method, target.path) != 0) {
        err("qvhttp_make_request() failed\n");
        qvhttp_request_free(req);
        return finish(&res, 1);
    }
    event_base_dispatch(res.base);
    return finish(&res, 0);
}
