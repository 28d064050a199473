// Priorities and dispatch limits on every backend: one queue per pass, the
// exception for internal callbacks, and the limits of one pass.
#include "event-internal.h"
#include "loop_fixture.h"

using qvtest::CallLog;
using qvtest::LoggedEvent;
using qvtest::PassCounter;

namespace {

// Activates each event with the given priority.
void activate_at(event *ev, int priority)
{
    // The priority has to be set first, because an active event refuses a change. Should it fail,
    // the assertion leaves this helper before the event is activated.
    ASSERT_EQ(event_priority_set(ev, priority), 0);
    event_active(ev, QV_TIMEOUT, 1);
}

// Drops the flags and keeps name and pass, so that one comparison checks both the order of the
// calls and where one pass ends.
std::vector<std::pair<std::string, int>> name_and_pass(const CallLog &log)
{
    std::vector<std::pair<std::string, int>> out;
    for (const auto &c : log.calls)
        out.emplace_back(c.name, c.pass);
    return out;
}

using Runs = std::vector<std::pair<std::string, int>>;

}  // namespace

TEST_P(LoopTest, OnePassRunsOnlyTheMostUrgentNonEmptyQueue)
{
    // Comes before the pass counter and the events, since it frees the old base and they belong to
    // the new one.
    rebuild(3);
    PassCounter passes(base);
    CallLog log;
    log.passes = &passes;
    LoggedEvent c(base, &log, "c", -1, 0), b1(base, &log, "b1", -1, 0), b2(base, &log, "b2", -1, 0),
        a(base, &log, "a", -1, 0);
    // Activated from least to most urgent, so the expected order can only come from the
    // priorities. Pass 1 runs queue 0 with a, pass 2 the whole of queue 1 with b1 and b2, pass 3
    // queue 2 with c.
    activate_at(c.ev, 2);
    activate_at(b1.ev, 1);
    activate_at(b2.ev, 1);
    activate_at(a.ev, 0);
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 1);  // all ran, none left
    EXPECT_EQ(name_and_pass(log), (Runs{{"a", 1}, {"b1", 2}, {"b2", 2}, {"c", 3}}));
}

TEST_P(LoopTest, InternalCallbacksLetTheNextPriorityRunInTheSamePass)
{
    rebuild(2);
    PassCounter passes(base);
    CallLog log;
    log.passes = &passes;
    LoggedEvent internal(base, &log, "internal", -1, 0), user(base, &log, "user", -1, 0);
    // Set before the activation, so that the event is already internal when it is counted.
    internal.ev->qvcb_flags |= QVLIST_INTERNAL;
    activate_at(internal.ev, 0);
    activate_at(user.ev, 1);
    // The internal event is left out of the ADDED count but included in the ACTIVE one, hence 1
    // and 2 for the same pair.
    EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_ADDED), 1);
    EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_ACTIVE), 2);
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 1);  // all ran, none left
    // Unlike an ordinary callback at priority 0, the internal one does not use up the pass, so the
    // next queue still runs in pass 1.
    EXPECT_EQ(name_and_pass(log), (Runs{{"internal", 1}, {"user", 1}}));
}

namespace {

struct Escalator {
    CallLog *log;
    event *urgent;
};

void activate_urgent(int, short what, void *arg)
{
    auto *e = static_cast<Escalator *>(arg);
    // Logged by hand, because b1 needs a callback of its own and so is no LoggedEvent.
    e->log->add("b1", what);
    event_active(e->urgent, QV_TIMEOUT, 1);
}

}  // namespace

TEST_P(LoopTest, ActivatingAMoreUrgentCallbackEndsTheRunningQueue)
{
    rebuild(2);
    PassCounter passes(base);
    CallLog log;
    log.passes = &passes;
    LoggedEvent a(base, &log, "a", -1, 0), b2(base, &log, "b2", -1, 0);
    Escalator esc = {&log, a.ev};
    event *b1 = event_new(base, -1, 0, activate_urgent, &esc);
    // Only the priority is set here; the activation comes from inside b1's callback, while queue 1
    // is running.
    event_priority_set(a.ev, 0);
    activate_at(b1, 1);
    activate_at(b2.ev, 1);
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 1);  // all ran, none left
    // b1 makes a active at priority 0, so queue 1 stops with b2 still waiting. Pass 2 takes a, and
    // b2 gets its turn in pass 3.
    EXPECT_EQ(name_and_pass(log), (Runs{{"b1", 1}, {"a", 2}, {"b2", 3}}));
    event_free(b1);
}

