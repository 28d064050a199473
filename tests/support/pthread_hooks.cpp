/*
 * Backs the library's locks, conditions and thread ids with pthreads, handed over as two tables
 * and a function. The opaque pointers passed through the tables are heap-allocated pthread
 * objects: making one adds to a shared counter and freeing it subtracts, so balanced use brings
 * the count back to where it was.
 */
#include "support/pthread_hooks.h"

#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace qvtest {

namespace {

// Atomic because locks and conditions may be made and freed on several threads at once.
std::atomic<int> live_objects{0};

void *lock_alloc(unsigned locktype)
{
    auto *m = new pthread_mutex_t;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    if (locktype & QVTHREAD_LOCK_RECURSIVE)
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    ++live_objects;
    return m;
}

void lock_free(void *lock, unsigned)
{
    auto *m = static_cast<pthread_mutex_t *>(lock);
    pthread_mutex_destroy(m);
    delete m;
    --live_objects;
}

int lock_lock(unsigned mode, void *lock)
{
    auto *m = static_cast<pthread_mutex_t *>(lock);
    // A try on a mutex held by another thread returns EBUSY at once; in both modes 0 means the
    // lock was taken.
    return (mode & QVTHREAD_TRYLOCK) ? pthread_mutex_trylock(m) : pthread_mutex_lock(m);
}

int lock_unlock(unsigned, void *lock)
{
    return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(lock));
}

void *cond_alloc(unsigned)
{
    auto *c = new pthread_cond_t;
    pthread_cond_init(c, nullptr);
    ++live_objects;
    return c;
}

void cond_free(void *cond)
{
    auto *c = static_cast<pthread_cond_t *>(cond);
    pthread_cond_destroy(c);
    delete c;
    --live_objects;
}

int cond_signal(void *cond, int broadcast)
{
    auto *c = static_cast<pthread_cond_t *>(cond);
    return broadcast ? pthread_cond_broadcast(c) : pthread_cond_signal(c);
}

// 0 when signalled, 1 when the timeout passed, -1 on error.
int cond_wait(void *cond, void *lock, const timeval *tv)
{
    auto *c = static_cast<pthread_cond_t *>(cond);
    auto *m = static_cast<pthread_mutex_t *>(lock);
    if (!tv)
        return pthread_cond_wait(c, m) == 0 ? 0 : -1;
    // pthread_cond_timedwait takes an absolute time, by default on the realtime clock, while tv is
    // a span from now.
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += tv->tv_sec;
    deadline.tv_nsec += tv->tv_usec * 1000;
    // One carry is enough while tv_usec stays below a million: 0.7 s on the clock plus 600000 us
    // makes 1300000000 ns, which becomes one more second and 300000000 ns.
    if (deadline.tv_nsec >= 1000000000) {
        ++deadline.tv_sec;
        deadline.tv_nsec -= 1000000000;
    }
    int r = pthread_cond_timedwait(c, m, &deadline);
    return r == 0 ? 0 : r == ETIMEDOUT ? 1 : -1;
}

}  // namespace

const qvthread_lock_table kPthreadLocks = {
    QVTHREAD_LOCK_API_VERSION, QVTHREAD_LOCK_RECURSIVE, lock_alloc, lock_free, lock_lock,
    lock_unlock,
};

const qvthread_condition_table kPthreadConditions = {
    QVTHREAD_CONDITION_API_VERSION, cond_alloc, cond_free, cond_signal, cond_wait,
};

unsigned long pthread_thread_id()
{
    return static_cast<unsigned long>(pthread_self());
}

int install_pthread_hooks()
{
    if (qvthread_set_lock_callbacks(&kPthreadLocks) < 0)
        return -1;
    if (qvthread_set_condition_callbacks(&kPthreadConditions) < 0)
        return -1;
    qvthread_set_id_callback(pthread_thread_id);
    return 0;
}

int pthread_hooks_live_objects()
{
    return live_objects.load();
}

}  // namespace qvtest
