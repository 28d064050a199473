// With the pthread hooks, changes made by another thread end the loop's
// wait on every backend, and a thread deleting the event whose callback
// runs waits for it unless told not to.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>

#include <cerrno>

#include "thread_fixture.h"

using qvtest::Flag;
using qvtest::LoopThread;
using qvtest::SocketPair;

namespace {

bool refuse_eventfd;

}  // namespace

// This program defines eventfd itself, so that a test can make the base
// fall back to a pipe for its wake-up channel.
extern "C" int eventfd(unsigned initval, int flags) noexcept
{
    if (refuse_eventfd) {
        errno = ENOSYS;
        return -1;
    }
    return static_cast<int>(syscall(SYS_eventfd2, initval, flags));
}

namespace {

struct Breaker {
    event_base *base;
    std::atomic<int> calls{0};
    std::atomic<short> what{0};
};

void count_and_break(int, short what, void *arg)
{
    auto *b = static_cast<Breaker *>(arg);
    b->what.store(what);
    ++b->calls;
    event_base_loopbreak(b->base);
}

// Starts a loop that waits without limit (nothing else is added), and
// returns once it is about to enter the backend.
struct WaitingLoop {
    Flag about_to_wait;
    qvwatch *watch;
    LoopThread loop;
    explicit WaitingLoop(event_base *base)
        : watch(qvwatch_prepare_new(base, qvtest::raise_flag, &about_to_wait)),
          loop(base, QVLOOP_NO_EXIT_ON_EMPTY)
    {
        about_to_wait.wait();
    }
    ~WaitingLoop()
    {
        loop.join();
        qvwatch_free(watch);
    }
};

// Activates an event from this thread while the loop waits without limit
// in another; how often its callback ran.
int calls_after_activation_from_another_thread(event_base *base)
{
    Breaker b{base};
    event *ev = event_new(base, -1, 0, count_and_break, &b);
    {
        WaitingLoop waiting(base);
        event_active(ev, QV_TIMEOUT, 1);
        EXPECT_EQ(waiting.loop.join(), 0);
    }
    event_free(ev);
    return b.calls;
}

}  // namespace

TEST_P(ThreadLoopTest, WaitWithoutTimersEndsForAnActivationFromAnotherThread)
{
    EXPECT_EQ(calls_after_activation_from_another_thread(base), 1);
}

TEST_P(ThreadLoopTest, DescriptorAddedByAnotherThreadIsWatchedAtOnce)
{
    SocketPair sp;
    sp.send_byte(0);
    Breaker b{base};
    event *ev = event_new(base, sp.fd[1], QV_READ, count_and_break, &b);
    WaitingLoop waiting(base);
    event_add(ev, nullptr);
    EXPECT_EQ(waiting.loop.join(), 0);
    EXPECT_EQ(b.what, QV_READ);
    event_free(ev);
}

TEST_P(ThreadLoopTest, EarlierTimerAddedByAnotherThreadShortensTheWait)
{
    Breaker b{base};
    event *ev = event_new(base, -1, 0, count_and_break, &b);
    WaitingLoop waiting(base);
    timeval ms = {0, 1000};
    event_add(ev, &ms);
    EXPECT_EQ(waiting.loop.join(), 0);
    EXPECT_EQ(b.what, QV_TIMEOUT);
    event_free(ev);
}

TEST_P(ThreadLoopTest, BreakFromAnotherThreadEndsTheWait)
{
    WaitingLoop waiting(base);
    EXPECT_EQ(event_base_loopbreak(base), 0);
    EXPECT_EQ(waiting.loop.join(), 0);
}

TEST_P(ThreadLoopTest, DeletingTheLastEventFromAnotherThreadLetsTheLoopEnd)
{
    SocketPair sp;  // never readable
    Breaker b{base};
    event *ev = event_new(base, sp.fd[1], QV_READ, count_and_break, &b);
    event_add(ev, nullptr);
    Flag about_to_wait;
    qvwatch_prepare_new(base, qvtest::raise_flag, &about_to_wait);
    LoopThread loop(base, 0);
    about_to_wait.wait();
    event_del(ev);
    EXPECT_EQ(loop.join(), 1);
    EXPECT_EQ(b.calls, 0);
    event_free(ev);
}

TEST_P(ThreadLoopTest, OneWakeUpIsOutstandingAtATime)
{
    {
        qv::LockGuard guard(base->th_base_lock);
        EXPECT_EQ(qvthread_notify_base(base), 0);
        EXPECT_EQ(qvthread_notify_base(base), 0);
        EXPECT_EQ(base->notify_pending, 1);
    }
    uint64_t count = 0;
    EXPECT_EQ(read(base->notify_fds[0], &count, sizeof(count)), 8);
    EXPECT_EQ(count, 1u);  // one write for both
    ASSERT_EQ(eventfd_write(base->notify_fds[0], 1), 0);
    event_base_loop(base, QVLOOP_NONBLOCK | QVLOOP_NO_EXIT_ON_EMPTY);
    EXPECT_EQ(base->notify_pending, 0);
}

