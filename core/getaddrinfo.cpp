// Name lookup front end: the numeric core, library-made address lists, the
// platform resolver with its two repairs, AI_ADDRCONFIG emulation, result
// texts and the asynchronous-lookup hooks.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "addrinfo-internal.h"
#include "address-internal.h"
#include "log-internal.h"
#include "mm-internal.h"
#include "socket-internal.h"

// Turns host and service names into addrinfo lists, either building them here or asking the
// platform's getaddrinfo. qvutil_getaddrinfo_common_ answers missing and numeric hosts without a
// lookup, while qvutil_getaddrinfo normally goes to the platform and patches its answers where a
// one-time probe found them lacking. Lists built here come from the memory hooks and carry
// QVUTIL_AI_OWN_CHAIN, by which qvutil_freeaddrinfo chooses how to release a list, so the two
// kinds must not be joined. The probe results, interface results and hooks are shared by the whole
// process.
static_assert((QVUTIL_AI_OWN_CHAIN & (AI_PASSIVE | AI_CANONNAME | AI_NUMERICHOST | AI_NUMERICSERV |
                                      AI_ADDRCONFIG)) == 0,
              "the library's list mark must not collide with a platform flag");

namespace {

// Set once, never reset and never locked: two threads racing through the
// first lookup both probe, with the same outcome.
struct ProbeResults {
    // While this is false the two fields below mean nothing. Read them through the qvutil_need_
    // functions, which probe first.
    bool probed;
    bool numeric_port_fix;
    bool socktype_protocol_fix;
};
ProbeResults probe_results;

// Filled by qvutil_check_interfaces and kept for the life of the process, so an address that
// appears later is not noticed. The two had_ flags are only raised, never lowered.
struct InterfaceResults {
    bool checked;
    bool had_ipv4;
    bool had_ipv6;
};
InterfaceResults interface_results;

qvutil_async_getaddrinfo_fn async_getaddrinfo_hook;
qvutil_async_getaddrinfo_cancel_fn async_getaddrinfo_cancel_hook;

// Connect targets for finding the source address the kernel would route
// from; a UDP connect sends nothing, so any routable addresses serve.
constexpr const char *kPublicIpv4Target = "8.8.8.8:53";
constexpr const char *kPublicIpv6Target = "[2001:4860:4860::8888]:53";

// ---- Library-made lists -----------------------------------------------------

// One block from the memory hooks: the record, then a copy of the address.
addrinfo *new_own_entry(const sockaddr *sa, socklen_t socklen, int socktype, int protocol)
{
    // The zeroed block leaves ai_next and ai_canonname null, which qvutil_freeaddrinfo needs to
    // end its walk and to skip the name.
    auto *ai = static_cast<addrinfo *>(event_mm_calloc_(1, sizeof(addrinfo) + socklen));
    if (!ai)
        return nullptr;
    // ai + 1 is the first byte past the record, where the extra socklen bytes begin.
    ai->ai_addr = reinterpret_cast<sockaddr *>(ai + 1);
    memcpy(ai->ai_addr, sa, socklen);
    ai->ai_addrlen = socklen;
    // Without this mark qvutil_freeaddrinfo would hand hook memory to the platform's freeaddrinfo.
    ai->ai_flags = QVUTIL_AI_OWN_CHAIN;
    ai->ai_family = sa->sa_family;
    ai->ai_socktype = socktype;
    ai->ai_protocol = protocol;
    return ai;
}

sockaddr_in make_sin(in_addr addr, int port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // Ports arrive in host order and within 0 to 65535, so the cast loses nothing: 80 is stored as
    // the bytes 0x00 0x50.
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr = addr;
    return sin;
}

sockaddr_in6 make_sin6(const in6_addr &addr, int port, unsigned scope)
{
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(static_cast<uint16_t>(port));
    sin6.sin6_addr = addr;
    sin6.sin6_scope_id = scope;
    return sin6;
}

// The type of sa fixes the length that is copied, so pass a full sockaddr_in or sockaddr_in6, not
// a generic sockaddr. The entry gets its own copy, so sa may be a temporary.
template <class SockAddr>
int single_address_list(const SockAddr &sa, const addrinfo *hints, addrinfo **res)
{
    *res = qvutil_new_addrinfo_(reinterpret_cast<const sockaddr *>(&sa), sizeof(sa), hints);
    return *res ? 0 : EAI_MEMORY;
}

// Without a host: the loopback addresses, or the wildcard ones for a
// passive (bind) request; IPv4 first.
int no_host_list(int port, const addrinfo *hints, addrinfo **res)
{
    bool passive = hints->ai_flags & QVUTIL_AI_PASSIVE;
    addrinfo *v6 = nullptr;
    addrinfo *v4 = nullptr;
    // AF_UNSPEC passes both family tests. If the hints name no socket type or protocol either, the
    // list has four entries: IPv4 TCP, IPv4 UDP, IPv6 TCP, IPv6 UDP.
    if (hints->ai_family != AF_INET) {
        sockaddr_in6 sin6 = make_sin6(passive ? in6addr_any : in6addr_loopback, port, 0);
        if (single_address_list(sin6, hints, &v6) != 0)
            return EAI_MEMORY;
    }
    if (hints->ai_family != AF_INET6) {
        in_addr addr;
        addr.s_addr = htonl(passive ? INADDR_ANY : INADDR_LOOPBACK);
        if (single_address_list(make_sin(addr, port), hints, &v4) != 0) {
            // *res is not set yet, so the IPv6 part would leak if it were not released here.
            if (v6)
                qvutil_freeaddrinfo(v6);
            return EAI_MEMORY;
        }
    }
    *res = qvutil_addrinfo_append_(v4, v6);
    return 0;
}

// ---- Services and protocols -------------------------------------------------

const char *qvutil_unparse_protoname(int proto)
{
    // The common protocols need no database lookup. The null for 0 makes getservbyname accept a
    // service under any protocol.
    switch (proto) {
    case 0: return nullptr;
    case IPPROTO_TCP: return "tcp";
    case IPPROTO_UDP: return "udp";
    case IPPROTO_SCTP: return "sctp";
    default: break;
    }
    // The name lies in static storage that a later getprotobynumber call may overwrite, so it must
    // be used at once.
    const protoent *ent = getprotobynumber(proto);
    return ent ? ent->p_name : nullptr;
}

int qvutil_parse_servname(const char *servname, const char *protocol, const addrinfo *hints)
{
    // A valid port number wins over the services database, and AI_NUMERICSERV rules the database
    // out altogether. The result is a port in host order, or -1.
    int n = qvutil_parse_numeric_servname(servname);
    if (n >= 0)
        return n;
    if (hints->ai_flags & QVUTIL_AI_NUMERICSERV)
        return -1;
    const servent *ent = getservbyname(servname, protocol);
    return ent ? ntohs(static_cast<uint16_t>(ent->s_port)) : -1;
}

// ---- The one-time probe of the platform resolver ----------------------------

bool qvutil_ai_find_by_protocol(const addrinfo *ai)
{
    // One entry with a protocol is enough. An empty list gives false.
    for (; ai; ai = ai->ai_next) {
        if (ai->ai_protocol != 0)
            return true;
    }
    return false;
}

// Asks for a numeric host only, so no lookup goes on the network.
void qvutil_probe_getaddrinfo_fixes()
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = QVUTIL_AI_NUMERICHOST | QVUTIL_AI_NUMERICSERV;
    addrinfo *with_port = nullptr;
    addrinfo *bare = nullptr;
    addrinfo *stream = nullptr;
    // The first two calls leave the socket type open and the third names SOCK_STREAM. If port 80
    // fails in the first call but works in the third, the missing type was the cause.
    int r_port = getaddrinfo("1.2.3.4", "80", &hints, &with_port);
    int r_bare = getaddrinfo("1.2.3.4", nullptr, &hints, &bare);
    hints.ai_socktype = SOCK_STREAM;
    int r_stream = getaddrinfo("1.2.3.4", "80", &hints, &stream);

