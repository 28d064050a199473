// The scenarios' private key, their self-signed certificate, the counting
// BIO of the connect scenario and the way every check reports.
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "regress-internal.h"

EVP_PKEY *the_key = nullptr;

void regress_report_(bool failed, const char *word, const char *file, int line, const char *fmt, ...)
{
    if (failed)
        tinytest_set_test_failed_();
    else if (tinytest_get_verbosity_() <= 1)
        return;
    printf("\n  %s %s:%d: ", word, file, line);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

// Made afresh for every row rather than kept in the source: a key that
// ships with the code is a key anyone holds.
EVP_PKEY *ssl_getkey(void)
{
    EVP_PKEY *key = EVP_RSA_gen(2048);
    REGRESS_CHECK(key);
    return key;
end:
    return nullptr;
}

X509 *ssl_getcert(EVP_PKEY *key)
{
    X509 *x509 = nullptr;
    X509_NAME *name = nullptr;
    int nid;
    time_t now = time(nullptr);

    REGRESS_CHECK(key);
    x509 = X509_new();
    REGRESS_CHECK(x509);
    REGRESS_CHECK(0 != X509_set_version(x509, 2));
    REGRESS_CHECK(0 != ASN1_INTEGER_set(X509_get_serialNumber(x509), (long)now));

    name = X509_NAME_new();
    REGRESS_CHECK(name);
    nid = OBJ_txt2nid("commonName");
    REGRESS_CHECK(NID_undef != nid);
    REGRESS_CHECK(0 != X509_NAME_add_entry_by_NID(name, nid, MBSTRING_ASC,
                                                  (unsigned char *)"example.com", -1, -1, 0));
    X509_set_subject_name(x509, name);
    X509_set_issuer_name(x509, name);
    X509_NAME_free(name);
    name = nullptr;

    X509_time_adj(X509_getm_notBefore(x509), 0, &now);
    now += 3600;
    X509_time_adj(X509_getm_notAfter(x509), 0, &now);
    X509_set_pubkey(x509, key);
    REGRESS_CHECK(0 != X509_sign(x509, key, EVP_sha256()));
    return x509;
end:
    X509_free(x509);
    X509_NAME_free(name);
    return nullptr;
}

// ---- The counting BIO ------------------------------------------------------------------------
// A socket BIO that counts its calls, so a scenario can tell a handshake
// that waits for its peer from one that spins on the socket.

namespace {

constexpr int BIO_TYPE_RWCOUNT = 4081;

bio_rwcount_data *rw_of(BIO *b) { return static_cast<bio_rwcount_data *>(BIO_get_data(b)); }

// The retry flags are cleared on every call: a flag left from an earlier
// EAGAIN would make a later hard failure pass for a wait.
int finish_rw(BIO *b, ssize_t r, int retry_flags)
{
    BIO_clear_retry_flags(b);
    if (r == -1 && (errno == EAGAIN || errno == EINTR))
        BIO_set_flags(b, retry_flags);
    return static_cast<int>(r);
}

int bio_rwcount_write(BIO *b, const char *in, int inlen)
{
    bio_rwcount_data *rw = rw_of(b);
    const ssize_t r = send(rw->fd, in, static_cast<size_t>(inlen), 0);
    ++rw->write;
    return finish_rw(b, r, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
}

int bio_rwcount_read(BIO *b, char *out, int outlen)
{
    bio_rwcount_data *rw = rw_of(b);
    const ssize_t r = recv(rw->fd, out, static_cast<size_t>(outlen), 0);
    ++rw->read;
    return finish_rw(b, r, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
}

int bio_rwcount_puts(BIO *b, const char *s)
{
    return bio_rwcount_write(b, s, static_cast<int>(strlen(s)));
}

long bio_rwcount_ctrl(BIO *b, int cmd, long num, void *)
{
    switch (cmd) {
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(b, static_cast<int>(num));
        return 0;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    case BIO_C_GET_FD:
        return rw_of(b)->fd;
    default:
        return 0;
    }
}

int bio_rwcount_new(BIO *b)
{
    BIO_set_init(b, 0);
    BIO_set_data(b, nullptr);
    return 1;
}

int bio_rwcount_free(BIO *b)
{
    REGRESS_NOTE("bio_rwcount_free: %p", static_cast<void *>(b));
    if (!b)
        return 0;
    if (BIO_get_shutdown(b)) {
        BIO_set_init(b, 0);
        BIO_set_data(b, nullptr);
    }
    return 1;
}

BIO_METHOD *methods_rwcount = nullptr;

}  // namespace

BIO_METHOD *regress_rwcount_method()
{
    if (methods_rwcount)
        return methods_rwcount;
    methods_rwcount = BIO_meth_new(BIO_TYPE_RWCOUNT, "rwcount");
    if (!methods_rwcount)
        return nullptr;
    BIO_meth_set_write(methods_rwcount, bio_rwcount_write);
    BIO_meth_set_read(methods_rwcount, bio_rwcount_read);
    BIO_meth_set_puts(methods_rwcount, bio_rwcount_puts);
    BIO_meth_set_ctrl(methods_rwcount, bio_rwcount_ctrl);
    BIO_meth_set_create(methods_rwcount, bio_rwcount_new);
    BIO_meth_set_destroy(methods_rwcount, bio_rwcount_free);
    return methods_rwcount;
}
