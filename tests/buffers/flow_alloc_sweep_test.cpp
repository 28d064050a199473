// Whole flows run with every allocation failed in turn (the 1st, the 2nd,
// ... until a run meets no failure). Each run must either hand a failure
// to the program (a NULL or -1 result, an error through a callback) or
// finish the whole flow with every byte intact; it must leak nothing, free
// nothing the hooks did not hand out, and never stall: every loop is
// bounded by a guard timer, and a run that reaches it is a library fault.
// SIGPIPE keeps its default action, so a write that raises it ends the
// test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "buffer_test_util.h"
#include "corvane/bufferevent.h"
#include "corvane/event.h"
#include "corvane/listener.h"
#include "corvane/watch.h"
#include "loop_fixture.h"
#include "stream_test_util.h"
#include "support/counting_mm.h"
#include "support/log_capture.h"

using qvtest::CountingMemory;

namespace {

enum class End { running, done, reported, stalled, wrong };

const char *end_name(End e)
{
    switch (e) {
    case End::running: return "no verdict";
    case End::done: return "done";
    case End::reported: return "failure reported";
    case End::stalled: return "stalled";
    case End::wrong: return "wrong result";
    }
    return "?";
}

// One run of a flow: its base and the verdict its callbacks reach.
struct FlowRun {
    event_base *base = nullptr;
    End end = End::running;
    std::string why;

    FlowRun() = default;
    FlowRun(const FlowRun &) = delete;
    FlowRun &operator=(const FlowRun &) = delete;
    ~FlowRun()
    {
        if (base)
            event_base_free(base);
    }

    // The first verdict stands; it also ends the loop's run.
    void finish(End e, const std::string &what)
    {
        if (end == End::running) {
            end = e;
            why = what;
        }
        if (base)
            event_base_loopbreak(base);
    }
    // A failed call ends the flow as reported; true when ok.
    bool check(bool ok, const char *call)
    {
        if (!ok)
            finish(End::reported, call);
        return ok;
    }
    // Runs the loop until a verdict, at most `seconds`.
    void loop(double seconds)
    {
        if (end != End::running)
            return;
        event *guard = event_new(base, -1, 0, on_guard, this);
        if (!check(guard != nullptr, "event_new"))
            return;
        timeval tv = {static_cast<time_t>(seconds),
                      static_cast<suseconds_t>((seconds - static_cast<time_t>(seconds)) * 1e6)};
        if (check(event_add(guard, &tv) == 0, "event_add")) {
            while (end == End::running) {
                int rc = event_base_loop(base, 0);
                if (rc < 0)
                    finish(End::reported, "event_base_loop");
                else if (rc == 1)
                    finish(End::stalled, "the loop ran out of events");
            }
        }
        event_free(guard);
    }
    static void on_guard(qvutil_socket_t, short, void *arg)
    {
        static_cast<FlowRun *>(arg)->finish(End::stalled, "the time bound passed");
    }
};

using Flow = std::function<void(FlowRun &)>;

struct Verdict {
    End end;
    std::string why;
    bool injected;
    size_t live;
    size_t foreign;
    int locks;  // made through the pthread lock hooks and not freed
};

Verdict run_once(const Flow &flow, size_t k)
{
    CountingMemory mm;
    mm.fail_at(k);
    Verdict v{};
    const int locks_before = qvtest::PthreadLocks::live();
    {
        FlowRun r;
        flow(r);
        v.end = r.end;
        v.why = r.why;
    }
    v.injected = mm.injected();
    v.live = mm.live_blocks();
    v.foreign = mm.foreign_pointers();
    v.locks = qvtest::PthreadLocks::live() - locks_before;
    return v;
}

// Fails allocation k = 1, 2, ... until a run completes without a failure
// injected. A few faulty runs are enough to show a fault, so the sweep
// stops after them.
void sweep(const Flow &flow)
{
    qvtest::LogCapture quiet;
    int faulty = 0;
    for (size_t k = 1; k < 100000; ++k) {
        Verdict v = run_once(flow, k);
        std::string at = "with allocation " + std::to_string(k) + " failing";
        bool ok = true;
        if (!v.injected && v.end != End::done) {
            ADD_FAILURE() << "a run with no failure injected ended " << end_name(v.end) << ": "
                          << v.why;
            ok = false;
        } else if (v.end != End::done && v.end != End::reported) {
            ADD_FAILURE() << end_name(v.end) << " " << at << ": " << v.why;
            ok = false;
        }
        if (v.live != 0 || v.foreign != 0 || v.locks != 0) {
            ADD_FAILURE() << v.live << " blocks and " << v.locks << " locks leaked and "
                          << v.foreign << " foreign pointers freed " << at;
            ok = false;
        }
        if (!v.injected) {
            testing::Test::RecordProperty("runs", static_cast<int>(k));
            return;
        }
        if (!ok && ++faulty == 5) {
            ADD_FAILURE() << "sweep stopped after five faulty runs";
            return;
        }
    }
    ADD_FAILURE() << "the flow never completed";
}

// SIGPIPE at its default action for the test, whatever the process had.
class FlowAllocSweep : public testing::Test {
protected:
    void SetUp() override
    {
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &dfl, &saved_);
    }
    void TearDown() override { sigaction(SIGPIPE, &saved_, nullptr); }

private:
    struct sigaction saved_ = {};
};

