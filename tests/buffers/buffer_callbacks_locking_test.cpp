// Change callbacks and their summaries, entry flags, old-style callbacks,
// and the buffer's lock: enabling it and the order two buffers lock in.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <string>
#include <vector>

#include "buffer_test_util.h"
#include "core/thread-internal.h"

using qvtest::Buffer;
using qvtest::new_buffer;

namespace {

// Copies of the summaries in the order they arrived, so the checks don't depend on how long the
// originals last.
struct Seen {
    std::vector<qvbuffer_cb_info> infos;
};

void record_info(qvbuffer *, const qvbuffer_cb_info *info, void *arg)
{
    static_cast<Seen *>(arg)->infos.push_back(*info);
}

bool same(const qvbuffer_cb_info &a, const qvbuffer_cb_info &b)
{
    return a.orig_size == b.orig_size && a.n_added == b.n_added && a.n_deleted == b.n_deleted;
}

std::string str(const qvbuffer_cb_info &i)
{
    return "{" + std::to_string(i.orig_size) + ", +" + std::to_string(i.n_added) + ", -" +
           std::to_string(i.n_deleted) + "}";
}

::testing::AssertionResult infos_are(const Seen &s, std::vector<qvbuffer_cb_info> want)
{
    // The sizes are compared first and the loop stops once ok is false, so s.infos[i] stays within
    // range even when fewer calls arrived than wanted.
    bool ok = s.infos.size() == want.size();
    for (size_t i = 0; ok && i < want.size(); ++i)
        ok = same(s.infos[i], want[i]);
    if (ok)
        return ::testing::AssertionSuccess();
    // On a mismatch both lists are printed whole, with entries such as {20, +0, -5}, so that a
    // missing or extra call is easy to spot.
    std::string got, exp;
    for (const auto &i : s.infos)
        got += str(i);
    for (const auto &i : want)
        exp += str(i);
    return ::testing::AssertionFailure() << "got " << got << ", want " << exp;
}

}  // namespace

// The 20 bytes added beforehand appear as the starting size and not as n_added, so the first
// report after registration is {20, 0, 5}.
TEST(BufferCallbacks, ChangesBeforeRegistrationAreForgotten)
{
    Buffer buf = new_buffer();
    qvtest::add(buf.get(), "0123456789");
    qvtest::add(buf.get(), "0123456789");
    Seen s;
    ASSERT_NE(qvbuffer_add_cb(buf.get(), record_info, &s), nullptr);
    ASSERT_EQ(qvbuffer_drain(buf.get(), 5), 0);
    EXPECT_TRUE(infos_are(s, {{20, 0, 5}}));
}

// Each summary starts where the last one ended: 0 + 5 = 5, 5 + 2 = 7, 7 - 3 = 4, 4 + 3 = 7, 7 + 2
// = 9, and then 4 go out. A move between buffers looks like a plain add or delete to the buffer
// watched.
TEST(BufferCallbacks, EveryOperationReportsWhatItChanged)
{
    Buffer buf = new_buffer();
    Buffer other = qvtest::buffer_of_chains({"xyz"});
    Seen s;
    qvbuffer_add_cb(buf.get(), record_info, &s);
    qvtest::add(buf.get(), "hello");
    ASSERT_EQ(qvbuffer_prepend(buf.get(), ">>", 2), 0);
    char out[4];
    ASSERT_EQ(qvbuffer_remove(buf.get(), out, 3), 3);
    ASSERT_EQ(qvbuffer_add_buffer(buf.get(), other.get()), 0);
    ASSERT_EQ(qvbuffer_add_printf(buf.get(), "%d", 42), 2);
    ASSERT_EQ(qvbuffer_drain(buf.get(), 0), 0);  // nothing changed: no call
    ASSERT_EQ(qvbuffer_remove_buffer(buf.get(), other.get(), 4), 4);
    EXPECT_TRUE(infos_are(s, {{0, 5, 0}, {5, 2, 0}, {7, 0, 3}, {4, 3, 0}, {7, 2, 0}, {9, 0, 4}}));
}

