// What a request does when its server fails it: a refusal or a missing
// implementation moves it to the other server at once, a server failure
// retransmits it at once, and silence retransmits it to the next server
// at its timeout, charging the silent one.
#include <gtest/gtest.h>

#include "lookup_fixture.h"
#include "resolver_test_util.h"

namespace qvtest {
namespace {

class TransportRetry : public LookupTest {
protected:
    void SetUp() override
    {
        LookupTest::SetUp();
        add_server(other);
        for (ScriptedResponder *server : {&ns, &other})
            server->add_record("www.example.com", ResponderRecord::a("192.0.2.1"));
    }
    // Starts a lookup whose first transmission goes to first.
    qvdns_lookup *lookup_first_to(const ScriptedResponder &first, LookupLog *log)
    {
        base->server_ring = nameserver_of(base, first);
        qvdns_lookup *l = lookup_a("www.example.com", QVDNS_QUERY_NO_SEARCH, log);
        EXPECT_EQ(l->current_req->ns, nameserver_of(base, first));
        return l;
    }
    ScriptedResponder other;
};

// The request's timer runs for five seconds: an answer within the bound
// below came from a transmission made at once.
TEST_F(TransportRetry, ServerFailuresMoveTheRequestOnAtOnce)
{
    struct Case {
        const char *what;
        int rcode;
    };
    const Case cases[] = {{"server failure", 2}, {"not implemented", 4}, {"refused", 5}};
    for (const Case &c : cases) {
        ScriptedResponder &failing = ns;
        failing.set_default({.rcode = c.rcode});
        const size_t failing_before = failing.query_count(), other_before = other.query_count();
        LookupLog log;
        ASSERT_NE(lookup_first_to(failing, &log), nullptr) << c.what;
        EXPECT_TRUE(run_until_calls(log, 1, 2000)) << c.what;
        EXPECT_EQ(log.calls, std::vector<std::string>{"A 192.0.2.1"}) << c.what;
        EXPECT_EQ(failing.query_count() - failing_before, 1u) << c.what;
        EXPECT_EQ(other.query_count() - other_before, 1u) << c.what;
        // The refusing server's timer must not be charged to the new one.
        EXPECT_EQ(nameserver_of(base, other)->timeouts_in_row, 0) << c.what;
        nameserver_up(nameserver_of(base, failing));
    }
}

TEST_F(TransportRetry, ASecondRefusalIsNotReissued)
{
    DnsLogLines lines;
    ns.set_default({.rcode = 5});
    other.set_default({.rcode = 5});
    LookupLog log;
    ASSERT_NE(lookup_first_to(ns, &log), nullptr);
    EXPECT_TRUE(run_until_calls(log, 1, 2000));
    EXPECT_EQ(log.calls, std::vector<std::string>{"error 5 ttl 0"});
    EXPECT_EQ(ns.query_count(), 1u);
    EXPECT_EQ(other.query_count(), 1u);
    EXPECT_TRUE(lines.contains(false, "has failed: Bad response 5 (refused)"));
}

TEST_F(TransportRetry, SilenceRetransmitsToTheNextServerAndChargesTheSilentOne)
{
    set_option("timeout:", "0.05");
    ns.set_default({.silent = true});
    LookupLog log;
    ASSERT_NE(lookup_first_to(ns, &log), nullptr);
    EXPECT_TRUE(run_until_calls(log, 1));
    EXPECT_EQ(log.calls, std::vector<std::string>{"A 192.0.2.1"});
    EXPECT_EQ(ns.query_count(), 1u);
    EXPECT_EQ(other.query_count(), 1u);
    EXPECT_EQ(nameserver_of(base, ns)->timeouts_in_row, 1);
    EXPECT_EQ(nameserver_of(base, other)->timeouts_in_row, 0);
}

TEST_F(TransportRetry, ALookupNeverAnsweredIsSentAttemptsTimesThenTimesOut)
{
    set_option("timeout:", "0.05");
    set_option("attempts:", "3");
    ns.set_default({.silent = true});
    other.set_default({.silent = true});
    LookupLog log;
    ASSERT_NE(lookup_first_to(ns, &log), nullptr);
    EXPECT_TRUE(run_until_calls(log, 1));
    EXPECT_EQ(log.calls, std::vector<std::string>{"error 67 ttl 0"});
    EXPECT_EQ(ns.query_count() + other.query_count(), 3u);
}

}  // namespace
}  // namespace qvtest
