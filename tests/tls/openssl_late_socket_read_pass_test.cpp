// TLS streams over OpenSSL whose socket comes late or whose read pass
// takes in several records: a filter over a socket stream connected after
// it was made, the order of data and close within one read pass, and the
// limits that bound a pass.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "corvane/watch.h"
#include "openssl_test_util.h"

namespace {

using qvtest::run_until;
using tlstest::Kind;
using tlstest::Side;

class OpenSSLPassTest {
protected:
    void open_base()
    {
        base = event_base_new();
        ASSERT_TRUE(base);
    }
    void close_pair()
    {
        client.free_stream();
        server.free_stream();
        client = Side();
        server = Side();
    }
    void close_base()
    {
        close_pair();
        event_base_free(base);
    }
    tlstest::CtxPtr cctx = tlstest::client_ctx();
    tlstest::CtxPtr sctx = tlstest::server_ctx();
    event_base *base = nullptr;
    Side client, server;
};

// Over either kind of stream.
class OpenSSLPass : public testing::TestWithParam<Kind>, public OpenSSLPassTest {
protected:
    void SetUp() override { open_base(); }
    void TearDown() override { close_base(); }
};

// Over the one kind a test is about.
class OpenSSLOneKind : public testing::Test, public OpenSSLPassTest {
protected:
    void SetUp() override { open_base(); }
    void TearDown() override { close_base(); }
};

// A filter over a socket stream made before its socket, connected later by
// the socket connect, given either the filter or the stream below it: the
// handshake starts once the connection is up and completes once.
TEST_F(OpenSSLOneKind, filter_over_a_stream_without_a_socket_handshakes_once_connected)
{
    for (const bool connect_underlying : {false, true}) {
        SCOPED_TRACE(connect_underlying ? "underlying stream connected" : "filter connected");
        qvtest::TcpListener listener;
        client.attach(tlstest::tls_stream(base, Kind::Filter, -1, SSL_new(cctx.get()),
                                          BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE));
        ASSERT_TRUE(client.bev);
        bufferevent *target = connect_underlying ? bufferevent_get_underlying(client.bev) : client.bev;
        ASSERT_EQ(0, bufferevent_socket_connect(target, reinterpret_cast<const sockaddr *>(&listener.addr),
                                                sizeof listener.addr));
        const int fd = listener.accept_one();
        ASSERT_GE(fd, 0);
        server.attach(tlstest::tls_stream(base, Kind::Socket, fd, SSL_new(sctx.get()),
                                          BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE));
        ASSERT_TRUE(server.bev);
        ASSERT_TRUE(run_until(base, [&] { return client.connected && server.connected; }));
        const std::string text = "connected later";
        bufferevent_write(client.bev, text.data(), text.size());
        EXPECT_TRUE(run_until(base, [&] { return server.got.size() >= text.size(); }));
        EXPECT_EQ(text, server.got);
        EXPECT_EQ(1, client.connected);
        EXPECT_EQ(1, server.connected);
        EXPECT_TRUE(client.events.empty());
        EXPECT_TRUE(server.events.empty());
        close_pair();
    }
}

// What a client stream was handed: its read callback drains the input or
// leaves it, and the event callback notes how much the read callback had
// been given by then.
struct Reader {
    bufferevent *bev = nullptr;
    bool drain = true;
    size_t drained = 0;
    int connected = 0;
    std::vector<short> events;
    size_t drained_at_first_event = 0;

