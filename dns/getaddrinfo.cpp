// The resolver's getaddrinfo that does not block: numeric hosts, host-less
// requests and hosts entries answer before the call returns; other names
// run an A and an AAAA lookup side by side, merged IPv4 first, and a skew
// timer stops waiting for the slower family once the faster one is done.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <initializer_list>

#include "core/mm-internal.h"
#include "getaddrinfo-internal.h"

namespace {

// Tells the slots apart by address, so slot must point into req itself and not at a copy of the
// slot.
gai_family_slot *other_slot(gai_async_request *req, const gai_family_slot *slot)
{
    return slot == &req->v4_slot ? &req->v6_slot : &req->v4_slot;
}

// The base goes away with its lock when a lookup reports the shutdown.
void *request_lock(const gai_async_request *req)
{
    // gai_requests_detach clears base; from then on this returns a null lock instead of reaching
    // into a base that is going away.
    return req->base ? req->base->lock : nullptr;
}

// The first nonzero error wins. family_failed passes the later family's error first, so a held
// EAI_FAIL followed by EAI_NONAME is reported as EAI_NONAME.
int gai_err_merge(int a, int b)
{
    return a ? a : b;
}

// The caller hears exactly once: the callback is forgotten before it runs,
// so no later family result can reach it again.
void gai_async_report(gai_async_request *req, int result, addrinfo *list)
{
    qvutil_getaddrinfo_cb cb = req->cb;
    req->cb = nullptr;
    // arg is read from the request here, which is why callers free the request after the report
    // and not before it.
    cb(result, list, req->arg);
}

// The held list leaves the request with the report that hands it over, so
// freeing the request cannot free the caller's list.
addrinfo *take_held_result(gai_async_request *req)
{
    addrinfo *list = req->held_result;
    req->held_result = nullptr;
    return list;
}

// Moves the name to the first entry of list. Clearing the field keeps gai_async_request_free from
// freeing a name the caller now holds; without a list the name stays in the request and is freed
// there.
void gai_async_attach_canonname(gai_async_request *req, addrinfo *list)
{
    if (req->canon_name && list) {
        list->ai_canonname = req->canon_name;
        req->canon_name = nullptr;
    }
}

// Lock held.
void gai_request_link(gai_async_request *req)
{
    qvdns_base *base = req->base;
    req->base_next = base->gai_requests;
    if (req->base_next)
        req->base_next->base_prev = &req->base_next;
    base->gai_requests = req;
    // base_prev holds the address of the pointer that leads to this request: base->gai_requests
    // for the head, the predecessor's base_next for the others. Unlinking therefore needs neither
    // a walk nor a special case for the head.
    req->base_prev = &base->gai_requests;
}

// Lock held.
void gai_request_unlink(gai_async_request *req)
{
    // An empty base_prev marks a request that is not linked, so a second unlink does nothing.
    // gai_requests_detach relies on this when it unlinks a request and then frees it.
    if (!req->base_prev)
        return;
    if (req->base_next)
        req->base_next->base_prev = req->base_prev;
    *req->base_prev = req->base_next;
    req->base_prev = nullptr;
}

// Ends the request. Both slots are part of this memory and serve as callback arguments, so no
// family lookup may still be due to call back. A held list or canonical name that was never handed
// over is freed too.
void gai_async_request_free(gai_async_request *req)
{
    {
        qv::LockGuard guard(request_lock(req));
        gai_request_unlink(req);
    }
    if (req->held_result)
        qvutil_freeaddrinfo(req->held_result);
    event_mm_free_(req->canon_name);
    // The timer's event is a member of the request, so it has to leave the loop before the memory
    // is freed.
    event_del(&req->skew_timer);
    event_mm_free_(req);
}

// Without a base (it is being destroyed) the other family's shutdown
// result completes the request instead.
void gai_async_skew_timer_arm(qvdns_base *base, gai_async_request *req)
{
    if (base)
        event_add(&req->skew_timer, &base->family_skew_wait);
}

// Every address of one family's answer as list entries with the port; none
// when memory runs out (nothing is left over then).
addrinfo *addresses_to_list(const gai_async_request *req, int type, int count,
                            const void *addresses)
{
    // The addresses lie back to back in network order, 4 bytes each for IPv4 and 16 for IPv6. A
    // count of 0 also returns null, which family_succeeded would take for a memory failure; the
    // lookup callback turns that case into EAI_NODATA beforehand.
    addrinfo *list = nullptr;
    const auto *bytes = static_cast<const uint8_t *>(addresses);
    for (int i = 0; i < count; i++) {
        sockaddr_storage ss{};
        socklen_t len;
        if (type == DNS_IPv4_A) {
            auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
            sin->sin_family = AF_INET;
            sin->sin_port = htons(req->port);
            // The third IPv4 address, i = 2, is read from bytes 8 to 11.
            memcpy(&sin->sin_addr, bytes + 4 * i, 4);
            len = sizeof(sockaddr_in);
        } else {
            auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons(req->port);
            memcpy(&sin6->sin6_addr, bytes + 16 * i, 16);
            len = sizeof(sockaddr_in6);
        }
        addrinfo *ai = qvutil_new_addrinfo_(reinterpret_cast<sockaddr *>(&ss), len, &req->hints);
        if (!ai) {
            if (list)
                qvutil_freeaddrinfo(list);
            return nullptr;
        }
        list = qvutil_addrinfo_append_(list, ai);
    }
    return list;
}

// A family that failed: hold the error while the other is pending, else
// report the outcome of both.
void family_failed(gai_async_request *req, int result, int err, bool canceled, bool other_pending)
{
    if (other_pending) {
        if (result != QVDNS_E_SHUTDOWN)
            gai_async_skew_timer_arm(req->base, req);
        // err is nonzero here, so the skew timer can report it as it stands if the other family
        // stays silent, and gai_err_merge can use it if that family fails too.
        req->held_error = err;
        return;
    }
    // Cancellation outranks addresses already held: the list stays in the request and is freed
    // with it.
    if (canceled) {
        gai_async_report(req, QVUTIL_EAI_CANCELED, nullptr);
    } else if (req->held_result) {
        // One family's addresses are enough for success; the error of the family that failed is
        // dropped.
        addrinfo *list = take_held_result(req);
        gai_async_attach_canonname(req, list);
        gai_async_report(req, 0, list);
    } else {
        gai_async_report(req, gai_err_merge(err, req->held_error), nullptr);
    }
    gai_async_request_free(req);
}

// A family with addresses: hold them while the other is pending, else
// report both lists merged, IPv4 first.
void family_succeeded(gai_async_request *req, gai_family_slot *slot, int count,
                      const void *addresses, bool other_pending)
{
    // The family comes from the slot, not from the callback's type argument, which is 0 for a
    // failed lookup.
    addrinfo *list = addresses_to_list(req, slot->type, count, addresses);
    if (!list) {
        gai_family_slot *other = other_slot(req, slot);
        if (other_pending)
            qvdns_cancel_request(req->base, other->lookup);
        // With the other lookup pending, the request must outlive this report: the cancelled
        // lookup still calls back with its slot, finds canceled unset and frees the request then.
        gai_async_report(req, EAI_MEMORY, nullptr);
        if (!other_pending)
            gai_async_request_free(req);
        return;
    }
    if (other_pending) {
        gai_async_skew_timer_arm(req->base, req);
        req->held_result = list;
        return;
    }
    // Null when the other family failed or was never started. If IPv6 came first, its held list
    // goes behind the new IPv4 one; if IPv4 came first, the new IPv6 list goes behind the held
    // one.
    addrinfo *held = take_held_result(req);
    list = slot->type == DNS_IPv4_A ? qvutil_addrinfo_append_(list, held)
                                    : qvutil_addrinfo_append_(held, list);
    gai_async_attach_canonname(req, list);
    gai_async_report(req, 0, list);
    gai_async_request_free(req);
}

// Runs for either family with its slot as arg. It settles under the lock whether the other family
// is still out, then reports, holds the result or stays quiet. Whichever callback finds no other
// lookup pending also sees to it that the request is freed.
void qvdns_getaddrinfo_gotresolve(int result, char type, int count, int ttl, void *addresses,
                                  void *arg)
{
    (void)type;
    (void)ttl;
    auto *slot = static_cast<gai_family_slot *>(arg);
    QV_ASSERT(slot->type == DNS_IPv4_A || slot->type == DNS_IPv6_AAAA);
    gai_async_request *req = slot->owner;
    gai_family_slot *other = other_slot(req, slot);

    bool canceled, other_pending;
    {
        qv::LockGuard guard(request_lock(req));
        // A family that was never started has no lookup either, so a request for one family
        // completes on its first callback.
        other_pending = other->lookup != nullptr;
        if (result != QVDNS_E_SHUTDOWN && !other_pending)
            req->done = 1;
        // Set by qvdns_getaddrinfo_async_cancel alone. A cancelled lookup with this flag clear was
        // therefore stopped from within, by the skew timer or after a memory failure, and the
        // caller has its report already.
        canceled = req->canceled;
        slot->lookup = nullptr;
    }

    if (result == QVDNS_E_CANCELED && !canceled) {
        // The skew timer gave up on this family and has reported already.
        if (!other_pending)
            gai_async_request_free(req);
        return;
    }
    // The report can also precede an ordinary result, so the addresses are ignored and just the
    // request's lifetime is looked after.
    if (!req->cb) {
        if (!other_pending)
            gai_async_request_free(req);
        return;
    }
    int err = 0;
    if (result != QVDNS_E_OK)
        err = dns_err_to_gai_err(result);
    else if (count == 0)
        err = EAI_NODATA;

    if (err) {
        family_failed(req, result, err, canceled, other_pending);
    } else if (canceled) {
        // Addresses that arrive after a cancel are dropped. While the other family is pending
        // nothing is reported, as its callback will deliver QVUTIL_EAI_CANCELED.
        if (!other_pending) {
            gai_async_report(req, QVUTIL_EAI_CANCELED, nullptr);
            gai_async_request_free(req);
        }
    } else {
        family_succeeded(req, slot, count, addresses, other_pending);
    }
}

// Fires when the second family has not finished within family_skew_wait of the first. It cancels
// the straggler and reports what the first family left: its addresses, or else its error.
void qvdns_getaddrinfo_timeout_cb(qvutil_socket_t, short, void *arg)
{
    auto *req = static_cast<gai_async_request *>(arg);
    int cancelled = 0;
    {
        qv::LockGuard guard(request_lock(req));
        for (gai_family_slot *slot : {&req->v4_slot, &req->v6_slot}) {
            if (slot->lookup) {
                qvdns_cancel_request(req->base, slot->lookup);
                cancelled++;
            }
        }
    }
    // The timer is armed when one family has finished, so at most one lookup can still be pending.
    QV_ASSERT(cancelled < 2);
    if (req->held_result) {
        addrinfo *list = take_held_result(req);
        gai_async_attach_canonname(req, list);
        gai_async_report(req, 0, list);
    } else {
        gai_async_report(req, req->held_error ? req->held_error : EAI_AGAIN, nullptr);
    }
    // Otherwise the cancelled family's callback frees it.
    if (!cancelled)
        gai_async_request_free(req);
}

// Starts one family's lookup into slot: whether it started. Lock held.
bool family_lookup_start(gai_async_request *req, gai_family_slot *slot, const char *name)
{
    const bool v4 = slot->type == DNS_IPv4_A;
    qvdns_log_msg(QV_LOG_DEBUG, v4 ? "Sending request for %s on ipv4 as %p"
                                   : "Sending request for %s on ipv6 as %p",
                  name, static_cast<void *>(slot));
    qvdns_lookup *lookup =
        v4 ? qvdns_base_lookup_ipv4(req->base, name, 0, qvdns_getaddrinfo_gotresolve, slot)
           : qvdns_base_lookup_ipv6(req->base, name, 0, qvdns_getaddrinfo_gotresolve, slot);
    slot->lookup = lookup;
    // Both families' requests point at the same canon_name field inside req, one more reason why
    // req must outlive its lookups.
    if (lookup && (req->hints.ai_flags & QVUTIL_AI_CANONNAME) && lookup->current_req)
        lookup->current_req->canon_name_out = &req->canon_name;
    return lookup != nullptr;
}

gai_async_request *gai_async_request_new(qvdns_base *base, const addrinfo &hints, uint16_t port,
                                         qvutil_getaddrinfo_cb cb, void *arg)
{
    auto *req = mm_calloc_record<gai_async_request>();
    if (!req)
        return nullptr;
    req->base = base;
    req->hints = hints;
    req->port = port;
    req->cb = cb;
    req->arg = arg;
    // The slots carry a pointer back to req, and their addresses are given to the lookups, so the
    // request must not be moved or copied once set up.
    req->v4_slot = {nullptr, DNS_IPv4_A, req};
    req->v6_slot = {nullptr, DNS_IPv6_AAAA, req};
    // Before any lookup starts, so every family result finds it ready.
    event_assign(&req->skew_timer, base->loop, -1, 0, qvdns_getaddrinfo_timeout_cb, req);
    return req;
}

// Just the two opposite pairs conflict: with AF_UNSPEC wanted, entries of either family fit.
bool family_conflicts(int entry_family, int wanted)
{
    return (entry_family == AF_INET && wanted == AF_INET6) ||
           (entry_family == AF_INET6 && wanted == AF_INET);
}

}  // namespace

