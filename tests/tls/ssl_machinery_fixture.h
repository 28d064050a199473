// Two mock TLS streams joined to each other, either as filters over the
// two ends of a stream pair or on the two ends of a socket pair, with
// their callbacks logged.
#ifndef CORVANE_TESTS_TLS_SSL_MACHINERY_FIXTURE_H_
#define CORVANE_TESTS_TLS_SSL_MACHINERY_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>

#include "ssl_machinery_mock.h"
#include "stream_test_util.h"

namespace qvtest {

enum class Transport { FILTER, SOCKET };

std::string transport_name(const testing::TestParamInfo<Transport> &info);
inline void PrintTo(Transport t, std::ostream *os) { *os << (t == Transport::FILTER ? "filter" : "socket"); }

struct MockTlsPair {
    event_base *base = nullptr;
    Transport transport = Transport::FILTER;
    MockSession client_session;
    MockSession server_session;
    bufferevent *below[2] = {nullptr, nullptr};  // the stream pair (filter)
    int fd[2] = {-1, -1};                        // the socket pair (socket-based)
    bufferevent *client = nullptr;
    bufferevent *server = nullptr;
    StreamLog client_log;
    StreamLog server_log;

    // Makes the transport only; the streams come with start().
    MockTlsPair(event_base *b, Transport t);
    ~MockTlsPair();
    // The client in `client_state`, the server accepting (or open when
    // the client is open); both log their callbacks and read.
    void start(enum bufferevent_ssl_state client_state = BUFFEREVENT_SSL_CONNECTING,
               int options = BEV_OPT_CLOSE_ON_FREE);
    // A TLS stream on one end of the transport.
    bufferevent *make(int end, MockSession *session, enum bufferevent_ssl_state state, int options);
    bool run_until(const std::function<bool()> &done, double seconds = 5.0);
    int connected(const StreamLog &log) const;
};

bufferevent_ssl_record *record(bufferevent *bev);

// A fresh base per test.
class MockTlsTest : public testing::Test {
protected:
    void SetUp() override { base = event_base_new(); }
    void TearDown() override { event_base_free(base); }
    event_base *base = nullptr;
};

class MockTlsTransportTest : public testing::TestWithParam<Transport> {
protected:
    void SetUp() override { base = event_base_new(); }
    void TearDown() override { event_base_free(base); }
    event_base *base = nullptr;
};

}  // namespace qvtest

#endif
