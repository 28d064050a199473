// Writes to a peer that went away, with SIGPIPE at its default action: the
// write fails with EPIPE (or a reset) and the program goes on. Gathered
// writes to sockets and to pipes, file ranges sent with sendfile, and the
// socket stream that reports the failure.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "buffer_test_util.h"
#include "stream_test_util.h"

using qvtest::Buffer;
using qvtest::StreamLog;
using qvtest::TempFile;

namespace {

// SIGPIPE at its default action and unblocked for the scope, so that one
// raised by the library ends the test program; restored afterwards.
class DefaultSigpipe {
public:
    DefaultSigpipe()
    {
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGPIPE, &dfl, &saved_action_);
        sigset_t pipe_set = sigpipe_set();
        pthread_sigmask(SIG_UNBLOCK, &pipe_set, &saved_mask_);
    }
    ~DefaultSigpipe()
    {
        pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
        sigaction(SIGPIPE, &saved_action_, nullptr);
    }
    static sigset_t sigpipe_set()
    {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGPIPE);
        return s;
    }

private:
    struct sigaction saved_action_{};
    sigset_t saved_mask_{};
};

bool sigpipe_pending()
{
    sigset_t p;
    sigpending(&p);
    return sigismember(&p, SIGPIPE) == 1;
}

// A one-way channel: a connected socket pair or a pipe, both non-blocking.
struct Channel {
    int out = -1;  // the library writes here
    int in = -1;   // the peer reads here
    explicit Channel(bool socket)
    {
        int fd[2];
        if (socket) {
            qvtest::make_socketpair(fd);
            out = fd[0];
            in = fd[1];
        } else {
            EXPECT_EQ(pipe2(fd, O_NONBLOCK | O_CLOEXEC), 0) << strerror(errno);
            in = fd[0];
            out = fd[1];
        }
    }
    ~Channel()
    {
        close(out);
        close_peer();
    }
    void close_peer()
    {
        if (in >= 0)
            close(in);
        in = -1;
    }
    std::string read_all() const
    {
        std::string got;
        char chunk[4096];
        for (ssize_t n; (n = read(in, chunk, sizeof(chunk))) > 0;)
            got.append(chunk, static_cast<size_t>(n));
        return got;
    }
};

// What waits in the buffer: chains in memory, or a file range that the
// buffer keeps in the file for sendfile.
struct Source {
    Buffer buf = qvtest::new_buffer();
    TempFile file{20000};
    std::string want;
    explicit Source(bool sendfile)
    {
        if (sendfile) {
            qvbuffer_set_flags(buf.get(), QVBUFFER_FLAG_DRAINS_TO_FD);
            EXPECT_EQ(qvbuffer_add_file(buf.get(), file.release(), 0, 20000), 0);
            EXPECT_TRUE(buf->first->flags & QVBUFFER_SENDFILE);
            want = file.bytes(0, 20000);
        } else {
            for (const std::string &s : {std::string("alpha"), qvtest::pattern(5000, 3),
                                         std::string("omega")}) {
                qvtest::add(buf.get(), s);
                want += s;
            }
        }
    }
};

struct WriteCase {
    const char *name;
    bool socket;
    bool sendfile;
};

const WriteCase kWriteCases[] = {
    {"memory to a socket", true, false},
    {"memory to a pipe", false, false},
    {"sendfile to a socket", true, true},
    {"sendfile to a pipe", false, true},
};

}  // namespace

TEST(BufferWriteGonePeer, FailsWithEpipeAndKeepsTheBytes)
{
    DefaultSigpipe sigpipe;
    for (const WriteCase &c : kWriteCases) {
        for (ssize_t howmuch : {ssize_t{-1}, ssize_t{100}}) {
            SCOPED_TRACE(std::string(c.name) + ", at most " + std::to_string(howmuch));
            Channel ch(c.socket);
            Source src(c.sendfile);
            ch.close_peer();
            errno = 0;
            EXPECT_EQ(qvbuffer_write_at_most(src.buf.get(), ch.out, howmuch), -1);
            EXPECT_EQ(errno, EPIPE);
            EXPECT_EQ(qvbuffer_get_length(src.buf.get()), src.want.size());
            EXPECT_FALSE(sigpipe_pending());
        }
    }
}