int dns_err_to_gai_err(int err)
{
    if (err == QVDNS_E_OK)
        return 0;
    return err == QVDNS_E_NO_NAME ? EAI_NONAME : EAI_FAIL;
}

int getaddrinfo_hosts_lookup(qvdns_base *base, const char *name, const addrinfo *hints,
                             uint16_t port, addrinfo **res)
{
    qv::LockGuard guard(base->lock);
    addrinfo *list = nullptr;
    for (hosts_record *e = hosts_record_next(base, name, nullptr); e;
         e = hosts_record_next(base, name, e)) {
        if (family_conflicts(e->addr.sa.sa_family, hints->ai_family))
            continue;
        sockaddr_storage ss{};
        // Works on a copy, so setting the port leaves the shared hosts record unchanged.
        memcpy(&ss, &e->addr, static_cast<size_t>(e->addrlen));
        auto *sa = reinterpret_cast<sockaddr *>(&ss);
        sockaddr_port_set(sa, port);
        addrinfo *ai = qvutil_new_addrinfo_(sa, static_cast<socklen_t>(e->addrlen), hints);
        if (!ai) {
            if (list)
                qvutil_freeaddrinfo(list);
            return -1;
        }
        list = qvutil_addrinfo_append_(list, ai);
    }
    if (!list)
        return -1;
    *res = list;
    return 0;
}

