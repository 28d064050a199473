// The mbed TLS backend's constructors, its transport over an underlying
// stream and its mapping of fatal results, without running a session.
#include <gtest/gtest.h>
#include <mbedtls/net_sockets.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mbedtls_test_util.h"
#include "support/counting_mm.h"
#include "support/log_capture.h"
#include "tls/bufferevent_mbedtls-internal.h"
#include "tls_case_tables.h"

namespace {

class MbedTLSBackend : public tlstest::BaseAndSocketPair {
protected:
    mbedtest::Config conf{MBEDTLS_SSL_IS_CLIENT};
};

// Close-on-free hands the socket and the context to the stream; without
// it both stay the program's.
TEST_F(MbedTLSBackend, socket_stream_releases_socket_and_context_only_with_close_on_free)
{
    for (int options : {0, static_cast<int>(BEV_OPT_CLOSE_ON_FREE)}) {
        SCOPED_TRACE(options);
        mbedtls_ssl_context *ssl = conf.new_context();
        bufferevent *bev = bufferevent_mbedtls_socket_new(base, fd[0], ssl, BUFFEREVENT_SSL_CONNECTING, options);
        ASSERT_TRUE(bev);
        EXPECT_EQ(fd[0], bufferevent_getfd(bev));
        EXPECT_EQ(ssl, bufferevent_mbedtls_get_ssl(bev));
        bufferevent_free(bev);
        event_base_loop(base, QVLOOP_NONBLOCK);
        const bool handed_over = options != 0;
        EXPECT_EQ(!handed_over, qvtest::fd_is_open(fd[0]));
        EXPECT_EQ(handed_over, mbedtest::context_released(ssl));
    }
    fd[0] = -1;
}

TEST_F(MbedTLSBackend, filter_new_without_underlying_stream_fails)
{
    for (int options : {0, static_cast<int>(BEV_OPT_CLOSE_ON_FREE)}) {
        SCOPED_TRACE(options);
        mbedtls_ssl_context *ssl = conf.new_context();
        EXPECT_EQ(nullptr, bufferevent_mbedtls_filter_new(base, nullptr, ssl, BUFFEREVENT_SSL_CONNECTING, options));
        EXPECT_EQ(options != 0, mbedtest::context_released(ssl));
    }
    EXPECT_EQ(nullptr, bufferevent_mbedtls_socket_new(base, fd[0], nullptr, BUFFEREVENT_SSL_CONNECTING,
                                                      BEV_OPT_CLOSE_ON_FREE));
    EXPECT_TRUE(qvtest::fd_is_open(fd[0]));
}

// Every allocation of the constructors failing in turn: none of them
// crashes or leaks, and a context handed over with close-on-free is
// released whether or not the stream was made.
TEST_F(MbedTLSBackend, constructors_release_the_context_whichever_allocation_fails)
{
    for (tlstest::Kind kind : {tlstest::Kind::Socket, tlstest::Kind::Filter}) {
        SCOPED_TRACE(tlstest::kind_name(kind));
        // The filter's own reference keeps the underlying stream while
        // the filter lives; without close-on-free it is left to us.
        // Enabled already, it makes the base's descriptor map grow now
        // rather than inside the sweep, where that memory would stay with
        // the base.
        bufferevent *under = kind == tlstest::Kind::Filter ? bufferevent_socket_new(base, fd[0], 0) : nullptr;
        ASSERT_TRUE(kind == tlstest::Kind::Socket || under);
        if (under)
            bufferevent_enable(under, QV_READ | QV_WRITE);
        const size_t failed = qvtest::CountingMemory::sweep([&](qvtest::CountingMemory &mm) {
            const size_t live = mm.live_blocks();
            mbedtls_ssl_context *ssl = conf.new_context();
            bufferevent *bev =
                kind == tlstest::Kind::Socket
                    ? bufferevent_mbedtls_socket_new(base, -1, ssl, BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE)
                    : bufferevent_mbedtls_filter_new(base, under, ssl, BUFFEREVENT_SSL_CONNECTING, 0);
            EXPECT_EQ(mm.injected(), bev == nullptr);
            if (bev)
                bufferevent_free(bev);
            event_base_loop(base, QVLOOP_NONBLOCK);
            EXPECT_EQ(kind == tlstest::Kind::Socket, mbedtest::context_released(ssl));
            EXPECT_EQ(live, mm.live_blocks());
        });
        EXPECT_GT(failed, 0u);
        if (under)
            bufferevent_free(under);
        event_base_loop(base, QVLOOP_NONBLOCK);
    }
}

// The accessors answer none for a plain stream, and the context accessor
// also for a TLS stream of the other backend.
TEST_F(MbedTLSBackend, accessors_answer_none_for_streams_not_over_mbedtls)
{
    bufferevent *plain = bufferevent_socket_new(base, fd[0], 0);
    ASSERT_TRUE(plain);
    EXPECT_EQ(nullptr, bufferevent_mbedtls_get_ssl(plain));
    EXPECT_EQ(0u, bufferevent_get_mbedtls_error(plain));
    EXPECT_EQ(-1, bufferevent_mbedtls_get_allow_dirty_shutdown(plain));
    EXPECT_EQ(-1, bufferevent_mbedtls_renegotiate(plain));
    bufferevent_free(plain);

    auto ctx = tlstest::client_ctx();
    bufferevent *openssl = bufferevent_openssl_socket_new(base, fd[0], SSL_new(ctx.get()),
                                                          BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE);
    ASSERT_TRUE(openssl);
    EXPECT_EQ(nullptr, bufferevent_mbedtls_get_ssl(openssl));
    bufferevent_free(openssl);
    event_base_loop(base, QVLOOP_NONBLOCK);
    fd[0] = -1;
}

// The send and receive callbacks a filter binds mbed TLS to, called as
// mbed TLS calls them.
class UnderlyingTransport : public MbedTLSBackend {
protected:
    void SetUp() override
    {
        MbedTLSBackend::SetUp();
        filter.open(base, fd[0]);
        take_context();
    }
    void TearDown() override
    {
        filter.close();
        MbedTLSBackend::TearDown();
    }
    void take_context()
    {
        under = filter.under;
        ssl = bufferevent_mbedtls_get_ssl(filter.bev);
        ASSERT_TRUE(ssl);
        ASSERT_EQ(under, ssl->p_bio);
    }
    int send(const std::string &data)
    {
        return ssl->f_send(ssl->p_bio, reinterpret_cast<const unsigned char *>(data.data()), data.size());
    }

