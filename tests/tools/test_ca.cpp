/*
 * Builds a small certificate authority with OpenSSL and leaves PEM files on disk. The constructor
 * makes the P-256 key and the self-signed certificate and sets ok_ only once ca.pem is written;
 * issue() gives back empty paths unless ok_ is set. Each leaf gets a key of its own, but the CA's
 * key_ signs it. Signing comes after the names and extensions are in place, because the signature
 * covers them.
 */
#include "test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace tooltest {
namespace {

bool add_extension(X509 *cert, X509 *issuer, int nid, const std::string &value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext)
        return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stored a copy, so this one is freed whether or not adding worked.
    X509_EXTENSION_free(ext);
    return ok;
}

void set_common_name(X509_NAME *name, const std::string &cn)
{
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1,
                               -1, 0);
}

// A certificate for key with subject cn, valid from a day ago until a day
// from now (or an hour ago), not yet signed; the caller sets its issuer.
X509 *new_certificate(EVP_PKEY *key, const std::string &cn, long serial, bool expired = false)
{
    X509 *cert = X509_new();
    if (!cert)
        return nullptr;
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
    // The expired window runs from 24 hours ago to one hour ago, so the end still lies after the
    // start.
    X509_gmtime_adj(X509_getm_notAfter(cert), expired ? -3600 : 24 * 3600);
    X509_set_pubkey(cert, key);
    if (!cn.empty())
        set_common_name(X509_get_subject_name(cert), cn);
    return cert;
}

bool write_pem(const std::string &path, X509 *cert, EVP_PKEY *key)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    bool ok = cert ? PEM_write_X509(f, cert) == 1
                   : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose comes first so that the file is closed even after a failed write, and its own result
    // catches a failed flush.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

TestCa::TestCa(const std::string &dir, bool expired) : dir_(dir), ca_file_(dir + "/ca.pem")
{
    key_ = EVP_EC_gen("P-256");
    cert_ = key_ ? new_certificate(key_, "Corvane Test CA", 1, expired) : nullptr;
    if (!cert_)
        return;
    X509 *cert = cert_;
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    // "hash" is computed from the public key, which new_certificate has already set.
    ok_ = add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE") &&
          add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign") &&
          add_extension(cert, cert, NID_subject_key_identifier, "hash") && X509_sign(cert, key_, EVP_sha256()) &&
          write_pem(ca_file_, cert, nullptr);
}

TestCa::~TestCa()
{
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

ServerFiles TestCa::issue(const std::string &name, const std::string &cn, const std::string &san) const
{
    // Shared by all TestCa objects in the process: the first leaf gets 101, clear of the CA's own
    // 1.
    static long serial = 100;
    if (!ok_)
        return {};
    X509 *ca_cert = cert_;
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = key ? new_certificate(key, cn, ++serial) : nullptr;
    bool ok = cert && X509_set_issuer_name(cert, X509_get_subject_name(ca_cert)) &&
              add_extension(cert, ca_cert, NID_basic_constraints, "CA:FALSE") &&
              (san.empty() || add_extension(cert, ca_cert, NID_subject_alt_name, san)) &&
              X509_sign(cert, key_, EVP_sha256());
    ServerFiles files{dir_ + "/" + name + ".crt", dir_ + "/" + name + ".key"};
    ok = ok && write_pem(files.cert, cert, nullptr) && write_pem(files.key, nullptr, key);
    // Both free calls accept null, so every failure above can end here.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok ? files : ServerFiles{};
}

void CaFixture::SetUp()
{
    ASSERT_TRUE(ca.ok());
    localhost = ca.issue("localhost", "localhost", "DNS:localhost,IP:127.0.0.1");
    other = ca.issue("other", "other.example", "DNS:other.example");
    ASSERT_FALSE(localhost.cert.empty());
    ASSERT_FALSE(other.cert.empty());
}

}  // namespace tooltest
