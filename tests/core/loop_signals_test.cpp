// Signal events on every backend, and the process-wide signal handling
// behind them: delivery counts, ownership by one base, saved actions.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "event-internal.h"
#include "loop_fixture.h"
#include "signal-internal.h"
#include "support/log_capture.h"

using qvtest::LogCapture;
using qvtest::PassCounter;

namespace {

// Holds one entry in each vector per call, so their size is the number of calls. ev must be set
// before the loop runs if delete_on_call is used.
struct SignalCalls {
    event *ev = nullptr;
    const PassCounter *passes = nullptr;
    bool delete_on_call = false;
    std::vector<int> pass_of_call;
    std::vector<short> what;
};

void count_signal(int, short what, void *arg)
{
    auto *s = static_cast<SignalCalls *>(arg);
    // Without a counter the pass is recorded as 0, which is no real pass number, as those start at
    // 1.
    s->pass_of_call.push_back(s->passes ? s->passes->pass() : 0);
    s->what.push_back(what);
    if (s->delete_on_call)
        event_del(s->ev);
}

// The type that C++ lets a signal handler write while the interrupted code reads it.
volatile sig_atomic_t program_handler_calls;
void program_handler(int)
{
    program_handler_calls = program_handler_calls + 1;
}

using handler_fn = void (*)(int);

handler_fn current_handler(int sig)
{
    struct sigaction sa;
    // A null new action makes this a plain query that changes nothing.
    sigaction(sig, nullptr, &sa);
    return sa.sa_handler;
}

// Installs the program's own handler for sig for the scope, and restores
// what was there before.
struct ProgramHandler {
    int sig;
    struct sigaction old;
    explicit ProgramHandler(int s) : sig(s)
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = program_handler;
        sigaction(sig, &sa, &old);
        // The counter is shared by the whole program, so each scope starts it at zero.
        program_handler_calls = 0;
    }
    // Should run after the signal events are gone. The tests therefore declare this object first
    // and free their events before the scope ends.
    ~ProgramHandler() { sigaction(sig, &old, nullptr); }
};

}  // namespace

TEST_P(LoopTest, TwoDeliveriesBeforeTheLoopGiveTwoCallsInOnePass)
{
    PassCounter passes(base);
    SignalCalls s;
    s.passes = &passes;
    s.ev = event_new(base, SIGUSR1, QV_SIGNAL | QV_PERSIST, count_signal, &s);
    ASSERT_EQ(event_add(s.ev, nullptr), 0);
    // raise returns after the handler has run, so both deliveries are already waiting when the
    // loop starts.
    raise(SIGUSR1);
    raise(SIGUSR1);
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 0);
    // The two deliveries are gathered into one activation with a call count of 2, so both calls
    // belong to pass 1.
    EXPECT_EQ(s.pass_of_call, (std::vector<int>{1, 1}));
    EXPECT_EQ(s.what, (std::vector<short>{QV_SIGNAL, QV_SIGNAL}));
    event_base_check_integrity(base);
    event_free(s.ev);
}

TEST_P(LoopTest, ActivatingTheSignalEventInItsCallbackReplacesTheRemainingCalls)
{
    struct Reactivate {
        event *ev = nullptr;
        int calls = 0;
    } r;
    // A lambda without captures converts to the plain function pointer that event_new takes; its
    // state therefore travels through arg.
    r.ev = event_new(
        base, SIGUSR1, QV_SIGNAL | QV_PERSIST,
        [](int, short, void *arg) {
            auto *r = static_cast<Reactivate *>(arg);
            // Only the first call activates the event again. Doing so in each call would keep the
            // loop busy forever.
            if (++r->calls == 1)
                event_active(r->ev, QV_SIGNAL, 3);
        },
        &r);
    ASSERT_EQ(event_add(r.ev, nullptr), 0);
    raise(SIGUSR1);
    raise(SIGUSR1);
    event_base_loop(base, QVLOOP_NONBLOCK);
    // The first call of the delivery, then the three of the new activation.
    EXPECT_EQ(r.calls, 4);
    EXPECT_EQ(event_pending(r.ev, QV_SIGNAL, nullptr), QV_SIGNAL);  // still added, not active
    EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_ACTIVE), 0);
    event_free(r.ev);
}

