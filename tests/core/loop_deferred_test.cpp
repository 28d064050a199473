// Deferred callbacks, the active-later queue and one-shot events on every
// backend.
#include <algorithm>

#include "event-internal.h"
#include "loop_fixture.h"

using qvtest::CallLog;
using qvtest::LoggedEvent;
using qvtest::PassCounter;
using qvtest::SocketPair;

namespace {

// Checks in which loop pass work runs that was queued by hand: deferred callbacks, events
// activated for the next pass and one-shot events. A PassCounter numbers the passes and the
// callbacks store that number when they run. Dispatch returns 1 when the loop ends because no
// events are left, so the tests also use it to show that nothing stayed pending.
struct Deferred {
    event_callback cb;
    // Shared by all records of a test: one entry for each run, holding the pass number.
    std::vector<int> *ran_in_pass;
    const PassCounter *passes;
};

void record_pass(event_callback *, void *arg)
{
    auto *d = static_cast<Deferred *>(arg);
    d->ran_in_pass->push_back(d->passes->pass());
}

struct Scheduler {
    event_base *base;
    std::vector<Deferred> *deferreds;
};

// Runs as an event callback, so the whole batch is scheduled within a single pass.
void schedule_all(int, short, void *arg)
{
    auto *s = static_cast<Scheduler *>(arg);
    for (Deferred &d : *s->deferreds)
        event_deferred_schedule(s->base, &d.cb);
}

}  // namespace

TEST_P(LoopTest, DeferredCallbacksBeyondThirtyThreeInOnePassWaitForTheNext)
{
    PassCounter passes(base);
    std::vector<int> ran;
    // Sized once and never grown, because the address of each element is handed to
    // event_deferred_init and must stay valid.
    std::vector<Deferred> deferreds(40);
    for (Deferred &d : deferreds) {
        d.ran_in_pass = &ran;
        d.passes = &passes;
        event_deferred_init(&d.cb, 0, record_pass, &d);
    }
    Scheduler s = {base, &deferreds};
    // Without a timeout the one-shot is active at once, so the scheduling happens in pass 1.
    ASSERT_EQ(event_base_once(base, -1, QV_TIMEOUT, schedule_all, &s, nullptr), 0);
    EXPECT_EQ(event_base_dispatch(base), 1);
    ASSERT_EQ(ran.size(), 40u);
    // Of the 40 callbacks, 33 run in the pass that scheduled them and the other 7 in pass 2.
    EXPECT_EQ(std::count(ran.begin(), ran.end(), 1), 33);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), 2), 7);
}

TEST_P(LoopTest, DeferredScheduleReportsWhetherItQueuedAndCancelUnqueues)
{
    PassCounter passes(base);
    std::vector<int> ran;
    Deferred d = {{}, &ran, &passes};
    event_deferred_init(&d.cb, 0, record_pass, &d);
    EXPECT_EQ(event_deferred_schedule(base, &d.cb), 1);
    EXPECT_EQ(event_deferred_schedule(base, &d.cb), 0);
    // One queued callback gives 2 here, since it counts once as active and once as added.
    EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_ACTIVE | EVENT_BASE_COUNT_ADDED), 2);
    event_deferred_cancel(base, &d.cb);
    EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_ACTIVE | EVENT_BASE_COUNT_ADDED), 0);
    EXPECT_EQ(event_base_dispatch(base), 1);
    EXPECT_TRUE(ran.empty());

    // A callback waiting on the active-later queue is cancelled as well.
    ASSERT_EQ(event_callback_activate_later_nolock(base, &d.cb), 1);
    EXPECT_EQ(event_callback_activate_later_nolock(base, &d.cb), 0);
    event_base_check_integrity(base);
    event_deferred_cancel(base, &d.cb);
    EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_ACTIVE), 0);
    EXPECT_EQ(event_base_dispatch(base), 1);
    EXPECT_TRUE(ran.empty());

    EXPECT_EQ(event_deferred_schedule(base, &d.cb), 1);
    EXPECT_EQ(event_base_dispatch(base), 1);
    // The two dispatches above had nothing to run and never reached the pass counter, so this is
    // still pass 1.
    EXPECT_EQ(ran, (std::vector<int>{1}));
}

namespace {

struct LaterActivator {
    CallLog *log;
    event *target;
};

void activate_target_later(int, short what, void *arg)
{
    auto *a = static_cast<LaterActivator *>(arg);
    a->log->add("activator", what);
    event_active_later(a->target, QV_READ);
}

}  // namespace

