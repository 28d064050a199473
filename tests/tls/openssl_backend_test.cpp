// The OpenSSL backend's constructors and its BIO over an underlying
// stream, without running a session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <string>

#include "openssl_test_util.h"
#include "support/counting_mm.h"
#include "tls_case_tables.h"

namespace {

class OpenSSLBackend : public tlstest::BaseAndSocketPair {
protected:
    tlstest::CtxPtr ctx = tlstest::client_ctx();
};

// An SSL already on a socket: the stream takes that socket when given
// none, refuses another (freeing the SSL, as close-on-free asks), and
// closes it when freed with close-on-free.
TEST_F(OpenSSLBackend, socket_new_adopts_the_socket_its_ssl_is_bound_to)
{
    SSL *other = SSL_new(ctx.get());
    ASSERT_EQ(1, SSL_set_fd(other, fd[0]));
    EXPECT_EQ(nullptr, bufferevent_openssl_socket_new(base, fd[1], other, BUFFEREVENT_SSL_CONNECTING,
                                                      BEV_OPT_CLOSE_ON_FREE));
    EXPECT_TRUE(qvtest::fd_is_open(fd[0]));

    SSL *bound = SSL_new(ctx.get());
    ASSERT_EQ(1, SSL_set_fd(bound, fd[0]));
    bufferevent *bev =
        bufferevent_openssl_socket_new(base, -1, bound, BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE);
    ASSERT_TRUE(bev);
    EXPECT_EQ(fd[0], bufferevent_getfd(bev));
    EXPECT_EQ(bound, bufferevent_openssl_get_ssl(bev));
    bufferevent_free(bev);
    event_base_loop(base, QVLOOP_NONBLOCK);
    EXPECT_FALSE(qvtest::fd_is_open(fd[0]));
    fd[0] = -1;
}

// Without close-on-free the program keeps both: freeing the stream leaves
// the socket open and the SSL alive (the leak and use checkers see a
// double or missing free).
TEST_F(OpenSSLBackend, stream_without_close_on_free_leaves_socket_and_ssl_to_the_program)
{
    SSL *ssl = SSL_new(ctx.get());
    bufferevent *bev = bufferevent_openssl_socket_new(base, fd[0], ssl, BUFFEREVENT_SSL_CONNECTING, 0);
    ASSERT_TRUE(bev);
    bufferevent_free(bev);
    event_base_loop(base, QVLOOP_NONBLOCK);
    EXPECT_TRUE(qvtest::fd_is_open(fd[0]));
    EXPECT_EQ(fd[0], SSL_get_fd(ssl));
    SSL_free(ssl);
}

// A BIO without a descriptor answers BIO_get_fd with whatever its ctrl
// gives an unknown command, often 0: taking that for a socket would make
// the stream close standard input when freed.
TEST_F(OpenSSLBackend, socket_new_on_a_bio_without_descriptor_never_takes_standard_input)
{
    if (!qvtest::fd_is_open(0)) {
        ASSERT_EQ(0, open("/dev/null", O_RDONLY));
    }
    SSL *ssl = SSL_new(ctx.get());
    BIO *mem = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, mem, mem);
    bufferevent *bev =
        bufferevent_openssl_socket_new(base, -1, ssl, BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE);
    ASSERT_TRUE(bev);
    EXPECT_EQ(-1, bufferevent_getfd(bev));
    bufferevent_free(bev);
    event_base_loop(base, QVLOOP_NONBLOCK);
    EXPECT_TRUE(qvtest::fd_is_open(0));
}

TEST_F(OpenSSLBackend, filter_new_without_underlying_stream_fails)
{
    // With close-on-free the SSL goes (the leak checker would see it stay).
    EXPECT_EQ(nullptr, bufferevent_openssl_filter_new(base, nullptr, SSL_new(ctx.get()),
                                                      BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE));
    SSL *kept = SSL_new(ctx.get());
    EXPECT_EQ(nullptr, bufferevent_openssl_filter_new(base, nullptr, kept, BUFFEREVENT_SSL_CONNECTING, 0));
    SSL_free(kept);
}

