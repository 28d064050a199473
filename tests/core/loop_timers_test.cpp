// Timers on every backend: order, persistence without catch-up, re-adding,
// and common timeouts.
#include <unistd.h>

#include <limits>

#include "event-internal.h"
#include "loop_fixture.h"
#include "support/log_capture.h"

using qvtest::CallLog;
using qvtest::LoggedEvent;
using qvtest::PassCounter;
using qvtest::SocketPair;

namespace {

// Splits milliseconds into whole seconds and the remaining microseconds: 1500 becomes {1, 500000},
// which keeps tv_usec below one million.
timeval ms(long n)
{
    return {n / 1000, (n % 1000) * 1000};
}

// Blocks the whole thread, so the loop cannot run meanwhile and deadlines pass unserved.
void sleep_ms(long n)
{
    usleep(static_cast<useconds_t>(n * 1000));
}

timeval monotonic_now(event_base *base)
{
    timeval tv;
    EXPECT_EQ(event_base_monotonic_time(base, &tv), 0);
    return tv;
}

// Deadlines on a common timeout carry marker bits in tv_usec above the microseconds. The mask
// drops them, so the results can be compared and subtracted as plain times.
long long usec_of(const timeval &tv)
{
    return tv.tv_sec * 1000000LL + (tv.tv_usec & COMMON_TIMEOUT_MICROSECONDS_MASK);
}

}  // namespace

// The timers are added as 30, 10, 20, so neither insertion order nor its reverse would give the
// expected log.
TEST_P(LoopTest, TimersExpireInDeadlineOrder)
{
    CallLog log;
    LoggedEvent t30(base, &log, "30", -1, 0), t10(base, &log, "10", -1, 0),
        t20(base, &log, "20", -1, 0);
    timeval d30 = ms(30), d10 = ms(10), d20 = ms(20);
    event_add(t30.ev, &d30);
    event_add(t10.ev, &d10);
    event_add(t20.ev, &d20);
    // None of the timers persists, so the base runs out of events after the third one and dispatch
    // returns 1.
    EXPECT_EQ(event_base_dispatch(base), 1);
    EXPECT_EQ(log.names(), (std::vector<std::string>{"10", "20", "30"}));
    for (const auto &c : log.calls)
        EXPECT_EQ(c.what, QV_TIMEOUT);
}

namespace {

// Handed to add_both through its void pointer, so it has to live until the dispatch returns.
struct TwoTimers {
    event *a;
    event *b;
};

// Runs with the time cached, so both deadlines are equal.
void add_both(int, short, void *arg)
{
    auto *t = static_cast<TwoTimers *>(arg);
    timeval d = ms(3);
    event_add(t->a, &d);
    event_add(t->b, &d);
}

}  // namespace

TEST_P(LoopTest, EqualDeadlinesExpireInOneStep)
{
    CallLog log;
    PassCounter passes(base);
    log.passes = &passes;
    LoggedEvent a(base, &log, "a", -1, 0), b(base, &log, "b", -1, 0);
    TwoTimers t = {a.ev, b.ev};
    // The two timers are added from inside a callback because calls made outside the loop could
    // each read the clock anew and get slightly different deadlines.
    ASSERT_EQ(event_base_once(base, -1, QV_TIMEOUT, add_both, &t, nullptr), 0);
    EXPECT_EQ(event_base_dispatch(base), 1);
    // Stops the test here if a call is missing, since the checks below index both entries.
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(a.ev->qv_timeout.tv_sec, b.ev->qv_timeout.tv_sec);
    EXPECT_EQ(a.ev->qv_timeout.tv_usec, b.ev->qv_timeout.tv_usec);
    EXPECT_EQ(log.calls[0].pass, log.calls[1].pass);
}

