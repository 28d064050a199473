// Deferred delivery: callbacks from the loop in their fixed order with the
// saved error number, one delivery and one reference per pass, the
// unlock-callbacks option, and the stream references a buffer's deferred
// change run holds.
#include <unistd.h>

#include <thread>

#include "support/log_capture.h"
#include "stream_test_util.h"

using qvtest::StreamLog;

namespace {

std::vector<std::string> g_order;

void note_read(bufferevent *, void *)
{
    g_order.push_back("read");
}

void note_write(bufferevent *, void *)
{
    g_order.push_back("write");
}

void note_event(bufferevent *, short what, void *)
{
    g_order.push_back("event " + std::to_string(what) + " errno " + std::to_string(errno));
}

struct Sockets {
    int fd[2] = {-1, -1};
    Sockets() { qvtest::make_socketpair(fd); }
    ~Sockets()
    {
        close(fd[0]);
        close(fd[1]);
    }
};

}  // namespace

TEST_P(StreamTest, DeferredCallbacksComeFromTheLoopInTheirOrder)
{
    Sockets s;
    bufferevent *bev = bufferevent_socket_new(base, s.fd[0], BEV_OPT_DEFER_CALLBACKS);
    g_order.clear();
    bufferevent_setcb(bev, note_read, note_write, note_event, nullptr);
    bufferevent_lock(bev);
    bufferevent_run_readcb_(bev, 0);
    bufferevent_run_writecb_(bev, 0);
    errno = ECONNRESET;
    bufferevent_run_eventcb_(bev, BEV_WHAT_READING | BEV_WHAT_ERROR, 0);
    errno = 0;
    bufferevent_run_eventcb_(bev, BEV_WHAT_CONNECTED, 0);
    errno = 0;
    bufferevent_unlock(bev);
    EXPECT_TRUE(g_order.empty());
    event_base_loop(base, QVLOOP_NONBLOCK);
    // CONNECTED first; the other bits with the error number of their own
    // report, saved before CONNECTED came.
    EXPECT_EQ(g_order, (std::vector<std::string>{
                           "event 128 errno 0", "read", "write",
                           "event 33 errno " + std::to_string(ECONNRESET)}));
    bufferevent_free(bev);
}

TEST_P(StreamTest, OneDeliveryAndOneReferencePerPass)
{
    Sockets s;
    bufferevent *bev = bufferevent_socket_new(base, s.fd[0], 0);
    StreamLog log;
    log.attach(bev);
    bufferevent_trigger(bev, QV_READ, BEV_OPT_DEFER_CALLBACKS | BEV_TRIGGER_IGNORE_WATERMARKS);
    bufferevent_trigger(bev, QV_READ, BEV_OPT_DEFER_CALLBACKS | BEV_TRIGGER_IGNORE_WATERMARKS);
    EXPECT_EQ(log.reads, 0);
    EXPECT_EQ(BEV_UPCAST(bev)->refcnt, 2);
    event_base_loop(base, QVLOOP_NONBLOCK);
    EXPECT_EQ(log.reads, 1);
    EXPECT_EQ(BEV_UPCAST(bev)->refcnt, 1);
    // Without deferral a trigger calls back at once, and honours the marks.
    bufferevent_setwatermark(bev, QV_READ, 1, 0);
    bufferevent_trigger(bev, QV_READ, 0);
    EXPECT_EQ(log.reads, 1);
    bufferevent_trigger(bev, QV_READ, BEV_TRIGGER_IGNORE_WATERMARKS);
    EXPECT_EQ(log.reads, 2);
    bufferevent_trigger_event(bev, BEV_WHAT_EOF, 0);
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].what, BEV_WHAT_EOF);
    bufferevent_free(bev);
}

TEST_P(StreamTest, DeferredStreamNeverCallsBackInsideACall)
{
    qvtest::TcpListener listener;
    bufferevent *bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
    StreamLog log;
    bool inside = false;
    log.on_write_extra = [&](StreamLog &) { EXPECT_FALSE(inside); };
    log.on_event_extra = [&](StreamLog &, short) { EXPECT_FALSE(inside); };
    log.attach(bev);
    inside = true;
    ASSERT_EQ(bufferevent_socket_connect(bev, reinterpret_cast<sockaddr *>(&listener.addr),
                                         sizeof(listener.addr)),
              0);
    ASSERT_EQ(bufferevent_write(bev, "x", 1), 0);
    inside = false;
    ASSERT_TRUE(qvtest::run_until(base, [&] { return log.saw(BEV_WHAT_CONNECTED) && log.writes; }));
    bufferevent_free(bev);
}

