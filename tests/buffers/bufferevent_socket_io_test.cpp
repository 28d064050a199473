// Socket streams moving data: large echoes over socket pairs and loopback
// TCP, end of file and errors per direction, descriptors set later, and
// closing on free.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "buffer_test_util.h"
#include "stream_test_util.h"

using qvtest::StreamLog;

namespace {

// Moves data through socket streams and checks the bytes, the events reported for each direction,
// and who closes the descriptor. The echo tests share one helper that feeds a stream piece by
// piece and compares what returns; the others drive the far end with plain socket calls while the
// loop serves the stream. Input, output and errors reach the program only while the loop runs, and
// so does the close on free, which is why checks come before or after a loop run on purpose.
constexpr size_t kEchoBytes = 4u << 20;
// Both the size of one write and the output level at which more is fed.
constexpr size_t kPiece = 64u << 10;

// a sends `total` bytes in pieces whenever its output runs low; b sends
// back whatever arrives; a collects the echo.
void echo_through(event_base *base, bufferevent *a, bufferevent *b, size_t total)
{
    const std::string data = qvtest::pattern(total, 7);
    StreamLog la, lb;
    la.attach(a);
    lb.attach(b);
    // The log leaves the input in place, so that the handler below can move it to the output
    // whole.
    lb.drain = false;
    lb.on_read_extra = [](StreamLog &l) {
        ASSERT_EQ(bufferevent_write_buffer(l.bev, bufferevent_get_input(l.bev)), 0);
    };
    size_t sent = 0;
    auto feed = [&](StreamLog &) {
        // A piece is added while the output holds 64 KiB or less, so an empty output is filled to
        // 128 KiB and then left alone. The whole transfer takes 64 such pieces.
        while (sent < total && qvbuffer_get_length(bufferevent_get_output(a)) <= kPiece) {
            const size_t n = std::min(kPiece, total - sent);
            ASSERT_EQ(bufferevent_write(a, data.data() + sent, n), 0);
            sent += n;
        }
    };
    la.on_write_extra = feed;
    // With the low mark at one piece, the write callback comes while up to 64 KiB are still
    // queued, and feeding goes on before the output runs dry.
    bufferevent_setwatermark(a, QV_WRITE, kPiece, 0);
    ASSERT_EQ(bufferevent_enable(a, QV_READ | QV_WRITE), 0);
    ASSERT_EQ(bufferevent_enable(b, QV_READ | QV_WRITE), 0);
    // The first pieces are queued by hand; from then on the write callback keeps the feeding
    // going.
    feed(la);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return la.got.size() >= total; }, 60));
    EXPECT_TRUE(qvtest::same_bytes(la.got, data));
    // More than one write callback shows that the data was fed in steps.
    EXPECT_GT(la.writes, 1);
    // Nothing but the connect, when there was one.
    for (const StreamLog::Event &e : la.events)
        EXPECT_EQ(e.what, BEV_WHAT_CONNECTED);
    EXPECT_TRUE(lb.events.empty());
}

}  // namespace

TEST_P(StreamTest, EchoesSeveralMebibytesOverASocketPair)
{
    int fd[2];
    qvtest::make_socketpair(fd);
    bufferevent *a = bufferevent_socket_new(base, fd[0], BEV_OPT_CLOSE_ON_FREE);
    bufferevent *b = bufferevent_socket_new(base, fd[1], BEV_OPT_CLOSE_ON_FREE);
    ASSERT_TRUE(a && b);
    echo_through(base, a, b, kEchoBytes);
    bufferevent_free(a);
    bufferevent_free(b);
}

TEST_P(StreamTest, EchoesSeveralMebibytesOverLoopbackTcp)
{
    qvtest::TcpListener listener;
    bufferevent *a = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    ASSERT_EQ(bufferevent_socket_connect(a, reinterpret_cast<sockaddr *>(&listener.addr),
                                         sizeof(listener.addr)),
              0);
    // The kernel has completed the connection by now, but the loop has not run yet, so the connect
    // is reported during the echo, after the log is attached.
    const int server_fd = listener.accept_one();
    ASSERT_GE(server_fd, 0);
    bufferevent *b = bufferevent_socket_new(base, server_fd, BEV_OPT_CLOSE_ON_FREE);
    echo_through(base, a, b, kEchoBytes);
    bufferevent_free(a);
    bufferevent_free(b);
}

