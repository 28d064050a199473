// The cost of the loop against what it can at best be:
//   chain   N socket pairs, each with a persistent read event; an iteration
//           writes one byte into 100 pairs spread over the N, and every read
//           callback reads its byte and writes into the next pair until 100
//           more writes have gone round. Microseconds per iteration, median
//           of 25, beside minimal hand-written poll and epoll loops doing the
//           same, run in alternation.
//   timers  one million timers with random timeouts in [0, 10 s) added,
//           then deleted (ns per add+del); 100,000 due timers of 0-100 ms
//           fired (fires per second). Beside a bare binary heap.
//   hooks   the chain over epoll with the pthread lock, condition and
//           thread-id hooks installed, beside the same without them; each
//           run in a child process of its own, since hooks stay installed.
//   wake-up another thread's event_active until the callback runs, while
//           the loop waits without limit: median and 99th percentile.
// One line per figure: name, parameters, value, unit.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/time.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corvane/event.h"
#include "corvane/watch.h"
#include "support/pthread_hooks.h"

#include "bench_util.h"

using qvbench::median;

namespace {

double now_us()
{
    return qvbench::now_s() * 1e6;
}

// Runs the baseline and every contender in turn, round after round, so that
// all of them meet the same state of a shared machine; prints the medians,
// and for each contender the median of its per-round ratio of time to the
// baseline's.
struct Contender {
    const char *label;
    std::function<double()> run;
};

void report_alternating(const std::string &figure, int rounds, const char *unit,
                        bool higher_is_faster, const Contender &baseline,
                        const std::vector<Contender> &contenders)
{
    std::vector<double> b;
    std::vector<std::vector<double>> o(contenders.size()), ratio(contenders.size());
    for (int r = 0; r < rounds; ++r) {
        b.push_back(baseline.run());
        for (size_t c = 0; c < contenders.size(); ++c) {
            o[c].push_back(contenders[c].run());
            ratio[c].push_back(higher_is_faster ? b.back() / o[c].back() : o[c].back() / b.back());
        }
    }
    printf("%s %s, %.1f, %s\n", figure.c_str(), baseline.label, median(b), unit);
    for (size_t c = 0; c < contenders.size(); ++c)
        printf("%s %s, %.1f, %s (%.2fx %s time)\n", figure.c_str(), contenders[c].label,
               median(o[c]), unit, median(ratio[c]), baseline.label);
}

// ---- The chain of socket pairs ------------------------------------------------------

constexpr int kActive = 100;  // pairs written at the start of an iteration
constexpr int kWrites = 100;  // writes that then go round from pair to pair
constexpr int kSamples = 25;
constexpr int kChainRounds = 5;
constexpr int kHookRounds = 11;  // cheap runs, and a small difference to see

struct Chain {
    int n;
    std::vector<int> rd, wr;  // read end and write end of each pair
    int count = 0, fired = 0, writes = 0;

    explicit Chain(int pairs) : n(pairs), rd(pairs), wr(pairs) {}
    bool open()
    {
        for (int i = 0; i < n; ++i) {
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) < 0)
                return false;
            rd[i] = fds[1];
            wr[i] = fds[0];
        }
        return true;
    }
    ~Chain()
    {
        for (int i = 0; i < n; ++i) {
            close(rd[i]);
            close(wr[i]);
        }
    }
    void start()
    {
        count = fired = 0;
        writes = kWrites;
        for (int k = 0; k < kActive; ++k) {
            (void)!write(wr[k * (n / kActive)], "e", 1);
            ++fired;
        }
    }
    // What every read callback does: take the byte, pass one on.
    void on_readable(int idx)
    {
        char ch;
        if (read(rd[idx], &ch, 1) == 1)
            ++count;
        if (writes > 0) {
            (void)!write(wr[(idx + 1) % n], "e", 1);
            --writes;
            ++fired;
        }
    }
    bool done() const { return count == fired; }
};

struct ChainEvent {
    Chain *chain;
    int idx;
};

void chain_read_cb(qvutil_socket_t, short, void *arg)
{
    auto *ce = static_cast<ChainEvent *>(arg);
    ce->chain->on_readable(ce->idx);
}

double time_samples(Chain &chain, const std::function<void()> &run_iteration)
{
    std::vector<double> samples;
    for (int i = 0; i < kSamples + 3; ++i) {
        chain.start();
        double t0 = now_us();
        run_iteration();
        double t1 = now_us();
        if (i >= 3)  // the first ones warm the caches
            samples.push_back(t1 - t0);
    }
    return median(samples);
}