TEST_P(LoopTest, DeletingTheSignalEventInItsFirstCallStopsTheOtherCalls)
{
    ProgramHandler keep(SIGUSR1);  // a late delivery must not end the test
    SignalCalls s;
    s.delete_on_call = true;
    s.ev = event_new(base, SIGUSR1, QV_SIGNAL | QV_PERSIST, count_signal, &s);
    event_add(s.ev, nullptr);
    for (int i = 0; i < 3; ++i)
        raise(SIGUSR1);
    // Three deliveries wait as one activation with three calls. Deleting the event in the first
    // cancels the other two, and with no event left the run returns 1.
    EXPECT_EQ(event_base_dispatch(base), 1);
    EXPECT_EQ(s.what.size(), 1u);
    event_free(s.ev);
}

TEST_P(LoopTest, LastDeleteOfASignalRestoresTheProgramsAction)
{
    ProgramHandler program(SIGUSR1);
    SignalCalls s1, s2;
    s1.ev = event_new(base, SIGUSR1, QV_SIGNAL | QV_PERSIST, count_signal, &s1);
    s2.ev = event_new(base, SIGUSR1, QV_SIGNAL | QV_PERSIST, count_signal, &s2);
    event_add(s1.ev, nullptr);
    event_add(s2.ev, nullptr);
    // Adding the first event for a signal replaces the program's handler by the loop's own and
    // saves the old action.
    EXPECT_NE(current_handler(SIGUSR1), program_handler);
    event_del(s1.ev);
    // s2 still needs the signal, so deleting s1 must not put the old action back yet.
    EXPECT_NE(current_handler(SIGUSR1), program_handler);
    event_del(s2.ev);
    EXPECT_EQ(current_handler(SIGUSR1), program_handler);
    // The restored handler has to be really in force: this delivery goes to the program and not to
    // the loop.
    raise(SIGUSR1);
    EXPECT_EQ(program_handler_calls, 1);

    // Freeing a base with the event still added puts the action back too.
    event_base *other = qvtest::new_base_on(GetParam());
    std::vector<char> storage(event_get_struct_size());  // outlives the base, unlike event_new's
    auto *ev = reinterpret_cast<event *>(storage.data());
    // event_assign sets the event up in memory owned by the test, so no event_free is needed for
    // it, and freeing the base leaves that memory valid.
    event_assign(ev, other, SIGUSR1, QV_SIGNAL, count_signal, &s1);
    event_add(ev, nullptr);
    EXPECT_NE(current_handler(SIGUSR1), program_handler);
    event_base_free(other);
    EXPECT_EQ(current_handler(SIGUSR1), program_handler);
    event_free(s1.ev);
    event_free(s2.ev);
}

TEST_P(LoopTest, SecondBaseWithSignalsTakesThemOverUntilTheFirstRunsItsLoop)
{
    SignalCalls on_first, on_second;
    on_first.ev = event_new(base, SIGUSR1, QV_SIGNAL | QV_PERSIST, count_signal, &on_first);
    event_add(on_first.ev, nullptr);

    event_base *second = qvtest::new_base_on(GetParam());
    on_second.ev = event_new(second, SIGUSR2, QV_SIGNAL | QV_PERSIST, count_signal, &on_second);
    {
        LogCapture log;
        // The first base already has a signal event. Adding one to another base is allowed, but it
        // logs a warning and makes that base the owner.
        event_add(on_second.ev, nullptr);
        EXPECT_TRUE(log.contains(QV_LOG_WARN, "Only one can have signals at a time with the " +
                                                  std::string(GetParam().name) + " backend."));
    }
    // The second base now receives every signal, also the first one's.
    raise(SIGUSR1);
    // The delivery went to the second base, which has an event for SIGUSR2 but none for SIGUSR1,
    // so it is read and dropped. That is why both logs stay empty.
    EXPECT_EQ(event_base_loop(second, QVLOOP_NONBLOCK), 0);
    // Nothing reached this base, but the run is needed: starting the loop is what takes the
    // ownership back.
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 0);
    EXPECT_TRUE(on_first.what.empty());
    EXPECT_TRUE(on_second.what.empty());

    // Starting its loop made the first base the owner again.
    raise(SIGUSR1);
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 0);
    EXPECT_EQ(on_first.what.size(), 1u);

    event_free(on_second.ev);
    // Freed after its own event and before the first base's event is deleted; by now it no longer
    // owns the signals.
    event_base_free(second);
    event_free(on_first.ev);
}