// ---- A base with timers, signals, one-shot callbacks and watchers ----

constexpr int kTimers = 32;  // enough to grow the timer heap a few times
constexpr int kCommonTimers = 8;
constexpr int kOnces = 8;
constexpr int kTicks = 3;
const int kSignals[] = {SIGUSR1, SIGUSR2};

struct BaseFlow {
    FlowRun &r;
    int timer_runs = 0;
    int ticks = 0;
    int signals = 0;
    int onces = 0;
    int passes_watched = 0;

    void check_done()
    {
        if (timer_runs == kTimers + kCommonTimers && ticks >= kTicks && signals >= 2 &&
            onces == kOnces && passes_watched > 0)
            r.finish(End::done, "");
    }
    static void on_prepare(qvwatch *, const qvwatch_prepare_info *, void *arg)
    {
        ++static_cast<BaseFlow *>(arg)->passes_watched;
    }
    static void on_check(qvwatch *, const qvwatch_check_info *, void *arg)
    {
        ++static_cast<BaseFlow *>(arg)->passes_watched;
    }
    static void on_timer(qvutil_socket_t, short, void *arg)
    {
        auto *f = static_cast<BaseFlow *>(arg);
        ++f->timer_runs;
        f->check_done();
    }
    static void on_tick(qvutil_socket_t, short, void *arg)
    {
        auto *f = static_cast<BaseFlow *>(arg);
        ++f->ticks;
        f->check_done();
    }
    static void on_signal(qvutil_socket_t, short, void *arg)
    {
        auto *f = static_cast<BaseFlow *>(arg);
        ++f->signals;
        f->check_done();
    }
    static void on_once(qvutil_socket_t, short what, void *arg)
    {
        auto *f = static_cast<BaseFlow *>(arg);
        if (what != QV_TIMEOUT)
            f->r.finish(End::wrong, "a one-shot callback ran without its timeout");
        ++f->onces;
        f->check_done();
    }
};

// The list of methods is the library's process-wide block, replaced on
// every call, so it is read once before the hooks go in.
const std::vector<std::string> &supported_methods()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const char **m = event_get_supported_methods(); m && *m; ++m)
            v.emplace_back(*m);
        return v;
    }();
    return names;
}

event_base *new_base_with(FlowRun &r, const qvtest::LoopBackend &backend)
{
    event_config *cfg = event_config_new();
    if (!r.check(cfg != nullptr, "event_config_new"))
        return nullptr;
    bool ok = true;
    for (const std::string &m : supported_methods())
        if (ok && m != backend.method)
            ok = r.check(event_config_avoid_method(cfg, m.c_str()) == 0, "event_config_avoid_method");
    if (ok && backend.flags)
        ok = r.check(event_config_set_flag(cfg, backend.flags) == 0, "event_config_set_flag");
    event_base *base = ok ? event_base_new_with_config(cfg) : nullptr;
    event_config_free(cfg);
    if (ok && r.check(base != nullptr, "event_base_new_with_config") &&
        strcmp(event_base_get_method(base), backend.name) != 0)
        r.finish(End::wrong, std::string("the base runs ") + event_base_get_method(base));
    return base;
}

// Events made and added one by one; the first failure ends the flow, and
// whatever was made is freed.
struct BaseEvents {
    std::vector<event *> all;

    event *make(FlowRun &r, int fd, short what, event_callback_fn cb, void *arg)
    {
        event *ev = event_new(r.base, fd, what, cb, arg);
        if (r.check(ev != nullptr, "event_new"))
            all.push_back(ev);
        return ev;
    }
    ~BaseEvents()
    {
        for (event *ev : all)
            event_free(ev);
    }
};

timeval msec(int ms)
{
    return {ms / 1000, (ms % 1000) * 1000};
}

bool add_timers(FlowRun &r, BaseEvents &evs, BaseFlow &f)
{
    for (int i = 0; i < kTimers; ++i) {
        // Timeouts out of order, so the heap moves entries as it grows.
        const timeval tv = msec(1 + (i * 7) % 11);
        event *ev = evs.make(r, -1, 0, BaseFlow::on_timer, &f);
        if (!ev || !r.check(event_add(ev, &tv) == 0, "event_add"))
            return false;
    }
    const timeval every = msec(1);
    event *tick = evs.make(r, -1, QV_PERSIST, BaseFlow::on_tick, &f);
    if (!tick || !r.check(event_add(tick, &every) == 0, "event_add"))
        return false;
    const timeval common = msec(2);
    const timeval *tv = event_base_init_common_timeout(r.base, &common);
    if (!r.check(tv != nullptr, "event_base_init_common_timeout"))
        return false;
    for (int i = 0; i < kCommonTimers; ++i) {
        event *ev = evs.make(r, -1, 0, BaseFlow::on_timer, &f);
        if (!ev || !r.check(event_add(ev, tv) == 0, "event_add with a common timeout"))
            return false;
    }
    return true;
}

