/*
 * Lock, condition and thread-id hooks. The library creates no threads and
 * has no lock of its own: a program that uses it from several threads
 * installs these tables before it creates any base, buffer or stream.
 */
#ifndef CORVANE_THREAD_H_INCLUDED_
#define CORVANE_THREAD_H_INCLUDED_

#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Lock modes: 0 for an ordinary lock; TRYLOCK takes it only when free. */
#define QVTHREAD_WRITE 0x04
#define QVTHREAD_READ 0x08
#define QVTHREAD_TRYLOCK 0x10

/* Lock type bits a lock table supports and the library asks for. */
#define QVTHREAD_LOCK_RECURSIVE 1
#define QVTHREAD_LOCK_RW 2

#define QVTHREAD_LOCK_API_VERSION 1
#define QVTHREAD_CONDITION_API_VERSION 1

struct event_base;

/* The lock table: alloc returns a lock handle or NULL; lock and unlock
 * return 0 on success. lock_types lists the QVTHREAD_LOCK_ bits alloc
 * supports. */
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
