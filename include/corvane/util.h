/*
 * Portable utilities: formatting, text, random numbers, sockets, addresses
 * and name lookup.
 */
#ifndef CORVANE_UTIL_H_INCLUDED_
#define CORVANE_UTIL_H_INCLUDED_

#include <netdb.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QVUTIL_CHECK_FMT(a, b) __attribute__((format(printf, a, b)))
#else
#define QVUTIL_CHECK_FMT(a, b)
#endif

struct sockaddr;
struct addrinfo;

/* A socket descriptor; signal events keep their signal number here too. */
typedef int qvutil_socket_t;
#define QVUTIL_INVALID_SOCKET -1

/* ---- Formatting and text --------------------------------------------- */

/* Formats into buf like snprintf, but always stores a NUL in the last byte
 * of a non-empty buffer. Returns the length the whole text needs (compare
 * with buflen to detect truncation), or a negative value on an encoding
 * error; a buflen of 0 writes nothing and returns 0. */
int qvutil_snprintf(char *buf, size_t buflen, const char *format, ...) QVUTIL_CHECK_FMT(3, 4);
int qvutil_vsnprintf(char *buf, size_t buflen, const char *format, va_list ap)
    QVUTIL_CHECK_FMT(3, 0);

/* Compares two texts ignoring ASCII case only (bytes 128-255 compare by
 * value); -1, 0 or 1. The bounded form looks at n bytes at most. */
int qvutil_ascii_strcasecmp(const char *str1, const char *str2);
int qvutil_ascii_strncasecmp(const char *str1, const char *str2, size_t n);

/* ---- Sockets ---------------------------------------------------------- */

/* Set O_NONBLOCK / FD_CLOEXEC on fd, keeping its other flags (nothing is
 * written when the flag is already set). 0, or -1 with a warning logged. */
int qvutil_make_socket_nonblocking(qvutil_socket_t fd);
int qvutil_make_socket_close_on_exec(qvutil_socket_t fd);

/* Options for listening sockets, each set to 1; setsockopt's result.
 * SO_REUSEADDR, SO_REUSEPORT, IPV6_V6ONLY and TCP_DEFER_ACCEPT. */
int qvutil_make_listen_socket_reusable(qvutil_socket_t sock);
int qvutil_make_listen_socket_reusable_port(qvutil_socket_t sock);
int qvutil_make_listen_socket_ipv6only(qvutil_socket_t sock);
int qvutil_make_tcp_listen_socket_deferred(qvutil_socket_t sock);

/* The platform's socketpair(); the caller owns both descriptors. */
int qvutil_socketpair(int family, int type, int protocol, qvutil_socket_t fd[2]);

/* Closes a socket; close()'s result. */
int qvutil_closesocket(qvutil_socket_t sock);

/* ---- Addresses -------------------------------------------------------- */

/* Parses IPv4 ("a.b.c.d", each at most 255) or IPv6 text into dst (4 or 16
 * bytes, network order), independent of the locale. 1 parsed, 0 not an
 * address of that family, -1 for a family other than AF_INET/AF_INET6. */
int qvutil_inet_pton(int af, const char *src, void *dst);
/* As qvutil_inet_pton; IPv6 text may end in "%" and an interface name or
 * number, whose index goes to *indexp (0 without a scope). */
int qvutil_inet_pton_scope(int af, const char *src, void *dst, unsigned *indexp);
/* Writes the text of a 4- or 16-byte address into dst (len bytes,
 * terminator included). dst, or NULL when it does not fit or the family is
 * unknown. */
const char *qvutil_inet_ntop(int af, const void *src, char *dst, size_t len);
/* Parses "a.b.c.d", "a.b.c.d:port", "v6", "[v6]" or "[v6]:port" into out;
 * *outlen gives its size on the way in and the address's on the way out.
 * A port must be 1-65535; without one it is 0. 0, or -1. */
int qvutil_parse_sockaddr_port(const char *str, struct sockaddr *out, int *outlen);
/* Orders addresses of one family consistently (by family first): negative,
 * 0 or positive. Good for equality and de-duplication, not numeric order;
 * ports count only when include_port is non-zero. */
int qvutil_sockaddr_cmp(const struct sockaddr *sa1, const struct sockaddr *sa2, int include_port);

/* ---- Name lookup ------------------------------------------------------ */

/* Lookup flags: the platform's own values, passed through to its resolver
 * (its POSIX declarations must be visible where these are used). */
#define QVUTIL_AI_PASSIVE AI_PASSIVE
#define QVUTIL_AI_CANONNAME AI_CANONNAME
#define QVUTIL_AI_NUMERICHOST AI_NUMERICHOST
#define QVUTIL_AI_NUMERICSERV AI_NUMERICSERV
#define QVUTIL_AI_ADDRCONFIG AI_ADDRCONFIG
/* Bit 31 of ai_flags marks a list this library built; never passed on. */
#define QVUTIL_AI_OWN_CHAIN (-2147483647 - 1)

/* Results besides 0 and the platform's EAI_ codes: an asynchronous lookup
 * that was cancelled, and (internally) a host that needs a real lookup. */
#define QVUTIL_EAI_CANCELED -90001
#define QVUTIL_EAI_NEEDS_LOOKUP -90002

/* getaddrinfo() that answers numeric hosts and host-less requests itself
 * and works around platform resolver quirks. 0 with a list in *res, which
 * the caller frees with qvutil_freeaddrinfo; else an EAI_ code. */
int qvutil_getaddrinfo(const char *nodename, const char *servname, const struct addrinfo *hints,
                       struct addrinfo **res);
/* Frees a list from qvutil_getaddrinfo or from the library's resolver
 * callbacks, whoever built it; NULL is ignored. */
void qvutil_freeaddrinfo(struct addrinfo *ai);
/* A text for a lookup result; static, never to be freed. */
const char *qvutil_gai_strerror(int err);

/* ---- Secure random numbers ------------------------------------------- */

/* Prepares the secure generator; 0. */
int qvutil_secure_rng_init(void);
/* Fills buf with n cryptographically strong random bytes. */
void qvutil_secure_rng_get_bytes(void *buf, size_t n);
/* Not supported here: the platform's generator needs no device; -1. */
int qvutil_secure_rng_set_urandom_device_file(char *fname);

/* ---- Time ------------------------------------------------------------- */

struct timeval;
struct tm;

/* A monotonic clock whose readings never decrease. */
struct qvutil_monotonic_timer;
/* Configuration flags: the precise clock instead of the coarse one, or the
 * adjusted wall clock. */
#define QV_MONOT_PRECISE 1
#define QV_MONOT_FALLBACK 2
/* A new, unconfigured timer (the caller frees it), or NULL. */
struct qvutil_monotonic_timer *qvutil_monotonic_timer_new(void);
/* Frees a timer; NULL is ignored. */
void qvutil_monotonic_timer_free(struct qvutil_monotonic_timer *timer);
/* Chooses the clock as flags say; 0. */
int qvutil_configure_monotonic_time(struct qvutil_monotonic_timer *timer, int flags);
/* Reads the clock into *tp; 0 or -1. */
int qvutil_gettime_monotonic(struct qvutil_monotonic_timer *timer, struct timeval *tp);

/* Writes an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") for tm, or for the
 * current time when tm is NULL, into date (datelen bytes, always
 * terminated). The length of the full text, or -1 when tm holds a weekday
 * outside 0-6 or a month outside 0-11. */
int qvutil_date_rfc1123(char *date, size_t datelen, const struct tm *tm);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_UTIL_H_INCLUDED_ */
