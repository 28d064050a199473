/*
 * Lock, condition and thread-id hooks. The library creates no threads and
 * has no lock of its own: a program that uses it from several threads
 * installs these tables before it creates any base, buffer or stream.
 * Records made before that never get a lock.
 *
 * What other threads may do once the hooks are installed:
 * - On a base made afterwards (without EVENT_BASE_FLAG_NOLOCK): the
 *   event_ and event_base_ call on it and its events (event_add, event_del,
 *   event_active, event_base_once, event_finalize, event_base_loopexit,
 *   event_base_loopbreak, the queries...). Each takes the base's lock, and
 *   a change the loop must see (a new descriptor, an earlier timeout, an
 *   activation, a break) wakes it through the base's wake-up channel.
 *   Deleting an event whose callback runs waits for it to return when a
 *   thread-id hook and a condition table are installed (see event_del).
 * - Not while other threads use the base: event_base_free, event_reinit,
 *   and event_assign of an event in use. A second event_base_loop on the
 *   same base is refused.
 * - Chain buffers given a lock (qvbuffer_enable_locking), streams made with
 *   BEV_OPT_WITH_LOCK (their buffers share the stream's lock), listeners
 *   made with QVCONNLISTENER_OPT_WITH_LOCK and rate-limit groups: every
 *   call on them takes their lock. Other records are for one thread at a
 *   time.
 * Callbacks always run in the thread that runs the loop: the base's with
 * the base unlocked, a stream's with its lock held (unless
 * BEV_OPT_UNLOCK_CALLBACKS), a listener's with its lock released.
 */
#ifndef CORVANE_THREAD_H_INCLUDED_
#define CORVANE_THREAD_H_INCLUDED_

#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Lock modes: 0 for an ordinary lock; TRYLOCK takes it only when free.
 * READ and WRITE are for read-write locks, which the library itself never
 * asks for. */
#define QVTHREAD_WRITE 0x04
#define QVTHREAD_READ 0x08
#define QVTHREAD_TRYLOCK 0x10

/* Lock type bits a lock table supports and the library asks for. */
#define QVTHREAD_LOCK_RECURSIVE 1
#define QVTHREAD_LOCK_RW 2

#define QVTHREAD_LOCK_API_VERSION 1
#define QVTHREAD_CONDITION_API_VERSION 1

struct event_base;

/* The lock table: alloc returns a lock handle or NULL (0 asks for a plain
 * lock, for bases and file segments; QVTHREAD_LOCK_RECURSIVE for one the
 * holder may take again, for buffers, streams, listeners and groups);
 * lock and unlock return 0 on success. lock_types lists the QVTHREAD_LOCK_
 * bits alloc supports. */
struct qvthread_lock_table {
    int lock_table_version;
    unsigned lock_types;
    void *(*alloc)(unsigned locktype);
    void (*free)(void *lock, unsigned locktype);
    int (*lock)(unsigned mode, void *lock);
    int (*unlock)(unsigned mode, void *lock);
};

/* The condition table: wait_condition releases lock while it waits (for at
 * most timeout, or without limit for NULL) and holds it again on return. */
struct qvthread_condition_table {
    int condition_table_version;
    void *(*alloc_condition)(unsigned condtype);
    void (*free_condition)(void *cond);
    int (*signal_condition)(void *cond, int broadcast);
    int (*wait_condition)(void *cond, void *lock, const struct timeval *timeout);
};

/* Installs a copy of the lock table, or clears it with NULL (which is warned
 * about once locks exist). 0; -1 when the table lacks a function, or when
 * another table is already installed (the installed one stays). */
int qvthread_set_lock_callbacks(const struct qvthread_lock_table *cbs);

/* Installs a copy of the condition table, or clears it with NULL. A table
 * missing a function is ignored. 0; -1 when another table is already
 * installed. */
int qvthread_set_condition_callbacks(const struct qvthread_condition_table *cbs);

/* Sets the function that names the calling thread (NULL: none). Without one
 * every thread counts as the loop's own. */
void qvthread_set_id_callback(unsigned long (*id_fn)(void));

/* Replaces every lock made from now on by a checking lock that ends the
 * process on misuse: unlocking a free lock, re-entering a plain lock,
 * unlocking from another thread, the wrong mode on a read-write lock. Call
 * it before making any base; a second call does nothing. The second name
 * only forwards to the first. */
void qvthread_enable_lock_debugging(void);
void qvthread_enable_lock_debugging_alias(void);

/* Gives the base a wake-up channel, so that changes made by other threads
 * end the loop's wait; bases made after the lock hooks have one already.
 * 0, or -1 for NULL or when no channel can be made. */
int qvthread_enable_base_notify(struct event_base *base);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_THREAD_H_INCLUDED_ */