// An event without a descriptor or signal lives only among the timers: it counts as added, yet
// never gets the INSERTED flag.
TEST_P(LoopTest, TimerOnlyEventIsTimedButNotInserted)
{
    CallLog log;
    LoggedEvent t(base, &log, "t", -1, 0);
    timeval d = ms(50000);
    ASSERT_EQ(event_add(t.ev, &d), 0);
    EXPECT_FALSE(t.ev->qvcb_flags & QVLIST_INSERTED);
    EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_ADDED), 1);

    timeval deadline, now;
    // Asks about reading too, and the answer must still name the timeout alone. The deadline comes
    // back in wall-clock time, which is why it is compared with gettimeofday.
    EXPECT_EQ(event_pending(t.ev, QV_TIMEOUT | QV_READ, &deadline), QV_TIMEOUT);
    gettimeofday(&now, nullptr);
    // A wall-clock deadline about 50 s ahead (generously bounded).
    EXPECT_GT(deadline.tv_sec, now.tv_sec + 40);
    EXPECT_LT(deadline.tv_sec, now.tv_sec + 60);
    event_base_check_integrity(base);
}

// Adding the current time to the largest time_t would overflow, so the deadline has to be limited
// in some way and still lie ahead.
TEST_P(LoopTest, LongestPossibleTimeoutStaysInTheFuture)
{
    CallLog log;
    LoggedEvent t(base, &log, "t", -1, QV_PERSIST);
    timeval forever = {std::numeric_limits<time_t>::max(), 999999};
    ASSERT_EQ(event_add(t.ev, &forever), 0);
    timeval deadline, now;
    ASSERT_EQ(event_pending(t.ev, QV_TIMEOUT, &deadline), QV_TIMEOUT);
    gettimeofday(&now, nullptr);
    // A deadline wrapped into the past would make the loop below spin.
    ASSERT_GT(deadline.tv_sec, now.tv_sec);
    event_base_loop(base, QVLOOP_NONBLOCK);
    EXPECT_TRUE(log.calls.empty());

    // Fired by hand, the persistent event is re-armed as far ahead.
    event_active(t.ev, QV_TIMEOUT, 1);
    // The first run serves the hand-made activation and re-arms the timer. The second would log
    // another "t" if the new deadline had wrapped into the past.
    event_base_loop(base, QVLOOP_NONBLOCK);
    event_base_loop(base, QVLOOP_NONBLOCK);
    EXPECT_EQ(log.names(), std::vector<std::string>{"t"});
    event_base_check_integrity(base);
}

TEST_P(LoopTest, PersistentTimerKeepsItsRhythmWhenOnTime)
{
    CallLog log;
    LoggedEvent t(base, &log, "t", -1, QV_PERSIST);
    timeval d = ms(50);
    event_add(t.ev, &d);
    // Copied before the loop runs, because re-arming overwrites the event's own deadline.
    timeval first = t.ev->qv_timeout;
    EXPECT_EQ(event_base_loop(base, QVLOOP_ONCE), 0);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].what, QV_TIMEOUT);
    EXPECT_EQ(event_pending(t.ev, QV_TIMEOUT, nullptr), QV_TIMEOUT);
    long long next = usec_of(t.ev->qv_timeout);
    // Due again one interval after the deadline that fired, unless the loop
    // was a whole interval late.
    if (usec_of(monotonic_now(base)) < usec_of(first) + 50000) {
        // A timer due at T that runs at T + 1 ms is next due at T + 50 ms, not T + 51 ms, so small
        // delays do not add up.
        EXPECT_EQ(next, usec_of(first) + 50000);
    }
}

TEST_P(LoopTest, PersistentTimerDoesNotCatchUpMissedDeadlines)
{
    CallLog log;
    LoggedEvent t(base, &log, "t", -1, QV_PERSIST);
    timeval d = ms(10);
    event_add(t.ev, &d);
    sleep_ms(200);  // twenty deadlines go by unserved
    EXPECT_EQ(event_base_loop(base, QVLOOP_ONCE), 0);
    // One run stands for all the missed deadlines.
    EXPECT_EQ(log.calls.size(), 1u);
    // The next deadline is an interval after the run, not the long past
    // deadline an interval after the first one (180 ms ago).
    EXPECT_GT(usec_of(t.ev->qv_timeout), usec_of(monotonic_now(base)) - 100000);
    // The new deadline is about 10 ms after the last run, so a pass made right away finds nothing
    // due.
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 0);
    EXPECT_EQ(log.calls.size(), 1u);
}

