// The handshake under the machinery: the transitions the library asks
// for, CONNECTED exactly once per side, output held back until then, and
// the ways a handshake ends badly.
#include <unistd.h>

#include <deque>

#include "ssl_machinery_fixture.h"

using namespace qvtest;

namespace {

struct HandshakeScript {
    const char *name;
    std::deque<int> client_failures;  // what the client's first steps answer
    std::deque<int> server_failures;
};

const HandshakeScript kScripts[] = {
    {"plain", {}, {}},
    {"client_wants_write_first", {MOCK_WANT_WRITE}, {}},
    {"server_wants_write_then_read", {}, {MOCK_WANT_WRITE, MOCK_WANT_READ}},
    {"both_want_write", {MOCK_WANT_WRITE}, {MOCK_WANT_WRITE}},
};

void PrintTo(const HandshakeScript &script, std::ostream *os) { *os << script.name; }

class HandshakeScriptTest
    : public testing::TestWithParam<std::tuple<Transport, HandshakeScript>> {
protected:
    void SetUp() override { base = event_base_new(); }
    void TearDown() override { event_base_free(base); }
    event_base *base = nullptr;
};

}  // namespace

TEST_P(HandshakeScriptTest, each_side_connects_once_and_then_delivers_output_written_before)
{
    const auto &[transport, script] = GetParam();
    MockTlsPair p(base, transport);
    p.client_session.handshake_failures = script.client_failures;
    p.server_session.handshake_failures = script.server_failures;
    p.start();
    // Written while the handshake runs: it must wait, then arrive whole.
    bufferevent_write(p.client, "early bytes", 11);
    bufferevent_write(p.server, "reply", 5);
    ASSERT_TRUE(p.run_until([&] {
        return p.server_log.got == "early bytes" && p.client_log.got == "reply";
    }));
    // More loop passes must not report the handshake again.
    run_for(base, 0.05);
    EXPECT_EQ(p.connected(p.client_log), 1);
    EXPECT_EQ(p.connected(p.server_log), 1);
    EXPECT_EQ(p.client_log.events.size(), 1u);
    EXPECT_EQ(p.server_log.events.size(), 1u);
    EXPECT_EQ(record(p.client)->state, BUFFEREVENT_SSL_OPEN);
    EXPECT_EQ(record(p.server)->state, BUFFEREVENT_SSL_OPEN);
    // The hello bytes are the handshake's own, never the program's data.
    EXPECT_EQ(p.client_session.role, MockSession::CLIENT);
    EXPECT_EQ(p.server_session.role, MockSession::SERVER);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, HandshakeScriptTest,
    testing::Combine(testing::Values(Transport::FILTER, Transport::SOCKET),
                     testing::ValuesIn(kScripts)),
    [](const testing::TestParamInfo<HandshakeScriptTest::ParamType> &info) {
        return std::string(std::get<0>(info.param) == Transport::FILTER ? "filter_" : "socket_") +
               std::get<1>(info.param).name;
    });

