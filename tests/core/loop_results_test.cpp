// How a run ends on every backend: its results, the ONCE, NONBLOCK and
// NO_EXIT_ON_EMPTY ends, exit and break requests, re-entry, the time cache.
#include <signal.h>
#include <sys/time.h>

#include <cstring>

#include "event-internal.h"
#include "loop_fixture.h"
#include "support/log_capture.h"

using qvtest::CallLog;
using qvtest::LoggedEvent;
using qvtest::LogCapture;
using qvtest::SocketPair;

namespace {

// Records every timeout a prepare watcher is shown (-1 for none).
struct PrepareLog {
    std::vector<long long> timeouts_usec;
    static void cb(qvwatch *, const qvwatch_prepare_info *info, void *arg)
    {
        timeval tv;
        auto *self = static_cast<PrepareLog *>(arg);
        // Turned into microseconds, so that a timeout of 0 s and 2000 us is stored as 2000. No
        // stored timeout can be confused with the -1 of an unlimited wait.
        self->timeouts_usec.push_back(qvwatch_prepare_get_timeout(info, &tv)
                                          ? tv.tv_sec * 1000000LL + tv.tv_usec
                                          : -1);
    }
};

struct Breaker {
    CallLog *log;
    event_base *base;
    const char *name;
};

void log_and_break(int, short what, void *arg)
{
    auto *b = static_cast<Breaker *>(arg);
    b->log->add(b->name, what);
    // Takes effect when this callback returns; the callbacks behind it in the queue are not run.
    event_base_loopbreak(b->base);
}

}  // namespace

TEST_P(LoopTest, EmptyBaseReturnsOneWithoutWaiting)
{
    PrepareLog prep;
    qvwatch_prepare_new(base, PrepareLog::cb, &prep);
    EXPECT_EQ(event_base_dispatch(base), 1);
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 1);
    // The run ends before its first pass, so the prepare watcher is not called. A watcher is no
    // event and does not keep the loop alive.
    EXPECT_TRUE(prep.timeouts_usec.empty());
}

namespace {

// An empty handler and not SIG_IGN: an ignored signal would not interrupt the wait.
void ignore_signal(int) {}

void break_after_wait(qvwatch *, const qvwatch_check_info *, void *arg)
{
    // Check watchers run after the wait, so this ends the run after its first pass. With
    // NO_EXIT_ON_EMPTY and no events, the loop would otherwise wait again.
    event_base_loopbreak(static_cast<event_base *>(arg));
}

}  // namespace

TEST_P(LoopTest, NoExitOnEmptyWaitsInTheBackendWithoutLimit)
{
    PrepareLog prep;
    qvwatch_prepare_new(base, PrepareLog::cb, &prep);
    qvwatch_check_new(base, break_after_wait, base);
    // An interrupting signal is the only way out of a wait without limit.
    struct sigaction sa, old;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = ignore_signal;
    // Installed before the timer starts, because the default action of SIGALRM ends the process.
    sigaction(SIGALRM, &sa, &old);
    // Repeating, in case the first one comes before the wait begins.
    itimerval it = {{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &it, nullptr);
    EXPECT_EQ(event_base_loop(base, QVLOOP_NO_EXIT_ON_EMPTY), 0);
    // The timer is stopped before the old action returns, so that no late SIGALRM meets the
    // default action.
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    // A single entry shows that there was one pass, and -1 that it set no limit to the wait.
    EXPECT_EQ(prep.timeouts_usec, (std::vector<long long>{-1}));
}

TEST_P(LoopTest, OnceEndsAfterThePassThatRanACallback)
{
    SocketPair sp;
    CallLog log;
    LoggedEvent reader(base, &log, "r", sp.fd[1], QV_READ | QV_PERSIST);
    event_add(reader.ev, nullptr);
    sp.send_byte(0);  // stays readable: the callback does not read it
    // Without ONCE this run would not end, since the unread byte makes the persistent reader
    // active in every pass.
    EXPECT_EQ(event_base_loop(base, QVLOOP_ONCE), 0);
    EXPECT_EQ(log.calls.size(), 1u);
}

TEST_P(LoopTest, NonblockRunsWhatIsDueThenEndsWithoutWaiting)
{
    SocketPair sp;
    CallLog log;
    PrepareLog prep;
    qvwatch_prepare_new(base, PrepareLog::cb, &prep);
    // Nothing is ever sent to the idle event. It is there to keep the base from being empty, which
    // makes the runs return 0 and not 1.
    LoggedEvent idle(base, &log, "idle", sp.fd[1], QV_READ | QV_PERSIST), timer(base, &log, "t", -1, 0);
    event_add(idle.ev, nullptr);
    timeval now = {0, 0};
    event_add(timer.ev, &now);
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 0);
    EXPECT_EQ(log.names(), (std::vector<std::string>{"t"}));
    // Two passes: the first runs the due timer, the second finds nothing active and ends the run.
    // Neither was allowed to wait, although the idle event alone would permit an unlimited wait.
    EXPECT_EQ(prep.timeouts_usec, (std::vector<long long>{0, 0}));

    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 0);
    EXPECT_EQ(log.calls.size(), 1u);
}