TEST_P(LoopTest, PersistentSignalEventWithATimeoutStaysAddedAfterTheTimeout)
{
    SignalCalls s;
    s.ev = event_new(base, SIGUSR1, QV_SIGNAL | QV_PERSIST, count_signal, &s);
    timeval interval = {0, 20000};
    event_add(s.ev, &interval);
    // No signal is raised yet, so the 20 ms timeout is what ends this wait.
    EXPECT_EQ(event_base_loop(base, QVLOOP_ONCE), 0);
    ASSERT_EQ(s.what, (std::vector<short>{QV_TIMEOUT}));
    // Still registered, its timeout armed again, its handler still ours.
    EXPECT_EQ(event_pending(s.ev, QV_SIGNAL | QV_TIMEOUT, nullptr), QV_SIGNAL | QV_TIMEOUT);
    // Checked before the next raise, because the default action of SIGUSR1 would end the process.
    EXPECT_NE(current_handler(SIGUSR1), SIG_DFL);

    raise(SIGUSR1);
    EXPECT_EQ(event_base_loop(base, QVLOOP_ONCE), 0);
    // Tests the bit and not the whole value: a timeout that comes due in the same pass would be
    // merged into the same call.
    EXPECT_TRUE(s.what.back() & QV_SIGNAL);
    // A call made for the signal arms the timeout again as well, so the next run has something to
    // wait for.
    EXPECT_EQ(event_pending(s.ev, QV_TIMEOUT, nullptr), QV_TIMEOUT);
    EXPECT_EQ(event_base_loop(base, QVLOOP_ONCE), 0);
    EXPECT_TRUE(s.what.back() & QV_TIMEOUT);
    event_base_check_integrity(base);
    event_free(s.ev);
}

TEST_P(LoopTest, SignalDuringAWaitWithoutLimitWakesTheLoop)
{
    SignalCalls s;
    s.ev = event_new(base, SIGALRM, QV_SIGNAL, count_signal, &s);
    event_add(s.ev, nullptr);
    // Fires once, after 20 ms. Repeating is not needed, as a signal that comes before the wait is
    // kept for the loop. It would even be harmful: the one-shot event gives SIGALRM its default
    // action back, and a second signal would end the process.
    itimerval it = {{0, 0}, {0, 20000}};
    setitimer(ITIMER_REAL, &it, nullptr);
    EXPECT_EQ(event_base_dispatch(base), 1);  // nothing left once it ran
    EXPECT_EQ(s.what, (std::vector<short>{QV_SIGNAL}));
    EXPECT_EQ(current_handler(SIGALRM), SIG_DFL);
    event_free(s.ev);
}

TEST_P(LoopTest, SignalsTheKernelRefusesOrOutOfRangeFailToAdd)
{
    SignalCalls s;
    // Signal 0 is not a valid one, and SIGKILL and SIGSTOP cannot be caught, so sigaction rejects
    // each of the three.
    for (int sig : {0, SIGKILL, SIGSTOP}) {
        LogCapture log;
        event *ev = event_new(base, sig, QV_SIGNAL, count_signal, &s);
        EXPECT_EQ(event_add(ev, nullptr), -1) << sig;
        EXPECT_TRUE(log.contains(QV_LOG_WARN, "sigaction")) << sig;
        // A failed add must leave the event as it was, neither added nor active, so that it can
        // simply be freed.
        EXPECT_EQ(event_pending(ev, QV_SIGNAL, nullptr), 0);
        event_free(ev);
    }
    // 64 is the highest number accepted; 65 is the first one beyond it.
    event *too_high = event_new(base, 65, QV_SIGNAL, count_signal, &s);
    EXPECT_EQ(event_add(too_high, nullptr), -1);
    event_free(too_high);
    event *highest = event_new(base, 64, QV_SIGNAL, count_signal, &s);
    EXPECT_EQ(event_add(highest, nullptr), 0);
    event_free(highest);
    // The refused adds were never counted, and freeing the one accepted event took it off the
    // count.
    EXPECT_EQ(base->sig.signals_added, 0);
    event_base_check_integrity(base);
}

// ---- The handling behind the events (default backend) -------------------------

namespace {

// Fills the base's signal pipe with bytes that name no signal; true when it
// is full.
bool fill_signal_pipe(event_base *base, unsigned char byte)
{
    unsigned char junk[4096];
    memset(junk, byte, sizeof(junk));
    // Ends only because the write end is non-blocking. The pipe carries one byte per delivery,
    // whose value is the signal number, so byte decides what the loop will make of the content.
    while (write(base->sig.signal_pipe[1], junk, sizeof(junk)) > 0) {
    }
    // errno still belongs to the write that ended the loop: EAGAIN means a full pipe, anything
    // else a real failure.
    return errno == EAGAIN;
}

}  // namespace

