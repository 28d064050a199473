/* Checking a server certificate against the host name a client wanted. */
#ifndef CORVANE_TOOLS_HOSTNAME_VALIDATION_H_
#define CORVANE_TOOLS_HOSTNAME_VALIDATION_H_

#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MatchFound = 0,
    MatchNotFound = 1,
    /* Never returned: a certificate without subjectAltName falls back to
     * its common name. Kept for callers that print every value. */
    NoSANPresent = 2,
    MalformedCertificate = 3,
    Error = 4
} host_match_result;

/* Whether server_cert was issued for hostname (zero-terminated). A host
 * name is matched against the certificate's subjectAltName DNS names, or,
 * when it has no subjectAltName, against its first common name; a numeric
 * host (IPv4, or IPv6 also between square brackets) only against its
 * subjectAltName IP addresses, byte for byte. MalformedCertificate: a name
 * holds a zero byte, or the subjectAltName extension is duplicated or does
 * not decode. Error: no host name, no certificate, or no common name to
 * fall back to. Neither argument is kept or freed. */
host_match_result validate_hostname(const char *hostname, const X509 *server_cert);

#ifdef __cplusplus
}
#endif

#endif
