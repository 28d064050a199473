// The epoll backend on its own: the change table, the retries of epoll_ctl,
// the change list's batching, what readiness bits become, the event array's
// growth, the timeout cap and the timer descriptor.
//
// This program defines epoll_ctl and epoll_wait itself, passing straight to
// the kernel unless a test records calls or hands the loop made-up results.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "epoll-internal.h"
#include "loop_fixture.h"
#include "support/log_capture.h"

using qvtest::LogCapture;
using qvtest::SocketPair;

namespace {

struct CtlCall {
    int op;
    int fd;
    uint32_t events;
};

// What the interposed calls do; reset by every fixture.
struct EpollHooks {
    // ctl_calls grows only while this is set, so a test can leave out the calls made while its
    // base is being created.
    bool record = false;
    std::vector<CtlCall> ctl_calls;
    // -2 is neither an endless wait (-1) nor an immediate return (0), so it shows that no wait has
    // happened yet.
    int last_wait_timeout = -2;
    bool fake_wait = false;         // the next waits return `results` at once
    std::vector<epoll_event> results;
    bool fill_with_unknown = false; // ... or as many unknown descriptors as fit
    int wait_errno = 0;             // ... or fail with this error
} hooks;

}  // namespace

// Being defined in the program itself, this is the function the library's calls are bound to
// instead of the C library's. syscall sets errno on failure just as the original does, so the
// backend's retries see the real error. ev may be null for a delete, hence the check when
// recording.
extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event *ev) noexcept
{
    if (hooks.record)
        hooks.ctl_calls.push_back({op, fd, ev ? ev->events : 0});
    return static_cast<int>(syscall(SYS_epoll_ctl, epfd, op, fd, ev));
}

extern "C" int epoll_wait(int epfd, epoll_event *events, int maxevents, int timeout)
{
    // Stored before anything else, so the timeout is known for failed and made-up waits too. An
    // error set in the hooks then wins over made-up results, and those win over the kernel.
    hooks.last_wait_timeout = timeout;
    if (hooks.wait_errno) {
        errno = hooks.wait_errno;
        return -1;
    }
    // epoll_pwait with a null signal mask behaves as epoll_wait; the last argument is the size of
    // the kernel's signal set in bytes.
    if (!hooks.fake_wait)
        return static_cast<int>(syscall(SYS_epoll_pwait, epfd, events, maxevents, timeout,
                                        nullptr, _NSIG / 8));
    int n = 0;
    if (hooks.fill_with_unknown) {
        // Fills every slot the caller offered, which is what the backend sees as a full wait,
        // whatever size its array has by then.
        for (; n < maxevents; ++n) {
            events[n].events = EPOLLIN;
            events[n].data.fd = 1 << 20;  // beyond every map
        }
        return n;
    }
    for (; n < maxevents && n < static_cast<int>(hooks.results.size()); ++n)
        events[n] = hooks.results[n];
    return n;
}

namespace {

epoll_state *state_of(event_base *base)
{
    // The cast holds only for a base whose backend is epoll, since backend_data has no type of its
    // own.
    return static_cast<epoll_state *>(base->backend_data);
}

// The mask the kernel has for fd in epfd, from /proc, without the error and
// hang-up bits it always adds; -1 when fd is not registered there.
long long kernel_mask(int epfd, int fd)
{
    // Each registration is a line with "tfd:" and a hexadecimal "events:"; the other lines fail to
    // give both fields and are passed over. The wide return type keeps a mask with EPOLLET, which
    // is bit 31, positive and distinct from the -1 for no registration.
    std::string path = "/proc/self/fdinfo/" + std::to_string(epfd);
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    long long mask = -1;
    while (fgets(line, sizeof(line), f)) {
        int tfd;
        unsigned events;
        if (sscanf(line, "tfd: %d events: %x", &tfd, &events) == 2 && tfd == fd)
            mask = events & ~static_cast<unsigned>(EPOLLERR | EPOLLHUP);
    }
    fclose(f);
    return mask;
}

// Used as a check watcher, which runs once the wait is over, so event_base_loop ends after one
// pass. Without it a loop whose wait returns at once with nothing would spin until a timer is due.
// arg must be the base being run.
void break_loop(qvwatch *, const qvwatch_check_info *, void *arg)
{
    event_base_loopbreak(static_cast<event_base *>(arg));
}

// Keeps one entry per callback run, so a test can check both how often an event fired and with
// which flags. The object is passed as the event's argument and has to outlive it.
struct Calls {
    std::vector<short> what;
    static void cb(int, short what, void *arg) { static_cast<Calls *>(arg)->what.push_back(what); }
};

// The configuration is needed only while the base is being created and is freed straight after.
// Creation can fail, and the null result is handed on for the caller to check.
event_base *new_epoll_base(int flags)
{
    event_config *cfg = event_config_new();
    event_config_set_flag(cfg, flags);
    event_base *base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    return base;
}

}  // namespace

