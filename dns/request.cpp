// Requests: building and cloning them, their transaction ids, the
// in-flight buckets and the waiting queue, the round robin over the
// nameservers, finishing and cancelling.
#include <cstring>

#include "core/mm-internal.h"
#include "corvane/util.h"
#include "dns-internal.h"
#include "nameserver_health.h"

namespace {

// Names as text are shorter than this; the wire form allows no more.
constexpr size_t REQUEST_NAME_LIMIT = 256;

bool inflight_slot_free(const qvdns_base *base)
{
    return base->inflight_count < base->inflight_max;
}

// The bucket follows from the id alone: with 7 buckets, id 100 lies in bucket 2. So the id must
// not change while a request is linked, and a new bucket count calls for requests_rehash.
dns_request **inflight_bucket(qvdns_base *base, uint16_t trans_id)
{
    return &base->inflight_buckets[trans_id % base->inflight_bucket_count];
}

// The ring a request is linked into: its bucket while it has a server,
// else the waiting queue.
dns_request **request_ring(dns_request *req)
{
    return req->ns ? inflight_bucket(req->base, req->trans_id) : &req->base->req_waiting_head;
}

// The spelling the query carries: a resolver that only accepts an echo of
// random letter case makes a forged answer far harder to guess.
void name_case_randomize(char *name, size_t len)
{
    unsigned char bits[(DNS_NAME_WIRE_MAX + 7) / 8];
    // Rounds up to whole bytes so that each character has its own bit: 9 characters take 2 bytes.
    qvutil_secure_rng_get_bytes(bits, (len + 7) / 8);
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // Digits, hyphens and dots stay as they are: flipping 0x20 in them would make a different
        // name.
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            continue;
        // Character 10 reads bit 2 of byte 1. A set bit gives the lower case, a clear one the
        // upper: 'a' (0x61) becomes 'A' (0x41).
        if (bits[i / 8] & (1u << (i % 8)))
            name[i] = static_cast<char>(c | 0x20);
        else
            name[i] = static_cast<char>(c & ~0x20);
    }
}

// The query of req for name into the room behind the record: its length,
// or negative when it cannot be written.
int32_t request_query_build(dns_request *req, const char *name, size_t len, uint16_t trans_id,
                            int type)
{
    const qvdns_base *base = req->base;
    const size_t room = req->alloc_size - sizeof(dns_request);
    if (!base->case_randomize)
        return query_build(base, name, len, trans_id, static_cast<uint16_t>(type), CLASS_INET,
                           req->query, room);
    char spelled[DNS_NAME_WIRE_MAX];
    // The cap keeps the copy inside spelled and the random bits inside their array, which is sized
    // by the same constant.
    len = len < sizeof(spelled) ? len : sizeof(spelled);
    memcpy(spelled, name, len);
    name_case_randomize(spelled, len);
    return query_build(base, spelled, len, trans_id, static_cast<uint16_t>(type), CLASS_INET,
                       req->query, room);
}

// The id of a request about to be built or cloned, and its server: none
// while no in-flight slot is free.
uint16_t request_slot_id(qvdns_base *base)
{
    // Nothing is reserved here: inflight_count rises only in request_submit, so the caller must
    // hold the lock from the build to the submit.
    return inflight_slot_free(base) ? transaction_id_pick(base) : TRANS_ID_NONE;
}

nameserver *request_slot_server(qvdns_base *base, uint16_t trans_id)
{
    // A request bound for the queue takes no turn in the round robin. With no nameservers at all
    // the result is null even for a real id, and the request is queued too.
    return trans_id == TRANS_ID_NONE ? nullptr : nameserver_pick(base);
}

void request_free(dns_request *req)
{
    // An inline query lies in the same block as the record, so only a separate one is freed by
    // itself, and before the record that points to it.
    if (!req->query_inline)
        event_mm_free_(req->query);
    event_mm_free_(req);
}

// Everything of finishing but the pump: teardown paths use it so that no
// waiting request is sent while the base is being dismantled.
void request_finish_nopump(dns_request *req, dns_request **head, int free_handle)
{
    qvdns_base *base = req->base;
    qvdns_lookup *handle = req->handle;
    QV_ASSERT(handle && handle->current_req == req);
    // A null head skips the unlinking but still counts as in flight below, as it differs from the
    // waiting head's address. Unlinking has to come before current_req is cleared, because the
    // removal asserts that link.
    if (head)
        qvdns_request_remove(req, head);
    qvdns_log_msg(QV_LOG_DEBUG, "Removing timeout for request %p", static_cast<void *>(req));
    if (head != &base->req_waiting_head) {
        event_del(&req->timeout_event);
        base->inflight_count--;
        if (req->ns) {
            req->ns->requests_inflight--;
            // The last request to leave a server takes its socket event and probe timer off the
            // loop. Sending again goes through nameserver_probes_resume.
            if (base->idle_suspend && req->ns->requests_inflight == 0) {
                event_del(&req->ns->io_event);
                event_del(&req->ns->probe_timer);
            }
        }
    } else {
        base->waiting_count--;
    }
    // Cleared before the handle is passed on or freed, so that nothing reaches the request through
    // it once the request is gone.
    handle->current_req = nullptr;
    if (free_handle) {
        search_request_finished(handle);
        if (!handle->pending_cb)
            lookup_free(handle);
    }
    request_free(req);
}

