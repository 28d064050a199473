// Reconnecting after refused connects with a doubling delay, giving up,
// and cancelling requests that are on the wire, queued, or waiting for a
// reconnect. The servers are listening sockets the test accepts on itself.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "connection_test_util.h"

namespace {

using httptest::EventBase;
using httptest::LoopbackListener;
using httptest::Outcome;

// Splits milliseconds into seconds and microseconds: 1500 becomes {1, 500000} and 50 becomes {0,
// 50000}.
timeval tv_ms(long ms)
{
    return {ms / 1000, (ms % 1000) * 1000};
}


// How long until the armed retry timer fires, in milliseconds; -1 when
// none is armed.
long armed_retry_ms(qvhttp_connection *qvcon)
{
    timeval deadline{};
    // event_initialized is asked first, so event_pending is not called on a timer that was never
    // set up. For an armed timer event_pending also fills in the deadline.
    if (!event_initialized(&qvcon->retry_event) ||
        !event_pending(&qvcon->retry_event, QV_TIMEOUT, &deadline))
        return -1;
    timeval now{};
    gettimeofday(&now, nullptr);
    // The microsecond difference may be negative and the sum still holds: a deadline of 10 s 20000
    // us seen at 9 s 980000 us gives 1000 - 960 = 40 ms.
    return (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_usec - now.tv_usec) / 1000;
}

qvhttp_connection *new_client(event_base *base, uint16_t port, int retries, long initial_ms)
{
    qvhttp_connection *qvcon = qvhttp_connection_base_new(base, nullptr, "127.0.0.1", port);
    qvhttp_connection_set_retries(qvcon, retries);
    timeval initial = tv_ms(initial_ms);
    qvhttp_connection_set_initial_retry_tv(qvcon, &initial);
    return qvcon;
}

TEST(HttpConnectionRetry, delay_doubles_per_attempt_and_is_capped_at_an_hour_every_step)
{
    // Each row is the initial delay, the retries already made and the delay expected next. 600 ms
    // doubles to 1.2 s, so microseconds must carry into seconds. 2 s after 10 doublings is 2048 s;
    // after 11 it would be 4096 s and is cut to 3600. 5000 s is cut with no doubling at all, while
    // 3600.5 s comes back whole at zero attempts and is cut at one.
    struct Case {
        timeval initial;
        int32_t attempts;
        timeval delay;
    } cases[] = {
        {{2, 0}, 0, {2, 0}},
        {{2, 0}, 1, {4, 0}},
        {{2, 0}, 2, {8, 0}},
        {{0, 600000}, 1, {1, 200000}},
        {{0, 600000}, 2, {2, 400000}},
        {{2, 0}, 10, {2048, 0}},
        {{2, 0}, 11, {3600, 0}},
        // The doubling would wrap the seconds long before the count ends.
        {{2, 0}, 100, {3600, 0}},
        {{2, 0}, INT32_MAX, {3600, 0}},
        {{5000, 0}, 0, {3600, 0}},
        {{3600, 500000}, 0, {3600, 500000}},
        {{3600, 500000}, 1, {3600, 0}},
    };
    EventBase eb;
    qvhttp_connection *qvcon = qvhttp_connection_base_new(eb.base, nullptr, "127.0.0.1", 1);
    for (const Case &c : cases) {
        qvhttp_connection_set_initial_retry_tv(qvcon, &c.initial);
        qvcon->retry_count = c.attempts;
        timeval d = qvhttp_connection_retry_delay_(qvcon);
        EXPECT_EQ(d.tv_sec, c.delay.tv_sec) << c.initial.tv_sec << "s after " << c.attempts;
        EXPECT_EQ(d.tv_usec, c.delay.tv_usec) << c.initial.tv_sec << "s after " << c.attempts;
    }
    qvhttp_connection_set_initial_retry_tv(qvcon, nullptr);
    qvcon->retry_count = 0;
    EXPECT_EQ(qvhttp_connection_retry_delay_(qvcon).tv_sec, 2);
    qvhttp_connection_free(qvcon);
}

// Three refused reconnects wait 40, 80 and 160 ms, then the request gets
// its done callback with itself and no error callback.
TEST(HttpConnectionRetry, refused_connects_retry_with_doubling_delay_then_give_up)
{
    EventBase eb;
    qvhttp_connection *qvcon = new_client(eb.base, httptest::refused_port(), 3, 40);
    Outcome o;
    ASSERT_EQ(qvhttp_make_request(qvcon, httptest::new_recorded_request(&o), QVHTTP_REQ_GET, "/"), 0);
    std::vector<long> armed;
    int32_t seen = 0;
    // A change in retry_count marks a failed connect that has just armed the next timer, so the
    // remaining time is sampled once per attempt. seen starts at 0, so nothing is recorded before
    // the first refusal. The waits add up to 280 ms, well under the 5000 ms allowed.
    ASSERT_TRUE(httptest::pump_until(
        eb.base,
        [&] {
            if (qvcon->retry_count != seen) {
                seen = qvcon->retry_count;
                armed.push_back(armed_retry_ms(qvcon));
            }
            return o.finished();
        },
        5000));
    ASSERT_EQ(armed.size(), 3u);
    const long expected[] = {40, 80, 160};
    // The timer counts from the loop's cached time, a little before now.
    for (size_t i = 0; i < 3; ++i) {
        // The accepted ranges are above 30 up to 50, above 60 up to 90 and above 120 up to 170.
        // They do not overlap, so a delay that failed to double would miss its range.
        EXPECT_LE(armed[i], expected[i] + 10) << "attempt " << i;
        EXPECT_GT(armed[i], expected[i] * 3 / 4) << "attempt " << i;
    }
    EXPECT_EQ(o.done_calls, 1);
    // A request given up on reaches on_done as a live pointer, unlike a timed-out one, whose done
    // callback gets null.
    EXPECT_TRUE(o.done_with_itself);
    EXPECT_TRUE(o.errors.empty());
    EXPECT_EQ(armed_retry_ms(qvcon), -1);
    qvhttp_connection_free(qvcon);
}

TEST(HttpConnectionRetry, no_retries_gives_up_after_the_first_refusal)
{
    EventBase eb;
    qvhttp_connection *qvcon = new_client(eb.base, httptest::refused_port(), 0, 10);
    Outcome first, second;
    ASSERT_EQ(qvhttp_make_request(qvcon, httptest::new_recorded_request(&first), QVHTTP_REQ_GET, "/a"), 0);
    ASSERT_EQ(qvhttp_make_request(qvcon, httptest::new_recorded_request(&second), QVHTTP_REQ_GET, "/b"), 0);
    // Giving up finishes the whole queue, not just the request that started the connect.
    ASSERT_TRUE(httptest::pump_until(eb.base, [&] { return first.finished() && second.finished(); }));
    EXPECT_TRUE(first.done_with_itself);
    EXPECT_TRUE(second.done_with_itself);
    EXPECT_EQ(qvcon->retry_count, 0);
    EXPECT_EQ(armed_retry_ms(qvcon), -1);
    qvhttp_connection_free(qvcon);
}

// A request queued while the timer runs rides on the reconnect.
TEST(HttpConnectionRetry, request_queued_during_the_retry_wait_goes_out_on_the_reconnect)
{
    EventBase eb;
    const uint16_t port = httptest::refused_port();
    qvhttp_connection *qvcon = new_client(eb.base, port, 2, 60);
    Outcome first, second;
    ASSERT_EQ(qvhttp_make_request(qvcon, httptest::new_recorded_request(&first), QVHTTP_REQ_GET, "/a"), 0);
    // An armed timer shows that the first connect was refused. Listening any earlier could let
    // that connect succeed and leave no retry to test.
    ASSERT_TRUE(httptest::pump_until(eb.base, [&] { return armed_retry_ms(qvcon) >= 0; }));
    LoopbackListener listener(port);
    ASSERT_EQ(listener.port(), port);
    ASSERT_EQ(qvhttp_make_request(qvcon, httptest::new_recorded_request(&second), QVHTTP_REQ_GET, "/b"), 0);
    int server = -1;
    ASSERT_TRUE(httptest::pump_until(eb.base, [&] { return (server = listener.accept_one()) >= 0; }))
        << "state " << qvcon->state << " retries " << qvcon->retry_count << " armed " << armed_retry_ms(qvcon)
        << " done " << first.done_calls << second.done_calls;
    std::string seen;
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // Each non-empty read gets one reply. This relies on /b being sent after /a has been answered,
    // so that a read holds one request.
    ASSERT_TRUE(httptest::pump_until(eb.base, [&] {
        std::string more = httptest::read_available(server);
        seen += more;
        if (!more.empty())
            httptest::write_all(server, reply);
        return second.finished();
    }));
    EXPECT_EQ(first.code, 200);
    EXPECT_EQ(second.code, 200);
    EXPECT_NE(seen.find("GET /a HTTP/1.1"), std::string::npos);
    EXPECT_NE(seen.find("GET /b HTTP/1.1"), std::string::npos);
    // The listener is non-blocking, so -1 means no other connection is waiting: both requests
    // shared the reconnect.
    EXPECT_EQ(listener.accept_one(), -1) << "a second connect";
    close(server);
    qvhttp_connection_free(qvcon);
}

// The server reads the requests and never answers.
struct SilentServer {
    LoopbackListener listener;
    // Accepted sockets stay open until the destructor, so the client sees silence and not an end
    // of file. The size also tells how many connections the client made.
    std::vector<int> accepted;
    std::string seen;
    ~SilentServer()
    {
        for (int fd : accepted)
            close(fd);
    }
    bool poll()
    {
        int fd = listener.accept_one();
        if (fd >= 0)
            accepted.push_back(fd);
        for (int a : accepted)
            seen += httptest::read_available(a);
        return true;
    }
};

TEST(HttpConnectionRetry, cancel_current_gets_error_only_and_the_queue_moves_to_a_new_connection)
{
    EventBase eb;
    SilentServer server;
    qvhttp_connection *qvcon = new_client(eb.base, server.listener.port(), 0, 10);
    Outcome first, second, third;
    qvhttp_request *req1 = httptest::new_recorded_request(&first);
    qvhttp_request *req3 = httptest::new_recorded_request(&third);
    ASSERT_EQ(qvhttp_make_request(qvcon, req1, QVHTTP_REQ_GET, "/one"), 0);
    ASSERT_EQ(qvhttp_make_request(qvcon, httptest::new_recorded_request(&second), QVHTTP_REQ_GET, "/two"), 0);
    ASSERT_EQ(qvhttp_make_request(qvcon, req3, QVHTTP_REQ_GET, "/three"), 0);
    // Seeing /one at the server shows that the first request is on the wire, which decides how
    // cancelling it is reported.
    ASSERT_TRUE(httptest::pump_until(eb.base, [&] {
        server.poll();
        return server.seen.find("/one") != std::string::npos;
    }));
    qvhttp_cancel_request(req3);  // queued: nothing is called
    // The error callback runs inside this call, so the outcome is checked without pumping the
    // loop.
    qvhttp_cancel_request(req1);  // on the wire: its error callback only
    EXPECT_EQ(first.errors, std::vector<int>{QVHTTP_ERR_REQUEST_CANCEL});
    EXPECT_EQ(first.done_calls, 0);
    ASSERT_TRUE(httptest::pump_until(eb.base, [&] {
        server.poll();
        return server.seen.find("/two") != std::string::npos;
    }));
    // The first connection still owes an answer to the cancelled request, so /two must come in on
    // a second one.
    EXPECT_EQ(server.accepted.size(), 2u);
    EXPECT_EQ(server.seen.find("/three"), std::string::npos);
    EXPECT_EQ(third.done_calls + static_cast<int>(third.errors.size()), 0);
    EXPECT_EQ(second.done_calls + static_cast<int>(second.errors.size()), 0);
    qvhttp_connection_free(qvcon);
    EXPECT_EQ(second.done_calls, 0) << "freeing the connection calls nobody back";
}

// With every request gone nothing is left to reconnect for: the timer
// stops and the loop runs dry.
TEST(HttpConnectionRetry, cancelling_every_waiting_request_stops_the_retry_timer)
{
    // Both orders are tried, since cancelling the front request and cancelling the one behind it
    // must each leave the timer running for the survivor.
    for (bool current_first : {true, false}) {
        EventBase eb;
        qvhttp_connection *qvcon = new_client(eb.base, httptest::refused_port(), -1, 30);
        Outcome a, b;
        qvhttp_request *ra = httptest::new_recorded_request(&a);
        qvhttp_request *rb = httptest::new_recorded_request(&b);
        ASSERT_EQ(qvhttp_make_request(qvcon, ra, QVHTTP_REQ_GET, "/a"), 0);
        ASSERT_EQ(qvhttp_make_request(qvcon, rb, QVHTTP_REQ_GET, "/b"), 0);
        ASSERT_TRUE(httptest::pump_until(eb.base, [&] { return armed_retry_ms(qvcon) >= 0; }));
        qvhttp_cancel_request(current_first ? ra : rb);
        EXPECT_GE(armed_retry_ms(qvcon), 0) << "one request still waits";
        qvhttp_cancel_request(current_first ? rb : ra);
        EXPECT_EQ(armed_retry_ms(qvcon), -1) << current_first;
        // 1 is the loop's report that no events are registered; a timer or socket event left
        // behind would change it.
        EXPECT_EQ(event_base_loop(eb.base, QVLOOP_NONBLOCK), 1) << "nothing left to wait for";
        EXPECT_EQ(a.done_calls + b.done_calls, 0);
        qvhttp_connection_free(qvcon);
    }
}

// A server that never answers runs into the read timeout: the request
// fails with QVHTTP_ERR_TIMEOUT and the connection is reset.
TEST(HttpConnectionRetry, silent_server_fails_the_request_with_a_timeout)
{
    EventBase eb;
    SilentServer server;
    qvhttp_connection *qvcon = new_client(eb.base, server.listener.port(), 0, 10);
    // 50 ms replaces the default of 50 s, so the test need not wait that long.
    timeval read_timeout = tv_ms(50);
    qvhttp_connection_set_read_timeout_tv(qvcon, &read_timeout);
    Outcome o;
    ASSERT_EQ(qvhttp_make_request(qvcon, httptest::new_recorded_request(&o), QVHTTP_REQ_GET, "/slow"), 0);
    ASSERT_TRUE(httptest::pump_until(eb.base, [&] {
        server.poll();
        return o.finished();
    }));
    EXPECT_EQ(o.errors, std::vector<int>{QVHTTP_ERR_TIMEOUT});
    // A failure is reported through both callbacks: on_error gets the reason and on_done gets a
    // null request.
    EXPECT_TRUE(o.done_with_null);
    EXPECT_EQ(qvcon->state, QVCON_DISCONNECTED);
    qvhttp_connection_free(qvcon);
}

}  // namespace
