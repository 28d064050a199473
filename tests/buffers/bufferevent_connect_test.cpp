// Connecting socket streams: by address to TCP and local sockets that
// listen, refuse or do not exist, and by host name through the system
// resolver or the asynchronous lookup hook.
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "core/addrinfo-internal.h"
#include "stream_test_util.h"

using qvtest::StreamLog;

namespace {

// ---- A lookup hook that answers from the loop ----------------------------------

struct FakeLookup {
    // Text copies of what was asked. A null name or service is stored as an empty string.
    std::string host;
    std::string port;
    int family;
    qvutil_getaddrinfo_cb cb;
    void *arg;
    // Set by the cancel hook and read when the answer is due. It changes which code the callback
    // gets, not whether the callback runs.
    bool cancelled = false;
};

// Lookups waiting for an answer, oldest first. Each sits behind its own pointer because its
// address is the request handle: growing the vector or erasing the front moves the pointers, not
// the lookups.
std::vector<std::unique_ptr<FakeLookup>> g_lookups;

// Records the question and returns without calling `cb`, so the stream stays in its lookup state
// until answer_cb() runs from the loop. The returned handle is the FakeLookup itself, cast back in
// fake_cancel().
gai_async_request *fake_getaddrinfo(qvdns_base *, const char *node, const char *serv,
                                    const addrinfo *hints, qvutil_getaddrinfo_cb cb, void *arg)
{
    g_lookups.push_back(std::make_unique<FakeLookup>(
        FakeLookup{node ? node : "", serv ? serv : "", hints ? hints->ai_family : 0, cb, arg}));
    return reinterpret_cast<gai_async_request *>(g_lookups.back().get());
}

// Leaves the entry in the queue, since its callback is still owed; answer_cb() delivers it later
// with the cancel code.
void fake_cancel(gai_async_request *req)
{
    reinterpret_cast<FakeLookup *>(req)->cancelled = true;
}

// Lends its address as a non-null resolver base. The fake lookup ignores that parameter, so
// nothing in it reads the integer.
int g_dns_marker;
qvdns_base *fake_dns_base()
{
    // Tests call this function inside the argument list of the connect, so both hooks are in place
    // before the connect begins.
    qvutil_set_async_getaddrinfo_hook_(fake_getaddrinfo);
    qvutil_set_async_getaddrinfo_cancel_hook_(fake_cancel);
    return reinterpret_cast<qvdns_base *>(&g_dns_marker);
}

// Answers the oldest lookup from a timer: cancelled ones with the cancel
// code, others with `result` (0: the numeric address 127.0.0.1).
struct Answer {
    int result;
};

// Needs at least one queued lookup, as front() on an empty vector is undefined. One call answers
// one lookup, and a cancellation outranks the result the test chose.
void answer_cb(qvutil_socket_t, short, void *arg)
{
    auto *a = static_cast<Answer *>(arg);
    // The entry leaves the queue before its callback runs, while `l` keeps it alive until the
    // function returns. Once the loop is back in a test, an empty queue therefore means the
    // callback has finished too.
    std::unique_ptr<FakeLookup> l = std::move(g_lookups.front());
    g_lookups.erase(g_lookups.begin());
    if (l->cancelled) {
        l->cb(QVUTIL_EAI_CANCELED, nullptr, l->arg);
        return;
    }
    if (a->result) {
        l->cb(a->result, nullptr, l->arg);
        return;
    }
    // Fixing the family and socket type keeps the answer to a TCP address over IPv4, whatever
    // family the stream asked for. The port is the text recorded with the question.
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *ai = nullptr;
    ASSERT_EQ(qvutil_getaddrinfo("127.0.0.1", l->port.c_str(), &hints, &ai), 0);
    l->cb(0, ai, l->arg);
}

// Keeps just the pointer `a`, so the Answer must outlive the timer. The tests hold it on their
// stack and run the loop until the answer has had its effect.
void answer_later(event_base *base, Answer *a)
{
    // 10000 microseconds, or 10 ms: the answer comes from a later loop pass, never from within the
    // connect call.
    const timeval tv = {0, 10000};
    ASSERT_EQ(event_base_once(base, -1, QV_TIMEOUT, answer_cb, a, &tv), 0);
}

// The structure starts zeroed and at most size - 1 bytes are copied, so the path is terminated. A
// longer path would be cut short without an error.
sockaddr_un local_address(const std::string &path)
{
    sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    strncpy(sun.sun_path, path.c_str(), sizeof(sun.sun_path) - 1);
    return sun;
}

// The process id keeps test processes running side by side apart. Runs on other backends in one
// process share the path, so tests that bind it unlink it before and after.
std::string temp_socket_path(const char *tag)
{
    return "/tmp/corvane-" + std::to_string(getpid()) + "-" + tag;
}

// Passes the size of the whole structure rather than the path's length; the terminator within
// sun_path marks where the name ends.
int connect_local(bufferevent *bev, const sockaddr_un &sun)
{
    return bufferevent_socket_connect(bev, reinterpret_cast<const sockaddr *>(&sun), sizeof(sun));
}

int connect_tcp(bufferevent *bev, const qvtest::TcpListener &listener)
{
    return bufferevent_socket_connect(bev, reinterpret_cast<const sockaddr *>(&listener.addr),
                                      sizeof(listener.addr));
}

}  // namespace

