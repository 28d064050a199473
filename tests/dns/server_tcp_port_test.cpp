// TCP server ports on loopback: kdig over TCP, frames split anywhere,
// the client limit, idle clients, framing errors, clients that leave
// before their reply and ports closed from inside their callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "corvane/buffer.h"
#include "server-internal.h"
#include "server_test_util.h"

namespace {

using qvtest::build_query;
using qvtest::Bytes;
using qvtest::framed;
using qvtest::QuerySpec;
using qvtest::read_reply;
using qvtest::Reply;
using qvtest::ServerFixture;
using qvtest::TcpClient;

const uint8_t kAddrs4[8] = {192, 0, 2, 1, 192, 0, 2, 2};

void answer_two_addresses(qvdns_server_request *req)
{
    qvdns_server_request_append_a(req, req->questions[0]->name, 2, kAddrs4, 60);
    EXPECT_EQ(qvdns_server_request_send_reply(req, 0), 0);
}

class TcpPort : public testing::Test {
protected:
    ServerFixture fx;
    std::vector<qvdns_server_request *> kept;

    TcpPort() { fx.handler = answer_two_addresses; }

    void keep_requests()
    {
        fx.handler = [this](qvdns_server_request *req) { kept.push_back(req); };
    }
};

TEST_F(TcpPort, kdig_over_tcp_reads_one_record_per_address)
{
    std::string out =
        qvtest::run_kdig(fx.base, fx.tcp_port, {"+tcp", "+noall", "+answer", "example.com", "A"});
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_NE(out.find("192.0.2.2"), std::string::npos) << out;
}

// A query split at every byte boundary, the length prefix included, and
// two queries in one segment.
TEST_F(TcpPort, frames_split_anywhere_are_reassembled)
{
    Bytes frame = framed(build_query(QuerySpec{}));
    for (size_t cut = 1; cut < frame.size(); ++cut) {
        SCOPED_TRACE(cut);
        TcpClient client(fx.tcp_port);
        client.send(Bytes(frame.begin(), frame.begin() + static_cast<long>(cut)));
        fx.run_for(2);
        client.send(Bytes(frame.begin() + static_cast<long>(cut), frame.end()));
        EXPECT_EQ(read_reply(client.receive_frame(fx)).ancount, 2);
    }
    TcpClient client(fx.tcp_port);
    QuerySpec a, b;
    a.id = 1;
    b.id = 2;
    Bytes both = framed(build_query(a));
    Bytes second = framed(build_query(b));
    both.insert(both.end(), second.begin(), second.end());
    client.send(both);
    EXPECT_EQ(read_reply(client.receive_frame(fx)).id, 1);
    EXPECT_EQ(read_reply(client.receive_frame(fx)).id, 2);
}

// With the default limit of 10 the eleventh client is closed at once;
// the ten are still served.
TEST_F(TcpPort, client_beyond_the_limit_is_closed)
{
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<TcpClient>(fx.tcp_port));
        fx.run_for(2);
    }
    ASSERT_TRUE(fx.run_until([&] { return fx.tcp->client_count == 10; }));
    TcpClient eleventh(fx.tcp_port);
    EXPECT_TRUE(eleventh.closed_by_server(fx));
    EXPECT_EQ(fx.tcp->client_count, 10);
    for (auto &c : clients) {
        c->send(framed(build_query(QuerySpec{})));
        EXPECT_EQ(read_reply(c->receive_frame(fx)).ancount, 2);
    }
}

// A limit lowered below the current count keeps the clients there are
// and refuses newcomers until the count is below it again.
TEST_F(TcpPort, lowered_limit_refuses_newcomers)
{
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(std::make_unique<TcpClient>(fx.tcp_port));
    ASSERT_TRUE(fx.run_until([&] { return fx.tcp->client_count == 3; }));
    EXPECT_EQ(qvdns_server_port_option_set(fx.tcp, QVDNS_SOPT_TCP_MAX_CLIENTS, 2), 0);
    {
        TcpClient refused(fx.tcp_port);
        EXPECT_TRUE(refused.closed_by_server(fx));
    }
    clients.resize(1);
    ASSERT_TRUE(fx.run_until([&] { return fx.tcp->client_count == 1; }));
    TcpClient welcome(fx.tcp_port);
    welcome.send(framed(build_query(QuerySpec{})));
    EXPECT_EQ(read_reply(welcome.receive_frame(fx)).ancount, 2);
}

