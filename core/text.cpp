// Bounded formatting and locale-independent text helpers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util-internal.h"

extern "C" int qvutil_vsnprintf(char *buf, size_t buflen, const char *format, va_list ap)
{
    // A zero size leaves no room for the terminator and would make the index below wrap round.
    if (buflen == 0)
        return 0;
    int r = vsnprintf(buf, buflen, format, ap);
    buf[buflen - 1] = '\0';
    // This is the untruncated length: "hello" with buflen 4 stores "hel" and returns 5, so a
    // result of buflen or more means truncation.
    return r;
}

extern "C" int qvutil_snprintf(char *buf, size_t buflen, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int r = qvutil_vsnprintf(buf, buflen, format, ap);
    va_end(ap);
    return r;
}

extern "C" int qvutil_ascii_strncasecmp(const char *s1, const char *s2, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        unsigned char c1 = QVUTIL_TOLOWER_(static_cast<unsigned char>(s1[i]));
        unsigned char c2 = QVUTIL_TOLOWER_(static_cast<unsigned char>(s2[i]));
        if (c1 < c2)
            return -1;
        if (c1 > c2)
            return 1;
        // Both strings end here, since the bytes are equal; reading on would pass their
        // terminators.
        if (c1 == '\0')
            return 0;
    }
    return 0;
}

extern "C" int qvutil_ascii_strcasecmp(const char *s1, const char *s2)
{
    return qvutil_ascii_strncasecmp(s1, s2, SIZE_MAX);
}

void qvutil_trim_trailing_blanks_(char *s)
{
    if (!s)
        return;
    char *end = s + strlen(s);
    // The end > s test stops an all-blank string at its first byte, leaving it empty.
    while (end > s && (end[-1] == ' ' || end[-1] == '\t'))
        *--end = '\0';
}

int qvutil_hex_char_to_int_(char c)
{
    auto u = static_cast<unsigned char>(c);
    if (QVUTIL_ISDIGIT_(u))
        return u - '0';
    // For example, 'c' gives 99 - 97 + 10 = 12.
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

long long qvutil_strtoll(const char *s, char **endptr, int base)
{
    return strtoll(s, endptr, base);
}