// Freed before the base, as a program that is done with them would.
struct Watchers {
    qvwatch *prepare = nullptr;
    qvwatch *check = nullptr;
    bool make(FlowRun &r, BaseFlow &f)
    {
        prepare = qvwatch_prepare_new(r.base, BaseFlow::on_prepare, &f);
        check = qvwatch_check_new(r.base, BaseFlow::on_check, &f);
        return r.check(prepare && check, "qvwatch_*_new");
    }
    ~Watchers()
    {
        if (prepare)
            qvwatch_free(prepare);
        if (check)
            qvwatch_free(check);
    }
};

bool add_signals(FlowRun &r, BaseEvents &evs, BaseFlow &f)
{
    for (int sig : kSignals) {
        event *ev = evs.make(r, sig, QV_SIGNAL | QV_PERSIST, BaseFlow::on_signal, &f);
        if (!ev || !r.check(event_priority_set(ev, 0) == 0, "event_priority_set") ||
            !r.check(event_add(ev, nullptr) == 0, "event_add of a signal"))
            return false;
    }
    return true;
}

bool add_onces(FlowRun &r, BaseFlow &f)
{
    for (int i = 0; i < kOnces; ++i) {
        const timeval tv = msec(1 + i % 3);
        if (!r.check(event_base_once(r.base, -1, QV_TIMEOUT, BaseFlow::on_once, &f, &tv) == 0,
                     "event_base_once"))
            return false;
    }
    return true;
}

void base_flow(FlowRun &r, const qvtest::LoopBackend &backend)
{
    r.base = new_base_with(r, backend);
    if (!r.base || !r.check(event_base_priority_init(r.base, 3) == 0, "event_base_priority_init"))
        return;
    BaseFlow f{r};
    BaseEvents evs;
    Watchers watchers;
    // A signal is raised only once its event holds the handler in place.
    if (watchers.make(r, f) && add_timers(r, evs, f) && add_signals(r, evs, f) && add_onces(r, f)) {
        for (int sig : kSignals)
            raise(sig);
        r.loop(3.0);
    }
}

class BackendSweep : public FlowAllocSweep,
                      public testing::WithParamInterface<qvtest::LoopBackend> {};

// With lock hooks the base also makes its lock, condition and wake-up
// channel.
TEST_P(BackendSweep, TimersSignalsOncesAndWatchers)
{
    qvtest::LoopBackend backend = GetParam();
    supported_methods();
    for (bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "with lock hooks" : "without lock hooks");
        std::optional<qvtest::PthreadLocks> locks;
        if (locked)
            locks.emplace();
        sweep([backend](FlowRun &r) { base_flow(r, backend); });
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendSweep, testing::ValuesIn(qvtest::kLoopBackends),
                         qvtest::backend_param_name);

// ---- Buffer work ----

enum class Locking { none, with_lock_hooks, without_lock_hooks };

struct BufferCase {
    const char *name;
    Locking locking;
};

// Two buffers worked on beside a copy of what each must hold. A call that
// fails must leave both as they were; one that succeeds must do all of
// its work.
struct BufferWork {
    explicit BufferWork(FlowRun &run) : r(run) {}
    FlowRun &r;
    qvbuffer *a = nullptr;
    qvbuffer *b = nullptr;
    std::string ma, mb;
    int b_changes = 0;

    bool did(bool ok, const char *call)
    {
        if (ok)
            return holds(call);
        if (qvtest::contents(a) != ma || qvtest::contents(b) != mb)
            r.finish(End::wrong, std::string(call) + " failed and changed a buffer");
        else
            r.finish(End::reported, call);
        return false;
    }
    bool holds(const char *after)
    {
        if (qvtest::contents(a) == ma && qvtest::contents(b) == mb)
            return true;
        r.finish(End::wrong, std::string("the buffers hold other bytes after ") + after);
        return false;
    }
    static void on_b_change(qvbuffer *, const qvbuffer_cb_info *, void *arg)
    {
        auto *w = static_cast<BufferWork *>(arg);
        if (++w->b_changes == 1)
            w->r.finish(End::done, "");
    }

