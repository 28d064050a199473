// Events and callback records outside the loop: assigning and reading them,
// operations on an event without a base, the signal closure's delivery
// count, and the fatal ends of broken queue invariants.
#include <gtest/gtest.h>

#include "event-internal.h"
#include "support/counting_mm.h"
#include "support/log_capture.h"

using qvtest::CountingMemory;
using qvtest::LogCapture;

namespace {

// Does nothing when run. Its address also serves as a known value for the tests that read the
// callback back.
void noop(int, short, void *) {}

class EventRecordTest : public testing::Test {
protected:
    void SetUp() override { base = event_base_new(); }
    // Runs after the test body has returned, so an event on the body's stack must be out of the
    // base by then.
    void TearDown() override { event_base_free(base); }
    event_base *base = nullptr;
};

}  // namespace

TEST_F(EventRecordTest, AssigningSetsWhatTheAccessorsReturn)
{
    int arg;
    // Descriptor 5 need not be open: the event is assigned and read but not added, so the backend
    // does not hear of it.
    event *ev = event_new(base, 5, QV_READ | QV_PERSIST, noop, &arg);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(event_initialized(ev), 1);
    EXPECT_EQ(event_get_fd(ev), 5);
    EXPECT_EQ(event_get_base(ev), base);
    EXPECT_EQ(event_get_events(ev), QV_READ | QV_PERSIST);
    EXPECT_EQ(event_get_callback(ev), noop);
    EXPECT_EQ(event_get_callback_arg(ev), &arg);
    // The base has one priority, so the default of half the count comes to 1 / 2 = 0.
    EXPECT_EQ(event_get_priority(ev), 0);
    // The closure follows from the event bits: QV_PERSIST without QV_SIGNAL gives the persistent
    // one. The two assignments further down show the other outcomes.
    EXPECT_EQ(ev->qvcb_closure, QV_CLOSURE_PERSIST);
    // Initialized and nothing else: the event is on no queue yet.
    EXPECT_EQ(ev->qvcb_flags, QVLIST_INIT);
    EXPECT_EQ(event_get_struct_size(), sizeof(event));

    event_base *b;
    qvutil_socket_t fd;
    short what;
    event_callback_fn cb;
    void *a;
    event_get_assignment(ev, &b, &fd, &what, &cb, &a);
    EXPECT_EQ(b, base);
    EXPECT_EQ(fd, 5);
    EXPECT_EQ(what, QV_READ | QV_PERSIST);
    EXPECT_EQ(cb, noop);
    EXPECT_EQ(a, &arg);
    // Each output pointer may be null, and that value is then skipped.
    event_get_assignment(ev, nullptr, nullptr, nullptr, nullptr, nullptr);

    // Assigning again is allowed here because the event is neither pending nor active.
    event_assign(ev, base, -1, 0, noop, nullptr);
    EXPECT_EQ(ev->qvcb_closure, QV_CLOSURE_EVENT);
    event_assign(ev, base, 2, QV_SIGNAL | QV_PERSIST, noop, nullptr);
    // QV_SIGNAL outranks QV_PERSIST, since a signal event must be able to run once for each
    // arrival.
    EXPECT_EQ(ev->qvcb_closure, QV_CLOSURE_SIGNAL);
    event_free(ev);
}

TEST_F(EventRecordTest, SignalCannotBeCombinedWithDescriptorDirections)
{
    LogCapture cap;
    event ev;
    EXPECT_EQ(event_assign(&ev, base, 2, QV_SIGNAL | QV_READ, noop, nullptr), -1);
    EXPECT_TRUE(cap.contains(QV_LOG_WARN,
                             "event_assign: QV_SIGNAL is not compatible with QV_READ, QV_WRITE or "
                             "QV_CLOSED"));
    // event_new goes through the same check and reports the refusal as null.
    EXPECT_EQ(event_new(base, 2, QV_SIGNAL | QV_CLOSED, noop, nullptr), nullptr);
}

TEST_F(EventRecordTest, NewSurvivesAllocationFailure)
{
    CountingMemory mm;
    // The base was built in SetUp, before this counter existed, so the first allocation to fail is
    // that of the event.
    mm.fail_at(1);
    EXPECT_EQ(event_new(base, -1, 0, noop, nullptr), nullptr);
    // What a failed event_new gave back may go straight to event_free.
    event_free(nullptr);
}

TEST_F(EventRecordTest, AttachingToAnotherBaseOnlyWhileIdle)
{
    event_base *other = event_base_new();
    // Three priorities give a default of 3 / 2 = 1, which differs from the 0 the event has in its
    // first base. The check below can thus tell whether the priority was computed afresh.
    event_base_priority_init(other, 3);
    event *ev = event_new(base, -1, 0, noop, nullptr);
    timeval hour = {3600, 0};
    event_add(ev, &hour);
    EXPECT_EQ(event_attach_base(other, ev), -1);
    event_del(ev);
    event_active(ev, QV_TIMEOUT, 1);
    // Being active blocks the move just as a pending timer did, because the event is then linked
    // into a queue of its old base.
    EXPECT_EQ(event_attach_base(other, ev), -1);
    event_del(ev);
    EXPECT_EQ(event_attach_base(other, ev), 0);
    EXPECT_EQ(event_get_base(ev), other);
    EXPECT_EQ(event_get_priority(ev), 1);
    // The event goes first, as it now belongs to this base and not to the fixture's.
    event_free(ev);
    event_base_free(other);
}

