// The clock helpers, the base's clock and wall-clock offset, and the
// encoding of common timeouts.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "event-internal.h"
#include "support/counting_mm.h"
#include "support/log_capture.h"

using qvtest::LogCapture;

// One microsecond over a millisecond counts as a whole one, so a wait never ends early: 1 s and 1
// us is 1001. A full 1000000 us is still taken, one more gives -1. The seconds stop at
// 9223372036854774, where 999999 us rounds up to 1000 ms and the sum is 9223372036854775000, just
// inside int64_t.
TEST(TvToMsec, RoundsPartialMillisecondsUpAndRefusesWhatDoesNotFit)
{
    struct Case {
        timeval tv;
        int64_t msec;
    } cases[] = {
        {{1, 1}, 1001},
        {{0, 1000000}, 1000},
        {{0, 1000001}, -1},
        {{0, 0}, 0},
        {{0, 999}, 1},
        {{9223372036854774, 999999}, 9223372036854775000},
        {{9223372036854775, 0}, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qvutil_tv_to_msec_(&c.tv), c.msec) << c.tv.tv_sec << "." << c.tv.tv_usec;
}

TEST(DateRfc1123, FormatsABrokenDownTimeAndTheCurrentTime)
{
    // tm_year counts from 1900 and tm_mon from 0, so 94 and 10 are November 1994; weekday 0 is
    // Sunday.
    struct tm t = {};
    t.tm_year = 94;
    t.tm_mon = 10;
    t.tm_mday = 6;
    t.tm_wday = 0;
    t.tm_hour = 8;
    t.tm_min = 49;
    t.tm_sec = 37;
    char buf[64];
    EXPECT_EQ(qvutil_date_rfc1123(buf, sizeof(buf), &t), 29);
    EXPECT_STREQ(buf, "Sun, 06 Nov 1994 08:49:37 GMT");

    char small[8];
    // As with snprintf, the return value is the length of the full text and not of what was
    // stored: a result of 29 or less than the buffer size is how a caller knows that nothing was
    // cut.
    EXPECT_EQ(qvutil_date_rfc1123(small, sizeof(small), &t), 29);  // truncated, terminated
    EXPECT_STREQ(small, "Sun, 06");

    // A null time means now, so only the fixed part can be compared: the text is 29 characters
    // long and " GMT" begins at offset 25.
    EXPECT_EQ(qvutil_date_rfc1123(buf, sizeof(buf), nullptr), 29);
    EXPECT_STREQ(buf + 25, " GMT");
}

TEST(DateRfc1123, RefusesWeekdaysAndMonthsOutOfRange)
{
    struct tm base_tm = {};
    base_tm.tm_mday = 1;
    // The first values outside 0 to 6 and 0 to 11 on either side, each with the other field valid,
    // and one row with both far off. The buffer starts with text so that an empty string
    // afterwards shows it was written.
    const struct {
        int wday, mon;
    } bad[] = {{7, 0}, {-1, 0}, {0, 12}, {0, -1}, {1000000, 1000000}};
    for (const auto &b : bad) {
        struct tm t = base_tm;
        t.tm_wday = b.wday;
        t.tm_mon = b.mon;
        char buf[64] = "untouched";
        EXPECT_EQ(qvutil_date_rfc1123(buf, sizeof(buf), &t), -1) << b.wday << " " << b.mon;
        EXPECT_STREQ(buf, "");
    }
}

TEST(MonotonicClock, FallbackNeverGoesBackwards)
{
    qvutil_monotonic_timer *timer = qvutil_monotonic_timer_new();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(qvutil_configure_monotonic_time(timer, QV_MONOT_FALLBACK), 0);
    // -1 means that no system monotonic clock is in use and readings are made from the wall clock.
    EXPECT_EQ(timer->monotonic_clock, -1);

    // A wall clock that steps back by 10 s between two readings.
    timeval first = {1000, 500000};
    // The reading is adjusted in place and the timer remembers it, so the three calls build on
    // each other and their order matters. 990.6 lies 9.9 s behind 1000.5, so 1000.5 is returned
    // and 9.9 s is kept as a correction; 991.0 then becomes 1000.9.
    adjust_monotonic_time(timer, &first);
    timeval stepped = {990, 600000};
    adjust_monotonic_time(timer, &stepped);
    EXPECT_EQ(stepped.tv_sec, 1000);
    EXPECT_EQ(stepped.tv_usec, 500000);
    timeval later = {991, 0};
    adjust_monotonic_time(timer, &later);
    EXPECT_EQ(later.tv_sec, 1000);
    EXPECT_EQ(later.tv_usec, 900000);  // continues from there

    timeval a, b;
    EXPECT_EQ(qvutil_gettime_monotonic(timer, &a), 0);
    EXPECT_EQ(qvutil_gettime_monotonic(timer, &b), 0);
    // Two readings may be equal; the second must just not be smaller.
    EXPECT_FALSE(qvutil_timercmp(&b, &a, <));
    qvutil_monotonic_timer_free(timer);
    qvutil_monotonic_timer_free(nullptr);
}

TEST(MonotonicClock, PreciseAndCoarseClocksAreChosenByFlag)
{
    qvutil_monotonic_timer t = {};
    qvutil_configure_monotonic_time_(&t, 0);
    EXPECT_EQ(t.monotonic_clock, CLOCK_MONOTONIC_COARSE);
    qvutil_configure_monotonic_time_(&t, QV_MONOT_PRECISE);
    EXPECT_EQ(t.monotonic_clock, CLOCK_MONOTONIC);
}

TEST(BaseClock, WallClockOffsetIsKnownFromTheFirstReading)
{
    // A clock that reads about 1 s, as it does right after boot.
    event_base *base = event_base_new();
    timeval wall;
    gettimeofday(&wall, nullptr);
    // Puts the base on the fallback clock with a correction of about minus the present time, so it
    // reads about 1 s. The remembered last reading is zeroed because the fallback never returns
    // less than that. With the clock this low, an update time of zero would look like a sync one
    // second ago, so the never-synced mark is set instead.
    base->monotonic_timer.monotonic_clock = -1;
    base->monotonic_timer.adjust_monotonic_clock = {-wall.tv_sec + 1, 0};
    base->monotonic_timer.last_time = {0, 0};
    base->wall_clock_offset = {0, 0};
    base->wall_clock_offset_updated = kWallClockNeverSynced;
    timeval now;
    ASSERT_EQ(gettime(base, &now), 0);
    EXPECT_LT(now.tv_sec, 3);
    EXPECT_NEAR(static_cast<double>(base->wall_clock_offset.tv_sec),
                static_cast<double>(wall.tv_sec - 1), 2.0);

    // A timer's deadline reads as wall-clock time, not as 1970.
    event *ev = event_new(base, -1, 0, [](int, short, void *) {}, nullptr);
    timeval ten = {10, 0}, deadline;
    event_add(ev, &ten);
    ASSERT_EQ(event_pending(ev, QV_TIMEOUT, &deadline), QV_TIMEOUT);
    EXPECT_NEAR(static_cast<double>(deadline.tv_sec), static_cast<double>(wall.tv_sec + 10), 2.0);
    event_free(ev);
    event_base_free(base);
}

TEST(BaseClock, TimeCacheIsUsedWhileFilled)
{
    event_base *base = event_base_new();
    // Filling the cache by hand makes the time exact: gettime returns it without asking a clock.
    base->time_cache = {42, 7};
    timeval now;
    EXPECT_EQ(gettime(base, &now), 0);
    EXPECT_EQ(now.tv_sec, 42);
    EXPECT_EQ(now.tv_usec, 7);
    timeval wall;
    // The cached wall time is cache plus offset with a carry: 7 + 999999 us is 1000006, which
    // gives one more second and 6 us.
    base->wall_clock_offset = {1000, 999999};
    EXPECT_EQ(event_base_cached_wall_time(base, &wall), 0);
    EXPECT_EQ(wall.tv_sec, 1043);
    EXPECT_EQ(wall.tv_usec, 6);
    EXPECT_EQ(event_base_refresh_time_cache(base), 0);  // not running: left alone
    EXPECT_EQ(base->time_cache.tv_sec, 42);
    event_base_clear_time_cache(base);
    EXPECT_EQ(event_base_monotonic_time(base, nullptr), -1);
    EXPECT_EQ(event_base_monotonic_time(nullptr, &now), -1);
    EXPECT_EQ(event_base_refresh_time_cache(nullptr), -1);
    // Without a base there is no cache to read, yet the call still succeeds, unlike the two above.
    EXPECT_EQ(event_base_cached_wall_time(nullptr, &wall), 0);
    event_base_free(base);
}

TEST(CommonTimeout, OneListPerDurationWithTheEncodingInMicroseconds)
{
    event_base *base = event_base_new();
    timeval d = {2, 500000};
    const timeval *a = event_base_init_common_timeout(base, &d);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(event_base_init_common_timeout(base, &d), a);
    EXPECT_EQ(a->tv_sec, 2);
    // The low 20 bits hold the microseconds, which fit because 999999 is below 2^20; the list's
    // index sits above them from bit 20, and 0x50000000 marks the value as a common timeout. This
    // is list 0, so no index bits show. The next duration gets index 1, hence 1 << 20 further
    // down.
    EXPECT_EQ(a->tv_usec, 500000 | 0x50000000);
    timeval unnormalized = {0, 2500000};
    EXPECT_EQ(event_base_init_common_timeout(base, &unnormalized), a);
    EXPECT_EQ(event_base_init_common_timeout(base, a), a);  // its own value finds it too
    EXPECT_TRUE(is_common_timeout(a, base));
    // The same duration as a plain timeval has no mark in tv_usec, so an event added with it does
    // not join the list.
    EXPECT_FALSE(is_common_timeout(&d, base));

    timeval other = {1, 0};
    const timeval *b = event_base_init_common_timeout(base, &other);
    EXPECT_EQ(b->tv_usec, 0x50000000 | (1 << 20));
    EXPECT_FALSE(is_same_common_timeout(a, b));
    event_base_free(base);
}

TEST(CommonTimeout, At256DurationsTheNextIsRefused)
{
    event_base *base = event_base_new();
    // Each pass uses a new duration, 1 to 256 us, since a repeated one would find the existing
    // list and use up no slot. Indexes 0 to 255 fill the eight bits between the microseconds and
    // the mark.
    for (int i = 0; i < 256; ++i) {
        timeval d = {0, i + 1};
        ASSERT_NE(event_base_init_common_timeout(base, &d), nullptr) << i;
    }
    EXPECT_EQ(base->n_common_timeouts_allocated, 256);
    LogCapture cap;
    timeval d = {5, 0};
    EXPECT_EQ(event_base_init_common_timeout(base, &d), nullptr);
    EXPECT_TRUE(cap.contains(QV_LOG_WARN,
                             "event_base_init_common_timeout: Too many common timeouts already in "
                             "use; we only support 256 per event_base"));
    event_base_free(base);
}

TEST(CommonTimeout, MovingAnEventToAnOrdinaryTimeoutFailsCleanlyWithoutMemory)
{
    event_base *base = event_base_new();
    timeval d = {10, 0};
    const timeval *common = event_base_init_common_timeout(base, &d);
    event *moved = event_new(base, -1, 0, [](int, short, void *) {}, nullptr);
    ASSERT_EQ(event_add(moved, common), 0);
    // The list's timer and seven more fill the heap's first eight slots.
    std::vector<event *> fillers;
    // These use the plain duration d and so go into the heap one by one, while the moved event
    // waits in the list, which takes a single heap slot for its own timer.
    for (int i = 0; i < 7; ++i) {
        fillers.push_back(event_new(base, -1, 0, [](int, short, void *) {}, nullptr));
        ASSERT_EQ(event_add(fillers.back(), &d), 0);
    }
    ASSERT_EQ(base->timeheap.count(), 8u);
    {
        // Leaving the list means taking a ninth heap slot, so the heap has to grow and that
        // allocation fails. The scope ends before the second event_add, which needs working memory
        // to succeed.
        qvtest::CountingMemory mm;
        mm.fail_at(1, true);
        EXPECT_EQ(event_add(moved, &d), -1);
    }
    EXPECT_TRUE(is_common_timeout(&moved->qv_timeout, base));  // left where it was
    event_base_check_integrity(base);
    EXPECT_EQ(event_add(moved, &d), 0);
    event_base_check_integrity(base);
    event_free(moved);
    for (event *ev : fillers)
        event_free(ev);
    event_base_free(base);
}

TEST(Sleep, SleepsForTheGivenTimeAndNotForNull)
{
    timeval before, after;
    gettimeofday(&before, nullptr);
    qvutil_usleep_(nullptr);
    timeval two_ms = {0, 2000};
    qvutil_usleep_(&two_ms);
    gettimeofday(&after, nullptr);
    timeval elapsed;
    qvutil_timersub(&after, &before, &elapsed);
    // Only a lower bound is checked, because a sleep may run over. The seconds are looked at as
    // well since tv_usec starts again from 0 at each full second.
    EXPECT_TRUE(elapsed.tv_sec > 0 || elapsed.tv_usec >= 2000);
}
