// Finalizers on every backend: each runs once, after any callback of its
// record has returned, from the loop or from event_base_free.
#include "event-internal.h"
#include "loop_fixture.h"

using qvtest::CallLog;
using qvtest::SocketPair;

namespace {

// Queues finalizers on events and deferred callbacks and checks that they run once, and only after
// a running callback of their record has returned. Callbacks and finalizers append words to one
// vector, whose order is the evidence. The finalizers find their Finalized record through a global
// pointer, as callback_finalizer makes no use of its argument. Except with
// event_finalize_and_free, the test itself still has to release a finalized event's memory.
struct Finalized;
// Still points at the last record after that one is gone, so a test whose finalizers report here
// must make its own first.
Finalized *current;

// What the finalizers saw; the latest one made is the one they report to.
struct Finalized {
    explicit Finalized(std::vector<std::string> *o) : order(o) { current = this; }
    std::vector<std::string> *order;
    // Addresses only, for comparing; untyped because events and plain callbacks are both noted
    // here.
    std::vector<const void *> finalized;
    void *arg_seen = nullptr;
};

void event_finalizer(event *ev, void *arg)
{
    current->finalized.push_back(ev);
    current->arg_seen = arg;
    current->order->push_back("finalizer");
}

void callback_finalizer(event_callback *cb, void *)
{
    current->finalized.push_back(cb);
    current->order->push_back("finalizer");
}

void noted(int, short, void *arg)
{
    static_cast<std::vector<std::string> *>(arg)->push_back("callback");
}

struct SelfFinalizer {
    std::vector<std::string> *order;
    event *ev;
};

void finalize_self(int, short, void *arg)
{
    auto *s = static_cast<SelfFinalizer *>(arg);
    s->order->push_back("callback");
    // This only queues the finalizer. The word pushed next would come after "finalizer" if it ran
    // right here.
    EXPECT_EQ(event_finalize(0, s->ev, event_finalizer), 0);
    s->order->push_back("callback returns");
}

void deferred_noop(event_callback *, void *) {}

}  // namespace

TEST_P(LoopTest, FinalizerRunsOnceFromTheLoopAndTheEventTakesNoMore)
{
    std::vector<std::string> order;
    Finalized fin(&order);
    SocketPair sp;
    int marker;
    event *ev = event_new(base, sp.fd[1], QV_READ | QV_PERSIST, noted, &order);
    event_add(ev, nullptr);
    // Swapped after the add to show that the finalizer gets the argument held at that time. The
    // callback would take the marker for a vector, so it must not run any more.
    ev->qvcb_arg = &marker;
    EXPECT_EQ(event_finalize(0, ev, event_finalizer), 0);
    EXPECT_EQ(event_pending(ev, QV_READ, nullptr), 0);
    EXPECT_EQ(event_add(ev, nullptr), -1);
    event_active(ev, QV_READ, 1);  // ignored
    // The one active entry is the queued finalizer; the activation above added nothing.
    EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_ACTIVE), 1);
    // Makes the descriptor readable, so an event still registered on it would put "callback" into
    // the order.
    sp.send_byte(0);
    EXPECT_EQ(event_base_dispatch(base), 1);
    EXPECT_EQ(order, (std::vector<std::string>{"finalizer"}));
    EXPECT_EQ(fin.finalized, (std::vector<const void *>{ev}));
    EXPECT_EQ(fin.arg_seen, &marker);
    EXPECT_EQ(event_del(ev), 0);  // left alone: it is finalizing
    // event_finalize leaves the memory to its caller, and with the event already finalized only
    // that is given back.
    event_mm_free_(ev);
}

TEST_P(LoopTest, FinalizeAndFreeReleasesTheEventAfterItsFinalizer)
{
    std::vector<std::string> order;
    Finalized fin(&order);
    event *ev = event_new(base, -1, 0, noted, &order);
    timeval hour = {3600, 0};
    // Finalizing has to take this timer off as well, or the dispatch below would wait for an hour.
    event_add(ev, &hour);
    EXPECT_EQ(event_finalize_and_free(0, ev, event_finalizer), 0);
    EXPECT_EQ(event_base_dispatch(base), 1);
    EXPECT_EQ(order, (std::vector<std::string>{"finalizer"}));
    // The record is gone: the sanitizer run would report a leak otherwise.
}

TEST_P(LoopTest, FinalizingTheRunningEventWaitsForItsCallback)
{
    std::vector<std::string> order;
    Finalized fin(&order);
    SelfFinalizer s = {&order, nullptr};
    // Set after the record is built, since the event needs the record's address and the record
    // needs the event.
    s.ev = event_new(base, -1, 0, finalize_self, &s);
    event_active(s.ev, QV_TIMEOUT, 1);
    EXPECT_EQ(event_base_dispatch(base), 1);
    EXPECT_EQ(order, (std::vector<std::string>{"callback", "callback returns", "finalizer"}));
    event_mm_free_(s.ev);
}

namespace {

struct Group {
    event_callback deferred;
    event *ev;
    event *timer;
    // An event converts to an event_callback pointer, so one array can hold both kinds.
    event_callback *cbs[3];
    event_base *base;
};

void finalize_group_from_inside(int, short, void *arg)
{
    auto *g = static_cast<Group *>(arg);
    current->order->push_back("callback");
    // Called while g->ev, one of the three, is running its own callback.
    event_callback_finalize_many(g->base, 3, g->cbs, callback_finalizer);
    current->order->push_back("callback returns");
}

}  // namespace

