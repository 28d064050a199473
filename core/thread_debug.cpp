// Lock debugging: checking locks that stand in for the program's and end
// the process on misuse, and the creation and conversion of the
// process-wide locks as locking and debugging are turned on.
//
// A checking lock wraps a recursive real lock (when the program installed
// any), so that a plain lock taken twice by one thread reaches the
// recursion check instead of deadlocking; the counters are kept under it.
#include "log-internal.h"
#include "mm-internal.h"
#include "thread-internal.h"

namespace {

constexpr uint32_t DEBUG_LOCK_SIG = 0xdeb0b10c;
constexpr uint32_t kFreedLockSig = 0x12300fda;
constexpr int kFreedCount = -100;
constexpr int kNoRealLockCount = -200;

struct debug_lock {
    uint32_t signature;
    unsigned locktype;
    unsigned long held_by;  // 0 when free; kept only when threads have ids
    int count;              // recursion depth
    void *lock;             // the real lock, or NULL without real callbacks
};

debug_lock *as_debug_lock(void *lock)
{
    return static_cast<debug_lock *>(lock);
}

debug_lock *new_debug_lock(unsigned locktype, void *real)
{
    auto *result = static_cast<debug_lock *>(event_mm_malloc_(sizeof(debug_lock)));
    if (!result)
        return nullptr;
    result->signature = DEBUG_LOCK_SIG;
    result->locktype = locktype;
    result->held_by = 0;
    result->count = 0;
    result->lock = real;
    return result;
}

void *debug_lock_alloc(unsigned locktype)
{
    void *real = nullptr;
    if (qvthread_real_lock_fns.alloc) {
        real = qvthread_real_lock_fns.alloc(locktype | QVTHREAD_LOCK_RECURSIVE);
        if (!real)
            return nullptr;
    }
    debug_lock *result = new_debug_lock(locktype, real);
    if (!result && real)
        qvthread_real_lock_fns.free(real, locktype | QVTHREAD_LOCK_RECURSIVE);
    return result;
}

void debug_lock_free(void *lock_, unsigned locktype)
{
    debug_lock *lock = as_debug_lock(lock_);
    QV_ASSERT(lock->count == 0);
    QV_ASSERT(locktype == lock->locktype);
    QV_ASSERT(DEBUG_LOCK_SIG == lock->signature);
    if (qvthread_real_lock_fns.free && lock->lock)
        qvthread_real_lock_fns.free(lock->lock, lock->locktype | QVTHREAD_LOCK_RECURSIVE);
    lock->lock = nullptr;
    lock->count = kFreedCount;
    lock->signature = kFreedLockSig;
    event_mm_free_(lock);
}

// A read-write lock is always taken for reading or writing, any other lock
// never.
void check_mode(const debug_lock *lock, unsigned mode)
{
    if (lock->locktype & QVTHREAD_LOCK_RW)
        QV_ASSERT(mode & (QVTHREAD_READ | QVTHREAD_WRITE));
    else
        QV_ASSERT((mode & (QVTHREAD_READ | QVTHREAD_WRITE)) == 0);
}

void qvthread_debug_lock_mark_locked(unsigned /*mode*/, debug_lock *lock)
{
    QV_ASSERT(DEBUG_LOCK_SIG == lock->signature);
    ++lock->count;
    if (!(lock->locktype & QVTHREAD_LOCK_RECURSIVE))
        QV_ASSERT(lock->count == 1);
    if (qvthread_id_fn_) {
        const unsigned long me = qvthread_id_fn_();
        if (lock->count > 1)
            QV_ASSERT(lock->held_by == me);
        lock->held_by = me;
    }
}

void qvthread_debug_lock_mark_unlocked(unsigned mode, debug_lock *lock)
{
    QV_ASSERT(DEBUG_LOCK_SIG == lock->signature);
    check_mode(lock, mode);
    if (qvthread_id_fn_) {
        QV_ASSERT(lock->held_by == qvthread_id_fn_());
        if (lock->count == 1)
            lock->held_by = 0;
    }
    --lock->count;
    QV_ASSERT(lock->count >= 0);
}

int debug_lock_lock(unsigned mode, void *lock_)
{
    debug_lock *lock = as_debug_lock(lock_);
    check_mode(lock, mode);
    int res = 0;
    if (qvthread_real_lock_fns.lock)
        res = qvthread_real_lock_fns.lock(mode, lock->lock);
    if (res == 0)
        qvthread_debug_lock_mark_locked(mode, lock);
    return res;
}

int debug_lock_unlock(unsigned mode, void *lock_)
{
    debug_lock *lock = as_debug_lock(lock_);
    qvthread_debug_lock_mark_unlocked(mode, lock);
    if (qvthread_real_lock_fns.unlock)
        return qvthread_real_lock_fns.unlock(mode, lock->lock);
    return 0;
}

int debug_cond_wait(void *cond, void *lock_, const timeval *tv)
{
    debug_lock *lock = as_debug_lock(lock_);
    QV_ASSERT(lock);
    QV_ASSERT(DEBUG_LOCK_SIG == lock->signature);
    if (qvthread_lock_debugging_enabled_)
        QV_ASSERT(qvthread_is_debug_lock_held_(lock_));
    qvthread_debug_lock_mark_unlocked(0, lock);
    int r = qvthread_real_cond_fns.wait_condition(cond, lock->lock, tv);
    qvthread_debug_lock_mark_locked(0, lock);
    return r;
}

const qvthread_lock_table qvthread_debug_lock_fns = {
    1, QVTHREAD_LOCK_RECURSIVE, debug_lock_alloc, debug_lock_free, debug_lock_lock,
    debug_lock_unlock,
};

}  // namespace