TEST_P(StreamTest, ConnectToAListeningPortReportsConnectedWithThePeer)
{
    qvtest::TcpListener listener;
    bufferevent *bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    StreamLog log;
    log.attach(bev);
    ASSERT_EQ(connect_tcp(bev, listener), 0);
    // The stream was made with descriptor -1, so the connect has created the socket itself.
    EXPECT_GE(bufferevent_getfd(bev), 0);
    // Written before the loop has run, so the stream has to hold the bytes and send them once the
    // connection is up.
    ASSERT_EQ(bufferevent_write(bev, "hello", 5), 0);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return log.saw(BEV_WHAT_CONNECTED); }));
    const int server_fd = listener.accept_one();
    // Eight zeroed bytes for a read of five leave a terminator for the string comparison.
    char buf[8] = {};
    ASSERT_TRUE(qvtest::run_until(base, [&] { return read(server_fd, buf, 5) == 5; }));
    EXPECT_STREQ(buf, "hello");
    const auto *peer = reinterpret_cast<sockaddr_in *>(bufferevent_socket_get_conn_address_(bev));
    EXPECT_EQ(peer->sin_family, AF_INET);
    EXPECT_EQ(peer->sin_port, listener.addr.sin_port);
    EXPECT_EQ(log.events.size(), 1u);
    bufferevent_free(bev);
    close(server_fd);
}

TEST_P(StreamTest, ConnectToAClosedTcpPortReportsRefusal)
{
    sockaddr_in addr = qvtest::closed_tcp_port();
    bufferevent *bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    StreamLog log;
    log.attach(bev);
    // Returns 0 although the connect is bound to fail: the refusal arrives through the event
    // callback.
    ASSERT_EQ(bufferevent_socket_connect(bev, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return !log.events.empty(); }));
    // Another 20 ms of loop time, so that a second report of the same failure would show in the
    // count below.
    qvtest::run_for(base, 0.02);
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].what, BEV_WHAT_ERROR);
    EXPECT_EQ(log.events[0].err, ECONNREFUSED);
    bufferevent_free(bev);
}

// The kernel refuses a local socket without a listener inside connect()
// and keeps no error on the socket: only the stream remembers it.
TEST_P(StreamTest, ConnectToALocalSocketWithoutListenerReportsRefusal)
{
    const std::string path = temp_socket_path("unbound");
    // bind() fails on a path that already exists, even if its socket is long gone.
    unlink(path.c_str());
    const sockaddr_un sun = local_address(path);
    // Bound but never listening. The file exists, which makes the error ECONNREFUSED; without it
    // the connect would give ENOENT, as in the missing-socket test below.
    int bound = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(bound, reinterpret_cast<const sockaddr *>(&sun), sizeof(sun)), 0);

    // Once with direct callbacks and once with deferred ones, because the saved error number has
    // to survive both ways of delivery.
    for (int defer : {0, BEV_OPT_DEFER_CALLBACKS}) {
        bufferevent *bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE | defer);
        StreamLog log;
        log.attach(bev);
        ASSERT_EQ(connect_local(bev, sun), 0);
        ASSERT_TRUE(qvtest::run_until(base, [&] { return !log.events.empty(); }));
        qvtest::run_for(base, 0.02);
        ASSERT_EQ(log.events.size(), 1u);
        EXPECT_EQ(log.events[0].what, BEV_WHAT_ERROR);
        EXPECT_EQ(log.events[0].err, ECONNREFUSED);
        // A connect that failed must not look like a finished write.
        EXPECT_EQ(log.writes, 0);
        bufferevent_free(bev);
    }
    close(bound);
    unlink(path.c_str());
}