// The worker of cancelling and of failing everything at shutdown.
void request_fail_nopump(dns_request *req, int err)
{
    // Scheduled first, since it reads req and the finishing below frees it.
    reply_schedule_callback(req, 0, static_cast<uint32_t>(err), nullptr);
    request_finish_nopump(req, request_ring(req), 1);
}

// Finishes req as the base goes, reporting the shutdown when asked to.
void request_shut_down(dns_request *req, int fail_requests)
{
    if (fail_requests)
        reply_schedule_callback(req, 0, QVDNS_E_SHUTDOWN, nullptr);
    request_finish_nopump(req, request_ring(req), 1);
}

}  // namespace

// Draws until the id is neither the reserved one nor in flight, so it returns only while some id
// is free. Waiting requests are not checked: each gets a fresh id when it leaves the queue.
uint16_t transaction_id_pick(qvdns_base *base)
{
    for (;;) {
        uint16_t id;
        qvutil_secure_rng_get_bytes(&id, sizeof(id));
        if (id != TRANS_ID_NONE && !request_find_from_trans_id(base, id))
            return id;
    }
}

// Keeps the record and the query's first two bytes in step, high byte first: 0x1234 is written as
// 0x12, 0x34. Call it only while the request is in no bucket, or later lookups search the wrong
// one.
void request_id_store(dns_request *req, uint16_t trans_id)
{
    req->trans_id = trans_id;
    req->query[0] = static_cast<uint8_t>(trans_id >> 8);
    req->query[1] = static_cast<uint8_t>(trans_id & 0xff);
}

dns_request *request_find_from_trans_id(qvdns_base *base, uint16_t trans_id)
{
    dns_request *head = *inflight_bucket(base, trans_id);
    dns_request *req = head;
    if (!req)
        return nullptr;
    // The test comes last because the walk starts at the head, which is also where it ends.
    do {
        if (req->trans_id == trans_id)
            return req;
        req = req->next;
    } while (req != head);
    return nullptr;
}

// Adds at the tail of a circular list, where the head's prev is the newest entry. With A, B
// linked, C goes between B and A, so the waiting queue stays oldest first. The handle must already
// point to req.
void qvdns_request_insert(dns_request *req, dns_request **head)
{
    QV_ASSERT(req->handle && req->handle->current_req == req);
    if (!*head) {
        *head = req->next = req->prev = req;
        return;
    }
    req->prev = (*head)->prev;
    req->prev->next = req;
    req->next = *head;
    (*head)->prev = req;
}

void qvdns_request_remove(dns_request *req, dns_request **head)
{
    QV_ASSERT(req->handle && req->handle->current_req == req);
    // A request that is its own neighbour is the last one, so the ring becomes empty.
    if (req->next == req) {
        *head = nullptr;
    } else {
        req->next->prev = req->prev;
        req->prev->next = req->next;
        if (*head == req)
            *head = req->next;
    }
    req->next = req->prev = nullptr;
}

// Builds a request without linking or counting it; request_submit does that, and request_discard
// drops one never submitted. Null means the name was too long, memory ran out or the query could
// not be written.
dns_request *request_new(qvdns_base *base, qvdns_lookup *handle, int type, const char *name,
                         int flags, qvdns_lookup_cb callback, void *user_ptr)
{
    QVDNS_ASSERT_LOCKED(base);
    const size_t name_len = strlen(name);
    if (name_len >= REQUEST_NAME_LIMIT)
        return nullptr;
    const uint16_t trans_id = request_slot_id(base);
    // Record and query share one block, the query starting right behind the record.
    const size_t alloc_size = sizeof(dns_request) + query_max_len(base, name_len);
    auto *req = static_cast<dns_request *>(event_mm_malloc_(alloc_size));
    if (!req)
        return nullptr;
    memset(req, 0, sizeof(*req));
    req->alloc_size = static_cast<uint16_t>(alloc_size);
    req->base = base;
    event_assign(&req->timeout_event, base->loop, -1, 0, request_timeout_cb, req);
    req->query = reinterpret_cast<uint8_t *>(req + 1);
    req->query_inline = 1;
    const int32_t query_len = request_query_build(req, name, name_len, trans_id, type);
    if (query_len < 0) {
        // The handle has not been touched yet, so a failure leaves it without a pointer to freed
        // memory.
        event_mm_free_(req);
        return nullptr;
    }
    req->query_len = static_cast<uint32_t>(query_len);
    req->trans_id = trans_id;
    req->type = static_cast<uint8_t>(type);
    req->user_cb = callback;
    req->user_arg = user_ptr;
    // Picked only after the query was built, so a failed build does not use up a server's turn.
    req->ns = request_slot_server(base, trans_id);
    req->handle = handle;
    if (handle) {
        handle->current_req = req;
        handle->base = base;
    }
    if (flags & QVDNS_QUERY_REPORT_CNAME)
        req->report_cname = 1;
    return req;
}

