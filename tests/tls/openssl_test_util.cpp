#include "openssl_test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

namespace tlstest {
namespace {

struct Credentials {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
};

X509 *self_signed(EVP_PKEY *key)
{
    X509 *cert = X509_new();
    if (!cert)
        return nullptr;
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    if (!X509_sign(cert, key, EVP_sha256())) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

// Made once per process: key generation is the slow part of a test.
const Credentials &credentials()
{
    static Credentials creds = [] {
        Credentials c;
        c.key = EVP_EC_gen("P-256");
        c.cert = c.key ? self_signed(c.key) : nullptr;
        return c;
    }();
    return creds;
}

void record_read(bufferevent *b, void *arg)
{
    auto *side = static_cast<Side *>(arg);
    qvbuffer *input = bufferevent_get_input(b);
    size_t n = qvbuffer_get_length(input);
    std::string chunk(n, '\0');
    qvbuffer_remove(input, chunk.data(), n);
    side->got += chunk;
    if (side->on_read)
        side->on_read(*side);
}

void record_event(bufferevent *, short what, void *arg)
{
    auto *side = static_cast<Side *>(arg);
    if (what == BEV_WHAT_CONNECTED)
        ++side->connected;
    else
        side->events.push_back(what);
}

}  // namespace

CtxPtr server_ctx(int max_version, uint64_t options)
{
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    const Credentials &c = credentials();
    EXPECT_TRUE(ctx && c.key && c.cert);
    if (!ctx || !c.cert)
        return ctx;
    EXPECT_EQ(1, SSL_CTX_use_certificate(ctx.get(), c.cert));
    EXPECT_EQ(1, SSL_CTX_use_PrivateKey(ctx.get(), c.key));
    if (max_version)
        SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    if (options)
        SSL_CTX_set_options(ctx.get(), options);
    return ctx;
}

CtxPtr client_ctx(int max_version)
{
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    EXPECT_TRUE(ctx);
    if (ctx && max_version)
        SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    return ctx;
}

void write_pem_files(const std::string &cert_path, const std::string &key_path)
{
    const Credentials &c = credentials();
    FILE *f = fopen(cert_path.c_str(), "w");
    ASSERT_TRUE(f);
    EXPECT_EQ(1, PEM_write_X509(f, c.cert));
    fclose(f);
    f = fopen(key_path.c_str(), "w");
    ASSERT_TRUE(f);
    EXPECT_EQ(1, PEM_write_PrivateKey(f, c.key, nullptr, nullptr, 0, nullptr, nullptr));
    fclose(f);
}

IgnoreSigpipe::IgnoreSigpipe()
{
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &saved_);
}

IgnoreSigpipe::~IgnoreSigpipe() { sigaction(SIGPIPE, &saved_, nullptr); }

const char *kind_name(Kind kind) { return kind == Kind::Socket ? "socket" : "filter"; }

bufferevent *tls_stream(event_base *base, Kind kind, int fd, SSL *ssl, bufferevent_ssl_state state,
                        int options)
{
    if (kind == Kind::Socket)
        return bufferevent_openssl_socket_new(base, fd, ssl, state, options);
    bufferevent *under = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
    if (!under)
        return nullptr;
    bufferevent *bev = bufferevent_openssl_filter_new(base, under, ssl, state, options);
    // The filter holds its own reference; with close-on-free it drops ours
    // too when it goes.
    if (!bev || !(options & BEV_OPT_CLOSE_ON_FREE))
        bufferevent_free(under);
    return bev;
}

void Side::attach(bufferevent *b)
{
    bev = b;
    bufferevent_setcb(b, record_read, nullptr, record_event, this);
    bufferevent_enable(b, QV_READ | QV_WRITE);
}

void Side::free_stream()
{
    if (bev)
        bufferevent_free(bev);
    bev = nullptr;
}

}  // namespace tlstest