// ---- Choosing epoll --------------------------------------------------------------

TEST(EpollChoice, FlagOrEnvironmentSwitchesToTheChangeListUnlessIgnored)
{
    struct Case {
        const char *var;
        int flags;
        const char *method;
    } cases[] = {
        {nullptr, 0, "epoll"},
        {nullptr, EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST, "epoll (with changelist)"},
        {"EVENT_EPOLL_USE_CHANGELIST", 0, "epoll (with changelist)"},
        {"EVENT_EPOLL_USE_CHANGELIST", EVENT_BASE_FLAG_IGNORE_ENV, "epoll"},
    };
    // The variable has to be set before the base is created, because that is when the method is
    // chosen, and it is removed at the end of each row so that it does not decide the next one.
    // With the ignore flag a set variable changes nothing.
    for (const Case &c : cases) {
        if (c.var)
            setenv(c.var, "1", 1);
        event_base *base = new_epoll_base(c.flags);
        ASSERT_NE(base, nullptr);
        EXPECT_STREQ(event_base_get_method(base), c.method) << (c.var ? c.var : "") << c.flags;
        event_base_free(base);
        if (c.var)
            unsetenv(c.var);
    }
}

// ---- The change table ---------------------------------------------------------------

TEST(EpollChangeOps, TellingRowsOfTheTable)
{
    // A row pairs what the kernel has with the wanted changes. If a direction remains, the entry
    // is a MOD to the remaining mask: read and write with read deleted gives EPOLLOUT. If none
    // remains it is a DEL that names the removed bits. Adding a direction already held is still a
    // MOD, and no change at all gives 0. The operation 3 is neither add nor delete, so its entries
    // are invalid.
    constexpr uint8_t A = QV_CHANGE_ADD, D = QV_CHANGE_DEL;
    struct Row {
        uint16_t old;
        uint8_t read, write, close;
        uint32_t events;
        int op;
    } rows[] = {
        {0, A, 0, 0, EPOLLIN, EPOLL_CTL_ADD},
        {0, A, 0, A, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD},
        {0, A, 0, D, EPOLLIN, EPOLL_CTL_ADD},
        {0, D, 0, 0, EPOLLIN, EPOLL_CTL_DEL},
        {QV_READ, A, 0, 0, EPOLLIN, EPOLL_CTL_MOD},
        {QV_READ, 0, A, 0, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD},
        {QV_READ, D, 0, 0, EPOLLIN, EPOLL_CTL_DEL},
        {QV_READ | QV_WRITE, D, 0, 0, EPOLLOUT, EPOLL_CTL_MOD},
        {QV_READ | QV_CLOSED, D, 0, 0, EPOLLRDHUP, EPOLL_CTL_MOD},
        {QV_READ, 0, 0, 0, 0, 0},
        {QV_READ | QV_WRITE | QV_CLOSED, D, D, D, EPOLLIN | EPOLLOUT | EPOLLRDHUP, EPOLL_CTL_DEL},
        {0, 3, 0, 0, 0, kEpollOpInvalid},
        {QV_WRITE, 0, 0, 3, 0, kEpollOpInvalid},
    };
    for (const Row &r : rows) {
        // The fields are descriptor, old events, then the read, write and close changes. The unary
        // plus in the messages below prints the 8-bit values as numbers, not as characters.
        event_change ch = {5, r.old, r.read, r.write, r.close};
        const epoll_change_op &op = epoll_change_ops[epoll_change_index(ch)];
        EXPECT_EQ(op.events, r.events) << r.old << " " << +r.read << +r.write << +r.close;
        EXPECT_EQ(op.op, r.op) << r.old << " " << +r.read << +r.write << +r.close;
    }
    // Flag bits above the operation do not change the entry.
    event_change et = {5, 0, static_cast<uint8_t>(A | QV_ET), 0, 0};
    EXPECT_EQ(epoll_change_index(et), epoll_change_index(event_change{5, 0, A, 0, 0}));
}