TEST_F(OpenSSLBackend, accessors_answer_none_for_a_plain_stream)
{
    bufferevent *plain = bufferevent_socket_new(base, fd[0], 0);
    ASSERT_TRUE(plain);
    EXPECT_EQ(nullptr, bufferevent_openssl_get_ssl(plain));
    EXPECT_EQ(0u, bufferevent_get_openssl_error(plain));
    EXPECT_EQ(-1, bufferevent_openssl_get_allow_dirty_shutdown(plain));
    EXPECT_EQ(-1, bufferevent_ssl_renegotiate(plain));
    bufferevent_free(plain);
}

// The BIO a filter reads and writes its underlying stream through.
class StreamBio : public OpenSSLBackend {
protected:
    void SetUp() override
    {
        OpenSSLBackend::SetUp();
        filter.open(base, fd[0]);
        take_bio();
    }
    void TearDown() override
    {
        filter.close();
        OpenSSLBackend::TearDown();
    }
    void take_bio()
    {
        under = filter.under;
        bev = filter.bev;
        bio = SSL_get_wbio(bufferevent_openssl_get_ssl(bev));
        ASSERT_TRUE(bio);
        ASSERT_EQ(bio, SSL_get_rbio(bufferevent_openssl_get_ssl(bev)));
    }

    tlstest::FilterOnSocket filter{[this](bufferevent *u) {
                                       return bufferevent_openssl_filter_new(base, u, SSL_new(ctx.get()),
                                                                             BUFFEREVENT_SSL_OPEN,
                                                                             BEV_OPT_CLOSE_ON_FREE);
                                   }};
    bufferevent *under = nullptr;
    bufferevent *bev = nullptr;
    BIO *bio = nullptr;
};

TEST_F(StreamBio, has_no_descriptor_and_never_closes_its_stream)
{
    EXPECT_EQ(-1, BIO_get_fd(bio, nullptr));
    EXPECT_EQ(0, BIO_get_close(bio));
    EXPECT_EQ(fd[0], bufferevent_getfd(bev));
}

TEST_F(StreamBio, pending_tells_whether_the_underlying_input_holds_data)
{
    char byte = 'x';
    EXPECT_EQ(0, BIO_pending(bio));
    EXPECT_EQ(-1, BIO_read(bio, &byte, 1));
    EXPECT_TRUE(BIO_should_retry(bio) && BIO_should_read(bio));
    // A socket stream lets only its own reads add input; stand in for one.
    qvbuffer *input = bufferevent_get_input(under);
    qvbuffer_unfreeze(input, 0);
    qvbuffer_add(input, "ab", 2);
    qvbuffer_freeze(input, 0);
    EXPECT_EQ(1, BIO_pending(bio));
    char got[8] = {};
    EXPECT_EQ(2, BIO_read(bio, got, sizeof got));
    EXPECT_STREQ("ab", got);
    EXPECT_FALSE(BIO_should_retry(bio));
    EXPECT_EQ(0, BIO_pending(bio));
}

TEST_F(StreamBio, write_stops_at_the_underlying_high_watermark)
{
    const std::string data(tlstest::kWatermarkWrite, 'd');
    for (const tlstest::WatermarkCase &c : tlstest::kWatermarkCases) {
        SCOPED_TRACE(testing::Message() << "high " << c.high << ", queued " << c.queued);
        qvbuffer *output = filter.reopen_with_queued(c.queued, c.high);
        take_bio();
        EXPECT_EQ(c.written, BIO_write(bio, data.data(), static_cast<int>(data.size())));
        EXPECT_EQ(c.written < 0, BIO_should_retry(bio) && BIO_should_write(bio));
        EXPECT_EQ(c.queued + (c.written > 0 ? c.written : 0), qvbuffer_get_length(output));
        EXPECT_EQ(1, BIO_wpending(bio));
    }
}

// An append the buffer cannot take fails the write (no retry: it will not
// get better by itself) instead of passing lost bytes for sent.
TEST_F(StreamBio, write_the_buffer_cannot_take_fails)
{
    {
        qvtest::CountingMemory mm;
        mm.fail_at(1, true);
        EXPECT_EQ(-1, BIO_write(bio, "data", 4));
        EXPECT_TRUE(mm.injected());
    }
    EXPECT_FALSE(BIO_should_retry(bio));
    EXPECT_EQ(0u, qvbuffer_get_length(bufferevent_get_output(under)));
}

}  // namespace