double chain_on_corvane(Chain &chain, const char *method, int flags = 0)
{
    event_config *cfg = event_config_new();
    for (const char **m = event_get_supported_methods(); *m; ++m)
        if (std::string(*m) != method)
            event_config_avoid_method(cfg, *m);
    event_config_set_flag(cfg, flags);
    event_base *base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    std::vector<ChainEvent> args(chain.n);
    std::vector<event *> evs(chain.n);
    for (int i = 0; i < chain.n; ++i) {
        args[i] = {&chain, i};
        evs[i] = event_new(base, chain.rd[i], QV_READ | QV_PERSIST, chain_read_cb, &args[i]);
        event_add(evs[i], nullptr);
    }
    double us = time_samples(chain, [&] {
        while (!chain.done())
            event_base_loop(base, QVLOOP_ONCE);
    });
    for (event *ev : evs)
        event_free(ev);
    event_base_free(base);
    return us;
}

double chain_on_hand_written_poll(Chain &chain)
{
    std::vector<pollfd> fds(chain.n);
    for (int i = 0; i < chain.n; ++i)
        fds[i] = {chain.rd[i], POLLIN, 0};
    return time_samples(chain, [&] {
        while (!chain.done()) {
            int ready = poll(fds.data(), static_cast<nfds_t>(chain.n), -1);
            for (int i = 0; i < chain.n && ready > 0; ++i) {
                if (!fds[i].revents)
                    continue;
                --ready;
                chain.on_readable(i);
            }
        }
    });
}

double chain_on_hand_written_epoll(Chain &chain)
{
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < chain.n; ++i) {
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(epfd, EPOLL_CTL_ADD, chain.rd[i], &ev);
    }
    std::vector<epoll_event> ready(kActive + kWrites);
    double us = time_samples(chain, [&] {
        while (!chain.done()) {
            int n = epoll_wait(epfd, ready.data(), static_cast<int>(ready.size()), -1);
            for (int i = 0; i < n; ++i)
                chain.on_readable(static_cast<int>(ready[i].data.u32));
        }
    });
    close(epfd);
    return us;
}

// Raises the soft descriptor limit towards needed; what it is then.
long descriptor_limit(int needed)
{
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0)
        return 0;
    if (rl.rlim_cur < static_cast<rlim_t>(needed)) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, needed);
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    return static_cast<long>(rl.rlim_cur);
}

// Two descriptors a pair, the standard three and a few for the library.
int descriptors_for(int pairs)
{
    return 2 * pairs + 16;
}

void bench_chain(int pairs)
{
    long limit = descriptor_limit(descriptors_for(pairs));
    if (limit < descriptors_for(pairs)) {
        int reachable = static_cast<int>((limit - 16) / 2 / 1000 * 1000);
        printf("chain, pairs=%d, skipped: needs %d descriptors, RLIMIT_NOFILE allows %ld; "
               "pairs=%d instead\n",
               pairs, descriptors_for(pairs), limit, reachable);
        pairs = reachable;
    }
    Chain chain(pairs);
    if (!chain.open()) {
        printf("chain, pairs=%d, skipped: socketpair failed\n", pairs);
        return;
    }
    const std::string figure = "chain, pairs=" + std::to_string(pairs);
    report_alternating(figure, kChainRounds, "us/iter", false,
                       {"hand-written epoll", [&] { return chain_on_hand_written_epoll(chain); }},
                       {{"corvane epoll", [&] { return chain_on_corvane(chain, "epoll"); }},
                        {"corvane epoll (with changelist)", [&] {
                             return chain_on_corvane(chain, "epoll",
                                                     EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST);
                         }}});
    report_alternating(figure, kChainRounds, "us/iter", false,
                       {"hand-written poll", [&] { return chain_on_hand_written_poll(chain); }},
                       {{"corvane poll", [&] { return chain_on_corvane(chain, "poll"); }},
                        {"corvane select", [&] { return chain_on_corvane(chain, "select"); }}});
}

// ---- Lock hooks -----------------------------------------------------------------------

// Runs fn in a child process and hands its figure back through a pipe, so
// that what fn installs stays in the child.
double in_child(const std::function<double()> &fn)
{
    int p[2];
    if (pipe(p) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        double v = fn();
        (void)!write(p[1], &v, sizeof(v));
        _exit(0);
    }
    close(p[1]);
    double v = -1;
    if (pid < 0 || read(p[0], &v, sizeof(v)) != sizeof(v))
        v = -1;
    close(p[0]);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    return v;
}

