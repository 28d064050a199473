// Lookups per second and CPU per lookup of the resolver against knotd on
// loopback, beside dnsperf sending the same queries with the same number
// in flight to the same server in the same run.
//
// Usage: bench-resolver [ROUNDS]
// Each round resolves LOOKUPS distinct names (h0.corvane.test ...) with
// INFLIGHT outstanding, then lets dnsperf send the same names; the two are
// measured in alternation and the median round counts, as the machine may
// be shared. One line per figure (bench_util.h).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "corvane/dns.h"
#include "corvane/event.h"
#include "dns/knot_harness.h"

namespace {

constexpr int LOOKUPS = 10000;
constexpr int INFLIGHT = 100;

std::string host_name(int n)
{
    return "h" + std::to_string(n) + "." + qvtest::KnotServer::kZone;
}

// Keeps INFLIGHT lookups outstanding until LOOKUPS have called back.
struct LookupRun {
    qvdns_base *base;
    int started = 0;
    int done = 0;
    int failed = 0;

    static void on_result(int result, char, int, int, void *, void *arg)
    {
        auto *run = static_cast<LookupRun *>(arg);
        run->done++;
        run->failed += result != QVDNS_E_OK;
        run->start_next();
    }
    void start_next()
    {
        if (started >= LOOKUPS)
            return;
        const std::string name = host_name(started++);
        if (!qvdns_base_lookup_ipv4(base, name.c_str(), QVDNS_QUERY_NO_SEARCH, on_result, this)) {
            done++;
            failed++;
        }
    }
};

struct Figures {
    double rate;         // per second
    double cpu_per_op;   // microseconds
};

bool resolver_round(event_base *loop, const std::string &server, Figures *out)
{
    qvdns_base *base = qvdns_base_new(loop, 0);
    if (!base || qvdns_base_nameserver_add_text(base, server.c_str()) != 0 ||
        qvdns_base_set_option(base, "max-inflight:", std::to_string(INFLIGHT).c_str()) != 0) {
        fprintf(stderr, "bench-resolver: cannot set up the resolver\n");
        return false;
    }
    LookupRun run{base};
    const double t0 = qvbench::now_s();
    const double c0 = qvbench::cpu_now_s();
    for (int i = 0; i < INFLIGHT; i++)
        run.start_next();
    while (run.done < LOOKUPS && event_base_loop(loop, QVLOOP_ONCE) == 0) {
    }
    const double elapsed = qvbench::now_s() - t0;
    const double cpu = qvbench::cpu_now_s() - c0;
    qvdns_base_destroy(base, 0);
    if (run.done < LOOKUPS || run.failed) {
        fprintf(stderr, "bench-resolver: %d of %d lookups failed\n", run.failed, LOOKUPS);
        return false;
    }
    *out = {LOOKUPS / elapsed, cpu / LOOKUPS * 1e6};
    return true;
}

double children_cpu_s()
{
    rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// dnsperf once through the query file; its own rate, and its CPU time
// per query as the kernel accounts it to a reaped child.
bool dnsperf_round(const std::string &queries, uint16_t port, Figures *out)
{
    const std::string cmd = "dnsperf -s 127.0.0.1 -p " + std::to_string(port) + " -d " + queries +
                            " -n 1 -c 1 -T 1 -q " + std::to_string(INFLIGHT) + " 2>&1";
    const double c0 = children_cpu_s();
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return false;
    char line[512];
    double rate = 0;
    long completed = 0;
    while (fgets(line, sizeof(line), p)) {
        sscanf(line, " Queries per second: %lf", &rate);
        sscanf(line, " Queries completed: %ld", &completed);
    }
    const int status = pclose(p);
    const double cpu = children_cpu_s() - c0;
    if (status != 0 || rate <= 0 || completed != LOOKUPS) {
        fprintf(stderr, "bench-resolver: dnsperf failed (status %d, %ld queries)\n", status,
                completed);
        return false;
    }
    *out = {rate, cpu / LOOKUPS * 1e6};
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? atoi(argv[1]) : 5;
    if (system("command -v dnsperf >/dev/null") != 0) {
        fprintf(stderr, "bench-resolver: dnsperf is missing\n");
        return 1;
    }
    qvtest::KnotServer knot(LOOKUPS);
    if (!knot.ready()) {
        fprintf(stderr, "bench-resolver: %s\n", knot.error().c_str());
        return 1;
    }
    char dir[] = "/tmp/corvane-resolver-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string queries = std::string(dir) + "/queries";
    {
        std::ofstream q(queries);
        for (int n = 0; n < LOOKUPS; n++)
            q << host_name(n) << " A\n";
    }
    event_base *loop = event_base_new();
    std::vector<double> ours_rate, ours_cpu, perf_rate, perf_cpu;
    bool ok = loop != nullptr;
    for (int r = 0; ok && r < rounds; r++) {
        Figures ours, perf;
        ok = dnsperf_round(queries, knot.port(), &perf) && resolver_round(loop, knot.address_text(), &ours);
        if (ok) {
            ours_rate.push_back(ours.rate);
            ours_cpu.push_back(ours.cpu_per_op);
            perf_rate.push_back(perf.rate);
            perf_cpu.push_back(perf.cpu_per_op);
        }
    }
    if (loop)
        event_base_free(loop);
    unlink(queries.c_str());
    rmdir(dir);
    if (!ok)
        return 1;
    const std::string params = "lookups=" + std::to_string(LOOKUPS) + " inflight=" +
                               std::to_string(INFLIGHT) + " rounds=" + std::to_string(rounds);
    const double perf_r = qvbench::median(perf_rate), perf_c = qvbench::median(perf_cpu);
    qvbench::print_figure("resolver A lookups knotd", params, "dnsperf", perf_r, "lookups/s");
    qvbench::print_figure_vs("resolver A lookups knotd", params, "corvane",
                             qvbench::median(ours_rate), "lookups/s", "dnsperf", perf_r);
    qvbench::print_figure("resolver cpu per lookup knotd", params, "dnsperf", perf_c, "us/lookup");
    qvbench::print_figure_vs("resolver cpu per lookup knotd", params, "corvane",
                             qvbench::median(ours_cpu), "us/lookup", "dnsperf", perf_c);
    return 0;
}