TEST_P(StreamTest, ConnectToAListeningLocalSocketKeepsItsPathAsPeer)
{
    // The longest path a local address holds.
    std::string path = temp_socket_path("listening-");
    // Pads to one byte less than sun_path, leaving room for the terminator. With a 108-byte field
    // and process id 1234 the path starts at 28 characters, so 79 are added to reach 107.
    path.append(sizeof(sockaddr_un::sun_path) - 1 - path.size(), 'p');
    unlink(path.c_str());
    const sockaddr_un sun = local_address(path);
    int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr *>(&sun), sizeof(sun)), 0);
    // No accept() follows: the kernel completes the connection once it is in the listen queue.
    ASSERT_EQ(listen(listening, 4), 0);

    bufferevent *bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    StreamLog log;
    log.attach(bev);
    ASSERT_EQ(connect_local(bev, sun), 0);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return log.saw(BEV_WHAT_CONNECTED); }));
    const auto *peer = reinterpret_cast<sockaddr_un *>(bufferevent_socket_get_conn_address_(bev));
    EXPECT_EQ(peer->sun_family, AF_UNIX);
    // A stored address that lost its last bytes or its terminator would differ from the
    // full-length path here.
    EXPECT_EQ(std::string(peer->sun_path), path);
    // Storing such an address by hand fits too.
    bufferevent_socket_set_conn_address_(bev, reinterpret_cast<const sockaddr *>(&sun), sizeof(sun));
    bufferevent_free(bev);
    close(listening);
    unlink(path.c_str());
}

TEST_P(StreamTest, ConnectToAMissingLocalSocketFailsAtOnce)
{
    const sockaddr_un sun = local_address(temp_socket_path("missing"));
    bufferevent *bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    StreamLog log;
    log.attach(bev);
    // Cleared so that the ENOENT below can't be left over from an earlier call.
    errno = 0;
    EXPECT_EQ(connect_local(bev, sun), -1);
    EXPECT_EQ(errno, ENOENT);
    // The failed attempt leaves no descriptor on the stream.
    EXPECT_EQ(bufferevent_getfd(bev), -1);
    // The return value already told the caller, so no event may follow and report the same failure
    // twice.
    qvtest::run_for(base, 0.02);
    EXPECT_TRUE(log.events.empty());
    bufferevent_free(bev);
}

TEST_P(StreamTest, ConnectWithoutAddressOrSocketFails)
{
    bufferevent *bev = bufferevent_socket_new(base, -1, 0);
    // With neither an address nor a descriptor there is nothing to connect and nothing already
    // connecting to take over.
    EXPECT_EQ(bufferevent_socket_connect(bev, nullptr, 0), -1);
    bufferevent_free(bev);
}

// How HTTP abandons a connect: the hard disable ends the connecting state,
// so the write event goes and nothing is ever reported.
TEST_P(StreamTest, HardDisableAbandonsAConnectInProgress)
{
    qvtest::TcpListener listener;
    bufferevent *bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    StreamLog log;
    log.attach(bev);
    ASSERT_EQ(connect_tcp(bev, listener), 0);
    // A plain disable keeps watching a connect.
    EXPECT_EQ(bufferevent_disable(bev, QV_WRITE), 0);
    // While connecting, the write event is what notices the outcome, so it has to survive a plain
    // disable.
    EXPECT_TRUE(event_pending(&bev->qv_write, QV_WRITE, nullptr));
    EXPECT_EQ(bufferevent_disable_hard_(bev, QV_READ | QV_WRITE), 0);
    EXPECT_FALSE(BEV_UPCAST(bev)->connecting);
    EXPECT_FALSE(event_pending(&bev->qv_write, QV_WRITE, nullptr));
    // The port is listening, so the connect would have been reported within this time had the
    // stream still been watching.
    qvtest::run_for(base, 0.05);
    EXPECT_TRUE(log.events.empty());
    bufferevent_free(bev);
}

TEST_P(StreamTest, ConnectByHostNameWithoutHookHasStartedWhenItReturns)
{
    qvtest::TcpListener listener;
    bufferevent *bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    StreamLog log;
    log.attach(bev);
    // AF_INET because the listener has an IPv4 address, while localhost may also resolve to IPv6.
    // The call takes the port in host order: port 8080 sits in sin_port as 0x1F90 in network
    // order, which a little-endian machine would read as 36895.
    ASSERT_EQ(bufferevent_socket_connect_hostname(bev, nullptr, AF_INET, "localhost",
                                                  ntohs(listener.addr.sin_port)),
              0);
    EXPECT_GE(bufferevent_getfd(bev), 0);
    EXPECT_EQ(BEV_UPCAST(bev)->refcnt, 1);  // the lookup has answered and let go
    ASSERT_TRUE(qvtest::run_until(base, [&] { return log.saw(BEV_WHAT_CONNECTED); }));
    EXPECT_EQ(bufferevent_socket_get_dns_error(bev), 0);
    // Connected, with nothing to write and reading off: nothing is left
    // to wait for.
    qvtest::expect_loop_ends_empty(base);
    bufferevent_free(bev);
}