    // Some resolvers refuse a numeric service unless a socket type is named.
    probe_results.numeric_port_fix = r_stream == 0 && r_port != 0;
    // Some leave the protocol of every entry at 0.
    probe_results.socktype_protocol_fix = (r_stream == 0 && !qvutil_ai_find_by_protocol(stream)) ||
                                          (r_bare == 0 && !qvutil_ai_find_by_protocol(bare));
    addrinfo *lists[] = {with_port, bare, stream};
    for (addrinfo *list : lists) {
        if (list)
            freeaddrinfo(list);
    }
    probe_results.probed = true;
}

bool qvutil_need_numeric_port_fix()
{
    if (!probe_results.probed)
        qvutil_probe_getaddrinfo_fixes();
    return probe_results.numeric_port_fix;
}

bool qvutil_need_socktype_protocol_fix()
{
    if (!probe_results.probed)
        qvutil_probe_getaddrinfo_fixes();
    return probe_results.socktype_protocol_fix;
}

// A copy spliced into a platform-made list is released later by the
// platform's freeaddrinfo, which (glibc, and the BSD-derived resolvers)
// calls free() on each entry and on its ai_canonname. So the copy is one
// block from the platform's malloc, record and address together as the
// platform makes them, and never from the memory hooks; and it has no
// canonical name of its own, since sharing the original's would free it
// twice. Only the first entry of a list carries that name anyway.
addrinfo *platform_freeable_copy(const addrinfo *ai)
{
    auto *copy = static_cast<addrinfo *>(malloc(sizeof(addrinfo) + ai->ai_addrlen));
    if (!copy)
        return nullptr;
    *copy = *ai;
    // The struct assignment also copied the original's pointers. ai_addr must now point at the
    // copy's own bytes, and the caller still has to set ai_next.
    copy->ai_addr = reinterpret_cast<sockaddr *>(copy + 1);
    memcpy(copy->ai_addr, ai->ai_addr, ai->ai_addrlen);
    copy->ai_canonname = nullptr;
    return copy;
}