TEST_P(ThreadLoopTest, WakeUpOutstandingAtReinitDoesNotSilenceTheNewChannel)
{
    {
        qv::LockGuard guard(base->th_base_lock);
        ASSERT_EQ(qvthread_notify_base(base), 0);  // not drained, as at a fork
    }
    ASSERT_EQ(event_reinit(base), 0);
    ASSERT_EQ(base->notify_pending, 0);  // else the wait below never ends
    EXPECT_EQ(calls_after_activation_from_another_thread(base), 1);
}

TEST(ThreadWakeUp, WithoutEventfdAPipeWakesTheLoop)
{
    qvtest::HookStateGuard hooks;
    ASSERT_EQ(qvtest::install_pthread_hooks(), 0);
    refuse_eventfd = true;
    event_base *base = event_base_new();
    refuse_eventfd = false;
    ASSERT_NE(base, nullptr);
    EXPECT_GE(base->notify_fds[1], 0);
    EXPECT_EQ(calls_after_activation_from_another_thread(base), 1);
    event_base_loop(base, QVLOOP_NONBLOCK | QVLOOP_NO_EXIT_ON_EMPTY);
    EXPECT_EQ(base->notify_pending, 0);  // the pipe was drained
    event_base_free(base);
}

TEST(ThreadWakeUp, BaseWithoutLockGetsAChannelOnRequest)
{
    qvtest::HookStateGuard hooks;
    ASSERT_EQ(qvtest::install_pthread_hooks(), 0);
    event_config *cfg = event_config_new();
    event_config_set_flag(cfg, EVENT_BASE_FLAG_NOLOCK);
    event_base *base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    EXPECT_EQ(base->th_base_lock, nullptr);
    EXPECT_EQ(base->notify_fds[0], -1);
    EXPECT_EQ(qvthread_enable_base_notify(base), 0);
    EXPECT_GE(base->notify_fds[0], 0);
    const int fd = base->notify_fds[0];
    EXPECT_EQ(qvthread_enable_base_notify(base), 0);
    EXPECT_EQ(base->notify_fds[0], fd);
    EXPECT_EQ(qvthread_enable_base_notify(nullptr), -1);
    event_base_free(base);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed with the base
}

// ---- Deleting a running event from another thread --------------------------------

namespace {

// The callback holds on until the deleting thread either waits for it or
// has returned from its delete; whichever it sees tells whether the delete
// waited, without any timing.
struct RunningEvent {
    explicit RunningEvent(event_base *b) : base(b) {}
    event_base *base;
    event *ev = nullptr;
    Flag in_callback;
    std::atomic<bool> del_returned{false};
    std::atomic<bool> callback_done{false};
};

bool someone_waits_for(event_base *base)
{
    qv::LockGuard guard(base->th_base_lock);
    return base->current_event_waiters > 0;
}

void hold_until_deleter_decided(int, short, void *arg)
{
    auto *r = static_cast<RunningEvent *>(arg);
    r->in_callback.raise();
    while (!r->del_returned.load() && !someone_waits_for(r->base))
        std::this_thread::yield();
    r->callback_done.store(true);
}

struct DeleteCase {
    const char *name;
    short flags;
    int (*del)(event *);
    bool waits;
};

const DeleteCase kDeleteCases[] = {
    {"event_del", 0, event_del, true},
    {"event_del of a QV_FINALIZE event", QV_FINALIZE, event_del, false},
    {"event_del_wait of a QV_FINALIZE event", QV_FINALIZE, event_del_wait, true},
    {"event_del_nowait", 0, event_del_nowait, false},
};

// Runs ev's callback in a loop thread and deletes it from this one; true
// when the delete returned only after the callback had.
bool delete_waited(event_base *base, const DeleteCase &c)
{
    RunningEvent r(base);
    r.ev = event_new(base, -1, c.flags, hold_until_deleter_decided, &r);
    event_active(r.ev, QV_TIMEOUT, 1);
    LoopThread loop(base, QVLOOP_ONCE);
    r.in_callback.wait();
    c.del(r.ev);
    const bool waited = r.callback_done.load();
    r.del_returned.store(true);
    loop.join();
    event_free(r.ev);
    return waited;
}

}  // namespace

TEST_P(ThreadLoopTest, DeletingTheRunningEventWaitsForItsCallbackUnlessFinalizeOrNowait)
{
    for (const DeleteCase &c : kDeleteCases)
        EXPECT_EQ(delete_waited(base, c), c.waits) << c.name;
}

TEST(ThreadLockDebug, CheckingLocksOverPthreadLocksRunTheCrossThreadCases)
{
    qvtest::HookStateGuard hooks;
    qvthread_enable_lock_debugging();
    ASSERT_EQ(qvtest::install_pthread_hooks(), 0);  // wrapped by the checks
    event_base *base = event_base_new();
    ASSERT_NE(qvthread_debug_get_real_lock_(base->th_base_lock), nullptr);
    for (const DeleteCase &c : kDeleteCases)
        EXPECT_EQ(delete_waited(base, c), c.waits) << c.name;
    EXPECT_EQ(calls_after_activation_from_another_thread(base), 1);
    event_base_free(base);
}
