/*
 * Runs an event loop in short bounded passes while stream callbacks record what they see, so a
 * test can wait for a condition without hanging. The fixture makes a base for each backend; a test
 * attaches a log to a stream on that base, and the runner alternates one loop pass with a check of
 * the caller's condition, which can read that log. The callbacks reach the log through a raw
 * pointer, so it must stay in place while the stream can still call back.
 */
#include "stream_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/pthread_hooks.h"

namespace qvtest {

namespace {

// Ends the loop's run, so that a run that never runs out of callbacks
// still returns to the caller's checks.
void tick(qvutil_socket_t, short, void *arg)
{
    event_base_loopbreak(static_cast<event_base *>(arg));
}

}  // namespace

bool run_until(event_base *base, const std::function<bool()> &done, double seconds)
{
    // Fires every 10 ms, which bounds how long one pass below can wait before done() and the
    // deadline are looked at again.
    event *ticker = event_new(base, -1, QV_PERSIST, tick, base);
    timeval every = {0, 10000};
    event_add(ticker, &every);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool ok = true;
    // done() is tested before the deadline, so a condition already true returns without a pass,
    // and one met during a pass that overran still counts as success.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ok = false;
            break;
        }
        event_base_loop(base, QVLOOP_ONCE);
    }
    // Freed on both ways out, since a leftover ticker would count as an added event in
    // expect_loop_ends_empty.
    event_free(ticker);
    return ok;
}

void run_for(event_base *base, double seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // For 0.2 seconds the condition holds at 0.2 and the limit lies at 5.2, so the limit is only a
    // backstop.
    run_until(base, [&] { return std::chrono::steady_clock::now() >= until; }, seconds + 5);
}

void StreamLog::attach(bufferevent *b)
{
    bev = b;
    bufferevent_setcb(b, on_read, on_write, on_event, this);
}

bool StreamLog::saw(short what) const
{
    // Compares the whole mask: an event recorded as reading plus EOF isn't found by asking for EOF
    // alone.
    for (const Event &e : events)
        if (e.what == what)
            return true;
    return false;
}

void StreamLog::on_read(bufferevent *b, void *arg)
{
    auto *log = static_cast<StreamLog *>(arg);
    ++log->reads;
    if (log->drain) {
        qvbuffer *in = bufferevent_get_input(b);
        size_t n = qvbuffer_get_length(in);
        std::string chunk(n, '\0');
        bufferevent_read(b, chunk.data(), n);
        log->got += chunk;
    }
    // Comes last because the step may free the stream, as free_once does; b must not be used after
    // it.
    if (log->on_read_extra)
        log->on_read_extra(*log);
}

void StreamLog::on_write(bufferevent *, void *arg)
{
    auto *log = static_cast<StreamLog *>(arg);
    ++log->writes;
    if (log->on_write_extra)
        log->on_write_extra(*log);
}

void StreamLog::on_event(bufferevent *, short what, void *arg)
{
    auto *log = static_cast<StreamLog *>(arg);
    // errno is copied before the extra step can overwrite it.
    log->events.push_back({what, errno});
    if (log->on_event_extra)
        log->on_event_extra(*log, what);
}

std::function<void(StreamLog &)> free_once(bool *freed)
{
    // The flag is raised before the free, so a callback arriving during it can't free again.
    // Several callbacks may share one flag, which must outlive them.
    return [freed](StreamLog &l) {
        if (!*freed) {
            *freed = true;
            bufferevent_free(l.bev);
        }
    };
}

void make_socketpair(int fd[2])
{
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0)
        << strerror(errno);
}

TcpListener::TcpListener()
{
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(fd, 16), 0);
    // The port was left 0 for bind, so the chosen one is read back into addr.
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
}

TcpListener::~TcpListener()
{
    if (fd >= 0)
        close(fd);
}

int TcpListener::accept_one() const
{
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1)
        return -1;
    return accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

sockaddr_in closed_tcp_port()
{
    TcpListener l;
    return l.addr;  // closed again when l goes
}

bool fd_is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

size_t dumped_events(event_base *base)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    event_base_dump(base, f);
    // The stream's text and length are dependable only once it is flushed or closed, so the scan
    // comes after this.
    fclose(f);
    // Every event line is indented; the two headings are not.
    size_t n = 0;
    // "Head\n  a\n  b\n" gives 2. Writing i + 1 < len keeps an empty dump from wrapping below
    // zero.
    for (size_t i = 0; i + 1 < len; ++i)
        if ((i == 0 || text[i - 1] == '\n') && text[i] == ' ')
            ++n;
    free(text);
    return n;
}

void expect_loop_ends_empty(event_base *base)
{
    const int added = event_base_get_num_events(base, EVENT_BASE_COUNT_ADDED);
    EXPECT_EQ(static_cast<size_t>(added), dumped_events(base));
    ASSERT_EQ(added, 0) << "event_base_dispatch would never return";
    EXPECT_EQ(event_base_dispatch(base), 1);
}

size_t filter_allowance(const qvbuffer *src, ssize_t limit)
{
    const size_t n = qvbuffer_get_length(src);
    // With 10 bytes in src, a limit of 3 gives 3, 0 gives 0, and 20 or -1 gives 10.
    return limit >= 0 && static_cast<size_t>(limit) < n ? static_cast<size_t>(limit) : n;
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        // Wraps modulo 2^32, and the top byte is taken. Seed 0 starts x at 1, so the first step
        // gives 1103527590 and the first byte is 65, 'A'.
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// Assigned for the scope rather than through the setter, which installs
// the table for the life of the process.
PthreadLocks::PthreadLocks() : saved_(qvthread_lock_fns_)
{
    qvthread_lock_fns_ = kPthreadLocks;
}

PthreadLocks::~PthreadLocks()
{
    // Nested scopes must end in reverse order for the first table to come back.
    qvthread_lock_fns_ = saved_;
}

int PthreadLocks::live()
{
    return pthread_hooks_live_objects();
}

}  // namespace qvtest

void StreamTest::SetUp()
{
    // SIGPIPE keeps its default action: a write to a closed peer must
    // come back as EPIPE, never end the test.
    base = qvtest::new_base_on(GetParam());
    ASSERT_NE(base, nullptr);
}

void StreamTest::TearDown()
{
    // TearDown also runs after a failed SetUp, when base may be null.
    if (base)
        event_base_free(base);
}

INSTANTIATE_TEST_SUITE_P(Backends, StreamTest, testing::ValuesIn(qvtest::kLoopBackends),
                         qvtest::backend_param_name);
