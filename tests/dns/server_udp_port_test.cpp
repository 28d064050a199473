// UDP server ports on loopback, answered to kdig and to hand-built
// queries: the records a real client reads, truncation, opcodes it does
// not implement, late replies, closing, and sockets that refuse a reply.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server-internal.h"
#include "server_test_util.h"

namespace {

using qvtest::build_query;
using qvtest::Bytes;
using qvtest::QuerySpec;
using qvtest::read_reply;
using qvtest::Reply;
using qvtest::ServerFixture;
using qvtest::UdpClient;

const uint8_t kAddrs4[8] = {192, 0, 2, 1, 192, 0, 2, 2};
const uint8_t kAddr6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Answers by the question's type as a small authoritative server would.
void answer_by_type(qvdns_server_request *req, int extra_a = 0)
{
    const qvdns_question *q = req->questions[0];
    switch (q->type) {
    case 1:
        qvdns_server_request_append_a(req, q->name, 2, kAddrs4, 300);
        for (int i = 0; i < extra_a; ++i)
            qvdns_server_request_append_a(req, q->name, 1, kAddrs4, 300);
        break;
    case 28:
        qvdns_server_request_append_aaaa(req, q->name, 1, kAddr6, 300);
        break;
    case 12:
        qvdns_server_request_append_ptr(req, nullptr, q->name, "host.example", 300);
        break;
    case 5:
        qvdns_server_request_append_cname(req, q->name, "target.example", 300);
        break;
    }
    qvdns_server_request_flags_set(req, 0x0400);
    EXPECT_EQ(qvdns_server_request_send_reply(req, 0), 0);
}

// kdig aligns its columns with tabs and spaces; one space each here.
std::string squeeze_blanks(const std::string &text)
{
    std::string out;
    for (char ch : text) {
        bool blank = ch == ' ' || ch == '\t';
        if (!blank)
            out += ch;
        else if (out.empty() || out.back() != ' ')
            out += ' ';
    }
    return out;
}

class UdpPort : public testing::Test {
protected:
    ServerFixture fx;
    int requests = 0;

    UdpPort()
    {
        fx.handler = [this](qvdns_server_request *req) {
            ++requests;
            answer_by_type(req);
        };
    }
    std::string kdig(const std::vector<std::string> &args)
    {
        return qvtest::run_kdig(fx.base, fx.udp_port, args);
    }
};

TEST_F(UdpPort, kdig_reads_each_kind_of_answer)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{"example.com", "A"},
         {"example.com. 300 IN A 192.0.2.1", "example.com. 300 IN A 192.0.2.2"}},
        {{"example.com", "AAAA"}, {"example.com. 300 IN AAAA 2001:db8::1"}},
        {{"-x", "192.168.11.11"}, {"11.11.168.192.in-addr.arpa. 300 IN PTR host.example."}},
        {{"alias.example", "CNAME"}, {"alias.example. 300 IN CNAME target.example."}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"+noall", "+answer", "+nocrypto"});
        std::string out = kdig(args);
        SCOPED_TRACE(out);
        std::string squeezed = squeeze_blanks(out);
        for (const std::string &line : c.lines)
            EXPECT_NE(squeezed.find(line), std::string::npos) << line;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'),
                  static_cast<long>(c.lines.size()));
    }
}

// With EDNS kdig offers 4096 bytes and reads all 42 records; without it
// the reply is cut to 512 bytes with TC set and its counts kept.
TEST_F(UdpPort, opt_size_against_the_512_byte_cut)
{
    fx.handler = [](qvdns_server_request *req) { answer_by_type(req, 40); };
    std::string out = kdig({"+bufsize=4096", "+noall", "+answer", "big.example", "A"});
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 42) << out;

    UdpClient client(fx.udp_port);
    QuerySpec spec;
    spec.names = {"big.example"};
    client.send(build_query(spec));
    Bytes msg = client.receive(fx);
    Reply r = read_reply(msg);
    EXPECT_EQ(msg.size(), 512u);
    EXPECT_TRUE(r.flags & 0x0200);
    EXPECT_EQ(r.ancount, 42);
}

// Opcode 2 (status) is answered with RCODE 4 without the program seeing
// it; a query without questions gets no answer at all.
TEST_F(UdpPort, unimplemented_opcodes_and_empty_queries)
{
    UdpClient client(fx.udp_port);
    QuerySpec status;
    status.flags = 0x1100;
    client.send(build_query(status));
    Reply r = read_reply(client.receive(fx));
    EXPECT_EQ(r.id, 0x1234);
    EXPECT_EQ(r.flags & 0x800F, 0x8004);
    EXPECT_EQ(r.flags & 0x7800, 0);
    EXPECT_EQ(r.qdcount, 1);

    QuerySpec none;
    none.names = {};
    client.send(build_query(none));
    client.send(Bytes(10, 0));
    EXPECT_TRUE(client.receive(fx, 200).empty());
    EXPECT_EQ(requests, 0);
}

