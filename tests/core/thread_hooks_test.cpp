// Installing the lock, condition and thread-id hooks, what a base gets from
// them, and the checking locks of lock debugging.
#include "support/counting_mm.h"
#include "support/log_capture.h"
#include "thread_fixture.h"

using qvtest::HookStateGuard;
using qvtest::kPthreadConditions;
using qvtest::kPthreadLocks;
using qvtest::LogCapture;

namespace {

// Never called; its address alone makes a table differ from the installed one.
int other_unlock(unsigned, void *)
{
    return 0;
}

int other_signal(void *, int)
{
    return 0;
}

class ThreadHooks : public testing::Test {
protected:
    // Built before the test body and destroyed after it, so each test starts from the tables it
    // found and may install its own.
    HookStateGuard hooks_;
};

}  // namespace

TEST_F(ThreadHooks, TheSameLockTableTwiceIsAcceptedAnotherOneIsRefused)
{
    EXPECT_EQ(qvthread_set_lock_callbacks(&kPthreadLocks), 0);
    EXPECT_EQ(qvthread_set_lock_callbacks(&kPthreadLocks), 0);
    qvthread_lock_table other = kPthreadLocks;
    // A single differing function is enough for the table to count as another one.
    other.unlock = other_unlock;
    LogCapture log;
    EXPECT_EQ(qvthread_set_lock_callbacks(&other), -1);
    EXPECT_TRUE(log.contains(QV_LOG_WARN, "Can't change lock callbacks once they have been initialized."));
    // A refused table must not be copied even in part.
    EXPECT_EQ(qvthread_lock_fns_.unlock, kPthreadLocks.unlock);
}

TEST_F(ThreadHooks, AnIncompleteLockTableLeavesLockingOff)
{
    qvthread_lock_table partial = kPthreadLocks;
    // A table without one of its required functions is rejected as a whole, so alloc stays null
    // below and a new base gets neither a lock nor a wake-up channel.
    partial.unlock = nullptr;
    EXPECT_EQ(qvthread_set_lock_callbacks(&partial), -1);
    EXPECT_EQ(qvthread_lock_fns_.alloc, nullptr);
    event_base *base = event_base_new();
    EXPECT_EQ(base->th_base_lock, nullptr);
    EXPECT_EQ(base->notify_fds[0], -1);
    event_base_free(base);
}

TEST_F(ThreadHooks, InstallingLocksMakesTheSignalOwnersLockAndShutdownFreesIt)
{
    // Counts are compared with this value, so objects already alive do not matter.
    const int before = qvtest::pthread_hooks_live_objects();
    ASSERT_EQ(qvthread_set_lock_callbacks(&kPthreadLocks), 0);
    // The one new object is the lock for the signal owner, made as soon as the table is installed
    // and before any base exists.
    EXPECT_EQ(qvtest::pthread_hooks_live_objects(), before + 1);
    event_global_shutdown();
    EXPECT_EQ(qvtest::pthread_hooks_live_objects(), before);

    // Clearing the table afterwards is allowed, with a warning.
    LogCapture log;
    EXPECT_EQ(qvthread_set_lock_callbacks(nullptr), 0);
    EXPECT_TRUE(log.contains(QV_LOG_WARN, "Trying to disable lock functions after they have "
                                          "been set up will probaby not work."));
    EXPECT_EQ(qvthread_lock_fns_.alloc, nullptr);
}

TEST_F(ThreadHooks, ConditionTablesFollowTheSameRulesButAnIncompleteOneIsIgnored)
{
    qvthread_condition_table partial = kPthreadConditions;
    partial.wait_condition = nullptr;
    // Unlike the lock setter, which returns -1, this one reports success for an incomplete table
    // and still installs nothing.
    EXPECT_EQ(qvthread_set_condition_callbacks(&partial), 0);
    EXPECT_EQ(qvthread_cond_fns_.alloc_condition, nullptr);

    EXPECT_EQ(qvthread_set_condition_callbacks(&kPthreadConditions), 0);
    EXPECT_EQ(qvthread_set_condition_callbacks(&kPthreadConditions), 0);
    qvthread_condition_table other = kPthreadConditions;
    other.signal_condition = other_signal;
    LogCapture log;
    EXPECT_EQ(qvthread_set_condition_callbacks(&other), -1);
    EXPECT_TRUE(log.contains(QV_LOG_WARN,
                             "Can't change condition callbacks once they have been initialized."));
    // Null clears the table even though one is installed; only replacing it by a different table
    // is refused.
    EXPECT_EQ(qvthread_set_condition_callbacks(nullptr), 0);
    EXPECT_TRUE(log.contains(QV_LOG_WARN, "Trying to disable condition functions after they have "
                                          "been set up will probaby not work."));
    EXPECT_EQ(qvthread_cond_fns_.alloc_condition, nullptr);
}

