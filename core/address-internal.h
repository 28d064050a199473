// Socket-address formatting and the address classes that decide which
// local addresses count as real connectivity.
#ifndef CORVANE_CORE_ADDRESS_INTERNAL_H_
#define CORVANE_CORE_ADDRESS_INTERNAL_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "corvane/util.h"

// "a.b.c.d:port" or "[v6]:port" (no scope) into out, which is returned;
// any other family, or an address that cannot be written, gives
// "<addr with socktype N>".
const char *qvutil_format_sockaddr_port_(const struct sockaddr *sa, char *out, size_t outlen);

// 1 for 127.0.0.0/8 or ::1, else 0.
int qvutil_sockaddr_is_loopback_(const struct sockaddr *sa);

// These three take the address as a host-order number.
constexpr bool qvutil_v4addr_is_localhost(uint32_t addr) { return (addr >> 24) == 127; }
constexpr bool qvutil_v4addr_is_linklocal(uint32_t addr) { return (addr & 0xffff0000u) == 0xa9fe0000u; }
constexpr bool qvutil_v4addr_is_class_d(uint32_t addr) { return (addr & 0xf0000000u) == 0xe0000000u; }

// 1 for an address that says nothing about outside connectivity:
// 0.0.0.0, loopback, link-local or multicast (network order).
int qvutil_v4addr_is_local_(const struct in_addr *in);
// The same for ::, ::1, fc00::/7, fe80::/10, fec0::/10 and ff00::/8.
int qvutil_v6addr_is_local_(const struct in6_addr *in);

#endif