// ---- Interfaces, for AI_ADDRCONFIG ------------------------------------------

void qvutil_found_ifaddr(const sockaddr *sa)
{
    // Addresses that the local tests accept, and those of other families, leave the flags as they
    // are.
    if (sa->sa_family == AF_INET) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(sa);
        if (!qvutil_v4addr_is_local_(&sin->sin_addr))
            interface_results.had_ipv4 = true;
    } else if (sa->sa_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        if (!qvutil_v6addr_is_local_(&sin6->sin6_addr))
            interface_results.had_ipv6 = true;
    }
}

int qvutil_check_ifaddrs()
{
    ifaddrs *list = nullptr;
    // The -1 sends qvutil_check_interfaces to its fallback. A list that was read but held no
    // usable address still returns 0 and does not.
    if (getifaddrs(&list) < 0) {
        event_warn("Unable to call getifaddrs()");
        return -1;
    }
    for (const ifaddrs *i = list; i; i = i->ifa_next) {
        // getifaddrs may report an interface that has no address, with ifa_addr null.
        if (i->ifa_addr)
            qvutil_found_ifaddr(i->ifa_addr);
    }
    freeifaddrs(list);
    return 0;
}

// The local address the kernel picks for a UDP socket connected to target.
void found_route_source(const char *target)
{
    sockaddr_storage ss;
    int len = sizeof(ss);
    // len goes in as the size of the buffer and is used below as the address length for connect.
    int parsed = qvutil_parse_sockaddr_port(target, reinterpret_cast<sockaddr *>(&ss), &len);
    QV_ASSERT(parsed == 0);
    qvutil_socket_t fd = qvutil_socket_(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // If no socket of this family can be made, its flag simply stays unset.
    if (fd < 0)
        return;
    sockaddr_storage local;
    socklen_t local_len = sizeof(local);
    // connect makes the kernel choose a route and with it a source address, which getsockname then
    // reads. Without a route connect fails and no flag is raised.
    if (connect(fd, reinterpret_cast<sockaddr *>(&ss), static_cast<socklen_t>(len)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_len) == 0)
        qvutil_found_ifaddr(reinterpret_cast<sockaddr *>(&local));
    close(fd);
}

void qvutil_check_interfaces()
{
    // Marked first: a failed check is not retried.
    if (interface_results.checked)
        return;
    interface_results.checked = true;
    if (qvutil_check_ifaddrs() == 0)
        return;
    found_route_source(kPublicIpv4Target);
    found_route_source(kPublicIpv6Target);
}

}  // namespace

// ---- Lists ------------------------------------------------------------------