// ---- Both tables --------------------------------------------------------------------

namespace {

// Runs each test on both ways of reaching the kernel. With the parameter false event_add calls
// epoll_ctl itself; with true it records the change and the next dispatch sends it. Tests
// therefore call apply() before looking at the kernel's side, and what they expect afterwards is
// the same for both.
class EpollTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        hooks = EpollHooks();
        base = new_epoll_base(changelist() ? EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST : 0);
        ASSERT_NE(base, nullptr);
        epfd = state_of(base)->epfd;
    }
    void TearDown() override
    {
        // Reset before the base is freed, so that the teardown runs with real system calls
        // whatever the test had set.
        hooks = EpollHooks();
        event_base_free(base);
    }
    bool changelist() const { return GetParam(); }
    // One pass that dispatches even with no events left, so that a
    // change-list base hands its batch to the kernel.
    void apply()
    {
        // The virtual event counts as work, without which the loop would return before dispatching
        // when no event is pending. It has to be taken off again, or later loops on this base
        // would never see it as empty.
        event_base_add_virtual(base);
        event_base_loop(base, QVLOOP_ONCE | QVLOOP_NONBLOCK);
        event_base_del_virtual_(base);
    }

    event_base *base = nullptr;
    int epfd = -1;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Tables, EpollTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "changelist" : "plain");
                         });

TEST_P(EpollTest, AddOfADescriptorTheKernelAlreadyKnowsSucceedsAsModify)
{
    SocketPair sp;
    epoll_event pre = {};
    // Registered behind the library's back with a mask the event does not want. The library's ADD
    // then fails with EEXIST and is retried as MOD, and the change from EPOLLOUT to EPOLLIN shows
    // that the retry replaced the mask.
    pre.events = EPOLLOUT;
    pre.data.fd = sp.fd[1];
    ASSERT_EQ(epoll_ctl(epfd, EPOLL_CTL_ADD, sp.fd[1], &pre), 0);
    Calls calls;
    event *ev = event_new(base, sp.fd[1], QV_READ | QV_PERSIST, Calls::cb, &calls);
    LogCapture log;
    EXPECT_EQ(event_add(ev, nullptr), 0);
    apply();
    EXPECT_EQ(kernel_mask(epfd, sp.fd[1]), EPOLLIN);
    EXPECT_TRUE(log.lines().empty());
    sp.send_byte(0);
    apply();
    EXPECT_EQ(calls.what, (std::vector<short>{QV_READ}));
    event_free(ev);
}

TEST_P(EpollTest, DescriptorReopenedUnderTheSameNumberIsRegisteredAgain)
{
    SocketPair old_pair, new_pair;
    const int fd = old_pair.fd[1];
    Calls reads, writes;
    event *reader = event_new(base, fd, QV_READ | QV_PERSIST, Calls::cb, &reads);
    event_add(reader, nullptr);
    apply();
    // Closing drops the kernel's registration; the maps still count it.
    ASSERT_EQ(dup2(new_pair.fd[1], fd), fd);
    // dup2 closed the old socket, and with its last descriptor gone the kernel dropped the
    // registration. The maps still say that read is watched, so adding the writer leads to a MOD,
    // which fails with ENOENT and is retried as ADD. The mask then has both directions, so the
    // reader is served again too.
    EXPECT_EQ(kernel_mask(epfd, fd), -1);
    event *writer = event_new(base, fd, QV_WRITE | QV_PERSIST, Calls::cb, &writes);
    LogCapture log;
    EXPECT_EQ(event_add(writer, nullptr), 0);
    apply();
    EXPECT_EQ(kernel_mask(epfd, fd), EPOLLIN | EPOLLOUT);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(writes.what.empty());
    event_free(writer);
    event_free(reader);
}

TEST_P(EpollTest, DeletingAnEventWhoseDescriptorWasClosedSucceedsSilently)
{
    SocketPair sp;
    Calls calls;
    event *ev = event_new(base, sp.fd[1], QV_READ, Calls::cb, &calls);
    event_add(ev, nullptr);
    apply();
    // Closed before event_del, so the DEL that follows meets a descriptor the kernel no longer
    // knows. There is nothing left to remove, and the failure counts as success without a warning.
    sp.close_end(1);
    LogCapture log;
    EXPECT_EQ(event_del(ev), 0);
    apply();
    EXPECT_TRUE(log.lines().empty());
    event_free(ev);
}