    bool fill(const std::string &body)
    {
        for (size_t off = 0; off < body.size(); off += 1000) {
            bool ok = qvbuffer_add(a, body.data() + off, 1000) == 0;
            if (ok)
                ma.append(body, off, 1000);
            if (!did(ok, "qvbuffer_add"))
                return false;
        }
        bool ok = qvbuffer_add_printf(a, "%s %d\r\n", "line", 42) == 9;
        if (ok)
            ma += "line 42\r\n";
        if (!did(ok, "qvbuffer_add_printf"))
            return false;
        ok = qvbuffer_prepend(a, "head\n", 5) == 0;
        if (ok)
            ma = "head\n" + ma;
        return did(ok, "qvbuffer_prepend") &&
               did(qvbuffer_pullup(a, 30000) != nullptr, "qvbuffer_pullup") &&
               did(qvbuffer_expand(a, 70000) == 0, "qvbuffer_expand");
    }
    bool read_line()
    {
        size_t n = 0;
        char *line = qvbuffer_readln(a, &n, QVBUFFER_EOL_LF);
        bool right = !line || std::string(line, n) == "head";
        if (line)
            ma.erase(0, 5);
        event_mm_free_(line);
        if (!right) {
            r.finish(End::wrong, "qvbuffer_readln gave another line");
            return false;
        }
        return did(line != nullptr, "qvbuffer_readln");
    }
    bool move_between()
    {
        bool ok = qvbuffer_add_buffer(b, a) == 0;
        if (ok) {
            mb += ma;
            ma.clear();
        }
        if (!did(ok, "qvbuffer_add_buffer"))
            return false;
        // A short move is the count it returns; it must be what moved.
        int moved = qvbuffer_remove_buffer(b, a, 20000);
        if (moved > 0) {
            ma += mb.substr(0, static_cast<size_t>(moved));
            mb.erase(0, static_cast<size_t>(moved));
        }
        if (!did(moved >= 0, "qvbuffer_remove_buffer") || !r.check(moved == 20000, "qvbuffer_remove_buffer"))
            return false;
        ok = qvbuffer_add_buffer_reference(a, b) == 0;
        if (ok)
            ma += mb;
        return did(ok, "qvbuffer_add_buffer_reference");
    }
    bool write_in_place()
    {
        static const char ref[] = "-ref-";
        bool ok = qvbuffer_add_reference(a, ref, 5, nullptr, nullptr) == 0;
        if (ok)
            ma += ref;
        if (!did(ok, "qvbuffer_add_reference"))
            return false;
        qvbuffer_extent vec[2];
        if (!did(qvbuffer_reserve_space(a, 6000, vec, 2) > 0, "qvbuffer_reserve_space"))
            return false;
        memset(vec[0].iov_base, 'r', 10);
        vec[0].iov_len = 10;
        ok = qvbuffer_commit_space(a, vec, 1) == 0;
        if (ok)
            ma += std::string(10, 'r');
        return did(ok, "qvbuffer_commit_space");
    }
    // The change callback of b runs from the loop; draining b calls it.
    bool drain_with_deferred_callback()
    {
        if (!did(qvbuffer_add_cb(b, on_b_change, this) != nullptr, "qvbuffer_add_cb") ||
            !did(qvbuffer_defer_callbacks(b, r.base) == 0, "qvbuffer_defer_callbacks"))
            return false;
        qvbuffer_drain(b, 1000);
        mb.erase(0, 1000);
        return holds("qvbuffer_drain");
    }
};

void buffer_flow(FlowRun &r, Locking locking)
{
    r.base = event_base_new();
    if (!r.check(r.base != nullptr, "event_base_new"))
        return;
    const std::string body = qvtest::pattern(60000, 1);
    BufferWork w{r};
    w.a = qvbuffer_new();
    w.b = qvbuffer_new();
    if (r.check(w.a && w.b, "qvbuffer_new")) {
        bool locked = true;
        if (locking == Locking::with_lock_hooks)
            locked = r.check(qvbuffer_enable_locking(w.a, nullptr) == 0, "qvbuffer_enable_locking");
        else if (locking == Locking::without_lock_hooks && qvbuffer_enable_locking(w.a, nullptr) != -1) {
            r.finish(End::wrong, "qvbuffer_enable_locking made a lock without lock hooks");
            locked = false;
        }
        if (locked && w.fill(body) && w.read_line() && w.move_between() && w.write_in_place() &&
            w.drain_with_deferred_callback())
            r.loop(3.0);
    }
    if (w.a)
        qvbuffer_free(w.a);
    if (w.b)
        qvbuffer_free(w.b);
    // A pending deferred run keeps its freed buffer until it has run, and
    // freeing the base does not run it: one more pass lets it go while w,
    // its callback's argument, still lives.
    event_base_loop(r.base, QVLOOP_NONBLOCK);
}

const BufferCase kBufferCases[] = {
    {"unlocked", Locking::none},
    {"locked", Locking::with_lock_hooks},
    {"locking_without_lock_hooks", Locking::without_lock_hooks},
};

void PrintTo(const BufferCase &c, std::ostream *os)
{
    *os << c.name;
}

class BufferFlowSweep : public FlowAllocSweep, public testing::WithParamInterface<BufferCase> {};

TEST_P(BufferFlowSweep, KeepsEveryByteOrReportsTheFailure)
{
    const BufferCase c = GetParam();
    std::optional<qvtest::PthreadLocks> locks;
    if (c.locking == Locking::with_lock_hooks)
        locks.emplace();
    sweep([&](FlowRun &r) { buffer_flow(r, c.locking); });
}

INSTANTIATE_TEST_SUITE_P(Buffers, BufferFlowSweep, testing::ValuesIn(kBufferCases),
                         [](const testing::TestParamInfo<BufferCase> &i) { return i.param.name; });