TEST_P(StreamTest, NewStreamWritesButReadsOnlyOnceEnabled)
{
    int fd[2];
    qvtest::make_socketpair(fd);
    bufferevent *bev = bufferevent_socket_new(base, fd[0], BEV_OPT_CLOSE_ON_FREE);
    EXPECT_EQ(bufferevent_get_enabled(bev), QV_WRITE);
    StreamLog log;
    log.attach(bev);
    ASSERT_EQ(write(fd[1], "ping", 4), 4);
    // Accepted and sent without any call to enable, since writing is on from the start.
    ASSERT_EQ(bufferevent_write(bev, "pong", 4), 0);
    qvtest::run_for(base, 0.05);
    // The ping is waiting in the socket all this time, so a stream that read too early would show
    // here.
    EXPECT_EQ(log.reads, 0);
    // Zero-filled and longer than the message, so the four bytes read end in a terminator for the
    // string comparison.
    char buf[8] = {};
    EXPECT_EQ(read(fd[1], buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "pong");

    ASSERT_EQ(bufferevent_enable(bev, QV_READ), 0);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return log.got == "ping"; }));
    bufferevent_free(bev);
    close(fd[1]);
}

TEST_P(StreamTest, EndOfFileStopsReadingAndKeepsWriting)
{
    int fd[2];
    qvtest::make_socketpair(fd);
    bufferevent *bev = bufferevent_socket_new(base, fd[0], BEV_OPT_CLOSE_ON_FREE);
    StreamLog log;
    log.attach(bev);
    bufferevent_enable(bev, QV_READ);
    ASSERT_EQ(write(fd[1], "last", 4), 4);
    // Closes only this direction; fd[1] can still receive, which the second half of the test
    // relies on.
    shutdown(fd[1], SHUT_WR);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return !log.events.empty(); }));
    // The bytes sent ahead of the end of file must be delivered and not dropped with it.
    EXPECT_EQ(log.got, "last");
    EXPECT_EQ(log.events[0].what, BEV_WHAT_READING | BEV_WHAT_EOF);
    // End of file turns off reading alone, leaving the stream's writing enabled.
    EXPECT_EQ(bufferevent_get_enabled(bev), QV_WRITE);
    // Writing still works after the peer's end of file.
    ASSERT_EQ(bufferevent_write(bev, "bye", 3), 0);
    char buf[4] = {};
    ASSERT_TRUE(qvtest::run_until(base, [&] { return read(fd[1], buf, 3) == 3; }));
    EXPECT_STREQ(buf, "bye");
    bufferevent_free(bev);
    close(fd[1]);
}

TEST_P(StreamTest, ResetByPeerReportsAReadingError)
{
    qvtest::TcpListener listener;
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&listener.addr), sizeof(listener.addr)),
              0);
    const int server_fd = listener.accept_one();
    bufferevent *bev = bufferevent_socket_new(base, server_fd, BEV_OPT_CLOSE_ON_FREE);
    StreamLog log;
    log.attach(bev);
    bufferevent_enable(bev, QV_READ);
    // Closing with a zero linger time sends a reset instead of a FIN.
    linger lg = {1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(client);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return !log.events.empty(); }));
    EXPECT_EQ(log.events[0].what, BEV_WHAT_READING | BEV_WHAT_ERROR);
    EXPECT_EQ(log.events[0].err, ECONNRESET);
    EXPECT_FALSE(bufferevent_get_enabled(bev) & QV_READ);
    bufferevent_free(bev);
}

