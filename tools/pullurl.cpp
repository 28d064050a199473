// pullurl: fetches one URL over HTTP or HTTPS with the library's HTTP
// client and writes the response body to the standard output. For HTTPS it
// checks the server certificate itself: OpenSSL verifies the chain, then
// the host name of the URL must be one the certificate names.
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corvane/buffer.h"
#include "corvane/bufferevent.h"
#include "corvane/bufferevent_ssl.h"
#include "corvane/event.h"
#include "corvane/http.h"
#include "corvane/util.h"
#include "hostname_validation.h"

namespace {

// Set by options before the loop starts, read by the certificate check.
bool ignore_cert = false;
bool ipv4 = false;
bool ipv6 = false;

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
    SSL_CTX *ssl_ctx = nullptr;
    SSL *ssl = nullptr;  // the program's to free: the http case keeps it
    event_base *base = nullptr;
    qvhttp_connection *qvcon = nullptr;
};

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

[[noreturn]] void err_openssl(const char *func)
{
    std::fprintf(stderr, "%s failed:\n", func);
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

const char *host_match_word(host_match_result result)
{
    switch (result) {
    case MatchFound:
        return "MatchFound";
    case MatchNotFound:
        return "MatchNotFound";
    case NoSANPresent:
        return "NoSANPresent";
    case MalformedCertificate:
        return "MalformedCertificate";
    case Error:
        return "Error";
    }
    return "WTF!";
}

int cert_verify_callback(X509_STORE_CTX *x509_ctx, void *arg)
{
    if (ignore_cert)
        return 1;
    const char *host = static_cast<const char *>(arg);
    // Only 1 is success: a negative result means verification could not
    // even run, which must not pass for a good chain.
    const bool chain_ok = X509_verify_cert(x509_ctx) == 1;
    // The server's own certificate: the current one is wherever the
    // verification happened to stop, possibly a CA.
    X509 *server_cert = X509_STORE_CTX_get0_cert(x509_ctx);
    const char *word = "X509_verify_cert failed";
    bool accepted = false;
    if (chain_ok) {
        host_match_result result = validate_hostname(host, server_cert);
        word = host_match_word(result);
        accepted = result == MatchFound;
    }
    char subject[256] = "";
    const X509_NAME *name = server_cert ? X509_get_subject_name(server_cert) : nullptr;
    if (!name || !X509_NAME_oneline(name, subject, sizeof(subject))) {
        // A certificate whose subject cannot be shown is not vouched for.
        if (accepted)
            word = "Error";
        accepted = false;
        subject[0] = '\0';
    }
    if (accepted) {
        std::printf("https server '%s' has this certificate, which looks good to me:\n%s\n", host, subject);
        return 1;
    }
    std::printf("Got '%s' for hostname '%s' and certificate:\n%s\n", word, host, subject);
    return 0;
}

void report_request_failure(bufferevent *bev)
{
    const int saved_errno = errno;
    std::fputs("some request failed - no idea which one though!\n", stderr);
    bool printed = false;
    while (uint32_t code = bufferevent_get_openssl_error(bev)) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof(buffer));
        std::fprintf(stderr, "%s\n", buffer);
        printed = true;
    }
    if (!printed)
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
            ignore_cert = true;
        else if (!std::strcmp(arg, "-4"))
            ipv4 = true;
        else if (!std::strcmp(arg, "-6"))
            ipv6 = true;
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