namespace {

struct Continuer {
    CallLog *log;
    event_base *base;
};

void continue_loop(int, short what, void *arg)
{
    auto *c = static_cast<Continuer *>(arg);
    c->log->add("a1", what);
    // Asks the loop to start a new pass once this callback returns. The callbacks left in the
    // queue stay active and are not lost.
    EXPECT_EQ(event_base_loop_continue(c->base), 0);
}

void one_callback_per_pass(event_config *cfg)
{
    // No time limit, one callback per pass, counted from priority 0 on.
    event_config_set_max_dispatch_interval(cfg, nullptr, 1, 0);
}

void zero_time_per_pass(event_config *cfg)
{
    // A zero interval is used up as soon as it is looked at. Each pass still runs one callback, so
    // the limit cannot stall the loop; -1 leaves the number of callbacks open.
    timeval none = {0, 0};
    event_config_set_max_dispatch_interval(cfg, &none, -1, 0);
}

void limit_from_priority_one(event_config *cfg)
{
    // The last argument is the first priority that the limit applies to: queue 0 stays unlimited,
    // queue 1 gets one callback per pass.
    event_config_set_max_dispatch_interval(cfg, nullptr, 1, 1);
}

}  // namespace

TEST_P(LoopTest, LoopContinueEndsTheQueueAfterTheRunningCallback)
{
    PassCounter passes(base);
    CallLog log;
    log.passes = &passes;
    Continuer c = {&log, base};
    event *a1 = event_new(base, -1, 0, continue_loop, &c);
    LoggedEvent a2(base, &log, "a2", -1, 0);
    event_active(a1, QV_TIMEOUT, 1);
    event_active(a2.ev, QV_TIMEOUT, 1);
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 1);  // all ran, none left
    // Both share one queue and would run in pass 1 together; the request made in a1 moves a2 to
    // pass 2.
    EXPECT_EQ(name_and_pass(log), (Runs{{"a1", 1}, {"a2", 2}}));
    event_free(a1);
}

TEST_P(LoopTest, DispatchLimitsBoundTheCallbacksOfOnePass)
{
    struct Case {
        const char *what;
        void (*config)(event_config *);
        int priority;
        Runs expected;
    } cases[] = {
        {"one callback", one_callback_per_pass, 0, {{"x", 1}, {"y", 2}, {"z", 3}}},
        {"no time", zero_time_per_pass, 0, {{"x", 1}, {"y", 2}, {"z", 3}}},
        {"unlimited priority", limit_from_priority_one, 0, {{"x", 1}, {"y", 1}, {"z", 1}}},
        {"limited priority", limit_from_priority_one, 1, {{"x", 1}, {"y", 2}, {"z", 3}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh base. The counter and the events are declared inside the loop so
        // that they are gone before the next round frees the base they use.
        rebuild(2, c.config);
        PassCounter passes(base);
        CallLog log;
        log.passes = &passes;
        LoggedEvent x(base, &log, "x", -1, 0), y(base, &log, "y", -1, 0), z(base, &log, "z", -1, 0);
        for (event *ev : {x.ev, y.ev, z.ev})
            activate_at(ev, c.priority);
        EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 1);  // all ran, none left
        EXPECT_EQ(name_and_pass(log), c.expected);
    }
}

TEST_P(LoopTest, PriorityCannotChangeWhileActiveOrOutOfRange)
{
    rebuild(3);
    CallLog log;
    LoggedEvent e(base, &log, "e", -1, 0);
    // A new event gets half the number of priorities, rounded down: 3 / 2 = 1.
    EXPECT_EQ(event_get_priority(e.ev), 1);  // the middle one
    timeval hour = {3600, 0};
    event_add(e.ev, &hour);
    // A pending event may still change, as long as it is not active. With three priorities the
    // valid range is 0 to 2, so 3 and -1 are refused.
    EXPECT_EQ(event_priority_set(e.ev, 2), 0);
    EXPECT_EQ(event_priority_set(e.ev, 3), -1);
    EXPECT_EQ(event_priority_set(e.ev, -1), -1);
    event_active(e.ev, QV_TIMEOUT, 1);
    EXPECT_EQ(event_priority_set(e.ev, 0), -1);
    // The refused calls left the last accepted value in place.
    EXPECT_EQ(event_get_priority(e.ev), 2);
}
