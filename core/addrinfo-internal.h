// The library's getaddrinfo: address lists it builds itself (numeric hosts,
// the resolver's answers), repairs of platform lists, AI_ADDRCONFIG
// emulation and the hooks through which the DNS resolver offers
// non-blocking lookups.
#ifndef CORVANE_CORE_ADDRINFO_INTERNAL_H_
#define CORVANE_CORE_ADDRINFO_INTERNAL_H_

#include <netdb.h>
#include <sys/socket.h>

#include "corvane/util.h"

struct qvdns_base;
struct gai_async_request;

// (result code, list or NULL, argument); the callee owns the list and
// frees it with qvutil_freeaddrinfo.
typedef void (*qvutil_getaddrinfo_cb)(int result, struct addrinfo *res, void *arg);
// The resolver's asynchronous lookup: its request handle, or NULL when the
// callback has already run.
typedef struct gai_async_request *(*qvutil_async_getaddrinfo_fn)(
    struct qvdns_base *dns_base, const char *nodename, const char *servname,
    const struct addrinfo *hints, qvutil_getaddrinfo_cb cb, void *arg);
typedef void (*qvutil_async_getaddrinfo_cancel_fn)(struct gai_async_request *req);

// Answers every request that needs no lookup (a numeric host, or no host).
// hints is adjusted in place (protocols inferred). 0 with a new list in
// *res; EAI_NONAME, EAI_FAMILY or EAI_MEMORY; or QVUTIL_EAI_NEEDS_LOOKUP
// with the service's port in *portnum when the host is a name.
int qvutil_getaddrinfo_common_(const char *nodename, const char *servname,
                               struct addrinfo *hints, struct addrinfo **res, int *portnum);
// A library-made list for one address: a TCP and a UDP entry when hints
// (required) name neither socket type nor protocol, else one entry. NULL
// when memory runs out.
struct addrinfo *qvutil_new_addrinfo_(const struct sockaddr *sa, socklen_t socklen,
                                      const struct addrinfo *hints);
// first with append linked after its last entry; append when first is NULL.
struct addrinfo *qvutil_addrinfo_append_(struct addrinfo *first, struct addrinfo *append);

// With QVUTIL_AI_ADDRCONFIG and no family: restricts the family to the only
// one this host has non-local addresses of (checked once per process).
void qvutil_adjust_hints_for_addrconfig_(struct addrinfo *hints);

// With a DNS base and a registered hook: the resolver's request handle (it
// calls cb later, or at once). Otherwise resolves now with
// qvutil_getaddrinfo, calls cb before returning and returns NULL.
struct gai_async_request *qvutil_getaddrinfo_async_(struct qvdns_base *dns_base,
                                                    const char *nodename, const char *servname,
                                                    const struct addrinfo *hints,
                                                    qvutil_getaddrinfo_cb cb, void *arg);
// Cancels through the hook; nothing without a hook or a request.
void qvutil_getaddrinfo_cancel_async_(struct gai_async_request *req);
// The first registration lasts for the process; later ones are ignored.
void qvutil_set_async_getaddrinfo_hook_(qvutil_async_getaddrinfo_fn fn);
void qvutil_set_async_getaddrinfo_cancel_hook_(qvutil_async_getaddrinfo_cancel_fn fn);

// ---- Helpers of the above, open to the tests ------------------------------

// Fills in the protocol from the socket type or the socket type from the
// protocol, whichever is missing, where one follows from the other.
void qvutil_getaddrinfo_infer_protocols(struct addrinfo *hints);
// A decimal service of 0-65535 written in full, else -1.
int qvutil_parse_numeric_servname(const char *servname);
// Repairs of platform lists, applied when the one-time probe finds the
// platform needs them. The first gives every IPv4/IPv6 entry the port and
// releases the other entries; the second splits entries without socket
// type and protocol into a TCP entry and a UDP copy (-1 when a copy cannot
// be allocated; the list stays whole and freeable).
void qvutil_apply_numeric_port_fix(int port, struct addrinfo **ai);
int qvutil_apply_socktype_protocol_fix(struct addrinfo *ai);

#endif
