// Looking into a base: the dump's lines, visiting, and the counters with
// their highest values.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "event-internal.h"

namespace {

void noop(int, short, void *) {}

std::string dump(event_base *base)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    event_base_dump(base, f);
    fclose(f);
    std::string s(text, len);
    free(text);
    return s;
}

std::string ptr(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

class IntrospectTest : public testing::Test {
protected:
    void SetUp() override
    {
        base = event_base_new();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    }
    void TearDown() override
    {
        event_base_free(base);
        close(fds[0]);
        close(fds[1]);
    }
    event_base *base = nullptr;
    int fds[2] = {-1, -1};
};

}  // namespace

TEST_F(IntrospectTest, DumpListsInsertedAndTimedEventsThenActiveOnes)
{
    event *reader = event_new(base, fds[0], QV_READ | QV_PERSIST, noop, nullptr);
    event *timer = event_new(base, -1, 0, noop, nullptr);
    event *active = event_new(base, -1, QV_WRITE, noop, nullptr);
    event *later = event_new(base, 7, QV_SIGNAL, noop, nullptr);
    event_add(reader, nullptr);
    timeval hour = {3600, 0};
    event_add(timer, &hour);
    event_active(active, QV_WRITE | QV_TIMEOUT, 1);
    event_active_later(later, QV_SIGNAL);
    later->qvcb_flags |= QVLIST_INTERNAL;  // shown as such; not counted below

    timeval deadline;
    event_pending(timer, QV_TIMEOUT, &deadline);
    char timeout[64];
    snprintf(timeout, sizeof(timeout), " Timeout=%ld.%06d", static_cast<long>(deadline.tv_sec),
             static_cast<int>(deadline.tv_usec));
    // "fd " keeps its blank before the number: "[fd  5]".
    std::string expected = "Inserted events:\n"
                           "  " + ptr(reader) + " [fd  " + std::to_string(fds[0]) + "] Read Persist\n"
                           "  " + ptr(timer) + " [fd  -1]" + timeout + "\n"
                           "Active events:\n"
                           "  " + ptr(active) + " [fd  -1, priority=0] Write Timeout active\n";
    EXPECT_EQ(dump(base), expected);

    // The active-later one shows only once a step above reaches it.
    event_add(later, &hour);
    std::string d = dump(base);
    EXPECT_NE(d.find("  " + ptr(later) + " [sig 7] Signal Internal Timeout="), std::string::npos) << d;
    EXPECT_NE(d.find("  " + ptr(later) + " [sig 7, priority=0] Signal active [Internal] [NextTime]\n"),
              std::string::npos)
        << d;

    for (event *ev : {reader, timer, active, later})
        event_free(ev);
}

namespace {

int count_and_stop_at(const event_base *, const event *, void *arg)
{
    int *n = static_cast<int *>(arg);
    return ++n[0] == n[1] ? 7 : 0;
}

}  // namespace

TEST_F(IntrospectTest, VisitReachesEveryEventOnceAndStopsWhereTheVisitorSays)
{
    event *reader = event_new(base, fds[0], QV_READ, noop, nullptr);
    event *timed_reader = event_new(base, fds[1], QV_READ, noop, nullptr);
    event *timer = event_new(base, -1, 0, noop, nullptr);
    event *common = event_new(base, -1, 0, noop, nullptr);
    event *active = event_new(base, -1, 0, noop, nullptr);
    timeval hour = {3600, 0};
    event_add(reader, nullptr);
    event_add(timed_reader, &hour);
    event_add(timer, &hour);
    event_add(common, event_base_init_common_timeout(base, &hour));
    event_active(active, QV_TIMEOUT, 1);
    event_active(reader, QV_READ, 1);  // inserted and active: visited once

    // Five events and the common-timeout list's own timer.
    int n[2] = {0, 0};
    EXPECT_EQ(event_base_visit_events(base, count_and_stop_at, n), 0);
    EXPECT_EQ(n[0], 6);
    int m[2] = {0, 2};
    EXPECT_EQ(event_base_visit_events(base, count_and_stop_at, m), 7);
    EXPECT_EQ(m[0], 2);
    EXPECT_EQ(event_base_visit_events(base, nullptr, nullptr), -1);
    EXPECT_EQ(event_base_visit_events(nullptr, count_and_stop_at, m), -1);
    for (event *ev : {reader, timed_reader, timer, common, active})
        event_free(ev);
}

// A direction on no descriptor can never fire, yet it is counted as
// added and keeps the loop from ending: the dump and the visitor must show
// what holds the loop, and freeing the base must let go of it.
TEST_F(IntrospectTest, EventsOnNoDescriptorAreDumpedVisitedAndDeleted)
{
    // Embedded, as in a stream record: it outlives the base.
    event idle;
    event_assign(&idle, base, -1, QV_READ | QV_PERSIST, noop, nullptr);
    event *timed = event_new(base, -1, QV_WRITE, noop, nullptr);
    timeval hour = {3600, 0};
    event_add(&idle, nullptr);
    event_add(timed, &hour);
    // Each queue an event is on counts: the timed one is inserted and timed.
    EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_ADDED), 3);
    const std::string d = dump(base);
    EXPECT_NE(d.find("  " + ptr(&idle) + " [fd  -1] Read Persist\n"), std::string::npos) << d;
    EXPECT_NE(d.find("  " + ptr(timed) + " [fd  -1] Write Timeout="), std::string::npos) << d;
    int n[2] = {0, 0};
    event_base_visit_events(base, count_and_stop_at, n);
    EXPECT_EQ(n[0], 2);
    event_base_check_integrity(base);

    event_del(timed);
    EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_ADDED), 1);
    EXPECT_EQ(dump(base).find(ptr(timed)), std::string::npos);
    event_free(timed);

    event_base_free(base);
    base = event_base_new();
    EXPECT_FALSE(idle.qvcb_flags & QVLIST_INSERTED);
}

TEST_F(IntrospectTest, CountersAndTheirHighestValues)
{
    event *a = event_new(base, fds[0], QV_READ, noop, nullptr);
    event *b = event_new(base, -1, 0, noop, nullptr);
    timeval hour = {3600, 0};
    event_add(a, &hour);  // inserted and timed: two
    event_active(b, QV_TIMEOUT, 1);
    event_base_add_virtual(base);
    EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_ADDED), 3);
    EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_ACTIVE), 1);
    EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_VIRTUAL), 1);
    EXPECT_EQ(event_base_get_num_events(base, 7), 5);
    EXPECT_EQ(event_base_get_num_events(base, 0), 0);

    event_del(a);
    event_del(b);
    event_base_del_virtual_(base);
    EXPECT_EQ(event_base_get_num_events(base, 7), 0);
    EXPECT_EQ(event_base_get_max_events(base, EVENT_BASE_COUNT_ADDED, 0), 3);
    EXPECT_EQ(event_base_get_max_events(base, 7, 1), 5);
    EXPECT_EQ(event_base_get_max_events(base, 7, 0), 0);  // cleared
    event_active(b, QV_TIMEOUT, 1);
    EXPECT_EQ(event_base_get_max_events(base, EVENT_BASE_COUNT_ACTIVE, 0), 1);
    event_free(a);
    event_free(b);
}
