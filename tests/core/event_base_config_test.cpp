// Building bases: configurations, the choice of backend (avoided names,
// required features, the environment), priorities, queries and freeing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "event-internal.h"
#include "support/counting_mm.h"
#include "support/log_capture.h"

using qvtest::CountingMemory;
using qvtest::LogCapture;

namespace {

// Sets environment variables for one test and removes them afterwards.
class EnvVars {
public:
    // The array behind the initializer list goes away once the constructor call is over, so the
    // pointers are copied into a vector. The characters are not copied: the names must outlive the
    // object, which string literals do.
    explicit EnvVars(std::initializer_list<const char *> names) : names_(names)
    {
        // The last argument makes setenv overwrite a value that is already there.
        for (const char *n : names_)
            setenv(n, "1", 1);
    }
    ~EnvVars()
    {
        // The variables are removed and not put back to an earlier value, so a name that was set
        // before the test is gone after it.
        for (const char *n : names_)
            unsetenv(n);
    }

private:
    std::vector<const char *> names_;
};

// Builds a base from cfg just to learn which backend it picked, and frees it again. A null cfg
// asks for the default configuration. A failed construction gives "(none)", so a test can compare
// both outcomes as plain text.
std::string method_of(event_config *cfg)
{
    event_base *base = event_base_new_with_config(cfg);
    if (!base)
        return "(none)";
    // Copied into a string before the base goes, so the result does not depend on how long the
    // backend's name lives.
    std::string m = event_base_get_method(base);
    event_base_free(base);
    return m;
}

// Frees the configuration when the scope ends, also when a failed ASSERT returns from the test
// early.
struct ConfigGuard {
    event_config *cfg = event_config_new();
    ~ConfigGuard() { event_config_free(cfg); }
};

}  // namespace

TEST(EventConfig, StartsWithoutLimitsAndStoresWhatItIsGiven)
{
    ConfigGuard g;
    event_config *cfg = g.cfg;
    ASSERT_NE(cfg, nullptr);
    // A seconds value of -1 stands for "no interval", and 2147483647, the largest int, for "no
    // callback limit".
    EXPECT_EQ(cfg->max_dispatch_interval.tv_sec, -1);
    EXPECT_EQ(cfg->max_dispatch_callbacks, 2147483647);
    EXPECT_EQ(cfg->limit_callbacks_after_prio, 1);
    EXPECT_EQ(cfg->require_features, 0);
    EXPECT_EQ(cfg->flags, 0);

    EXPECT_EQ(event_config_set_flag(cfg, EVENT_BASE_FLAG_NOLOCK), 0);
    // Flags add up: the second call leaves the first flag in place, as the next check shows.
    EXPECT_EQ(event_config_set_flag(cfg, EVENT_BASE_FLAG_NO_CACHE_TIME), 0);
    EXPECT_EQ(cfg->flags, EVENT_BASE_FLAG_NOLOCK | EVENT_BASE_FLAG_NO_CACHE_TIME);
    EXPECT_EQ(event_config_set_num_cpus_hint(cfg, 4), 0);
    EXPECT_EQ(event_config_require_features(cfg, QV_FEATURE_ANY_FD), 0);
    EXPECT_EQ(cfg->require_features, QV_FEATURE_ANY_FD);
    // A null configuration is refused with -1 by these three setters and not dereferenced.
    EXPECT_EQ(event_config_set_flag(nullptr, 1), -1);
    EXPECT_EQ(event_config_require_features(nullptr, 1), -1);
    EXPECT_EQ(event_config_set_num_cpus_hint(nullptr, 1), -1);

    // Out-of-range input is turned into the neutral values, not refused: no interval gives -1
    // seconds, -5 callbacks become the largest int, and priority -1 is raised to 0.
    EXPECT_EQ(event_config_set_max_dispatch_interval(cfg, nullptr, -5, -1), 0);
    EXPECT_EQ(cfg->max_dispatch_interval.tv_sec, -1);
    EXPECT_EQ(cfg->max_dispatch_callbacks, 2147483647);
    EXPECT_EQ(cfg->limit_callbacks_after_prio, 0);
    event_base *base = event_base_new_with_config(cfg);
    ASSERT_NE(base, nullptr);
    // The configuration still holds 0 here. With neither an interval nor a callback limit set, the
    // base swaps it for the largest int, so no priority falls under the limit.
    EXPECT_EQ(base->limit_callbacks_after_prio, 2147483647);  // nothing to limit
    event_base_free(base);

    // With real limits the base takes the three values over unchanged: 5000 microseconds, 10
    // callbacks, and priorities from 2 on.
    timeval interval = {0, 5000};
    event_config_set_max_dispatch_interval(cfg, &interval, 10, 2);
    base = event_base_new_with_config(cfg);
    EXPECT_EQ(base->max_dispatch_time.tv_usec, 5000);
    EXPECT_EQ(base->max_dispatch_callbacks, 10);
    EXPECT_EQ(base->limit_callbacks_after_prio, 2);
    event_base_free(base);
}