TEST_P(EpollTest, EdgeTriggeredEventIsRegisteredWithEpollet)
{
    SocketPair sp;
    Calls calls;
    event *ev = event_new(base, sp.fd[1], QV_READ | QV_ET | QV_PERSIST, Calls::cb, &calls);
    event_add(ev, nullptr);
    apply();
    // Without the cast to a wide type the comparison with the signed result would be between mixed
    // types; EPOLLET alone is 2^31.
    EXPECT_EQ(kernel_mask(epfd, sp.fd[1]), static_cast<long long>(EPOLLIN | EPOLLET));
    sp.send_byte(0);
    apply();
    apply();  // the byte is still there, but the edge was reported once
    EXPECT_EQ(calls.what, (std::vector<short>{QV_READ | QV_ET}));
    event_free(ev);
}

TEST_P(EpollTest, KernelRefusingADescriptorIsReportedWithTheChange)
{
    // /dev/null has no poll support, so the kernel answers epoll_ctl with EPERM, an error no retry
    // can cure.
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Calls calls;
    event *ev = event_new(base, fd, QV_READ, Calls::cb, &calls);
    // Has to be in place before event_add, because without the change list the warning is logged
    // inside that call.
    LogCapture log;
    const std::string text = "Epoll ADD(1) on fd " + std::to_string(fd) +
                             " failed. Old events were 0; read change was 1 (add); write change "
                             "was 0 (none); close change was 0 (none): " +
                             strerror(EPERM);
    if (changelist()) {
        // Recorded now, refused by the kernel in the next dispatch, which
        // reports it and goes on.
        EXPECT_EQ(event_add(ev, nullptr), 0);
        EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 0);
    } else {
        EXPECT_EQ(event_add(ev, nullptr), -1);
    }
    EXPECT_TRUE(log.contains(QV_LOG_WARN, text));
    event_free(ev);
    close(fd);
}

TEST_P(EpollTest, HangUpWithoutPeerShutdownWakesReadersAndWriters)
{
    SocketPair sp;
    Calls r, w, c, et;
    event *reader = event_new(base, sp.fd[1], QV_READ | QV_PERSIST, Calls::cb, &r);
    event *writer = event_new(base, sp.fd[1], QV_WRITE | QV_PERSIST, Calls::cb, &w);
    event *closer = event_new(base, sp.fd[1], QV_CLOSED | QV_PERSIST, Calls::cb, &c);
    event *edge = event_new(base, sp.fd[1], QV_READ | QV_ET | QV_PERSIST, Calls::cb, &et);
    for (event *ev : {reader, writer, closer, edge})
        event_add(ev, nullptr);
    apply();
    // The socket was writable in the pass above, so the writer has already run; from here on only
    // made-up results count.
    r.what.clear(), w.what.clear(), c.what.clear(), et.what.clear();

    hooks.fake_wait = true;
    // EPOLLHUP alone is taken as both readable and writable, so either kind of event gets to
    // notice it. It is not taken as the peer's shutdown, so the closed event stays quiet. The
    // results stay in place until they are replaced.
    hooks.results = {{EPOLLHUP, {.fd = sp.fd[1]}}};
    apply();
    EXPECT_EQ(r.what, (std::vector<short>{QV_READ}));
    EXPECT_EQ(w.what, (std::vector<short>{QV_WRITE}));
    EXPECT_TRUE(c.what.empty());
    EXPECT_EQ(et.what, (std::vector<short>{QV_READ | QV_ET}));

    // With the peer's shutdown reported, only the bits present count.
    hooks.results = {{EPOLLHUP | EPOLLRDHUP | EPOLLIN, {.fd = sp.fd[1]}}};
    apply();
    EXPECT_EQ(r.what.size(), 2u);
    EXPECT_EQ(w.what.size(), 1u);
    EXPECT_EQ(c.what, (std::vector<short>{QV_CLOSED}));

    // EPOLLERR decides on its own: the writer is woken although EPOLLOUT is not set, and the
    // EPOLLRDHUP beside it is not passed on to the closed event, whose count stays at 1.
    hooks.results = {{EPOLLERR | EPOLLRDHUP, {.fd = sp.fd[1]}}};
    apply();
    EXPECT_EQ(w.what.size(), 2u);
    EXPECT_EQ(c.what.size(), 1u);
    for (event *ev : {reader, writer, closer, edge})
        event_free(ev);
}