TEST(BufferCallbacks, OldStyleGetsOldAndNewLength)
{
    Buffer buf = new_buffer();
    std::vector<std::pair<size_t, size_t>> calls;
    // The lambda captures nothing, so that it converts to a plain function pointer; the vector
    // reaches it through arg.
    auto cb = [](qvbuffer *, size_t o, size_t n, void *arg) {
        static_cast<std::vector<std::pair<size_t, size_t>> *>(arg)->emplace_back(o, n);
    };
    ASSERT_EQ(qvbuffer_setcb(buf.get(), cb, &calls), 0);
    qvtest::add(buf.get(), "0123456789");
    ASSERT_EQ(qvbuffer_drain(buf.get(), 4), 0);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], std::make_pair(size_t{0}, size_t{10}));
    EXPECT_EQ(calls[1], std::make_pair(size_t{10}, size_t{6}));
    // setcb replaces every entry; NULL leaves none.
    Seen s;
    qvbuffer_add_cb(buf.get(), record_info, &s);
    // Two entries exist at this point, the old-style one and record_info. The add that follows
    // must reach neither.
    ASSERT_EQ(qvbuffer_setcb(buf.get(), nullptr, nullptr), 0);
    qvtest::add(buf.get(), "x");
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_TRUE(s.infos.empty());
}

TEST(BufferCallbacks, FlagsCallersMaySetAndClear)
{
    Buffer buf = new_buffer();
    Seen s;
    qvbuffer_cb_entry *e = qvbuffer_add_cb(buf.get(), record_info, &s);
    // The call succeeds, yet only NODEFER takes effect: the old-style bit is dropped, as the exact
    // flag compare shows. ENABLED was there from registration.
    ASSERT_EQ(qvbuffer_cb_set_flags(buf.get(), e, QVBUFFER_CB_OLD_STYLE | QVBUFFER_CB_NODEFER), 0);
    EXPECT_EQ(e->flags, uint32_t{QVBUFFER_CB_ENABLED | QVBUFFER_CB_NODEFER});
    ASSERT_EQ(qvbuffer_cb_clear_flags(buf.get(), e, QVBUFFER_CB_ENABLED), 0);
    qvtest::add(buf.get(), "quiet");
    EXPECT_TRUE(s.infos.empty());
    ASSERT_EQ(qvbuffer_cb_set_flags(buf.get(), e, QVBUFFER_CB_ENABLED), 0);
    // The 5 in the expected summary counts the bytes of "quiet", so the size kept up with the
    // buffer although the entry was disabled.
    qvtest::add(buf.get(), "!");
    // What changed while it was disabled was reported to nobody.
    EXPECT_TRUE(infos_are(s, {{5, 1, 0}}));
}

// An entry is identified by function and argument together. Both entries share record_info, so
// matching on the function alone could take away the wrong one.
TEST(BufferCallbacks, RemovingByFunctionAndArgument)
{
    Buffer buf = new_buffer();
    Seen a, b;
    qvbuffer_add_cb(buf.get(), record_info, &a);
    qvbuffer_add_cb(buf.get(), record_info, &b);
    EXPECT_EQ(qvbuffer_remove_cb(buf.get(), record_info, &a), 0);
    // The pair is gone by now, and removing it again returns -1 without touching the other entry.
    EXPECT_EQ(qvbuffer_remove_cb(buf.get(), record_info, &a), -1);
    qvtest::add(buf.get(), "x");
    EXPECT_TRUE(a.infos.empty());
    EXPECT_EQ(b.infos.size(), 1u);
}