TEST_F(ThreadHooks, AChannelThatCannotBeWatchedIsNotKeptAndALaterRequestMakesOne)
{
    ASSERT_EQ(qvtest::install_pthread_hooks(), 0);
    event_config *cfg = event_config_new();
    // Without this flag the base would already get its channel while being made, and there would
    // be no request left to fail.
    event_config_set_flag(cfg, EVENT_BASE_FLAG_NOLOCK);
    event_base *base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    // The same base serves every round, so a failed request must undo all it did: a leftover
    // function or descriptor would be seen by the checks or by the next request.
    size_t failures = qvtest::CountingMemory::sweep([base](qvtest::CountingMemory &mm) {
        const int r = qvthread_enable_base_notify(base);
        if (mm.injected()) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(base->notify_fn, nullptr);
            EXPECT_EQ(base->notify_fds[0], -1);
        } else {
            EXPECT_EQ(r, 0);
        }
    });
    EXPECT_GE(failures, 1u);  // the descriptor map's growth
    // After the round without a failure the notify event is really registered for reading, not
    // merely created.
    EXPECT_EQ(event_pending(&base->notify_event, QV_READ, nullptr), QV_READ);
    event_base_free(base);
}

TEST_F(ThreadHooks, BaseGetsALockAConditionAndAnEventfdChannelUnlessNolock)
{
    ASSERT_EQ(qvtest::install_pthread_hooks(), 0);
    event_base *base = event_base_new();
    EXPECT_NE(base->th_base_lock, nullptr);
    EXPECT_NE(base->current_event_cond, nullptr);
    EXPECT_NE(base->notify_fn, nullptr);
    EXPECT_GE(base->notify_fds[0], 0);
    EXPECT_EQ(base->notify_fds[1], -1);  // an eventfd needs one descriptor
    // The internal mark keeps the channel out of the event count checked next, and out of the
    // loop's decision whether there is anything left to wait for.
    EXPECT_TRUE(base->notify_event.qvcb_flags & QVLIST_INTERNAL);
    EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_ADDED), 0);
    // The result 1 means that the loop ended for want of events; were the channel counted, this
    // call would block forever.
    EXPECT_EQ(event_base_dispatch(base), 1);  // the channel alone keeps no loop going
    event_base_free(base);

    event_config *cfg = event_config_new();
    event_config_set_flag(cfg, EVENT_BASE_FLAG_NOLOCK);
    base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    // The hooks are still installed here, so the flag alone accounts for the missing lock,
    // condition and channel.
    EXPECT_EQ(base->th_base_lock, nullptr);
    EXPECT_EQ(base->current_event_cond, nullptr);
    EXPECT_EQ(base->notify_fn, nullptr);
    event_base_free(base);
}

// ---- Lock debugging ------------------------------------------------------------------

TEST_F(ThreadHooks, CheckingLocksCountRecursionWithoutRealLocks)
{
    qvthread_enable_lock_debugging();
    qvthread_enable_lock_debugging_alias();  // a second call changes nothing
    // No real lock functions were installed, so the checking lock does its bookkeeping alone and
    // has no real lock underneath.
    EXPECT_EQ(qvthread_real_lock_fns.alloc, nullptr);
    void *lock = qvthread_lock_fns_.alloc(QVTHREAD_LOCK_RECURSIVE);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(qvthread_debug_get_real_lock_(lock), nullptr);
    // The count goes 1, 2, then 1, 0 with the two unlocks. The lock is held in between, and only
    // the last unlock releases it.
    EXPECT_EQ(qvthread_lock_fns_.lock(0, lock), 0);
    EXPECT_EQ(qvthread_lock_fns_.lock(0, lock), 0);
    EXPECT_EQ(qvthread_is_debug_lock_held_(lock), 1);
    EXPECT_EQ(qvthread_lock_fns_.unlock(0, lock), 0);
    EXPECT_EQ(qvthread_lock_fns_.unlock(0, lock), 0);
    EXPECT_EQ(qvthread_is_debug_lock_held_(lock), 0);
    qvthread_lock_fns_.free(lock, QVTHREAD_LOCK_RECURSIVE);
}

TEST_F(ThreadHooks, RealLocksInstalledAfterDebuggingAreWrapped)
{
    qvthread_enable_lock_debugging();
    // While debugging is on, the getter hands out the table of real functions. That lets a later
    // install fill the lower table and leave the checking functions in front.
    EXPECT_EQ(qvthread_get_lock_callbacks(), &qvthread_real_lock_fns);
    ASSERT_EQ(qvtest::install_pthread_hooks(), 0);
    EXPECT_EQ(qvthread_real_lock_fns.alloc, kPthreadLocks.alloc);
    EXPECT_NE(qvthread_lock_fns_.alloc, kPthreadLocks.alloc);
    void *lock = qvthread_lock_fns_.alloc(0);
    // This lock was made after the install, so it has a real lock inside, unlike one made with
    // debugging alone.
    EXPECT_NE(qvthread_debug_get_real_lock_(lock), nullptr);
    // The checking wait stays in front of the program's.
    EXPECT_NE(qvthread_cond_fns_.wait_condition, kPthreadConditions.wait_condition);
    // Only the wait is replaced, since it is the one that receives a lock and must deal with the
    // checking wrapper; allocation goes straight to the program's function.
    EXPECT_EQ(qvthread_cond_fns_.alloc_condition, kPthreadConditions.alloc_condition);
    qvthread_lock_fns_.free(lock, 0);
}

