// The resolver base: creation flags, nameserver records and their ring,
// sockets and events, the default base, and clean failure when memory
// runs out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "resolver_test_util.h"
#include "support/counting_mm.h"
#include "support/log_capture.h"
#include "support/pthread_hooks.h"

namespace {

using qvtest::nameserver_texts;

// Each test gets a fresh base with no nameservers on its own loop. Tests that need creation flags,
// the default base, locks or failing memory build their own with plain TEST.
class ResolverBase : public qvtest::ResolverFixture {};

TEST_F(ResolverBase, new_base_has_the_documented_defaults)
{
    EXPECT_EQ(base->loop, loop);
    EXPECT_EQ(base->inflight_max, 64);
    // The bucket count is a fifth of the limit, rounded up: 64 / 5 = 12.8 gives 13.
    EXPECT_EQ(base->inflight_bucket_count, 13);
    EXPECT_NE(base->inflight_buckets, nullptr);
    EXPECT_EQ(base->send_timeout.tv_sec, 5);
    EXPECT_EQ(base->reissue_max, 1);
    EXPECT_EQ(base->attempts_max, 3);
    EXPECT_EQ(base->server_timeouts_max, 3);
    EXPECT_EQ(base->case_randomize, 1);
    EXPECT_EQ(base->udp_size_max, 512);
    EXPECT_EQ(base->probe_first_delay.tv_sec, 10);
    EXPECT_EQ(base->tcp_idle_limit.tv_sec, 5);
    EXPECT_EQ(base->family_skew_wait.tv_sec, 3);
    EXPECT_EQ(base->probe_delay_max, 3600);
    EXPECT_EQ(base->probe_backoff, 3);
    EXPECT_EQ(base->bind_addr_len, 0u);
    EXPECT_EQ(base->search, nullptr);
    EXPECT_EQ(base->hosts_head, nullptr);
    EXPECT_EQ(base->idle_suspend, 0u);
    EXPECT_EQ(qvdns_base_nameserver_count(base), 0);
}

// The result is 0 for an added server, 3 for a duplicate and 4 for text that is no usable address.
struct AddCase {
    const char *text;
    int result;
};

TEST_F(ResolverBase, adding_by_text_fills_port_53_and_refuses_duplicates_and_non_addresses)
{
    const AddCase cases[] = {
        {"192.0.2.1", 0},      {"192.0.2.1", 3},     {"192.0.2.1:53", 3}, {"192.0.2.1:5353", 0},
        {"[::1]:53", 0},       {"::1", 3},           {"[::1]", 3},        {"[2001:db8::5]:5300", 0},
        {"not an address", 4}, {"192.0.2.300", 4},   {"", 4},             {"192.0.2.1:0", 4},
    };
    qvtest::DnsLogLines log;
    for (const AddCase &c : cases)
        EXPECT_EQ(qvdns_base_nameserver_add_text(base, c.text), c.result) << c.text;
    // Four rows expect 0, and the refused ones leave no record behind.
    EXPECT_EQ(qvdns_base_nameserver_count(base), 4);
    EXPECT_TRUE(log.contains(true, "Unable to parse nameserver address not an address"));
}

TEST_F(ResolverBase, add_inaddr_uses_port_53_and_ring_order_starts_first_then_newest)
{
    // The address is passed in network byte order: 0xc0000201 is 192.0.2.1.
    EXPECT_EQ(qvdns_base_nameserver_add_inaddr(base, htonl(0xc0000201)), 0);
    EXPECT_EQ(qvdns_base_nameserver_add_text(base, "192.0.2.2"), 0);
    EXPECT_EQ(qvdns_base_nameserver_add_text(base, "192.0.2.3"), 0);
    EXPECT_EQ(qvdns_base_nameserver_add_inaddr(base, htonl(0xc0000203)), 3);
    // A new server goes in right behind the head, which stays put: 1, then 1 2, then 1 3 2.
    EXPECT_EQ(nameserver_texts(base),
              (std::vector<std::string>{"192.0.2.1:53", "192.0.2.3:53", "192.0.2.2:53"}));
    EXPECT_EQ(base->global_good_nameservers, 3);
}

TEST_F(ResolverBase, addr_copy_returns_the_length_and_copies_only_when_it_fits)
{
    ASSERT_EQ(qvdns_base_nameserver_add_text(base, "192.0.2.1"), 0);
    sockaddr_storage ss;
    // The fill pattern makes any write to the buffer visible.
    memset(&ss, 0xab, sizeof(ss));
    auto *sa = reinterpret_cast<sockaddr *>(&ss);
    // With one byte too few, the call still returns the length it needs, so a caller can tell that
    // the copy did not happen and how much room to give.
    EXPECT_EQ(qvdns_base_nameserver_addr_copy(base, 0, sa, sizeof(sockaddr_in) - 1),
              static_cast<int>(sizeof(sockaddr_in)));
    EXPECT_EQ(reinterpret_cast<unsigned char *>(&ss)[0], 0xab);
    EXPECT_EQ(qvdns_base_nameserver_addr_copy(base, 0, sa, sizeof(ss)), static_cast<int>(sizeof(sockaddr_in)));
    EXPECT_EQ(sa->sa_family, AF_INET);
    // With one server only index 0 exists; one past the end and a negative index both give -1.
    EXPECT_EQ(qvdns_base_nameserver_addr_copy(base, 1, sa, sizeof(ss)), -1);
    EXPECT_EQ(qvdns_base_nameserver_addr_copy(base, -1, sa, sizeof(ss)), -1);
}

TEST_F(ResolverBase, overlong_address_is_refused_before_any_socket)
{
    // Two structures give the call a real buffer behind the 129 bytes it is told about, one more
    // than the 128 of a single sockaddr_storage on Linux.
    sockaddr_storage big[2] = {};
    big[0].ss_family = AF_INET;
    qvtest::DnsLogLines log;
    EXPECT_EQ(qvdns_base_nameserver_sockaddr_add(base, reinterpret_cast<sockaddr *>(big), 129, 0), 2);
    EXPECT_TRUE(log.contains(false, "Addrlen 129 too long."));
    EXPECT_EQ(qvdns_base_nameserver_count(base), 0);
}

TEST_F(ResolverBase, every_server_gets_a_nonblocking_cloexec_socket_with_a_read_event)
{
    ASSERT_EQ(qvdns_base_nameserver_add_text(base, "[::1]:5300"), 0);
    nameserver *ns = base->server_ring;
    ASSERT_NE(ns, nullptr);
    // O_NONBLOCK is a file status flag and FD_CLOEXEC a descriptor flag, so they need two
    // different fcntl queries.
    EXPECT_TRUE(fcntl(ns->socket, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(ns->socket, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(event_pending(&ns->io_event, QV_READ, nullptr));
    EXPECT_EQ(ns->up, 1);
    EXPECT_EQ(ns->base, base);
}

TEST(ResolverBaseFlags, idle_suspend_leaves_server_events_unadded)
{
    event_base *loop = event_base_new();
    qvdns_base *base = qvdns_base_new(loop, QVDNS_BASE_IDLE_SUSPEND);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->idle_suspend, 1u);
    ASSERT_EQ(qvdns_base_nameserver_add_text(base, "127.0.0.1"), 0);
    // The server is accepted, but its read event is not added while the base has nothing to wait
    // for.
    EXPECT_FALSE(event_pending(&base->server_ring->io_event, QV_READ, nullptr));
    qvdns_base_destroy(base, 0);
    event_base_free(loop);
}

// The servers of /etc/resolv.conf (or its fallback), loaded at creation,
// are as idle as servers added later: nothing keeps the loop running.
TEST(ResolverBaseFlags, idle_suspend_covers_servers_loaded_at_creation)
{
    event_base *loop = event_base_new();
    qvdns_base *base = qvdns_base_new(loop, QVDNS_BASE_INITIALIZE_NAMESERVERS | QVDNS_BASE_IDLE_SUSPEND);
    ASSERT_NE(base, nullptr);
    ASSERT_NE(base->server_ring, nullptr);
    EXPECT_FALSE(event_pending(&base->server_ring->io_event, QV_READ, nullptr));
    // The loop returns 1 when no event is registered. A read event on any loaded server would make
    // it 0.
    EXPECT_EQ(event_base_loop(loop, QVLOOP_NONBLOCK), 1);
    qvdns_base_destroy(base, 0);
    event_base_free(loop);
}

// A stray datagram on a server socket must not keep the loop busy.
TEST_F(ResolverBase, stray_datagrams_on_a_server_socket_are_read_away)
{
    ASSERT_EQ(qvdns_base_nameserver_add_text(base, "127.0.0.1:5300"), 0);
    nameserver *ns = base->server_ring;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(local);
    // Port 0 lets the kernel choose a free port, and getsockname then reads it back so the peer
    // knows where to send.
    ASSERT_EQ(bind(ns->socket, reinterpret_cast<sockaddr *>(&local), len), 0);
    ASSERT_EQ(getsockname(ns->socket, reinterpret_cast<sockaddr *>(&local), &len), 0);
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    // Several datagrams are queued, so the handler has to empty the socket and not just read one.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(sendto(peer, "x", 1, 0, reinterpret_cast<sockaddr *>(&local), len), 1);
    close(peer);
    // The result is 0 here because the server's read event stays registered after the datagrams
    // are handled.
    EXPECT_EQ(event_base_loop(loop, QVLOOP_NONBLOCK), 0);
    char c;
    // A failing non-blocking read shows that the queue is empty.
    EXPECT_LT(recv(ns->socket, &c, 1, MSG_DONTWAIT), 0);
}

TEST_F(ResolverBase, bind_to_binds_only_servers_off_loopback)
{
    ASSERT_EQ(qvdns_base_set_option(base, "bind-to:", "192.0.2.77"), 0);
    qvtest::DnsLogLines log;
    EXPECT_EQ(qvdns_base_nameserver_add_text(base, "192.0.2.1"), 2);
    EXPECT_TRUE(log.contains(true, "Couldn't bind to outgoing address"));
    EXPECT_TRUE(log.contains(true, "Unable to add nameserver 192.0.2.1:53: error 2"));
    // Loopback servers skip the bind, so the unusable address above does not stop them from being
    // added.
    EXPECT_EQ(qvdns_base_nameserver_add_text(base, "127.0.0.1"), 0);
    EXPECT_EQ(qvdns_base_nameserver_add_text(base, "::1"), 0);
    EXPECT_EQ(nameserver_texts(base), (std::vector<std::string>{"127.0.0.1:53", "[::1]:53"}));
}

TEST_F(ResolverBase, socket_buffer_options_apply_to_servers_added_later)
{
    ASSERT_EQ(qvdns_base_set_option(base, "so-rcvbuf:", "65536"), 0);
    ASSERT_EQ(qvdns_base_set_option(base, "so-sndbuf:", "32768"), 0);
    ASSERT_EQ(qvdns_base_nameserver_add_text(base, "127.0.0.1"), 0);
    int rcv = 0, snd = 0;
    socklen_t len = sizeof(int);
    getsockopt(base->server_ring->socket, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
    getsockopt(base->server_ring->socket, SOL_SOCKET, SO_SNDBUF, &snd, &len);
    // The kernel may grant more than was asked for, and Linux reports double the requested size,
    // so these are lower bounds.
    EXPECT_GE(rcv, 65536);
    EXPECT_GE(snd, 32768);
}

TEST_F(ResolverBase, reset_suspend_closes_every_server_and_allows_new_ones)
{
    ASSERT_EQ(qvdns_base_nameserver_add_text(base, "127.0.0.1"), 0);
    ASSERT_EQ(qvdns_base_nameserver_add_text(base, "::1"), 0);
    // The descriptor is saved now because the server record is gone after the reset.
    int fd = base->server_ring->socket;
    EXPECT_EQ(qvdns_base_nameservers_reset_suspend(base), 0);
    EXPECT_EQ(qvdns_base_nameserver_count(base), 0);
    EXPECT_EQ(base->global_good_nameservers, 0);
    // fcntl fails on a closed descriptor. This must run before another server is added, since a
    // new socket could reuse the number.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // Suspending again with no servers left is not an error.
    EXPECT_EQ(qvdns_base_nameservers_reset_suspend(base), 0);
    EXPECT_EQ(qvdns_base_nameserver_add_text(base, "127.0.0.1"), 0);
    EXPECT_EQ(qvdns_base_requests_resume(base), 0);
    EXPECT_EQ(qvdns_base_nameserver_count(base), 1);
}

TEST(ResolverBaseDestroy, destroy_closes_server_sockets)
{
    event_base *loop = event_base_new();
    qvdns_base *base = qvdns_base_new(loop, 0);
    ASSERT_EQ(qvdns_base_nameserver_add_text(base, "127.0.0.1"), 0);
    // Kept in a local, because the record that holds it does not outlive the base.
    int fd = base->server_ring->socket;
    qvdns_base_destroy(base, 1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    event_base_free(loop);
}

TEST_F(ResolverBase, added_server_is_announced_to_the_log_hook_as_debug)
{
    qvtest::DnsLogLines log;
    EXPECT_EQ(qvdns_base_nameserver_add_text(base, "127.0.0.1:5300"), 0);
    // The text ends at "0x" because the pointer printed after it differs from run to run.
    EXPECT_TRUE(log.contains(false, "Added nameserver 127.0.0.1:5300 as 0x"));
}

// Whatever /etc/resolv.conf holds here, the flag succeeds exactly when
// loading it gives 0.
TEST(ResolverBaseFlags, initialize_flag_and_unknown_flags_follow_the_resolv_conf_load)
{
    event_base *loop = event_base_new();
    // A base without flags finds out whether this machine's file loads. Both flag values below are
    // then held to that answer.
    qvdns_base *probe = qvdns_base_new(loop, 0);
    bool loads = qvdns_base_resolv_conf_load(probe, QVDNS_OPT_ALL, "/etc/resolv.conf") == 0;
    qvdns_base_destroy(probe, 0);

    // 0x20 is no known flag. It is treated as a request to load the nameservers, so it must give
    // the same outcome plus a warning.
    for (int flags : {QVDNS_BASE_INITIALIZE_NAMESERVERS, 0x20}) {
        qvtest::DnsLogLines log;
        qvdns_base *base = qvdns_base_new(loop, flags);
        EXPECT_EQ(base != nullptr, loads) << flags;
        EXPECT_EQ(log.contains(true, "Unrecognized flag passed to qvdns_base_new(). Assuming you "
                                            "meant QVDNS_BASE_INITIALIZE_NAMESERVERS."),
                  flags == 0x20);
        if (base) {
            EXPECT_GE(qvdns_base_nameserver_count(base), 1);
            qvdns_base_destroy(base, 0);
        }
    }
    event_base_free(loop);
}

TEST(ResolverDefaultBase, refuses_to_exist_without_the_event_init_loop)
{
    // This needs a process with no global loop, so a test that calls event_init has to free its
    // loop before it ends.
    ASSERT_EQ(current_global_base, nullptr);
    qvtest::DnsLogLines log;
    EXPECT_EQ(qvdns_default_base_init(), -1);
    // Calls that add or set something try to make the default base first, and fail with it.
    EXPECT_EQ(qvdns_nameserver_add_text("127.0.0.1"), -1);
    EXPECT_EQ(qvdns_nameserver_add_inaddr(htonl(INADDR_LOOPBACK)), -1);
    EXPECT_EQ(qvdns_option_set("ndots:", "2", 0), -1);
    EXPECT_EQ(qvdns_resolv_conf_load(QVDNS_OPT_ALL, nullptr), -1);
    EXPECT_EQ(qvdns_default_base_get(), nullptr);
    EXPECT_TRUE(log.contains(true, "qvdns_default_base_init: no event loop; call event_init first"));
    // Counting, suspending and resuming have nothing to act on without a base, so they give 0
    // rather than an error.
    EXPECT_EQ(qvdns_nameserver_count(), 0);
    EXPECT_EQ(qvdns_nameservers_reset_suspend(), 0);
    EXPECT_EQ(qvdns_requests_resume(), 0);
    // These return nothing, so the only thing to check is that they neither crash nor leave a base
    // behind.
    qvdns_search_domain_add("ignored.example");
    qvdns_ndots_set(4);
    qvdns_search_reset();
    EXPECT_EQ(qvdns_default_base_get(), nullptr);
}

// A base made with no loop before event_init has nowhere to watch a
// server's socket, so the server is refused rather than left deaf.
TEST(ResolverBaseNoLoop, servers_are_refused_without_any_loop)
{
    ASSERT_EQ(current_global_base, nullptr);
    qvdns_base *base = qvdns_base_new(nullptr, 0);
    ASSERT_NE(base, nullptr);
    // The address is valid, so the result is 2, a failure to set the server up, and not the 4 of
    // unusable text.
    EXPECT_EQ(qvdns_base_nameserver_add_text(base, "127.0.0.1"), 2);
    EXPECT_EQ(qvdns_base_nameserver_count(base), 0);
    qvdns_base_destroy(base, 0);
}

TEST(ResolverDefaultBase, lazy_forms_make_it_on_the_event_init_loop_and_shutdown_forgets_it)
{
    event_base *loop = event_init();
    EXPECT_EQ(qvdns_nameserver_count(), 0);
    // This first add creates the default base; the count before it gives 0.
    EXPECT_EQ(qvdns_nameserver_add_text("127.0.0.1:5300"), 0);
    qvdns_base *base = qvdns_default_base_get();
    ASSERT_NE(base, nullptr);
    // The default base stores no loop of its own. Its servers are accepted all the same because
    // event_init has set the global one.
    EXPECT_EQ(base->loop, nullptr);
    // This form uses port 53, so it is no duplicate of the same address on port 5300 and the count
    // becomes 2.
    EXPECT_EQ(qvdns_nameserver_add_inaddr(htonl(INADDR_LOOPBACK)), 0);
    EXPECT_EQ(qvdns_nameserver_count(), 2);
    EXPECT_EQ(qvdns_option_set("ndots:", "4", 0), 0);
    qvdns_search_domain_add("a.example");
    // Adding a domain after the option keeps ndots at 4.
    EXPECT_EQ(base->search->ndots, 4);
    EXPECT_EQ(qvtest::search_domains(base), std::vector<std::string>{"a.example"});
    EXPECT_EQ(qvdns_base_hosts_load(nullptr, nullptr), 0);
    // Without a path the two localhost entries are added, one for each address family. The null
    // base stands for the default base.
    EXPECT_EQ(qvtest::hosts_entries(base).size(), 2u);
    // A second init succeeds and keeps the existing base with its servers and options.
    EXPECT_EQ(qvdns_default_base_init(), 0);
    EXPECT_EQ(qvdns_default_base_get(), base);
    EXPECT_EQ(qvdns_nameservers_reset_suspend(), 0);
    EXPECT_EQ(qvdns_nameserver_count(), 0);

    // A hook that drops messages is set, so that the check after the shutdown fails if the hook
    // survives.
    qvdns_log_hook_set([](int, const char *) {});
    qvdns_default_base_shutdown(1);
    EXPECT_EQ(qvdns_default_base_get(), nullptr);
    // The hook is gone: messages reach the core log again.
    qvtest::LogCapture log;
    qvdns_log_msg(QV_LOG_WARN, "after shutdown");
    EXPECT_TRUE(log.contains(QV_LOG_WARN, "after shutdown"));
    event_base_free(loop);
}

// Every worker asserts the base's lock; under checking locks a worker
// reached without it would end the process. The lock goes with the base.
TEST(ResolverBaseLocks, configuration_runs_under_the_checked_base_lock)
{
    // The hooks must be in place before the loop and the base are made, because the base gets its
    // lock at creation.
    ASSERT_EQ(qvtest::install_pthread_hooks(), 0);
    qvthread_enable_lock_debugging();
    // Counted before the loop and the base exist, so an equal count at the end means that their
    // locks were freed.
    int before = qvtest::pthread_hooks_live_objects();
    event_base *loop = event_base_new();
    qvdns_base *base = qvdns_base_new(loop, 0);
    ASSERT_NE(base, nullptr);
    ASSERT_NE(base->lock, nullptr);
    // The file covers servers, search list and options, so one load goes through the workers of
    // all three.
    qvtest::TempFile resolv("nameserver 127.0.0.1\nsearch a.example\noptions ndots:2 max-inflight:9\n");
    EXPECT_EQ(qvdns_base_resolv_conf_load(base, QVDNS_OPT_ALL, resolv.path()), 0);
    EXPECT_EQ(qvdns_base_set_option(base, "timeout:", "2"), 0);
    EXPECT_EQ(qvdns_base_parse_hosts_line(base, "192.0.2.1 one"), 0);
    EXPECT_EQ(qvdns_base_nameserver_count(base), 1);
    EXPECT_EQ(qvdns_base_nameservers_reset_suspend(base), 0);
    qvdns_base_destroy(base, 0);
    event_base_free(loop);
    EXPECT_EQ(qvtest::pthread_hooks_live_objects(), before);
}

// Builds a configured base and destroys it; every allocation failing in
// turn must end in NULL or a failed step, never a leak or a crash.
TEST(ResolverBaseMemory, base_creation_and_servers_fail_cleanly_at_every_allocation)
{
    // The loop is made outside the sweep, so the failures fall on the base and its servers only.
    event_base *loop = event_base_new();
    // Setting the random generator up here keeps any one-time work out of the measured runs.
    ASSERT_EQ(qvutil_secure_rng_init(), 0);
    auto build_and_destroy = [&]() {
        // Loading the system's files may fail on its own; it must fail
        // cleanly all the same.
        qvdns_base *loaded = qvdns_base_new(loop, QVDNS_BASE_INITIALIZE_NAMESERVERS);
        if (loaded)
            qvdns_base_destroy(loaded, 0);
        qvdns_base *base = qvdns_base_new(loop, 0);
        // Only a failed creation makes the run report false. Later steps may fail unseen, because
        // the block count in the sweep is what checks them.
        if (!base)
            return false;
        qvdns_base_nameserver_add_text(base, "127.0.0.1");
        qvdns_base_nameserver_add_text(base, "[::1]:5300");
        // Raising the limit from 64 to 200 makes the base replace its buckets, which adds one more
        // allocation that can fail.
        qvdns_base_set_option(base, "max-inflight:", "200");
        qvdns_base_destroy(base, 0);
        return true;
    };
    // The loop sizes its descriptor map for the sockets once, for good.
    ASSERT_TRUE(build_and_destroy());
    size_t failed = qvtest::CountingMemory::sweep([&](qvtest::CountingMemory &mm) {
        size_t before = mm.live_blocks();
        // A run may fail only if an allocation was made to fail in it.
        EXPECT_TRUE(build_and_destroy() || mm.injected());
        EXPECT_EQ(mm.live_blocks(), before);
    });
    // A floor on the number of failures shows that the sweep really reached allocations.
    EXPECT_GE(failed, 3u);
    event_base_free(loop);
}

}  // namespace