// Returns null whenever cb has already run, with a result or an error. A returned request is still
// pending and serves as the handle for qvdns_getaddrinfo_async_cancel.
extern "C" gai_async_request *qvdns_getaddrinfo_async(qvdns_base *base, const char *nodename,
                                                      const char *servname,
                                                      const addrinfo *hints_in,
                                                      qvdns_getaddrinfo_cb cb, void *arg)
{
    if (!base)
        base = qvdns_default_base_get();
    if (!base) {
        qvdns_log_msg(QV_LOG_WARN, "Call to getaddrinfo_async with no qvdns_base configured.");
        cb(EAI_FAIL, nullptr, arg);
        return nullptr;
    }
    addrinfo *res = nullptr;
    if (hints_in && (hints_in->ai_flags & QVUTIL_AI_NUMERICHOST)) {
        int err = qvutil_getaddrinfo(nodename, servname, hints_in, &res);
        cb(err, err == 0 ? res : nullptr, arg);
        return nullptr;
    }
    addrinfo hints{};
    if (hints_in)
        hints = *hints_in;
    else
        hints.ai_family = AF_UNSPEC;
    // Adjusts the local copy; the caller's hints stay as they were.
    qvutil_adjust_hints_for_addrconfig_(&hints);

    int port = 0;
    int err = qvutil_getaddrinfo_common_(nodename, servname, &hints, &res, &port);
    if (err != QVUTIL_EAI_NEEDS_LOOKUP) {
        cb(err, res, arg);
        return nullptr;
    }
    const auto port16 = static_cast<uint16_t>(port);
    // Running out of memory in there looks like no match, and the name then goes on to the DNS
    // lookups.
    if (getaddrinfo_hosts_lookup(base, nodename, &hints, port16, &res) == 0) {
        cb(0, res, arg);
        return nullptr;
    }
    gai_async_request *req = gai_async_request_new(base, hints, port16, cb, arg);
    if (!req) {
        cb(EAI_MEMORY, nullptr, arg);
        return nullptr;
    }
    bool started = false;
    {
        // Held across both starts: a callback takes the same lock, so it cannot see the second
        // slot empty just because that lookup has not started yet. The lookup functions lock the
        // base again, so the lock has to be recursive.
        qv::LockGuard guard(base->lock);
        gai_request_link(req);
        // Tests for the opposite family, so AF_UNSPEC starts both. If just one starts, the request
        // goes on with that one.
        if (hints.ai_family != AF_INET6)
            started |= family_lookup_start(req, &req->v4_slot, nodename);
        if (hints.ai_family != AF_INET)
            started |= family_lookup_start(req, &req->v6_slot, nodename);
    }
    if (started)
        return req;
    gai_async_request_free(req);
    // Called directly, since the request that held cb and arg is gone by now.
    cb(EAI_FAIL, nullptr, arg);
    return nullptr;
}

