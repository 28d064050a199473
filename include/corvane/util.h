/*
 * Portable utilities: formatting, text, random numbers, and (in later
 * sections) sockets, addresses and name lookup.
 */
#ifndef CORVANE_UTIL_H_INCLUDED_
#define CORVANE_UTIL_H_INCLUDED_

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