// A listener on 127.0.0.1 at a port the kernel picks, written to *addr.
qvconnlistener *listen_on_loopback(FlowRun &r, qvconnlistener_cb cb, qvconnlistener_errorcb on_error,
                                   void *arg, sockaddr_in *addr)
{
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    qvconnlistener *lev = qvconnlistener_new_bind(r.base, cb, arg, QVCONNLISTENER_OPT_CLOSE_ON_FREE, -1,
                                                  reinterpret_cast<sockaddr *>(addr), sizeof(*addr));
    if (!r.check(lev != nullptr, "qvconnlistener_new_bind"))
        return nullptr;
    qvconnlistener_set_error_cb(lev, on_error);
    socklen_t len = sizeof(*addr);
    getsockname(qvconnlistener_get_fd(lev), reinterpret_cast<sockaddr *>(addr), &len);
    return lev;
}

// ---- Two streams echoing a pattern ----

// Over TCP the program's end connects to a listener on 127.0.0.1, which
// accepts the peer and is freed from its callback. A rate-limit group
// holds both socket streams; the program's end has a limit of its own
// besides, which the hand-adjusted case also lowers by hand, and there
// tries the same on the end without one.
enum class Streams {
    socket_pair,
    tcp_connect,
    filter_over_socket,
    stream_pair,
    rate_limit_group,
    limits_by_hand
};

struct EchoCase {
    const char *name;
    Streams streams;
    size_t total;
    bool free_in_callbacks;
    int options = 0;  // beside BEV_OPT_CLOSE_ON_FREE; a lock needs the lock hooks
};

void PrintTo(const EchoCase &c, std::ostream *os)
{
    *os << c.name;
}

constexpr size_t kPiece = 16 * 1024;
constexpr size_t kQueued = 64 * 1024;

// The program writes `data` through `top` in pieces as its output drains;
// `peer` echoes everything back, holding off while its own output is full,
// so its input reaches its read high watermark. Freed in callbacks: the
// side that completes or fails frees its stream and the run ends only when
// the other has seen the end (EOF or an error) and freed its own.
struct Echo {
    FlowRun &r;
    const std::string &data;
    bool free_in_callbacks;
    bufferevent *top = nullptr;
    bufferevent *peer = nullptr;
    size_t sent = 0;
    size_t got = 0;
    bool failed = false;

    // A stream without deferred callbacks may call fill() again from
    // inside bufferevent_write, and that call may free the stream, so the
    // piece is counted before it goes and the stream looked at anew.
    void fill()
    {
        while (top && sent < data.size() &&
               qvbuffer_get_length(bufferevent_get_output(top)) < kQueued) {
            size_t off = sent, n = std::min(kPiece, data.size() - sent);
            sent += n;
            if (bufferevent_write(top, data.data() + off, n) != 0)
                return fail(&top, "bufferevent_write");
        }
    }
    void take()
    {
        char chunk[kPiece];
        while (size_t n = bufferevent_read(top, chunk, sizeof(chunk))) {
            if (got + n > data.size() || memcmp(chunk, data.data() + got, n) != 0)
                return r.finish(End::wrong, "the echo differs at " + std::to_string(got));
            got += n;
        }
        if (got == data.size())
            complete();
    }
    void echo()
    {
        if (!peer || qvbuffer_get_length(bufferevent_get_output(peer)) >= kQueued)
            return;
        if (bufferevent_write_buffer(peer, bufferevent_get_input(peer)) != 0)
            fail(&peer, "bufferevent_write_buffer");
    }
    void complete()
    {
        if (!free_in_callbacks)
            return r.finish(End::done, "");
        release(&top);
    }
    void release(bufferevent **which)
    {
        bufferevent_free(*which);
        *which = nullptr;
        if (!top && !peer)
            r.finish(failed ? End::reported : End::done, "");
    }
    void fail(bufferevent **which, const char *what)
    {
        failed = true;
        if (!free_in_callbacks)
            return r.finish(End::reported, what);
        release(which);
    }
    void on_event(bufferevent **which, short what)
    {
        if (what & BEV_WHAT_TIMEOUT)
            return r.finish(End::stalled, "a stream timed out");
        if (what & BEV_WHAT_ERROR)
            return fail(which, "an error event");
        if (what & BEV_WHAT_EOF) {
            // Only a side that ended may have closed the connection.
            bool ended = which == &top ? peer == nullptr : top == nullptr;
            if (!free_in_callbacks || !ended)
                return r.finish(End::wrong, "an end of file before the end");
            release(which);
        }
    }

    static void top_read(bufferevent *, void *arg) { static_cast<Echo *>(arg)->take(); }
    static void top_write(bufferevent *, void *arg) { static_cast<Echo *>(arg)->fill(); }
    static void top_event(bufferevent *, short what, void *arg)
    {
        auto *e = static_cast<Echo *>(arg);
        e->on_event(&e->top, what);
    }
    static void peer_io(bufferevent *, void *arg) { static_cast<Echo *>(arg)->echo(); }
    static void peer_event(bufferevent *, short what, void *arg)
    {
        auto *e = static_cast<Echo *>(arg);
        e->on_event(&e->peer, what);
    }
};