// A question that cannot be written back (an empty label once unpacked)
// fails the RCODE 4 reply; the request is released all the same.
TEST_F(UdpPort, failed_not_implemented_reply_releases_its_request)
{
    UdpClient client(fx.udp_port);
    Bytes q = {0x12, 0x34, 0x10, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'a', '.', 1, 'b', 0, 0, 1, 0, 1};
    client.send(q);
    EXPECT_TRUE(client.receive(fx, 200).empty());
    EXPECT_EQ(fx.udp->refcnt, 1);
}

TEST_F(UdpPort, client_address_is_the_sender)
{
    UdpClient client(fx.udp_port);
    sockaddr_in seen = {};
    int len = 0, small = 0;
    fx.handler = [&](qvdns_server_request *req) {
        len = qvdns_server_request_client_addr(req, reinterpret_cast<sockaddr *>(&seen),
                                               sizeof(seen));
        sockaddr_in tiny;
        small = qvdns_server_request_client_addr(req, reinterpret_cast<sockaddr *>(&tiny), 4);
        qvdns_server_request_discard(req);
    };
    client.send(build_query(QuerySpec{}));
    ASSERT_TRUE(fx.run_until([&] { return len != 0; }));
    sockaddr_in mine = {};
    socklen_t mine_len = sizeof(mine);
    getsockname(client.fd, reinterpret_cast<sockaddr *>(&mine), &mine_len);
    EXPECT_EQ(len, static_cast<int>(sizeof(sockaddr_in)));
    EXPECT_EQ(seen.sin_port, mine.sin_port);
    EXPECT_EQ(small, -1);
}

// A request kept by the program keeps a closed port alive; the reply
// still goes out, and the last one frees the port.
TEST_F(UdpPort, closed_port_lives_until_its_last_request_is_answered)
{
    std::vector<qvdns_server_request *> kept;
    fx.handler = [&](qvdns_server_request *req) { kept.push_back(req); };
    UdpClient client(fx.udp_port);
    client.send(build_query(QuerySpec{}));
    ASSERT_TRUE(fx.run_until([&] { return kept.size() == 1; }));
    qvdns_port *port = fx.udp;
    fx.close_udp();
    EXPECT_EQ(port->refcnt, 1);
    EXPECT_TRUE(port->close_pending);
    answer_by_type(kept[0]);
    EXPECT_EQ(read_reply(client.receive(fx)).ancount, 2);
}

// The program answers and then closes the port from inside its callback,
// while the read loop still has a datagram to go.
TEST_F(UdpPort, port_closed_inside_its_callback_outlives_the_read_loop)
{
    int seen = 0;
    fx.handler = [&](qvdns_server_request *req) {
        ++seen;
        answer_by_type(req);
        fx.close_udp();
    };
    UdpClient client(fx.udp_port);
    client.send(build_query(QuerySpec{}));
    client.send(build_query(QuerySpec{}));
    EXPECT_EQ(read_reply(client.receive(fx)).ancount, 2);
    EXPECT_EQ(read_reply(client.receive(fx)).ancount, 2);
    EXPECT_EQ(seen, 2);
}

// A full socket buffer or an interrupted call queues the reply until the
// socket is writable, in order; the request is released once it is sent.
TEST_F(UdpPort, transient_send_errors_queue_the_reply)
{
    for (int err : {EAGAIN, EINTR}) {
        SCOPED_TRACE(err);
        std::vector<int> results;
        std::vector<qvdns_server_request *> kept;
        fx.handler = [&](qvdns_server_request *req) { kept.push_back(req); };
        UdpClient client(fx.udp_port);
        QuerySpec first, second;
        first.id = 1;
        second.id = 2;
        client.send(build_query(first));
        client.send(build_query(second));
        ASSERT_TRUE(fx.run_until([&] { return kept.size() == 2; }));
        qvtest::fail_next_send(1, err);
        for (qvdns_server_request *req : kept)
            results.push_back(qvdns_server_request_send_reply(req, 0));
        EXPECT_EQ(results, (std::vector<int>{1, 1}));
        EXPECT_TRUE(fx.udp->send_blocked);
        EXPECT_EQ(fx.udp->refcnt, 3);
        EXPECT_EQ(read_reply(client.receive(fx)).id, 1);
        EXPECT_EQ(read_reply(client.receive(fx)).id, 2);
        EXPECT_FALSE(fx.udp->send_blocked);
        EXPECT_EQ(fx.udp->refcnt, 1);
    }
}