struct addrinfo *qvutil_new_addrinfo_(const struct sockaddr *sa, socklen_t socklen,
                                      const struct addrinfo *hints)
{
    QV_ASSERT(hints);
    // Naming either field is enough to get a single entry. With both at 0 the caller gets two for
    // the same address, TCP first and UDP after it.
    if (hints->ai_socktype != 0 || hints->ai_protocol != 0)
        return new_own_entry(sa, socklen, hints->ai_socktype, hints->ai_protocol);
    addrinfo *tcp = new_own_entry(sa, socklen, SOCK_STREAM, IPPROTO_TCP);
    if (!tcp)
        return nullptr;
    addrinfo *udp = new_own_entry(sa, socklen, SOCK_DGRAM, IPPROTO_UDP);
    if (!udp) {
        qvutil_freeaddrinfo(tcp);
        return nullptr;
    }
    tcp->ai_next = udp;
    return tcp;
}

struct addrinfo *qvutil_addrinfo_append_(struct addrinfo *first, struct addrinfo *append)
{
    // An absent first part is allowed, as when no_host_list builds only the IPv6 part. Otherwise
    // the entries of append become part of first, and freeing first releases both.
    if (!first)
        return append;
    addrinfo *last = first;
    while (last->ai_next)
        last = last->ai_next;
    last->ai_next = append;
    return first;
}

extern "C" void qvutil_freeaddrinfo(struct addrinfo *ai)
{
    if (!ai)
        return;
    // The head alone decides for the whole chain.
    if (!(ai->ai_flags & QVUTIL_AI_OWN_CHAIN)) {
        freeaddrinfo(ai);
        return;
    }
    while (ai) {
        // next must be read before the entry is released. ai_addr gets no free of its own because
        // it lies inside the entry's block.
        addrinfo *next = ai->ai_next;
        if (ai->ai_canonname)
            event_mm_free_(ai->ai_canonname);
        event_mm_free_(ai);
        ai = next;
    }
}

// ---- Lookups ----------------------------------------------------------------

void qvutil_getaddrinfo_infer_protocols(struct addrinfo *hints)
{
    // Fills whichever field is 0 from the other: SOCK_STREAM gives IPPROTO_TCP, and IPPROTO_SCTP
    // gives SOCK_STREAM. Nothing changes if both are 0, both are set, or the known one has no
    // match here, such as SOCK_RAW.
    if (hints->ai_protocol == 0 && hints->ai_socktype != 0) {
        if (hints->ai_socktype == SOCK_DGRAM)
            hints->ai_protocol = IPPROTO_UDP;
        else if (hints->ai_socktype == SOCK_STREAM)
            hints->ai_protocol = IPPROTO_TCP;
    } else if (hints->ai_socktype == 0 && hints->ai_protocol != 0) {
        if (hints->ai_protocol == IPPROTO_UDP)
            hints->ai_socktype = SOCK_DGRAM;
        else if (hints->ai_protocol == IPPROTO_TCP || hints->ai_protocol == IPPROTO_SCTP)
            hints->ai_socktype = SOCK_STREAM;
    }
}

int qvutil_parse_numeric_servname(const char *servname)
{
    char *end = nullptr;
    long n = strtol(servname, &end, 10);
    // The whole text must be a number in range: "80" gives 80, but "80x" leaves end at the x and
    // gives -1. The empty string needs its own test, because strtol returns 0 for it with end on
    // the terminator. Too many digits saturate at LONG_MAX and fail the range test.
    if (servname[0] != '\0' && *end == '\0' && n >= 0 && n <= 65535)
        return static_cast<int>(n);
    return -1;
}

int qvutil_getaddrinfo_common_(const char *nodename, const char *servname,
                               struct addrinfo *hints, struct addrinfo **res, int *portnum)
{
    // The result is 0 with a list in *res, an EAI_ code, or QVUTIL_EAI_NEEDS_LOOKUP when the host
    // is a name that has to be resolved.
    if (!nodename && !servname)
        return EAI_NONAME;
    int family = hints->ai_family;
    if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)
        return EAI_FAMILY;

    // This changes the caller's hints, which keep the inferred values after the return. It must
    // come before the service is parsed: SOCK_DGRAM alone then searches for the service under
    // "udp".
    qvutil_getaddrinfo_infer_protocols(hints);
    const char *protocol = qvutil_unparse_protoname(hints->ai_protocol);
    int port = 0;
    if (servname && (port = qvutil_parse_servname(servname, protocol, hints)) < 0)
        return EAI_NONAME;
    if (!nodename)
        return no_host_list(port, hints, res);

    if (family == AF_INET6 || family == AF_UNSPEC) {
        in6_addr addr6;
        unsigned scope;
        // The family in the hints limits which forms are tried, so "::1" with AF_INET skips this
        // block and is not taken as a literal.
        if (qvutil_inet_pton_scope(AF_INET6, nodename, &addr6, &scope) == 1)
            return single_address_list(make_sin6(addr6, port, scope), hints, res);
    }
    if (family == AF_INET || family == AF_UNSPEC) {
        in_addr addr4;
        if (qvutil_inet_pton(AF_INET, nodename, &addr4) == 1)
            return single_address_list(make_sin(addr4, port), hints, res);
    }
    if (hints->ai_flags & QVUTIL_AI_NUMERICHOST)
        return EAI_NONAME;
    // Only this path reports the port, for the caller to put into the addresses it looks up.
    if (portnum)
        *portnum = port;
    return QVUTIL_EAI_NEEDS_LOOKUP;
}