void bench_chain_with_hooks(int pairs)
{
    Chain chain(pairs);
    if (!chain.open()) {
        printf("hooks, pairs=%d, skipped: socketpair failed\n", pairs);
        return;
    }
    report_alternating(
        "hooks, pairs=" + std::to_string(pairs), kHookRounds, "us/iter", false,
        {"corvane epoll without hooks",
         [&] { return in_child([&] { return chain_on_corvane(chain, "epoll"); }); }},
        {{"corvane epoll with pthread hooks", [&] {
              return in_child([&] {
                  qvtest::install_pthread_hooks();
                  return chain_on_corvane(chain, "epoll");
              });
          }}});
}

// ---- Wake-ups from another thread ----------------------------------------------------

constexpr int kWakeUps = 2000;

struct WakeProbe {
    std::atomic<bool> waiting{false};  // the loop is about to wait
    std::atomic<bool> ran{false};
    std::atomic<double> activated_at{0};
    std::vector<double> latency_us;
};

void probe_waiting(qvwatch *, const qvwatch_prepare_info *, void *arg)
{
    static_cast<WakeProbe *>(arg)->waiting.store(true);
}

void probe_ran(qvutil_socket_t, short, void *arg)
{
    auto *p = static_cast<WakeProbe *>(arg);
    p->latency_us.push_back(now_us() - p->activated_at.load());
    p->ran.store(true);
}

// Installs the pthread hooks in this process: run it last.
void bench_wake_up()
{
    qvtest::install_pthread_hooks();
    event_base *base = event_base_new();
    WakeProbe probe;
    event *ev = event_new(base, -1, 0, probe_ran, &probe);
    qvwatch_prepare_new(base, probe_waiting, &probe);
    std::thread activator([&] {
        for (int i = 0; i < kWakeUps; ++i) {
            while (!probe.waiting.exchange(false))
                std::this_thread::yield();
            usleep(100);  // long enough to be asleep in epoll_wait
            probe.ran.store(false);
            probe.activated_at.store(now_us());
            event_active(ev, QV_TIMEOUT, 1);
            while (!probe.ran.load())
                std::this_thread::yield();
        }
        event_base_loopbreak(base);
    });
    event_base_loop(base, QVLOOP_NO_EXIT_ON_EMPTY);
    activator.join();
    std::vector<double> &lat = probe.latency_us;
    std::sort(lat.begin(), lat.end());
    printf("wake-up, n=%d event_active in another thread to callback median, %.1f, us\n",
           kWakeUps, lat[lat.size() / 2]);
    printf("wake-up, n=%d event_active in another thread to callback p99, %.1f, us\n", kWakeUps,
           lat[lat.size() * 99 / 100]);
    event_free(ev);
    event_base_free(base);
}

// ---- Timers -------------------------------------------------------------------------

// The bare binary heap: deadlines with their own index, nothing else.
struct BareTimer {
    timeval deadline;
    size_t idx;
    void (*cb)(BareTimer *);
};

struct BareHeap {
    std::vector<BareTimer *> p;
    static bool later(const BareTimer *a, const BareTimer *b)
    {
        return a->deadline.tv_sec != b->deadline.tv_sec ? a->deadline.tv_sec > b->deadline.tv_sec
                                                        : a->deadline.tv_usec > b->deadline.tv_usec;
    }
    void place(size_t i, BareTimer *t)
    {
        p[i] = t;
        t->idx = i;
    }
    void up(size_t i, BareTimer *t)
    {
        while (i && later(p[(i - 1) / 2], t)) {
            place(i, p[(i - 1) / 2]);
            i = (i - 1) / 2;
        }
        place(i, t);
    }
    void down(size_t i, BareTimer *t)
    {
        size_t n = p.size();
        for (size_t c; (c = 2 * i + 1) < n; i = c) {
            if (c + 1 < n && later(p[c], p[c + 1]))
                ++c;
            if (!later(t, p[c]))
                break;
            place(i, p[c]);
        }
        place(i, t);
    }
    void push(BareTimer *t)
    {
        p.push_back(t);
        up(p.size() - 1, t);
    }
    void erase(BareTimer *t)
    {
        BareTimer *last = p.back();
        p.pop_back();
        if (t == last)
            return;
        size_t i = t->idx;
        if (i && later(p[(i - 1) / 2], last))
            up(i, last);
        else
            down(i, last);
    }
};

constexpr int kTimers = 1000000;
constexpr int kFired = 100000;
constexpr int kTimerRuns = 9;

std::vector<timeval> random_timeouts(int n, long max_usec, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<timeval> tvs(n);
    for (timeval &tv : tvs) {
        long us = static_cast<long>(rng() % static_cast<unsigned long>(max_usec));
        tv = {us / 1000000, us % 1000000};
    }
    return tvs;
}

void noop_cb(qvutil_socket_t, short, void *) {}

// Each of the four measures one run.

