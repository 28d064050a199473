// A throwaway certificate authority and server certificates it signs,
// written as PEM files for real TLS peers (nginx, openssl s_server) and
// for the clients that must trust them.
#ifndef CORVANE_TESTS_TOOLS_TEST_CA_H_
#define CORVANE_TESTS_TOOLS_TEST_CA_H_

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "support/child_process.h"

namespace tooltest {

struct ServerFiles {
    std::string cert;  // the leaf certificate
    std::string key;   // its private key
};

class TestCa {
public:
    // Makes the CA's key and self-signed certificate and writes the
    // certificate to DIR/ca.pem; ok() is false when OpenSSL failed. An
    // expired CA stopped being valid an hour ago; what it issues is valid.
    explicit TestCa(const std::string &dir, bool expired = false);
    ~TestCa();
    TestCa(const TestCa &) = delete;
    TestCa &operator=(const TestCa &) = delete;

    bool ok() const { return ok_; }
    const std::string &ca_file() const { return ca_file_; }
    // A server certificate signed by this CA, with the subject common name
    // cn and the subjectAltName entries san in OpenSSL's notation
    // ("DNS:localhost,IP:127.0.0.1"; empty: no such extension), written to
    // DIR/NAME.crt and DIR/NAME.key. Empty paths when OpenSSL failed.
    ServerFiles issue(const std::string &name, const std::string &cn, const std::string &san) const;

private:
    std::string dir_;
    std::string ca_file_;
    EVP_PKEY *key_ = nullptr;
    X509 *cert_ = nullptr;
    bool ok_ = false;
};

// A test with a CA of its own in a temporary directory and two server
// certificates it issued: one for localhost (by name and by 127.0.0.1),
// one for other.example.
class CaFixture : public testing::Test {
protected:
    void SetUp() override;

    qvtest::TempDir dir;
    TestCa ca{dir.path()};
    ServerFiles localhost;
    ServerFiles other;
};

}  // namespace tooltest

#endif