TEST_P(StreamTest, ConnectByHostNameThroughTheHookConnectsWhenTheAnswerComes)
{
    qvtest::TcpListener listener;
    bufferevent *bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    StreamLog log;
    log.attach(bev);
    // Reading is wanted before there is a descriptor. It has to start by itself after the connect,
    // which the "hi" at the end checks.
    bufferevent_enable(bev, QV_READ);
    ASSERT_EQ(bufferevent_socket_connect_hostname(bev, fake_dns_base(), AF_UNSPEC, "localhost",
                                                  ntohs(listener.addr.sin_port)),
              0);
    ASSERT_EQ(g_lookups.size(), 1u);
    EXPECT_EQ(g_lookups[0]->host, "localhost");
    EXPECT_EQ(g_lookups[0]->port, std::to_string(ntohs(listener.addr.sin_port)));
    // No socket yet: with AF_UNSPEC its family is known only from the answer.
    EXPECT_EQ(bufferevent_getfd(bev), -1);
    // Compared for equality, so the lookup must be the sole reason for the suspension.
    EXPECT_EQ(BEV_UPCAST(bev)->read_suspended, BEV_SUSPEND_LOOKUP);
    EXPECT_EQ(BEV_UPCAST(bev)->write_suspended, BEV_SUSPEND_LOOKUP);
    // One reference is the test's, the other belongs to the pending lookup.
    EXPECT_EQ(BEV_UPCAST(bev)->refcnt, 2);

    Answer ok = {0};
    answer_later(base, &ok);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return log.saw(BEV_WHAT_CONNECTED); }));
    EXPECT_EQ(BEV_UPCAST(bev)->read_suspended, 0);
    EXPECT_EQ(BEV_UPCAST(bev)->refcnt, 1);
    const int server_fd = listener.accept_one();
    ASSERT_EQ(write(server_fd, "hi", 2), 2);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return log.got == "hi"; }));
    bufferevent_free(bev);
    close(server_fd);
}

TEST_P(StreamTest, FailedLookupReportsAnErrorAndKeepsItsCode)
{
    bufferevent *bev = bufferevent_socket_new(base, -1, 0);
    StreamLog log;
    log.attach(bev);
    ASSERT_EQ(bufferevent_socket_connect_hostname(bev, fake_dns_base(), AF_INET, "nowhere", 80),
              0);
    Answer fail = {EAI_NONAME};
    answer_later(base, &fail);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return !log.events.empty(); }));
    EXPECT_EQ(log.events[0].what, BEV_WHAT_ERROR);
    // The event carries just the error bit; the resolver's code is kept apart and asked for here.
    EXPECT_EQ(bufferevent_socket_get_dns_error(bev), EAI_NONAME);
    EXPECT_EQ(BEV_UPCAST(bev)->refcnt, 1);
    bufferevent_free(bev);
}

// An empty label: the system resolver refuses the name without asking any
// server, so the test needs no network.
constexpr const char *kUnresolvable = "nonexistent..invalid";

// A stream whose lookup failed has no descriptor and waits for nothing:
// it reports the error, stays alive, and the loop ends as empty.
TEST_P(StreamTest, FailedLookupLeavesNothingThatHoldsTheLoop)
{
    for (bool through_hook : {false, true}) {
        SCOPED_TRACE(through_hook ? "lookup hook" : "system resolver");
        bufferevent *bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
        StreamLog log;
        log.attach(bev);
        // Enabled both ways and with output queued, the stream has every reason to wait for a
        // descriptor, yet must not hold the loop without one.
        ASSERT_EQ(bufferevent_enable(bev, QV_READ | QV_WRITE), 0);
        ASSERT_EQ(bufferevent_write(bev, "GET /", 5), 0);
        ASSERT_EQ(bufferevent_socket_connect_hostname(
                      bev, through_hook ? fake_dns_base() : nullptr, AF_UNSPEC, kUnresolvable, 80),
                  0);
        Answer fail = {EAI_NONAME};
        // The system resolver answers inside the connect call, so that round already has its event
        // and needs no loop run.
        if (through_hook) {
            answer_later(base, &fail);
            ASSERT_TRUE(qvtest::run_until(base, [&] { return !log.events.empty(); }));
        }
        ASSERT_EQ(log.events.size(), 1u);
        EXPECT_EQ(log.events[0].what, BEV_WHAT_ERROR);
        // The system resolver picks its own failure code, so the shared check asks only for a
        // non-zero one.
        EXPECT_NE(bufferevent_socket_get_dns_error(bev), 0);
        EXPECT_EQ(bufferevent_getfd(bev), -1);
        qvtest::expect_loop_ends_empty(base);
        EXPECT_EQ(BEV_UPCAST(bev)->refcnt, 1);
        // The five bytes of "GET /" stay queued; a failed lookup doesn't discard output.
        EXPECT_EQ(qvbuffer_get_length(bufferevent_get_output(bev)), 5u);
        bufferevent_free(bev);
        event_base_loop(base, QVLOOP_NONBLOCK);
    }
}