double corvane_add_del_ns(const std::vector<timeval> &tvs)
{
    event_base *base = event_base_new();
    const size_t size = event_get_struct_size();
    char *storage = static_cast<char *>(malloc(size * tvs.size()));
    auto ev = [&](size_t i) { return reinterpret_cast<event *>(storage + i * size); };
    for (size_t i = 0; i < tvs.size(); ++i)
        event_assign(ev(i), base, -1, 0, noop_cb, nullptr);
    double t0 = now_us();
    for (size_t i = 0; i < tvs.size(); ++i)
        event_add(ev(i), &tvs[i]);
    for (size_t i = 0; i < tvs.size(); ++i)
        event_del(ev(i));
    double ns = (now_us() - t0) * 1000 / tvs.size();
    free(storage);
    event_base_free(base);
    return ns;
}

double bare_add_del_ns(const std::vector<timeval> &tvs)
{
    std::vector<BareTimer> timers(tvs.size());
    BareHeap heap;
    heap.p.reserve(tvs.size());
    double t0 = now_us();
    for (size_t i = 0; i < tvs.size(); ++i) {
        timers[i].deadline = tvs[i];
        heap.push(&timers[i]);
    }
    for (size_t i = 0; i < tvs.size(); ++i)
        heap.erase(&timers[i]);
    return (now_us() - t0) * 1000 / tvs.size();
}

int fired_count;

void count_fire(qvutil_socket_t, short, void *)
{
    ++fired_count;
}

void count_bare_fire(BareTimer *)
{
    ++fired_count;
}

double fires_per_second(size_t n, double t0, double t1)
{
    if (fired_count != static_cast<int>(n))
        fprintf(stderr, "fired %d of %zu\n", fired_count, n);
    return n / ((t1 - t0) / 1e6);
}

// Every timer is due before the clock starts: what is measured is firing.
constexpr useconds_t kAllDue = 110 * 1000;

double corvane_fires_per_second(const std::vector<timeval> &tvs)
{
    event_base *base = event_base_new();
    std::vector<event *> evs(tvs.size());
    for (size_t i = 0; i < tvs.size(); ++i) {
        evs[i] = event_new(base, -1, 0, count_fire, nullptr);
        event_add(evs[i], &tvs[i]);
    }
    fired_count = 0;
    usleep(kAllDue);
    double t0 = now_us();
    event_base_loop(base, QVLOOP_NONBLOCK);
    double fps = fires_per_second(tvs.size(), t0, now_us());
    for (event *ev : evs)
        event_free(ev);
    event_base_free(base);
    return fps;
}

timeval add_tv(const timeval &a, const timeval &b)
{
    timeval r = {a.tv_sec + b.tv_sec, a.tv_usec + b.tv_usec};
    if (r.tv_usec >= 1000000) {
        ++r.tv_sec;
        r.tv_usec -= 1000000;
    }
    return r;
}

double bare_fires_per_second(const std::vector<timeval> &tvs)
{
    std::vector<BareTimer> timers(tvs.size());
    BareHeap heap;
    heap.p.reserve(tvs.size());
    timeval now;
    gettimeofday(&now, nullptr);
    for (size_t i = 0; i < tvs.size(); ++i) {
        timers[i].deadline = add_tv(now, tvs[i]);
        timers[i].cb = count_bare_fire;
        heap.push(&timers[i]);
    }
    fired_count = 0;
    usleep(kAllDue);
    double t0 = now_us();
    BareTimer limit;
    gettimeofday(&limit.deadline, nullptr);
    while (!heap.p.empty() && !BareHeap::later(heap.p[0], &limit)) {
        BareTimer *top = heap.p[0];
        heap.erase(top);
        top->cb(top);
    }
    return fires_per_second(tvs.size(), t0, now_us());
}

void bench_timers()
{
    auto adds = random_timeouts(kTimers, 10 * 1000000L, 1);
    report_alternating("timers add+del, n=" + std::to_string(kTimers), kTimerRuns, "ns/op", false,
                       {"bare heap", [&] { return bare_add_del_ns(adds); }},
                       {{"corvane", [&] { return corvane_add_del_ns(adds); }}});
    auto due = random_timeouts(kFired, 100 * 1000L, 2);
    report_alternating("timers fired, n=" + std::to_string(kFired), kTimerRuns, "fires/s", true,
                       {"bare heap", [&] { return bare_fires_per_second(due); }},
                       {{"corvane", [&] { return corvane_fires_per_second(due); }}});
}

}  // namespace

int main()
{
    for (int pairs : {100, 1000, 10000})
        bench_chain(pairs);
    bench_timers();
    for (int pairs : {100, 1000})
        bench_chain_with_hooks(pairs);
    bench_wake_up();
    return 0;
}