TEST_P(LoopTest, BreakBeforeTheRunIsForgotten)
{
    CallLog log;
    LoggedEvent timer(base, &log, "t", -1, 0);
    timeval d = {0, 2000};
    event_add(timer.ev, &d);
    EXPECT_EQ(event_base_loopbreak(base), 0);
    EXPECT_EQ(event_base_break_requested(base), 1);
    // Starting a run clears the earlier request, so the loop waits out the 2 ms and runs the
    // timer. It returns 1 because no event is left.
    EXPECT_EQ(event_base_dispatch(base), 1);
    EXPECT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(event_base_break_requested(base), 0);
    EXPECT_EQ(event_base_loopbreak(nullptr), -1);
}

TEST_P(LoopTest, BreakInsideACallbackSkipsTheRestOfItsQueue)
{
    CallLog log;
    Breaker br = {&log, base, "breaker"};
    event *breaker = event_new(base, -1, 0, log_and_break, &br);
    LoggedEvent later(base, &log, "later", -1, 0);
    event_active(breaker, QV_TIMEOUT, 1);
    event_active(later.ev, QV_TIMEOUT, 1);
    // 0 and not 1, because the run was broken off with an event still active.
    EXPECT_EQ(event_base_dispatch(base), 0);
    EXPECT_EQ(log.names(), (std::vector<std::string>{"breaker"}));
    // The request can still be read after the run; the start of the next one resets it.
    EXPECT_EQ(event_base_break_requested(base), 1);
    // The skipped event keeps its place in the active queue and would run in a later loop.
    EXPECT_EQ(event_pending(later.ev, QV_TIMEOUT, nullptr), QV_TIMEOUT);
    event_free(breaker);
}

