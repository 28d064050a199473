// Watermarks suspending and resuming reading, callbacks held back by the
// low marks, directions enabled while suspended, and the read and write
// timeouts.
#include <unistd.h>

#include "stream_test_util.h"

using qvtest::StreamLog;

namespace {

// A socket stream on one end of a pair; the test drives the other end.
struct PairedStream {
    int fd[2] = {-1, -1};
    bufferevent *bev = nullptr;
    StreamLog log;
    explicit PairedStream(event_base *base)
    {
        qvtest::make_socketpair(fd);
        // The stream owns fd[0] from here and closes it when freed, which is why the destructor
        // closes only fd[1].
        bev = bufferevent_socket_new(base, fd[0], BEV_OPT_CLOSE_ON_FREE);
        log.attach(bev);
    }
    ~PairedStream()
    {
        bufferevent_free(bev);
        close(fd[1]);
    }
    // Counts only bytes already taken from the socket and not yet drained, so bytes held back in
    // the socket do not show here.
    size_t input_length() const { return qvbuffer_get_length(bufferevent_get_input(bev)); }
    // The whole string must go in one write. A short write fails the test, but the ASSERT returns
    // only from this helper, so the caller carries on.
    void peer_writes(const std::string &s) { ASSERT_EQ(write(fd[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

}  // namespace

TEST_P(StreamTest, ReadHighWatermarkHoldsTheRestInTheSocket)
{
    PairedStream s(base);
    // A read callback that leaves the high mark in the input is called
    // again and again until it drains; this test drains from outside.
    bufferevent_setcb(s.bev, nullptr, nullptr, StreamLog::on_event, &s.log);
    bufferevent_setwatermark(s.bev, QV_READ, 0, 4096);
    bufferevent_enable(s.bev, QV_READ);
    const std::string data = qvtest::pattern(100000, 3);
    s.peer_writes(data);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return s.input_length() >= 4096; }));
    // Gives the loop time to read past the mark if it would; without this pause the exact check
    // below could pass too early.
    qvtest::run_for(base, 0.05);
    EXPECT_EQ(s.input_length(), 4096u);
    EXPECT_TRUE(BEV_UPCAST(s.bev)->read_suspended & BEV_SUSPEND_WATERMARK);

    // Draining below the mark resumes reading, up to the mark again.
    std::string got;
    // The condition does the draining itself. Each call empties the input, which lets at most
    // another 4096 bytes in, so 100000 bytes take at least 25 rounds (24 * 4096 = 98304).
    ASSERT_TRUE(qvtest::run_until(base, [&] {
        std::string chunk(s.input_length(), '\0');
        bufferevent_read(s.bev, chunk.data(), chunk.size());
        got += chunk;
        return got.size() == data.size();
    }));
    EXPECT_EQ(got, data);
}

TEST_P(StreamTest, HighWatermarkBelowTheInputSuspendsAtOnceAndZeroResumes)
{
    PairedStream s(base);
    // The bytes must stay in the input, so that the mark set below is already exceeded when it is
    // set.
    s.log.drain = false;
    bufferevent_enable(s.bev, QV_READ);
    s.peer_writes("0123456789");
    ASSERT_TRUE(qvtest::run_until(base, [&] { return s.input_length() == 10; }));
    // Ten bytes are held against a mark of 5. The loop does not run before the next check, so the
    // suspension has to come from this call itself.
    bufferevent_setwatermark(s.bev, QV_READ, 0, 5);
    EXPECT_TRUE(BEV_UPCAST(s.bev)->read_suspended & BEV_SUSPEND_WATERMARK);
    s.peer_writes("abc");
    qvtest::run_for(base, 0.03);
    // Still 10 and not 13: "abc" waits in the socket while reading is suspended.
    EXPECT_EQ(s.input_length(), 10u);
    bufferevent_setwatermark(s.bev, QV_READ, 0, 0);
    // Compares the whole field, so no other suspend reason may be left either.
    EXPECT_EQ(BEV_UPCAST(s.bev)->read_suspended, 0);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return s.input_length() == 13; }));
}

TEST_P(StreamTest, ReadLowWatermarkHoldsTheCallbackBack)
{
    PairedStream s(base);
    s.log.drain = false;
    bufferevent_setwatermark(s.bev, QV_READ, 8, 0);
    bufferevent_enable(s.bev, QV_READ);
    s.peer_writes("1234");
    // Waits on the input length, since the read callback is the very thing that must not come at 4
    // bytes of 8.
    ASSERT_TRUE(qvtest::run_until(base, [&] { return s.input_length() == 4; }));
    EXPECT_EQ(s.log.reads, 0);
    s.peer_writes("5678");
    // 4 + 4 = 8 only equals the low mark, and that is enough for the callback.
    ASSERT_TRUE(qvtest::run_until(base, [&] { return s.log.reads == 1; }));
    EXPECT_EQ(s.input_length(), 8u);
}

