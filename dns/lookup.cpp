// Lookups: starting forward and reverse lookups, walking the search list,
// deciding what each reply means, and delivering results from the loop.
#include <netinet/in.h>

#include <cstring>

#include "core/address-internal.h"
#include "core/mm-internal.h"
#include "corvane/util.h"
#include "dns-internal.h"

// One scheduled result; the loop runs it without the base lock.
struct reply_callback_job {
    event_callback deferred;  // first: the loop hands this record back
    // Owned by the job once scheduled, and freed after the user callback has returned.
    qvdns_lookup *handle;
    uint8_t request_type;
    // Chooses between reply and err: when 0, err is what the callback gets.
    uint8_t have_reply;
    uint32_t ttl;
    uint32_t err;
    qvdns_lookup_cb user_callback;
    // Takes over the data and cname buffers of the reply it was copied from.
    parsed_reply reply;
};

namespace {

// The response code is the low four bits of the flags: 0x8183 gives 3.
constexpr uint16_t RCODE_MASK = 0x000F;
// "%d.%d.%d.%d.in-addr.arpa" at its longest, with its NUL.
constexpr size_t REVERSE_V4_BUF = 32;
// 32 nibbles each with its dot, "ip6.arpa" and the NUL.
constexpr size_t REVERSE_V6_BUF = 73;
// "Bad response %d (%s)" with the longest error text.
constexpr size_t BAD_RESPONSE_BUF = 64;

struct error_text {
    int code;
    const char *text;
};

// Searched in order by qvdns_error_text; a code without an entry gets that function's fallback
// text.
constexpr error_text ERROR_TEXTS[] = {
    {QVDNS_E_OK, "no error"},
    {QVDNS_E_FORMAT, "misformatted query"},
    {QVDNS_E_SERVER_FAILED, "server failed"},
    {QVDNS_E_NO_NAME, "name does not exist"},
    {QVDNS_E_NOT_IMPLEMENTED, "query not implemented"},
    {QVDNS_E_REFUSED, "refused"},
    {QVDNS_E_TRUNCATED, "reply truncated or ill-formed"},
    {QVDNS_E_UNKNOWN, "unknown"},
    {QVDNS_E_TIMEOUT, "request timed out"},
    {QVDNS_E_SHUTDOWN, "dns subsystem shut down"},
    {QVDNS_E_CANCELED, "dns request canceled"},
    {QVDNS_E_NO_DATA, "no records in the reply"},
};

// Turns a job into the user's callback and then frees the handle, the reply and the job. What the
// callback receives points into the reply, so it is valid during the call and must be copied to be
// kept.
void reply_run_callback(event_callback *cb, void *arg)
{
    auto *job = reinterpret_cast<reply_callback_job *>(cb);
    const int ttl = static_cast<int>(job->ttl);
    const parsed_reply &r = job->reply;
    switch (job->request_type) {
    case TYPE_A:
    case TYPE_AAAA: {
        const char type = job->request_type == TYPE_A ? DNS_IPv4_A : DNS_IPv6_AAAA;
        if (!job->have_reply) {
            // A failure carries type 0, no count and no addresses, so a callback that serves
            // several lookups has to tell them apart by arg.
            job->user_callback(static_cast<int>(job->err), 0, 0, ttl, nullptr, arg);
            break;
        }
        job->user_callback(QVDNS_E_OK, type, static_cast<int>(r.addr_count), ttl, r.data, arg);
        if (r.cname)
            job->user_callback(QVDNS_E_OK, DNS_NAME_CNAME, 1, ttl, r.cname, arg);
        break;
    }
    case TYPE_PTR:
        if (job->have_reply) {
            // A reverse result is passed as the address of a char pointer, not as the text itself.
            char *name = reinterpret_cast<char *>(r.data);
            job->user_callback(QVDNS_E_OK, DNS_NAME_PTR, 1, ttl, &name, arg);
        } else {
            job->user_callback(static_cast<int>(job->err), 0, 0, ttl, nullptr, arg);
        }
        break;
    default:
        QV_ASSERT(0);
    }
    // The lookup belonged to this job since its result was scheduled.
    event_mm_free_(job->handle);
    // The reply lies inside the job, so its buffers are released before the job.
    parsed_reply_release(&job->reply);
    event_mm_free_(job);
}

// The handle test matters: with no probe running probe_lookup is null and would otherwise equal
// the null handle of a request that has none.
bool lookup_is_probe(const dns_request *req)
{
    return req->ns && req->handle && req->ns->probe_lookup == req->handle;
}

// The server answered: whatever the answer, it is alive.
void reply_server_answered(dns_request *req)
{
    nameserver *ns = req->ns;
    if (!ns)
        return;
    // The handle is freed once its result is delivered, so the server must not keep pointing at it
    // as its probe.
    if (lookup_is_probe(req))
        ns->probe_lookup = nullptr;
    nameserver_up(ns);
}

// The error a reply without a usable answer stands for.
uint32_t reply_error(uint16_t flags, const parsed_reply *reply)
{
    // Truncation is checked first and hides any response code. Codes 1 to 5 pass through as
    // resolver errors, so the QVDNS_E_ constants for them must keep those numbers. Code 3 stays 3,
    // while 9 becomes QVDNS_E_UNKNOWN. Code 0 means no data if the reply could be parsed, else
    // unknown.
    if (flags & DNS_FLAG_TC)
        return QVDNS_E_TRUNCATED;
    const uint16_t rcode = flags & RCODE_MASK;
    if (rcode >= 1 && rcode <= 5)
        return rcode;
    if (rcode > 5)
        return QVDNS_E_UNKNOWN;
    return reply ? QVDNS_E_NO_DATA : QVDNS_E_UNKNOWN;
}

// Refusals move the request to another server while reissues are left:
// true when it moved and the reply needs nothing more.
bool reply_reissued(dns_request *req, uint32_t err)
{
    if (req->reissue_count >= req->base->reissue_max)
        return false;
    char msg[BAD_RESPONSE_BUF];
    qvutil_snprintf(msg, sizeof(msg), "Bad response %d (%s)", static_cast<int>(err),
                    qvdns_error_text(static_cast<int>(err)));
    // The failure is recorded against the server before the request is reissued, while req->ns
    // still names the server that refused.
    nameserver_failed(req->ns, msg, 0);
    return request_reissue(req) == 0;
}

void reply_retry_over_tcp(dns_request *req)
{
    qvdns_lookup *handle = req->handle;
    qvdns_log_msg(QV_LOG_DEBUG,
                  "Recieved truncated reply(flags 0x%x, transanc ID: %d). Retransmiting via TCP.",
                  handle->transport_flags, req->trans_id);
    // Set before the retransmission, and it also ends the retries: reply_handle does not try TCP
    // again for a handle that has this flag.
    handle->transport_flags |= QVDNS_QUERY_TCP;
    client_retransmit_through_tcp(handle);
}

// The handle when a request became current, else none (the handle freed).
qvdns_lookup *lookup_started(qvdns_lookup *handle)
{
    // Starting a request can fail at several points, all of which show up as a missing
    // current_req. Callers can thus ignore what the start functions return and test the handle
    // here.
    if (handle->current_req)
        return handle;
    lookup_free(handle);
    return nullptr;
}

// A request for exactly name, submitted; none when it cannot be built.
dns_request *request_start(qvdns_base *base, qvdns_lookup *handle, int type, const char *name,
                           int flags, qvdns_lookup_cb callback, void *arg)
{
    dns_request *req = request_new(base, handle, type, name, flags, callback, arg);
    if (req)
        request_submit(req);
    return req;
}

// A search without QVDNS_QUERY_NO_SEARCH, or a single request with it.
qvdns_lookup *lookup_forward(qvdns_base *base, int type, const char *name, int flags,
                             qvdns_lookup_cb callback, void *arg)
{
    qvdns_log_msg(QV_LOG_DEBUG, "Resolve requested for %s", name);
    // getaddrinfo enters here with the base lock already held, so this lock is taken a second time
    // on that path.
    qv::LockGuard guard(base->lock);
    qvdns_lookup *handle = lookup_new(base, flags);
    if (!handle)
        return nullptr;
    search_request_new(base, handle, type, name, flags, callback, arg);
    return lookup_started(handle);
}

qvdns_lookup *lookup_reverse(qvdns_base *base, const char *name, int flags,
                             qvdns_lookup_cb callback, void *arg)
{
    qv::LockGuard guard(base->lock);
    qvdns_lookup *handle = lookup_new(base, flags);
    if (!handle)
        return nullptr;
    qvdns_log_msg(QV_LOG_DEBUG, "Resolve requested for %s (reverse)", name);
    // Goes straight to a single request, because search domains make no sense behind a complete
    // reverse name.
    request_start(base, handle, TYPE_PTR, name, flags, callback, arg);
    return lookup_started(handle);
}

void reverse_name_v4(const in_addr *in, char *out, size_t len)
{
    const auto *a = reinterpret_cast<const unsigned char *>(&in->s_addr);
    qvutil_snprintf(out, len, "%d.%d.%d.%d.in-addr.arpa", a[3], a[2], a[1], a[0]);
}

// Writes the nibbles from last to first, low half before high half, so 2001:db8::1 starts with
// "1.0.0.0." and ends with "8.b.d.0.1.0.0.2.ip6.arpa". No length is checked: out must hold
// REVERSE_V6_BUF bytes, 64 for the nibbles and dots and 9 for the suffix with its NUL.
void reverse_name_v6(const in6_addr *in, char *out)
{
    static const char hex[] = "0123456789abcdef";
    char *p = out;
    for (int i = 15; i >= 0; --i) {
        const unsigned char byte = in->s6_addr[i];
        *p++ = hex[byte & 0x0f];
        *p++ = '.';
        *p++ = hex[byte >> 4];
        *p++ = '.';
    }
    memcpy(p, "ip6.arpa", sizeof("ip6.arpa"));
}

// The default-base forms: 0 when a lookup was started.
int started(const qvdns_lookup *handle)
{
    return handle ? 0 : -1;
}

}  // namespace

