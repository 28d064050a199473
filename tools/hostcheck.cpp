// The wildcard-aware host-name matcher. Host names are not normalised: a
// trailing dot is compared like any other byte.
#include "hostcheck.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "core/util-internal.h"

namespace {

bool same_letter(unsigned char a, unsigned char b)
{
    return QVUTIL_TOUPPER_(a) == QVUTIL_TOUPPER_(b);
}

const unsigned char *bytes_of(const char *text)
{
    return reinterpret_cast<const unsigned char *>(text);
}

// At most n bytes, ignoring case; a text that ends early must end in both.
bool parts_equal_nocase(const char *a, const char *b, size_t n)
{
    const unsigned char *x = bytes_of(a);
    const unsigned char *y = bytes_of(b);
    while (n > 0 && *x && *y && same_letter(*x, *y)) {
        ++x;
        ++y;
        --n;
    }
    return n == 0 || same_letter(*x, *y);
}

// Whole texts, ignoring case: equal only when both end at the same place.
bool texts_equal_nocase(const char *a, const char *b)
{
    return parts_equal_nocase(a, b, SIZE_MAX);
}

// The wildcard may stand only in the left-most label of a name of three or
// more labels, so that "*.com" cannot cover a whole top-level domain, and
// never in an internationalised label, whose encoded form a '*' would split.
bool wildcard_usable(const char *pattern, const char *star, const char *label_end)
{
    return label_end && std::strchr(label_end + 1, '.') && star < label_end &&
           !parts_equal_nocase(pattern, "xn--", 4);
}

bool wildcard_matches(const char *pattern, const char *star, const char *label_end, const char *hostname)
{
    const char *host_label_end = std::strchr(hostname, '.');
    if (!host_label_end || !texts_equal_nocase(label_end, host_label_end))
        return false;
    // The '*' stands for at least one character.
    if (host_label_end - hostname < label_end - pattern)
        return false;
    size_t prefix_len = static_cast<size_t>(star - pattern);
    size_t suffix_len = static_cast<size_t>(label_end - star - 1);
    return parts_equal_nocase(pattern, hostname, prefix_len) &&
           parts_equal_nocase(star + 1, host_label_end - suffix_len, suffix_len);
}

}  // namespace

int Curl_cert_hostcheck(const char *pattern, const char *hostname)
{
    if (!pattern || !*pattern || !hostname || !*hostname)
        return 0;
    if (texts_equal_nocase(pattern, hostname))
        return 1;
    const char *star = std::strchr(pattern, '*');
    const char *label_end = std::strchr(pattern, '.');
    if (!star || !wildcard_usable(pattern, star, label_end))
        return 0;
    // A numeric address names one host: "*.0.0.1" must not cover 127.0.0.1.
    hostcheck_address address;
    if (hostcheck_parse_address(hostname, &address))
        return 0;
    return wildcard_matches(pattern, star, label_end, hostname) ? 1 : 0;
}

int hostcheck_parse_address(const char *hostname, hostcheck_address *address)
{
    if (inet_pton(AF_INET, hostname, address->bytes) == 1) {
        address->len = 4;
        return 1;
    }
    size_t len = std::strlen(hostname);
    char unbracketed[INET6_ADDRSTRLEN];
    if (len > 2 && hostname[0] == '[' && hostname[len - 1] == ']' && len - 2 < sizeof(unbracketed)) {
        std::memcpy(unbracketed, hostname + 1, len - 2);
        unbracketed[len - 2] = '\0';
        hostname = unbracketed;
    }
    if (inet_pton(AF_INET6, hostname, address->bytes) == 1) {
        address->len = 16;
        return 1;
    }
    return 0;
}
