/* Matching one certificate name against the host name a client wanted. */
#ifndef CORVANE_TOOLS_HOSTCHECK_H_
#define CORVANE_TOOLS_HOSTCHECK_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the certificate name `pattern` stands for `hostname`, else 0.
 * Both are zero-terminated; an absent or empty one never matches. Case
 * is ignored for ASCII letters only. One '*' in the left-most label of a
 * pattern with at least two dots stands for one or more characters of the
 * host's left-most label, unless the pattern is an internationalised
 * ("xn--") name or the host is a numeric address. */
int Curl_cert_hostcheck(const char *pattern, const char *hostname);

/* The address bytes of a numeric host: 4 for IPv4, 16 for IPv6. */
struct hostcheck_address {
    unsigned char bytes[16];
    size_t len;
};

/* 1 when hostname is an IPv4 or IPv6 literal (IPv6 also between square
 * brackets, as a URI writes it), filling *address; else 0. */
int hostcheck_parse_address(const char *hostname, struct hostcheck_address *address);

#ifdef __cplusplus
}
#endif

#endif