// Flips every bit of what the limit allows, both ways, so the peer sees
// other bytes than the program. Like any transforming filter it copies
// out, adds the result and drains what it used; a failed add is the
// program's to report.
bufferevent_filter_result flip_bits(qvbuffer *src, qvbuffer *dst, ssize_t limit,
                                    bufferevent_flush_mode, void *ctx)
{
    char chunk[kPiece];
    size_t n = std::min(qvtest::filter_allowance(src, limit), sizeof(chunk));
    if (n == 0)
        return BEV_FILTER_NEED_MORE;
    qvbuffer_copyout(src, chunk, n);
    for (size_t i = 0; i < n; ++i)
        chunk[i] = static_cast<char>(~chunk[i]);
    if (qvbuffer_add(dst, chunk, n) != 0) {
        static_cast<FlowRun *>(ctx)->finish(End::reported, "qvbuffer_add in a filter");
        return BEV_FILTER_ERROR;
    }
    qvbuffer_drain(src, n);
    return BEV_FILTER_OK;
}

// The two ends of an echo case, and what they hang on.
constexpr timeval kTick = {0, 2000};

bool set_up_stream(FlowRun &r, Echo &e, bufferevent *bev);

struct EchoStreams {
    Echo &e;
    int options = BEV_OPT_CLOSE_ON_FREE;
    qvconnlistener *listener = nullptr;
    bufferevent_rate_limit_group *group = nullptr;
    qv_token_bucket_config *own_limit = nullptr;  // must outlive the stream using it

    // What make() leaves in e is the flow's to free, made or not: a filter
    // that could not be made leaves the stream below it.
    bool make(FlowRun &r, Streams kind, int extra_options)
    {
        options |= extra_options;
        if (kind == Streams::stream_pair) {
            bufferevent *pair[2] = {};
            if (!r.check(bufferevent_pair_new(r.base, options, pair) == 0,
                         "bufferevent_pair_new"))
                return false;
            e.top = pair[0];
            e.peer = pair[1];
            return true;
        }
        if (kind == Streams::tcp_connect)
            return connect_over_tcp(r);
        int fd[2];
        qvtest::make_socketpair(fd);
        e.top = bufferevent_socket_new(r.base, fd[0], options);
        e.peer = bufferevent_socket_new(r.base, fd[1], options);
        if (!e.top)
            close(fd[0]);
        if (!e.peer)
            close(fd[1]);
        if (!r.check(e.top && e.peer, "bufferevent_socket_new"))
            return false;
        if (kind == Streams::filter_over_socket) {
            bufferevent *f = bufferevent_filter_new(e.top, flip_bits, flip_bits, options, nullptr, &r);
            if (!r.check(f != nullptr, "bufferevent_filter_new"))
                return false;
            e.top = f;
        }
        if (kind == Streams::rate_limit_group || kind == Streams::limits_by_hand)
            return join_group(r) && limit_top(r, kind == Streams::limits_by_hand);
        return true;
    }
    // The peer comes later, from the accept; the program's end is set up
    // and written to before its connect is done.
    bool connect_over_tcp(FlowRun &r)
    {
        sockaddr_in addr{};
        listener = listen_on_loopback(r, on_accept, on_listener_error, this, &addr);
        if (!listener)
            return false;
        e.top = bufferevent_socket_new(r.base, -1, options);
        return r.check(e.top != nullptr, "bufferevent_socket_new") && set_up_stream(r, e, e.top) &&
               r.check(bufferevent_socket_connect(e.top, reinterpret_cast<const sockaddr *>(&addr),
                                                  sizeof(addr)) == 0,
                       "bufferevent_socket_connect");
    }
    static void on_accept(qvconnlistener *lev, qvutil_socket_t fd, sockaddr *, int, void *arg)
    {
        auto *s = static_cast<EchoStreams *>(arg);
        Echo &e = s->e;
        qvconnlistener_free(lev);
        s->listener = nullptr;
        e.peer = bufferevent_socket_new(e.r.base, fd, s->options);
        if (!e.peer) {
            // The program's end sees the connection close and reports.
            close(fd);
            e.failed = true;
            if (!e.free_in_callbacks)
                e.r.finish(End::reported, "bufferevent_socket_new on accept");
            return;
        }
        set_up_stream(e.r, e, e.peer);
    }
    static void on_listener_error(qvconnlistener *, void *arg)
    {
        static_cast<EchoStreams *>(arg)->e.r.finish(End::reported, "the listener's error callback");
    }
    bool join_group(FlowRun &r)
    {
        qv_token_bucket_config *cfg =
            qv_token_bucket_config_new(32 * 1024, 32 * 1024, 32 * 1024, 32 * 1024, &kTick);
        if (!r.check(cfg != nullptr, "qv_token_bucket_config_new"))
            return false;
        group = bufferevent_rate_limit_group_new(r.base, cfg);
        qv_token_bucket_config_free(cfg);
        return r.check(group != nullptr, "bufferevent_rate_limit_group_new") &&
               r.check(bufferevent_add_to_rate_limit_group(e.top, group) == 0 &&
                           bufferevent_add_to_rate_limit_group(e.peer, group) == 0,
                       "bufferevent_add_to_rate_limit_group");
    }
    bool limit_top(FlowRun &r, bool by_hand)
    {
        own_limit = qv_token_bucket_config_new(48 * 1024, 48 * 1024, 48 * 1024, 48 * 1024, &kTick);
        if (!r.check(own_limit != nullptr, "qv_token_bucket_config_new") ||
            !r.check(bufferevent_set_rate_limit(e.top, own_limit) == 0, "bufferevent_set_rate_limit"))
            return false;
        if (!by_hand)
            return true;
        if (bufferevent_decrement_read_limit(e.peer, 1) != -1 ||
            bufferevent_decrement_write_limit(e.peer, 1) != -1) {
            r.finish(End::wrong, "a stream without a limit of its own took a hand adjustment");
            return false;
        }
        return r.check(bufferevent_decrement_read_limit(e.top, 1024) == 0 &&
                           bufferevent_decrement_write_limit(e.top, 1024) == 0,
                       "bufferevent_decrement_*_limit");
    }
    void free_holders()
    {
        if (listener)
            qvconnlistener_free(listener);
        if (group)
            bufferevent_rate_limit_group_free(group);
        if (own_limit)
            qv_token_bucket_config_free(own_limit);
    }
};

