// The resolver against knotd, a real nameserver on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>

#include "corvane/dns.h"
#include "knot_harness.h"
#include "scripted_responder.h"
#include "server_test_util.h"

namespace qvtest {
namespace {

Bytes query_for(const std::string &name, uint16_t qtype)
{
    QuerySpec spec;
    spec.names = {name};
    spec.qtype = qtype;
    return build_query(spec);
}

// The harness is the peer of the tests below: its zone must hold what
// they expect of it, and stopping must really end the process.
TEST(KnotHarness, ServesTheGeneratedZoneAndStopsByPid)
{
    KnotServer knot(3);
    ASSERT_TRUE(knot.ready()) << knot.error();
    struct Case {
        std::string name;
        uint16_t qtype;
        int rcode;
        size_t answers;
        bool truncated;
    };
    const Case cases[] = {
        {knot_name("www"), 1, 0, 1, false},
        {knot_name("www"), 28, 0, 1, false},
        {knot_name("v4only"), 28, 0, 0, false},
        {knot_name("alias"), 1, 0, 2, false},
        {knot_name("h2"), 1, 0, 1, false},
        {knot_name("nowhere"), 1, 3, 0, false},
        {"1.2.0.192.in-addr.arpa", 12, 0, 1, false},
        {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa", 12, 0, 1, false},
        {knot_name("big"), 1, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + " type " + std::to_string(c.qtype));
        Reply r = read_reply(ask_udp(knot.port(), query_for(c.name, c.qtype)).bytes);
        EXPECT_EQ(r.flags & 0xf, c.rcode);
        EXPECT_EQ(r.ancount, c.answers);
        EXPECT_EQ((r.flags & 0x0200) != 0, c.truncated);
    }
    const uint16_t port = knot.port();
    EXPECT_TRUE(knot.stop());
    EXPECT_TRUE(ask_udp(port, query_for(knot_name("www"), 1), 100).bytes.empty());
}

// Every callback of one lookup, in order, as text: "A 192.0.2.1,192.0.2.2",
// "CNAME www.corvane.test", "PTR www.corvane.test", or "error 3 ttl 300".
// Names in lower case: a server may compress them into the question
// name, which carries the query's random letter case.
struct Calls {
    std::vector<std::string> texts;
};

std::string lowercase(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

void record_calls(int result, char type, int count, int ttl, void *addresses, void *arg)
{
    auto *calls = static_cast<Calls *>(arg);
    std::string text;
    char buf[INET6_ADDRSTRLEN];
    if (result != QVDNS_E_OK) {
        text = "error " + std::to_string(result) + " ttl " + std::to_string(ttl);
    } else if (type == DNS_IPv4_A || type == DNS_IPv6_AAAA) {
        const int family = type == DNS_IPv4_A ? AF_INET : AF_INET6;
        const size_t size = type == DNS_IPv4_A ? 4 : 16;
        text = type == DNS_IPv4_A ? "A " : "AAAA ";
        for (int i = 0; i < count; i++) {
            inet_ntop(family, static_cast<uint8_t *>(addresses) + i * size, buf, sizeof(buf));
            text += (i ? "," : "") + std::string(buf);
        }
    } else if (type == DNS_NAME_CNAME) {
        text = "CNAME " + lowercase(static_cast<const char *>(addresses));
    } else if (type == DNS_NAME_PTR) {
        text = "PTR " + lowercase(*static_cast<char **>(addresses));
    }
    calls->texts.push_back(text);
}

std::string big_addresses()
{
    std::string all = "A ";
    for (int i = 101; i <= 140; i++)
        all += (i > 101 ? ",192.0.2." : "192.0.2.") + std::to_string(i);
    return all;
}

enum class Kind { a, aaaa, ptr4, ptr6 };

struct LookupCase {
    const char *what;
    Kind kind;
    std::string name;
    int flags;
    std::vector<std::string> calls;
};

// One knotd for the suite, started when the suite starts (never while the
// test program merely lists its tests).
class KnotResolver : public testing::Test {
protected:
    static void SetUpTestSuite() { knot = new KnotServer(); }
    static void TearDownTestSuite()
    {
        delete knot;
        knot = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(knot->ready()) << knot->error();
        loop = event_base_new();
        base = qvdns_base_new(loop, 0);
        ASSERT_NE(base, nullptr);
        ASSERT_EQ(qvdns_base_nameserver_add_text(base, knot->address_text().c_str()), 0);
    }
    void TearDown() override
    {
        if (base)
            qvdns_base_destroy(base, 0);
        event_base_free(loop);
    }
    qvdns_lookup *start(const LookupCase &c, Calls *calls)
    {
        in_addr v4;
        in6_addr v6;
        switch (c.kind) {
        case Kind::a:
            return qvdns_base_lookup_ipv4(base, c.name.c_str(), c.flags, record_calls, calls);
        case Kind::aaaa:
            return qvdns_base_lookup_ipv6(base, c.name.c_str(), c.flags, record_calls, calls);
        case Kind::ptr4:
            inet_pton(AF_INET, c.name.c_str(), &v4);
            return qvdns_base_resolve_reverse(base, &v4, c.flags, record_calls, calls);
        case Kind::ptr6:
            inet_pton(AF_INET6, c.name.c_str(), &v6);
            return qvdns_base_resolve_reverse_ipv6(base, &v6, c.flags, record_calls, calls);
        }
        return nullptr;
    }
    static KnotServer *knot;
    event_base *loop = nullptr;
    qvdns_base *base = nullptr;
};

KnotServer *KnotResolver::knot = nullptr;

// All at once: the answers must not mix up between requests in flight
// together, over UDP and over the TCP connection a truncated reply opens.
TEST_F(KnotResolver, AnswersReachTheirLookupsAsTheServerGaveThem)
{
    const LookupCase cases[] = {
        {"address", Kind::a, knot_name("www"), 0, {"A 192.0.2.1"}},
        {"IPv6 address", Kind::aaaa, knot_name("www"), 0, {"AAAA 2001:db8::1"}},
        {"no AAAA", Kind::aaaa, knot_name("v4only"), 0, {"error 70 ttl 300"}},
        {"name error with the SOA minimum", Kind::a, knot_name("nowhere"), 0, {"error 3 ttl 300"}},
        {"CNAME reported", Kind::a, knot_name("alias"), QVDNS_QUERY_REPORT_CNAME,
         {"A 192.0.2.1", "CNAME www.corvane.test"}},
        {"CNAME followed", Kind::a, knot_name("alias"), 0, {"A 192.0.2.1"}},
        {"truncated, then over TCP", Kind::a, knot_name("big"), 0, {big_addresses()}},
        {"truncated, ignored", Kind::a, knot_name("big"), QVDNS_QUERY_IGNORE_TC, {"error 65 ttl 0"}},
        {"over TCP from the start", Kind::a, knot_name("www"), QVDNS_QUERY_TCP, {"A 192.0.2.1"}},
        {"reverse IPv4", Kind::ptr4, "192.0.2.1", 0, {"PTR www.corvane.test"}},
        {"reverse IPv6", Kind::ptr6, "2001:db8::1", 0, {"PTR www.corvane.test"}},
    };
    std::vector<Calls> calls(std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++)
        ASSERT_NE(start(cases[i], &calls[i]), nullptr) << cases[i].what;
    run_loop_until(loop, [&] {
        for (const Calls &c : calls)
            if (c.texts.empty())
                return false;
        return true;
    });
    run_loop_for(loop, 20);
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(calls[i].texts, cases[i].calls) << cases[i].what;
}

}  // namespace
}  // namespace qvtest