TEST_P(LoopTest, ActiveLaterEventRunsInTheNextPass)
{
    PassCounter passes(base);
    CallLog log;
    log.passes = &passes;
    // Never added and on no descriptor, so it can run only when something activates it.
    LoggedEvent target(base, &log, "target", -1, QV_READ);
    LaterActivator a = {&log, target.ev};
    event_base_once(base, -1, QV_TIMEOUT, activate_target_later, &a, nullptr);
    EXPECT_EQ(event_base_dispatch(base), 1);
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[0].pass, 1);
    // The activator ran in pass 1; activating the target later kept it out of that pass even
    // though its queue was still being worked on.
    EXPECT_EQ(log.calls[1].pass, 2);
    EXPECT_EQ(log.calls[1].what, QV_READ);

    // Activated now while waiting for the next pass, it moves to this one.
    event_active_later(target.ev, QV_READ);
    EXPECT_TRUE(target.ev->qvcb_flags & QVLIST_ACTIVE_LATER);
    event_active(target.ev, QV_WRITE, 1);
    EXPECT_TRUE(target.ev->qvcb_flags & QVLIST_ACTIVE);
    EXPECT_FALSE(target.ev->qvcb_flags & QVLIST_ACTIVE_LATER);
    event_base_check_integrity(base);
    EXPECT_EQ(event_base_dispatch(base), 1);
    // The move keeps the result given earlier and adds the new one, so a single call reports both.
    EXPECT_EQ(log.calls.back().what, QV_READ | QV_WRITE);
}

namespace {

struct OnceRecord {
    int calls = 0;
    short what = 0;
    // Neither a real descriptor nor the -1 of an event without one, so an untouched record can be
    // told from a call.
    int fd = -2;
};

void once_cb(int fd, short what, void *arg)
{
    auto *r = static_cast<OnceRecord *>(arg);
    ++r->calls;
    r->what = what;
    r->fd = fd;
}

}  // namespace

TEST_P(LoopTest, OneShotEventsRunOnceAndFreeThemselves)
{
    SocketPair sp;
    OnceRecord now, later, readable, never;
    timeval d = {0, 2000}, hour = {3600, 0};
    ASSERT_EQ(event_base_once(base, -1, QV_TIMEOUT, once_cb, &now, nullptr), 0);
    EXPECT_EQ(base->timeheap.count(), 0u);  // activated at once, no timer
    ASSERT_EQ(event_base_once(base, -1, QV_TIMEOUT, once_cb, &later, &d), 0);
    ASSERT_EQ(event_base_once(base, sp.fd[1], QV_READ, once_cb, &readable, nullptr), 0);
    // Despite its name this record does get a call: the socket is writable at once, long before
    // the hour is up.
    ASSERT_EQ(event_base_once(base, sp.fd[1], QV_WRITE | QV_TIMEOUT, once_cb, &never, &hour), 0);
    sp.send_byte(0);
    // One pass is enough for three of them: the first is already active, and the socket has a byte
    // to read and room to write.
    EXPECT_EQ(event_base_loop(base, QVLOOP_ONCE), 0);
    EXPECT_EQ(now.calls, 1);
    EXPECT_EQ(now.what, QV_TIMEOUT);
    EXPECT_EQ(readable.calls, 1);
    EXPECT_EQ(readable.what, QV_READ);
    EXPECT_EQ(readable.fd, sp.fd[1]);
    EXPECT_EQ(never.calls, 1);  // a writable socket: the write event fired
    EXPECT_EQ(never.what, QV_WRITE);
    // The 2 ms timer may need further passes, so the loop is run until it has fired.
    while (later.calls == 0)
        ASSERT_GE(event_base_loop(base, QVLOOP_ONCE), 0);
    EXPECT_EQ(later.what, QV_TIMEOUT);
    // Returns at once only if the write event took its hour-long timeout with it when it fired; a
    // timer left behind would keep dispatch waiting.
    EXPECT_EQ(event_base_dispatch(base), 1);

    // Refused in turn: a persistent one-shot, a signal, an event with nothing to wait for, and a
    // null base.
    EXPECT_EQ(event_base_once(base, -1, QV_TIMEOUT | QV_PERSIST, once_cb, &never, nullptr), -1);
    EXPECT_EQ(event_base_once(base, 2, QV_SIGNAL, once_cb, &never, nullptr), -1);
    EXPECT_EQ(event_base_once(base, -1, 0, once_cb, &never, nullptr), -1);
    EXPECT_EQ(event_base_once(nullptr, -1, QV_TIMEOUT, once_cb, &never, nullptr), -1);
    // One left pending is freed with the base.
    ASSERT_EQ(event_base_once(base, -1, QV_TIMEOUT, once_cb, &never, &hour), 0);
}
