// The scripted responder is the peer of every resolver test: what it puts
// on the wire for each scripted action is checked here with plain sockets,
// so a resolver test that fails points at the resolver.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include "scripted_responder.h"
#include "server_test_util.h"

namespace qvtest {
namespace {

// Scripts a responder, sends it DNS queries over loopback sockets and checks the bytes that come
// back. The UDP queries go through ask_udp, which waits for one datagram, and read_reply parses
// the result; the TCP test drives its own socket because it must see the framing. Each test owns
// its responder, so zone, script and query log start empty. An action has to be scripted before
// the query it is meant for.
Bytes a_query(const std::string &name, uint16_t id = 0x4242, uint16_t qtype = 1)
{
    QuerySpec spec;
    spec.id = id;
    spec.names = {name};
    spec.qtype = qtype;
    return build_query(spec);
}

struct ActionCase {
    const char *what;
    ResponderAction action;
    uint16_t id, flags;   // expected header
    size_t answers;       // expected answer count
    const char *qname;    // expected question name
    bool other_port, other_address;
};

TEST(ScriptedResponder, EachActionShapesTheUdpReply)
{
    // 0x8580 is QR, AA, RD and RA; an rcode fills the low four bits (0x8582) and TC adds 0x0200
    // (0x8780). An unset records field keeps the zone's two A records even with rcode 2, while an
    // empty vector removes them.
    const ActionCase cases[] = {
        {"zone answer", {}, 0x4242, 0x8580, 2, "www.Example.com", false, false},
        {"servfail", {.rcode = 2}, 0x4242, 0x8582, 2, "www.Example.com", false, false},
        {"refused, no records", {.rcode = 5, .records = std::vector<ResponderRecord>{}},
         0x4242, 0x8585, 0, "www.Example.com", false, false},
        {"another id", {.id_offset = 1}, 0x4243, 0x8580, 2, "www.Example.com", false, false},
        {"another case", {.question_name = "WWW.EXAMPLE.COM"}, 0x4242, 0x8580, 2,
         "WWW.EXAMPLE.COM", false, false},
        {"truncated", {.truncate_udp = true}, 0x4242, 0x8780, 0, "www.Example.com", false, false},
        {"other port", {.source = ReplySource::other_port}, 0x4242, 0x8580, 2,
         "www.Example.com", true, false},
        {"other address", {.source = ReplySource::other_address}, 0x4242, 0x8580, 2,
         "www.Example.com", true, true},
    };
    ScriptedResponder r;
    r.add_record("www.example.com", ResponderRecord::a("192.0.2.1"));
    r.add_record("www.example.com", ResponderRecord::a("192.0.2.2"));
    for (const ActionCase &c : cases) {
        SCOPED_TRACE(c.what);
        // One action is queued for one query, so no case leaves an entry behind for the next.
        r.push_next(c.action);
        Datagram d = ask_udp(r.port(), a_query("www.Example.com"));
        Reply reply = read_reply(d.bytes);
        ASSERT_TRUE(reply.complete);
        EXPECT_EQ(reply.id, c.id);
        EXPECT_EQ(reply.flags, c.flags);
        EXPECT_EQ(reply.records.size(), c.answers);
        ASSERT_EQ(reply.questions.size(), 1u);
        EXPECT_EQ(reply.questions[0], c.qname);
        EXPECT_EQ(d.from_port != r.port(), c.other_port);
        EXPECT_EQ(d.from_address, c.other_address ? "127.0.0.2" : "127.0.0.1");
    }
    EXPECT_EQ(r.count_for("WWW.EXAMPLE.COM"), std::size(cases));
}

TEST(ScriptedResponder, ZoneFollowsCnamesAndTellsMissingNamesFromMissingTypes)
{
    ScriptedResponder r;
    r.add_record("alias.test", ResponderRecord::cname("host.test"));
    r.add_record("host.test", ResponderRecord::a("192.0.2.7"));
    Reply alias = read_reply(ask_udp(r.port(), a_query("alias.test")).bytes);
    ASSERT_EQ(alias.records.size(), 2u);
    EXPECT_EQ(alias.records[0].type, 5);
    EXPECT_EQ(alias.records[1].name, "host.test");
    EXPECT_EQ(alias.records[1].rdata, (Bytes{192, 0, 2, 7}));

    // Type 28 is AAAA and host.test has only an A record: rcode 0 without answers, where an
    // unknown name gives 3.
    Reply no_type = read_reply(ask_udp(r.port(), a_query("host.test", 1, 28)).bytes);
    EXPECT_EQ(no_type.flags & 0xf, 0);
    EXPECT_TRUE(no_type.records.empty());
    Reply no_name = read_reply(ask_udp(r.port(), a_query("nowhere.test")).bytes);
    EXPECT_EQ(no_name.flags & 0xf, 3);
}

TEST(ScriptedResponder, SilenceDelayRawAndPointerLoop)
{
    ScriptedResponder r;
    r.on_name("quiet.test", {.silent = true});
    r.on_name("late.test", {.delay_ms = 150});
    r.on_name("raw.test", {.raw = Bytes{0, 0, 0x81}});
    r.on_name("loop.test", {.pointer_loop = true});
    EXPECT_TRUE(ask_udp(r.port(), a_query("quiet.test"), 200).bytes.empty());
    // 50 ms is shorter than the 150 ms delay. The next call asks from a fresh socket, so it cannot
    // pick up this query's late reply.
    EXPECT_TRUE(ask_udp(r.port(), a_query("late.test"), 50).bytes.empty());
    EXPECT_FALSE(ask_udp(r.port(), a_query("late.test"), 1000).bytes.empty());
    // The query's id 0x1234 replaces the two leading zero bytes; 0x81 goes out as scripted.
    EXPECT_EQ(ask_udp(r.port(), a_query("raw.test", 0x1234)).bytes, (Bytes{0x12, 0x34, 0x81}));
    Bytes loop = ask_udp(r.port(), a_query("loop.test")).bytes;
    const size_t at = 12 + 11 + 4;  // header, "loop.test" and the question's type and class
    ASSERT_GT(loop.size(), at + 1);
    // 0xc0 marks a compression pointer and the next byte is its target: 12 + 11 + 4 = 27, the
    // pointer's own offset.
    EXPECT_EQ(loop[at], 0xc0);
    EXPECT_EQ(loop[at + 1], at);
    // Unanswered and abandoned queries count too: one quiet, two late, one raw, one loop.
    EXPECT_EQ(r.query_count(), 5u);
}

TEST(ScriptedResponder, TcpSharesThePortAndAnswersInFull)
{
    ScriptedResponder r;
    r.add_record("big.test", ResponderRecord::a("192.0.2.1"));
    r.set_default({.truncate_udp = true});
    EXPECT_NE(read_reply(ask_udp(r.port(), a_query("big.test")).bytes).flags & 0x0200, 0);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(r.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
    // Both queries leave in one send, so the responder has to split the stream by the length
    // prefixes.
    Bytes twice = framed(a_query("big.test", 1));
    Bytes second = framed(a_query("big.test", 2));
    twice.insert(twice.end(), second.begin(), second.end());
    ASSERT_EQ(send(fd, twice.data(), twice.size(), 0), static_cast<ssize_t>(twice.size()));
    Bytes got;
    // A reply is 44 bytes: prefix 2, header 12, name 10, type and class 4, record 16 (owner
    // pointer 2, fixed fields 10, address 4). Reads add up to 88 bytes or end after 100 rounds.
    for (int i = 0; i < 100 && got.size() < 2 * (2 + 12 + 10 + 4 + 16); ++i) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) != 1)
            continue;
        uint8_t buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    close(fd);
    ASSERT_GE(got.size(), 2u);
    const size_t first_len = static_cast<size_t>(got[0] << 8 | got[1]);
    Reply one = read_reply(Bytes(got.begin() + 2, got.begin() + 2 + static_cast<long>(first_len)));
    EXPECT_EQ(one.id, 1);
    EXPECT_EQ(one.flags & 0x0200, 0);
    EXPECT_EQ(one.records.size(), 1u);
    // Skips the first message and both 2-byte prefixes.
    Reply two = read_reply(Bytes(got.begin() + 4 + static_cast<long>(first_len), got.end()));
    EXPECT_EQ(two.id, 2);
    std::vector<ReceivedQuery> seen = r.received();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[0].tcp);
    EXPECT_TRUE(seen[2].tcp);
    EXPECT_EQ(seen[2].qname, "big.test");
}

}  // namespace
}  // namespace qvtest
