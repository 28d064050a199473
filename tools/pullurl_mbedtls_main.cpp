// pullurl-mbedtls: the fetch tool over mbed TLS. The server's chain is
// verified by mbed TLS against the CA file given with -crt, or against the
// system's CAs, and its names against the URL host; -ignore-cert accepts
// every certificate.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "corvane/bufferevent_mbedtls.h"
#include "pullurl_common.h"

namespace {

constexpr const char *kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr char kPersonalisation[] = "corvane pullurl-mbedtls";

// mbed TLS's objects, in main's frame for the life of the process.
struct MbedtlsState {
    mbedtls_x509_crt cacert;
    mbedtls_ctr_drbg_context ctr_drbg;
    mbedtls_entropy_context entropy;
    mbedtls_ssl_config config;
    mbedtls_ssl_context ssl;
};

[[noreturn]] void err_mbedtls(const char *name, int code)
{
    char text[1024];
    mbedtls_strerror(code, text, sizeof(text));
    std::fprintf(stderr, "%s failed:%d, %s\n", name, code, text);
    std::exit(1);
}

// Ends the process when an mbed TLS set-up call fails: a half-configured
// context could otherwise skip verification or the host-name check.
void check_mbedtls(const char *name, int code)
{
    if (code != 0)
        err_mbedtls(name, code);
}

// Every certificate of the chain counts as verified (-ignore-cert only).
int cert_verify_callback(void * /*arg*/, mbedtls_x509_crt * /*crt*/, int /*depth*/, uint32_t *flags)
{
    *flags = 0;
    return 0;
}

void configure(void *ctx, const char *crt, const char * /*host*/)
{
    auto *s = static_cast<MbedtlsState *>(ctx);
    check_mbedtls("mbedtls_ctr_drbg_seed",
                  mbedtls_ctr_drbg_seed(&s->ctr_drbg, mbedtls_entropy_func, &s->entropy,
                                        reinterpret_cast<const unsigned char *>(kPersonalisation),
                                        sizeof(kPersonalisation)));
    check_mbedtls("mbedtls_ssl_config_defaults",
                  mbedtls_ssl_config_defaults(&s->config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                              MBEDTLS_SSL_PRESET_DEFAULT));
    mbedtls_ssl_conf_rng(&s->config, mbedtls_ctr_drbg_random, &s->ctr_drbg);
    // A bundle of which some certificates cannot be read still trusts the
    // rest (a positive result); only a negative one is a failure.
    int rc = mbedtls_x509_crt_parse_file(&s->cacert, crt ? crt : kSystemCaBundle);
    if (crt ? rc != 0 : rc < 0)
        err_mbedtls("mbedtls_x509_crt_parse_file", rc);
    if (ignore_cert)
        mbedtls_ssl_conf_verify(&s->config, cert_verify_callback, nullptr);
    mbedtls_ssl_conf_authmode(&s->config, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&s->config, &s->cacert, nullptr);
    check_mbedtls("mbedtls_ssl_setup", mbedtls_ssl_setup(&s->ssl, &s->config));
}

bufferevent *make_stream(void *ctx, event_base *base, bool plain_http, const char *host)
{
    auto *s = static_cast<MbedtlsState *>(ctx);
    check_mbedtls("mbedtls_ssl_set_hostname", mbedtls_ssl_set_hostname(&s->ssl, host));
    if (plain_http)
        return bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    return bufferevent_mbedtls_socket_new(base, -1, &s->ssl, BUFFEREVENT_SSL_CONNECTING,
                                          BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
}

bool report_errors(bufferevent *bev)
{
    bool printed = false;
    while (uint32_t code = bufferevent_get_mbedtls_error(bev)) {
        char text[256];
        mbedtls_strerror(static_cast<int>(code), text, sizeof(text));
        std::fprintf(stderr, "%s\n", text);
        printed = true;
    }
    return printed;
}

void release(void *ctx)
{
    auto *s = static_cast<MbedtlsState *>(ctx);
    mbedtls_ssl_free(&s->ssl);
    mbedtls_ssl_config_free(&s->config);
    mbedtls_ctr_drbg_free(&s->ctr_drbg);
    mbedtls_x509_crt_free(&s->cacert);
}

}  // namespace

int main(int argc, char **argv)
{
    MbedtlsState state;
    mbedtls_x509_crt_init(&state.cacert);
    mbedtls_ctr_drbg_init(&state.ctr_drbg);
    mbedtls_entropy_init(&state.entropy);
    mbedtls_ssl_config_init(&state.config);
    mbedtls_ssl_init(&state.ssl);
    const pullurl_tls tls = {&state, configure, make_stream, bufferevent_mbedtls_set_allow_dirty_shutdown,
                             report_errors, release};
    return pullurl_main(argc, argv, &tls);
}
