// mbed TLS configurations for the mbed TLS stream tests: a client that does
// not verify its peer and a server with the process's test key and
// certificate (tls_credentials.h), each handing out contexts set up on it.
#ifndef CORVANE_TESTS_TLS_MBEDTLS_TEST_UTIL_H_
#define CORVANE_TESTS_TLS_MBEDTLS_TEST_UTIL_H_

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <memory>
#include <vector>

#include "corvane/bufferevent_mbedtls.h"
#include "openssl_test_util.h"

namespace mbedtest {

class Config {
public:
    // endpoint: MBEDTLS_SSL_IS_CLIENT or MBEDTLS_SSL_IS_SERVER.
    explicit Config(int endpoint);
    ~Config();
    Config(const Config &) = delete;
    Config &operator=(const Config &) = delete;

    // A context set up on this configuration. Its memory lives as long as
    // the Config: a stream with close-on-free only mbedtls_ssl_free()s it,
    // and freeing it again here is harmless.
    mbedtls_ssl_context *new_context();

    mbedtls_ssl_config conf;

private:
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_x509_crt cert_;
    mbedtls_pk_context key_;
    std::vector<std::unique_ptr<mbedtls_ssl_context>> contexts_;
};

// True once mbedtls_ssl_free() ran on ssl (it zeroes the context).
inline bool context_released(const mbedtls_ssl_context *ssl) { return ssl->conf == nullptr; }

// A TLS stream over mbed TLS on its own socket, or as a filter over a
// socket stream.
bufferevent *tls_stream(event_base *base, tlstest::Kind kind, int fd, mbedtls_ssl_context *ssl,
                        bufferevent_ssl_state state, int options);

}  // namespace mbedtest

#endif