// A silent client is closed once its idle limit (1 s here) has passed.
TEST_F(TcpPort, idle_client_is_closed)
{
    qvtest::DnsLogCapture log;
    EXPECT_EQ(qvdns_server_port_option_set(fx.tcp, QVDNS_SOPT_TCP_IDLE_TIMEOUT, 1), 0);
    EXPECT_EQ(log.count("Setting QVDNS_SOPT_TCP_IDLE_TIMEOUT to 1 seconds"), 1);
    TcpClient client(fx.tcp_port);
    EXPECT_TRUE(client.closed_by_server(fx, 4000));
    EXPECT_EQ(log.count("New incoming client connection"), 1);
    EXPECT_EQ(log.count("Closing connection"), 1);
    EXPECT_EQ(fx.tcp->client_count, 0);
}

TEST_F(TcpPort, zero_length_frame_closes_the_client)
{
    qvtest::DnsLogCapture log;
    TcpClient client(fx.tcp_port);
    client.send({0, 0});
    EXPECT_TRUE(client.closed_by_server(fx));
    EXPECT_EQ(log.count("due to error"), 1);
    EXPECT_EQ(fx.tcp->refcnt, 1);
}

// The client leaves before the program answers: the late reply finds no
// stream to write to, and the request is released all the same.
TEST_F(TcpPort, reply_after_the_client_left_is_dropped)
{
    keep_requests();
    {
        TcpClient client(fx.tcp_port);
        client.send(framed(build_query(QuerySpec{})));
        ASSERT_TRUE(fx.run_until([&] { return kept.size() == 1; }));
    }
    ASSERT_TRUE(fx.run_until([&] { return fx.tcp->client_count == 0; }));
    EXPECT_EQ(port_request_of(kept[0])->client, nullptr);
    answer_two_addresses(kept[0]);
    EXPECT_EQ(fx.tcp->refcnt, 1);
}

// Closing the port drops its clients at once; a request still kept keeps
// the port until it is answered.
TEST_F(TcpPort, close_drops_clients_and_waits_for_kept_requests)
{
    keep_requests();
    TcpClient client(fx.tcp_port);
    client.send(framed(build_query(QuerySpec{})));
    ASSERT_TRUE(fx.run_until([&] { return kept.size() == 1; }));
    qvdns_port *port = fx.tcp;
    fx.close_tcp();
    EXPECT_EQ(port->refcnt, 1);
    EXPECT_EQ(port->client_count, 0);
    EXPECT_TRUE(client.closed_by_server(fx));
    answer_two_addresses(kept[0]);
}

// The program answers and closes the port from inside its callback while
// the client's read loop still holds a second query.
TEST_F(TcpPort, port_closed_inside_its_callback_outlives_the_read_loop)
{
    int seen = 0;
    fx.handler = [&](qvdns_server_request *req) {
        ++seen;
        answer_two_addresses(req);
        fx.close_tcp();
    };
    TcpClient client(fx.tcp_port);
    Bytes two = framed(build_query(QuerySpec{}));
    Bytes again = two;
    two.insert(two.end(), again.begin(), again.end());
    client.send(two);
    EXPECT_TRUE(client.closed_by_server(fx));
    EXPECT_EQ(seen, 1);
}

// A reply that cannot be written (the stream's output refuses it) closes
// its client, but only once the client's read loop is over: the second
// query of the same segment is never read, and nothing is freed early.
TEST_F(TcpPort, failed_reply_write_closes_the_client_after_its_read_loop)
{
    qvtest::DnsLogCapture log;
    std::vector<int> results;
    fx.handler = [&](qvdns_server_request *req) {
        qvbuffer_freeze(bufferevent_get_output(fx.tcp->clients->connection.bev), 0);
        results.push_back(qvdns_server_request_send_reply(req, 0));
    };
    TcpClient client(fx.tcp_port);
    ASSERT_TRUE(fx.run_until([&] { return fx.tcp->client_count == 1; }));
    Bytes two = framed(build_query(QuerySpec{}));
    Bytes again = two;
    two.insert(two.end(), again.begin(), again.end());
    client.send(two);
    EXPECT_TRUE(client.closed_by_server(fx));
    EXPECT_EQ(results, std::vector<int>{0});
    EXPECT_EQ(log.count("Failed to send reply to request"), 1);
    EXPECT_EQ(fx.tcp->client_count, 0);
    EXPECT_EQ(fx.tcp->refcnt, 1);
}

}  // namespace
