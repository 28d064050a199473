// Client requests per second over one keep-alive connection: each request
// is queued when the previous one completes, for a number of seconds.
// Usage: http-client-bench PORT [SECONDS] [PATH]; prints
// "<requests/s> <requests>" for http_client_bench.sh, which runs it
// beside wrk against the same nginx.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_util.h"
#include "corvane/event.h"
#include "corvane/http.h"

namespace {

struct Run {
    event_base *base = nullptr;
    qvhttp_connection *qvcon = nullptr;
    std::string path;
    double until = 0;
    double finished_at = 0;
    long completed = 0;
    bool failed = false;
};

void queue_next(Run *run);

void on_done(qvhttp_request *req, void *arg)
{
    auto *run = static_cast<Run *>(arg);
    if (!req || qvhttp_request_get_response_code(req) != 200) {
        run->failed = true;
        return;
    }
    ++run->completed;
    double now = qvbench::now_s();
    if (now < run->until)
        queue_next(run);
    else
        run->finished_at = now;
}

void queue_next(Run *run)
{
    qvhttp_request *req = qvhttp_request_new(on_done, run);
    qvhttp_add_header(qvhttp_request_get_output_headers(req), "Host", "localhost");
    if (qvhttp_make_request(run->qvcon, req, QVHTTP_REQ_GET, run->path.c_str()) < 0) {
        qvhttp_request_free(req);
        run->failed = true;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s PORT [SECONDS] [PATH]\n", argv[0]);
        return 1;
    }
    const auto port = static_cast<uint16_t>(atoi(argv[1]));
    const double seconds = argc > 2 ? atof(argv[2]) : 3;
    Run run;
    run.path = argc > 3 ? argv[3] : "/";
    run.base = event_base_new();
    run.qvcon = qvhttp_connection_base_new(run.base, nullptr, "127.0.0.1", port);
    const double start = qvbench::now_s();
    run.until = start + seconds;
    queue_next(&run);
    // The connection idles once the last request is in: the loop ends
    // then, not when nginx closes it.
    while (!run.failed && run.finished_at == 0)
        event_base_loop(run.base, QVLOOP_ONCE);
    const double elapsed = run.finished_at - start;
    qvhttp_connection_free(run.qvcon);
    event_base_free(run.base);
    if (run.failed || run.completed == 0) {
        fprintf(stderr, "requests failed after %ld\n", run.completed);
        return 1;
    }
    printf("%.1f %ld\n", run.completed / elapsed, run.completed);
    return 0;
}