TEST_F(ThreadHooks, ABaseUnderLockDebuggingHoldsItsLockWhereverTimeIsRead)
{
    qvthread_enable_lock_debugging();
    // Debugging is enabled before the hooks go in and both before the base is made, so the base's
    // lock is a checking one.
    ASSERT_EQ(qvtest::install_pthread_hooks(), 0);
    event_base *base = event_base_new();
    {
        // The inner scope destroys the events and sockets before the base they are registered with
        // is freed.
        qvtest::SocketPair sp;
        qvtest::CallLog log;
        qvtest::LoggedEvent reader(base, &log, "r", sp.fd[1], QV_READ | QV_PERSIST);
        qvtest::LoggedEvent timer(base, &log, "t", -1, 0);
        timeval ms = {0, 1000};
        // The reader has both a byte waiting and a 1 ms timeout, and the timer has the same
        // timeout, so one pass goes through the polling and the timer code. Which of them fires
        // first is left open; only an empty log is an error.
        event_add(reader.ev, &ms);
        event_add(timer.ev, &ms);
        sp.send_byte(0);
        EXPECT_EQ(event_base_loop(base, QVLOOP_ONCE), 0);
        EXPECT_FALSE(log.calls.empty());
        // The loop must have given the lock back by the time it returns. An access without the
        // lock inside the loop would already have ended the program through an assertion.
        EXPECT_EQ(qvthread_is_debug_lock_held_(base->th_base_lock), 0);
    }
    event_base_free(base);
}

namespace {

// A checking lock of locktype, with real pthread locks under it when asked.
// It changes the lock table: call it before reading a function from there.
void *checking_lock(unsigned locktype, bool real)
{
    // Here the real functions come first and debugging wraps them, the reverse of the order used
    // in the wrapping test above.
    if (real)
        qvtest::install_pthread_hooks();
    qvthread_enable_lock_debugging();
    return qvthread_lock_fns_.alloc(locktype);
}

// The message is a regular expression, which is why the parentheses and bars of the quoted
// assertions are escaped. The lambdas capture nothing, so they convert to the plain function
// pointer.
struct Misuse {
    const char *name;
    void (*run)();
    const char *message;
};

const Misuse kMisuses[] = {
    {"unlocking a free lock",
     [] {
         // The count goes 1, 0, then -1 at the second unlock, which breaks the assertion. Without
         // the pthread hooks there is no holder to compare.
         void *lock = checking_lock(0, false);
         qvthread_lock_fns_.lock(0, lock);
         qvthread_lock_fns_.unlock(0, lock);
         qvthread_lock_fns_.unlock(0, lock);
     },
     "Assertion lock->count >= 0 failed"},
    // With thread ids the missing holder is found first.
    {"unlocking a free lock, with thread ids",
     [] {
         // The lock was never taken, so no thread holds it and the check of the holder fails
         // before the count is looked at.
         void *lock = checking_lock(0, true);
         qvthread_lock_fns_.unlock(0, lock);
     },
     "Assertion lock->held_by == qvthread_id_fn_\\(\\) failed"},
    {"a read-write lock taken without a mode",
     [] {
         // A read-write lock must be told which way it is taken, and mode 0 names neither.
         void *lock = checking_lock(QVTHREAD_LOCK_RW, true);
         qvthread_lock_fns_.lock(0, lock);
     },
     "Assertion mode & \\(QVTHREAD_READ \\| QVTHREAD_WRITE\\) failed"},
    {"a plain lock taken for writing",
     [] {
         // The opposite rule: a lock that is not read-write takes no read or write mode.
         void *lock = checking_lock(0, true);
         qvthread_lock_fns_.lock(QVTHREAD_WRITE, lock);
     },
     "Assertion \\(mode & \\(QVTHREAD_READ \\| QVTHREAD_WRITE\\)\\) == 0 failed"},
    {"a plain lock taken twice",
     [] {
         // The second call raises the count to 2, which only a lock made as recursive may reach.
         void *lock = checking_lock(0, true);
         qvthread_lock_fns_.lock(0, lock);
         qvthread_lock_fns_.lock(0, lock);
     },
     "Assertion lock->count == 1 failed"},
    {"a lock freed while held",
     [] {
         // The count is still 1 when the lock is freed, and freeing demands 0.
         void *lock = checking_lock(0, true);
         qvthread_lock_fns_.lock(0, lock);
         qvthread_lock_fns_.free(lock, 0);
     },
     "Assertion lock->count == 0 failed"},
};

}  // namespace

TEST(ThreadLockDebugDeathTest, EveryMisuseOfACheckingLockIsFatal)
{
    // Each run() happens in a child process that dies, so the hooks and debugging it switches on
    // never reach this one. That is why a plain TEST without the guard is enough.
    for (const Misuse &m : kMisuses)
        EXPECT_DEATH(m.run(), m.message) << m.name;
}
