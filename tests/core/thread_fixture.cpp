/*
 * Keeps thread tests apart from each other and runs their loops. The guard copies the global hook
 * tables when built and writes them back when destroyed, and the fixture installs the pthread
 * hooks between those two points, before it makes its base. A loop thread stores its loop's
 * result, which join() hands over once the thread has ended.
 */
#include "thread_fixture.h"

namespace qvtest {

HookStateGuard::HookStateGuard()
    : locks_(qvthread_lock_fns_),
      real_locks_(qvthread_real_lock_fns),
      conds_(qvthread_cond_fns_),
      real_conds_(qvthread_real_cond_fns),
      id_fn_(qvthread_id_fn_),
      debugging_(qvthread_lock_debugging_enabled_)
{
}

HookStateGuard::~HookStateGuard()
{
    // Runs first because the locks must be freed through the tables that made them.
    event_global_shutdown();
    qvthread_lock_fns_ = locks_;
    qvthread_real_lock_fns = real_locks_;
    qvthread_cond_fns_ = conds_;
    qvthread_real_cond_fns = real_conds_;
    qvthread_id_fn_ = id_fn_;
    qvthread_lock_debugging_enabled_ = debugging_;
}

void raise_flag(qvwatch *, const qvwatch_prepare_info *, void *flag)
{
    static_cast<Flag *>(flag)->raise();
}

LoopThread::LoopThread(event_base *base, int flags)
    : thread_([this, base, flags] { result_ = event_base_loop(base, flags); })
{
}

LoopThread::~LoopThread()
{
    join();
}

int LoopThread::join()
{
    // A std::thread can be joined only once, yet both the test and the destructor call this.
    if (!joined_) {
        thread_.join();
        joined_ = true;
    }
    return result_;
}

}  // namespace qvtest

void ThreadLoopTest::SetUp()
{
    ASSERT_EQ(qvtest::install_pthread_hooks(), 0);
    base = qvtest::new_base_on(GetParam());
    ASSERT_NE(base, nullptr);
    ASSERT_NE(base->th_base_lock, nullptr);
}

void ThreadLoopTest::TearDown()
{
    // Null when SetUp stopped early. hooks_ is still alive here, so the base frees its lock
    // through the installed table.
    if (base)
        event_base_free(base);
}

INSTANTIATE_TEST_SUITE_P(Backends, ThreadLoopTest, testing::ValuesIn(qvtest::kLoopBackends),
                         qvtest::backend_param_name);