// Any other send error would only come back: the reply is dropped with a
// warning and the request released, sent straight or from the queue.
TEST_F(UdpPort, permanent_send_errors_drop_the_reply)
{
    qvtest::DnsLogCapture log;
    std::vector<qvdns_server_request *> kept;
    fx.handler = [&](qvdns_server_request *req) { kept.push_back(req); };
    UdpClient client(fx.udp_port);
    for (int i = 0; i < 3; ++i)
        client.send(build_query(QuerySpec{}));
    ASSERT_TRUE(fx.run_until([&] { return kept.size() == 3; }));
    qvtest::fail_next_send(1, EPERM);
    EXPECT_EQ(qvdns_server_request_send_reply(kept[0], 0), 0);
    EXPECT_EQ(fx.udp->refcnt, 3);
    qvtest::fail_next_send(1, EAGAIN);
    EXPECT_EQ(qvdns_server_request_send_reply(kept[1], 0), 1);
    EXPECT_EQ(qvdns_server_request_send_reply(kept[2], 0), 1);
    qvtest::fail_next_send(1, EPERM);
    fx.run_until([&] { return fx.udp->refcnt == 1; });
    EXPECT_EQ(fx.udp->refcnt, 1);
    EXPECT_EQ(log.count("while writing response to port; dropping"), 2);
    EXPECT_FALSE(client.receive(fx).empty());
    EXPECT_TRUE(client.receive(fx, 100).empty());
}

// Replies given from inside the callback leave with the rest of their
// batch: a busy socket queues them all, in order; an error that would
// only come back drops that one reply and the others still go.
TEST_F(UdpPort, send_errors_of_a_batch_of_replies)
{
    qvtest::DnsLogCapture log;
    struct Case {
        int err;
        std::vector<uint16_t> ids;
        int dropped;
    };
    const Case cases[] = {{EAGAIN, {1, 2, 3}, 0}, {EPERM, {2, 3}, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<int> results;
        fx.handler = [&](qvdns_server_request *req) {
            results.push_back(qvdns_server_request_send_reply(req, 0));
        };
        UdpClient client(fx.udp_port);
        for (uint16_t id = 1; id <= 3; ++id) {
            QuerySpec spec;
            spec.id = id;
            client.send(build_query(spec));
        }
        qvtest::fail_next_send(1, c.err);
        std::vector<uint16_t> ids;
        for (size_t i = 0; i < c.ids.size(); ++i)
            ids.push_back(read_reply(client.receive(fx)).id);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(results, (std::vector<int>{0, 0, 0}));
        EXPECT_EQ(fx.udp->refcnt, 1);
        EXPECT_FALSE(fx.udp->send_blocked);
        EXPECT_EQ(log.count("dropping"), c.dropped);
    }
}

// A reply to a destination the kernel refuses (port 0) is a real
// permanent error, not one stood in for.
TEST_F(UdpPort, reply_to_an_unreachable_sender_is_dropped)
{
    qvtest::DnsLogCapture log;
    qvdns_server_request *kept = nullptr;
    fx.handler = [&](qvdns_server_request *req) { kept = req; };
    sockaddr_in nowhere = {};
    nowhere.sin_family = AF_INET;
    nowhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Bytes q = build_query(QuerySpec{});
    request_parse(q.data(), q.size(), fx.udp, reinterpret_cast<sockaddr *>(&nowhere),
                  sizeof(nowhere), nullptr);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(qvdns_server_request_send_reply(kept, 0), 0);
    EXPECT_EQ(fx.udp->refcnt, 1);
    EXPECT_EQ(log.count("dropping"), 1);
}

TEST_F(UdpPort, tcp_options_are_refused_on_udp_ports)
{
    qvtest::DnsLogCapture log;
    EXPECT_EQ(qvdns_server_port_option_set(fx.udp, QVDNS_SOPT_TCP_MAX_CLIENTS, 3), -1);
    EXPECT_EQ(qvdns_server_port_option_set(fx.udp, QVDNS_SOPT_TCP_IDLE_TIMEOUT, 3), -1);
    EXPECT_EQ(qvdns_server_port_option_set(fx.tcp, 7, 3), -1);
    EXPECT_EQ(log.count("QVDNS_SOPT_TCP_MAX_CLIENTS option can be set only on TCP server"), 1);
    EXPECT_EQ(log.count("QVDNS_SOPT_TCP_IDLE_TIMEOUT option can be set only on TCP server"), 1);
    EXPECT_EQ(log.count("Invalid DNS server option 7"), 1);
}

// Descriptor 0 is a socket like any other: the port closes it when freed.
TEST(UdpPortDescriptors, descriptor_zero_is_closed_with_its_port)
{
    event_base *base = event_base_new();
    int saved = dup(0);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_EQ(dup2(fd, 0), 0);
    close(fd);
    qvdns_port *port = qvdns_server_port_open_udp(base, 0, 0, nullptr, nullptr);
    ASSERT_NE(port, nullptr);
    qvdns_server_port_close(port);
    errno = 0;
    EXPECT_EQ(fcntl(0, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    dup2(saved, 0);
    close(saved);
    event_base_free(base);
    EXPECT_EQ(qvdns_server_port_open_udp(nullptr, -1, 1, nullptr, nullptr), nullptr);
}

}  // namespace
