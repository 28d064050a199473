// The resolver's asynchronous getaddrinfo: one request runs an A and an
// AAAA lookup side by side and merges their answers, IPv4 first.
#ifndef CORVANE_DNS_GETADDRINFO_INTERNAL_H_
#define CORVANE_DNS_GETADDRINFO_INTERNAL_H_

#include <netdb.h>

#include <cstdint>

#include "core/addrinfo-internal.h"
#include "dns-internal.h"

struct gai_async_request;

// One family's lookup while it is pending; type is DNS_IPv4_A or
// DNS_IPv6_AAAA. The lookup's callback gets the slot and finds the
// request through owner.
struct gai_family_slot {
    qvdns_lookup *lookup;
    int type;
    gai_async_request *owner;
};

// Owned by the resolver from the start until the last family lookup has
// called back, whoever reported.
struct gai_async_request {
    qvdns_base *base;  // none once the base is gone
    gai_async_request *base_next;   // in base->gai_requests while base is set
    gai_async_request **base_prev;
    addrinfo hints;    // adjusted for AI_ADDRCONFIG
    qvutil_getaddrinfo_cb cb;  // cleared by the one report the caller gets
    void *arg;
    uint16_t port;  // host order
    gai_family_slot v4_slot;
    gai_family_slot v6_slot;
    char *canon_name;      // first CNAME target, with AI_CANONNAME
    addrinfo *held_result; // the list of the family that finished first
    event skew_timer;
    int32_t held_error;    // the error of the family that finished first
    unsigned canceled : 1;
    unsigned done : 1;     // no family lookup is pending any more
};

// Makes qvdns_getaddrinfo_async and its cancel the library's asynchronous
// lookup hooks; the first registration of the process stays.
void qvdns_getaddrinfo_hooks_register();

// The hosts entries named name that fit the family of hints, as a list of
// library-made entries with port: 0 with *res, or -1 when none fits (or
// memory runs out). Takes the base lock.
int getaddrinfo_hosts_lookup(qvdns_base *base, const char *name, const addrinfo *hints,
                             uint16_t port, addrinfo **res);
// A resolver error as a getaddrinfo result: 0 stays, a name that does not
// exist is EAI_NONAME, anything else EAI_FAIL.
int dns_err_to_gai_err(int err);

#endif
