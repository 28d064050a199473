// Connection listeners over loopback TCP: creation rules, the accept loop,
// enabling and disabling, freeing from inside the callback, errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/thread-internal.h"
#include "corvane/event.h"
#include "corvane/listener.h"
#include "support/counting_mm.h"
#include "support/log_capture.h"

namespace {

// The port stays zero from the value-initialised struct, so bind() lets the kernel pick a free
// one. The real port has to be read back with bound_address before a client can connect.
sockaddr_in loopback_any_port()
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

// Asks the kernel for the socket's local end. On a listener that is the port chosen at bind; on a
// connected client it is the port the accepting side sees as its peer.
sockaddr_in bound_address(int fd)
{
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    return sin;
}

// The connect blocks, but the kernel finishes the handshake and queues the connection on the
// listening socket, so it returns before anything calls accept(). That is why the tests can
// connect first and run the loop afterwards in one thread. On failure no descriptor stays open.
int connect_client(const sockaddr_in &to)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Only EBADF counts as closed. Descriptor numbers are reused, so the answer is about a particular
// socket only if nothing was opened since it was closed.
bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) >= 0 || errno != EBADF;
}

// Covers descriptors 0 to 1023. Tests compare a count taken before an operation with one taken
// after, so an extra descriptor shows up as a difference.
int open_descriptor_count()
{
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) >= 0)
            ++n;
    return n;
}

// SO_ACCEPTCONN is nonzero once listen() has succeeded on the socket; a failed query counts as not
// listening.
bool is_listening(int fd)
{
    int on = 0;
    socklen_t len = sizeof(on);
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on;
}

// Record of what record_accept received, plus switches for what the callback does to its listener.
// It owns the accepted descriptors and closes them on destruction. Listeners keep its address as
// the callback argument, so no loop may run a listener after its record is gone.
struct Accepted {
    std::vector<int> fds;
    std::vector<int> peer_ports;
    int calls_in_pass = 0;
    bool disable_after_first = false;
    bool free_in_callback = false;
    // Has to be set whenever free_in_callback is, because the callback writes through it without a
    // check.
    qvconnlistener **to_free = nullptr;

    ~Accepted()
    {
        for (int fd : fds)
            close(fd);
    }
};

// The descriptor is stored before the listener is touched, so it has an owner even if the callback
// then disables or frees the listener.
void record_accept(qvconnlistener *lev, qvutil_socket_t fd, sockaddr *addr, int socklen, void *arg)
{
    auto *acc = static_cast<Accepted *>(arg);
    acc->fds.push_back(fd);
    // A port is recorded only for an address of IPv4 size, so peer_ports can be shorter than fds.
    if (socklen == sizeof(sockaddr_in))
        acc->peer_ports.push_back(ntohs(reinterpret_cast<sockaddr_in *>(addr)->sin_port));
    if (acc->disable_after_first)
        qvconnlistener_disable(lev);
    // The listener pointer is dead after the free. Clearing the owner's copy keeps TearDown from
    // freeing it a second time.
    if (acc->free_in_callback) {
        qvconnlistener_free(lev);
        *acc->to_free = nullptr;
    }
}

class ListenerTest : public testing::Test {
protected:
    void SetUp() override { base = event_base_new(); }
    // The listener goes before the base it is registered on. Tests that free their own listener
    // must hold it in a local or leave lev null.
    void TearDown() override
    {
        if (lev)
            qvconnlistener_free(lev);
        for (int fd : clients)
            close(fd);
        event_base_free(base);
    }

    // CLOSE_ON_FREE is added to whatever flags the test asks for, so freeing lev also closes the
    // listening socket. On success addr holds the real port, which connect_clients depends on.
    qvconnlistener *bind_listener(unsigned flags, Accepted *acc)
    {
        sockaddr_in sin = loopback_any_port();
        lev = qvconnlistener_new_bind(base, record_accept, acc, flags | QVCONNLISTENER_OPT_CLOSE_ON_FREE,
                                      -1, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
        if (lev)
            addr = bound_address(qvconnlistener_get_fd(lev));
        return lev;
    }

    // A failed connect still adds its -1, so clients[i] is the i-th attempt.
    void connect_clients(int n)
    {
        for (int i = 0; i < n; ++i)
            clients.push_back(connect_client(addr));
    }

    event_base *base = nullptr;
    qvconnlistener *lev = nullptr;
    sockaddr_in addr{};
    std::vector<int> clients;
};

}  // namespace