TEST_P(StreamTest, UnlockCallbacksNeedsDeferredCallbacks)
{
    Sockets s;
    {
        qvtest::LogCapture logs;
        EXPECT_EQ(bufferevent_socket_new(base, s.fd[0], BEV_OPT_UNLOCK_CALLBACKS), nullptr);
        EXPECT_TRUE(logs.contains(QV_LOG_WARN, "UNLOCK_CALLBACKS requires DEFER_CALLBACKS"));
    }
    qvtest::PthreadLocks locks;
    const int before = qvtest::PthreadLocks::live();
    {
        qvtest::LogCapture logs;
        EXPECT_EQ(bufferevent_socket_new(base, s.fd[0],
                                         BEV_OPT_UNLOCK_CALLBACKS | BEV_OPT_WITH_LOCK),
                  nullptr);
    }
    EXPECT_EQ(qvtest::PthreadLocks::live(), before);  // the refused stream's lock went too

    bufferevent *bev = bufferevent_socket_new(
        base, s.fd[0], BEV_OPT_UNLOCK_CALLBACKS | BEV_OPT_DEFER_CALLBACKS | BEV_OPT_WITH_LOCK);
    ASSERT_NE(bev, nullptr);
    StreamLog log;
    // Another thread can take the stream's lock while the callback runs.
    bool taken_elsewhere = false;
    log.on_read_extra = [&](StreamLog &l) {
        std::thread t([&] {
            bufferevent_lock(l.bev);
            taken_elsewhere = true;
            bufferevent_unlock(l.bev);
        });
        t.join();
    };
    log.attach(bev);
    bufferevent_enable(bev, QV_READ);
    ASSERT_EQ(write(s.fd[1], "u", 1), 1);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return log.reads == 1; }));
    EXPECT_TRUE(taken_elsewhere);
    bufferevent_free(bev);
    event_base_loop(base, QVLOOP_NONBLOCK);  // finalized while the hooks are in
    EXPECT_EQ(qvtest::PthreadLocks::live(), before);
}

TEST_P(StreamTest, AReadCallbackLeavingTheHighMarkIsCalledAgain)
{
    Sockets s;
    bufferevent *bev = bufferevent_socket_new(base, s.fd[0], 0);
    StreamLog log;
    log.drain = false;
    // The first call takes nothing: reading stays suspended at the mark,
    // so only the stream itself can call again.
    log.on_read_extra = [](StreamLog &l) {
        if (l.reads == 1)
            return;
        char buf[16];
        l.got.append(buf, bufferevent_read(l.bev, buf, sizeof(buf)));
    };
    log.attach(bev);
    bufferevent_setwatermark(bev, QV_READ, 0, 4);
    bufferevent_enable(bev, QV_READ);
    ASSERT_EQ(write(s.fd[1], "abcdefgh", 8), 8);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return log.got == "abcdefgh"; }));
    EXPECT_GE(log.reads, 3);
    bufferevent_free(bev);
}

TEST_P(StreamTest, BufferDeferredRunHoldsAStreamReference)
{
    Sockets s;
    bufferevent *bev = bufferevent_socket_new(base, s.fd[0], 0);
    qvbuffer *out = bufferevent_get_output(bev);
    int runs = 0;
    qvbuffer_add_cb(out, [](qvbuffer *, const qvbuffer_cb_info *, void *arg) { ++*static_cast<int *>(arg); },
                    &runs);
    ASSERT_EQ(qvbuffer_defer_callbacks(out, base), 0);
    ASSERT_EQ(bufferevent_write(bev, "abc", 3), 0);
    EXPECT_EQ(BEV_UPCAST(bev)->refcnt, 2);
    event_base_loop(base, QVLOOP_NONBLOCK);
    EXPECT_GE(runs, 1);
    EXPECT_EQ(BEV_UPCAST(bev)->refcnt, 1);
    bufferevent_free(bev);
}

// The stream's last reference goes at the end of the buffer's deferred
// run: the finalizer must still be handed the stream.
TEST_P(StreamTest, FreeingTheStreamInsideItsBufferDeferredRunIsSafe)
{
    int fd[2];
    qvtest::make_socketpair(fd);
    bufferevent *bev = bufferevent_socket_new(base, fd[0], BEV_OPT_CLOSE_ON_FREE);
    qvbuffer *out = bufferevent_get_output(bev);
    struct Ctx {
        bufferevent *bev;
        bool freed = false;
    } ctx{bev};
    qvbuffer_add_cb(
        out,
        [](qvbuffer *, const qvbuffer_cb_info *, void *arg) {
            auto *c = static_cast<Ctx *>(arg);
            if (!c->freed) {
                c->freed = true;
                bufferevent_free(c->bev);
            }
        },
        &ctx);
    ASSERT_EQ(qvbuffer_defer_callbacks(out, base), 0);
    ASSERT_EQ(bufferevent_write(bev, "abc", 3), 0);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return ctx.freed; }));
    // The stream went and closed its socket: the peer reads to the end.
    char buf[4];
    ASSERT_TRUE(qvtest::run_until(base, [&] { return read(fd[1], buf, sizeof(buf)) == 0; }));
    close(fd[1]);
}