TEST_F(EventRecordTest, OperationsOnAnEventWithoutABaseWarnAndFail)
{
    LogCapture cap;
    event ev;
    event_assign(&ev, nullptr, -1, 0, noop, nullptr);  // no default base either
    timeval tv = {1, 0};
    EXPECT_EQ(event_add(&ev, &tv), -1);
    EXPECT_EQ(event_del(&ev), -1);
    EXPECT_EQ(event_remove_timer(&ev), -1);
    // The result is a set of event bits, so "no base" shows as 0, nothing pending, and not as -1.
    EXPECT_EQ(event_pending(&ev, QV_TIMEOUT, nullptr), 0);
    // This call returns nothing, so the warning checked below is the sole sign that it was
    // refused.
    event_active(&ev, QV_TIMEOUT, 1);
    EXPECT_EQ(event_finalize(0, &ev, nullptr), -1);
    EXPECT_EQ(event_priority_set(&ev, 0), -1);
    // The names are those that appear in the log, which for deleting and finalizing are the
    // internal functions ending in an underscore.
    for (const char *op : {"event_add", "event_del_", "event_remove_timer", "event_pending",
                           "event_active", "event_finalize_impl_"})
        EXPECT_TRUE(cap.contains(QV_LOG_WARN, std::string(op) + ": event has no event_base set."))
            << op;
}

namespace {

// seen starts as an address that is neither null nor a real event, so a null found later must have
// been written by a callback.
struct Running {
    event_base *base;
    event *seen = reinterpret_cast<event *>(1);
};

void note_running(int, short, void *arg)
{
    auto *r = static_cast<Running *>(arg);
    r->seen = event_base_running_event(r->base);
}

// Adapts the other callback's signature, so that both kinds of callback ask the same question in
// the same way.
void note_running_deferred(event_callback *, void *arg)
{
    note_running(0, 0, arg);
}

}  // namespace

TEST_F(EventRecordTest, RunningEventIsKnownOnlyInsideAFullEventsCallback)
{
    EXPECT_EQ(event_base_running_event(base), nullptr);
    Running r = {base};
    event *ev = event_new(base, -1, 0, note_running, &r);
    event_active(ev, QV_TIMEOUT, 1);
    event_base_dispatch(base);
    EXPECT_EQ(r.seen, ev);

    // A bare callback record has no event around it. While it runs there is no event to name, and
    // the query must give null, not the event that ran last.
    event_callback cb;
    event_deferred_init(&cb, 0, note_running_deferred, &r);
    event_deferred_schedule(base, &cb);
    event_base_dispatch(base);
    EXPECT_EQ(r.seen, nullptr);
    event_free(ev);
}

// ---- The signal closure --------------------------------------------------------

namespace {

// A value of 0 in delete_at or break_at means never: calls is already at least 1 when they are
// compared.
struct SignalRun {
    event_base *base = nullptr;
    event *ev = nullptr;
    int calls = 0;
    int delete_at = 0;
    int break_at = 0;
    std::vector<short> counts_left;
};

void on_signal(int sig, short what, void *arg)
{
    auto *s = static_cast<SignalRun *>(arg);
    EXPECT_EQ(sig, 10);
    EXPECT_EQ(what, QV_SIGNAL);
    ++s->calls;
    // The count is lowered before the callback runs, so the first of three deliveries sees 2 left.
    // It is read before the deletion below can touch it.
    s->counts_left.push_back(s->ev->qv_signal.qv_call_count);
    if (s->calls == s->delete_at)
        event_del(s->ev);
    if (s->calls == s->break_at)
        event_base_loopbreak(s->base);
}

}  // namespace