// The lookup's reference keeps a freed stream until the answer: it then
// connects, and goes when the callback lets go.
TEST_P(StreamTest, FreedStreamLivesUntilTheLookupAnswers)
{
    qvtest::TcpListener listener;
    bufferevent *bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    ASSERT_EQ(bufferevent_socket_connect_hostname(bev, fake_dns_base(), AF_INET, "localhost",
                                                  ntohs(listener.addr.sin_port)),
              0);
    // Drops the test's reference; `bev` must not be used from here on.
    bufferevent_free(bev);
    Answer ok = {0};
    answer_later(base, &ok);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return g_lookups.empty(); }));
    const int server_fd = listener.accept_one();
    ASSERT_GE(server_fd, 0);
    // The stream closed its socket when it went.
    char c;
    // A return of 0 is end of file. A read that merely finds no data returns -1 and keeps the loop
    // going.
    ASSERT_TRUE(qvtest::run_until(base, [&] { return read(server_fd, &c, 1) == 0; }));
    close(server_fd);
}

TEST_P(StreamTest, SettingADescriptorCancelsTheLookup)
{
    bufferevent *bev = bufferevent_socket_new(base, -1, 0);
    StreamLog log;
    log.attach(bev);
    ASSERT_EQ(bufferevent_socket_connect_hostname(bev, fake_dns_base(), AF_INET, "localhost", 80),
              0);
    int fd[2];
    qvtest::make_socketpair(fd);
    ASSERT_EQ(bufferevent_setfd(bev, fd[0]), 0);
    // Cancelled at once, but the entry is still queued and the stream's callback is still to come.
    ASSERT_TRUE(g_lookups[0]->cancelled);
    // The zero result is never used: answer_cb() sees the cancelled flag first and passes the
    // cancel code.
    Answer ok = {0};
    answer_later(base, &ok);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return g_lookups.empty(); }));
    // Replacing the descriptor was the program's own choice, so it leaves a DNS error code but no
    // event.
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(bufferevent_socket_get_dns_error(bev), QVUTIL_EAI_CANCELED);
    EXPECT_EQ(BEV_UPCAST(bev)->read_suspended, 0);
    EXPECT_EQ(BEV_UPCAST(bev)->refcnt, 1);
    bufferevent_free(bev);
    // The stream was made without BEV_OPT_CLOSE_ON_FREE, so its descriptor is still the test's to
    // close.
    close(fd[0]);
    close(fd[1]);
}

TEST_P(StreamTest, HostNameConnectRefusesBadFamiliesAndPorts)
{
    bufferevent *bev = bufferevent_socket_new(base, -1, 0);
    struct Case {
        int family;
        int port;
    };
    // 0 and 65536 lie just outside the valid range of 1 to 65535, and -1 is negative. The last
    // case has a good port, so it can fail on its family alone.
    for (const Case &c : {Case{AF_INET, 0}, Case{AF_INET, 65536}, Case{AF_INET6, -1},
                          Case{AF_UNIX, 80}}) {
        EXPECT_EQ(bufferevent_socket_connect_hostname(bev, nullptr, c.family, "localhost", c.port),
                  -1)
            << c.family << " " << c.port;
    }
    EXPECT_EQ(bufferevent_socket_connect_hostname_hints(bev, nullptr, nullptr, "localhost", 80), -1);
    // Refused calls leave no trace: no lookup suspension and no extra reference that would keep
    // the stream alive after the free.
    EXPECT_EQ(BEV_UPCAST(bev)->write_suspended, 0);
    EXPECT_EQ(BEV_UPCAST(bev)->refcnt, 1);
    bufferevent_free(bev);
}
