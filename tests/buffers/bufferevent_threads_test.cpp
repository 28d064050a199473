// Streams with the lock hooks installed through their setters: a filter
// over a pair and a filter over a socket stream carry writes made in
// another thread while the loop runs here. The hooks stay installed for
// the process, as a program would leave them; each test runs in its own.
#include <unistd.h>

#include <cctype>
#include <thread>

#include "stream_test_util.h"
#include "support/pthread_hooks.h"

using qvtest::StreamLog;

namespace {

enum bufferevent_filter_result upper(qvbuffer *src, qvbuffer *dst, ssize_t,
                                     enum bufferevent_flush_mode, void *)
{
    const size_t n = qvbuffer_get_length(src);
    std::string s(n, '\0');
    qvbuffer_remove(src, s.data(), n);
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return qvbuffer_add(dst, s.data(), n) == 0 ? BEV_FILTER_OK : BEV_FILTER_ERROR;
}

constexpr size_t kPiece = 1000;
constexpr int kPieces = 1000;

// Writes the pieces into bev from a thread of its own, then the far end
// must have got all of them, upper-cased, in order.
void write_from_another_thread(event_base *base, bufferevent *bev, StreamLog &far)
{
    const std::string data = qvtest::pattern(kPiece * kPieces, 21);
    std::thread writer([&] {
        for (int i = 0; i < kPieces; ++i) {
            bufferevent_lock(bev);
            bufferevent_write(bev, data.data() + i * kPiece, kPiece);
            bufferevent_unlock(bev);
        }
    });
    const bool done = qvtest::run_until(base, [&] { return far.got.size() == data.size(); }, 30);
    writer.join();
    ASSERT_TRUE(done);
    std::string want = data;
    for (char &c : want)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(far.got == want);
}

class StreamThreads : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(qvtest::install_pthread_hooks(), 0);
        before_ = qvtest::pthread_hooks_live_objects();
        base = event_base_new();
        ASSERT_NE(base, nullptr);
    }
    void TearDown() override
    {
        event_base_free(base);
        EXPECT_EQ(qvtest::pthread_hooks_live_objects(), before_);
    }
    event_base *base = nullptr;

private:
    int before_ = 0;
};

}  // namespace

TEST_F(StreamThreads, FilterOverAPairCarriesWritesFromAnotherThread)
{
    bufferevent *p[2];
    ASSERT_EQ(bufferevent_pair_new(base, BEV_OPT_WITH_LOCK, p), 0);
    bufferevent *f = bufferevent_filter_new(p[0], nullptr, upper,
                                            BEV_OPT_CLOSE_ON_FREE | BEV_OPT_WITH_LOCK, nullptr,
                                            nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(BEV_UPCAST(f)->lock, BEV_UPCAST(p[1])->lock);
    StreamLog far;
    far.attach(p[1]);
    bufferevent_enable(p[1], QV_READ);
    write_from_another_thread(base, f, far);
    bufferevent_free(f);
    bufferevent_free(p[1]);
    event_base_loop(base, QVLOOP_NONBLOCK);
}

TEST_F(StreamThreads, FilterOverASocketCarriesWritesFromAnotherThread)
{
    int fd[2];
    qvtest::make_socketpair(fd);
    bufferevent *near = bufferevent_socket_new(base, fd[0], BEV_OPT_CLOSE_ON_FREE);
    bufferevent *far_bev =
        bufferevent_socket_new(base, fd[1], BEV_OPT_CLOSE_ON_FREE | BEV_OPT_WITH_LOCK);
    bufferevent *f = bufferevent_filter_new(near, nullptr, upper,
                                            BEV_OPT_CLOSE_ON_FREE | BEV_OPT_WITH_LOCK, nullptr,
                                            nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(BEV_UPCAST(near)->lock, BEV_UPCAST(f)->lock);
    StreamLog far;
    far.attach(far_bev);
    bufferevent_enable(far_bev, QV_READ);
    write_from_another_thread(base, f, far);
    bufferevent_free(f);
    bufferevent_free(far_bev);
    event_base_loop(base, QVLOOP_NONBLOCK);
}
