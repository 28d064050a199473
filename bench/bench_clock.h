// The clock and the median that the plain benchmark programs report with.
#ifndef CORVANE_BENCH_BENCH_CLOCK_H_
#define CORVANE_BENCH_BENCH_CLOCK_H_

#include <time.h>

#include <algorithm>
#include <vector>

// Monotonic seconds.
inline double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

#endif
