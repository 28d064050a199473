/*
 * Builds a P-256 key and signs a "localhost" certificate with it on first use, then hands out the
 * same pair on later calls.
 */
#include "tls_credentials.h"

namespace tlstest {
namespace {

X509 *self_signed(EVP_PKEY *key)
{
    X509 *cert = X509_new();
    if (!cert)
        return nullptr;
    // The field counts from zero, so 2 means an X.509 v3 certificate.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // Signing comes last because the signature covers all the fields set above.
    if (!X509_sign(cert, key, EVP_sha256())) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

}  // namespace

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

}  // namespace tlstest