// Does not report by itself: the callback of the last cancelled family delivers
// QVUTIL_EAI_CANCELED. The caller must not use req after its callback has run, as the request may
// be freed by then.
extern "C" void qvdns_getaddrinfo_async_cancel(gai_async_request *req)
{
    qv::LockGuard guard(request_lock(req));
    if (req->done)
        return;
    // Stopped first, so the timer cannot report an ordinary outcome for a cancelled request.
    event_del(&req->skew_timer);
    req->canceled = 1;
    for (gai_family_slot *slot : {&req->v4_slot, &req->v6_slot}) {
        if (slot->lookup)
            qvdns_cancel_request(req->base, slot->lookup);
    }
}

// With fail_requests the requests live on without a base until their lookups report the shutdown,
// and those callbacks free them. Without it they are freed here and their callers hear nothing.
// Unlinking the head in each round is what ends the loop.
void gai_requests_detach(qvdns_base *base, int fail_requests)
{
    while (gai_async_request *req = base->gai_requests) {
        gai_request_unlink(req);
        event_del(&req->skew_timer);
        req->base = nullptr;
        if (!fail_requests)
            gai_async_request_free(req);
    }
}

void qvdns_getaddrinfo_hooks_register()
{
    qvutil_set_async_getaddrinfo_hook_(qvdns_getaddrinfo_async);
    qvutil_set_async_getaddrinfo_cancel_hook_(qvdns_getaddrinfo_async_cancel);
}