int name_dot_count(const char *s)
{
    int count = 0;
    for (; *s; ++s)
        count += *s == '.';
    return count;
}

char *search_make_new(const search_list *list, int n, const char *base_name)
{
    const size_t base_len = strlen(base_name);
    if (base_len == 0)
        return nullptr;
    const search_postfix *dom = list->head;
    for (int i = 0; i < n; ++i) {
        QV_ASSERT(dom);
        dom = dom->next;
    }
    QV_ASSERT(dom);
    const bool need_dot = base_name[base_len - 1] != '.';
    const size_t dom_len = static_cast<size_t>(dom->len);
    auto *out = static_cast<char *>(event_mm_malloc_(base_len + need_dot + dom_len + 1));
    if (!out)
        return nullptr;
    memcpy(out, base_name, base_len);
    if (need_dot)
        out[base_len] = '.';
    memcpy(out + base_len + need_dot, dom->domain, dom_len);
    out[base_len + need_dot + dom_len] = '\0';
    return out;
}

// Drops the handle's share of the search list and its copy of the name. An empty search_ref then
// tells search_try_next that no candidate is left.
void search_request_finished(qvdns_lookup *handle)
{
    if (handle->search_ref) {
        search_list_release(handle->search_ref);
        handle->search_ref = nullptr;
    }
    event_mm_free_(handle->search_origname);
    handle->search_origname = nullptr;
}

