// How library records lock through the installed hooks. A record whose
// lock handle is NULL is not locked at all, which is the normal state.
#ifndef CORVANE_CORE_THREAD_INTERNAL_H_
#define CORVANE_CORE_THREAD_INTERNAL_H_

#include "corvane/thread.h"
#include "log-internal.h"

extern qvthread_lock_table qvthread_lock_fns_;
extern qvthread_condition_table qvthread_cond_fns_;
extern unsigned long (*qvthread_id_fn_)(void);
extern int qvthread_lock_debugging_enabled_;
// The program's tables while the checking locks stand in for them.
extern qvthread_lock_table qvthread_real_lock_fns;
extern qvthread_condition_table qvthread_real_cond_fns;

// The tables the setters write: the program's own while debugging is on.
qvthread_lock_table *qvthread_get_lock_callbacks();
qvthread_condition_table *qvthread_get_condition_callbacks();

// Creates the process-wide lock (lock NULL) or converts it when locking or
// lock debugging is turned on: the lock to use from now on, or NULL.
void *qvthread_setup_global_lock_(void *lock, unsigned locktype, int enable_locks);
// Creates or converts the process-wide locks of signal handling, the
// utilities and secure random numbers, in that order; 0, or -1 at the first
// failure.
int event_setup_global_locks(int enable_locks);

// 1 when the checking lock is held (by this thread when threads have ids).
int qvthread_is_debug_lock_held_(void *lock);
// The program's lock inside a checking lock.
void *qvthread_debug_get_real_lock_(void *lock);
// Turns the checks off; the checking tables stay installed.
void qvthread_disable_lock_debugging_(void);

// Fatal unless the caller holds lock, when lock debugging can tell.
#define QVTHREAD_ASSERT_LOCKED(lock, text)                                       \
    do {                                                                          \
        if ((lock) && qvthread_lock_debugging_enabled_)                           \
            QV_ASSERT_TEXT(qvthread_is_debug_lock_held_(lock), text);             \
    } while (0)

// Lock types the library allocates: plain for bases and file segments,
// recursive for everything whose operations nest.
inline constexpr unsigned QVTHREAD_LOCKTYPE_PLAIN = 0;

inline void *qvthread_alloc_lock_(unsigned locktype)
{
    return qvthread_lock_fns_.alloc ? qvthread_lock_fns_.alloc(locktype) : nullptr;
}

inline void qvthread_free_lock_(void *lock, unsigned locktype)
{
    if (lock && qvthread_lock_fns_.free)
        qvthread_lock_fns_.free(lock, locktype);
}

inline void qvthread_acquire_lock_(void *lock)
{
    if (lock)
        qvthread_lock_fns_.lock(0, lock);
}

inline void qvthread_release_lock_(void *lock)
{
    if (lock)
        qvthread_lock_fns_.unlock(0, lock);
}

// 0 when the lock was taken (or there is none); non-zero when it is busy.
inline int qvthread_try_lock_(void *lock)
{
    return lock ? qvthread_lock_fns_.lock(QVTHREAD_TRYLOCK, lock) : 0;
}

// Conditions, through the installed condition table; a NULL condition
// (no hooks) does nothing.
inline void *qvthread_alloc_cond_(unsigned condtype)
{
    return qvthread_cond_fns_.alloc_condition ? qvthread_cond_fns_.alloc_condition(condtype)
                                              : nullptr;
}

inline void qvthread_free_cond_(void *cond)
{
    if (cond && qvthread_cond_fns_.free_condition)
        qvthread_cond_fns_.free_condition(cond);
}

inline void qvthread_cond_broadcast_(void *cond)
{
    if (cond)
        qvthread_cond_fns_.signal_condition(cond, 1);
}

// Waits on cond with lock released meanwhile; 0 at once without a condition.
inline int qvthread_cond_wait_(void *cond, void *lock)
{
    return cond ? qvthread_cond_fns_.wait_condition(cond, lock, nullptr) : 0;
}

inline unsigned long qvthread_get_id_()
{
    return qvthread_id_fn_ ? qvthread_id_fn_() : 1;
}

namespace qv {

// Holds a record's lock (if it has one) for the guard's scope.
class LockGuard {
public:
    explicit LockGuard(void *lock) : lock_(lock) { qvthread_acquire_lock_(lock_); }
    ~LockGuard() { qvthread_release_lock_(lock_); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    void *lock_;
};

// Two locks in address order, the lower first; a shared lock is taken once.
class DoubleLockGuard {
public:
    DoubleLockGuard(void *a, void *b)
    {
        if (a == b)
            b = nullptr;
        if (a && b && b < a) {
            void *t = a;
            a = b;
            b = t;
        }
        first_ = a ? a : b;
        second_ = a ? b : nullptr;
        qvthread_acquire_lock_(first_);
        qvthread_acquire_lock_(second_);
    }
    ~DoubleLockGuard()
    {
        qvthread_release_lock_(second_);
        qvthread_release_lock_(first_);
    }
    DoubleLockGuard(const DoubleLockGuard &) = delete;
    DoubleLockGuard &operator=(const DoubleLockGuard &) = delete;

private:
    void *first_;
    void *second_;
};

}  // namespace qv

#endif