TEST_P(StreamTest, WriteToAClosedPeerReportsAWritingError)
{
    int fd[2];
    qvtest::make_socketpair(fd);
    close(fd[1]);
    bufferevent *bev = bufferevent_socket_new(base, fd[0], BEV_OPT_CLOSE_ON_FREE);
    StreamLog log;
    log.attach(bev);
    // The write succeeds because it only queues the bytes; the failure comes from the loop, when
    // they are sent to the closed peer.
    ASSERT_EQ(bufferevent_write(bev, "lost", 4), 0);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return !log.events.empty(); }));
    EXPECT_EQ(log.events[0].what, BEV_WHAT_WRITING | BEV_WHAT_ERROR);
    EXPECT_EQ(log.events[0].err, EPIPE);
    EXPECT_EQ(log.writes, 0);
    // Writing was the only direction enabled, and the error turns it off, so nothing remains.
    EXPECT_EQ(bufferevent_get_enabled(bev), 0);
    bufferevent_free(bev);
}

TEST_P(StreamTest, OutputWaitsForADescriptor)
{
    // Without close-on-free the descriptor set later stays the test's own, and it is closed by
    // hand at the end.
    bufferevent *bev = bufferevent_socket_new(base, -1, 0);
    EXPECT_EQ(bufferevent_getfd(bev), -1);
    ASSERT_EQ(bufferevent_write(bev, "queued", 6), 0);
    qvtest::run_for(base, 0.02);
    EXPECT_EQ(qvbuffer_get_length(bufferevent_get_output(bev)), 6u);

    int fd[2];
    qvtest::make_socketpair(fd);
    // Setting the descriptor is enough to start sending what was queued; no further write or
    // enable is made.
    ASSERT_EQ(bufferevent_setfd(bev, fd[0]), 0);
    EXPECT_EQ(bufferevent_getfd(bev), fd[0]);
    char buf[8] = {};
    ASSERT_TRUE(qvtest::run_until(base, [&] { return read(fd[1], buf, 6) == 6; }));
    EXPECT_STREQ(buf, "queued");
    bufferevent_free(bev);
    close(fd[0]);
    close(fd[1]);
}

// An event on no descriptor could never fire, yet it would keep the loop
// from ending: the directions start only when a descriptor comes.
TEST_P(StreamTest, DirectionsWithoutADescriptorHoldNothingUntilOneComes)
{
    bufferevent *bev = bufferevent_socket_new(base, -1, 0);
    StreamLog log;
    log.attach(bev);
    ASSERT_EQ(bufferevent_enable(bev, QV_READ | QV_WRITE), 0);
    ASSERT_EQ(bufferevent_write(bev, "queued", 6), 0);
    qvtest::expect_loop_ends_empty(base);

    int fd[2];
    qvtest::make_socketpair(fd);
    // Both directions were enabled while there was no descriptor, and both must start now without
    // being enabled again.
    ASSERT_EQ(bufferevent_setfd(bev, fd[0]), 0);
    ASSERT_EQ(write(fd[1], "in", 2), 2);
    char buf[8] = {};
    ASSERT_TRUE(qvtest::run_until(base, [&] { return read(fd[1], buf, 6) == 6; }));
    EXPECT_STREQ(buf, "queued");
    ASSERT_TRUE(qvtest::run_until(base, [&] { return log.got == "in"; }));
    bufferevent_free(bev);
    close(fd[0]);
    close(fd[1]);
}

TEST_P(StreamTest, ReplacefdClosesTheOldDescriptor)
{
    int a[2], b[2];
    qvtest::make_socketpair(a);
    qvtest::make_socketpair(b);
    bufferevent *bev = bufferevent_socket_new(base, a[0], BEV_OPT_CLOSE_ON_FREE);
    ASSERT_EQ(bufferevent_replacefd(bev, b[0]), 0);
    // The old descriptor is closed within the call, before the loop has run, unlike the close on
    // free below.
    EXPECT_FALSE(qvtest::fd_is_open(a[0]));
    EXPECT_EQ(bufferevent_getfd(bev), b[0]);
    bufferevent_free(bev);
    event_base_loop(base, QVLOOP_NONBLOCK);
    EXPECT_FALSE(qvtest::fd_is_open(b[0]));
    close(a[1]);
    close(b[1]);
}