dns_request *search_request_new(qvdns_base *base, qvdns_lookup *handle, int type,
                                const char *name, int flags, qvdns_lookup_cb user_callback,
                                void *user_arg)
{
    QVDNS_ASSERT_LOCKED(base);
    QV_ASSERT(type == TYPE_A || type == TYPE_AAAA);
    QV_ASSERT(!handle->current_req);
    search_list *list = base->search;
    // A request started this way leaves search_ref empty, so a failed reply is final and no other
    // name is tried.
    if ((flags & QVDNS_QUERY_NO_SEARCH) || !list || !list->num_domains)
        return request_start(base, handle, type, name, flags, user_callback, user_arg);
    dns_request *req;
    if (name_dot_count(name) < list->ndots) {
        char *candidate = search_make_new(list, 0, name);
        if (!candidate)
            return nullptr;
        req = request_new(base, handle, type, candidate, flags, user_callback, user_arg);
        event_mm_free_(candidate);
        handle->search_index = 0;
    } else {
        req = request_new(base, handle, type, name, flags, user_callback, user_arg);
        handle->search_index = -1;
    }
    if (!req)
        return nullptr;
    QV_ASSERT(!handle->search_origname);
    // Later candidates are built after this call has returned, so the caller's name has to be
    // copied.
    handle->search_origname = event_mm_strdup_(name);
    if (!handle->search_origname) {
        request_discard(req);
        return nullptr;
    }
    handle->search_ref = list;
    // The reference keeps the list alive for this lookup even if the base switches to another one
    // in the meantime.
    list->refcount++;
    handle->search_flags = flags;
    // Submitted last, when the handle holds everything search_try_next will need for a failed
    // reply.
    request_submit(req);
    return req;
}

