// A throwaway P-256 key and its self-signed certificate for "localhost",
// made once per process, for the TLS tests and benchmarks alike.
#ifndef CORVANE_TESTS_TLS_TLS_CREDENTIALS_H_
#define CORVANE_TESTS_TLS_TLS_CREDENTIALS_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tlstest {

struct Credentials {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
};

// Either member is null when OpenSSL could not make it.
const Credentials &credentials();

}  // namespace tlstest

#endif