namespace {

struct Readd {
    event *target;
    long delay_ms;
};

// Adds the target again from another event's callback. When the target has expired in the same
// step and is still waiting for its turn, this must cancel that run and leave only the new
// deadline.
void readd_target(int, short, void *arg)
{
    auto *r = static_cast<Readd *>(arg);
    timeval d = ms(r->delay_ms);
    event_add(r->target, &d);
}

}  // namespace

// Event a pushes b an hour ahead after b has already expired but before its callback has run.
TEST_P(LoopTest, ReaddingAFiredTimerDropsItsStaleExpiry)
{
    CallLog log;
    LoggedEvent b(base, &log, "b", -1, 0);
    Readd r = {b.ev, 3600 * 1000};
    event *a = event_new(base, -1, 0, readd_target, &r);
    // The earlier deadline puts a ahead of b in the queue; the other way round, b would run before
    // it could be re-added.
    timeval da = ms(1), db = ms(2);
    event_add(a, &da);
    event_add(b.ev, &db);
    sleep_ms(10);  // both expire in the same step; a runs first
    EXPECT_EQ(event_base_loop(base, QVLOOP_ONCE), 0);
    // The old expiry is gone: b did not run, is no longer active and waits for its new deadline.
    EXPECT_TRUE(log.calls.empty());
    EXPECT_EQ(event_pending(b.ev, QV_TIMEOUT, nullptr), QV_TIMEOUT);
    EXPECT_FALSE(b.ev->qvcb_flags & QVLIST_ACTIVE);
    event_base_check_integrity(base);
    event_free(a);
}

// The same race with an event that also watches a descriptor. Re-adding must bring back both the
// read interest and the timer, and the byte sent later proves that the backend really reports the
// descriptor.
TEST_P(LoopTest, ReaddingAFiredIoEventKeepsWatchingItsDescriptor)
{
    SocketPair sp;
    CallLog log;
    LoggedEvent b(base, &log, "b", sp.fd[1], QV_READ);
    Readd r = {b.ev, 3600 * 1000};
    event *a = event_new(base, -1, 0, readd_target, &r);
    timeval da = ms(1), db = ms(2);
    event_add(a, &da);
    event_add(b.ev, &db);
    sleep_ms(10);
    EXPECT_EQ(event_base_loop(base, QVLOOP_ONCE), 0);
    EXPECT_TRUE(log.calls.empty());
    EXPECT_EQ(event_pending(b.ev, QV_READ | QV_TIMEOUT, nullptr), QV_READ | QV_TIMEOUT);
    event_base_check_integrity(base);

    sp.send_byte(0);
    timeval guard = ms(2000);  // ends the run should the byte go unnoticed
    event_base_loopexit(base, &guard);
    EXPECT_EQ(event_base_loop(base, QVLOOP_ONCE), 0);
    ASSERT_EQ(log.calls.size(), 1u);
    // Only the read is reported, as the new timer still has an hour to go.
    EXPECT_EQ(log.calls[0].what, QV_READ);
    event_free(a);
}

TEST_P(LoopTest, AddingAnAddedEventOnlyMovesItsDeadline)
{
    SocketPair sp;
    CallLog log;
    LoggedEvent e(base, &log, "e", sp.fd[1], QV_READ);
    timeval hour = ms(3600 * 1000), two = ms(7200 * 1000);
    event_add(e.ev, &hour);
    timeval first = e.ev->qv_timeout;
    event_add(e.ev, &two);
    // The deadline should move by about 3600 s; asking for more than 3000 s leaves room for the
    // time between the two calls.
    EXPECT_GT(usec_of(e.ev->qv_timeout), usec_of(first) + 3000000000LL);
    // The event counts once for its descriptor and once for its timer. A second add that
    // registered either again would raise the number.
    EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_ADDED), 2);
    event_base_check_integrity(base);
}

