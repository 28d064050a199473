// What a lookup's caller gets: the results and errors of replies, the
// CNAME report, reverse names, cancellation and shutdown, each delivered
// once, from the loop.
#include <gtest/gtest.h>

#include "lookup_fixture.h"
#include "support/counting_mm.h"

namespace qvtest {
namespace {

class LookupResult : public LookupTest {
protected:
    void SetUp() override
    {
        LookupTest::SetUp();
        fail_fast();
        ns.add_record("www.example.com", ResponderRecord::a("192.0.2.1"));
        ns.add_record("www.example.com", ResponderRecord::a("192.0.2.2"));
        ns.add_record("www.example.com", ResponderRecord::aaaa("2001:db8::1"));
        ns.add_record("alias.example.com", ResponderRecord::cname("www.example.com"));
    }
};

TEST_F(LookupResult, AnswersAndErrorsReachTheCallerOnceFromTheLoop)
{
    struct Case {
        const char *what;
        const char *name;
        int flags;
        bool ipv6;
        ResponderAction action;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"addresses", "www.example.com", 0, false, {}, {"A 192.0.2.1,192.0.2.2"}},
        {"IPv6 address", "www.example.com", 0, true, {}, {"AAAA 2001:db8::1"}},
        {"CNAME followed silently", "alias.example.com", 0, false, {}, {"A 192.0.2.1,192.0.2.2"}},
        {"CNAME reported after the addresses", "alias.example.com", QVDNS_QUERY_REPORT_CNAME, false,
         {}, {"A 192.0.2.1,192.0.2.2", "CNAME www.example.com"}},
        {"no CNAME, nothing more to report", "www.example.com", QVDNS_QUERY_REPORT_CNAME, false, {},
         {"A 192.0.2.1,192.0.2.2"}},
        {"name error", "nowhere.example.com", 0, false, {}, {"error 3 ttl 0"}},
        {"empty answer", "alias.example.com", 0, true, {.records = std::vector<ResponderRecord>{}},
         {"error 70 ttl 0"}},
        {"format error", "www.example.com", 0, false, {.rcode = 1}, {"error 1 ttl 0"}},
        {"an RCODE past refused", "www.example.com", 0, false, {.rcode = 9}, {"error 66 ttl 0"}},
        {"an answer that cannot be read", "www.example.com", 0, false, {.pointer_loop = true},
         {"error 66 ttl 0"}},
        {"truncated with TC ignored", "www.example.com", QVDNS_QUERY_IGNORE_TC, false,
         {.truncate_udp = true}, {"error 65 ttl 0"}},
        {"nothing comes back", "www.example.com", 0, false, {.silent = true}, {"error 67 ttl 0"}},
    };
    for (const Case &c : cases) {
        ns.on_name(c.name, c.action);
        LookupLog log;
        const int flags = c.flags | QVDNS_QUERY_NO_SEARCH;
        ASSERT_NE(c.ipv6 ? lookup_aaaa(c.name, flags, &log) : lookup_a(c.name, flags, &log), nullptr)
            << c.what;
        EXPECT_TRUE(run_until_calls(log, c.calls.size())) << c.what;
        EXPECT_EQ(log.calls, c.calls) << c.what;
        EXPECT_EQ(log.calls_while_starting, 0) << c.what;
        ns.on_name(c.name, {});
    }
}

TEST_F(LookupResult, ReverseLookupsAskTheReversedNames)
{
    ns.add_record("3.2.1.10.in-addr.arpa", ResponderRecord::ptr("host.example.com"));
    const std::string v6_name = "1." + [] {
        std::string zeros;
        for (int i = 0; i < 31; i++)
            zeros += "0.";
        return zeros;
    }() + "ip6.arpa";
    ns.add_record(v6_name, ResponderRecord::ptr("localhost.example.com"));

    LookupLog v4, v6;
    ASSERT_NE(reverse_v4("10.1.2.3", &v4), nullptr);
    ASSERT_NE(reverse_v6("::1", &v6), nullptr);
    EXPECT_TRUE(run_until_calls(v4, 1));
    EXPECT_TRUE(run_until_calls(v6, 1));
    EXPECT_EQ(v4.calls, std::vector<std::string>{"PTR host.example.com"});
    EXPECT_EQ(v6.calls, std::vector<std::string>{"PTR localhost.example.com"});
    EXPECT_EQ(asked(ns), (std::vector<std::string>{"3.2.1.10.in-addr.arpa", v6_name}));
}

TEST_F(LookupResult, CancelReportsCanceledOnceLater)
{
    ns.set_default({.silent = true});
    set_option("max-inflight:", "1");
    LookupLog in_flight, waiting;
    qvdns_lookup *first = lookup_a("www.example.com", QVDNS_QUERY_NO_SEARCH, &in_flight);
    qvdns_lookup *second = lookup_a("www.example.com", QVDNS_QUERY_NO_SEARCH, &waiting);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(base->waiting_count, 1);

    qvdns_cancel_request(base, second);
    qvdns_cancel_request(nullptr, first);
    qvdns_cancel_request(base, first);
    EXPECT_TRUE(in_flight.calls.empty());
    EXPECT_TRUE(waiting.calls.empty());
    EXPECT_TRUE(run_until_calls(in_flight, 1));
    run_loop_for(loop, 80);
    EXPECT_EQ(in_flight.calls, std::vector<std::string>{"error 69 ttl 0"});
    EXPECT_EQ(waiting.calls, std::vector<std::string>{"error 69 ttl 0"});
    EXPECT_EQ(base->inflight_count + base->waiting_count, 0);
}

TEST_F(LookupResult, DestroyFailsPendingLookupsOnlyWhenAsked)
{
    ns.set_default({.silent = true});
    set_option("max-inflight:", "1");
    for (int fail : {1, 0}) {
        qvdns_base *victim = qvdns_base_new(loop, 0);
        ASSERT_NE(victim, nullptr);
        ASSERT_EQ(qvdns_base_set_option(victim, "max-inflight:", "1"), 0);
        ASSERT_EQ(qvdns_base_nameserver_add_text(victim, ns.address_text().c_str()), 0);
        LookupLog in_flight, waiting;
        ASSERT_NE(qvdns_base_lookup_ipv4(victim, "www.example.com", QVDNS_QUERY_NO_SEARCH,
                                         lookup_log_record, &in_flight),
                  nullptr);
        ASSERT_NE(qvdns_base_lookup_ipv4(victim, "www.example.com", QVDNS_QUERY_NO_SEARCH,
                                         lookup_log_record, &waiting),
                  nullptr);
        qvdns_base_destroy(victim, fail);
        EXPECT_TRUE(in_flight.calls.empty());
        run_loop_for(loop, 50);
        const std::vector<std::string> want =
            fail ? std::vector<std::string>{"error 68 ttl 0"} : std::vector<std::string>{};
        EXPECT_EQ(in_flight.calls, want) << "fail " << fail;
        EXPECT_EQ(waiting.calls, want) << "fail " << fail;
    }
}

// The probe's shutdown result runs after its server is gone.
TEST_F(LookupResult, DestroyWithAProbeInFlightReportsOnlyToTheCaller)
{
    ns.set_default({.silent = true});
    set_option("initial-probe-timeout:", "0.01");
    LookupLog log;
    ASSERT_NE(lookup_a("www.example.com", QVDNS_QUERY_NO_SEARCH, &log), nullptr);
    EXPECT_TRUE(run_until_calls(log, 1));
    ASSERT_EQ(log.calls, std::vector<std::string>{"error 67 ttl 0"});
    ASSERT_TRUE(run_loop_until(loop, [&] { return base->server_ring->probe_lookup != nullptr; }));
    LookupLog pending;
    ASSERT_NE(lookup_a("www.example.com", QVDNS_QUERY_NO_SEARCH, &pending), nullptr);
    qvdns_base_destroy(base, 1);
    base = nullptr;
    EXPECT_TRUE(run_until_calls(pending, 1));
    EXPECT_EQ(pending.calls, std::vector<std::string>{"error 68 ttl 0"});
}

// Whatever allocation fails, a lookup either does not start or calls back
// exactly once: its result can never be lost on the way.
TEST_F(LookupResult, EveryFailedAllocationEndsInNoStartOrOneResult)
{
    qvdns_base_search_domain_add(base, "example.com");
    for (const char *name : {"www.example.com", "www"}) {
        SCOPED_TRACE(name);
        const size_t failed = CountingMemory::sweep([&](CountingMemory &) {
            LookupLog log;
            if (!lookup_a(name, 0, &log))
                return;
            EXPECT_TRUE(run_until_calls(log, 1));
            EXPECT_EQ(log.calls.size(), 1u);
        });
        EXPECT_GT(failed, 0u);
    }
}

TEST(LookupErrorText, EveryCodeHasItsTextAndOthersAreUnknown)
{
    const std::pair<int, const char *> texts[] = {
        {0, "no error"},
        {1, "misformatted query"},
        {2, "server failed"},
        {3, "name does not exist"},
        {4, "query not implemented"},
        {5, "refused"},
        {65, "reply truncated or ill-formed"},
        {66, "unknown"},
        {67, "request timed out"},
        {68, "dns subsystem shut down"},
        {69, "dns request canceled"},
        {70, "no records in the reply"},
        {6, "[Unknown error code]"},
        {64, "[Unknown error code]"},
        {71, "[Unknown error code]"},
        {-1, "[Unknown error code]"},
    };
    for (const auto &[code, text] : texts)
        EXPECT_STREQ(qvdns_error_text(code), text) << code;
}

}  // namespace
}  // namespace qvtest