TEST_P(MockTlsTransportTest, failed_handshake_reports_reading_error_with_its_code_stored)
{
    MockTlsPair p(base, GetParam());
    p.server_session.handshake_failures = {MOCK_FATAL};
    p.start();
    ASSERT_TRUE(p.run_until([&] { return !p.server_log.events.empty(); }));
    EXPECT_EQ(p.server_log.events[0].what, BEV_WHAT_READING | BEV_WHAT_ERROR);
    EXPECT_EQ(p.connected(p.server_log), 0);
    EXPECT_EQ(bufferevent_get_ssl_error(p.server), static_cast<uint32_t>(MOCK_FATAL));
    EXPECT_EQ(bufferevent_get_ssl_error(p.server), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, MockTlsTransportTest,
                         testing::Values(Transport::FILTER, Transport::SOCKET), transport_name);

// A client made before its socket exists, on its own or as a filter over a
// socket stream that has none yet, and enabled: it waits, then, given the
// socket, handshakes on it once. A handshake begun by the enable would be
// begun again by setting the descriptor and the server would get a second
// hello, taken as data.
TEST_P(MockTlsTransportTest, stream_without_socket_waits_then_sends_one_hello_once_given_one)
{
    int fd[2];
    make_socketpair(fd);
    MockSession client_session, server_session;
    bufferevent *under = nullptr;
    if (GetParam() == Transport::FILTER) {
        under = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
        ASSERT_NE(under, nullptr);
    }
    bufferevent *client =
        mock_ssl_new(base, under, -1, &client_session, BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE);
    ASSERT_NE(client, nullptr);
    if (under)
        bufferevent_free(under);  // the filter holds its own reference
    StreamLog client_log;
    client_log.attach(client);
    bufferevent_enable(client, QV_READ | QV_WRITE);
    // Nothing to watch yet: no event is added and no handshake step runs.
    expect_loop_ends_empty(base);
    EXPECT_EQ(client_session.handshakes, 0);
    EXPECT_EQ(client_session.hellos, 0);
    EXPECT_EQ(bufferevent_getfd(client), -1);

    bufferevent *server = mock_ssl_new(base, nullptr, fd[1], &server_session,
                                       BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE);
    ASSERT_NE(server, nullptr);
    StreamLog server_log;
    server_log.attach(server);
    bufferevent_enable(server, QV_READ | QV_WRITE);
    ASSERT_EQ(bufferevent_setfd(client, fd[0]), 0);
    EXPECT_EQ(client_session.bio_set_fds, std::vector<int>{fd[0]});
    EXPECT_EQ(bufferevent_getfd(client), fd[0]);
    ASSERT_TRUE(run_until(base, [&] {
        return client_log.saw(BEV_WHAT_CONNECTED) && server_log.saw(BEV_WHAT_CONNECTED);
    }));
    bufferevent_write(client, "data", 4);
    ASSERT_TRUE(run_until(base, [&] { return server_log.got.size() >= 4; }));
    EXPECT_EQ(server_log.got, "data");
    EXPECT_EQ(client_session.hellos, 1);
    bufferevent_free(client);
    bufferevent_free(server);
    event_base_loop(base, QVLOOP_NONBLOCK);
    EXPECT_FALSE(fd_is_open(fd[0]));
    EXPECT_FALSE(fd_is_open(fd[1]));
}

TEST_F(MockTlsTest, transport_that_cannot_take_the_descriptor_fails_setfd_with_state_kept)
{
    int fd[2];
    make_socketpair(fd);
    MockSession session;
    session.bio_set_fd_result = -1;
    bufferevent *bev = mock_ssl_new(base, nullptr, -1, &session, BUFFEREVENT_SSL_CONNECTING, 0);
    ASSERT_NE(bev, nullptr);
    EXPECT_NE(bufferevent_setfd(bev, fd[0]), 0);
    EXPECT_EQ(bufferevent_getfd(bev), -1);
    expect_loop_ends_empty(base);
    bufferevent_free(bev);
    event_base_loop(base, QVLOOP_NONBLOCK);
    close(fd[0]);
    close(fd[1]);
}

TEST_F(MockTlsTest, socket_handshake_timeout_reports_timeout_without_direction)
{
    int fd[2];
    make_socketpair(fd);
    MockSession session;
    bufferevent *bev = mock_ssl_new(base, nullptr, fd[0], &session, BUFFEREVENT_SSL_CONNECTING, 0);
    ASSERT_NE(bev, nullptr);
    StreamLog log;
    log.attach(bev);
    const timeval soon = {0, 20000};
    bufferevent_set_timeouts(bev, &soon, &soon);
    bufferevent_enable(bev, QV_READ | QV_WRITE);
    // Nobody answers the hello.
    ASSERT_TRUE(run_until(base, [&] { return !log.events.empty(); }));
    EXPECT_EQ(log.events[0].what, BEV_WHAT_TIMEOUT);
    bufferevent_free(bev);
    event_base_loop(base, QVLOOP_NONBLOCK);
    close(fd[0]);
    close(fd[1]);
}

// A TLS stream made without a socket is connected by the socket stream's
// connect, which hands it the new socket; the handshake then runs on it,
// or the failed connect is reported.
TEST_F(MockTlsTest, connect_hands_the_socket_over_and_handshakes_or_reports_the_refusal)
{
    for (const bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "listening peer" : "closed port");
        TcpListener listener;
        const sockaddr_in addr = listening ? listener.addr : closed_tcp_port();
        MockSession client_session, server_session;
        bufferevent *client = mock_ssl_new(base, nullptr, -1, &client_session,
                                           BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE);
        ASSERT_NE(client, nullptr);
        StreamLog client_log;
        client_log.attach(client);
        bufferevent_enable(client, QV_READ | QV_WRITE);
        ASSERT_EQ(bufferevent_socket_connect(client, reinterpret_cast<const sockaddr *>(&addr),
                                             sizeof(addr)),
                  0);
        ASSERT_EQ(client_session.bio_set_fds.size(), 1u);
        EXPECT_GE(client_session.bio_set_fds[0], 0);
        bufferevent *server = nullptr;
        StreamLog server_log;
        if (listening) {
            const int fd = listener.accept_one();
            ASSERT_GE(fd, 0);
            qvutil_make_socket_nonblocking(fd);
            server = mock_ssl_new(base, nullptr, fd, &server_session, BUFFEREVENT_SSL_ACCEPTING,
                                  BEV_OPT_CLOSE_ON_FREE);
            ASSERT_NE(server, nullptr);
            server_log.attach(server);
            bufferevent_enable(server, QV_READ | QV_WRITE);
        }
        ASSERT_TRUE(run_until(base, [&] { return !client_log.events.empty(); }));
        EXPECT_EQ(client_log.events[0].what, listening ? BEV_WHAT_CONNECTED : BEV_WHAT_ERROR);
        if (server)
            bufferevent_free(server);
        bufferevent_free(client);
        event_base_loop(base, QVLOOP_NONBLOCK);
    }
}

TEST_F(MockTlsTest, filter_given_a_descriptor_its_underlying_stream_refuses_fails_setfd)
{
    bufferevent *pair[2];
    ASSERT_EQ(bufferevent_pair_new(base, 0, pair), 0);
    MockSession session;
    bufferevent *bev = mock_ssl_new(base, pair[0], -1, &session, BUFFEREVENT_SSL_CONNECTING, 0);
    ASSERT_NE(bev, nullptr);
    // A stream pair has no descriptor to take.
    EXPECT_LT(bufferevent_setfd(bev, 0), 0);
    EXPECT_EQ(session.handshakes, 0);
    bufferevent_free(bev);
    bufferevent_free(pair[0]);
    bufferevent_free(pair[1]);
    event_base_loop(base, QVLOOP_NONBLOCK);
}
