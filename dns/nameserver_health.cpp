// Nameserver failure and recovery. A server goes down on errors and
// repeated timeouts, comes back as soon as it answers something usable,
// and while it is down a probe asks it for a fixed name, each failed probe
// waiting a backoff factor longer than the one before.
#include "nameserver_health.h"

#include <sys/socket.h>

#include <cerrno>

#include "core/address-internal.h"
#include "core/socket-internal.h"

namespace {

// Any name a working nameserver answers serves; a name error counts as an
// answer too.
constexpr const char *PROBE_NAME = "www.google.com";
constexpr suseconds_t USEC_PER_SEC = 1000000;

// Room for an address with its port as text.
constexpr size_t SOCKADDR_TEXT_BUF = 128;

struct address_text {
    char text[SOCKADDR_TEXT_BUF];
};

address_text nameserver_text(const nameserver *ns)
{
    address_text out;
    qvutil_format_sockaddr_port_(reinterpret_cast<const sockaddr *>(&ns->address), out.text,
                                 sizeof(out.text));
    return out;
}

void probe_timer_arm(nameserver *ns, const timeval *delay)
{
    if (event_add(&ns->probe_timer, delay) < 0)
        qvdns_log_msg(QV_LOG_WARN, "Error from corvane when adding timer event for %s",
                      nameserver_text(ns).text);
}

// A send that found the socket not connected leaves it unusable: the
// server gets a fresh one of the same family, with the same binding rule
// as when it was added (its buffer sizes are not applied again).
void nameserver_socket_replace(nameserver *ns)
{
    qvdns_base *base = ns->base;
    const auto *address = reinterpret_cast<const sockaddr *>(&ns->address);
    event_del(&ns->io_event);
    qvutil_close_and_forget_(&ns->socket);
    ns->socket = qvutil_socket_(address->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (ns->socket < 0)
        return;
    if (base->bind_addr_len && !qvutil_sockaddr_is_loopback_(address) &&
        bind(ns->socket, reinterpret_cast<const sockaddr *>(&base->bind_addr), base->bind_addr_len) < 0)
        qvdns_log_msg(QV_LOG_WARN, "Couldn't bind to outgoing address");
    const short events = QV_READ | QV_PERSIST | (ns->want_write ? QV_WRITE : 0);
    event_assign(&ns->io_event, base->loop, ns->socket, events, nameserver_io_cb, ns);
    // Under idle suspend the next transmission adds it.
    if (!base->idle_suspend && event_add(&ns->io_event, nullptr) < 0)
        qvdns_log_msg(QV_LOG_WARN, "Couldn't add %s event", ns->want_write ? "rw" : "read");
}

// Requests assigned to a failed server that never went out move to a
// server that is up.
void nameserver_requests_move_unsent(nameserver *ns)
{
    qvdns_base *base = ns->base;
    for (int i = 0; i < base->inflight_bucket_count; i++) {
        dns_request *head = base->inflight_buckets[i];
        if (!head)
            continue;
        dns_request *req = head;
        do {
            if (req->ns == ns && req->tx_count == 0)
                request_swap_ns(req, nameserver_pick(base));
            req = req->next;
        } while (req != head);
    }
}

}  // namespace

timeval nameserver_probe_delay(const qvdns_base *base, int steps)
{
    timeval delay = base->probe_first_delay;
    for (int i = 0; i < steps && delay.tv_sec < base->probe_delay_max; i++) {
        delay.tv_sec *= base->probe_backoff;
        delay.tv_usec *= base->probe_backoff;
        // Exactly a million must carry too: a time value holds less.
        if (delay.tv_usec >= USEC_PER_SEC) {
            delay.tv_sec += delay.tv_usec / USEC_PER_SEC;
            delay.tv_usec %= USEC_PER_SEC;
        }
    }
    if (delay.tv_sec >= base->probe_delay_max)
        delay = {base->probe_delay_max, 0};
    return delay;
}

void nameserver_failed(nameserver *ns, const char *msg, int err)
{
    qvdns_base *base = ns->base;
    QVDNS_ASSERT_LOCKED(base);
    if (!ns->up)
        return;
    qvdns_log_msg(QV_LOG_MSG, "Nameserver %s has failed: %s", nameserver_text(ns).text, msg);
    QV_ASSERT(base->global_good_nameservers > 0);
    if (--base->global_good_nameservers == 0)
        qvdns_log_msg(QV_LOG_MSG, "All nameservers have failed");
    ns->up = 0;
    ns->probe_failures = 1;
    if (ns->connection) {
        tcp_conn_free(ns->connection);
        ns->connection = nullptr;
    } else if (err == ENOTCONN) {
        nameserver_socket_replace(ns);
    }
    probe_timer_arm(ns, &base->probe_first_delay);
    if (base->global_good_nameservers > 0)
        nameserver_requests_move_unsent(ns);
}

void nameserver_up(nameserver *ns)
{
    qvdns_base *base = ns->base;
    QVDNS_ASSERT_LOCKED(base);
    if (ns->up)
        return;
    qvdns_log_msg(QV_LOG_MSG, "Nameserver %s is back up", nameserver_text(ns).text);
    event_del(&ns->probe_timer);
    if (qvdns_lookup *probe = ns->probe_lookup) {
        ns->probe_lookup = nullptr;
        qvdns_cancel_request(base, probe);
    }
    ns->up = 1;
    ns->probe_failures = 0;
    ns->timeouts_in_row = 0;
    base->global_good_nameservers++;
}

void nameserver_probe_timer_cb(qvutil_socket_t, short, void *arg)
{
    auto *ns = static_cast<nameserver *>(arg);
    qv::LockGuard guard(ns->base->lock);
    nameserver_send_probe(ns);
}

void nameserver_send_probe(nameserver *ns)
{
    qvdns_base *base = ns->base;
    QVDNS_ASSERT_LOCKED(base);
    qvdns_log_msg(QV_LOG_DEBUG, "Sending probe to %s", nameserver_text(ns).text);
    // With its result's job made up front, like every lookup's: a probe
    // that lost its result would never schedule the next one.
    qvdns_lookup *lookup = lookup_new(base, QVDNS_QUERY_NO_SEARCH);
    if (!lookup)
        return;
    // Probes go over UDP whatever the base's transport options.
    lookup->transport_flags = 0;
    dns_request *req = request_new(base, lookup, TYPE_A, PROBE_NAME, QVDNS_QUERY_NO_SEARCH,
                                   nameserver_probe_reply_cb, ns);
    if (!req) {
        lookup_free(lookup);
        return;
    }
    ns->probe_lookup = lookup;
    // A probe goes into flight whatever the limit, to its own server.
    request_id_store(req, transaction_id_pick(base));
    req->ns = ns;
    request_submit(req);
}

void nameserver_probe_reply_cb(int result, char, int, int, void *, void *arg)
{
    // A cancelled probe belongs to a server that came back or went away,
    // and a shut-down base is freeing its servers: touch none of them.
    if (result == QVDNS_E_CANCELED || result == QVDNS_E_SHUTDOWN)
        return;
    auto *ns = static_cast<nameserver *>(arg);
    qv::LockGuard guard(ns->base->lock);
    // The reply handling forgets a probe only when its own server answered
    // it; one still remembered here was answered, if at all, by another
    // server after a retransmission, which says nothing of this one.
    const bool answered_by_own_server = ns->probe_lookup == nullptr;
    ns->probe_lookup = nullptr;
    if ((result == QVDNS_E_OK || result == QVDNS_E_NO_NAME) && answered_by_own_server)
        nameserver_up(ns);
    else
        nameserver_probe_failed(ns);
}

void nameserver_probe_failed(nameserver *ns)
{
    qvdns_base *base = ns->base;
    QVDNS_ASSERT_LOCKED(base);
    event_del(&ns->probe_timer);
    if (ns->up)
        return;
    const timeval delay = nameserver_probe_delay(base, ns->probe_failures);
    ns->probe_failures++;
    probe_timer_arm(ns, &delay);
}

void nameserver_probes_resume(qvdns_base *base)
{
    QVDNS_ASSERT_LOCKED(base);
    nameserver *ns = base->server_ring;
    if (!ns)
        return;
    do {
        if (!ns->up && !ns->probe_lookup && !event_pending(&ns->probe_timer, QV_TIMEOUT, nullptr)) {
            // The delay that was waiting when the timer was deleted.
            const timeval delay = nameserver_probe_delay(base, ns->probe_failures - 1);
            probe_timer_arm(ns, &delay);
        }
        ns = ns->next;
    } while (ns != base->server_ring);
}
