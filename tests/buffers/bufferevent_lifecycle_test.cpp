// References and release: freeing inside the stream's own callbacks, the
// finalizer run by the loop or by event_base_free, extra references,
// locks from the hooks, and every allocation of a stream's life failing
// in turn.
#include <unistd.h>

#include "stream_test_util.h"
#include "support/counting_mm.h"
#include "support/log_capture.h"

using qvtest::StreamLog;

namespace {

// Drives socket streams to the end of their lives and checks what is left behind: an open
// descriptor, a live lock or an allocated block. Release has two steps. bufferevent_free drops the
// caller's reference, and the finalizer then runs from the loop or from event_base_free, so tests
// make a non-blocking pass, or free the base, before they look. StreamTest cases use the fixture's
// base, while the others make their own to control what is counted or to die with it.
enum class FreeIn { Read, Write, Event };

// The options hold only the extra bits, since the test adds BEV_OPT_CLOSE_ON_FREE itself to have a
// closed descriptor as proof of release.
struct FreeCase {
    FreeIn where;
    int options;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FreeCase. A write case without options prints as "1/0".
void PrintTo(const FreeCase &c, std::ostream *os)
{
    *os << static_cast<int>(c.where) << "/" << c.options;
}

}  // namespace

TEST_P(StreamTest, FreeingInsideEachCallbackIsSafe)
{
    for (const FreeCase &c : {FreeCase{FreeIn::Read, 0}, FreeCase{FreeIn::Write, 0},
                              FreeCase{FreeIn::Event, 0},
                              FreeCase{FreeIn::Read, BEV_OPT_DEFER_CALLBACKS},
                              FreeCase{FreeIn::Write, BEV_OPT_DEFER_CALLBACKS},
                              FreeCase{FreeIn::Event, BEV_OPT_DEFER_CALLBACKS}}) {
        SCOPED_TRACE(testing::PrintToString(c));
        int fd[2];
        qvtest::make_socketpair(fd);
        bufferevent *bev = bufferevent_socket_new(base, fd[0], BEV_OPT_CLOSE_ON_FREE | c.options);
        StreamLog log;
        bool freed = false;
        // The flag lives outside the log and the stream, so the wait below can read it after the
        // stream is gone.
        auto free_it = qvtest::free_once(&freed);
        if (c.where == FreeIn::Read)
            log.on_read_extra = free_it;
        else if (c.where == FreeIn::Write)
            log.on_write_extra = free_it;
        else
            log.on_event_extra = [&](StreamLog &l, short) { free_it(l); };
        // The event hook takes an extra short, so free_it needs a wrapper here. It is captured by
        // reference and must outlive the loop runs below.
        log.attach(bev);
        bufferevent_enable(bev, QV_READ);
        // One setup serves all the cases: the four bytes cause a read, the queued "out" a write,
        // and the half-close an end-of-file event. Only the sending side of fd[1] is shut, so it
        // can still receive "out".
        ASSERT_EQ(write(fd[1], "data", 4), 4);
        ASSERT_EQ(bufferevent_write(bev, "out", 3), 0);
        shutdown(fd[1], SHUT_WR);
        ASSERT_TRUE(qvtest::run_until(base, [&] { return freed; }));
        // The flag is set within a callback, when the finalizer may still be waiting. This pass
        // lets it close the descriptor.
        event_base_loop(base, QVLOOP_NONBLOCK);
        EXPECT_FALSE(qvtest::fd_is_open(fd[0]));
        close(fd[1]);
    }
}

TEST_P(StreamTest, EventBaseFreeFinishesAStreamFreedBeforeTheLoopRan)
{
    int fd[2];
    qvtest::make_socketpair(fd);
    bufferevent *bev = bufferevent_socket_new(base, fd[0], BEV_OPT_CLOSE_ON_FREE);
    bufferevent_enable(bev, QV_READ);
    bufferevent_write(bev, "pending", 7);
    bufferevent_free(bev);
    // Still open: without a loop pass, the free has only dropped the reference.
    EXPECT_TRUE(qvtest::fd_is_open(fd[0]));
    event_base_free(base);
    // The fixture's pointer would dangle after the call above.
    base = nullptr;
    EXPECT_FALSE(qvtest::fd_is_open(fd[0]));
    close(fd[1]);
}

TEST_P(StreamTest, AnExtraReferenceKeepsAFreedStreamWithoutCallbacks)
{
    int fd[2];
    qvtest::make_socketpair(fd);
    bufferevent *bev = bufferevent_socket_new(base, fd[0], BEV_OPT_CLOSE_ON_FREE);
    StreamLog log;
    log.attach(bev);
    bufferevent_incref(bev);
    bufferevent_free(bev);
    event_base_loop(base, QVLOOP_NONBLOCK);
    // Both variables start out non-null, so the nulls expected below prove that bufferevent_getcb
    // wrote them and that the free had cleared the callbacks.
    bufferevent_data_cb readcb = StreamLog::on_read;
    void *arg = &log;
    bufferevent_getcb(bev, &readcb, nullptr, nullptr, &arg);
    EXPECT_EQ(readcb, nullptr);
    EXPECT_EQ(arg, nullptr);
    EXPECT_TRUE(qvtest::fd_is_open(fd[0]));
    // The result 1 says that this was the last reference. The descriptor still waits for the next
    // pass to be closed.
    EXPECT_EQ(bufferevent_decref(bev), 1);
    event_base_loop(base, QVLOOP_NONBLOCK);
    EXPECT_FALSE(qvtest::fd_is_open(fd[0]));
    close(fd[1]);
}

// The count goes 1 at creation, 2 after the incref, then 1 and 0, so the third decref hits the
// assertion. The statement runs in a child process, which takes the unreleased base with it.
TEST(StreamDeathTest, DroppingAReferenceNotHeldIsFatal)
{
    EXPECT_DEATH(
        {
            event_base *base = event_base_new();
            bufferevent *bev = bufferevent_socket_new(base, -1, 0);
            bufferevent_incref(bev);
            bufferevent_decref(bev);
            bufferevent_decref(bev);
            bufferevent_decref(bev);
        },
        "Assertion bufev_private->refcnt > 0 failed in bufferevent_decref_and_unlock_");
}

TEST_P(StreamTest, LockedStreamSharesOneLockWithItsBuffersAndFreesIt)
{
    qvtest::PthreadLocks locks;
    // Taken once the hooks are in place and before the stream exists, so a return to this number
    // means that the stream's lock was freed.
    const int before = qvtest::PthreadLocks::live();
    int fd[2];
    qvtest::make_socketpair(fd);
    bufferevent *bev = bufferevent_socket_new(base, fd[0], BEV_OPT_CLOSE_ON_FREE | BEV_OPT_WITH_LOCK);
    ASSERT_NE(bev, nullptr);
    void *lock = BEV_UPCAST(bev)->lock;
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(bufferevent_get_input(bev)->lock, lock);
    EXPECT_EQ(bufferevent_get_output(bev)->lock, lock);
    EXPECT_EQ(bufferevent_enable_locking_(bev, nullptr), -1);  // one lock only

    StreamLog log;
    log.attach(bev);
    bufferevent_enable(bev, QV_READ);
    ASSERT_EQ(write(fd[1], "locked", 6), 6);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return log.got == "locked"; }));
    bufferevent_lock(bev);
    // bufferevent_lock takes a reference as well as the lock: the creator's one plus this makes 2.
    // Each lock therefore needs its unlock, or the stream would outlive its free.
    EXPECT_EQ(BEV_UPCAST(bev)->refcnt, 2);
    bufferevent_unlock(bev);
    bufferevent_free(bev);
    event_base_loop(base, QVLOOP_NONBLOCK);
    EXPECT_EQ(qvtest::PthreadLocks::live(), before);
    close(fd[1]);
}