namespace {

// A callback isn't told which entry it was called for, so the entry pointer has to travel in the
// argument. It is filled in after registration and before the first change.
struct SelfRemover {
    qvbuffer_cb_entry *entry = nullptr;
    int calls = 0;
};

void remove_self(qvbuffer *buf, const qvbuffer_cb_info *, void *arg)
{
    auto *r = static_cast<SelfRemover *>(arg);
    ++r->calls;
    // The entry is removed while the list of callbacks is being run, so the run must not depend on
    // it to find the next one.
    qvbuffer_remove_cb_entry(buf, r->entry);
}

}  // namespace

// Entries run newest first, so the order is the reverse of registration: before, the remover,
// after. That "after" gets the first change too shows that the run went on past the removed entry.
TEST(BufferCallbacks, ACallbackMayRemoveItsOwnEntry)
{
    Buffer buf = new_buffer();
    Seen before, after;
    SelfRemover r;
    qvbuffer_add_cb(buf.get(), record_info, &after);
    r.entry = qvbuffer_add_cb(buf.get(), remove_self, &r);
    qvbuffer_add_cb(buf.get(), record_info, &before);
    qvtest::add(buf.get(), "ab");
    qvtest::add(buf.get(), "cd");
    EXPECT_EQ(r.calls, 1);
    EXPECT_TRUE(infos_are(before, {{0, 2, 0}, {2, 2, 0}}));
    EXPECT_TRUE(infos_are(after, {{0, 2, 0}, {2, 2, 0}}));
}

TEST(BufferCallbacks, ACallbackMayChangeTheBufferItWatches)
{
    Buffer buf = new_buffer();
    Seen s;
    auto drain_half = [](qvbuffer *b, const qvbuffer_cb_info *info, void *) {
        // Adding 8 bytes makes this callback drain 4, which starts a run inside the run. That one
        // reports n_added as 0, so the callback does nothing the second time and the nesting ends.
        if (info->n_added)
            qvbuffer_drain(b, info->n_added / 2);
    };
    qvbuffer_add_cb(buf.get(), drain_half, nullptr);
    qvbuffer_add_cb(buf.get(), record_info, &s);
    qvtest::add(buf.get(), "12345678");
    EXPECT_EQ(qvtest::contents(buf.get()), "5678");
    // The newest entry runs first; the drain reports from inside the run.
    EXPECT_TRUE(infos_are(s, {{0, 8, 0}, {8, 0, 4}}));
}

// ---- Locking ------------------------------------------------------------------

namespace {

// A recording lock table: recursive mutexes whose acquisitions are logged.
std::vector<void *> g_acquired;
// Goes up in rec_alloc and down in rec_free, so 0 at the end of a test means that each lock made
// was freed.
int g_live_locks;

void *rec_alloc(unsigned)
{
    auto *m = new pthread_mutex_t;
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // The type asked for is ignored and each mutex is made recursive, so nested locking by one
    // thread can't deadlock.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
    ++g_live_locks;
    return m;
}

void rec_free(void *lock, unsigned type)
{
    // The type must come back the same as it was asked for when the lock was made.
    EXPECT_EQ(type, unsigned{QVTHREAD_LOCK_RECURSIVE});
    pthread_mutex_destroy(static_cast<pthread_mutex_t *>(lock));
    delete static_cast<pthread_mutex_t *>(lock);
    --g_live_locks;
}

int rec_lock(unsigned mode, void *lock)
{
    EXPECT_EQ(mode, 0u);
    // Logged before the mutex is taken, so the log is not protected by it and suits these
    // single-threaded tests. Nested acquisitions are logged as well.
    g_acquired.push_back(lock);
    return pthread_mutex_lock(static_cast<pthread_mutex_t *>(lock));
}

int rec_unlock(unsigned, void *lock)
{
    return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(lock));
}