TEST_F(EventRecordTest, SignalClosureDeliversEachArrivalUnlessStopped)
{
    struct Case {
        const char *what;
        int delete_at, break_at, expected_calls;
    } cases[] = {
        {"all three", 0, 0, 3},
        {"deleted in the first call", 1, 0, 1},
        {"break in the second call", 0, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SignalRun s;
        s.base = base;
        s.delete_at = c.delete_at;
        s.break_at = c.break_at;
        s.ev = event_new(base, 10, QV_SIGNAL | QV_PERSIST, on_signal, &s);
        // Activating by hand with a count of 3 stands in for three arrivals, so no real signal has
        // to be raised.
        event_active(s.ev, QV_SIGNAL, 3);
        event_active(s.ev, QV_SIGNAL, 5);  // already active: the count stays
        EXPECT_EQ(s.ev->qv_signal.qv_call_count, 3);
        event_base_loop(base, QVLOOP_NONBLOCK);
        // With three deliveries due, deleting in the first call drops the other two, and breaking
        // in the second drops the last.
        EXPECT_EQ(s.calls, c.expected_calls);
        EXPECT_EQ(s.counts_left.front(), 2);
        // Nothing points into the closure's finished frame.
        EXPECT_EQ(s.ev->qv_signal.qv_call_count_ptr, nullptr);
        event_free(s.ev);
    }
}

namespace {

int accept_signal(event_base *, qvutil_socket_t, short, short, void *)
{
    return 0;
}

// Just the add and delete entries are filled in; the remaining function pointers are null.
const event_backend_ops kAcceptingSignals = {
    "accepting signals", nullptr, accept_signal, accept_signal, nullptr, nullptr, 0, 0, 0};

}  // namespace

TEST_F(EventRecordTest, RemovingASignalEventsTimerKeepsItsPendingDeliveries)
{
    // With this table in place, adding the event succeeds without installing a handler for signal
    // 10 in the test process.
    base->signal_backend_ops = &kAcceptingSignals;
    SignalRun s;
    s.base = base;
    s.ev = event_new(base, 10, QV_SIGNAL | QV_PERSIST, on_signal, &s);
    timeval hour = {3600, 0};
    ASSERT_EQ(event_add(s.ev, &hour), 0);
    event_active(s.ev, QV_SIGNAL, 3);
    // Dropping the timer must not disturb the active state: the signal bit stays pending and the
    // three deliveries are still due, as the loop then shows.
    EXPECT_EQ(event_remove_timer(s.ev), 0);
    EXPECT_EQ(event_pending(s.ev, QV_TIMEOUT | QV_SIGNAL, nullptr), QV_SIGNAL);
    EXPECT_EQ(s.ev->qv_signal.qv_call_count, 3);
    event_base_loop(base, QVLOOP_NONBLOCK);
    EXPECT_EQ(s.calls, 3);
    event_free(s.ev);
    // Reset after event_free, because deleting the event still goes through this table.
    base->signal_backend_ops = nullptr;
}

// ---- Broken invariants end the process -------------------------------------------

using EventRecordDeathTest = EventRecordTest;

TEST_F(EventRecordDeathTest, QueueMisuseIsFatalWithTheQueueNamed)
{
    event ev;
    event_assign(&ev, base, 5, QV_READ, noop, nullptr);
    // The queue functions are called directly, past the checks of event_add, since the public
    // calls would not get as far as a double insert.
    event_queue_insert_inserted(base, &ev);
    // The statement runs in a child process, so the exit and any change made on the way there do
    // not reach this process: here the event is still inserted once.
    EXPECT_EXIT(event_queue_insert_inserted(base, &ev), testing::ExitedWithCode(1),
                "event_queue_insert_inserted: 0x[0-9a-f]+\\(fd 5\\) already inserted");
    // Takes the event off its queue for real, so the removals that follow find it on none.
    event_queue_remove_inserted(base, &ev);
    EXPECT_EXIT(event_queue_remove_inserted(base, &ev), testing::ExitedWithCode(1),
                "event_queue_remove_inserted: 0x[0-9a-f]+\\(fd 5\\) not on queue 2");
    EXPECT_EXIT(event_queue_remove_active(base, &ev), testing::ExitedWithCode(1),
                "event_queue_remove_active: 0x[0-9a-f]+ not on queue 8");
    EXPECT_EXIT(event_queue_remove_active_later(base, &ev), testing::ExitedWithCode(1),
                "event_queue_remove_active_later: 0x[0-9a-f]+ not on queue 20");
    EXPECT_EXIT(event_queue_remove_timeout(base, &ev), testing::ExitedWithCode(1),
                "event_queue_remove_timeout: 0x[0-9a-f]+\\(fd 5\\) not on queue 1");
    timeval hour = {3600, 0};
    event_add(&ev, &hour);
    EXPECT_EXIT(event_queue_insert_timeout(base, &ev), testing::ExitedWithCode(1),
                "event_queue_insert_timeout: 0x[0-9a-f]+\\(fd 5\\) already on timeout");
    // The event lives on this stack frame, so it has to leave the base before the frame ends.
    event_del(&ev);
}

// A record set up by event_deferred_init lacks QVLIST_INIT. Converting it would give the address
// of an enclosing event that does not exist, so the assertion stops it first.
TEST_F(EventRecordDeathTest, ABareCallbackIsNoEvent)
{
    event_callback cb;
    event_deferred_init(&cb, 0, nullptr, nullptr);
    EXPECT_DEATH(event_callback_to_event(&cb),
                 "Assertion \\(qvcb->qvcb_flags & QVLIST_INIT\\) failed in event_callback_to_event");
}