TEST_P(StreamTest, PrioritiesReachTheEventsAndTheDeferredCallback)
{
    // Three priorities give the valid range 0 to 2. The stream starts at the middle one, 1, and 3
    // is refused.
    event_base_priority_init(base, 3);
    bufferevent *bev = bufferevent_socket_new(base, -1, 0);
    EXPECT_EQ(bufferevent_get_priority(bev), 1);
    EXPECT_EQ(bufferevent_priority_set(bev, 2), 0);
    EXPECT_EQ(bufferevent_get_priority(bev), 2);
    EXPECT_EQ(BEV_UPCAST(bev)->deferred.qvcb_pri, 2);
    EXPECT_EQ(bufferevent_priority_set(bev, 3), -1);
    bufferevent_free(bev);
}

TEST_P(StreamTest, OlderFormAttachesToABaseLater)
{
    int fd[2];
    qvtest::make_socketpair(fd);
    StreamLog log;
    bufferevent *bev = bufferevent_new(fd[0], StreamLog::on_read, nullptr, StreamLog::on_event, &log);
    ASSERT_NE(bev, nullptr);
    // bufferevent_new takes no base, so this must come before the stream is enabled.
    ASSERT_EQ(bufferevent_base_set(base, bev), 0);
    EXPECT_EQ(bufferevent_get_base(bev), base);
    bufferevent_enable(bev, QV_READ);
    ASSERT_EQ(write(fd[1], "old", 3), 3);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return log.got == "old"; }));
    bufferevent_free(bev);
    // This constructor takes no options, so no close-on-free was asked for and the test closes the
    // descriptor itself.
    close(fd[0]);
    close(fd[1]);
}