// Installs the table for one test; the buffers it locks must be gone by
// the end of the test.
class RecordingLocks : public ::testing::Test {
protected:
    // The table is written straight into the global, so it must be in place before a test enables
    // locking on a buffer.
    void SetUp() override
    {
        saved_ = qvthread_lock_fns_;
        qvthread_lock_fns_ = {QVTHREAD_LOCK_API_VERSION, QVTHREAD_LOCK_RECURSIVE,
                              rec_alloc,                 rec_free,
                              rec_lock,                  rec_unlock};
        // The log and the counter are globals and would otherwise carry over from the test before.
        g_acquired.clear();
        g_live_locks = 0;
    }
    // A test's local buffers are destroyed before this runs, so their locks were freed through
    // rec_free and the count can be checked. Putting the old table back keeps other tests free of
    // these hooks.
    void TearDown() override
    {
        qvthread_lock_fns_ = saved_;
        EXPECT_EQ(g_live_locks, 0);
    }
    qvthread_lock_table saved_;
};

}  // namespace

// Without lock hooks no lock can be made, and a caller's lock could not be
// taken: both are refused and the buffer goes on unlocked.
TEST(BufferLocking, EnablingWithoutLockHooksIsRefusedWithOrWithoutALock)
{
    int callers_lock = 0;
    // With null the buffer would have to make a lock, and with a pointer it would have to use the
    // caller's. The int is no mutex, but its address is all that is needed, because the call is
    // refused.
    for (void *lock : {static_cast<void *>(nullptr), static_cast<void *>(&callers_lock)}) {
        Buffer buf = new_buffer();
        EXPECT_EQ(qvbuffer_enable_locking(buf.get(), lock), -1);
        EXPECT_EQ(buf->lock, nullptr);
        qvtest::add(buf.get(), "still usable");
        EXPECT_EQ(qvbuffer_get_length(buf.get()), 12u);
    }
}

TEST_F(RecordingLocks, ACallersLockIsUsedButNotFreed)
{
    void *lock = rec_alloc(QVTHREAD_LOCK_RECURSIVE);
    Buffer buf = new_buffer();
    EXPECT_EQ(qvbuffer_enable_locking(buf.get(), lock), 0);
    EXPECT_EQ(qvbuffer_enable_locking(buf.get(), lock), -1);
    qvtest::add(buf.get(), "x");
    // The log holds a single entry, so adding took the lock once and neither call to enable
    // locking took it.
    EXPECT_EQ(g_acquired, std::vector<void *>{lock});
    // Freeing the buffer leaves the caller's lock alive, so the test has to free it itself for the
    // count to reach 0 in TearDown.
    buf.reset();
    EXPECT_EQ(g_live_locks, 1);
    rec_free(lock, QVTHREAD_LOCK_RECURSIVE);
}

TEST_F(RecordingLocks, OwnLockIsRecursiveAndFreedWithTheBuffer)
{
    Buffer buf = new_buffer();
    ASSERT_EQ(qvbuffer_enable_locking(buf.get(), nullptr), 0);
    EXPECT_EQ(g_live_locks, 1);
    // Locking can be enabled once per buffer. The refused call must not leave a second lock
    // behind, which the final count would show.
    EXPECT_EQ(qvbuffer_enable_locking(buf.get(), nullptr), -1);
    // The add and the line read both take the lock again while it is held here. A mutex that is
    // not recursive would hang.
    qvbuffer_lock(buf.get());
    qvtest::add(buf.get(), "nested under the caller's hold");
    char *line = qvbuffer_readln(buf.get(), nullptr, QVBUFFER_EOL_ANY);
    // The text has no line end, so null is the normal answer here, not a sign that locking failed.
    EXPECT_EQ(line, nullptr);
    qvbuffer_unlock(buf.get());
    EXPECT_FALSE(g_acquired.empty());
    buf.reset();
    EXPECT_EQ(g_live_locks, 0);
}