TEST_P(EpollTest, FullWaitsDoubleTheEventArrayUpTo4096)
{
    hooks.fake_wait = true;
    hooks.fill_with_unknown = true;
    std::vector<int> sizes;
    for (int i = 0; i < 9; ++i) {
        // The size is taken before the pass, so entry i shows the effect of i full waits: seven
        // doublings lead from 32 to 4096, and the eighth full wait changes nothing. The
        // descriptors reported are beyond the maps and must simply be skipped.
        sizes.push_back(state_of(base)->nevents);
        apply();
    }
    EXPECT_EQ(sizes, (std::vector<int>{32, 64, 128, 256, 512, 1024, 2048, 4096, 4096}));
}

TEST_P(EpollTest, WaitsLongerThan35MinutesAreCut)
{
    hooks.fake_wait = true;  // returns at once with nothing
    qvwatch_check_new(base, break_loop, base);
    Calls calls;
    event *timer = event_new(base, -1, 0, Calls::cb, &calls);
    // The cap is 35 * 60 * 1000 = 2100000 ms. 40 minutes is well above it and 2101 s just one
    // second, and both must give the cap. The timer is still pending afterwards; it is just waited
    // for in several pieces.
    struct Case {
        timeval tv;
        int msec;
    } cases[] = {{{40 * 60, 0}, 2100000}, {{35 * 60 + 1, 0}, 2100000}};
    for (const Case &c : cases) {
        event_add(timer, &c.tv);
        EXPECT_EQ(event_base_loop(base, 0), 0);
        EXPECT_EQ(hooks.last_wait_timeout, c.msec) << c.tv.tv_sec;
    }
    event_free(timer);
}

TEST_P(EpollTest, FailingWaitEndsTheLoopButAnInterruptedOneDoesNot)
{
    SocketPair sp;
    Calls calls;
    event *ev = event_new(base, sp.fd[1], QV_READ, Calls::cb, &calls);
    event_add(ev, nullptr);
    qvwatch_check_new(base, break_loop, base);
    // An interrupted wait counts as one that found nothing, so the pass goes on to the check
    // watcher, and it is the watcher that ends the loop with 0. With EBADF the loop itself gives
    // up, logs the error and returns -1.
    hooks.wait_errno = EINTR;
    EXPECT_EQ(event_base_loop(base, 0), 0);
    hooks.wait_errno = EBADF;
    LogCapture log;
    EXPECT_EQ(event_base_loop(base, 0), -1);
    EXPECT_TRUE(log.contains(QV_LOG_WARN, std::string("epoll_wait: ") + strerror(EBADF)));
    event_free(ev);
}

// ---- The change list ----------------------------------------------------------------

TEST(EpollChangeList, AddAndDeleteInOneBatchNeverReachTheKernel)
{
    event_base *base = new_epoll_base(EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST);
    hooks = EpollHooks();
    SocketPair sp;
    Calls calls;
    event *ev = event_new(base, sp.fd[1], QV_READ, Calls::cb, &calls);
    // Switched on after the base exists, so that the registrations made while setting it up are
    // not counted. The kernel has nothing for this descriptor, so a delete after the add leaves no
    // change to send.
    hooks.record = true;
    event_add(ev, nullptr);
    event_del(ev);
    event_base_add_virtual(base);  // so that the pass dispatches
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 0);
    event_base_del_virtual_(base);
    EXPECT_TRUE(hooks.ctl_calls.empty());
    event_free(ev);
    event_base_free(base);
    hooks = EpollHooks();
}

TEST(EpollChangeList, OneCallPerDescriptorPerPass)
{
    event_base *base = new_epoll_base(EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST);
    hooks = EpollHooks();
    SocketPair sp;
    Calls calls;
    event *reader = event_new(base, sp.fd[1], QV_READ | QV_PERSIST, Calls::cb, &calls);
    event *writer = event_new(base, sp.fd[1], QV_WRITE | QV_PERSIST, Calls::cb, &calls);
    hooks.record = true;
    event_add(reader, nullptr);
    event_add(writer, nullptr);
    // Both adds are merged into one entry for the descriptor, so the kernel gets a single ADD with
    // the two directions and not an ADD followed by a MOD.
    event_base_loop(base, QVLOOP_ONCE | QVLOOP_NONBLOCK);
    ASSERT_EQ(hooks.ctl_calls.size(), 1u);
    EXPECT_EQ(hooks.ctl_calls[0].op, EPOLL_CTL_ADD);
    EXPECT_EQ(hooks.ctl_calls[0].events, static_cast<uint32_t>(EPOLLIN | EPOLLOUT));

    // Deleting and re-adding a watched direction is one modification.
    hooks.ctl_calls.clear();
    // The kernel already holds this direction, so the pair does not cancel out as an add and
    // delete of something new would. It ends as an add on top of an old event, which the change
    // table turns into a MOD with the full mask. Had the descriptor been reopened in between, that
    // MOD would fail and lead to a fresh registration.
    event_del(reader);
    event_add(reader, nullptr);
    event_base_loop(base, QVLOOP_ONCE | QVLOOP_NONBLOCK);
    ASSERT_EQ(hooks.ctl_calls.size(), 1u);
    EXPECT_EQ(hooks.ctl_calls[0].op, EPOLL_CTL_MOD);
    EXPECT_EQ(hooks.ctl_calls[0].events, static_cast<uint32_t>(EPOLLIN | EPOLLOUT));
    event_free(writer);
    event_free(reader);
    event_base_free(base);
    hooks = EpollHooks();
}

