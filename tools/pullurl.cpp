// pullurl: fetches one URL over HTTP or HTTPS with the library's HTTP
// client and writes the response body to the standard output. For HTTPS it
// checks the server certificate itself: OpenSSL verifies the chain, then
// the host name of the URL must be one the certificate names.
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

#include "corvane/bufferevent_ssl.h"
#include "hostname_validation.h"
#include "pullurl_common.h"

namespace {

// OpenSSL's objects; the TLS stream takes the session over, except for
// plain http, where it stays the program's to free.
struct OpensslState {
    SSL_CTX *ssl_ctx = nullptr;
    SSL *ssl = nullptr;
};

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

void configure(void *ctx, const char *crt, const char *host)
{
    static_cast<OpensslState *>(ctx)->ssl_ctx = make_ssl_ctx(crt, host);
}

bufferevent *make_stream(void *ctx, event_base *base, bool plain_http, const char *host)
{
    auto *state = static_cast<OpensslState *>(ctx);
    SSL *ssl = SSL_new(state->ssl_ctx);
    if (!ssl)
        err_openssl("SSL_new()");
    SSL_set_tlsext_host_name(ssl, host);
    if (plain_http) {
        state->ssl = ssl;
        return bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    }
    // Whatever the outcome, the stream has taken the session over.
    return bufferevent_openssl_socket_new(base, -1, ssl, BUFFEREVENT_SSL_CONNECTING,
                                          BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
}

bool report_errors(bufferevent *bev)
{
    bool printed = false;
    while (uint32_t code = bufferevent_get_openssl_error(bev)) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof(buffer));
        std::fprintf(stderr, "%s\n", buffer);
        printed = true;
    }
    return printed;
}

void release(void *ctx)
{
    auto *state = static_cast<OpensslState *>(ctx);
    if (state->ssl_ctx)
        SSL_CTX_free(state->ssl_ctx);
    if (state->ssl)
        SSL_free(state->ssl);
}

}  // namespace

int main(int argc, char **argv)
{
    OpensslState state;
    const pullurl_tls tls = {&state, configure, make_stream, bufferevent_openssl_set_allow_dirty_shutdown,
                             report_errors, release};
    return pullurl_main(argc, argv, &tls);
}
