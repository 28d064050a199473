// The resolver base: its creation and destruction, the process-wide
// default base, and the ring of nameservers with their sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/address-internal.h"
#include "core/mm-internal.h"
#include "core/socket-internal.h"
#include "dns-internal.h"
#include "getaddrinfo-internal.h"

namespace {

qvdns_base *default_base = nullptr;

constexpr int KNOWN_BASE_FLAGS =
    QVDNS_BASE_INITIALIZE_NAMESERVERS | QVDNS_BASE_IDLE_SUSPEND | QVDNS_BASE_NO_DEFAULT_NAMESERVER;
constexpr int DNS_PORT = 53;
constexpr int INFLIGHT_MAX_DEFAULT = 64;

// Room for an address with its port as text.
constexpr size_t SOCKADDR_TEXT_BUF = 128;

void set_defaults(qvdns_base *base, event_base *loop)
{
    base->loop = loop;
    base->send_timeout = {5, 0};
    base->reissue_max = 1;
    base->attempts_max = 3;
    base->server_timeouts_max = 3;
    base->case_randomize = 1;
    base->udp_size_max = DNS_UDP_SIZE_DEFAULT;
    base->probe_first_delay = {10, 0};
    base->tcp_idle_limit = {5, 0};
    base->family_skew_wait = {3, 0};
    base->probe_delay_max = 3600;
    base->probe_backoff = 3;
}

void nameserver_destroy(nameserver *ns)
{
    qvutil_close_and_forget_(&ns->socket);
    event_del(&ns->io_event);
    if (!ns->up)
        event_del(&ns->probe_timer);
    if (ns->probe_lookup)
        qvdns_cancel_request(ns->base, ns->probe_lookup);
    tcp_conn_free(ns->connection);
    event_mm_free_(ns);
}

// Every server of the ring destroyed. The ring is emptied first: a probe
// cancelled on the way finishes its request, and the waiting queue it
// pumps must find no server being freed.
void nameserver_ring_clear(qvdns_base *base, bool cancel_probes)
{
    nameserver *ns = base->server_ring;
    base->server_ring = nullptr;
    base->global_good_nameservers = 0;
    while (ns) {
        nameserver *next = ns->next == ns ? nullptr : ns->next;
        ns->prev->next = ns->next;
        ns->next->prev = ns->prev;
        if (!cancel_probes)
            ns->probe_lookup = nullptr;
        nameserver_destroy(ns);
        ns = next;
    }
}

// After the head, or as the head when the ring is empty.
void nameserver_link(qvdns_base *base, nameserver *ns)
{
    nameserver *head = base->server_ring;
    if (!head) {
        ns->next = ns->prev = ns;
        base->server_ring = ns;
        return;
    }
    ns->next = head->next;
    ns->prev = head;
    head->next->prev = ns;
    head->next = ns;
}

bool nameserver_known(const qvdns_base *base, const sockaddr *address)
{
    const nameserver *ns = base->server_ring;
    if (!ns)
        return false;
    do {
        if (qvutil_sockaddr_cmp(reinterpret_cast<const sockaddr *>(&ns->address), address, 1) == 0)
            return true;
        ns = ns->next;
    } while (ns != base->server_ring);
    return false;
}

// The socket options of a new server's socket: 0, or its result code.
int nameserver_socket_setup(qvdns_base *base, nameserver *ns, const sockaddr *address)
{
    if (base->bind_addr_len && !qvutil_sockaddr_is_loopback_(address) &&
        bind(ns->socket, reinterpret_cast<const sockaddr *>(&base->bind_addr),
             base->bind_addr_len) < 0) {
        qvdns_log_msg(QV_LOG_WARN, "Couldn't bind to outgoing address");
        return 2;
    }
    if (base->so_rcvbuf &&
        setsockopt(ns->socket, SOL_SOCKET, SO_RCVBUF, &base->so_rcvbuf, sizeof(base->so_rcvbuf)) < 0) {
        qvdns_log_msg(QV_LOG_WARN, "Couldn't set SO_RCVBUF to %i", base->so_rcvbuf);
        return -8;
    }
    if (base->so_sndbuf &&
        setsockopt(ns->socket, SOL_SOCKET, SO_SNDBUF, &base->so_sndbuf, sizeof(base->so_sndbuf)) < 0) {
        qvdns_log_msg(QV_LOG_WARN, "Couldn't set SO_SNDBUF to %i", base->so_sndbuf);
        return -7;
    }
    return 0;
}

// The socket, its options and its read event: 0, or the result code.
int nameserver_open(qvdns_base *base, nameserver *ns, const sockaddr *address, uint32_t length)
{
    ns->socket = qvutil_socket_(address->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (ns->socket < 0)
        return 1;
    int err = nameserver_socket_setup(base, ns, address);
    if (err)
        return err;
    memcpy(&ns->address, address, length);
    ns->addrlen = length;
    ns->up = 1;
    if (event_assign(&ns->io_event, base->loop, ns->socket, QV_READ | QV_PERSIST, nameserver_io_cb,
                     ns) < 0 ||
        (!base->idle_suspend && event_add(&ns->io_event, nullptr) < 0))
        return 2;
    return 0;
}

int nameserver_add_text_nolock(qvdns_base *base, const char *text)
{
    sockaddr_storage ss;
    int len = sizeof(ss);
    auto *sa = reinterpret_cast<sockaddr *>(&ss);
    if (qvutil_parse_sockaddr_port(text, sa, &len) < 0) {
        qvdns_log_msg(QV_LOG_WARN, "Unable to parse nameserver address %s", text);
        return 4;
    }
    if (sockaddr_port_get(sa) == 0)
        sockaddr_port_set(sa, DNS_PORT);
    return qvdns_nameserver_add_impl_(base, sa, static_cast<uint32_t>(len));
}

int nameserver_add_inaddr_nolock(qvdns_base *base, unsigned long address)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = static_cast<in_addr_t>(address);
    sin.sin_port = htons(DNS_PORT);
    return qvdns_nameserver_add_impl_(base, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
}

void base_free_nolock(qvdns_base *base, int fail_requests)
{
    gai_requests_detach(base, fail_requests);
    requests_fail_all(base, fail_requests);
    // The probes' requests were finished with the others.
    nameserver_ring_clear(base, false);
    search_list_release(base->search);
    qvdns_base_hosts_clear(base);
    event_mm_free_(base->inflight_buckets);
}

// The default base runs on the loop of event_init; without that loop its
// events would have no base to go to, so it is not made at all.
qvdns_base *default_base_create(const char *caller, int flags)
{
    if (!default_base) {
        if (!current_global_base) {
            qvdns_log_msg(QV_LOG_WARN, "%s: no event loop; call event_init first", caller);
            return nullptr;
        }
        default_base = qvdns_base_new(nullptr, flags);
    }
    return default_base;
}

}  // namespace

int sockaddr_port_get(const sockaddr *sa)
{
    if (sa->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(sa)->sin_port);
    if (sa->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_port);
    return 0;
}

void sockaddr_port_set(sockaddr *sa, int port)
{
    if (sa->sa_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(sa)->sin_port = htons(static_cast<uint16_t>(port));
    else if (sa->sa_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(sa)->sin6_port = htons(static_cast<uint16_t>(port));
}

int qvdns_base_set_max_requests_inflight(qvdns_base *base, int n)
{
    QVDNS_ASSERT_LOCKED(base);
    if (n < 1)
        n = 1;
    int count = (n + 4) / 5;
    auto *buckets = mm_calloc_array<dns_request *>(static_cast<size_t>(count));
    if (!buckets)
        return -1;
    dns_request **old = base->inflight_buckets;
    const int old_count = base->inflight_bucket_count;
    base->inflight_buckets = buckets;
    base->inflight_bucket_count = count;
    requests_rehash(base, old, old_count);
    event_mm_free_(old);
    base->inflight_max = n;
    return 0;
}

int qvdns_nameserver_add_impl_(qvdns_base *base, const sockaddr *address, uint32_t length)
{
    QVDNS_ASSERT_LOCKED(base);
    if (nameserver_known(base, address))
        return 3;
    if (length > DNS_SOCKADDR_MAX) {
        qvdns_log_msg(QV_LOG_DEBUG, "Addrlen %d too long.", static_cast<int>(length));
        return 2;
    }
    auto *ns = mm_calloc_record<nameserver>();
    if (!ns)
        return -1;
    ns->base = base;
    ns->socket = -1;
    event_assign(&ns->probe_timer, base->loop, -1, 0, nameserver_probe_timer_cb, ns);

    char text[SOCKADDR_TEXT_BUF];
    int err = nameserver_open(base, ns, address, length);
    if (err) {
        qvutil_close_and_forget_(&ns->socket);
        event_mm_free_(ns);
        qvdns_log_msg(QV_LOG_WARN, "Unable to add nameserver %s: error %d",
                      qvutil_format_sockaddr_port_(address, text, sizeof(text)), err);
        return err;
    }
    qvdns_log_msg(QV_LOG_DEBUG, "Added nameserver %s as %p",
                  qvutil_format_sockaddr_port_(address, text, sizeof(text)), static_cast<void *>(ns));
    nameserver_link(base, ns);
    base->global_good_nameservers++;
    return 0;
}

extern "C" qvdns_base *qvdns_base_new(event_base *loop, int flags)
{
    if (qvutil_secure_rng_init() < 0) {
        qvdns_log_msg(QV_LOG_WARN, "Unable to seed random number generator; DNS can't run.");
        return nullptr;
    }
    qvdns_getaddrinfo_hooks_register();
    auto *base = mm_calloc_record<qvdns_base>();
    if (!base)
        return nullptr;
    base->lock = qvthread_alloc_lock_(QVTHREAD_LOCK_RECURSIVE);
    // With lock hooks installed a base must not run without its lock.
    if (!base->lock && qvthread_lock_fns_.alloc) {
        event_mm_free_(base);
        return nullptr;
    }
    qvthread_acquire_lock_(base->lock);
    set_defaults(base, loop);
    if (qvdns_base_set_max_requests_inflight(base, INFLIGHT_MAX_DEFAULT) < 0) {
        qvdns_base_destroy_locked(base, 0);
        return nullptr;
    }
    if (flags & ~KNOWN_BASE_FLAGS) {
        qvdns_log_msg(QV_LOG_WARN, "Unrecognized flag passed to qvdns_base_new(). Assuming you "
                                   "meant QVDNS_BASE_INITIALIZE_NAMESERVERS.");
        flags = QVDNS_BASE_INITIALIZE_NAMESERVERS;
    }
    // Set before any server exists, so servers loaded below start idle too.
    if (flags & QVDNS_BASE_IDLE_SUSPEND)
        base->idle_suspend = 1;
    if (flags & QVDNS_BASE_INITIALIZE_NAMESERVERS) {
        int classes = QVDNS_OPT_ALL;
        if (flags & QVDNS_BASE_NO_DEFAULT_NAMESERVER)
            classes |= QVDNS_OPT_NO_DEFAULT_NAMESERVER;
        if (resolv_conf_load_impl(base, classes, "/etc/resolv.conf") != 0) {
            qvdns_base_destroy_locked(base, 0);
            return nullptr;
        }
    }
    qvthread_release_lock_(base->lock);
    return base;
}

void qvdns_base_destroy_locked(qvdns_base *base, int fail_requests)
{
    QVDNS_ASSERT_LOCKED(base);
    base_free_nolock(base, fail_requests);
    void *lock = base->lock;
    qvthread_release_lock_(lock);
    qvthread_free_lock_(lock, QVTHREAD_LOCK_RECURSIVE);
    event_mm_free_(base);
}

extern "C" void qvdns_base_destroy(qvdns_base *base, int fail_requests)
{
    qvthread_acquire_lock_(base->lock);
    qvdns_base_destroy_locked(base, fail_requests);
}

extern "C" int qvdns_default_base_init(void)
{
    return default_base_create("qvdns_default_base_init", QVDNS_BASE_INITIALIZE_NAMESERVERS) ? 0 : -1;
}

extern "C" qvdns_base *qvdns_default_base_get(void)
{
    return default_base;
}

extern "C" void qvdns_default_base_shutdown(int fail_requests)
{
    if (default_base) {
        qvdns_base *base = default_base;
        default_base = nullptr;
        qvdns_base_destroy(base, fail_requests);
    }
    qvdns_log_hook_set(nullptr);
}

extern "C" int qvdns_base_nameserver_count(qvdns_base *base)
{
    qv::LockGuard guard(base->lock);
    int count = 0;
    const nameserver *ns = base->server_ring;
    if (ns) {
        do {
            count++;
            ns = ns->next;
        } while (ns != base->server_ring);
    }
    return count;
}

extern "C" int qvdns_base_nameserver_add_inaddr(qvdns_base *base, unsigned long address)
{
    qv::LockGuard guard(base->lock);
    return nameserver_add_inaddr_nolock(base, address);
}

extern "C" int qvdns_base_nameserver_add_text(qvdns_base *base, const char *text)
{
    qv::LockGuard guard(base->lock);
    return nameserver_add_text_nolock(base, text);
}

extern "C" int qvdns_base_nameserver_sockaddr_add(qvdns_base *base, const sockaddr *sa, unsigned len,
                                                  unsigned)
{
    QV_ASSERT(base);
    qv::LockGuard guard(base->lock);
    return qvdns_nameserver_add_impl_(base, sa, len);
}

extern "C" int qvdns_base_nameserver_addr_copy(qvdns_base *base, int idx, sockaddr *sa, unsigned len)
{
    qv::LockGuard guard(base->lock);
    const nameserver *ns = base->server_ring;
    if (!ns || idx < 0)
        return -1;
    for (int i = 0; i < idx; i++) {
        ns = ns->next;
        if (ns == base->server_ring)
            return -1;
    }
    if (ns->addrlen <= len)
        memcpy(sa, &ns->address, ns->addrlen);
    return static_cast<int>(ns->addrlen);
}

extern "C" int qvdns_base_nameservers_reset_suspend(qvdns_base *base)
{
    qv::LockGuard guard(base->lock);
    if (!base->server_ring)
        return 0;
    nameserver_ring_clear(base, true);
    requests_park_all(base);
    return 0;
}

extern "C" int qvdns_base_requests_resume(qvdns_base *base)
{
    qv::LockGuard guard(base->lock);
    qvdns_requests_pump_waiting_queue(base);
    return 0;
}

extern "C" int qvdns_nameserver_count(void)
{
    return default_base ? qvdns_base_nameserver_count(default_base) : 0;
}

extern "C" int qvdns_nameservers_reset_suspend(void)
{
    return default_base ? qvdns_base_nameservers_reset_suspend(default_base) : 0;
}

extern "C" int qvdns_requests_resume(void)
{
    return default_base ? qvdns_base_requests_resume(default_base) : 0;
}

extern "C" int qvdns_nameserver_add_inaddr(unsigned long address)
{
    qvdns_base *base = default_base_create("qvdns_nameserver_add_inaddr", 0);
    return base ? qvdns_base_nameserver_add_inaddr(base, address) : -1;
}

extern "C" int qvdns_nameserver_add_text(const char *text)
{
    qvdns_base *base = default_base_create("qvdns_nameserver_add_text", 0);
    return base ? qvdns_base_nameserver_add_text(base, text) : -1;
}

extern "C" int qvdns_option_set(const char *option, const char *val, int)
{
    qvdns_base *base = default_base_create("qvdns_option_set", 0);
    return base ? qvdns_base_set_option(base, option, val) : -1;
}

extern "C" int qvdns_resolv_conf_load(int classes, const char *path)
{
    qvdns_base *base = default_base_create("qvdns_resolv_conf_load", 0);
    return base ? qvdns_base_resolv_conf_load(base, classes, path) : -1;
}

extern "C" void qvdns_search_reset(void)
{
    if (default_base)
        qvdns_base_search_reset(default_base);
}

extern "C" void qvdns_search_domain_add(const char *domain)
{
    if (default_base)
        qvdns_base_search_domain_add(default_base, domain);
}

extern "C" void qvdns_ndots_set(int ndots)
{
    if (default_base)
        qvdns_base_ndots_set(default_base, ndots);
}