// Returns 0 when another request has taken over the handle, and 1 when the search is over or
// memory ran out; the caller then reports the error it has. With two domains and ndots 1, "www"
// tries domain 0, domain 1 and then plain "www".
int search_try_next(qvdns_lookup *handle)
{
    dns_request *req = handle->current_req;
    qvdns_base *base = req->base;
    const search_list *list = handle->search_ref;
    if (!list)
        return 1;
    dns_request *next;
    handle->search_index++;
    if (handle->search_index < list->num_domains) {
        char *candidate = search_make_new(list, handle->search_index, handle->search_origname);
        if (!candidate)
            return 1;
        qvdns_log_msg(QV_LOG_DEBUG, "Search: now trying %s (%d)", candidate, handle->search_index);
        // Built without a handle because the old request is still current there;
        // lookup_request_replace makes the switch. Callback and argument carry over from the old
        // request.
        next = request_new(base, nullptr, req->type, candidate, handle->search_flags, req->user_cb,
                           req->user_arg);
        event_mm_free_(candidate);
        if (!next)
            return 1;
    } else {
        // With enough dots the name as given went first.
        if (name_dot_count(handle->search_origname) >= list->ndots)
            return 1;
        next = request_new(base, nullptr, req->type, handle->search_origname,
                           handle->search_flags, req->user_cb, req->user_arg);
        qvdns_log_msg(QV_LOG_DEBUG, "Search: trying raw query %s", handle->search_origname);
        if (!next)
            return 1;
        // The plain name is the last candidate, so the search state can go, but not before the new
        // request has been built from it.
        search_request_finished(handle);
    }
    lookup_request_replace(handle, next);
    return 0;
}

qvdns_lookup *lookup_new(qvdns_base *base, int flags)
{
    auto *handle = mm_calloc_record<qvdns_lookup>();
    if (!handle)
        return nullptr;
    // Allocated together with the handle, so that delivering a result later needs no memory and
    // cannot fail for lack of it.
    handle->result_job = mm_calloc_record<reply_callback_job>();
    if (!handle->result_job) {
        event_mm_free_(handle);
        return nullptr;
    }
    // The base's TCP flags apply to each lookup; of the caller's flags just these two concern
    // transport, and the rest are masked out.
    handle->transport_flags = static_cast<uint16_t>(
        base->query_tcp_flags | (flags & (QVDNS_QUERY_TCP | QVDNS_QUERY_IGNORE_TC)));
    return handle;
}

// For a handle whose result has not been scheduled. After scheduling, the job owns the handle and
// reply_run_callback frees both.
void lookup_free(qvdns_lookup *handle)
{
    event_mm_free_(handle->result_job);
    event_mm_free_(handle);
}

void reply_schedule_callback(dns_request *req, uint32_t ttl, uint32_t err, parsed_reply *reply)
{
    // Every lookup brings the job of its one result.
    qvdns_lookup *handle = req->handle;
    QV_ASSERT(handle && handle->result_job);
    reply_callback_job *job = handle->result_job;
    // The job now belongs to the loop. With the field empty, scheduling a second result for the
    // same handle trips the assertion above.
    handle->result_job = nullptr;
    job->request_type = req->type;
    job->user_callback = req->user_cb;
    job->ttl = ttl;
    job->err = err;
    if (reply) {
        job->have_reply = 1;
        job->reply = *reply;
        // The job's copy owns the buffers now; clearing the source pointers keeps them from being
        // released twice.
        reply->data = nullptr;
        reply->cname = nullptr;
    }
    handle->pending_cb = 1;
    job->handle = handle;
    event_deferred_init(&job->deferred, req->timeout_event.qvcb_pri, reply_run_callback,
                        req->user_arg);
    // Deferred rather than called here, so user code does not run in the middle of reply handling.
    // The job has its own copy of what it needs, as the request may be finished before it runs.
    event_deferred_schedule(qvdns_base_loop(req->base), &job->deferred);
}