// Both ends keep up to kQueued bytes of input and are called to write
// again once their output is down to a piece.
bool set_up_stream(FlowRun &r, Echo &e, bufferevent *bev)
{
    const timeval limit = {2, 0};
    if (bev == e.top)
        bufferevent_setcb(bev, Echo::top_read, Echo::top_write, Echo::top_event, &e);
    else
        bufferevent_setcb(bev, Echo::peer_io, Echo::peer_io, Echo::peer_event, &e);
    bufferevent_setwatermark(bev, QV_WRITE, kPiece, 0);
    bufferevent_setwatermark(bev, QV_READ, 0, kQueued);
    return r.check(bufferevent_set_timeouts(bev, &limit, &limit) == 0, "bufferevent_set_timeouts") &&
           r.check(bufferevent_enable(bev, QV_READ | QV_WRITE) == 0, "bufferevent_enable");
}

void echo_flow(FlowRun &r, const EchoCase &c, const std::string &data)
{
    r.base = event_base_new();
    if (!r.check(r.base != nullptr, "event_base_new"))
        return;
    Echo e{r, data, c.free_in_callbacks};
    EchoStreams s{e};
    // Over TCP the program's end is set up before it connects.
    if (s.make(r, c.streams, c.options) &&
        (c.streams == Streams::tcp_connect ||
         (set_up_stream(r, e, e.top) && set_up_stream(r, e, e.peer)))) {
        e.fill();
        r.loop(3.0);
    }
    if (e.top)
        bufferevent_free(e.top);
    if (e.peer)
        bufferevent_free(e.peer);
    s.free_holders();
}

const EchoCase kEchoCases[] = {
    {"socket_streams", Streams::socket_pair, 1 << 20, false},
    {"socket_streams_freed_in_callbacks", Streams::socket_pair, 1 << 20, true},
    {"socket_streams_over_tcp", Streams::tcp_connect, 1 << 20, false},
    {"socket_streams_over_tcp_freed_in_callbacks", Streams::tcp_connect, 1 << 20, true},
    {"locked_socket_streams_deferring_callbacks", Streams::socket_pair, 1 << 20, true,
     BEV_OPT_WITH_LOCK | BEV_OPT_DEFER_CALLBACKS},
    {"filter_over_a_socket_stream", Streams::filter_over_socket, 1 << 20, false},
    {"filter_freed_in_callbacks", Streams::filter_over_socket, 1 << 20, true},
    {"locked_filter_unlocking_around_callbacks", Streams::filter_over_socket, 1 << 20, true,
     BEV_OPT_WITH_LOCK | BEV_OPT_DEFER_CALLBACKS | BEV_OPT_UNLOCK_CALLBACKS},
    {"stream_pair", Streams::stream_pair, 1 << 20, false},
    {"stream_pair_freed_in_callbacks", Streams::stream_pair, 1 << 20, true},
    {"locked_stream_pair", Streams::stream_pair, 1 << 20, true, BEV_OPT_WITH_LOCK},
    {"rate_limit_group", Streams::rate_limit_group, 64 << 10, false},
    {"rate_limit_group_freed_in_callbacks", Streams::rate_limit_group, 64 << 10, true},
    {"rate_limits_adjusted_by_hand", Streams::limits_by_hand, 64 << 10, false},
};

class EchoFlowSweep : public FlowAllocSweep, public testing::WithParamInterface<EchoCase> {};

TEST_P(EchoFlowSweep, EchoesEveryByteOrReportsTheFailure)
{
    const EchoCase c = GetParam();
    const std::string data = qvtest::pattern(c.total, 7);
    std::optional<qvtest::PthreadLocks> locks;
    if (c.options & BEV_OPT_WITH_LOCK)
        locks.emplace();
    sweep([&](FlowRun &r) { echo_flow(r, c, data); });
}