TEST_F(ListenerTest, BacklogZeroTakesSocketAsListeningNegativeListens)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = loopback_any_port();
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    // With backlog zero the constructor makes no listen() call and takes the socket as it is, so
    // this merely bound socket remains non-listening.
    qvconnlistener *l0 = qvconnlistener_new(base, nullptr, nullptr, 0, 0, fd);
    ASSERT_NE(l0, nullptr);
    EXPECT_FALSE(is_listening(fd));
    qvconnlistener_free(l0);
    EXPECT_TRUE(is_open(fd)) << "without CLOSE_ON_FREE the socket stays the caller's";

    // The same descriptor is used again, since the first listener left it open. A negative backlog
    // makes the constructor call listen() itself.
    qvconnlistener *l1 = qvconnlistener_new(base, nullptr, nullptr, QVCONNLISTENER_OPT_CLOSE_ON_FREE, -1, fd);
    ASSERT_NE(l1, nullptr);
    EXPECT_TRUE(is_listening(fd));
    EXPECT_EQ(qvconnlistener_get_fd(l1), fd);
    EXPECT_EQ(qvconnlistener_get_base(l1), base);
    qvconnlistener_free(l1);
    EXPECT_FALSE(is_open(fd));
}

TEST_F(ListenerTest, BindWithBacklogZeroFailsWithoutMakingASocket)
{
    int before = open_descriptor_count();
    sockaddr_in sin = loopback_any_port();
    EXPECT_EQ(qvconnlistener_new_bind(base, record_accept, nullptr, 0, 0,
                                      reinterpret_cast<sockaddr *>(&sin), sizeof(sin)),
              nullptr);
    EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(ListenerTest, FailedBindClosesItsSocket)
{
    Accepted acc;
    ASSERT_NE(bind_listener(0, &acc), nullptr);
    // Counted with the first listener already open, so only a socket left behind by the second
    // creation could change the number. That bind fails because the first listener holds the same
    // address and port.
    int before = open_descriptor_count();
    EXPECT_EQ(qvconnlistener_new_bind(base, record_accept, nullptr, 0, 16,
                                      reinterpret_cast<sockaddr *>(&addr), sizeof(addr)),
              nullptr);
    EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(ListenerTest, AcceptsEveryPendingConnectionInOneRun)
{
    Accepted acc;
    ASSERT_NE(bind_listener(0, &acc), nullptr);
    connect_clients(3);
    // All three connections are queued before the loop starts, so a single pass has to keep
    // accepting until the queue is empty.
    ASSERT_EQ(event_base_loop(base, QVLOOP_ONCE), 0);
    ASSERT_EQ(acc.fds.size(), 3u);
    // The clients connected one after another and accept() hands them out in that order, so the
    // ports must match index by index.
    for (size_t i = 0; i < clients.size(); ++i)
        EXPECT_EQ(acc.peer_ports[i], ntohs(bound_address(clients[i]).sin_port));
    for (int fd : acc.fds)
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
}

TEST_F(ListenerTest, AcceptedSocketFlagsFollowOptions)
{
    Accepted acc;
    ASSERT_NE(bind_listener(QVCONNLISTENER_OPT_BLOCKING_ACCEPTED | QVCONNLISTENER_OPT_CLOSE_ON_EXEC, &acc),
              nullptr);
    EXPECT_TRUE(fcntl(qvconnlistener_get_fd(lev), F_GETFD) & FD_CLOEXEC);
    connect_clients(1);
    event_base_loop(base, QVLOOP_ONCE);
    ASSERT_EQ(acc.fds.size(), 1u);
    // Blocking mode is a file status flag, read with F_GETFL; close-on-exec is a descriptor flag,
    // read with F_GETFD.
    EXPECT_FALSE(fcntl(acc.fds[0], F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(acc.fds[0], F_GETFD) & FD_CLOEXEC);
}

TEST_F(ListenerTest, DisablingInCallbackLeavesTheRestPending)
{
    Accepted acc;
    acc.disable_after_first = true;
    ASSERT_NE(bind_listener(0, &acc), nullptr);
    connect_clients(3);
    // The callback disables the listener on the first connection, which removes the base's only
    // event, hence the result 1. Two of the three connections stay in the kernel's queue.
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 1);
    ASSERT_EQ(acc.fds.size(), 1u);

    // Cleared so that the next pass is not cut short after one connection: the one already taken
    // plus the two waiting give three.
    acc.disable_after_first = false;
    ASSERT_EQ(qvconnlistener_enable(lev), 0);
    event_base_loop(base, QVLOOP_ONCE);
    EXPECT_EQ(acc.fds.size(), 3u);
}

TEST_F(ListenerTest, StartDisabledAcceptsNothingUntilEnabled)
{
    Accepted acc;
    ASSERT_NE(bind_listener(QVCONNLISTENER_OPT_START_DISABLED, &acc), nullptr);
    // The socket listens even while the listener is disabled, so the connection waits in the
    // kernel until the listener is enabled.
    connect_clients(1);
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 1) << "no event is added";
    EXPECT_TRUE(acc.fds.empty());
    qvconnlistener_enable(lev);
    event_base_loop(base, QVLOOP_ONCE);
    EXPECT_EQ(acc.fds.size(), 1u);
}

TEST_F(ListenerTest, FreeInsideCallbackEndsTheLoopAndClosesTheSocket)
{
    Accepted acc;
    acc.free_in_callback = true;
    acc.to_free = &lev;
    ASSERT_NE(bind_listener(0, &acc), nullptr);
    // Read now, because the listener no longer exists after the loop. The accepted socket cannot
    // take over this number, as it is opened while the listening socket is still open.
    int listen_fd = qvconnlistener_get_fd(lev);
    connect_clients(2);
    event_base_loop(base, QVLOOP_ONCE);
    EXPECT_EQ(lev, nullptr);
    EXPECT_EQ(acc.fds.size(), 1u) << "the loop stops with the freed listener";
    EXPECT_FALSE(is_open(listen_fd));
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 1) << "its event is gone";
}

