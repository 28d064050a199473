// The monotonic clock and the time helpers shared by the loop, the backends
// and HTTP.
#include <time.h>

#include "mm-internal.h"
#include "time-internal.h"

// ---- The monotonic clock --------------------------------------------------

int qvutil_configure_monotonic_time_(qvutil_monotonic_timer *timer, int flags)
{
    const bool precise = flags & QV_MONOT_PRECISE;
    const bool fallback = flags & QV_MONOT_FALLBACK;
    timespec ts;
    // The coarse clock costs no more than a memory read and is precise to a
    // tick, which is all that timeouts of milliseconds need.
    if (!precise && !fallback && clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0) {
        timer->monotonic_clock = CLOCK_MONOTONIC_COARSE;
        return 0;
    }
    if (!fallback && clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
        timer->monotonic_clock = CLOCK_MONOTONIC;
        return 0;
    }
    timer->monotonic_clock = -1;
    return 0;
}

void adjust_monotonic_time(qvutil_monotonic_timer *timer, timeval *tv)
{
    qvutil_timeradd(tv, &timer->adjust_monotonic_clock, tv);
    if (qvutil_timercmp(tv, &timer->last_time, <)) {
        // The wall clock went back: absorb the step into the adjustment.
        timeval back;
        qvutil_timersub(&timer->last_time, tv, &back);
        qvutil_timeradd(&timer->adjust_monotonic_clock, &back, &timer->adjust_monotonic_clock);
        *tv = timer->last_time;
    }
    timer->last_time = *tv;
}

int qvutil_gettime_monotonic_(qvutil_monotonic_timer *timer, timeval *tp)
{
    if (timer->monotonic_clock < 0) {
        if (gettimeofday(tp, nullptr) < 0)
            return -1;
        adjust_monotonic_time(timer, tp);
        return 0;
    }
    timespec ts;
    if (clock_gettime(timer->monotonic_clock, &ts) == -1)
        return -1;
    tp->tv_sec = ts.tv_sec;
    tp->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

extern "C" qvutil_monotonic_timer *qvutil_monotonic_timer_new(void)
{
    return mm_calloc_record<qvutil_monotonic_timer>();
}

extern "C" void qvutil_monotonic_timer_free(qvutil_monotonic_timer *timer)
{
    event_mm_free_(timer);
}

extern "C" int qvutil_configure_monotonic_time(qvutil_monotonic_timer *timer, int flags)
{
    return qvutil_configure_monotonic_time_(timer, flags);
}

extern "C" int qvutil_gettime_monotonic(qvutil_monotonic_timer *timer, timeval *tp)
{
    return qvutil_gettime_monotonic_(timer, tp);
}

// ---- Helpers --------------------------------------------------------------

int64_t qvutil_tv_to_msec_(const timeval *tv)
{
    // The largest seconds whose thousandfold still fits after adding 999.
    constexpr int64_t kMaxSeconds = (INT64_MAX - 999) / 1000;
    if (tv->tv_usec > 1000000 || tv->tv_sec > kMaxSeconds)
        return -1;
    return tv->tv_sec * 1000 + (tv->tv_usec + 999) / 1000;
}

void qvutil_usleep_(const timeval *tv)
{
    if (!tv)
        return;
    timespec ts;
    ts.tv_sec = tv->tv_sec;
    ts.tv_nsec = tv->tv_usec * 1000;
    nanosleep(&ts, nullptr);
}

extern "C" int qvutil_date_rfc1123(char *date, size_t datelen, const struct tm *tm)
{
    static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm utc;
    if (!tm) {
        gmtime_r(&now, &utc);
        tm = &utc;
    }
    // A caller's broken-down time may hold anything; never index by it
    // unchecked.
    if (tm->tm_wday < 0 || tm->tm_wday > 6 || tm->tm_mon < 0 || tm->tm_mon > 11) {
        if (datelen > 0)
            date[0] = '\0';
        return -1;
    }
    return qvutil_snprintf(date, datelen, "%s, %02d %s %4lld %02d:%02d:%02d GMT",
                           kDays[tm->tm_wday], tm->tm_mday, kMonths[tm->tm_mon],
                           1900LL + tm->tm_year, tm->tm_hour,
                           tm->tm_min, tm->tm_sec);
}