INSTANTIATE_TEST_SUITE_P(Streams, EchoFlowSweep, testing::ValuesIn(kEchoCases),
                         [](const testing::TestParamInfo<EchoCase> &i) { return i.param.name; });

// ---- A listener accepting ten connections ----

constexpr int kClients = 10;

// Ten clients connect through the library and send a line each; the
// accepted side echoes it. The listener is freed from its own callback
// after the last accept.
struct ListenFlow {
    FlowRun &r;
    qvconnlistener *listener = nullptr;
    bufferevent *clients[kClients] = {};
    bufferevent *accepted[kClients] = {};
    int n_accepted = 0;
    int echoed = 0;

    static std::string line_of(int i) { return "client " + std::to_string(i) + "\n"; }

    static void on_accept(qvconnlistener *, qvutil_socket_t fd, sockaddr *, int, void *arg)
    {
        auto *f = static_cast<ListenFlow *>(arg);
        if (f->n_accepted == kClients) {
            close(fd);
            return f->r.finish(End::wrong, "an eleventh connection");
        }
        bufferevent *b = bufferevent_socket_new(f->r.base, fd, BEV_OPT_CLOSE_ON_FREE);
        if (!b)
            close(fd);
        f->accepted[f->n_accepted++] = b;
        if (!f->r.check(b != nullptr, "bufferevent_socket_new on accept"))
            return;
        bufferevent_setcb(b, echo_back, nullptr, on_stream_event, f);
        f->r.check(bufferevent_enable(b, QV_READ) == 0, "bufferevent_enable on accept");
        if (f->n_accepted == kClients) {
            qvconnlistener_free(f->listener);
            f->listener = nullptr;
        }
    }
    static void on_listener_error(qvconnlistener *, void *arg)
    {
        static_cast<ListenFlow *>(arg)->r.finish(End::reported, "the listener's error callback");
    }
    static void echo_back(bufferevent *b, void *arg)
    {
        auto *f = static_cast<ListenFlow *>(arg);
        f->r.check(bufferevent_write_buffer(b, bufferevent_get_input(b)) == 0,
                   "bufferevent_write_buffer");
    }
    static void on_client_read(bufferevent *b, void *arg)
    {
        auto *f = static_cast<ListenFlow *>(arg);
        qvbuffer *in = bufferevent_get_input(b);
        int i = static_cast<int>(std::find(f->clients, f->clients + kClients, b) - f->clients);
        const std::string want = line_of(i);
        if (qvbuffer_get_length(in) < want.size())
            return;
        if (qvtest::contents(in) != want)
            return f->r.finish(End::wrong, "client " + std::to_string(i) + " got another line");
        qvbuffer_drain(in, want.size());
        if (++f->echoed == kClients)
            f->r.finish(End::done, "");
    }
    static void on_stream_event(bufferevent *, short what, void *arg)
    {
        auto *f = static_cast<ListenFlow *>(arg);
        if (what & BEV_WHAT_ERROR)
            f->r.finish(End::reported, "an error event");
        else if (what & (BEV_WHAT_EOF | BEV_WHAT_TIMEOUT))
            f->r.finish(End::wrong, "an end of file or a timeout");
    }

    bool listen(sockaddr_in *addr)
    {
        listener = listen_on_loopback(r, on_accept, on_listener_error, this, addr);
        return listener != nullptr;
    }
    bool connect_clients(const sockaddr_in &addr)
    {
        for (int i = 0; i < kClients; ++i) {
            bufferevent *c = clients[i] = bufferevent_socket_new(r.base, -1, BEV_OPT_CLOSE_ON_FREE);
            if (!r.check(c != nullptr, "bufferevent_socket_new"))
                return false;
            bufferevent_setcb(c, on_client_read, nullptr, on_stream_event, this);
            const std::string line = line_of(i);
            // Reading is on before the connect, so the connect adds both
            // of the stream's events.
            if (!r.check(bufferevent_enable(c, QV_READ) == 0, "bufferevent_enable") ||
                !r.check(bufferevent_socket_connect(c, reinterpret_cast<const sockaddr *>(&addr),
                                                    sizeof(addr)) == 0,
                         "bufferevent_socket_connect") ||
                !r.check(bufferevent_write(c, line.data(), line.size()) == 0, "bufferevent_write"))
                return false;
        }
        return true;
    }
    void free_all()
    {
        for (bufferevent *b : clients)
            if (b)
                bufferevent_free(b);
        for (bufferevent *b : accepted)
            if (b)
                bufferevent_free(b);
        if (listener)
            qvconnlistener_free(listener);
    }
};

void listen_flow(FlowRun &r, const qvtest::LoopBackend &backend)
{
    r.base = new_base_with(r, backend);
    if (!r.base)
        return;
    ListenFlow f{r};
    sockaddr_in addr{};
    if (f.listen(&addr) && f.connect_clients(addr))
        r.loop(3.0);
    f.free_all();
}

TEST_P(BackendSweep, ListenerAcceptsTenConnections)
{
    qvtest::LoopBackend backend = GetParam();
    supported_methods();
    sweep([backend](FlowRun &r) { listen_flow(r, backend); });
}

}  // namespace
