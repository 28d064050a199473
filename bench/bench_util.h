// Small helpers the plain benchmark programs share.
#ifndef CORVANE_BENCH_BENCH_UTIL_H_
#define CORVANE_BENCH_BENCH_UTIL_H_

#include <time.h>

#include <algorithm>
#include <vector>

namespace qvbench {

// Monotonic time in seconds.
inline double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The median of a set of rounds: robust against one disturbed round.
inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace qvbench

#endif
