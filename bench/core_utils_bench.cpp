// The cost of the process-wide services every other component leans on:
// allocation through the memory hooks and bounded formatting.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "mm-internal.h"
#include "util-internal.h"

#include "bench_util.h"

// Times an allocation with its release, and a short formatted print, once through the library's
// internal functions and once through the C library, so that the difference shows what the wrapper
// costs. Both sides of a pair use the same sizes or format, and the results go to DoNotOptimize so
// that the compiler keeps the calls.
static void BM_MallocFreeThroughHooks(benchmark::State &state)
{
    auto sz = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = event_mm_malloc_(sz);
        benchmark::DoNotOptimize(p);
        event_mm_free_(p);
    }
}
BENCHMARK(BM_MallocFreeThroughHooks)->Arg(64)->Arg(4096);

static void BM_MallocFreePlatform(benchmark::State &state)
{
    auto sz = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = malloc(sz);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
BENCHMARK(BM_MallocFreePlatform)->Arg(64)->Arg(4096);

static void BM_QvutilSnprintf(benchmark::State &state)
{
    // The text is 14 characters long, so it fits with its NUL and nothing is cut off.
    char buf[64];
    for (auto _ : state) {
        int n = qvutil_snprintf(buf, sizeof(buf), "%s:%d", "127.0.0.1", 8080);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_QvutilSnprintf);

static void BM_PlatformSnprintf(benchmark::State &state)
{
    char buf[64];
    for (auto _ : state) {
        int n = snprintf(buf, sizeof(buf), "%s:%d", "127.0.0.1", 8080);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_PlatformSnprintf);

int main(int argc, char **argv)
{
    return qvbench::run_benchmarks(argc, argv);
}
