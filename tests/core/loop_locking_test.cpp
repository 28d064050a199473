// With lock hooks installed, every backend's base takes its plain lock
// exactly once around its work and never holds it while a callback, a
// watcher or a finalizer runs.
#include <cstdio>

#include "event-internal.h"
#include "loop_fixture.h"

using qvtest::SocketPair;

namespace {

// A lock that fails the test on re-entry (the base lock is not recursive)
// and on an unlock of a free lock.
struct CheckingLock {
    // A plain flag is enough: the loop runs in one thread, so what is checked is the order of
    // locking and unlocking, not exclusion between threads.
    bool held = false;
};

// Rises with each allocation and falls with each release; TearDown expects it back at 0, so a base
// that leaks its lock fails the test.
int locks_alive;
int lock_calls;
// The lock allocated last. Callbacks are not handed the lock, so expect_unlocked looks it up here,
// which works as long as one base exists at a time.
CheckingLock *base_lock;

void *check_alloc(unsigned locktype)
{
    EXPECT_EQ(locktype, 0u);
    ++locks_alive;
    base_lock = new CheckingLock;
    return base_lock;
}

void check_free(void *lock, unsigned)
{
    auto *l = static_cast<CheckingLock *>(lock);
    EXPECT_FALSE(l->held);
    --locks_alive;
    delete l;
    base_lock = nullptr;
}

int check_lock(unsigned mode, void *lock)
{
    auto *l = static_cast<CheckingLock *>(lock);
    EXPECT_EQ(mode, 0u);
    // EXPECT and not ASSERT, because a fatal gtest assertion needs a function that returns void,
    // and this hook must return its result.
    EXPECT_FALSE(l->held) << "base lock taken twice";
    l->held = true;
    ++lock_calls;
    return 0;
}

int check_unlock(unsigned mode, void *lock)
{
    auto *l = static_cast<CheckingLock *>(lock);
    EXPECT_EQ(mode, 0u);
    EXPECT_TRUE(l->held) << "base lock released while free";
    l->held = false;
    return 0;
}

void expect_unlocked()
{
    // Fatal, so that the next line does not dereference a null pointer when no lock was allocated.
    ASSERT_NE(base_lock, nullptr);
    EXPECT_FALSE(base_lock->held) << "a callback runs with the base lock held";
}

class LockedLoopTest : public LoopTest {
protected:
    void SetUp() override
    {
        saved_ = qvthread_lock_fns_;
        // Must come before the fixture creates its base, since the base allocates its lock from
        // whatever table is installed at that time.
        qvthread_lock_fns_ = {1, 0, check_alloc, check_free, check_lock, check_unlock};
        LoopTest::SetUp();
    }
    void TearDown() override
    {
        // The base is freed while the checking hooks are still installed, so that its lock goes
        // back through check_free. Only then may the saved table return.
        LoopTest::TearDown();
        EXPECT_EQ(locks_alive, 0);
        qvthread_lock_fns_ = saved_;
    }
    qvthread_lock_table saved_;
};

void on_event(int fd, short, void *)
{
    expect_unlocked();
    char buf[8];
    // Timers call this with descriptor -1 and have nothing to read. The socket is emptied, or the
    // persistent reader would fire again in every pass.
    if (fd >= 0)
        while (read(fd, buf, sizeof(buf)) > 0) {
        }
}

void on_deferred(event_callback *, void *)
{
    expect_unlocked();
}

void on_finalize(event *, void *)
{
    expect_unlocked();
}

void on_prepare(qvwatch *, const qvwatch_prepare_info *, void *)
{
    expect_unlocked();
}

void on_check(qvwatch *, const qvwatch_check_info *, void *)
{
    expect_unlocked();
}

}  // namespace

TEST_P(LockedLoopTest, EveryCallbackRunsUnlockedAndEveryLockIsPaired)
{
    // Shows that the base picked up the hooks; otherwise the checks below would prove nothing.
    ASSERT_NE(base->th_base_lock, nullptr);
    SocketPair sp;
    event *reader = event_new(base, sp.fd[1], QV_READ | QV_PERSIST, on_event, nullptr);
    event *timer = event_new(base, -1, QV_PERSIST, on_event, nullptr);
    event *common = event_new(base, -1, 0, on_event, nullptr);
    event *doomed = event_new(base, -1, 0, on_event, nullptr);
    // Lives on the stack, so the base must be done with it before the test returns.
    event_callback deferred;
    event_deferred_init(&deferred, 0, on_deferred, nullptr);
    qvwatch_prepare_new(base, on_prepare, nullptr);
    qvwatch_check_new(base, on_check, nullptr);

    timeval ms2 = {0, 2000};
    event_add(reader, nullptr);
    event_add(timer, &ms2);
    // The timeval returned by the base, not ms2 itself, is what puts the event on the common
    // timeout.
    event_add(common, event_base_init_common_timeout(base, &ms2));
    event_deferred_schedule(base, &deferred);
    event_base_once(base, -1, QV_TIMEOUT, on_event, nullptr, nullptr);
    event_active_later(timer, QV_TIMEOUT);
    event_finalize(0, doomed, on_finalize);
    sp.send_byte(0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(event_base_loop(base, QVLOOP_ONCE), 0);
    timeval ms5 = {0, 5000};
    event_base_loopexit(base, &ms5);
    // The 2 ms timer keeps firing until the 5 ms exit ends the run. The result is 0 because events
    // are still added.
    EXPECT_EQ(event_base_dispatch(base), 0);

    FILE *sink = fopen("/dev/null", "w");
    event_base_dump(base, sink);
    fclose(sink);
    event_base_check_integrity(base);
    EXPECT_GT(lock_calls, 0);
    EXPECT_FALSE(base_lock->held);

    // Freed with a finalizer still queued: it runs unlocked too.
    event *late = event_new(base, -1, 0, on_event, nullptr);
    event_finalize(0, late, on_finalize);
    event_free(reader);
    event_free(timer);
    event_free(common);
    // Freed here and not in TearDown, while the memory of the finalized event is still valid.
    // Clearing base afterwards keeps TearDown from freeing it twice.
    event_base_free(base);
    base = nullptr;
    // event_finalize leaves the memory to the caller. It may be released only after the finalizer
    // ran, and without a call that would touch the freed base.
    event_mm_free_(doomed);
    event_mm_free_(late);
}

INSTANTIATE_TEST_SUITE_P(Backends, LockedLoopTest, testing::ValuesIn(qvtest::kLoopBackends),
                         qvtest::backend_param_name);