TEST(BufferWriteGonePeer, ALivePeerGetsEveryByte)
{
    DefaultSigpipe sigpipe;
    for (const WriteCase &c : kWriteCases) {
        SCOPED_TRACE(c.name);
        Channel ch(c.socket);
        Source src(c.sendfile);
        while (qvbuffer_get_length(src.buf.get()))
            ASSERT_GT(qvbuffer_write(src.buf.get(), ch.out), 0) << strerror(errno);
        EXPECT_TRUE(qvtest::same_bytes(ch.read_all(), src.want));
    }
}

// The program's own SIGPIPE, pending while blocked, is not taken by a
// failed write that blocks the signal for its call.
TEST(BufferWriteGonePeer, APendingSigpipeOfTheProgramStaysPending)
{
    DefaultSigpipe sigpipe;
    sigset_t pipe_set = DefaultSigpipe::sigpipe_set();
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr), 0);
    ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
    Channel ch(false);
    Source src(true);
    ch.close_peer();
    EXPECT_EQ(qvbuffer_write(src.buf.get(), ch.out), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_TRUE(sigpipe_pending());
    const timespec no_wait = {0, 0};
    EXPECT_EQ(sigtimedwait(&pipe_set, nullptr, &no_wait), SIGPIPE);
    EXPECT_FALSE(sigpipe_pending());
}

// ---- A socket stream whose peer went away ---------------------------------------------

namespace {

struct StreamCase {
    const char *name;
    bool tcp;       // a loopback TCP connection, else an AF_UNIX pair
    bool sendfile;  // the output is a file range, else bytes in memory
};

const StreamCase kStreamCases[] = {
    {"memory over a unix pair", false, false},
    {"memory over tcp", true, false},
    {"sendfile over a unix pair", false, true},
    {"sendfile over tcp", true, true},
};

// The stream's end of a connection whose other end is already closed.
int connection_with_a_closed_peer(bool tcp)
{
    int fd[2];
    if (tcp) {
        qvtest::TcpListener listener;
        fd[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(fd[1], reinterpret_cast<sockaddr *>(&listener.addr),
                          sizeof(listener.addr)),
                  0);
        fd[0] = listener.accept_one();
    } else {
        qvtest::make_socketpair(fd);
    }
    close(fd[1]);
    return fd[0];
}

class StreamGonePeerTest : public testing::TestWithParam<qvtest::LoopBackend> {
protected:
    void SetUp() override
    {
        base = qvtest::new_base_on(GetParam());
        ASSERT_NE(base, nullptr);
    }
    void TearDown() override { event_base_free(base); }
    DefaultSigpipe sigpipe;
    event_base *base = nullptr;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Backends, StreamGonePeerTest, testing::ValuesIn(qvtest::kLoopBackends),
                         qvtest::backend_param_name);

// A TCP peer that closed may still take the first bytes (its reset comes
// back after them), so the write callback keeps the output filled until
// the stream reports the failure.
TEST_P(StreamGonePeerTest, WritingReportsAWriteErrorAndTheProgramLives)
{
    for (const StreamCase &c : kStreamCases) {
        SCOPED_TRACE(c.name);
        TempFile file(50000);
        qvbuffer_file_segment *seg = qvbuffer_file_segment_new(file.fd(), 0, -1, 0);
        ASSERT_NE(seg, nullptr);
        const std::string bytes = qvtest::pattern(65536, 7);
        bufferevent *bev = bufferevent_socket_new(base, connection_with_a_closed_peer(c.tcp),
                                                  BEV_OPT_CLOSE_ON_FREE);
        ASSERT_NE(bev, nullptr);
        StreamLog log;
        log.attach(bev);
        auto fill = [&](StreamLog &) {
            qvbuffer *out = bufferevent_get_output(bev);
            if (c.sendfile) {
                ASSERT_EQ(qvbuffer_add_file_segment(out, seg, 0, -1), 0);
                ASSERT_TRUE(out->first->flags & QVBUFFER_SENDFILE);
            } else {
                ASSERT_EQ(qvbuffer_add(out, bytes.data(), bytes.size()), 0);
            }
        };
        log.on_write_extra = fill;
        fill(log);
        ASSERT_TRUE(qvtest::run_until(base, [&] { return !log.events.empty(); }));
        EXPECT_EQ(log.events[0].what, BEV_WHAT_WRITING | BEV_WHAT_ERROR);
        EXPECT_TRUE(log.events[0].err == EPIPE || log.events[0].err == ECONNRESET)
            << strerror(log.events[0].err);
        EXPECT_FALSE(sigpipe_pending());
        bufferevent_free(bev);
        qvbuffer_file_segment_free(seg);
    }
}