TEST_P(LoopTest, RemovingTheTimerLeavesTheEventAdded)
{
    SocketPair sp;
    CallLog log;
    LoggedEvent e(base, &log, "e", sp.fd[1], QV_READ | QV_PERSIST);
    timeval d = ms(5);
    event_add(e.ev, &d);
    // Takes away the 5 ms timer but not the read interest.
    EXPECT_EQ(event_remove_timer(e.ev), 0);
    EXPECT_EQ(event_pending(e.ev, QV_READ | QV_TIMEOUT, nullptr), QV_READ);
    // The stored interval must be cleared as well, or a persistent event would get its timer back
    // the next time it ran.
    EXPECT_FALSE(qvutil_timerisset(&e.ev->qv_io_timeout));
    // Waits past the removed deadline, so a timer left behind would show up in the next pass.
    sleep_ms(10);
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 0);
    EXPECT_TRUE(log.calls.empty());
}

namespace {

// The duration is the pointer that event_base_init_common_timeout returned, not a copy of the
// plain 3 ms, and evs gives the order of adding.
struct CommonAdder {
    const timeval *duration;
    event *evs[3];
};

// All three adds share one cached time, so the deadlines tie and only the position in the list can
// decide the order.
void add_on_common_timeout(int, short, void *arg)
{
    auto *c = static_cast<CommonAdder *>(arg);
    for (event *ev : c->evs)
        event_add(ev, c->duration);
}

}  // namespace

TEST_P(LoopTest, CommonTimeoutEventsExpireInInsertionOrderOnOneHeapEntry)
{
    CallLog log;
    LoggedEvent a(base, &log, "a", -1, 0), b(base, &log, "b", -1, 0), c(base, &log, "c", -1, 0);
    timeval d = ms(3);
    CommonAdder adder = {event_base_init_common_timeout(base, &d), {a.ev, b.ev, c.ev}};
    ASSERT_NE(adder.duration, nullptr);
    event_add(a.ev, adder.duration);
    // Gives a an earlier deadline than b and c.
    sleep_ms(1);
    event_add(b.ev, adder.duration);
    event_add(c.ev, adder.duration);
    // Three timers are pending, but the heap holds a single entry that stands for the whole list.
    EXPECT_EQ(base->timeheap.count(), 1u);
    event_base_check_integrity(base);
    EXPECT_EQ(event_base_dispatch(base), 1);
    EXPECT_EQ(log.names(), (std::vector<std::string>{"a", "b", "c"}));
    for (const auto &call : log.calls)
        EXPECT_EQ(call.what, QV_TIMEOUT);

    // Added in one callback (one cached time): equal deadlines, list order.
    log.calls.clear();
    // Swaps the outer two and leaves b in the middle, so the second round must log c, b, a. An
    // order left over from the first round would fail.
    adder.evs[0] = c.ev;
    adder.evs[2] = a.ev;
    ASSERT_EQ(event_base_once(base, -1, QV_TIMEOUT, add_on_common_timeout, &adder, nullptr), 0);
    EXPECT_EQ(event_base_dispatch(base), 1);
    EXPECT_EQ(log.names(), (std::vector<std::string>{"c", "b", "a"}));
}

TEST_P(LoopTest, PersistentEventOnCommonTimeoutStaysOnItsList)
{
    CallLog log;
    LoggedEvent t(base, &log, "t", -1, QV_PERSIST);
    timeval d = ms(2);
    const timeval *ct = event_base_init_common_timeout(base, &d);
    event_add(t.ev, ct);
    // Each run waits for one expiry and serves it, after which the event is re-armed for the next
    // run.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(event_base_loop(base, QVLOOP_ONCE), 0);
    EXPECT_EQ(log.calls.size(), 3u);
    // Re-arming computes a new deadline and has to keep the marker bits in it; without them the
    // event would no longer be recognised as being on the common list.
    EXPECT_TRUE(is_common_timeout(&t.ev->qv_timeout, base));
    event_base_check_integrity(base);
}
