// Socket streams whose events cannot be added: every allocation of a call
// that adds one fails in turn, and each run must end soundly: the call
// fails and releases what it made, or the stream reports an error, or it
// works. A stream that waits forever with no word is the fault.
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "stream_test_util.h"
#include "support/counting_mm.h"
#include "support/log_capture.h"

using qvtest::CountingMemory;
using qvtest::StreamLog;

namespace {

// One run: a fresh base and stream; `peer` is the far end where the case
// has one.
struct Trial {
    event_base *base = nullptr;
    bufferevent *bev = nullptr;
    StreamLog log;
    // Set only by cases whose stream does not close its descriptor on free; the test closes it
    // after the stream is gone.
    int near = -1;
    int peer = -1;
    // Gathers across polls, since the bytes may arrive in parts.
    std::string peer_got;
};

// A run calls setup, attaches the log, then calls op. A negative result leads to after_failure,
// anything else to polling works until it holds or the expected report is heard.
struct AddCase {
    const char *name;
    std::function<void(Trial &)> setup;  // with the platform allocator
    std::function<int(Trial &)> op;      // with one allocation failing
    std::function<bool(Trial &)> works;  // polled while the loop runs
    // Checked after op failed: what the call made is gone again.
    std::function<void(Trial &)> after_failure;
    // What the event callback hears from the loop when op answered but
    // its event could not be added; 0 when op itself must fail.
    short reports;
};

// Far longer than a run should take, so the timeout takes part in adding the event without being
// what ends the wait.
const timeval kLongTimeout = {30, 0};

// The process id keeps test programs running side by side apart, and the unlink clears a leftover
// path, on which bind would fail. The caller closes *fd and removes the path.
sockaddr_un listening_local_socket(int *fd)
{
    sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "/tmp/corvane-%d-add-failure", getpid());
    unlink(sun.sun_path);
    *fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(bind(*fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
    EXPECT_EQ(listen(*fd, 64), 0);
    return sun;
}

void on_socketpair(Trial &r, int options)
{
    int fd[2];
    qvtest::make_socketpair(fd);
    r.near = fd[0];
    r.peer = fd[1];
    r.bev = bufferevent_socket_new(r.base, fd[0], options);
}

// Each poll takes what has arrived and ignores a read that finds nothing. Once complete it stays
// true, which matters because the test asks again after the loop.
bool peer_received(Trial &r, const std::string &want)
{
    char buf[64];
    const ssize_t n = read(r.peer, buf, sizeof(buf));
    if (n > 0)
        r.peer_got.append(buf, static_cast<size_t>(n));
    return r.peer_got == want;
}

// Connections a run left in a listener's queue; a full queue would stall
// the next connect.
void drop_pending_connections(int listening)
{
    // The listener may be blocking, so accept is called only after a poll with no wait has found a
    // connection.
    pollfd p = {listening, POLLIN, 0};
    while (poll(&p, 1, 0) == 1) {
        const int fd = accept(listening, nullptr, nullptr);
        if (fd < 0)
            return;
        close(fd);
    }
}

// Connected, then reading what the accepted end sends.
bool connected_and_reading(Trial &r, int listening)
{
    if (!r.log.saw(BEV_WHAT_CONNECTED))
        return false;
    // This runs once per poll, and a peer already set means that the accept and the send are
    // behind it. The accept waits for the connected event because a blocking listener with an
    // empty queue would hang the test.
    if (r.peer < 0) {
        r.peer = accept4(listening, nullptr, nullptr, SOCK_NONBLOCK);
        if (r.peer < 0 || write(r.peer, "x", 1) != 1)
            return false;
    }
    return r.log.got == "x";
}

// A failed connect must not leave the stream holding the socket made for it.
void expect_no_descriptor(Trial &r)
{
    EXPECT_EQ(bufferevent_getfd(r.bev), -1);
}

}  // namespace

// Each case is repeated with the first, second, third and so on allocation of op failing, until a
// run completes without reaching the failing one. For an op of three allocations, runs 1 to 3 fail
// one each and run 4 is the undisturbed success that ends the loop.
TEST_P(StreamTest, EventsThatCannotBeAddedFailTheCallOrReportAnError)
{
    qvtest::LogCapture quiet;
    qvtest::TcpListener tcp;
    int local_fd = -1;
    const sockaddr_un local = listening_local_socket(&local_fd);
    auto connect_to = [](Trial &r, const void *sa, size_t len) {
        return bufferevent_socket_connect(r.bev, static_cast<const sockaddr *>(sa),
                                          static_cast<int>(len));
    };
    // The stream starts without a descriptor and the connect supplies one, so the stream has to
    // close it. Reading is enabled beforehand so that it begins once connected.
    auto new_unconnected = [](Trial &r) {
        r.bev = bufferevent_socket_new(r.base, -1, BEV_OPT_CLOSE_ON_FREE);
        bufferevent_enable(r.bev, QV_READ);
    };
    auto tcp_works = [&](Trial &r) { return connected_and_reading(r, tcp.fd); };
    auto local_works = [&](Trial &r) { return connected_and_reading(r, local_fd); };

    const AddCase cases[] = {
        {"connect in progress, with timeouts",
         [&](Trial &r) {
             new_unconnected(r);
             bufferevent_set_timeouts(r.bev, &kLongTimeout, &kLongTimeout);
         },
         [&](Trial &r) { return connect_to(r, &tcp.addr, sizeof(tcp.addr)); }, tcp_works,
         expect_no_descriptor, 0},
        {"connect done at once, writing enabled",
         new_unconnected,
         [&](Trial &r) { return connect_to(r, &local, sizeof(local)); }, local_works,
         expect_no_descriptor, 0},
        {"connect done at once, writing disabled",
         [&](Trial &r) {
             // new_unconnected enables reading only, so turning writing off is the one difference
             // from the writing-enabled case.
             new_unconnected(r);
             bufferevent_disable(r.bev, QV_WRITE);
         },
         [&](Trial &r) { return connect_to(r, &local, sizeof(local)); }, local_works,
         expect_no_descriptor, 0},
        {"descriptor set with reading enabled",
         [](Trial &r) {
             r.bev = bufferevent_socket_new(r.base, -1, 0);
             bufferevent_set_timeouts(r.bev, &kLongTimeout, nullptr);
             // With no descriptor yet, enabling only records the wish to read; the setfd under
             // test has to act on it. The byte sent below is already waiting by then.
             bufferevent_enable(r.bev, QV_READ);
             int fd[2];
             qvtest::make_socketpair(fd);
             r.near = fd[0];
             r.peer = fd[1];
             ASSERT_EQ(write(r.peer, "x", 1), 1);
         },
         [](Trial &r) { return bufferevent_setfd(r.bev, r.near); },
         [](Trial &r) { return r.log.got == "x"; }, nullptr, 0},
        {"bytes queued while the write event is off",
         [](Trial &r) {
             // Two outcomes of a failure are accepted here: the call returns a negative result, or
             // it takes the bytes and the write error arrives as an event.
             on_socketpair(r, 0);
             bufferevent_set_timeouts(r.bev, nullptr, &kLongTimeout);
         },
         [](Trial &r) { return bufferevent_write(r.bev, "hello", 5); },
         [](Trial &r) { return peer_received(r, "hello"); }, nullptr,
         BEV_WHAT_WRITING | BEV_WHAT_ERROR},
        {"reading resumes when its suspension ends",
         [](Trial &r) {
             on_socketpair(r, 0);
             bufferevent_set_timeouts(r.bev, &kLongTimeout, nullptr);
             // Suspending before enabling keeps the read event from being added during setup,
             // which leaves that to the unsuspend in op.
             bufferevent_suspend_read_(r.bev, BEV_SUSPEND_WATERMARK);
             bufferevent_enable(r.bev, QV_READ);
             ASSERT_EQ(write(r.peer, "x", 1), 1);
         },
         [](Trial &r) {
             bufferevent_unsuspend_read_(r.bev, BEV_SUSPEND_WATERMARK);
             // Ending the suspension gives no result to pass on, so a failure can be heard only
             // through the event callback.
             return 0;
         },
         [](Trial &r) { return r.log.got == "x"; }, nullptr, BEV_WHAT_READING | BEV_WHAT_ERROR},
    };

    for (const AddCase &c : cases) {
        SCOPED_TRACE(c.name);
        size_t n = 1;
        for (;; ++n) {
            // Guards against an op that meets a failing allocation on every run.
            ASSERT_LT(n, 200u) << "the operation never completed";
            Trial r;
            r.base = qvtest::new_base_on(GetParam());
            c.setup(r);
            ASSERT_NE(r.bev, nullptr);
            r.log.attach(r.bev);
            bool injected;
            {
                // Counting begins after setup, so n refers to allocations of op alone, and blocks
                // made during setup are not in the final count.
                CountingMemory mm;
                mm.fail_at(n);
                const int result = c.op(r);
                injected = mm.injected();
                // Only op runs with a failure armed; the event loop and the teardown must be able
                // to allocate normally.
                mm.fail_at(0);
                SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
                if (result < 0) {
                    EXPECT_TRUE(injected) << "failed with nothing failing";
                    if (c.after_failure)
                        c.after_failure(r);
                } else {
                    // With reports at 0 this stays false, so an op that succeeded has to work.
                    auto reported = [&] { return c.reports && r.log.saw(c.reports); };
                    EXPECT_TRUE(qvtest::run_until(r.base, [&] { return c.works(r) || reported(); }, 5))
                        << "neither works nor reports an error";
                    // The wait may have ended on the report instead. That is acceptable only if an
                    // allocation really failed, and the error must be told exactly once.
                    if (!c.works(r)) {
                        EXPECT_TRUE(injected);
                        EXPECT_EQ(r.log.events.size(), 1u);
                    }
                }
                // Stream and base are freed while mm is still in place, so that whatever op and
                // the loop allocated is gone before the live blocks are checked.
                bufferevent_free(r.bev);
                event_base_free(r.base);
                EXPECT_EQ(mm.live_blocks(), 0u);
            }
            // A run that failed after reaching the listener leaves its connection queued, and the
            // next run would accept that one instead of its own.
            drop_pending_connections(tcp.fd);
            drop_pending_connections(local_fd);
            if (r.near >= 0)
                close(r.near);
            if (r.peer >= 0)
                close(r.peer);
            // op finished without reaching allocation n, so a higher n would only repeat this run.
            if (!injected)
                break;
        }
        // Leaving at n = 1 would mean that op allocated nothing and the case tested no failure.
        EXPECT_GT(n, 1u) << "no run met a failing allocation";
    }
    close(local_fd);
    // Closing a local socket does not remove its path from the file system.
    unlink(local.sun_path);
}