TEST_P(StreamTest, WriteCallbackWaitsForTheLowWatermark)
{
    PairedStream s(base);
    size_t seen_at_callback = SIZE_MAX;
    s.log.on_write_extra = [&](StreamLog &l) {
        seen_at_callback = qvbuffer_get_length(bufferevent_get_output(l.bev));
    };
    bufferevent_setwatermark(s.bev, QV_WRITE, 100, 0);
    // 4 MiB is meant to outgrow the socket buffers, so the output drains in steps as the peer
    // reads.
    const std::string data = qvtest::pattern(4 << 20, 5);
    ASSERT_EQ(bufferevent_write(s.bev, data.data(), data.size()), 0);
    std::string got;
    char buf[65536];
    ASSERT_TRUE(qvtest::run_until(base, [&] {
        ssize_t n;
        // Peer and stream share this thread, so the read must fail rather than block once the
        // socket is empty, or the loop could not refill it.
        while ((n = read(s.fd[1], buf, sizeof(buf))) > 0)
            got.append(buf, static_cast<size_t>(n));
        return got.size() == data.size() && s.log.writes > 0;
    }));
    // Holds the length seen by the latest write callback; the starting SIZE_MAX would fail here.
    EXPECT_LE(seen_at_callback, 100u);
    EXPECT_EQ(got, data);
}

TEST_P(StreamTest, WatermarksReadBackOneDirectionAtATime)
{
    PairedStream s(base);
    bufferevent_setwatermark(s.bev, QV_READ | QV_WRITE, 3, 30);
    // Changes the write marks alone; the read marks must still give 3 and 30 below.
    bufferevent_setwatermark(s.bev, QV_WRITE, 4, 0);
    size_t low = 0, high = 0;
    EXPECT_EQ(bufferevent_getwatermark(s.bev, QV_READ, &low, &high), 0);
    EXPECT_EQ(low, 3u);
    EXPECT_EQ(high, 30u);
    EXPECT_EQ(bufferevent_getwatermark(s.bev, QV_WRITE, &low, nullptr), 0);
    EXPECT_EQ(low, 4u);
    // One low and one high cannot answer for two directions, so asking for both fails.
    EXPECT_EQ(bufferevent_getwatermark(s.bev, QV_READ | QV_WRITE, &low, &high), -1);
}

TEST_P(StreamTest, EnablingASuspendedDirectionWaitsForTheLastReason)
{
    PairedStream s(base);
    bufferevent_suspend_read_(s.bev, BEV_SUSPEND_LOOKUP);
    bufferevent_suspend_read_(s.bev, BEV_SUSPEND_BANDWIDTH);
    ASSERT_EQ(bufferevent_enable(s.bev, QV_READ), 0);
    // Enabled records what the program asked for, even while a suspension keeps reading from
    // running.
    EXPECT_TRUE(bufferevent_get_enabled(s.bev) & QV_READ);
    s.peer_writes("x");
    qvtest::run_for(base, 0.03);
    EXPECT_EQ(s.log.reads, 0);
    // Each reason is a bit of its own; the bandwidth one still holds reading back.
    bufferevent_unsuspend_read_(s.bev, BEV_SUSPEND_LOOKUP);
    qvtest::run_for(base, 0.03);
    EXPECT_EQ(s.log.reads, 0);
    bufferevent_unsuspend_read_(s.bev, BEV_SUSPEND_BANDWIDTH);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return s.log.got == "x"; }));
}

TEST_P(StreamTest, ReadTimeoutReportsAndStopsReading)
{
    PairedStream s(base);
    const timeval tv = {0, 30000};
    ASSERT_EQ(bufferevent_set_timeouts(s.bev, &tv, nullptr), 0);
    bufferevent_enable(s.bev, QV_READ);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return !s.log.events.empty(); }));
    EXPECT_EQ(s.log.events[0].what, BEV_WHAT_READING | BEV_WHAT_TIMEOUT);
    // The timeout also turns reading off, so a second one can come only after enabling again.
    EXPECT_FALSE(bufferevent_get_enabled(s.bev) & QV_READ);
    // Reading again restarts the timer.
    bufferevent_enable(s.bev, QV_READ);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return s.log.events.size() == 2; }));
}

