// What the thread tests share: a guard that puts the process-wide hook
// tables back as they were, and a loop fixture with the pthread hooks
// installed, instantiated over every backend.
#ifndef CORVANE_TESTS_CORE_THREAD_FIXTURE_H_
#define CORVANE_TESTS_CORE_THREAD_FIXTURE_H_

#include <atomic>
#include <thread>

#include "event-internal.h"
#include "loop_fixture.h"
#include "support/pthread_hooks.h"

namespace qvtest {

// Saves the hook tables and restores them at the end of the scope, after
// releasing the process-wide locks made through them, so that a test that
// installs hooks leaves none behind for the next one.
class HookStateGuard {
public:
    HookStateGuard();
    ~HookStateGuard();
    HookStateGuard(const HookStateGuard &) = delete;
    HookStateGuard &operator=(const HookStateGuard &) = delete;

private:
    qvthread_lock_table locks_, real_locks_;
    qvthread_condition_table conds_, real_conds_;
    unsigned long (*id_fn_)(void);
    int debugging_;
};

// A flag one thread raises and another waits for.
struct Flag {
    std::atomic<bool> raised{false};
    void raise() { raised.store(true); }
    void wait() const
    {
        while (!raised.load())
            std::this_thread::yield();
    }
};

// Raises the Flag given as argument; as a prepare watcher it says that the
// loop is about to wait in the backend.
void raise_flag(qvwatch *, const qvwatch_prepare_info *, void *flag);

// Runs event_base_loop(base, flags) in a thread of its own.
class LoopThread {
public:
    LoopThread(event_base *base, int flags);
    ~LoopThread();
    int join();  // the loop's result

private:
    std::thread thread_;
    int result_ = -2;
    bool joined_ = false;
};

}  // namespace qvtest

// A base on the backend under test, made after the pthread hooks were
// installed: it has a lock, a condition and a wake-up channel.
class ThreadLoopTest : public testing::TestWithParam<qvtest::LoopBackend> {
protected:
    void SetUp() override;
    void TearDown() override;
    qvtest::HookStateGuard hooks_;
    event_base *base = nullptr;
};

#endif
