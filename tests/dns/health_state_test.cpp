// Nameservers going down and coming back, and the probe schedule.
#include <sys/stat.h>

#include <cerrno>

#include "health_fixture.h"

namespace qvtest {
namespace {

using HealthState = HealthFixture;

// Each transition is requested twice in a row; the repeat must leave the log, the count of good
// servers and probe_failures as the first call set them.
TEST_F(HealthState, TransitionsCountGoodServersAndHappenOnce)
{
    make_base(0, {});
    ScriptedResponder ra, rb;
    nameserver *a = add(ra);
    nameserver *b = add(rb);
    ASSERT_EQ(base->global_good_nameservers, 2);

    fail(a);
    fail(a);
    EXPECT_EQ(log.count(failed_line(ra, "request timed out.")), 1);
    EXPECT_EQ(log.count("All nameservers have failed"), 0);
    EXPECT_EQ(base->global_good_nameservers, 1);
    EXPECT_EQ(a->up, 0);
    EXPECT_EQ(a->probe_failures, 1);

    // With a already down, this takes the good count from 1 to 0, the point at which the line
    // about all nameservers appears.
    fail(b, "Bad response 5 (refused)");
    EXPECT_EQ(log.count(failed_line(rb, "Bad response 5 (refused)")), 1);
    EXPECT_EQ(log.count("All nameservers have failed"), 1);
    EXPECT_EQ(base->global_good_nameservers, 0);

    // Planted by hand, since no lookup runs here: the zero expected below then shows that
    // nameserver_up resets it.
    a->timeouts_in_row = 2;
    {
        // nameserver_up is called directly, so the lock that fail takes for itself has to be taken
        // here.
        qv::LockGuard guard(base->lock);
        nameserver_up(a);
        nameserver_up(a);
    }
    EXPECT_EQ(log.count(back_up_line(ra)), 1);
    EXPECT_EQ(a->up, 1);
    EXPECT_EQ(a->probe_failures, 0);
    EXPECT_EQ(a->timeouts_in_row, 0);
    EXPECT_EQ(armed_probe_delay(a), -1);
    EXPECT_EQ(base->global_good_nameservers, 1);
    for (const auto &line : log.lines)
        EXPECT_FALSE(line.first) << line.second;
}

struct ScheduleCase {
    const char *what;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<double> delays;  // after the failure, then after each failed probe
};

// Calls the failure functions directly, so no delay is waited out. By default each delay is three
// times the one before: 10, 30, 90 and so on to 2430, where 7290 is cut to 3600.
TEST_F(HealthState, EachFailedProbeWaitsLongerUpToTheLimit)
{
    const ScheduleCase cases[] = {
        {"defaults", {}, {10, 30, 90, 270, 810, 2430, 3600, 3600}},
        {"max-probe-timeout 60", {{"max-probe-timeout:", "60"}}, {10, 30, 60, 60}},
        {"half a second doubled",
         {{"initial-probe-timeout:", "0.5"}, {"probe-backoff-factor:", "2"}},
         {0.5, 1, 2, 4}},
    };
    for (const ScheduleCase &c : cases) {
        SCOPED_TRACE(c.what);
        make_base(0, c.options);
        ScriptedResponder r;
        nameserver *ns = add(r);
        fail(ns);
        for (size_t i = 0; i < c.delays.size(); i++) {
            SCOPED_TRACE(i);
            // Round 0 checks the delay armed by fail itself; each later round adds one failed
            // probe, hence i + 1 failures, which keep counting once the delay has reached its
            // limit.
            if (i > 0) {
                qv::LockGuard guard(base->lock);
                nameserver_probe_failed(ns);
            }
            // The tolerance covers the time that passes between arming the timer and reading it.
            EXPECT_NEAR(armed_probe_delay(ns), c.delays[i], 0.1);
            EXPECT_EQ(ns->probe_failures, static_cast<int>(i) + 1);
        }
        // The log is not cleared between cases, so this covers the earlier ones as well.
        EXPECT_EQ(log.count("Error from corvane when adding timer event"), 0);
        qvdns_base_destroy(base, 0);
        // Keeps TearDown from destroying the last case's base again.
        base = nullptr;
    }
}

// want is first times backoff to the power of steps, cut to limit seconds: 0.5 x 3^1 gives {1,
// 500000}, and 0.7 x 3^2 = 6.3 with limit 2 gives {2, 0}.
struct DelayCase {
    const char *first;
    int backoff, limit, steps;
    timeval want;
};

TEST_F(HealthState, ProbeDelayIsAlwaysANormalisedTimeValue)
{
    const DelayCase cases[] = {
        {"0.5", 2, 3600, 1, {1, 0}},  // a carry of exactly one second
        {"0.5", 3, 3600, 1, {1, 500000}},
        {"0.5", 2, 3600, 3, {4, 0}},
        {"0.25", 4, 3600, 2, {4, 0}},
        {"10", 3, 60, 2, {60, 0}},
        {"0.7", 3, 2, 2, {2, 0}},  // the cap drops the microseconds
        {"10", 3, 3600, 0, {10, 0}},
    };
    // One base serves all cases, because each case sets all three values the delay is worked out
    // from.
    make_base(0, {});
    for (const DelayCase &c : cases) {
        SCOPED_TRACE(std::string(c.first) + " x" + std::to_string(c.backoff) + "^" +
                     std::to_string(c.steps));
        ASSERT_EQ(qvdns_base_set_option(base, "initial-probe-timeout:", c.first), 0);
        base->probe_backoff = c.backoff;
        base->probe_delay_max = c.limit;
        const timeval got = nameserver_probe_delay(base, c.steps);
        // Seconds and microseconds are compared apart, so {0, 1000000} would not pass for {1, 0}.
        EXPECT_EQ(got.tv_sec, c.want.tv_sec);
        EXPECT_EQ(got.tv_usec, c.want.tv_usec);
    }
}

}  // namespace
}  // namespace qvtest