TEST(EventConfig, AvoidingAMethodCopiesItsNameAndFailsCleanly)
{
    ConfigGuard g;
    // A writable array, so that it can be changed after the call. Had the configuration kept the
    // pointer, its entry would now read "xoll".
    char name[] = "poll";
    ASSERT_EQ(event_config_avoid_method(g.cfg, name), 0);
    name[0] = 'x';
    EXPECT_STREQ(g.cfg->entries.first->avoid_method, "poll");
    // The sweep repeats this body with the allocation failure moved one step further each time,
    // until a run finishes without one. The configuration is shared by the runs, so a failed run
    // must leave its list untouched.
    size_t failures = CountingMemory::sweep([&](CountingMemory &mm) {
        int r = event_config_avoid_method(g.cfg, "select");
        if (mm.injected()) {
            EXPECT_EQ(r, -1);
            // When the copy of the name fails, the entry allocated just before it has to be
            // released too.
            EXPECT_EQ(mm.live_blocks(), 0u);
        } else {
            EXPECT_EQ(r, 0);
        }
    });
    EXPECT_EQ(failures, 2u);  // the entry, then the copy of the name
    ASSERT_NE(g.cfg->entries.back(), nullptr);
    EXPECT_STREQ(g.cfg->entries.back()->avoid_method, "select");
    // The list is exactly "poll", "select": the two failed runs linked nothing, or another entry
    // would stand between them.
    EXPECT_EQ(g.cfg->entries.prev(g.cfg->entries.back()), g.cfg->entries.first);
}

// Each block builds its own configuration, because avoided names and required features stay in a
// configuration once they are set.
TEST(BackendChoice, FollowsPreferenceAvoidanceAndRequiredFeatures)
{
    {
        ConfigGuard g;
        EXPECT_EQ(method_of(g.cfg), "epoll");
    }
    {
        ConfigGuard g;
        event_config_avoid_method(g.cfg, "epoll");
        EXPECT_EQ(method_of(g.cfg), "poll");
        // The names add up: with "epoll" still avoided from before, this leaves "select" as the
        // next choice.
        event_config_avoid_method(g.cfg, "poll");
        EXPECT_EQ(method_of(g.cfg), "select");
    }
    {
        ConfigGuard g;
        event_config_require_features(g.cfg, QV_FEATURE_EARLY_CLOSE);
        event_config_avoid_method(g.cfg, "epoll");
        event_config_avoid_method(g.cfg, "poll");
        LogCapture cap;
        EXPECT_EQ(method_of(g.cfg), "(none)");  // select cannot report closes
        EXPECT_TRUE(cap.contains(QV_LOG_WARN,
                                 "event_base_new_with_config: no event mechanism available"));
    }
    {
        ConfigGuard g;
        // The features must come together from one backend. No backend here offers both edge
        // triggering and support for any descriptor, so nothing is chosen even though no name is
        // avoided.
        event_config_require_features(g.cfg, QV_FEATURE_EDGE | QV_FEATURE_ANY_FD);
        LogCapture cap;
        EXPECT_EQ(method_of(g.cfg), "(none)");
        EXPECT_TRUE(cap.contains(QV_LOG_WARN, "no event mechanism available"));
    }
}