// How HTTP resets a connection: no descriptor any more, and both buffers
// can then be emptied by the program (setting a descriptor lifts the
// stream's freezes until its next read or write).
TEST_P(StreamTest, ReplacingTheDescriptorWithNoneLetsTheProgramEmptyBothBuffers)
{
    int fd[2];
    qvtest::make_socketpair(fd);
    bufferevent *bev = bufferevent_socket_new(base, fd[0], BEV_OPT_CLOSE_ON_FREE);
    bufferevent_enable(bev, QV_READ);
    ASSERT_EQ(write(fd[1], "in", 2), 2);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return qvbuffer_get_length(bev->input) == 2; }));
    // Keeps "out" in the output, so that there is something left to drain after the descriptor is
    // gone.
    bufferevent_disable(bev, QV_WRITE);
    ASSERT_EQ(bufferevent_write(bev, "out", 3), 0);
    EXPECT_EQ(qvbuffer_drain(bev->output, 3), -1);  // the stream's end while it has a socket
    ASSERT_EQ(bufferevent_replacefd(bev, -1), 0);
    EXPECT_FALSE(qvtest::fd_is_open(fd[0]));
    EXPECT_EQ(bufferevent_getfd(bev), -1);
    // The same drain that was refused with a socket attached now succeeds.
    EXPECT_EQ(qvbuffer_drain(bev->output, qvbuffer_get_length(bev->output)), 0);
    EXPECT_EQ(qvbuffer_drain(bev->input, qvbuffer_get_length(bev->input)), 0);
    EXPECT_EQ(qvbuffer_get_length(bev->output) + qvbuffer_get_length(bev->input), 0u);
    bufferevent_free(bev);
    close(fd[1]);
}

TEST_P(StreamTest, CloseOnFreeClosesWhenTheFinalizerRuns)
{
    int fd[2];
    qvtest::make_socketpair(fd);
    bufferevent *owning = bufferevent_socket_new(base, fd[0], BEV_OPT_CLOSE_ON_FREE);
    // Made without close-on-free, so its descriptor must still be open after the same loop pass
    // that closes the other.
    bufferevent *borrowing = bufferevent_socket_new(base, fd[1], 0);
    bufferevent_free(owning);
    bufferevent_free(borrowing);
    EXPECT_TRUE(qvtest::fd_is_open(fd[0]));  // the finalizer has not run yet
    event_base_loop(base, QVLOOP_NONBLOCK);
    EXPECT_FALSE(qvtest::fd_is_open(fd[0]));
    EXPECT_TRUE(qvtest::fd_is_open(fd[1]));
    close(fd[1]);
}

TEST_P(StreamTest, ReadAndWriteCopyThroughTheBuffers)
{
    int fd[2];
    qvtest::make_socketpair(fd);
    bufferevent *bev = bufferevent_socket_new(base, fd[0], BEV_OPT_CLOSE_ON_FREE);
    char buf[8];
    // An empty input gives 0 bytes, not an error.
    EXPECT_EQ(bufferevent_read(bev, buf, sizeof(buf)), 0u);
    qvbuffer *src = qvbuffer_new();
    qvbuffer_add(src, "abc", 3);
    // Moves the contents rather than copying them: the source is left empty, and the three bytes
    // wait in the output because the loop has not run.
    ASSERT_EQ(bufferevent_write_buffer(bev, src), 0);
    EXPECT_EQ(qvbuffer_get_length(src), 0u);
    EXPECT_EQ(qvbuffer_get_length(bufferevent_get_output(bev)), 3u);
    // The program may neither add to a socket stream's input nor drain its
    // output: the stream does both around its own I/O.
    EXPECT_EQ(qvbuffer_add(bufferevent_get_input(bev), "x", 1), -1);
    EXPECT_EQ(qvbuffer_drain(bufferevent_get_output(bev), 1), -1);
    qvbuffer_free(src);
    bufferevent_free(bev);
    close(fd[1]);
}