// The base goes without running again: a delivery that was still queued
// for the freed stream must not keep it alive.
TEST(StreamRelease, AQueuedDeliveryGoesWithTheFreedStream)
{
    // Installed ahead of the base, so that the final count covers the blocks of both base and
    // stream.
    qvtest::CountingMemory mm;
    event_base *base = event_base_new();
    bufferevent *bev = bufferevent_socket_new(base, -1, BEV_OPT_DEFER_CALLBACKS);
    StreamLog log;
    log.attach(bev);
    bufferevent_trigger(bev, QV_READ, BEV_TRIGGER_IGNORE_WATERMARKS);
    // One reference is the caller's and the other belongs to the queued delivery. The free leaves
    // the second, which event_base_free has to drop without running the callback.
    EXPECT_EQ(BEV_UPCAST(bev)->refcnt, 2);
    bufferevent_free(bev);
    event_base_free(base);
    EXPECT_EQ(log.reads, 0);
    EXPECT_EQ(mm.live_blocks(), 0u);
}

// A stream that could not be made never took the descriptor: the caller
// still owns it, so closing it after NULL must not meet a second close.
TEST(StreamOutOfMemory, FailedCreationLeavesTheDescriptorToTheCaller)
{
    qvtest::LogCapture quiet;
    // Made outside the sweep, so only allocations made for the stream and its release fail, and
    // the live count can reach zero while the base exists.
    event_base *base = event_base_new();
    const size_t failed = qvtest::CountingMemory::sweep([&](qvtest::CountingMemory &mm) {
        int fd[2];
        qvtest::make_socketpair(fd);
        bufferevent *bev = bufferevent_socket_new(base, fd[0], BEV_OPT_CLOSE_ON_FREE);
        if (bev) {
            bufferevent_free(bev);
            event_base_loop(base, QVLOOP_NONBLOCK);
            EXPECT_FALSE(qvtest::fd_is_open(fd[0]));
        } else {
            // A finalizer queued by a half-made stream would run here, so a wrong close would show
            // in the next check.
            event_base_loop(base, QVLOOP_NONBLOCK);
            EXPECT_TRUE(qvtest::fd_is_open(fd[0])) << "allocation " << mm.allocations() + 1;
            close(fd[0]);
        }
        close(fd[1]);
        EXPECT_EQ(mm.live_blocks(), 0u);
    });
    // Guards against a sweep that passes because it injected hardly any failures.
    EXPECT_GT(failed, 2u);
    event_base_free(base);
}

// Every allocation of a stream's life fails in turn: creation answers
// NULL, later steps their failure result, and nothing leaks.
TEST(StreamOutOfMemory, CreationConnectAndReleaseLeakNothing)
{
    qvtest::LogCapture quiet;
    qvtest::TcpListener listener;
    const size_t failed = qvtest::CountingMemory::sweep([&](qvtest::CountingMemory &mm) {
        // Made inside the sweep, so its own allocations fail too and each later step depends on
        // the one before.
        event_base *base = event_base_new();
        if (base) {
            bufferevent *bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
            if (bev) {
                // Results are ignored from here on, because any of these steps may fail. What
                // counts is that release works from whatever state they leave.
                bufferevent_setwatermark(bev, QV_READ, 0, 100);
                bufferevent_write(bev, "hello", 5);
                bufferevent_enable(bev, QV_READ);
                // A numeric host resolves into the library's own list.
                bufferevent_socket_connect_hostname(bev, nullptr, AF_INET, "127.0.0.1",
                                                    ntohs(listener.addr.sin_port));
                event_base_loop(base, QVLOOP_NONBLOCK);
                bufferevent_free(bev);
            }
            // No loop pass follows bufferevent_free, so this call also has to finish the stream
            // before the blocks are counted.
            event_base_free(base);
        }
        EXPECT_EQ(mm.live_blocks(), 0u);
    });
    EXPECT_GT(failed, 5u);
}