TEST_F(ListenerTest, WithoutCallbackAcceptedConnectionsAreClosed)
{
    Accepted acc;
    ASSERT_NE(bind_listener(0, &acc), nullptr);
    qvconnlistener_set_cb(lev, nullptr, nullptr);
    connect_clients(1);
    event_base_loop(base, QVLOOP_ONCE);
    char c;
    // The client socket blocks, so the loop has to run first. A result of 0 means an orderly close
    // by the other end; an error would give -1.
    EXPECT_EQ(recv(clients[0], &c, 1, 0), 0) << "the peer sees the accepted socket closed";
    EXPECT_TRUE(acc.fds.empty());
}

TEST_F(ListenerTest, SettingACallbackLaterStartsAccepting)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sin = loopback_any_port();
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    lev = qvconnlistener_new(base, nullptr, nullptr, QVCONNLISTENER_OPT_CLOSE_ON_FREE, 8, fd);
    ASSERT_NE(lev, nullptr);
    addr = bound_address(fd);
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 1) << "enabled, but no event without a callback";
    Accepted acc;
    qvconnlistener_set_cb(lev, record_accept, &acc);
    connect_clients(1);
    event_base_loop(base, QVLOOP_ONCE);
    EXPECT_EQ(acc.fds.size(), 1u);
}

