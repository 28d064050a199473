// A small pthread implementation of the lock, condition and thread-id
// hooks, for tests and benchmarks (the library installs none itself).
#ifndef CORVANE_TESTS_PTHREAD_HOOKS_H_
#define CORVANE_TESTS_PTHREAD_HOOKS_H_

#include "corvane/thread.h"

namespace qvtest {

// The three tables; the lock table supports recursive locks and takes
// QVTHREAD_TRYLOCK (read-write locks are plain mutexes).
extern const qvthread_lock_table kPthreadLocks;
extern const qvthread_condition_table kPthreadConditions;
unsigned long pthread_thread_id();

// Installs all three; installing them again is harmless. 0 or -1.
int install_pthread_hooks();

// Live locks and conditions made through the tables.
int pthread_hooks_live_objects();

}  // namespace qvtest

#endif