extern "C" void qvthread_enable_lock_debugging(void)
{
    // Once only: saving the checking table as the program's would make the
    // checking locks wrap themselves.
    if (qvthread_lock_fns_.alloc == debug_lock_alloc)
        return;
    qvthread_real_lock_fns = qvthread_lock_fns_;
    qvthread_lock_fns_ = qvthread_debug_lock_fns;
    qvthread_real_cond_fns = qvthread_cond_fns_;
    qvthread_cond_fns_.wait_condition = debug_cond_wait;
    qvthread_lock_debugging_enabled_ = 1;
    event_setup_global_locks(0);
}

extern "C" void qvthread_enable_lock_debugging_alias(void)
{
    qvthread_enable_lock_debugging();
}

void qvthread_disable_lock_debugging_(void)
{
    qvthread_lock_debugging_enabled_ = 0;
}

int qvthread_is_debug_lock_held_(void *lock_)
{
    const debug_lock *lock = as_debug_lock(lock_);
    if (!lock->count)
        return 0;
    if (qvthread_id_fn_ && lock->held_by != qvthread_id_fn_())
        return 0;
    return 1;
}

void *qvthread_debug_get_real_lock_(void *lock_)
{
    return as_debug_lock(lock_)->lock;
}

// ---- Process-wide locks ------------------------------------------------------------

void *qvthread_setup_global_lock_(void *lock_, unsigned locktype, int enable_locks)
{
    if (!enable_locks && !qvthread_real_lock_fns.alloc) {
        // Debugging turned on without real locks: checks only.
        QV_ASSERT(lock_ == NULL);
        return debug_lock_alloc(locktype);
    }
    if (!enable_locks) {
        // Debugging turned on over real locks that already exist.
        QV_ASSERT(lock_ != NULL);
        if (!(locktype & QVTHREAD_LOCK_RECURSIVE)) {
            // A plain real lock cannot sit under the checks; make a new one.
            qvthread_real_lock_fns.free(lock_, locktype);
            return debug_lock_alloc(locktype);
        }
        debug_lock *lock = new_debug_lock(locktype, lock_);
        if (!lock)
            qvthread_real_lock_fns.free(lock_, locktype);
        return lock;
    }
    if (!qvthread_lock_debugging_enabled_) {
        // Locking turned on.
        QV_ASSERT(lock_ == NULL);
        return qvthread_lock_fns_.alloc(locktype);
    }
    // Locking turned on while debugging: the checking lock gets a real one.
    debug_lock *lock = lock_ ? as_debug_lock(lock_) : as_debug_lock(debug_lock_alloc(locktype));
    if (!lock)
        return nullptr;
    QV_ASSERT(enable_locks && qvthread_lock_debugging_enabled_);
    QV_ASSERT(lock->locktype == locktype);
    if (!lock->lock) {
        lock->lock = qvthread_real_lock_fns.alloc(locktype | QVTHREAD_LOCK_RECURSIVE);
        if (!lock->lock) {
            lock->count = kNoRealLockCount;
            event_mm_free_(lock);
            return nullptr;
        }
    }
    return lock;
}