TEST_P(LoopTest, FinalizeManyRunsTheFinalizerOnceOnTheFirstWhenNoneRuns)
{
    std::vector<std::string> order;
    Finalized fin(&order);
    SocketPair sp;
    Group g;
    g.base = base;
    event_deferred_init(&g.deferred, 0, deferred_noop, nullptr);
    g.ev = event_new(base, sp.fd[1], QV_READ | QV_PERSIST, noted, &order);
    g.timer = event_new(base, -1, 0, noted, &order);
    g.cbs[0] = &g.deferred;
    g.cbs[1] = g.ev;
    g.cbs[2] = g.timer;
    event_deferred_schedule(base, &g.deferred);
    event_add(g.ev, nullptr);
    timeval hour = {3600, 0};
    event_add(g.timer, &hour);
    EXPECT_EQ(event_callback_finalize_many(base, 3, g.cbs, callback_finalizer), 0);
    EXPECT_EQ(event_pending(g.ev, QV_READ, nullptr), 0);
    EXPECT_EQ(event_pending(g.timer, QV_TIMEOUT, nullptr), 0);
    // All three were pending before; what is left is the single finalizer, placed on the first
    // entry.
    EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_ACTIVE), 1);
    EXPECT_EQ(event_base_dispatch(base), 1);
    EXPECT_EQ(order, (std::vector<std::string>{"finalizer"}));
    EXPECT_EQ(fin.finalized, (std::vector<const void *>{&g.deferred}));
    // These two were cancelled but got no finalizer, so the usual event_free serves.
    event_free(g.ev);
    event_free(g.timer);
}

TEST_P(LoopTest, FinalizeManyFromInsideOneOfThemRunsAfterItReturns)
{
    std::vector<std::string> order;
    Finalized fin(&order);
    Group g;
    g.base = base;
    event_deferred_init(&g.deferred, 0, deferred_noop, nullptr);
    g.ev = event_new(base, -1, 0, finalize_group_from_inside, &g);
    g.timer = event_new(base, -1, 0, noted, &order);
    g.cbs[0] = &g.deferred;
    g.cbs[1] = g.ev;
    g.cbs[2] = g.timer;
    event_deferred_schedule(base, &g.deferred);
    timeval hour = {3600, 0};
    event_add(g.timer, &hour);
    event_active(g.ev, QV_TIMEOUT, 1);
    EXPECT_EQ(event_base_dispatch(base), 1);
    // The deferred callback was scheduled first, so it ran before the event;
    // the finalizer comes once, after the event's callback.
    EXPECT_EQ(order, (std::vector<std::string>{"callback", "callback returns", "finalizer"}));
    // The finalizer goes to the entry that was running, not to the first of the array as when none
    // runs.
    EXPECT_EQ(fin.finalized, (std::vector<const void *>{g.ev}));
    // Only the finalized event has just its memory released; the timer was merely cancelled.
    event_mm_free_(g.ev);
    event_free(g.timer);
}

TEST_P(LoopTest, FreeingTheBaseRunsQueuedFinalizersUnlessAskedNotTo)
{
    for (bool run : {true, false}) {
        SCOPED_TRACE(run);
        std::vector<std::string> order;
        Finalized fin(&order);
        // On the stack, so nothing has to be freed in the round where the finalizers never run.
        event ev_storage[1];
        event *ev = ev_storage;
        event_assign(ev, base, -1, 0, noted, &order);
        event_callback deferred;
        event_deferred_init(&deferred, 0, deferred_noop, nullptr);
        event_finalize(0, ev, event_finalizer);
        event_callback_finalize(base, 0, &deferred, callback_finalizer);
        if (run)
            event_base_free(base);
        else
            event_base_free_nofinalize(base);
        // One finalizer from the event and one from the deferred callback, or none at all.
        EXPECT_EQ(order.size(), run ? 2u : 0u);
        // The member was just freed; a fresh base serves the second round and whatever uses it
        // after the test.
        base = qvtest::new_base_on(GetParam());
    }
}

namespace {

// A record whose finalizer tears down another one: it cancels that one's
// deferred callback and frees it, as an owner of both would.
struct Teardown {
    event_callback own;  // first, so the finalizer finds the record
    event_base *base;
    event_callback *other;
    int finalized;
};

void cancel_and_free_other(event_callback *cb, void *)
{
    auto *t = reinterpret_cast<Teardown *>(cb);
    // Must come before the delete, or the base's queue would keep a pointer to freed memory.
    event_deferred_cancel(t->base, t->other);
    delete t->other;
    t->other = nullptr;
    ++t->finalized;
}

}  // namespace

TEST_P(LoopTest, FreeingTheBaseSurvivesAFinalizerThatFreesTheNextQueuedCallback)
{
    Teardown t{{}, base, new event_callback, 0};
    event_deferred_init(&t.own, 0, deferred_noop, nullptr);
    event_deferred_init(t.other, 0, deferred_noop, nullptr);
    // Queued first, so its finalizer runs while the other callback is still waiting in the queue.
    event_callback_finalize(base, 0, &t.own, cancel_and_free_other);
    ASSERT_EQ(event_deferred_schedule(base, t.other), 1);  // queued right behind

    // A walk through the queue that had already fetched the next entry would touch the deleted
    // callback here.
    event_base_free(base);
    base = qvtest::new_base_on(GetParam());
    EXPECT_EQ(t.finalized, 1);
    EXPECT_EQ(t.other, nullptr);
}