TEST(BackendChoice, EnvironmentDisablesBackendsUnlessTheBaseIgnoresIt)
{
    {
        // The variables have to be set before the base is built, since that is when the backend is
        // chosen. The block's end removes them for the next case.
        EnvVars env({"EVENT_NOEPOLL"});
        EXPECT_EQ(method_of(nullptr), "poll");
    }
    {
        EnvVars env({"EVENT_NOEPOLL", "EVENT_NOPOLL"});
        EXPECT_EQ(method_of(nullptr), "select");
        ConfigGuard g;
        // Both variables are still set at this point, so it is the flag alone that brings epoll
        // back.
        event_config_set_flag(g.cfg, EVENT_BASE_FLAG_IGNORE_ENV);
        EXPECT_EQ(method_of(g.cfg), "epoll");
    }
    {
        // With the three backends disabled there is nothing to fall back on, and construction
        // fails.
        EnvVars env({"EVENT_NOEPOLL", "EVENT_NOPOLL", "EVENT_NOSELECT"});
        LogCapture cap;
        EXPECT_EQ(method_of(nullptr), "(none)");
    }
    {
        // Shown at message severity even when the environment is ignored.
        EnvVars env({"EVENT_SHOW_METHOD", "EVENT_NOEPOLL"});
        ConfigGuard g;
        event_config_set_flag(g.cfg, EVENT_BASE_FLAG_IGNORE_ENV);
        LogCapture cap;
        // EVENT_NOEPOLL is set but ignored, so the name in the log message is epoll, the backend
        // really in use.
        EXPECT_EQ(method_of(g.cfg), "epoll");
        EXPECT_TRUE(cap.contains(QV_LOG_MSG, "corvane using: epoll"));
    }
}

TEST(BackendChoice, PreciseTimerComesFromTheFlagOrTheEnvironment)
{
    {
        event_base *base = event_base_new();
        EXPECT_FALSE(base->flags & EVENT_BASE_FLAG_PRECISE_TIMER);
        // The coarse clock is the default; the precise one has to be asked for.
        EXPECT_EQ(base->monotonic_timer.monotonic_clock, CLOCK_MONOTONIC_COARSE);
        event_base_free(base);
    }
    {
        EnvVars env({"EVENT_PRECISE_TIMER"});
        event_base *base = event_base_new();
        // The variable ends up as a flag on the base itself, so later code can test the flag
        // without looking at the environment.
        EXPECT_TRUE(base->flags & EVENT_BASE_FLAG_PRECISE_TIMER);
        EXPECT_EQ(base->monotonic_timer.monotonic_clock, CLOCK_MONOTONIC);
        event_base_free(base);
        ConfigGuard g;
        event_config_set_flag(g.cfg, EVENT_BASE_FLAG_IGNORE_ENV);
        // EVENT_PRECISE_TIMER is still set here, but this base must not see it and falls back to
        // the coarse clock.
        base = event_base_new_with_config(g.cfg);
        EXPECT_EQ(base->monotonic_timer.monotonic_clock, CLOCK_MONOTONIC_COARSE);
        event_base_free(base);
    }
}

TEST(EventBase, WithoutLockHooksHasNoLockConditionOrWakeUp)
{
    event_base *base = event_base_new();
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->th_base_lock, nullptr);
    EXPECT_EQ(base->current_event_cond, nullptr);
    EXPECT_EQ(base->notify_fn, nullptr);
    // -1 marks a descriptor that was not opened, so there is nothing to write a wake-up to, and
    // the notify call below fails.
    EXPECT_EQ(base->notify_fds[0], -1);
    EXPECT_EQ(base->notify_fds[1], -1);
    EXPECT_EQ(qvthread_notify_base(base), -1);
    EXPECT_EQ(event_base_get_npriorities(base), 1);
    // The features are those of epoll, the default backend. The comparison is exact, so an
    // additional feature bit would fail it as well.
    EXPECT_EQ(event_base_get_features(base),
              QV_FEATURE_EDGE | QV_FEATURE_CONSTANT_TIME | QV_FEATURE_EARLY_CLOSE);
    event_base_free(base);
}