TEST(SignalHandling, ASignalWithNoOwningBaseIsReportedByTheNextBaseToDrain)
{
    ProgramHandler program(SIGUSR1);
    event_base *first = event_base_new(), *second = event_base_new();
    SignalCalls s1, s2;
    s1.ev = event_new(first, SIGUSR1, QV_SIGNAL | QV_PERSIST, count_signal, &s1);
    s2.ev = event_new(second, SIGUSR1, QV_SIGNAL | QV_PERSIST, count_signal, &s2);
    event_add(s1.ev, nullptr);
    // Takes the signals over from the first base, which keeps its event and its handler.
    event_add(s2.ev, nullptr);
    // Freeing the owner leaves the first base's handler in place, owned by
    // nobody: the delivery can only be counted.
    event_free(s2.ev);
    event_base_free(second);
    raise(SIGUSR1);

    LogCapture log;
    EXPECT_EQ(event_base_loop(first, QVLOOP_NONBLOCK), 0);  // takes ownership
    // The earlier delivery was counted but not stored for any base, so taking ownership cannot
    // bring it back.
    EXPECT_TRUE(s1.what.empty());
    // This one has an owner again and is delivered. Draining it is also the occasion on which the
    // dropped one is reported.
    raise(SIGUSR1);
    EXPECT_EQ(event_base_loop(first, QVLOOP_NONBLOCK), 0);
    EXPECT_EQ(s1.what.size(), 1u);
    EXPECT_TRUE(log.contains(QV_LOG_WARN, "qvsig_cb: received signal " + std::to_string(SIGUSR1) +
                                              ", but have no base configured (1 dropped)"));
    event_free(s1.ev);
    event_base_free(first);
}

namespace {

// A default base with one persistent SIGUSR1 event.
class SignalHandlingTest : public testing::Test {
protected:
    void SetUp() override
    {
        base = event_base_new();
        s.ev = event_new(base, SIGUSR1, QV_SIGNAL | QV_PERSIST, count_signal, &s);
        event_add(s.ev, nullptr);
    }
    void TearDown() override
    {
        // The event goes first, since freeing it still needs its base.
        event_free(s.ev);
        event_base_free(base);
    }
    event_base *base = nullptr;
    SignalCalls s;
};

}  // namespace

TEST_F(SignalHandlingTest, AByteTheHandlerCannotWriteIsReportedNotLogged)
{
    // 200 lies above the highest signal number, so these bytes fill the pipe but lead to no call
    // when they are read.
    ASSERT_TRUE(fill_signal_pipe(base, 200));
    LogCapture log;
    // The handler finds no room for its byte. It can only note the failure, and the loop reports
    // it later, outside the handler.
    raise(SIGUSR1);
    EXPECT_TRUE(log.lines().empty());  // the handler itself never logs
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 0);
    // The lost delivery is reported but not made up for: the event is not called.
    EXPECT_TRUE(s.what.empty());
    EXPECT_TRUE(log.contains(QV_LOG_WARN, "qvsig_cb: 1 signal(s) lost: write: " +
                                              std::string(strerror(EAGAIN))));
}

TEST_F(SignalHandlingTest, ABacklogBeyondTheCallCountsRangeStillCalls)
{
    ASSERT_TRUE(fill_signal_pipe(base, SIGUSR1));  // 65536 bytes in a default pipe
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 0);
    // 65536 deliveries do not fit a 16-bit call count, and a plain conversion would turn them into
    // 0 calls. The count stops at SHRT_MAX, 32767, and the rest is dropped.
    EXPECT_EQ(s.what.size(), static_cast<size_t>(SHRT_MAX));
}

TEST(SignalHandling, RegisteringASignalTwiceKeepsTheProgramsActionSaved)
{
    ProgramHandler program(SIGUSR2);
    event_base *base = event_base_new();
    // Calls the signal backend directly, because the repeated add is to be tested without events
    // in between.
    const event_backend_ops *sigops = base->signal_backend_ops;
    EXPECT_STREQ(sigops->name, "signal");
    EXPECT_EQ(sigops->add(base, SIGUSR2, 0, QV_SIGNAL, nullptr), 0);
    // By now the installed handler is the loop's own. Saving it again would overwrite the
    // program's action, and the delete below would then restore the wrong one.
    EXPECT_EQ(sigops->add(base, SIGUSR2, 0, QV_SIGNAL, nullptr), 0);
    EXPECT_EQ(sigops->del(base, SIGUSR2, 0, QV_SIGNAL, nullptr), 0);
    // One delete undoes both adds, since registering is not counted here.
    EXPECT_EQ(current_handler(SIGUSR2), program_handler);
    // A further delete finds nothing saved and must leave the program's handler alone, as must
    // freeing the base.
    sigops->del(base, SIGUSR2, 0, QV_SIGNAL, nullptr);
    event_base_free(base);
    EXPECT_EQ(current_handler(SIGUSR2), program_handler);
}
