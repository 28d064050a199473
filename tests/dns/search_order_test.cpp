// The search walk: which candidate names are asked, in which order, for
// the ndots rule; what the caller finally gets; and a walk that must get
// through a single in-flight slot.
#include <gtest/gtest.h>

#include "lookup_fixture.h"
#include "resolver_test_util.h"

namespace qvtest {
namespace {

class SearchOrder : public LookupTest {
protected:
    void SetUp() override
    {
        LookupTest::SetUp();
        fail_fast();
        // The newest domain is tried first.
        qvdns_base_search_domain_add(base, "d2.test");
        qvdns_base_search_domain_add(base, "d1.test");
        ASSERT_EQ(search_domains(base), (std::vector<std::string>{"d1.test", "d2.test"}));
    }
};

TEST_F(SearchOrder, CandidatesFollowTheNdotsRule)
{
    struct Case {
        const char *what;
        const char *name;
        int ndots;
        int flags;
        std::vector<std::string> asked;
    };
    const Case cases[] = {
        {"no dot: the domains first, the name last", "host", 1, 0,
         {"host.d1.test", "host.d2.test", "host"}},
        {"enough dots: the name first", "host.sub", 1, 0,
         {"host.sub", "host.sub.d1.test", "host.sub.d2.test"}},
        {"fewer dots than ndots 2", "host.sub", 2, 0,
         {"host.sub.d1.test", "host.sub.d2.test", "host.sub"}},
        {"a final dot adds no second one", "host.", 1, 0,
         {"host", "host.d1.test", "host.d2.test"}},
        {"no search", "host", 1, QVDNS_QUERY_NO_SEARCH, {"host"}},
    };
    for (const Case &c : cases) {
        qvdns_base_ndots_set(base, c.ndots);
        const size_t before = ns.query_count();
        LookupLog log;
        ASSERT_NE(lookup_a(c.name, c.flags, &log), nullptr) << c.what;
        EXPECT_TRUE(run_until_calls(log, 1)) << c.what;
        // A name error on every candidate reaches the caller once.
        EXPECT_EQ(log.calls, std::vector<std::string>{"error 3 ttl 0"}) << c.what;
        const std::vector<std::string> all = asked(ns);
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                  c.asked)
            << c.what;
    }
}

TEST_F(SearchOrder, TheWalkStopsAtTheFirstAnswerAndMovesOnOverEmptyOnes)
{
    ns.add_record("host.d1.test", ResponderRecord::aaaa("2001:db8::5"));
    ns.add_record("host.d2.test", ResponderRecord::a("192.0.2.5"));
    LookupLog log;
    ASSERT_NE(lookup_a("host", 0, &log), nullptr);
    EXPECT_TRUE(run_until_calls(log, 1));
    EXPECT_EQ(log.calls, std::vector<std::string>{"A 192.0.2.5"});
    EXPECT_EQ(asked(ns), (std::vector<std::string>{"host.d1.test", "host.d2.test"}));
}

TEST_F(SearchOrder, ReverseLookupsNeverSearch)
{
    LookupLog log;
    ASSERT_NE(reverse_v4("192.0.2.1", &log), nullptr);
    EXPECT_TRUE(run_until_calls(log, 1));
    EXPECT_EQ(log.calls, std::vector<std::string>{"error 3 ttl 0"});
    EXPECT_EQ(asked(ns), std::vector<std::string>{"1.2.0.192.in-addr.arpa"});
}

// Each candidate is built while its predecessor still holds the only
// slot; it must still go out once that slot is free.
TEST_F(SearchOrder, AWalkGetsThroughASingleInflightSlot)
{
    set_option("max-inflight:", "1");
    ns.add_record("host", ResponderRecord::a("192.0.2.9"));
    LookupLog log;
    ASSERT_NE(lookup_a("host", 0, &log), nullptr);
    EXPECT_TRUE(run_until_calls(log, 1));
    EXPECT_EQ(log.calls, std::vector<std::string>{"A 192.0.2.9"});
    EXPECT_EQ(asked(ns), (std::vector<std::string>{"host.d1.test", "host.d2.test", "host"}));
    EXPECT_EQ(base->inflight_count + base->waiting_count, 0);
}

}  // namespace
}  // namespace qvtest