// The end steps: what lives on the loop, the URI, the loop, then OpenSSL's
// objects (the TLS stream has already released the session it owned).
int finish(Resources *res, int status)
{
    if (res->qvcon)
        qvhttp_connection_free(res->qvcon);
    if (res->uri)
        qvhttp_uri_free(res->uri);
    if (res->base)
        event_base_free(res->base);
    if (res->ssl_ctx)
        SSL_CTX_free(res->ssl_ctx);
    if (res->ssl)
        SSL_free(res->ssl);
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

SSL_CTX *make_ssl_ctx(const char *crt, const char *host)
{
    if (RAND_poll() == 0)
        err_openssl("RAND_poll");
    SSL_CTX *ssl_ctx = SSL_CTX_new(TLS_method());
    if (!ssl_ctx)
        err_openssl("SSL_CTX_new");
    if (crt) {
        if (SSL_CTX_load_verify_locations(ssl_ctx, crt, nullptr) != 1)
            err_openssl("SSL_CTX_load_verify_locations");
    } else if (X509_STORE_set_default_paths(SSL_CTX_get_cert_store(ssl_ctx)) != 1) {
        err_openssl("X509_STORE_set_default_paths");
    }
    SSL_CTX_set_verify(ssl_ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ssl_ctx, cert_verify_callback, const_cast<char *>(host));
    return ssl_ctx;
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

int main(int argc, char **argv)
{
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
    const char *scheme = qvhttp_uri_get_scheme(res.uri);
    if (!scheme || (qvutil_ascii_strcasecmp(scheme, "https") != 0 && qvutil_ascii_strcasecmp(scheme, "http") != 0)) {
        err("url must be http or https\n");
        return finish(&res, 1);
    }
    const bool plain_http = qvutil_ascii_strcasecmp(scheme, "http") == 0;
    const char *host = qvhttp_uri_get_host(res.uri);
    if (!host) {
        err("url must have a host\n");
        return finish(&res, 1);
    }
    int port = qvhttp_uri_get_port(res.uri);
    if (port == -1)
        port = plain_http ? 80 : 443;
    char target[256];
    if (!format_request_target(res.uri, target, sizeof(target))) {
        err("url path and query too long\n");
        return finish(&res, 1);
    }

    res.ssl_ctx = make_ssl_ctx(opts.crt, host);
    res.base = event_base_new();
    if (!res.base) {
        std::perror("event_base_new()");
        return finish(&res, 1);
    }
    SSL *ssl = SSL_new(res.ssl_ctx);
    if (!ssl)
        err_openssl("SSL_new()");
    SSL_set_tlsext_host_name(ssl, host);

    bufferevent *bev;
    if (plain_http) {
        res.ssl = ssl;
        bev = bufferevent_socket_new(res.base, -1, BEV_OPT_CLOSE_ON_FREE);
    } else {
        bev = bufferevent_openssl_socket_new(res.base, -1, ssl, BUFFEREVENT_SSL_CONNECTING,
                                             BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
        // Whatever the outcome, the stream has taken the session over.
    }
    if (!bev) {
        err("bufferevent_openssl_socket_new() failed\n");
        return finish(&res, 1);
    }
    // A server that closes without a TLS close notification has still
    // sent a whole response when its length says so.
    bufferevent_openssl_set_allow_dirty_shutdown(bev, 1);

    res.qvcon = qvhttp_connection_base_bufferevent_new(res.base, nullptr, bev, host, static_cast<uint16_t>(port));
    if (!res.qvcon) {
        err("qvhttp_connection_base_bufferevent_new() failed\n");
        // A connection that could not be made never took the stream over.
        bufferevent_free(bev);
        return finish(&res, 1);
    }
    if (ipv4)
        qvhttp_connection_set_family(res.qvcon, AF_INET);
    if (ipv6)
        qvhttp_connection_set_family(res.qvcon, AF_INET6);
    if (opts.retries > 0)
        qvhttp_connection_set_retries(res.qvcon, opts.retries);
    if (opts.timeout >= 0)
        qvhttp_connection_set_timeout(res.qvcon, opts.timeout);

    qvhttp_request *req = qvhttp_request_new(http_request_done, bev);
    if (!req) {
        err("qvhttp_request_new() failed\n");
        return finish(&res, 1);
    }
    qvhttp_header_list *headers = qvhttp_request_get_output_headers(req);
    qvhttp_add_header(headers, "Host", host);
    qvhttp_add_header(headers, "Connection", "close");

    qvhttp_cmd_type method = QVHTTP_REQ_GET;
    if (opts.data) {
        FILE *file = std::fopen(opts.data, "rb");
        if (!file) {
            syntax();
            qvhttp_request_free(req);
            return finish(&res, 1);
        }
        const bool body_ok = add_body_from_file(req, file);
        std::fclose(file);
        if (!body_ok) {
            qvhttp_request_free(req);
            return finish(&res, 1);
        }
        method = QVHTTP_REQ_POST;
    }
    if (qvhttp_make_request(res.qvcon, req, method, target) != 0) {
        err("qvhttp_make_request() failed\n");
        qvhttp_request_free(req);
        return finish(&res, 1);
    }
    event_base_dispatch(res.base);
    return finish(&res, 0);
}