void qvutil_apply_numeric_port_fix(int port, struct addrinfo **ai)
{
    // link is the pointer that leads to the current entry, either *ai or the ai_next before it, so
    // removing the first entry needs no special case. After a removal link stays where it is,
    // since *link already names the following entry.
    addrinfo **link = ai;
    while (addrinfo *entry = *link) {
        if (entry->ai_family == AF_INET) {
            reinterpret_cast<sockaddr_in *>(entry->ai_addr)->sin_port = htons(static_cast<uint16_t>(port));
            link = &entry->ai_next;
        } else if (entry->ai_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6 *>(entry->ai_addr)->sin6_port = htons(static_cast<uint16_t>(port));
            link = &entry->ai_next;
        } else {
            // The platform frees whole chains: cut the entry off first, or
            // the rest of the list would go with it.
            *link = entry->ai_next;
            entry->ai_next = nullptr;
            freeaddrinfo(entry);
        }
    }
}

int qvutil_apply_socktype_protocol_fix(struct addrinfo *ai)
{
    for (; ai; ai = ai->ai_next) {
        qvutil_getaddrinfo_infer_protocols(ai);
        if (ai->ai_socktype != 0 || ai->ai_protocol != 0)
            continue;
        addrinfo *udp = platform_freeable_copy(ai);
        // The list is still properly linked at this point, so the caller can release it as a
        // whole.
        if (!udp)
            return -1;
        ai->ai_socktype = SOCK_STREAM;
        ai->ai_protocol = IPPROTO_TCP;
        udp->ai_socktype = SOCK_DGRAM;
        udp->ai_protocol = IPPROTO_UDP;
        // From A -> B, A becomes the TCP entry and the list reads A, UDP copy of A, B. Moving ai
        // to the copy makes the loop go on with B.
        udp->ai_next = ai->ai_next;
        ai->ai_next = udp;
        ai = udp;
    }
    return 0;
}

extern "C" int qvutil_getaddrinfo(const char *nodename, const char *servname,
                                  const struct addrinfo *hints_in, struct addrinfo **res)
{
    // Only the four request fields: some resolvers refuse hints whose
    // address, name or next pointers are set.
    addrinfo hints{};
    if (hints_in) {
        hints.ai_flags = hints_in->ai_flags;
        hints.ai_family = hints_in->ai_family;
        hints.ai_socktype = hints_in->ai_socktype;
        hints.ai_protocol = hints_in->ai_protocol;
    }

    int port = -1;
    // The order of the tests matters: the probe runs only for a service without a socket type, and
    // port is parsed only if the fix is needed. A name such as "http" gives -1 and goes to the
    // platform unchanged.
    bool numeric_port_fix = servname && hints.ai_socktype == 0 && qvutil_need_numeric_port_fix() &&
                            (port = qvutil_parse_numeric_servname(servname)) >= 0;
    if (numeric_port_fix) {
        // With the service withheld the platform would have neither a host nor a service to work
        // on, so this list is built here.
        if (!nodename)
            return qvutil_getaddrinfo_common_(nullptr, servname, &hints, res, &port);
        servname = nullptr;  // the port is set on the answers instead
    }
    if (qvutil_need_socktype_protocol_fix())
        qvutil_getaddrinfo_infer_protocols(&hints);

    // The platform could reject the library's mark as an unknown flag, or copy it into its
    // entries, which qvutil_freeaddrinfo would then release as hook memory.
    hints.ai_flags &= ~QVUTIL_AI_OWN_CHAIN;
    int err = getaddrinfo(nodename, servname, &hints, res);
    if (err != 0)
        return err;
    if (numeric_port_fix)
        qvutil_apply_numeric_port_fix(port, res);
    if (qvutil_need_socktype_protocol_fix() && qvutil_apply_socktype_protocol_fix(*res) < 0) {
        // The list is unmarked, so this ends in the platform's freeaddrinfo, which also takes the
        // copies spliced in before the failure.
        qvutil_freeaddrinfo(*res);
        *res = nullptr;
        return EAI_MEMORY;
    }
    return 0;
}