namespace {

// Shared by several tests, so each one resets error_calls before the step that may raise an error.
int error_calls;
int error_errno;

void count_error(qvconnlistener *, void *)
{
    ++error_calls;
    // Copied inside the callback, since later calls may overwrite errno.
    error_errno = errno;
}

// The argument must be the address of the variable that holds the listener, so that it can be
// cleared once the listener is freed.
void free_on_error(qvconnlistener *lev, void *arg)
{
    ++error_calls;
    qvconnlistener_free(lev);
    *static_cast<qvconnlistener **>(arg) = nullptr;
}

// A pipe is readable like a listening socket with a connection waiting,
// but accept() on it fails with ENOTSOCK: a hard accept error on demand.
struct ReadablePipe {
    // The byte written to fd[1] is never read, so fd[0] stays readable. Listeners over fd[0] are
    // made without CLOSE_ON_FREE, which leaves closing both ends to this struct.
    int fd[2];
    ReadablePipe()
    {
        if (pipe(fd) == 0)
            (void)!write(fd[1], "x", 1);
    }
    ~ReadablePipe()
    {
        close(fd[0]);
        close(fd[1]);
    }
};

}  // namespace

TEST_F(ListenerTest, HardAcceptErrorGoesToErrorCallback)
{
    ReadablePipe p;
    Accepted acc;
    // Backlog zero is essential here: listen() would fail on a pipe and the creation with it,
    // before any accept() was tried.
    lev = qvconnlistener_new(base, record_accept, &acc, 0, 0, p.fd[0]);
    ASSERT_NE(lev, nullptr);
    error_calls = 0;
    qvconnlistener_set_error_cb(lev, count_error);
    event_base_loop(base, QVLOOP_ONCE);
    EXPECT_EQ(error_calls, 1);
    EXPECT_EQ(error_errno, ENOTSOCK);
}

TEST_F(ListenerTest, HardAcceptErrorWithoutErrorCallbackIsLogged)
{
    ReadablePipe p;
    Accepted acc;
    lev = qvconnlistener_new(base, record_accept, &acc, 0, 0, p.fd[0]);
    ASSERT_NE(lev, nullptr);
    qvtest::LogCapture log;
    event_base_loop(base, QVLOOP_ONCE);
    EXPECT_TRUE(log.contains(QV_LOG_WARN, "Error from accept() call: "));
}

TEST_F(ListenerTest, ErrorCallbackMayFreeTheListener)
{
    ReadablePipe p;
    // Callbacks share one argument; accept never succeeds on a pipe, so
    // only the error callback sees it.
    lev = qvconnlistener_new(base, record_accept, &lev, 0, 0, p.fd[0]);
    ASSERT_NE(lev, nullptr);
    error_calls = 0;
    qvconnlistener_set_error_cb(lev, free_on_error);
    event_base_loop(base, QVLOOP_ONCE);
    EXPECT_EQ(error_calls, 1);
    // The error callback cleared the fixture's own pointer through its argument, so TearDown has
    // nothing left to free.
    EXPECT_EQ(lev, nullptr);
}

