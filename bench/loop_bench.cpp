// The cost of the loop against what it can at best be:
//   chain   N socket pairs, each with a persistent read event; an iteration
//           writes one byte into 100 pairs spread over the N, and every read
//           callback reads its byte and writes into the next pair until 100
//           more writes have gone round. Microseconds per iteration, median
//           of 25, beside minimal hand-written poll and epoll loops doing the
//           same, run in alternation.
//   timers  one million timers with random timeouts in [0 s, 10 s) added,
//           then deleted: ns per timer for both, for the adds and for the
//           deletes. 100,000 timers of 0-100 ms fired by the loop in real
//           time: process CPU ns per fired timer over the dispatch. The
//           same 100,000 all due at once: fires per second. Each beside a
//           bare binary heap (fired over epoll_wait), run in alternation.
//   hooks   the chain over epoll with the pthread lock, condition and
//           thread-id hooks installed, beside the same without them; each
//           run in a child process of its own, since hooks stay installed.
//   wake-up another thread's event_active until the callback runs, while
//           the loop waits without limit: median and 99th percentile.
// One line per figure, in the format of bench_util.h.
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
using qvbench::print_figure;
using qvbench::print_figure_vs;

namespace {

double now_us()
{
    return qvbench::now_s() * 1e6;
}

// Runs the reference and every contender in turn, round after round, so
// that all of them meet the same state of a shared machine; prints the
// medians, each contender with its ratio to the reference.
struct Contender {
    const char *label;
    std::function<double()> run;
};

void report_alternating(const std::string &name, const std::string &params, int rounds,
                        const char *unit, const Contender &reference,
                        const std::vector<Contender> &contenders)
{
    std::vector<double> r;
    std::vector<std::vector<double>> o(contenders.size());
    for (int i = 0; i < rounds; ++i) {
        r.push_back(reference.run());
        for (size_t c = 0; c < contenders.size(); ++c)
            o[c].push_back(contenders[c].run());
    }
    const double ref = median(r);
    print_figure(name, params, reference.label, ref, unit);
    for (size_t c = 0; c < contenders.size(); ++c)
        print_figure_vs(name, params, contenders[c].label, median(o[c]), unit, reference.label,
                        ref);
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
        printf("chain, pairs=%d, skipped: needs %d descriptors and RLIMIT_NOFILE allows %ld; "
               "pairs=%d instead\n",
               pairs, descriptors_for(pairs), limit, reachable);
        pairs = reachable;
    }
    Chain chain(pairs);
    if (!chain.open()) {
        printf("chain, pairs=%d, skipped: socketpair failed\n", pairs);
        return;
    }
    const std::string params = "pairs=" + std::to_string(pairs);
    report_alternating("chain", params, kChainRounds, "us/iter",
                       {"hand-written epoll", [&] { return chain_on_hand_written_epoll(chain); }},
                       {{"corvane epoll", [&] { return chain_on_corvane(chain, "epoll"); }},
                        {"corvane epoll (with changelist)", [&] {
                             return chain_on_corvane(chain, "epoll",
                                                     EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST);
                         }}});
    report_alternating("chain", params, kChainRounds, "us/iter",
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
        "hooks", "pairs=" + std::to_string(pairs), kHookRounds, "us/iter",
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
    const std::string params =
        "n=" + std::to_string(kWakeUps) + " event_active in another thread to callback";
    print_figure("wake-up", params, "median", lat[lat.size() / 2], "us");
    print_figure("wake-up", params, "p99", lat[lat.size() * 99 / 100], "us");
    event_free(ev);
    event_base_free(base);
}

// ---- Timers -------------------------------------------------------------------------

// The bare binary heap: deadlines with their own index, nothing else.
struct BareTimer {
    timeval deadline;
    size_t idx;
};

struct BareHeap {
    std::vector<BareTimer *> p;
    static bool later(const timeval &a, const timeval &b)
    {
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_usec > b.tv_usec;
    }
    void place(size_t i, BareTimer *t)
    {
        p[i] = t;
        t->idx = i;
    }
    void up(size_t i, BareTimer *t)
    {
        while (i && later(p[(i - 1) / 2]->deadline, t->deadline)) {
            place(i, p[(i - 1) / 2]);
            i = (i - 1) / 2;
        }
        place(i, t);
    }
    void down(size_t i, BareTimer *t)
    {
        size_t n = p.size();
        for (size_t c; (c = 2 * i + 1) < n; i = c) {
            if (c + 1 < n && later(p[c]->deadline, p[c + 1]->deadline))
                ++c;
            if (!later(t->deadline, p[c]->deadline))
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
        if (i && later(p[(i - 1) / 2]->deadline, last->deadline))
            up(i, last);
        else
            down(i, last);
    }
};

constexpr int kTimers = 1000000;
constexpr long kTimersSpreadUs = 10 * 1000000L;
constexpr int kFired = 100000;
constexpr long kFiredSpreadUs = 100 * 1000L;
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

timeval monotonic_now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return {ts.tv_sec, ts.tv_nsec / 1000};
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

// Nanoseconds per timer of one round: adding all, deleting all, and both.
struct AddDel {
    double add, del;
};

AddDel per_timer(const std::vector<timeval> &tvs, double t0, double t1, double t2)
{
    const double n = static_cast<double>(tvs.size());
    return {(t1 - t0) * 1e9 / n, (t2 - t1) * 1e9 / n};
}

void noop_cb(qvutil_socket_t, short, void *) {}

AddDel corvane_add_del(const std::vector<timeval> &tvs)
{
    event_base *base = event_base_new();
    const size_t size = event_get_struct_size();
    char *storage = static_cast<char *>(malloc(size * tvs.size()));
    auto ev = [&](size_t i) { return reinterpret_cast<event *>(storage + i * size); };
    for (size_t i = 0; i < tvs.size(); ++i)
        event_assign(ev(i), base, -1, 0, noop_cb, nullptr);
    const double t0 = qvbench::now_s();
    for (size_t i = 0; i < tvs.size(); ++i)
        event_add(ev(i), &tvs[i]);
    const double t1 = qvbench::now_s();
    for (size_t i = 0; i < tvs.size(); ++i)
        event_del(ev(i));
    const AddDel r = per_timer(tvs, t0, t1, qvbench::now_s());
    free(storage);
    event_base_free(base);
    return r;
}

AddDel bare_add_del(const std::vector<timeval> &tvs)
{
    std::vector<BareTimer> timers(tvs.size());
    BareHeap heap;
    heap.p.reserve(tvs.size());
    const double t0 = qvbench::now_s();
    for (size_t i = 0; i < tvs.size(); ++i) {
        timers[i].deadline = tvs[i];
        heap.push(&timers[i]);
    }
    const double t1 = qvbench::now_s();
    for (size_t i = 0; i < tvs.size(); ++i)
        heap.erase(&timers[i]);
    return per_timer(tvs, t0, t1, qvbench::now_s());
}

void report_add_del(const std::vector<timeval> &tvs)
{
    std::vector<double> ref_add, ref_del, ref_both, add, del, both;
    for (int r = 0; r < kTimerRuns; ++r) {
        const AddDel b = bare_add_del(tvs);
        const AddDel c = corvane_add_del(tvs);
        ref_add.push_back(b.add);
        ref_del.push_back(b.del);
        ref_both.push_back(b.add + b.del);
        add.push_back(c.add);
        del.push_back(c.del);
        both.push_back(c.add + c.del);
    }
    const std::string params =
        "n=" + std::to_string(tvs.size()) + " random timeouts in [0 s 10 s)";
    const struct {
        const char *name, *unit;
        const std::vector<double> &ref, &corvane;
    } figures[] = {{"timers add+del", "ns/timer", ref_both, both},
                   {"timers add", "ns/add", ref_add, add},
                   {"timers del", "ns/del", ref_del, del}};
    for (const auto &f : figures) {
        print_figure(f.name, params, "bare heap", median(f.ref), f.unit);
        print_figure_vs(f.name, params, "corvane", median(f.corvane), f.unit, "bare heap",
                        median(f.ref));
    }
}

int fired_count;

void count_fire(qvutil_socket_t, short, void *)
{
    ++fired_count;
}

void check_all_fired(size_t n)
{
    if (fired_count != static_cast<int>(n))
        fprintf(stderr, "fired %d of %zu\n", fired_count, n);
}

// What one firing round gives: wall seconds and process CPU seconds.
struct Spent {
    double wall, cpu;
};

struct SpentClock {
    double wall0 = qvbench::now_s(), cpu0 = qvbench::cpu_now_s();
    Spent spent() const { return {qvbench::now_s() - wall0, qvbench::cpu_now_s() - cpu0}; }
};

// Every timer is due before the clock starts: what is measured is firing.
constexpr useconds_t kAllDue = 110 * 1000;

// Fires every timer with the loop: waiting for each deadline in real time,
// or, with all_due, after sleeping until every one has passed.
Spent corvane_fire(const std::vector<timeval> &tvs, bool all_due)
{
    event_base *base = event_base_new();
    std::vector<event *> evs(tvs.size());
    for (size_t i = 0; i < tvs.size(); ++i) {
        evs[i] = event_new(base, -1, 0, count_fire, nullptr);
        event_add(evs[i], &tvs[i]);
    }
    fired_count = 0;
    if (all_due)
        usleep(kAllDue);
    SpentClock clock;
    event_base_loop(base, all_due ? QVLOOP_NONBLOCK : 0);
    const Spent s = clock.spent();
    check_all_fired(tvs.size());
    for (event *ev : evs)
        event_free(ev);
    event_base_free(base);
    return s;
}

// The same over the bare heap and epoll_wait with millisecond timeouts.
Spent bare_fire(const std::vector<timeval> &tvs, bool all_due)
{
    std::vector<BareTimer> timers(tvs.size());
    BareHeap heap;
    heap.p.reserve(tvs.size());
    const timeval start = monotonic_now();
    for (size_t i = 0; i < tvs.size(); ++i) {
        timers[i].deadline = add_tv(start, tvs[i]);
        heap.push(&timers[i]);
    }
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    fired_count = 0;
    if (all_due)
        usleep(kAllDue);
    SpentClock clock;
    while (!heap.p.empty()) {
        const timeval now = monotonic_now();
        while (!heap.p.empty() && !BareHeap::later(heap.p[0]->deadline, now)) {
            heap.erase(heap.p[0]);
            count_fire(-1, QV_TIMEOUT, nullptr);
        }
        if (heap.p.empty())
            break;
        const timeval &next = heap.p[0]->deadline;
        const long us = (next.tv_sec - now.tv_sec) * 1000000L + (next.tv_usec - now.tv_usec);
        epoll_event ev;
        epoll_wait(epfd, &ev, 1, static_cast<int>((us + 999) / 1000));
    }
    const Spent s = clock.spent();
    check_all_fired(tvs.size());
    close(epfd);
    return s;
}

void report_fired(const std::vector<timeval> &tvs)
{
    std::vector<double> ref_cpu, cpu, ref_fps, fps;
    const double n = static_cast<double>(tvs.size());
    for (int r = 0; r < kTimerRuns; ++r) {
        ref_cpu.push_back(bare_fire(tvs, false).cpu * 1e9 / n);
        cpu.push_back(corvane_fire(tvs, false).cpu * 1e9 / n);
        ref_fps.push_back(n / bare_fire(tvs, true).wall);
        fps.push_back(n / corvane_fire(tvs, true).wall);
    }
    const std::string params = "n=" + std::to_string(tvs.size());
    const std::string real_time = params + " of 0-100 ms fired in real time";
    print_figure("timers fired", real_time, "bare heap", median(ref_cpu), "CPU ns/fire");
    print_figure_vs("timers fired", real_time, "corvane", median(cpu), "CPU ns/fire",
                    "bare heap", median(ref_cpu));
    const std::string backlog = params + " all due at once";
    print_figure("timers backlog", backlog, "bare heap", median(ref_fps), "fires/s");
    print_figure_vs("timers backlog", backlog, "corvane", median(fps), "fires/s", "bare heap",
                    median(ref_fps));
}

void bench_timers()
{
    report_add_del(random_timeouts(kTimers, kTimersSpreadUs, 1));
    report_fired(random_timeouts(kFired, kFiredSpreadUs, 2));
}

}  // namespace

// With arguments, runs only the sections named: chain, timers, hooks, wake-up.
int main(int argc, char **argv)
{
    auto wanted = [&](const char *section) {
        if (argc < 2)
            return true;
        for (int i = 1; i < argc; ++i)
            if (std::string(argv[i]) == section)
                return true;
        return false;
    };
    if (wanted("chain"))
        for (int pairs : {100, 1000, 10000})
            bench_chain(pairs);
    if (wanted("timers"))
        bench_timers();
    if (wanted("hooks"))
        for (int pairs : {100, 1000})
            bench_chain_with_hooks(pairs);
    if (wanted("wake-up"))
        bench_wake_up();
    return 0;
}