void qvutil_adjust_hints_for_addrconfig_(struct addrinfo *hints)
{
    // Only an open family is narrowed; one named by the caller is kept.
    if (!(hints->ai_flags & QVUTIL_AI_ADDRCONFIG) || hints->ai_family != AF_UNSPEC)
        return;
    qvutil_check_interfaces();
    // If both kinds of address were seen, or neither, the family stays AF_UNSPEC and both are
    // looked up.
    if (interface_results.had_ipv4 && !interface_results.had_ipv6)
        hints->ai_family = AF_INET;
    else if (interface_results.had_ipv6 && !interface_results.had_ipv4)
        hints->ai_family = AF_INET6;
}

// ---- Result texts -----------------------------------------------------------

extern "C" const char *qvutil_gai_strerror(int err)
{
    struct Text {
        int code;
        const char *text;
    };
    // The table is searched before gai_strerror is asked because QVUTIL_EAI_CANCELED is the
    // library's own code. The guarded entries exist only where the platform defines them.
    static constexpr Text kTexts[] = {
        {0, "No error"},
#ifdef EAI_ADDRFAMILY
        {EAI_ADDRFAMILY, "address family for nodename not supported"},
#endif
        {EAI_AGAIN, "temporary failure in name resolution"},
        {EAI_BADFLAGS, "invalid value for ai_flags"},
        {EAI_FAIL, "non-recoverable failure in name resolution"},
        {EAI_FAMILY, "ai_family not supported"},
        {EAI_MEMORY, "memory allocation failure"},
#ifdef EAI_NODATA
        {EAI_NODATA, "no address associated with nodename"},
#endif
        {EAI_NONAME, "nodename nor servname provided, or not known"},
        {EAI_SERVICE, "servname not supported for ai_socktype"},
        {EAI_SOCKTYPE, "ai_socktype not supported"},
        {EAI_SYSTEM, "system error"},
        {QVUTIL_EAI_CANCELED, "Request canceled"},
    };
    for (const Text &t : kTexts) {
        if (t.code == err)
            return t.text;
    }
    return gai_strerror(err);
}

// ---- Asynchronous lookups ---------------------------------------------------

struct gai_async_request *qvutil_getaddrinfo_async_(struct qvdns_base *dns_base,
                                                    const char *nodename, const char *servname,
                                                    const struct addrinfo *hints,
                                                    qvutil_getaddrinfo_cb cb, void *arg)
{
    if (dns_base && async_getaddrinfo_hook)
        return async_getaddrinfo_hook(dns_base, nodename, servname, hints, cb, arg);
    addrinfo *ai = nullptr;
    int err = qvutil_getaddrinfo(nodename, servname, hints, &ai);
    // This path blocks and calls cb before returning, so a caller must have its state ready
    // beforehand. cb receives the list and has to release it with qvutil_freeaddrinfo. The null
    // return means that nothing is left to cancel.
    cb(err, err == 0 ? ai : nullptr, arg);
    return nullptr;
}

void qvutil_getaddrinfo_cancel_async_(struct gai_async_request *req)
{
    // A null request is what the blocking path returns, so cancelling it does nothing.
    if (req && async_getaddrinfo_cancel_hook)
        async_getaddrinfo_cancel_hook(req);
}

void qvutil_set_async_getaddrinfo_hook_(qvutil_async_getaddrinfo_fn fn)
{
    // The first hook set stays for good, and later calls are ignored without a report.
    if (!async_getaddrinfo_hook)
        async_getaddrinfo_hook = fn;
}

void qvutil_set_async_getaddrinfo_cancel_hook_(qvutil_async_getaddrinfo_cancel_fn fn)
{
    // This follows the same rule but is stored apart, so setting the lookup hook alone leaves
    // cancelling without effect.
    if (!async_getaddrinfo_cancel_hook)
        async_getaddrinfo_cancel_hook = fn;
}