    size_t delivered() const { return drained + qvbuffer_get_length(bufferevent_get_input(bev)); }
    void attach(bufferevent *b)
    {
        bev = b;
        bufferevent_setcb(b, on_read, nullptr, on_event, this);
        bufferevent_enable(b, QV_READ | QV_WRITE);
    }
    static void on_read(bufferevent *b, void *arg)
    {
        auto *r = static_cast<Reader *>(arg);
        if (!r->drain)
            return;
        qvbuffer *in = bufferevent_get_input(b);
        r->drained += qvbuffer_get_length(in);
        qvbuffer_drain(in, qvbuffer_get_length(in));
    }
    static void on_event(bufferevent *, short what, void *arg)
    {
        auto *r = static_cast<Reader *>(arg);
        if (what == BEV_WHAT_CONNECTED) {
            ++r->connected;
            return;
        }
        if (r->events.empty())
            r->drained_at_first_event = r->drained;
        r->events.push_back(what);
    }
};

// A socket pair whose second end may queue a few MiB unread: the tests
// below let the peer send everything before the client reads.
void roomy_socketpair(int fd[2])
{
    qvtest::make_socketpair(fd);
    const int room = 4 << 20;
    setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
}

// Data the peer sent before it closed reaches the program before the
// close does, however many records one read pass takes in.
TEST_P(OpenSSLPass, data_sent_before_a_close_is_delivered_before_the_close_is_reported)
{
    constexpr size_t kSent = 100 * 1024;
    for (const bool close_notify : {true, false}) {
        SCOPED_TRACE(close_notify ? "close-notify" : "TCP close");
        int fd[2];
        roomy_socketpair(fd);
        Reader reader;
        reader.attach(tlstest::tls_stream(base, GetParam(), fd[0], SSL_new(cctx.get()),
                                          BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE));
        bufferevent_openssl_set_allow_dirty_shutdown(reader.bev, 1);
        server.attach(tlstest::tls_stream(base, GetParam(), fd[1], SSL_new(sctx.get()),
                                          BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE));
        ASSERT_TRUE(run_until(base, [&] { return reader.connected && server.connected; }));
        // Everything waits unread until the close is on its way too.
        bufferevent_disable(reader.bev, QV_READ);
        const std::string data = qvtest::pattern(kSent, 3);
        bufferevent_write(server.bev, data.data(), data.size());
        bufferevent *wire = GetParam() == Kind::Socket ? server.bev : bufferevent_get_underlying(server.bev);
        ASSERT_TRUE(run_until(base, [&] {
            return !qvbuffer_get_length(bufferevent_get_output(server.bev)) &&
                   !qvbuffer_get_length(bufferevent_get_output(wire));
        }));
        if (close_notify) {
            SSL_shutdown(bufferevent_openssl_get_ssl(server.bev));
            ASSERT_TRUE(run_until(base, [&] { return !qvbuffer_get_length(bufferevent_get_output(wire)); }));
        }
        server.free_stream();
        bufferevent_enable(reader.bev, QV_READ);
        ASSERT_TRUE(run_until(base, [&] { return !reader.events.empty(); }));
        EXPECT_TRUE(reader.events[0] & BEV_WHAT_EOF);
        EXPECT_EQ(kSent, reader.drained_at_first_event);
        bufferevent_free(reader.bev);
        close_pair();
    }
}

// One read pass on a socket takes in more than the record it woke for, so a
// bulk transfer is not a loop pass per record, yet stays within the
// stream's read high mark, its rate limit, and a bound that keeps one busy
// stream from holding the loop.
TEST_F(OpenSSLOneKind, one_read_pass_takes_several_records_within_the_stream_limits)
{
    constexpr size_t kRecord = 16384;
    constexpr size_t kQueued = 160 * 1024;
    // A pass reads on while it has taken less than 64 KiB, a record at a
    // time.
    constexpr size_t kPassBound = 64 * 1024 + kRecord;
    struct Case {
        const char *name;
        bool drain;
        size_t read_high;
        size_t read_burst;
        size_t at_least;
        size_t at_most;
    };
    const Case cases[] = {
        {"no limits", true, 0, 0, 2 * kRecord, kPassBound},
        {"read high mark, input left", false, 20000, 0, 20000, 20000},
        {"read rate limit", true, 0, 20000, 1, 20000},
    };
    const timeval tick = {600, 0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd[2];
        roomy_socketpair(fd);
        Reader reader;
        reader.drain = c.drain;
        reader.attach(bufferevent_openssl_socket_new(base, fd[0], SSL_new(cctx.get()), BUFFEREVENT_SSL_CONNECTING,
                                                     BEV_OPT_CLOSE_ON_FREE));
        server.attach(bufferevent_openssl_socket_new(base, fd[1], SSL_new(sctx.get()), BUFFEREVENT_SSL_ACCEPTING,
                                                     BEV_OPT_CLOSE_ON_FREE));
        ASSERT_TRUE(run_until(base, [&] { return reader.connected && server.connected; }));
        qv_token_bucket_config *cfg = nullptr;
        if (c.read_burst) {
            cfg = qv_token_bucket_config_new(c.read_burst, c.read_burst, 1 << 30, 1 << 30, &tick);
            ASSERT_EQ(0, bufferevent_set_rate_limit(reader.bev, cfg));
        }
        bufferevent_setwatermark(reader.bev, QV_READ, 0, c.read_high);
        bufferevent_disable(reader.bev, QV_READ);
        const std::string data = qvtest::pattern(kQueued, 5);
        bufferevent_write(server.bev, data.data(), data.size());
        ASSERT_TRUE(run_until(base, [&] { return !qvbuffer_get_length(bufferevent_get_output(server.bev)); }));
        // Session tickets and anything else before the data go first.
        event_base_loop(base, QVLOOP_NONBLOCK);
        reader.drained = 0;
        // What the stream has after the first pass, seen when the backend
        // has been polled once more.
        struct Probe {
            Reader *reader;
            int polls = 0;
            size_t after_first_pass = 0;
        } probe{&reader};
        qvwatch *check = qvwatch_check_new(
            base,
            [](qvwatch *, const qvwatch_check_info *, void *arg) {
                auto *p = static_cast<Probe *>(arg);
                if (++p->polls == 2)
                    p->after_first_pass = p->reader->delivered();
            },
            &probe);
        ASSERT_TRUE(check);
        bufferevent_enable(reader.bev, QV_READ);
        EXPECT_TRUE(run_until(base, [&] { return probe.polls >= 2; }));
        qvwatch_free(check);
        EXPECT_GE(probe.after_first_pass, c.at_least);
        EXPECT_LE(probe.after_first_pass, c.at_most);
        EXPECT_TRUE(reader.events.empty());
        bufferevent_free(reader.bev);
        close_pair();
        event_base_loop(base, QVLOOP_NONBLOCK);
        if (cfg)
            qv_token_bucket_config_free(cfg);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OpenSSLPass, testing::Values(Kind::Socket, Kind::Filter),
                         [](const testing::TestParamInfo<Kind> &info) { return tlstest::kind_name(info.param); });

}  // namespace
