// What every benchmark program shares: the clocks, the median, and the one
// output format of all of them.
//
// One line per figure:
//   <name>, <parameters>, <subject>, <value>, <unit>
// and for a figure measured beside a reference figure of the same unit,
// printed just before it:
//   <name>, <parameters>, <subject>, <value>, <unit>, <ratio>x <reference>
// where ratio is value / reference value, both as printed, so the ratio can
// always be checked against the two figures. No field holds a comma; an
// empty one is "-".
#ifndef CORVANE_BENCH_BENCH_UTIL_H_
#define CORVANE_BENCH_BENCH_UTIL_H_

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qvbench {

// Monotonic time in seconds.
inline double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// CPU time of the whole process in seconds.
inline double cpu_now_s()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The median of a set of rounds: robust against one disturbed round.
inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A value as it is printed: four significant digits at least, no exponent.
inline std::string format_value(double v)
{
    const double mag = std::fabs(v);
    const int decimals = mag >= 1000 ? 0 : mag >= 100 ? 1 : mag >= 10 ? 2 : 3;
    char text[64];
    snprintf(text, sizeof(text), "%.*f", decimals, v);
    return text;
}

inline void print_figure(const std::string &name, const std::string &params,
                         const std::string &subject, double value, const std::string &unit)
{
    printf("%s, %s, %s, %s, %s\n", name.c_str(), params.c_str(), subject.c_str(),
           format_value(value).c_str(), unit.c_str());
    fflush(stdout);
}

// The figure with its ratio to a reference figure printed just before it.
inline void print_figure_vs(const std::string &name, const std::string &params,
                            const std::string &subject, double value, const std::string &unit,
                            const std::string &reference, double reference_value)
{
    const std::string shown = format_value(value);
    const double ratio = strtod(shown.c_str(), nullptr) /
                         strtod(format_value(reference_value).c_str(), nullptr);
    printf("%s, %s, %s, %s, %s, %.2fx %s\n", name.c_str(), params.c_str(), subject.c_str(),
           shown.c_str(), unit.c_str(), ratio, reference.c_str());
    fflush(stdout);
}

}  // namespace qvbench

// The programs built on Google Benchmark print through this reporter, so
// their figures come out in the same format: the time of each run per
// iteration, then its rate counters.
#ifdef BENCHMARK_BENCHMARK_H_

namespace qvbench {

class FigureReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context &) override { return true; }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.error_occurred) {
                printf("%s, skipped: %s\n", name_of(run).c_str(), run.error_message.c_str());
                continue;
            }
            const Names names = {name_of(run), or_dash(run.run_name.args),
                                 or_dash(run.report_label)};
            print(names, run.GetAdjustedRealTime(),
                  std::string(benchmark::GetTimeUnitString(run.time_unit)) + "/iter");
            for (const auto &[counter, c] : run.counters)
                print_counter(names, counter, c);
        }
    }

private:
    struct Names {
        std::string name, params, subject;
    };

    // "BM_Family/arg/option:x" gives the family; its arguments are the
    // parameters and its label, if any, the subject.
    static std::string name_of(const Run &run) { return run.run_name.function_name; }
    static std::string or_dash(const std::string &s) { return s.empty() ? "-" : s; }

    static void print(const Names &n, double value, const std::string &unit)
    {
        print_figure(n.name, n.params, n.subject, value, unit);
    }

    // A counter's name is its unit; a rate of bytes is shown in MiB/s, an
    // inverted rate (a time per item) in nanoseconds.
    static void print_counter(const Names &n, const std::string &counter,
                              const benchmark::Counter &c)
    {
        if (counter == "bytes_per_second")
            print(n, c.value / (1 << 20), "MiB/s");
        else if (counter == "items_per_second")
            print(n, c.value, "items/s");
        else if (c.flags & benchmark::Counter::kInvert)
            print(n, c.value * 1e9, counter);
        else
            print(n, c.value, counter);
    }
};

// The main program of a Google Benchmark program.
inline int run_benchmarks(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace qvbench

#endif  // BENCHMARK_BENCHMARK_H_

#endif