    tlstest::FilterOnSocket filter{[this](bufferevent *u) {
                                       return bufferevent_mbedtls_filter_new(base, u, conf.new_context(),
                                                                             BUFFEREVENT_SSL_OPEN,
                                                                             BEV_OPT_CLOSE_ON_FREE);
                                   }};
    bufferevent *under = nullptr;
    mbedtls_ssl_context *ssl = nullptr;
};

TEST_F(UnderlyingTransport, send_stops_at_the_underlying_high_watermark)
{
    const std::string data(tlstest::kWatermarkWrite, 'd');
    for (const tlstest::WatermarkCase &c : tlstest::kWatermarkCases) {
        SCOPED_TRACE(testing::Message() << "high " << c.high << ", queued " << c.queued);
        qvbuffer *output = filter.reopen_with_queued(c.queued, c.high);
        take_context();
        EXPECT_EQ(c.written < 0 ? MBEDTLS_ERR_SSL_WANT_WRITE : c.written, send(data));
        EXPECT_EQ(c.queued + (c.written > 0 ? c.written : 0), qvbuffer_get_length(output));
    }
}

// An append the buffer cannot take fails the send instead of passing lost
// bytes for sent.
TEST_F(UnderlyingTransport, send_the_buffer_cannot_take_fails)
{
    {
        qvtest::CountingMemory mm;
        mm.fail_at(1, true);
        EXPECT_EQ(MBEDTLS_ERR_NET_SEND_FAILED, send("data"));
        EXPECT_TRUE(mm.injected());
    }
    EXPECT_EQ(0u, qvbuffer_get_length(bufferevent_get_output(under)));
}

TEST_F(UnderlyingTransport, receive_waits_on_an_empty_input_and_takes_at_most_its_length)
{
    unsigned char got[4] = {};
    EXPECT_EQ(MBEDTLS_ERR_SSL_WANT_READ, ssl->f_recv(ssl->p_bio, got, sizeof got));
    EXPECT_EQ(0, ssl->f_recv(ssl->p_bio, nullptr, sizeof got));
    // A socket stream lets only its own reads add input; stand in for one.
    qvbuffer *input = bufferevent_get_input(under);
    qvbuffer_unfreeze(input, 0);
    qvbuffer_add(input, "abcdef", 6);
    qvbuffer_freeze(input, 0);
    EXPECT_EQ(4, ssl->f_recv(ssl->p_bio, got, sizeof got));
    EXPECT_EQ(0, memcmp(got, "abcd", 4));
    EXPECT_EQ(2u, qvbuffer_get_length(input));
}

// Each fatal result ends in one event with the direction bit; the code
// stays on the stack except when the transport just ended.
TEST(MbedTLSConnClosed, fatal_results_map_to_eof_or_error_and_keep_their_codes)
{
    struct Case {
        const char *name;
        int code;
        int result;
        bool reading_only;  // a result of 0 means the transport's end only while reading
        short strict;       // the event without dirty shutdown allowed, direction aside
        short dirty;        // the event with it allowed
        bool stored;
        const char *warning;  // the start of the warning logged, or none
    };
    const Case cases[] = {
        {"close-notify", MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY, MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY, false,
         BEV_WHAT_EOF, BEV_WHAT_EOF, true, nullptr},
        {"transport end", 0, 0, true, BEV_WHAT_ERROR, BEV_WHAT_EOF, false, nullptr},
        {"feature unavailable", MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE, MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE, false,
         BEV_WHAT_ERROR, BEV_WHAT_ERROR, true, "BUG: Unsupported feature -28800: "},
        // -0x6780 asks a client to reconnect: no missing feature.
        {"client reconnect", MBEDTLS_ERR_SSL_CLIENT_RECONNECT, MBEDTLS_ERR_SSL_CLIENT_RECONNECT, false,
         BEV_WHAT_ERROR, BEV_WHAT_ERROR, true, "BUG: Unexpected mbedtls error code -26496: "},
        {"connection reset", MBEDTLS_ERR_NET_CONN_RESET, MBEDTLS_ERR_NET_CONN_RESET, false, BEV_WHAT_ERROR,
         BEV_WHAT_ERROR, true, "BUG: Unexpected mbedtls error code -80: "},
    };
    event_base *base = event_base_new();
    ASSERT_TRUE(base);
    mbedtest::Config conf(MBEDTLS_SSL_IS_CLIENT);
    int fd[2];
    qvtest::make_socketpair(fd);
    tlstest::Side side;
    side.attach(bufferevent_mbedtls_socket_new(base, fd[0], conf.new_context(), BUFFEREVENT_SSL_OPEN,
                                               BEV_OPT_CLOSE_ON_FREE));
    ASSERT_TRUE(side.bev);
    bufferevent_ssl_record *rec = bufferevent_ssl_upcast(side.bev);
    for (const Case &c : cases) {
        for (bool allow_dirty : {false, true}) {
            for (short when : {BEV_WHAT_READING, BEV_WHAT_WRITING}) {
                if (c.reading_only && when != BEV_WHAT_READING)
                    continue;
                SCOPED_TRACE(testing::Message() << c.name << (allow_dirty ? ", dirty allowed" : "")
                                                << ", when " << when);
                qvtest::LogCapture log;
                side.events.clear();
                bufferevent_mbedtls_set_allow_dirty_shutdown(side.bev, allow_dirty);
                le_mbedtls_ops.conn_closed(rec, when, c.code, c.result);
                EXPECT_EQ(std::vector<short>{static_cast<short>(when | (allow_dirty ? c.dirty : c.strict))},
                          side.events);
                EXPECT_EQ(c.stored ? static_cast<uint32_t>(c.code) : 0u, bufferevent_get_mbedtls_error(side.bev));
                EXPECT_EQ(0u, bufferevent_get_mbedtls_error(side.bev));
                if (c.warning)
                    EXPECT_TRUE(log.contains(QV_LOG_WARN, c.warning));
                else
                    EXPECT_FALSE(log.contains(QV_LOG_WARN, "BUG:"));
            }
        }
    }
    side.free_stream();
    close(fd[1]);
    event_base_free(base);
}

}  // namespace
