// DNS over a server's TCP connection: the switch after a truncated reply,
// lookups that ask for TCP, recovery after the connection went away, and
// a connection that cannot even be set up.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lookup_fixture.h"

namespace qvtest {
namespace {

class TransportTcp : public LookupTest {
protected:
    void SetUp() override
    {
        LookupTest::SetUp();
        set_option("timeout:", "0.1");
        set_option("attempts:", "3");
        ns.add_record("host", ResponderRecord::a("192.0.2.7"));
    }
    // "udp name" or "tcp name" for every query received.
    std::vector<std::string> transports() const
    {
        std::vector<std::string> seen;
        for (const ReceivedQuery &q : ns.received())
            seen.push_back(std::string(q.tcp ? "tcp " : "udp ") + q.qname);
        for (std::string &s : seen)
            for (char &c : s)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return seen;
    }
};

// The later candidates of a search stay on TCP once the lookup moved.
// With a single slot, the TCP clone and the next candidate are each built
// while their predecessor still holds it.
TEST_F(TransportTcp, ATruncatedReplyMovesTheLookupToTcpWithANewId)
{
    set_option("max-inflight:", "1");
    qvdns_base_search_domain_add(base, "d1.test");
    ns.set_default({.truncate_udp = true});
    LookupLog log;
    ASSERT_NE(lookup_a("host", 0, &log), nullptr);
    EXPECT_TRUE(run_until_calls(log, 1));
    EXPECT_EQ(log.calls, std::vector<std::string>{"A 192.0.2.7"});
    EXPECT_EQ(transports(),
              (std::vector<std::string>{"udp host.d1.test", "tcp host.d1.test", "tcp host"}));
    const std::vector<ReceivedQuery> got = ns.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].id, got[1].id);
}

TEST_F(TransportTcp, TcpLookupsNeverUseUdpAndShareTheConnection)
{
    ns.add_record("other", ResponderRecord::a("192.0.2.8"));
    LookupLog a, b;
    ASSERT_NE(lookup_a("host", QVDNS_QUERY_TCP | QVDNS_QUERY_NO_SEARCH, &a), nullptr);
    ASSERT_NE(lookup_a("other", QVDNS_QUERY_TCP | QVDNS_QUERY_NO_SEARCH, &b), nullptr);
    EXPECT_TRUE(run_until_calls(a, 1));
    EXPECT_TRUE(run_until_calls(b, 1));
    EXPECT_EQ(a.calls, std::vector<std::string>{"A 192.0.2.7"});
    EXPECT_EQ(b.calls, std::vector<std::string>{"A 192.0.2.8"});
    EXPECT_EQ(transports(), (std::vector<std::string>{"tcp host", "tcp other"}));
    const std::vector<ReceivedQuery> got = ns.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].client_port, got[1].client_port);
}

TEST_F(TransportTcp, ALostConnectionIsReplacedWhenTheRequestTimesOut)
{
    struct Case {
        const char *what;
        ResponderAction first;
    };
    const Case cases[] = {
        {"closed by the server", {.close_tcp = true}},
        {"a zero length prefix", {.raw = Bytes{}}},
    };
    for (const Case &c : cases) {
        ns.push_next(c.first);
        const size_t before = ns.query_count();
        LookupLog log;
        ASSERT_NE(lookup_a("host", QVDNS_QUERY_TCP | QVDNS_QUERY_NO_SEARCH, &log), nullptr) << c.what;
        EXPECT_TRUE(run_until_calls(log, 1)) << c.what;
        EXPECT_EQ(log.calls, std::vector<std::string>{"A 192.0.2.7"}) << c.what;
        const std::vector<ReceivedQuery> got = ns.received();
        ASSERT_EQ(got.size() - before, 2u) << c.what;
        EXPECT_TRUE(got[before].tcp && got[before + 1].tcp) << c.what;
        EXPECT_NE(got[before].client_port, got[before + 1].client_port) << c.what;
    }
}

TEST_F(TransportTcp, AConnectionThatCannotBeSetUpCountsAsAFailedSend)
{
    // With no descriptor left the connect fails before it starts; the
    // request must still be retried by its timer once descriptors are back.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int next_fd = dup(0);
    ASSERT_GE(next_fd, 0);
    close(next_fd);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(next_fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    LookupLog log;
    qvdns_lookup *lookup = lookup_a("host", QVDNS_QUERY_TCP | QVDNS_QUERY_NO_SEARCH, &log);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_NE(lookup, nullptr);
    EXPECT_EQ(lookup->current_req->tx_count, 1u);
    EXPECT_EQ(base->server_ring->connection, nullptr);

    EXPECT_TRUE(run_until_calls(log, 1));
    EXPECT_EQ(log.calls, std::vector<std::string>{"A 192.0.2.7"});
    EXPECT_EQ(transports(), std::vector<std::string>{"tcp host"});
}

TEST_F(TransportTcp, DestroyWhileATcpRequestIsInFlight)
{
    ns.set_default({.delay_ms = 30});
    LookupLog log;
    ASSERT_NE(lookup_a("host", QVDNS_QUERY_TCP | QVDNS_QUERY_NO_SEARCH, &log), nullptr);
    ASSERT_TRUE(run_loop_until(loop, [&] { return ns.query_count() == 1; }));
    qvdns_base_destroy(base, 1);
    base = nullptr;
    EXPECT_TRUE(run_until_calls(log, 1, 200));
    EXPECT_EQ(log.calls, std::vector<std::string>{"error 68 ttl 0"});
}

// With idle suspend the read event is added while replies are awaited,
// whichever path the first request of the server took.
class TransportIdleSuspend : public TransportTcp {
protected:
    int base_flags() const override { return QVDNS_BASE_IDLE_SUSPEND; }
};

TEST_F(TransportIdleSuspend, UdpRepliesAreReadWhileATcpRequestIsInFlight)
{
    set_option("attempts:", "1");
    ns.add_record("other", ResponderRecord::a("192.0.2.8"));
    LookupLog tcp, udp;
    ASSERT_NE(lookup_a("host", QVDNS_QUERY_TCP | QVDNS_QUERY_NO_SEARCH, &tcp), nullptr);
    ASSERT_NE(lookup_a("other", QVDNS_QUERY_NO_SEARCH, &udp), nullptr);
    EXPECT_TRUE(run_until_calls(tcp, 1));
    EXPECT_TRUE(run_until_calls(udp, 1));
    EXPECT_EQ(tcp.calls, std::vector<std::string>{"A 192.0.2.7"});
    EXPECT_EQ(udp.calls, std::vector<std::string>{"A 192.0.2.8"});
    // Nothing left in flight: the socket is no longer watched.
    EXPECT_FALSE(event_pending(&base->server_ring->io_event, QV_READ, nullptr));
}

}  // namespace
}  // namespace qvtest
