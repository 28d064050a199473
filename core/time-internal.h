// Time values, the monotonic clock and the small time helpers that the
// loop, the backends and HTTP share.
#ifndef CORVANE_CORE_TIME_INTERNAL_H_
#define CORVANE_CORE_TIME_INTERNAL_H_

#include <sys/time.h>

#include <cstdint>
#include <limits>

#include "corvane/util.h"

// ---- timeval arithmetic ---------------------------------------------------
// Microseconds stay within 0..999999 as long as the inputs do.

// A sum beyond the range of seconds saturates: a timeout of "as long as
// possible" must stay in the future, not wrap round into the past.
inline void qvutil_timeradd(const timeval *a, const timeval *b, timeval *out)
{
    long usec = a->tv_usec + b->tv_usec;
    const int carry = usec >= 1000000;
    if (carry)
        usec -= 1000000;
    time_t sec;
    if (__builtin_add_overflow(a->tv_sec, b->tv_sec, &sec) ||
        __builtin_add_overflow(sec, carry, &sec)) {
        const bool up = !(a->tv_sec < 0 && b->tv_sec < 0);
        out->tv_sec = up ? std::numeric_limits<time_t>::max() : std::numeric_limits<time_t>::min();
        out->tv_usec = up ? 999999 : 0;
        return;
    }
    out->tv_sec = sec;
    out->tv_usec = usec;
}

inline void qvutil_timersub(const timeval *a, const timeval *b, timeval *out)
{
    out->tv_sec = a->tv_sec - b->tv_sec;
    out->tv_usec = a->tv_usec - b->tv_usec;
    if (out->tv_usec < 0) {
        out->tv_sec--;
        out->tv_usec += 1000000;
    }
}

inline void qvutil_timerclear(timeval *tv)
{
    tv->tv_sec = 0;
    tv->tv_usec = 0;
}

inline bool qvutil_timerisset(const timeval *tv)
{
    return tv->tv_sec != 0 || tv->tv_usec != 0;
}

// Compares by seconds, then microseconds, both signed: a OP b.
#define qvutil_timercmp(a, b, OP)                                                      \
    (((a)->tv_sec == (b)->tv_sec) ? ((a)->tv_usec OP(b)->tv_usec) : ((a)->tv_sec OP(b)->tv_sec))

// ---- The monotonic clock --------------------------------------------------

struct qvutil_monotonic_timer {
    int monotonic_clock;             // clock id, or -1 for the adjusted wall clock
    timeval adjust_monotonic_clock;  // added to wall-clock readings
    timeval last_time;               // the latest value returned by the fallback
};

// Picks CLOCK_MONOTONIC_COARSE, CLOCK_MONOTONIC or the wall clock as the
// QV_MONOT_ flags allow and the platform provides; 0.
int qvutil_configure_monotonic_time_(qvutil_monotonic_timer *timer, int flags);
// 0 and the reading, or -1.
int qvutil_gettime_monotonic_(qvutil_monotonic_timer *timer, timeval *tp);
// Shifts a wall-clock reading by the accumulated adjustment so that the
// results never decrease, however the wall clock steps.
void adjust_monotonic_time(qvutil_monotonic_timer *timer, timeval *tv);

// ---- Helpers --------------------------------------------------------------

// Milliseconds, partial ones rounded up; -1 when tv cannot be expressed.
int64_t qvutil_tv_to_msec_(const timeval *tv);
// Sleeps for tv (NULL: not at all); an interrupted sleep is not resumed.
void qvutil_usleep_(const timeval *tv);

#endif