TEST(EventBase, PrioritiesCannotChangeFromInsideACallback)
{
    event_base *base = event_base_new();
    // result starts at 0, which is also the success value, so the -1 checked below proves that the
    // callback ran and was refused.
    struct Seen {
        event_base *base;
        int result = 0;
    } seen{base};
    event *ev = event_new(
        base, -1, 0,
        [](int, short, void *arg) {
            auto *s = static_cast<Seen *>(arg);
            s->result = event_base_priority_init(s->base, 2);
        },
        &seen);
    // Activating the event by hand needs neither a descriptor nor a timeout, so one pass of the
    // loop is enough to run it.
    event_active(ev, QV_TIMEOUT, 1);
    EXPECT_EQ(event_base_loop(base, QVLOOP_ONCE), 0);
    EXPECT_EQ(seen.result, -1);  // the loop still walks the queue array
    EXPECT_EQ(event_base_get_npriorities(base), 1);
    EXPECT_EQ(event_base_priority_init(base, 2), 0);  // outside, as before
    event_free(ev);
    event_base_free(base);
}

TEST(EventBase, PrioritiesRangeFromOneTo255AndNotWhileActive)
{
    event_base *base = event_base_new();
    EXPECT_EQ(event_base_priority_init(base, 0), -1);
    EXPECT_EQ(event_base_priority_init(base, 256), -1);
    EXPECT_EQ(event_base_priority_init(base, 255), 0);
    EXPECT_EQ(event_base_get_npriorities(base), 255);
    event *ev = event_new(base, -1, 0, [](int, short, void *) {}, nullptr);
    // A new event gets the middle priority, half the count rounded down: 255 / 2 = 127.
    EXPECT_EQ(event_get_priority(ev), 127);
    event_active(ev, QV_TIMEOUT, 1);
    // Asking for the count the base already has is refused too while an event is active.
    EXPECT_EQ(event_base_priority_init(base, 255), -1);
    EXPECT_EQ(event_base_priority_init(base, 3), -1);
    event_del(ev);
    // An event waiting to become active in a later pass blocks the change just like an active one.
    event_active_later(ev, QV_TIMEOUT);
    EXPECT_EQ(event_base_priority_init(base, 3), -1);
    event_del(ev);
    EXPECT_EQ(event_base_priority_init(base, 3), 0);
    event_free(ev);
    event_base_free(base);
}

TEST(EventBase, ConstructionSurvivesEveryAllocationFailure)
{
    LogCapture cap;
    // Sticky failures mean that everything after the first failed allocation fails too, so no
    // other backend can be built and the base must come back null.
    size_t failures = CountingMemory::sweep([](CountingMemory &mm) {
        event_base *base = event_base_new();
        if (mm.injected()) {
            EXPECT_EQ(base, nullptr);
        } else {
            ASSERT_NE(base, nullptr);
        }
        if (base)
            event_base_free(base);
        // Checked after the free, so the same line covers both outcomes: a failed construction
        // cleans up after itself, and a finished base gives back what it took.
        EXPECT_EQ(mm.live_blocks(), 0u);
    }, /*sticky=*/true);  // one failure alone may just pick the next backend
    EXPECT_GE(failures, 4u);
}

TEST(EventBase, QueriesNameVersionAndSupportedMethods)
{
    EXPECT_STREQ(event_version_string(), "2.2.0");
    // The upper three bytes repeat the text version as numbers: 2, 2 and 0.
    EXPECT_EQ(event_version_number(), 0x02020001u);
    // The array belongs to the library and lasts until the next call, so its entries are read
    // before that call is made. It lists the backends in order of preference and ends with a null
    // pointer.
    const char **first = event_get_supported_methods();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first[0], "epoll");
    EXPECT_STREQ(first[1], "poll");
    EXPECT_STREQ(first[2], "select");
    EXPECT_EQ(first[3], nullptr);
    const char **second = event_get_supported_methods();
    EXPECT_NE(first, second);  // and the first array was freed with this call
    // This holds while there is no global base, which is why the GlobalBase test frees the one it
    // creates.
    EXPECT_EQ(event_current_method(), nullptr);
    EXPECT_EQ(event_base_start_completion_port(nullptr, 2), -1);
}