TEST_P(LoopTest, ExitBeforeTheRunEndsItAfterTheFirstPass)
{
    SocketPair sp;
    CallLog log;
    LoggedEvent idle(base, &log, "idle", sp.fd[1], QV_READ | QV_PERSIST), a(base, &log, "a", -1, 0),
        b(base, &log, "b", -1, 0);
    event_add(idle.ev, nullptr);
    event_active(a.ev, QV_TIMEOUT, 1);
    event_active(b.ev, QV_TIMEOUT, 1);
    // Unlike a break, an exit request made before the run survives its start and lets the active
    // callbacks finish, so both a and b run. Without it the idle event would keep the loop
    // waiting.
    EXPECT_EQ(event_base_loopexit(base, nullptr), 0);
    EXPECT_EQ(event_base_dispatch(base), 0);
    EXPECT_EQ(log.names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(event_base_exit_requested(base), 1);
}

TEST_P(LoopTest, ExitAfterADelayEndsAWaitingRun)
{
    SocketPair sp;
    CallLog log;
    LoggedEvent idle(base, &log, "idle", sp.fd[1], QV_READ | QV_PERSIST);
    event_add(idle.ev, nullptr);
    timeval d = {0, 3000};
    // The delayed exit bounds the wait. The idle event never becomes readable, so the run could
    // not end otherwise, and no callback is logged.
    EXPECT_EQ(event_base_loopexit(base, &d), 0);
    EXPECT_EQ(event_base_dispatch(base), 0);
    EXPECT_TRUE(log.calls.empty());
}

namespace {

struct Reentry {
    event_base *base;
    // A value that the loop does not return (it gives -1, 0 or 1), so a callback that never ran is
    // told apart from a refused call.
    int inner = 99;
};

void loop_again(int, short, void *arg)
{
    auto *r = static_cast<Reentry *>(arg);
    r->inner = event_base_loop(r->base, 0);
}

}  // namespace

TEST_P(LoopTest, ReentryIsRefusedAndTheRunGoesOn)
{
    LogCapture cap;
    Reentry r = {base};
    ASSERT_EQ(event_base_once(base, -1, QV_TIMEOUT, loop_again, &r, nullptr), 0);
    // The refused inner call does not disturb the outer run, which finishes its only event and
    // returns 1 as usual.
    EXPECT_EQ(event_base_dispatch(base), 1);
    EXPECT_EQ(r.inner, -1);
    EXPECT_TRUE(cap.contains(QV_LOG_WARN,
                             "event_base_loop: reentrant invocation.  Only one event_base_loop "
                             "can run on each event_base at once."));
}

namespace {

struct CacheProbe {
    event_base *base;
    timeval first, second, cache;
};

void probe_cache(int, short, void *arg)
{
    auto *p = static_cast<CacheProbe *>(arg);
    event_base_cached_wall_time(p->base, &p->first);
    // Long enough to tell the two sources apart: a cached time is the same before and after the
    // pause, while the real clock has moved on.
    usleep(2000);
    event_base_cached_wall_time(p->base, &p->second);
    // Copied from inside the callback, because the loop empties the cache again when the run ends.
    p->cache = p->base->time_cache;
}

void no_cache_time(event_config *cfg)
{
    event_config_set_flag(cfg, EVENT_BASE_FLAG_NO_CACHE_TIME);
}

}  // namespace

TEST_P(LoopTest, CallbacksSeeTheCachedTimeUnlessTheBaseForbidsIt)
{
    CacheProbe p = {base, {}, {}, {}};
    event_base_once(base, -1, QV_TIMEOUT, probe_cache, &p, nullptr);
    EXPECT_EQ(event_base_dispatch(base), 1);
    // Nonzero seconds mean that the cache is filled; zero is the mark of an empty one.
    EXPECT_NE(p.cache.tv_sec, 0);
    EXPECT_EQ(p.first.tv_sec, p.second.tv_sec);
    EXPECT_EQ(p.first.tv_usec, p.second.tv_usec);
    EXPECT_EQ(base->time_cache.tv_sec, 0);  // empty outside a run

    rebuild(1, no_cache_time);
    // The probe has to be set up again, as rebuild freed the base it pointed to.
    p = {base, {}, {}, {}};
    event_base_once(base, -1, QV_TIMEOUT, probe_cache, &p, nullptr);
    EXPECT_EQ(event_base_dispatch(base), 1);
    EXPECT_EQ(p.cache.tv_sec, 0);
    // Microseconds are compared only within the same second, since they start over at 0 when the
    // second changes.
    EXPECT_TRUE(p.second.tv_sec > p.first.tv_sec ||
                (p.second.tv_sec == p.first.tv_sec && p.second.tv_usec > p.first.tv_usec));
}