// ---- The timer descriptor -----------------------------------------------------------

TEST(EpollTimerfd, PreciseTimerUsesATimerDescriptorUnlessDisallowed)
{
    event_base *precise = new_epoll_base(EVENT_BASE_FLAG_PRECISE_TIMER);
    const epoll_state *st = state_of(precise);
    ASSERT_GE(st->timerfd, 0);
    // The descriptor is watched for reading like any other, so an expiry ends the wait.
    EXPECT_EQ(kernel_mask(st->epfd, st->timerfd), EPOLLIN);
    event_base_free(precise);

    // No timer descriptor is made unless precision is asked for, and the disallow flag wins when
    // both are set; -1 stands for none.
    for (int flags : {0, EVENT_BASE_FLAG_PRECISE_TIMER | EVENT_BASE_FLAG_EPOLL_DISALLOW_TIMERFD}) {
        event_base *base = new_epoll_base(flags);
        EXPECT_EQ(state_of(base)->timerfd, -1) << flags;
        event_base_free(base);
    }
}

TEST(EpollTimerfd, TheTimerCarriesTheDeadlineAndZeroWaitsGoToEpoll)
{
    event_base *base = new_epoll_base(EVENT_BASE_FLAG_PRECISE_TIMER);
    const int timerfd = state_of(base)->timerfd;
    hooks = EpollHooks();
    Calls calls;
    event *timer = event_new(base, -1, 0, Calls::cb, &calls);

    // A real timer fires through the descriptor, which is never read.
    timeval two_ms = {0, 2000};
    event_add(timer, &two_ms);
    // Returns 1 because the timer was the last event and nothing is left to wait for.
    EXPECT_EQ(event_base_dispatch(base), 1);
    EXPECT_EQ(calls.what, (std::vector<short>{QV_TIMEOUT}));
    // The deadline lives in the timer descriptor, so epoll_wait itself is told to wait without
    // limit.
    EXPECT_EQ(hooks.last_wait_timeout, -1);

    hooks.fake_wait = true;
    qvwatch *stop = qvwatch_check_new(base, break_loop, base);
    timeval hour = {3600, 0};
    event_add(timer, &hour);
    event_base_loop(base, 0);
    EXPECT_EQ(hooks.last_wait_timeout, -1);
    itimerspec armed;
    timerfd_gettime(timerfd, &armed);
    // timerfd_gettime reports the time still to run, a little under 3600 s by now; 3500 leaves a
    // margin for a slow machine.
    EXPECT_GT(armed.it_value.tv_sec, 3500);


    // Nothing to wait for disarms it.
    event_del(timer);
    // With no event left the loop would return before waiting; the flag makes it go through a
    // wait, and the check watcher then ends it. A zero it_value means disarmed, so the hour armed
    // before can't wake a later wait.
    event_base_loop(base, QVLOOP_NO_EXIT_ON_EMPTY);
    timerfd_gettime(timerfd, &armed);
    EXPECT_EQ(armed.it_value.tv_sec, 0);
    EXPECT_EQ(armed.it_value.tv_nsec, 0);

    event_add(timer, &hour);
    // A pass that must not block hands 0 to epoll_wait directly, although an hour-long timer is
    // pending.
    event_base_loop(base, QVLOOP_ONCE | QVLOOP_NONBLOCK);
    EXPECT_EQ(hooks.last_wait_timeout, 0);
    qvwatch_free(stop);
    event_free(timer);
    event_base_free(base);
    hooks = EpollHooks();
}
