// The resolver against knotd, a real nameserver on loopback.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qvtest
