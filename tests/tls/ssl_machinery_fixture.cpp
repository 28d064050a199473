/*
 * Sets up, connects and tears down a pair of mock TLS streams over either transport. The
 * constructor makes the transport, start() puts a stream on each end through make() and attaches
 * the logs, and run_until() then turns the loop until a test's condition holds. The destructor
 * frees the streams, whatever they did not own, and last runs the loop once while the sessions
 * still exist.
 */
#include "ssl_machinery_fixture.h"

#include <unistd.h>

// The stream suites' helpers come with their fixture, which these suites
// do not instantiate tests of.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StreamTest);

namespace qvtest {

std::string transport_name(const testing::TestParamInfo<Transport> &info)
{
    return info.param == Transport::FILTER ? "filter" : "socket";
}

MockTlsPair::MockTlsPair(event_base *b, Transport t) : base(b), transport(t)
{
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a constructor.
    if (transport == Transport::FILTER)
        EXPECT_EQ(bufferevent_pair_new(base, 0, below), 0);
    else
        make_socketpair(fd);
}

MockTlsPair::~MockTlsPair()
{
    // A stream made with close-on-free owns what lies below it.
    bufferevent *streams[2] = {client, server};
    for (int end = 0; end < 2; ++end) {
        // Read before the free below, after which the stream's options may no longer be accessed.
        const bool owned = streams[end] && (BEV_UPCAST(streams[end])->options & BEV_OPT_CLOSE_ON_FREE);
        if (streams[end])
            bufferevent_free(streams[end]);
        if (owned)
            continue;
        // Only one kind applies: below stays null on sockets and fd stays -1 for filters.
        if (below[end])
            bufferevent_free(below[end]);
        if (fd[end] >= 0)
            close(fd[end]);
    }
    // Let the finalizers run before the sessions go.
    event_base_loop(base, QVLOOP_NONBLOCK);
}

bufferevent *MockTlsPair::make(int end, MockSession *session, enum bufferevent_ssl_state state,
                               int options)
{
    if (transport == Transport::FILTER)
        return mock_ssl_new(base, below[end], -1, session, state, options);
    return mock_ssl_new(base, nullptr, fd[end], session, state, options);
}

void MockTlsPair::start(enum bufferevent_ssl_state client_state, int options)
{
    const auto server_state =
        client_state == BUFFEREVENT_SSL_OPEN ? BUFFEREVENT_SSL_OPEN : BUFFEREVENT_SSL_ACCEPTING;
    client = make(0, &client_session, client_state, options);
    server = make(1, &server_session, server_state, options);
    ASSERT_NE(client, nullptr);
    ASSERT_NE(server, nullptr);
    // Logs are attached before enabling, so no callback that enabling leads to is missed.
    client_log.attach(client);
    server_log.attach(server);
    bufferevent_enable(client, QV_READ | QV_WRITE);
    bufferevent_enable(server, QV_READ | QV_WRITE);
}

bool MockTlsPair::run_until(const std::function<bool()> &done, double seconds)
{
    return qvtest::run_until(base, done, seconds);
}

int MockTlsPair::connected(const StreamLog &log) const
{
    int n = 0;
    // Counts exact matches only; CONNECTED combined with another bit would not count.
    for (const StreamLog::Event &e : log.events)
        n += e.what == BEV_WHAT_CONNECTED;
    return n;
}

bufferevent_ssl_record *record(bufferevent *bev) { return bufferevent_ssl_upcast(bev); }

}  // namespace qvtest
