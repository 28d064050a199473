// Prepare and check watchers on every backend: what they see, their order,
// and watchers that free themselves or each other while they run.
#include "loop_fixture.h"

using qvtest::CallLog;
using qvtest::LoggedEvent;
using qvtest::SocketPair;

namespace {

// The -1 values mark fields no watcher has written yet, which sets them apart from the real
// results 0 and 1 and from a zero wait.
struct WatchLog {
    std::vector<std::string> *order;
    std::string name;
    int has_timeout = -1;
    timeval timeout = {-1, -1};
};

void prepare_cb(qvwatch *, const qvwatch_prepare_info *info, void *arg)
{
    auto *w = static_cast<WatchLog *>(arg);
    w->order->push_back(w->name);
    // The result is 1 when the wait has a limit, which is then stored in timeout, and 0 when the
    // backend may wait forever.
    w->has_timeout = qvwatch_prepare_get_timeout(info, &w->timeout);
}

void check_cb(qvwatch *, const qvwatch_check_info *, void *arg)
{
    auto *w = static_cast<WatchLog *>(arg);
    w->order->push_back(w->name);
}

// The argument is the order vector itself, not a WatchLog, so event callbacks and watchers write
// to one sequence.
void noted(int, short, void *arg)
{
    static_cast<std::vector<std::string> *>(arg)->push_back("callback");
}

// Empties the socket so that the persistent reader does not fire again for old bytes. The loop
// ends when read returns 0 or fails, so it relies on a non-blocking descriptor.
void drain(int fd, short, void *)
{
    char buf[64];
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
}

}  // namespace

// Takes the prepare watcher through the three kinds of wait: limited by a timer, zero, and
// unlimited. The persistent reader stays added throughout, so the base never runs out of events.
TEST_P(LoopTest, PrepareWatchersSeeTheWaitTheBackendIsGiven)
{
    std::vector<std::string> order;
    WatchLog prep = {&order, "prepare"};
    qvwatch *w = qvwatch_prepare_new(base, prepare_cb, &prep);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(qvwatch_base(w), base);
    SocketPair sp;
    event *reader = event_new(base, sp.fd[1], QV_READ | QV_PERSIST, drain, nullptr);
    event *timer = event_new(base, -1, 0, noted, &order);
    event_add(reader, nullptr);
    timeval two = {2, 0};
    event_add(timer, &two);
    sp.send_byte(0);  // the wait ends at once, whatever it was

    // The time to the 2 s timer.
    EXPECT_EQ(event_base_loop(base, QVLOOP_ONCE), 0);
    EXPECT_EQ(prep.has_timeout, 1);
    // Some time has passed since the timer was added, so the wait is normally just under 2 s, such
    // as {1, 999900}. Exactly 2 s is allowed, more is not.
    EXPECT_GE(prep.timeout.tv_sec, 1);
    EXPECT_TRUE(prep.timeout.tv_sec < 2 || (prep.timeout.tv_sec == 2 && prep.timeout.tv_usec == 0));

    // No wait while a callback is active, nor in a non-blocking run.
    event *now = event_new(base, -1, 0, noted, &order);
    // A callback that is already active must run at once, so the 2 s timer no longer sets the
    // wait.
    event_active(now, QV_TIMEOUT, 1);
    EXPECT_EQ(event_base_loop(base, QVLOOP_ONCE), 0);
    EXPECT_EQ(prep.has_timeout, 1);
    EXPECT_EQ(prep.timeout.tv_sec, 0);
    EXPECT_EQ(prep.timeout.tv_usec, 0);
    // Clears the zeros of the previous run, so the checks below can pass only if the watcher is
    // called again.
    prep.timeout = {-1, -1};
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 0);
    EXPECT_EQ(prep.timeout.tv_sec, 0);
    EXPECT_EQ(prep.timeout.tv_usec, 0);

    // No timer left: no limit.
    event_free(timer);
    // With no timer to end the wait, this byte is what lets the next run return.
    sp.send_byte(0);
    EXPECT_EQ(event_base_loop(base, QVLOOP_ONCE), 0);
    EXPECT_EQ(prep.has_timeout, 0);
    event_free(now);
    event_free(reader);
}

TEST_P(LoopTest, WatchersRunInOrderAroundTheBackendOnEveryPass)
{
    std::vector<std::string> order;
    WatchLog p1 = {&order, "p1"}, p2 = {&order, "p2"}, c1 = {&order, "c1"};
    // The check watcher is registered before the prepare watchers and must still run after them:
    // registration order counts only within one kind.
    qvwatch_check_new(base, check_cb, &c1);
    qvwatch_prepare_new(base, prepare_cb, &p1);
    qvwatch_prepare_new(base, prepare_cb, &p2);
    event *ev = event_new(base, -1, 0, noted, &order);
    event_active(ev, QV_TIMEOUT, 1);
    SocketPair sp;
    // Nothing is ever sent to this descriptor. The event only keeps the base from being empty,
    // which would end the loop early.
    event *idle = event_new(base, sp.fd[1], QV_READ, noted, &order);
    event_add(idle, nullptr);
    // A pass that ran a callback is followed by another one, even in a non-blocking run, so a
    // single call here covers two passes.
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 0);
    // The second pass finds nothing, and the watchers run all the same.
    EXPECT_EQ(order, (std::vector<std::string>{"p1", "p2", "c1", "callback", "p1", "p2", "c1"}));
    event_free(ev);
    event_free(idle);
}

namespace {

// Frees a watcher (itself or another) during its call, once.
struct Freeing {
    std::vector<std::string> *order;
    std::string name;
    qvwatch **victim;
};

void freeing_prepare_cb(qvwatch *, const qvwatch_prepare_info *, void *arg)
{
    auto *f = static_cast<Freeing *>(arg);
    f->order->push_back(f->name);
    if (*f->victim) {
        qvwatch_free(*f->victim);
        *f->victim = nullptr;
    }
}

}  // namespace

TEST_P(LoopTest, WatcherMayFreeItselfOrTheNextOneDuringItsCall)
{
    std::vector<std::string> order;
    // The variable none stays null, so the watchers given it only log their names.
    qvwatch *self = nullptr, *next = nullptr, *none = nullptr;
    Freeing a = {&order, "frees itself", &self};
    Freeing b = {&order, "frees the next", &next};
    Freeing c = {&order, "is freed", &none};
    Freeing d = {&order, "stays", &none};
    // Registration order is also the running order, so b's victim is the watcher the walk would
    // visit next. The walk must neither follow the freed one nor skip the last.
    self = qvwatch_prepare_new(base, freeing_prepare_cb, &a);
    qvwatch_prepare_new(base, freeing_prepare_cb, &b);
    next = qvwatch_prepare_new(base, freeing_prepare_cb, &c);
    qvwatch_prepare_new(base, freeing_prepare_cb, &d);
    SocketPair sp;
    event *idle = event_new(base, sp.fd[1], QV_READ, noted, &order);
    event_add(idle, nullptr);
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 0);
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 0);
    // In the first pass the third watcher is freed before its turn and never logs. In the second
    // both victims are null, so b and d only log.
    EXPECT_EQ(order, (std::vector<std::string>{"frees itself", "frees the next", "stays",
                                               "frees the next", "stays"}));
    event_free(idle);
}
