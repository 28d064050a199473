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

/* The lock table: alloc returns a lock handle or NULL; lock and unlock
 * return 0 on success. */
struct qvthread_lock_table {
    int lock_table_version;
    unsigned supported_locktypes;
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

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_THREAD_H_INCLUDED_ */
