// A reply is taken only from the address and port its request went to,
// and only when it asks the request's own question; anything else is
// dropped and the request runs into its timeout, never into a wrong
// answer.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "lookup_fixture.h"

namespace qvtest {
namespace {

constexpr uint16_t TYPE_A_WIRE = 1;
constexpr uint16_t CLASS_IN_WIRE = 1;

// The query made into a reply by hand: QR set, its question with the
// given type and class, and one A answer pointing back at the name.
Bytes reply_with_question(const ReceivedQuery &q, uint16_t qtype, uint16_t qclass)
{
    size_t end = DNS_HEADER_LEN;
    while (end < q.message.size() && q.message[end] != 0)
        end += q.message[end] + 1;
    Bytes reply(q.message.begin(), q.message.begin() + static_cast<long>(end + 1));
    reply[2] |= 0x80;
    reply[6] = 0, reply[7] = 1;                       // ANCOUNT 1
    reply[8] = reply[9] = reply[10] = reply[11] = 0;  // no authority, no additional
    put16(reply, qtype);
    put16(reply, qclass);
    const uint8_t answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 1, 0x2c, 0, 4, 192, 0, 2, 99};
    reply.insert(reply.end(), std::begin(answer), std::end(answer));
    return reply;
}

std::string swap_case(std::string s)
{
    for (char &c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        c = static_cast<char>(isupper(u) ? tolower(u) : toupper(u));
    }
    return s;
}

class TransportSpoof : public LookupTest {
protected:
    void SetUp() override
    {
        LookupTest::SetUp();
        fail_fast();
        ns.add_record("www.example.com", ResponderRecord::a("192.0.2.1"));
    }
};

TEST_F(TransportSpoof, OnlyTheServersAnswerToTheQuestionAsked)
{
    using Handler = std::function<ResponderAction(const ReceivedQuery &)>;
    struct Case {
        const char *what;
        Handler handler;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"the genuine reply, built by hand",
         [](const ReceivedQuery &q) {
             return ResponderAction{.raw = reply_with_question(q, TYPE_A_WIRE, CLASS_IN_WIRE)};
         },
         {"A 192.0.2.99"}},
        {"another id", [](const ReceivedQuery &) { return ResponderAction{.id_offset = 1}; },
         {"error 67 ttl 0"}},
        {"the name in another letter case",
         [](const ReceivedQuery &q) { return ResponderAction{.question_name = swap_case(q.qname)}; },
         {"error 67 ttl 0"}},
        {"another name",
         [](const ReceivedQuery &) {
             return ResponderAction{.question_name = std::string("evil.example.com")};
         },
         {"error 67 ttl 0"}},
        {"another type",
         [](const ReceivedQuery &q) {
             return ResponderAction{.raw = reply_with_question(q, 28, CLASS_IN_WIRE)};
         },
         {"error 67 ttl 0"}},
        {"another class",
         [](const ReceivedQuery &q) {
             return ResponderAction{.raw = reply_with_question(q, TYPE_A_WIRE, 3)};
         },
         {"error 67 ttl 0"}},
        {"another port of the server's address",
         [](const ReceivedQuery &) { return ResponderAction{.source = ReplySource::other_port}; },
         {"error 67 ttl 0"}},
        {"another address",
         [](const ReceivedQuery &) { return ResponderAction{.source = ReplySource::other_address}; },
         {"error 67 ttl 0"}},
    };
    for (const Case &c : cases) {
        ns.set_handler(c.handler);
        LookupLog log;
        ASSERT_NE(lookup_a("www.example.com", QVDNS_QUERY_NO_SEARCH, &log), nullptr) << c.what;
        EXPECT_TRUE(run_until_calls(log, 1)) << c.what;
        EXPECT_EQ(log.calls, c.calls) << c.what;
    }
}

// A server that answers from the wrong port stays unheard, but a genuine
// answer to the retransmission still gets through.
TEST_F(TransportSpoof, ADroppedReplyLeavesTheRequestToItsRetransmission)
{
    set_option("attempts:", "2");
    ns.push_next({.source = ReplySource::other_port});
    LookupLog log;
    ASSERT_NE(lookup_a("www.example.com", QVDNS_QUERY_NO_SEARCH, &log), nullptr);
    EXPECT_TRUE(run_until_calls(log, 1));
    EXPECT_EQ(log.calls, std::vector<std::string>{"A 192.0.2.1"});
    EXPECT_EQ(ns.query_count(), 2u);
}

}  // namespace
}  // namespace qvtest