TEST_F(RecordingLocks, TwoBuffersLockLowerAddressFirst)
{
    Buffer a = new_buffer();
    Buffer b = new_buffer();
    ASSERT_EQ(qvbuffer_enable_locking(a.get(), nullptr), 0);
    ASSERT_EQ(qvbuffer_enable_locking(b.get(), nullptr), 0);
    // The order compared is that of the lock addresses, not the buffers'. One fixed order means
    // that two threads moving data in opposite directions can't each hold the lock the other
    // needs.
    void *low = std::min(a->lock, b->lock);
    void *high = std::max(a->lock, b->lock);
    qvtest::add(a.get(), "a");
    qvtest::add(b.get(), "b");
    // The rounds build on each other. Round 0 leaves "ab" in a, round 1 moves it to b, and round 2
    // takes one byte back, so b still has data for round 3. Both argument orders occur, so the
    // lock order can't simply follow them.
    for (int round = 0; round < 4; ++round) {
        g_acquired.clear();
        switch (round) {
        case 0: ASSERT_EQ(qvbuffer_add_buffer(a.get(), b.get()), 0); break;
        case 1: ASSERT_EQ(qvbuffer_prepend_buffer(b.get(), a.get()), 0); break;
        case 2: ASSERT_EQ(qvbuffer_remove_buffer(b.get(), a.get(), 1), 1); break;
        case 3: ASSERT_EQ(qvbuffer_add_buffer_reference(a.get(), b.get()), 0); break;
        }
        // More acquisitions may follow the first two, so only a minimum is asked for; it also
        // keeps the two index reads within range.
        ASSERT_GE(g_acquired.size(), 2u) << round;
        EXPECT_EQ(g_acquired[0], low) << round;
        EXPECT_EQ(g_acquired[1], high) << round;
    }
}

// The recursive mutex would put up with being taken twice, so only the log can show that a shared
// lock is recognised and taken once.
TEST_F(RecordingLocks, ASharedLockIsTakenOnce)
{
    Buffer a = new_buffer();
    Buffer b = new_buffer();
    ASSERT_EQ(qvbuffer_enable_locking(a.get(), nullptr), 0);
    ASSERT_EQ(qvbuffer_enable_locking(b.get(), a->lock), 0);
    qvtest::add(b.get(), "shared");
    g_acquired.clear();
    ASSERT_EQ(qvbuffer_add_buffer(a.get(), b.get()), 0);
    EXPECT_EQ(g_acquired, std::vector<void *>{a->lock});
    b.reset();  // does not own the lock
    EXPECT_EQ(g_live_locks, 1);
}

// One of the two buffers has no lock, so ordering by address must cope with a missing one, and the
// log may hold nothing but b's.
TEST_F(RecordingLocks, OnlyTheBufferWithALockIsLocked)
{
    Buffer a = new_buffer();
    Buffer b = new_buffer();
    ASSERT_EQ(qvbuffer_enable_locking(b.get(), nullptr), 0);
    qvtest::add(a.get(), "a");
    g_acquired.clear();
    ASSERT_EQ(qvbuffer_add_buffer(b.get(), a.get()), 0);
    EXPECT_EQ(g_acquired, std::vector<void *>{b->lock});
}

TEST_F(RecordingLocks, ViewsTakeTheirSourcesLockWhenReleased)
{
    Buffer src = new_buffer();
    ASSERT_EQ(qvbuffer_enable_locking(src.get(), nullptr), 0);
    qvtest::add(src.get(), "viewed");
    Buffer dst = new_buffer();
    ASSERT_EQ(qvbuffer_add_buffer_reference(dst.get(), src.get()), 0);
    // Read now, because src is empty after the reset and the address is needed for the compare at
    // the end.
    void *src_lock = src->lock;
    src.reset();  // the view keeps it alive
    EXPECT_EQ(g_live_locks, 1);
    // Cleared after the reset, so that what is logged from here on comes from releasing the view
    // alone.
    g_acquired.clear();
    // The 100 is cut to the 6 bytes held, which releases the view. As dst has no lock of its own,
    // the one acquisition is the source's. The view was the last thing keeping the source alive,
    // so its lock goes too.
    ASSERT_EQ(qvbuffer_drain(dst.get(), 100), 0);
    EXPECT_EQ(g_acquired, std::vector<void *>{src_lock});
    EXPECT_EQ(g_live_locks, 0);
}