TEST(EventBase, FreeingNoBaseWarns)
{
    LogCapture cap;
    // Null means the global base here. As none exists, there is nothing to fall back to.
    event_base_free(nullptr);
    EXPECT_TRUE(cap.contains(QV_LOG_WARN, "event_base_free_: no base to free"));
}

TEST(EventBase, FreeingDeletesEverythingButFreesNoEmbeddingRecord)
{
    event_base *base = event_base_new();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The four events are members of a struct on the stack, not blocks of their own. Passing one
    // of them to the allocator's free would corrupt memory.
    struct {
        event io, timer, common, active;
    } embedded;
    auto noop = [](int, short, void *) {};
    event_assign(&embedded.io, base, fds[0], QV_READ | QV_PERSIST, noop, nullptr);
    event_assign(&embedded.timer, base, -1, 0, noop, nullptr);
    event_assign(&embedded.common, base, -1, 0, noop, nullptr);
    event_assign(&embedded.active, base, -1, 0, noop, nullptr);
    timeval hour = {3600, 0};
    event_add(&embedded.io, &hour);
    event_add(&embedded.timer, &hour);
    // The timeval returned by event_base_init_common_timeout puts this event on a shared queue for
    // that duration, a different structure from the one holding the plain timer, so the free has
    // to empty both.
    event_add(&embedded.common, event_base_init_common_timeout(base, &hour));
    event_active(&embedded.active, QV_TIMEOUT, 1);
    // The library allocates this event itself and the test gets no pointer to it, so releasing it
    // is up to the base.
    event_base_once(base, fds[0], QV_READ, noop, nullptr, nullptr);
    event_base_free(base);
    // The records can still be read after the base is gone because the test owns them. The cleared
    // bits show that they were unlinked and not merely abandoned.
    for (event *ev : {&embedded.io, &embedded.timer, &embedded.common, &embedded.active})
        EXPECT_FALSE(ev->qvcb_flags & (QVLIST_INSERTED | QVLIST_TIMEOUT | QVLIST_ACTIVE));
    // The descriptors belong to the test too, and stay open until the base no longer watches them.
    close(fds[0]);
    close(fds[1]);
}

TEST(GlobalBase, OldEntryPointsActOnTheBaseOfEventInit)
{
    event_base *base = event_init();
    EXPECT_STREQ(event_current_method(), "epoll");
    EXPECT_EQ(event_priority_init(2), 0);
    // A null base stands for the global one, so this reads back the 2 set just above.
    EXPECT_EQ(event_base_get_npriorities(nullptr), 2);
    int calls = 0;
    event ev;
    event_set(&ev, -1, 0, [](int, short, void *arg) { ++*static_cast<int *>(arg); }, &calls);
    EXPECT_EQ(event_get_base(&ev), base);
    timeval soon = {0, 1000};
    EXPECT_EQ(event_add(&ev, &soon), 0);
    // A one-time event without a timeout is due at once, so it runs along with the 1 ms timer and
    // both add to the same counter.
    EXPECT_EQ(event_once(-1, QV_TIMEOUT, [](int, short, void *arg) { ++*static_cast<int *>(arg); },
                         &calls, nullptr),
              0);
    // The return value 1 says that the loop ended because no events were left: both were one-shot.
    EXPECT_EQ(event_dispatch(), 1);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(event_loopexit(nullptr), 0);
    // An exit asked for before the loop starts still counts: the result is 0, not the 1 that
    // running out of events gave above.
    EXPECT_EQ(event_loop(QVLOOP_NONBLOCK), 0);
    EXPECT_EQ(event_loopbreak(), 0);
    event_base_free(nullptr);  // the global one
    EXPECT_EQ(event_current_method(), nullptr);
}
