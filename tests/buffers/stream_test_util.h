// What the stream suites share: a fixture over every loop backend, a
// bounded loop runner, a recorder of stream callbacks, socket helpers and
// a pthread lock table for the lock hooks.
#ifndef CORVANE_TESTS_BUFFERS_STREAM_TEST_UTIL_H_
#define CORVANE_TESTS_BUFFERS_STREAM_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "bufferevent-internal.h"
#include "loop_fixture.h"

namespace qvtest {

// Runs the loop until done() holds, at most `seconds` of wall time; false
// when the time ran out. A ticking timer breaks every run of the loop, so
// neither an idle loop nor an endless stream of callbacks holds it.
bool run_until(event_base *base, const std::function<bool()> &done, double seconds = 10.0);
// Runs the loop for about `seconds`, whatever happens.
void run_for(event_base *base, double seconds);

// Collects what a stream reports: the bytes its read callback drained, the
// number of read and write callbacks, and each event with its errno.
struct StreamLog {
    struct Event {
        short what;
        int err;
    };
    bufferevent *bev = nullptr;
    std::string got;
    int reads = 0;
    int writes = 0;
    std::vector<Event> events;
    bool drain = true;  // the read callback empties the input
    std::function<void(StreamLog &)> on_read_extra;
    std::function<void(StreamLog &)> on_write_extra;
    std::function<void(StreamLog &, short)> on_event_extra;

    void attach(bufferevent *b);
    bool saw(short what) const;
    static void on_read(bufferevent *b, void *arg);
    static void on_write(bufferevent *b, void *arg);
    static void on_event(bufferevent *b, short what, void *arg);
};

// A callback step that frees the logged stream the first time it runs and
// raises *freed.
std::function<void(StreamLog &)> free_once(bool *freed);

// A connected non-blocking AF_UNIX stream pair; the caller owns both ends.
void make_socketpair(int fd[2]);
// A listening TCP socket on 127.0.0.1 with a kernel-chosen port.
struct TcpListener {
    int fd = -1;
    sockaddr_in addr{};
    TcpListener();
    ~TcpListener();
    // The next connection, waiting at most a few seconds; -1 on timeout.
    int accept_one() const;
};
// An address on 127.0.0.1 where nothing listens (a port just released).
sockaddr_in closed_tcp_port();

// True while fd is an open descriptor.
bool fd_is_open(int fd);

// How many events event_base_dump lists, inserted and active together.
size_t dumped_events(event_base *base);
// Checks that the base counts no added event, as its dump shows, and that
// event_base_dispatch then ends at once with 1 (it is not run otherwise,
// since it would never return).
void expect_loop_ends_empty(event_base *base);

// n bytes of a repeatable pattern that differs for each seed.
std::string pattern(size_t n, unsigned seed);

// How many bytes of src a filter function may move under its limit (-1:
// no limit).
size_t filter_allowance(const qvbuffer *src, ssize_t limit);

// Installs the pthread lock table (support/pthread_hooks.h) as the lock
// hooks for the scope and counts how many locks are alive.
class PthreadLocks {
public:
    PthreadLocks();
    ~PthreadLocks();
    static int live();

private:
    qvthread_lock_table saved_;
};

}  // namespace qvtest

// The stream suites run once per loop backend.
class StreamTest : public testing::TestWithParam<qvtest::LoopBackend> {
protected:
    void SetUp() override;
    void TearDown() override;
    event_base *base = nullptr;
};

#endif