TEST_P(StreamTest, WriteTimeoutReportsWhenTheOutputCannotDrain)
{
    PairedStream s(base);
    const timeval tv = {0, 50000};
    ASSERT_EQ(bufferevent_set_timeouts(s.bev, nullptr, &tv), 0);
    // More than the socket buffers take, and the peer never reads.
    const std::string data(16 << 20, 'w');
    ASSERT_EQ(bufferevent_write(s.bev, data.data(), data.size()), 0);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return !s.log.events.empty(); }));
    EXPECT_EQ(s.log.events[0].what, BEV_WHAT_WRITING | BEV_WHAT_TIMEOUT);
    // Writing was on without being enabled here and reading never was, so with writing stopped
    // nothing remains.
    EXPECT_EQ(bufferevent_get_enabled(s.bev), 0);
}

TEST_P(StreamTest, TimeoutOfAPendingEventChangesInPlace)
{
    PairedStream s(base);
    const timeval long_tv = {30, 0};
    bufferevent_set_timeouts(s.bev, &long_tv, nullptr);
    bufferevent_enable(s.bev, QV_READ);
    const timeval short_tv = {0, 20000};
    // The read event is already pending with 30 seconds. The wait below gives up after 5, so only
    // the new 20 ms interval can satisfy it.
    bufferevent_set_timeouts(s.bev, &short_tv, nullptr);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return !s.log.events.empty(); }, 5));
    EXPECT_EQ(s.log.events[0].what, BEV_WHAT_READING | BEV_WHAT_TIMEOUT);
}

TEST_P(StreamTest, SettimeoutTakesWholeSecondsAndZeroMeansNone)
{
    PairedStream s(base);
    const timeval tv = {7, 0};
    bufferevent_set_timeouts(s.bev, &tv, &tv);
    // Read comes first, then write: 0 removes the 7 seconds set for reading, and 5 replaces those
    // for writing.
    bufferevent_settimeout(s.bev, 0, 5);
    EXPECT_FALSE(qvutil_timerisset(&s.bev->timeout_read));
    EXPECT_EQ(s.bev->timeout_write.tv_sec, 5);
    EXPECT_EQ(s.bev->timeout_write.tv_usec, 0);
}

// A timeout cleared while its direction was off (disabled, or suspended at
// the read high mark) stays cleared once the direction runs again: the
// events keep no interval of their own from the earlier timeout.
TEST_P(StreamTest, TimeoutsClearedWhileStoppedStayCleared)
{
    PairedStream s(base);
    const timeval tv = {0, 20000};
    ASSERT_EQ(bufferevent_set_timeouts(s.bev, &tv, &tv), 0);
    bufferevent_enable(s.bev, QV_READ);
    // With a high mark of 1, the single byte "a" is enough to suspend reading.
    bufferevent_setwatermark(s.bev, QV_READ, 0, 1);
    s.log.drain = false;
    s.peer_writes("a");
    ASSERT_TRUE(qvtest::run_until(base, [&] { return s.input_length() == 1; }));
    EXPECT_EQ(BEV_UPCAST(s.bev)->read_suspended, BEV_SUSPEND_WATERMARK);
    bufferevent_disable(s.bev, QV_WRITE);
    // Both directions are stopped at this point, reading by the mark and writing by the disable.
    ASSERT_EQ(bufferevent_set_timeouts(s.bev, nullptr, nullptr), 0);
    // Both directions run again and move bytes; nothing may time out now.
    s.log.drain = true;
    bufferevent_setwatermark(s.bev, QV_READ, 0, 0);
    bufferevent_enable(s.bev, QV_WRITE);
    s.peer_writes("b");
    ASSERT_EQ(bufferevent_write(s.bev, "c", 1), 0);
    char c;
    ASSERT_TRUE(qvtest::run_until(base, [&] { return read(s.fd[1], &c, 1) == 1; }));
    ASSERT_TRUE(qvtest::run_until(base, [&] { return s.input_length() == 0 && s.log.reads >= 1; }));
    // Five times the old 20 ms interval, long enough for a leftover timeout to fire.
    qvtest::run_for(base, 0.1);
    EXPECT_TRUE(s.log.events.empty());
    // A timeout would have turned its direction off, so both still being on confirms that none
    // fired.
    EXPECT_EQ(bufferevent_get_enabled(s.bev), QV_READ | QV_WRITE);
}