// Copies record and query in one go, then replaces what must not be shared with the original:
// timer, query pointer, id, server, links and handle. The reissue count carries over.
dns_request *request_clone(qvdns_base *base, dns_request *current)
{
    QVDNS_ASSERT_LOCKED(base);
    const uint16_t trans_id = request_slot_id(base);
    auto *req = static_cast<dns_request *>(event_mm_malloc_(current->alloc_size));
    if (!req)
        return nullptr;
    memcpy(req, current, current->alloc_size);
    event_assign(&req->timeout_event, base->loop, -1, 0, request_timeout_cb, req);
    // The copied pointer still leads into the original's block.
    req->query = reinterpret_cast<uint8_t *>(req + 1);
    req->query_inline = 1;
    request_id_store(req, trans_id);
    req->tx_count = 0;
    req->needs_send = 0;
    req->ns = request_slot_server(base, trans_id);
    req->next = req->prev = nullptr;
    // The caller must set a handle before submitting, as the insertion asserts it.
    req->handle = nullptr;
    qvdns_log_msg(QV_LOG_DEBUG, "Clone new request TID %d from TID %d", trans_id, current->trans_id);
    return req;
}

void request_submit(dns_request *req)
{
    qvdns_base *base = req->base;
    QVDNS_ASSERT_LOCKED(base);
    if (req->ns) {
        qvdns_request_insert(req, inflight_bucket(base, req->trans_id));
        // Both counts rise before the probes are resumed and the query is sent.
        base->inflight_count++;
        req->ns->requests_inflight++;
        if (base->idle_suspend)
            nameserver_probes_resume(base);
        qvdns_request_transmit(req);
    } else {
        qvdns_request_insert(req, &base->req_waiting_head);
        base->waiting_count++;
    }
}

// For requests in no ring: it neither unlinks nor lowers a count.
void request_discard(dns_request *req)
{
    if (req->handle && req->handle->current_req == req)
        req->handle->current_req = nullptr;
    request_free(req);
}

void lookup_request_replace(qvdns_lookup *handle, dns_request *next)
{
    dns_request *old = handle->current_req;
    qvdns_base *base = old->base;
    // Must run while the handle still points to old, which the finishing asserts. The 0 keeps the
    // handle for the successor; base was read earlier because old is freed here.
    request_finished(old, request_ring(old), 0);
    handle->current_req = next;
    next->handle = handle;
    request_submit(next);
    // Built while the old request held its slot, the successor may have
    // been queued without an id; the old slot is free by now.
    if (!next->ns)
        qvdns_requests_pump_waiting_queue(base);
}

void qvdns_requests_pump_waiting_queue(qvdns_base *base)
{
    QVDNS_ASSERT_LOCKED(base);
    bool moved = false;
    while (inflight_slot_free(base) && base->req_waiting_head) {
        dns_request *req = base->req_waiting_head;
        // Picked before the request is unlinked, so that without a server it simply stays at the
        // head of the queue.
        nameserver *ns = nameserver_pick(base);
        if (!ns)
            break;
        qvdns_request_remove(req, &base->req_waiting_head);
        base->waiting_count--;
        base->inflight_count++;
        req->ns = ns;
        ns->requests_inflight++;
        if (base->idle_suspend)
            nameserver_probes_resume(base);
        // The id is changed between the two rings, as the next bucket is computed from it.
        request_id_store(req, transaction_id_pick(base));
        qvdns_request_insert(req, inflight_bucket(base, req->trans_id));
        qvdns_request_transmit(req);
        moved = true;
    }
    if (moved)
        qvdns_transmit(base);
}