// Decides what a reply leads to: a result, a wait for the timeout, another server, TCP, the next
// search name or a final error, in that order. The result is scheduled before
// request_finish_in_place because scheduling reads the request.
void reply_handle(dns_request *req, uint16_t flags, uint32_t ttl, parsed_reply *reply)
{
    qvdns_lookup *handle = req->handle;
    if ((flags & DNS_REPLY_OUTCOME_BITS) == 0 && reply && reply->has_answer) {
        reply_schedule_callback(req, ttl, QVDNS_E_OK, reply);
        reply_server_answered(req);
        request_finish_in_place(req, 1);
        return;
    }
    const uint32_t err = reply_error(flags, reply);
    // Retried over TCP just once, and not if the caller asked to ignore truncation; then the
    // truncated reply counts as an ordinary failure.
    const bool retry_tcp = err == QVDNS_E_TRUNCATED &&
                           !(handle->transport_flags & (QVDNS_QUERY_TCP | QVDNS_QUERY_IGNORE_TC));
    if (err == QVDNS_E_SERVER_FAILED) {
        char text[128];
        qvdns_log_msg(QV_LOG_DEBUG,
                      "Got a SERVERFAILED from nameserverat %s; will allow the request to time out.",
                      qvutil_format_sockaddr_port_(
                          reinterpret_cast<const sockaddr *>(&req->ns->address), text, sizeof(text)));
        // Handled like a missing answer: the server is not marked as up, and no result is
        // scheduled here.
        request_timed_out(req);
        return;
    }
    if (err == QVDNS_E_NOT_IMPLEMENTED || err == QVDNS_E_REFUSED) {
        if (reply_reissued(req, err))
            return;
    } else {
        // An answer such as "name does not exist" still proves that the server works. A refusal
        // does not get here, even when no reissue is left.
        reply_server_answered(req);
    }
    if (retry_tcp) {
        reply_retry_over_tcp(req);
        return;
    }
    // A failed candidate is not reported while the search can go on; the user hears about the last
    // one tried.
    if (handle->search_ref && req->type != TYPE_PTR && search_try_next(handle) == 0)
        return;
    reply_schedule_callback(req, ttl, err, nullptr);
    request_finish_in_place(req, 1);
}

extern "C" const char *qvdns_error_text(int err)
{
    for (const error_text &e : ERROR_TEXTS)
        if (e.code == err)
            return e.text;
    return "[Unknown error code]";
}

extern "C" qvdns_lookup *qvdns_base_lookup_ipv4(qvdns_base *base, const char *name, int flags,
                                                qvdns_lookup_cb callback, void *arg)
{
    return lookup_forward(base, TYPE_A, name, flags, callback, arg);
}

extern "C" qvdns_lookup *qvdns_base_lookup_ipv6(qvdns_base *base, const char *name, int flags,
                                                qvdns_lookup_cb callback, void *arg)
{
    return lookup_forward(base, TYPE_AAAA, name, flags, callback, arg);
}

extern "C" qvdns_lookup *qvdns_base_resolve_reverse(qvdns_base *base, const in_addr *in, int flags,
                                                    qvdns_lookup_cb callback, void *arg)
{
    QV_ASSERT(in);
    char name[REVERSE_V4_BUF];
    reverse_name_v4(in, name, sizeof(name));
    return lookup_reverse(base, name, flags, callback, arg);
}

extern "C" qvdns_lookup *qvdns_base_resolve_reverse_ipv6(qvdns_base *base, const in6_addr *in,
                                                         int flags, qvdns_lookup_cb callback,
                                                         void *arg)
{
    QV_ASSERT(in);
    char name[REVERSE_V6_BUF];
    reverse_name_v6(in, name);
    return lookup_reverse(base, name, flags, callback, arg);
}

extern "C" int qvdns_lookup_ipv4(const char *name, int flags, qvdns_lookup_cb callback, void *arg)
{
    // The default-base forms return just 0 or -1, so the caller gets no handle to cancel with. -1
    // also covers a process without a default base.
    qvdns_base *base = qvdns_default_base_get();
    return base ? started(qvdns_base_lookup_ipv4(base, name, flags, callback, arg)) : -1;
}

extern "C" int qvdns_lookup_ipv6(const char *name, int flags, qvdns_lookup_cb callback, void *arg)
{
    qvdns_base *base = qvdns_default_base_get();
    return base ? started(qvdns_base_lookup_ipv6(base, name, flags, callback, arg)) : -1;
}

extern "C" int qvdns_default_resolve_reverse(const in_addr *in, int flags,
                                             qvdns_lookup_cb callback, void *arg)
{
    qvdns_base *base = qvdns_default_base_get();
    return base ? started(qvdns_base_resolve_reverse(base, in, flags, callback, arg)) : -1;
}

extern "C" int qvdns_default_resolve_reverse_ipv6(const in6_addr *in, int flags,
                                                  qvdns_lookup_cb callback, void *arg)
{
    qvdns_base *base = qvdns_default_base_get();
    return base ? started(qvdns_base_resolve_reverse_ipv6(base, in, flags, callback, arg)) : -1;
}