TEST(ListenerMemory, BindFailsCleanlyOnEveryAllocationFailure)
{
    sockaddr_in sin = loopback_any_port();
    int before = open_descriptor_count();
    size_t failures = qvtest::CountingMemory::sweep([&](qvtest::CountingMemory &mm) {
        // The base is created inside the sweep, so its allocations can fail too; a run without a
        // base has nothing further to check.
        event_base *b = event_base_new();
        if (!b)
            return;
        qvconnlistener *l = qvconnlistener_new_bind(b, record_accept, nullptr, QVCONNLISTENER_OPT_CLOSE_ON_FREE,
                                                    -1, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
        if (l)
            qvconnlistener_free(l);
        event_base_free(b);
        EXPECT_EQ(mm.live_blocks(), 0u);
    });
    // Guards against an empty pass in which no allocation was ever made to fail.
    EXPECT_GE(failures, 1u);
    EXPECT_EQ(open_descriptor_count(), before);
}

namespace {

// A client connects and one pass of the loop runs: an accepting listener
// takes the connection. The pass is bounded, should nothing accept.
bool accepts_a_connection(event_base *base, qvconnlistener *lev, Accepted *acc)
{
    const int client = connect_client(bound_address(qvconnlistener_get_fd(lev)));
    const timeval limit = {2, 0};
    // Without this two-second limit, a listener that never accepts would leave the loop waiting
    // forever. The test then fails on the count below instead of hanging.
    event_base_loopexit(base, &limit);
    event_base_loop(base, QVLOOP_ONCE);
    close(client);
    // Exactly one, so the record has to be empty when the helper is called.
    return acc->fds.size() == 1;
}

}  // namespace

// Every allocation of a creation fails in turn, the add of the
// listener's event among them: the listener is never one that does not
// accept. The bind form closes its socket; the plain form leaves the
// caller's socket to the caller.
TEST(ListenerMemory, CreationGivesAnAcceptingListenerOrNone)
{
    qvtest::LogCapture quiet;
    for (bool bind_form : {true, false}) {
        SCOPED_TRACE(bind_form ? "qvconnlistener_new_bind" : "qvconnlistener_new");
        const int before = open_descriptor_count();
        // Each round fails the n-th allocation and the search ends at the first round where
        // nothing was injected. If a creation makes three allocations, rounds 1 to 3 fail one each
        // and round 4 runs undisturbed and stops. The cap of 100 keeps a mistake from looping
        // forever.
        for (size_t n = 1;; ++n) {
            ASSERT_LT(n, 100u);
            // Created before the counting memory is in place, so n counts from the first
            // allocation of the listener's creation.
            event_base *b = event_base_new();
            sockaddr_in sin = loopback_any_port();
            int fd = -1;
            if (!bind_form) {
                fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
            }
            bool injected;
            {
                // Lives in an inner block so that its destructor closes the accepted connection
                // before the descriptors are counted again.
                Accepted acc;
                qvtest::CountingMemory mm;
                mm.fail_at(n);
                qvconnlistener *l =
                    bind_form ? qvconnlistener_new_bind(b, record_accept, &acc,
                                                        QVCONNLISTENER_OPT_CLOSE_ON_FREE, -1,
                                                        reinterpret_cast<sockaddr *>(&sin),
                                                        sizeof(sin))
                              : qvconnlistener_new(b, record_accept, &acc,
                                                   QVCONNLISTENER_OPT_CLOSE_ON_FREE, 8, fd);
                // Read before injection is switched off, which is needed so that the exit timer
                // and the accept pass below do not hit a planned failure.
                injected = mm.injected();
                mm.fail_at(0);
                // A creation may survive an injected failure and still return a listener; then it
                // has to accept like any other.
                if (l) {
                    EXPECT_TRUE(accepts_a_connection(b, l, &acc)) << "allocation " << n;
                    qvconnlistener_free(l);
                } else {
                    EXPECT_TRUE(injected);
                    if (!bind_form) {
                        // CLOSE_ON_FREE was passed, yet a failed creation must not close the
                        // socket: ownership moves only with a listener that exists.
                        EXPECT_TRUE(is_open(fd));
                        close(fd);
                    }
                }
                event_base_free(b);
                EXPECT_EQ(mm.live_blocks(), 0u);
            }
            EXPECT_EQ(open_descriptor_count(), before);
            if (!injected)
                break;
        }
    }
}

// A callback set on an enabled listener that had none adds the event; when
// that fails the program hears of it through its error callback.
TEST(ListenerMemory, CallbackSetLaterAcceptsOrReportsThroughTheErrorCallback)
{
    for (size_t n = 1;; ++n) {
        ASSERT_LT(n, 100u);
        event_base *b = event_base_new();
        sockaddr_in sin = loopback_any_port();
        qvconnlistener *l = qvconnlistener_new_bind(b, nullptr, nullptr,
                                                    QVCONNLISTENER_OPT_CLOSE_ON_FREE, -1,
                                                    reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
        ASSERT_NE(l, nullptr);
        qvconnlistener_set_error_cb(l, count_error);
        error_calls = 0;
        Accepted acc;
        bool injected;
        {
            // Confined to the set_cb call, so creation before it and the accept pass after it use
            // ordinary memory.
            qvtest::CountingMemory mm;
            mm.fail_at(n);
            qvconnlistener_set_cb(l, record_accept, &acc);
            injected = mm.injected();
        }
        // Either the failure is reported exactly once, or the listener works. An injected failure
        // that set_cb gets over without a report falls into the second case and must accept.
        if (error_calls) {
            EXPECT_TRUE(injected);
            EXPECT_EQ(error_calls, 1);
        } else {
            EXPECT_TRUE(accepts_a_connection(b, l, &acc)) << "allocation " << n;
        }
        qvconnlistener_free(l);
        event_base_free(b);
        if (!injected)
            break;
    }
}

TEST(ListenerMemory, CallbackSetLaterThatCannotStartIsLoggedWithoutErrorCallback)
{
    event_base *b = event_base_new();
    sockaddr_in sin = loopback_any_port();
    qvconnlistener *l = qvconnlistener_new_bind(b, nullptr, nullptr, QVCONNLISTENER_OPT_CLOSE_ON_FREE,
                                                -1, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
    ASSERT_NE(l, nullptr);
    Accepted acc;
    // In place before the callback is set, as the warning is raised during that call. With no
    // error callback, the log is the only place the failure can appear.
    qvtest::LogCapture log;
    {
        qvtest::CountingMemory mm;
        mm.fail_at(1, true);
        qvconnlistener_set_cb(l, record_accept, &acc);
    }
    EXPECT_TRUE(log.contains(QV_LOG_WARN, "qvconnlistener_set_cb: "));
    qvconnlistener_free(l);
    event_base_free(b);
}

namespace {

// A recursive lock table over pthread mutexes that counts its calls.
int lock_calls;
int unlock_calls;
// The mutex is recursive to match the lock type the table declares: a thread that already holds it
// can lock it again without deadlock.
void *rec_alloc(unsigned)
{
    auto *m = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return m;
}
void rec_free(void *lock, unsigned)
{
    pthread_mutex_destroy(static_cast<pthread_mutex_t *>(lock));
    free(lock);
}
// Counts attempts, before the mutex is taken. The counters are plain integers, which suffices as
// the test runs in one thread.
int rec_lock(unsigned, void *lock)
{
    ++lock_calls;
    return pthread_mutex_lock(static_cast<pthread_mutex_t *>(lock));
}
int rec_unlock(unsigned, void *lock)
{
    ++unlock_calls;
    return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(lock));
}

}  // namespace

TEST_F(ListenerTest, WithLockTakesItsLockAroundEveryOperationAndReleasesItForCallbacks)
{
    qvthread_lock_table saved = qvthread_lock_fns_;
    // Installed before the listener is created, because a listener made with WITH_LOCK gets its
    // lock from the current table.
    qvthread_lock_fns_ = {1, QVTHREAD_LOCK_RECURSIVE, rec_alloc, rec_free, rec_lock, rec_unlock};
    lock_calls = unlock_calls = 0;
    {
        Accepted acc;
        sockaddr_in sin = loopback_any_port();
        qvconnlistener *l = qvconnlistener_new_bind(base, record_accept, &acc,
                                                    QVCONNLISTENER_OPT_WITH_LOCK | QVCONNLISTENER_OPT_CLOSE_ON_FREE,
                                                    -1, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
        ASSERT_NE(l, nullptr);
        addr = bound_address(qvconnlistener_get_fd(l));
        connect_clients(2);
        event_base_loop(base, QVLOOP_ONCE);
        EXPECT_EQ(acc.fds.size(), 2u);
        // Freed while the counting table is still installed, so the lock is released and destroyed
        // by the same functions that made it.
        qvconnlistener_free(l);
    }
    qvthread_lock_fns_ = saved;
    // Without this check the comparison below would also pass with no locking at all, as zero
    // equals zero.
    EXPECT_GT(lock_calls, 0);
    EXPECT_EQ(lock_calls, unlock_calls);
}