nameserver *nameserver_pick(qvdns_base *base)
{
    nameserver *started_at = base->server_ring;
    if (!started_at)
        return nullptr;
    // With no good server the next one is used whatever its state, so queries still go out.
    if (base->global_good_nameservers == 0) {
        base->server_ring = base->server_ring->next;
        return base->server_ring;
    }
    for (;;) {
        nameserver *ns = base->server_ring;
        // The ring moves past each server looked at. With A, B, C and B down, the first call gives
        // A, the next skips B and gives C, and the third gives A again.
        base->server_ring = ns->next;
        if (ns->up)
            return ns;
        // A full circle would mean that global_good_nameservers counts a server whose up flag is
        // not set; the two must agree.
        QV_ASSERT(base->server_ring != started_at);
    }
}

// Moves one in-flight request between the servers' counts; the base's count and the bucket stay
// the same. req must already have a server.
void request_swap_ns(dns_request *req, nameserver *ns)
{
    if (!ns || ns == req->ns)
        return;
    QV_ASSERT(req->ns->requests_inflight > 0);
    req->ns->requests_inflight--;
    ns->requests_inflight++;
    req->ns = ns;
}

// Returns 0 when the query went to another server and 1 when the pick gave the same one or none,
// with nothing sent. The id is kept, so the request stays in its bucket.
int request_reissue(dns_request *req)
{
    nameserver *last = req->ns;
    request_swap_ns(req, nameserver_pick(req->base));
    if (req->ns == last)
        return 1;
    req->reissue_count++;
    req->tx_count = 0;
    // Sent now: the timer still running belongs to the server that
    // refused, and firing it later would charge a timeout to the new one.
    event_del(&req->timeout_event);
    qvdns_request_transmit(req);
    return 0;
}

void request_finished(dns_request *req, dns_request **head, int free_handle)
{
    qvdns_base *base = req->base;
    // lookup_request_replace comes here with the lock already held, so the lock has to be
    // recursive.
    qv::LockGuard guard(base->lock);
    request_finish_nopump(req, head, free_handle);
    qvdns_requests_pump_waiting_queue(base);
}

void request_finish_in_place(dns_request *req, int free_handle)
{
    request_finished(req, request_ring(req), free_handle);
}

void requests_fail_all(qvdns_base *base, int fail_requests)
{
    // Each pass takes the head anew, because finishing unlinks and frees it. Without a pump
    // nothing moves from the queue into the buckets meanwhile.
    while (base->req_waiting_head)
        request_shut_down(base->req_waiting_head, fail_requests);
    for (int i = 0; i < base->inflight_bucket_count; ++i)
        while (base->inflight_buckets[i])
            request_shut_down(base->inflight_buckets[i], fail_requests);
    base->waiting_count = base->inflight_count = 0;
}

void requests_park_all(qvdns_base *base)
{
    for (int i = 0; i < base->inflight_bucket_count; ++i) {
        while (dns_request *req = base->inflight_buckets[i]) {
            // Unlinked while server and id are still the old ones; clearing the server then makes
            // request_ring name the waiting queue.
            qvdns_request_remove(req, &base->inflight_buckets[i]);
            req->reissue_count = 0;
            req->tx_count = 0;
            req->ns = nullptr;
            event_del(&req->timeout_event);
            // Only a placeholder until the pump gives the request a real id.
            request_id_store(req, TRANS_ID_PARKED);
            req->needs_send = 0;
            base->waiting_count++;
            // Before the ones already waiting: they were queued later.
            qvdns_request_insert(req, &base->req_waiting_head);
            // The insertion put req at the tail, just before the head, so moving the head makes it
            // first: W1, W2, P becomes P, W1, W2.
            base->req_waiting_head = req;
        }
    }
    base->inflight_count = 0;
}

// The base must already hold the new buckets and their count. Ids and counts do not change: going
// from 7 to 13 buckets, id 100 moves from bucket 2 to bucket 9.
void requests_rehash(qvdns_base *base, dns_request **old_buckets, int old_count)
{
    for (int i = 0; i < old_count; ++i) {
        while (dns_request *req = old_buckets[i]) {
            qvdns_request_remove(req, &old_buckets[i]);
            qvdns_request_insert(req, inflight_bucket(base, req->trans_id));
        }
    }
}

extern "C" void qvdns_cancel_request(qvdns_base *base, qvdns_lookup *handle)
{
    dns_request *req = handle->current_req;
    if (!req)
        return;
    // A null base is allowed: it is taken from the handle, or else from the request.
    if (!base)
        base = handle->base ? handle->base : req->base;
    qv::LockGuard guard(base->lock);
    // A callback is already on its way with a result, so there is nothing left to cancel.
    if (handle->pending_cb)
        return;
    request_fail_nopump(req, QVDNS_E_CANCELED);
    // The cancelled request may have freed a slot for a waiting one.
    qvdns_requests_pump_waiting_queue(base);
}
