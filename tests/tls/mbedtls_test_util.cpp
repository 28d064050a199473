/*
 * Builds mbed TLS configurations and contexts for the tests, and TLS streams over them. A Config
 * seeds its random generator, applies the stream defaults and, for a server, loads the shared
 * OpenSSL credentials by way of PEM text. It keeps the memory of the contexts it makes, so a test
 * can still inspect one after its stream is gone, and it must outlive the streams that use them.
 */
#include "mbedtls_test_util.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <string>

#include "tls_credentials.h"

namespace mbedtest {
namespace {

// The PEM text of what write puts into a memory BIO, with the terminator
// mbed TLS's PEM parsers count in the length.
template <class Write>
std::string pem_of(Write write)
{
    BIO *mem = BIO_new(BIO_s_mem());
    std::string pem;
    if (mem && write(mem) == 1) {
        char *data = nullptr;
        long n = BIO_get_mem_data(mem, &data);
        // Copied out before BIO_free, since the BIO owns the memory that data points to.
        pem.assign(data, static_cast<size_t>(n));
    }
    BIO_free(mem);
    return pem;
}

const unsigned char *bytes(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.c_str()); }

}  // namespace

Config::Config(int endpoint)
{
    mbedtls_ssl_config_init(&conf);
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_x509_crt_init(&cert_);
    mbedtls_pk_init(&key_);
    static const unsigned char personal[] = "corvane-tls-test";
    EXPECT_EQ(0, mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, personal, sizeof personal - 1));
    EXPECT_EQ(0, mbedtls_ssl_config_defaults(&conf, endpoint, MBEDTLS_SSL_TRANSPORT_STREAM,
                                             MBEDTLS_SSL_PRESET_DEFAULT));
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg_);
    // The tests are about the transport, not the trust.
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
    if (endpoint != MBEDTLS_SSL_IS_SERVER)
        return;
    const tlstest::Credentials &c = tlstest::credentials();
    const std::string cert = pem_of([&](BIO *b) { return PEM_write_bio_X509(b, c.cert); });
    const std::string key = pem_of(
        [&](BIO *b) { return PEM_write_bio_PrivateKey(b, c.key, nullptr, nullptr, 0, nullptr, nullptr); });
    EXPECT_EQ(0, mbedtls_x509_crt_parse(&cert_, bytes(cert), cert.size() + 1));
    EXPECT_EQ(0, mbedtls_pk_parse_key(&key_, bytes(key), key.size() + 1, nullptr, 0));
    // The configuration keeps only pointers to these two, so cert_ and key_ must live as long as
    // conf.
    EXPECT_EQ(0, mbedtls_ssl_conf_own_cert(&conf, &cert_, &key_));
}

Config::~Config()
{
    // Users go before what they use: the contexts point to conf, conf points to the key,
    // certificate and generator, and the generator draws on the entropy source.
    for (auto &ssl : contexts_)
        mbedtls_ssl_free(ssl.get());
    mbedtls_pk_free(&key_);
    mbedtls_x509_crt_free(&cert_);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
}

mbedtls_ssl_context *Config::new_context()
{
    // Held by pointer, so that a context's address, which callers and streams keep, stays the same
    // when more contexts are added.
    contexts_.push_back(std::make_unique<mbedtls_ssl_context>());
    mbedtls_ssl_context *ssl = contexts_.back().get();
    mbedtls_ssl_init(ssl);
    EXPECT_EQ(0, mbedtls_ssl_setup(ssl, &conf));
    return ssl;
}

bufferevent *tls_stream(event_base *base, tlstest::Kind kind, int fd, mbedtls_ssl_context *ssl,
                        bufferevent_ssl_state state, int options)
{
    if (kind == tlstest::Kind::Socket)
        return bufferevent_mbedtls_socket_new(base, fd, ssl, state, options);
    return tlstest::filter_over_socket(base, fd, options, [&](bufferevent *under) {
        return bufferevent_mbedtls_filter_new(base, under, ssl, state, options);
    });
}

}  // namespace mbedtest
