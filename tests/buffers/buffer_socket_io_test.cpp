// Reading sockets into buffers and writing buffers out, over socket pairs;
// formatting into the buffer's free room.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "buffer_test_util.h"

using qvtest::Buffer;
using qvtest::buffer_of_chains;
using qvtest::chains_ok;
using qvtest::contents;
using qvtest::new_buffer;

namespace {

// Both ends sit in one thread, bytes going in at fds_[0] and out at fds_[1]. Both are
// non-blocking, so a read with nothing waiting returns EAGAIN instead of hanging the test.
class SocketPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        for (int fd : fds_)
            ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
        // Tests send up to 100000 bytes before reading any, so both directions ask for a megabyte
        // of room. The results go unchecked because the kernel may cap the size.
        int size = 1 << 20;
        setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    void TearDown() override
    {
        for (int fd : fds_) {
            if (fd >= 0)
                close(fd);
        }
    }

    // A short write is continued from done. All of s must fit in the socket buffers, since nobody
    // reads meanwhile: a full socket returns -1 and fails the assertion.
    void send_all(const std::string &s)
    {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = write(fds_[0], s.data() + done, s.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }

    // Everything the peer has received, without waiting.
    std::string drain_peer()
    {
        // The loop ends on end of file as well as on EAGAIN, so the caller cannot tell a closed
        // sender from a quiet one.
        std::string s;
        char tmp[65536];
        ssize_t n;
        while ((n = read(fds_[1], tmp, sizeof(tmp))) > 0)
            s.append(tmp, static_cast<size_t>(n));
        return s;
    }

    // -1 means there is nothing to close. A test that closes an end itself must store -1 here, or
    // TearDown would close that number a second time.
    int fds_[2] = {-1, -1};
};

// The i / 251 term shifts the 53-byte cycle every 251 bytes, so that a lost or repeated block
// shows up in a comparison. At i = 251 the sum is 1757 + 1, and 1758 % 53 = 9 gives 'J'; without
// the term it would be 'I'.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('A' + (i * 7 + i / 251) % 53);
    return s;
}

}  // namespace

using BufferRead = SocketPair;

TEST_F(BufferRead, TakesWhatIsReadyUpToMaxRead)
{
    // 4096 is the limit a new buffer starts with, so the last case gets only the first 4096 of its
    // 100000 bytes.
    struct Case {
        size_t ready;
        size_t expect;
    } cases[] = {{10, 10}, {4096, 4096}, {100000, 4096}};
    for (const Case &c : cases) {
        Buffer buf = new_buffer();
        std::string data = pattern(c.ready);
        send_all(data);
        EXPECT_EQ(qvbuffer_read(buf.get(), fds_[1], -1), static_cast<int>(c.expect)) << c.ready;
        EXPECT_EQ(contents(buf.get()), data.substr(0, c.expect));
        EXPECT_TRUE(chains_ok(buf.get()));
        // What the read left in the socket, 95904 bytes in the largest case, must not reach a
        // buffer of another case.
        drain_peer();
    }
}

// The smaller bound wins each time: howmuch 100 is below the default 4096, then -1 leaves only the
// new limit of 20000. Together they take 20100 bytes.
TEST_F(BufferRead, HowmuchAndMaxReadBoundTheRead)
{
    Buffer buf = new_buffer();
    std::string data = pattern(50000);
    send_all(data);
    EXPECT_EQ(qvbuffer_read(buf.get(), fds_[1], 100), 100);
    ASSERT_EQ(qvbuffer_set_max_read(buf.get(), 20000), 0);
    EXPECT_EQ(qvbuffer_get_max_read(buf.get()), 20000u);
    EXPECT_EQ(qvbuffer_read(buf.get(), fds_[1], -1), 20000);
    // Zero asks for nothing and gets 0, although 29900 bytes still wait; here 0 does not mean end
    // of file.
    EXPECT_EQ(qvbuffer_read(buf.get(), fds_[1], 0), 0);
    EXPECT_EQ(contents(buf.get()), data.substr(0, 20100));
    EXPECT_TRUE(chains_ok(buf.get()));
}

// The read returns its count as an int, so 0x7fffffff is the largest limit accepted. A refused
// value leaves the default of 4096 in force.
TEST_F(BufferRead, MaxReadRefusesZeroAndValuesAboveInt)
{
    Buffer buf = new_buffer();
    EXPECT_EQ(qvbuffer_set_max_read(buf.get(), 0), -1);
    EXPECT_EQ(qvbuffer_set_max_read(buf.get(), 0x80000000u), -1);
    EXPECT_EQ(qvbuffer_get_max_read(buf.get()), 4096u);
    EXPECT_EQ(qvbuffer_set_max_read(buf.get(), 0x7fffffff), 0);
}

TEST_F(BufferRead, WithoutAReadyCountAsksForMaxRead)
{
    // /dev/zero has no readable-byte count: the read takes max_read.
    int fd = open("/dev/zero", O_RDONLY);
    ASSERT_GE(fd, 0);
    Buffer buf = new_buffer();
    EXPECT_EQ(qvbuffer_read(buf.get(), fd, -1), 4096);
    EXPECT_EQ(contents(buf.get()), std::string(4096, '\0'));
    close(fd);
}

// The first add leaves 100 bytes free in its chain, so of the 3000 bytes read 100 go there and
// 2900 into a new chain. The 876 expected below is 1024 - 48 - 100, which relies on a chain header
// of 48 bytes.
TEST_F(BufferRead, FillsTheFreeTailBeforeANewChain)
{
    Buffer buf = new_buffer();
    qvtest::add(buf.get(), std::string(1024 - QVBUFFER_CHAIN_SIZE - 100, 'd'));
    qvbuffer_chain *tail = buf->first;
    std::string data = pattern(3000);
    send_all(data);
    EXPECT_EQ(qvbuffer_read(buf.get(), fds_[1], -1), 3000);
    EXPECT_EQ(tail->off, tail->buffer_len);
    ASSERT_NE(tail->next, nullptr);
    // last_with_datap holds the address of the link leading to the last chain with data, hence
    // tail->next's address and not the chain's.
    EXPECT_EQ(buf->last_with_datap, &tail->next);
    EXPECT_EQ(contents(buf.get()), std::string(876, 'd') + data);
    EXPECT_TRUE(chains_ok(buf.get()));
}

// An open but silent peer gives -1 with EAGAIN, a closed one gives 0. Neither may leave an empty
// chain that breaks the invariants or touch the bytes already held.
TEST_F(BufferRead, EndOfFileAndErrorsChangeNothing)
{
    Buffer buf = new_buffer();
    qvtest::add(buf.get(), "kept");
    EXPECT_EQ(qvbuffer_read(buf.get(), fds_[1], -1), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(fds_[0]);
    fds_[0] = -1;
    EXPECT_EQ(qvbuffer_read(buf.get(), fds_[1], -1), 0);
    EXPECT_EQ(contents(buf.get()), "kept");
    EXPECT_TRUE(chains_ok(buf.get()));
}

using BufferWrite = SocketPair;

// Ten bytes are the whole first chain of 6 and 4 from the second, whose remaining 2 stay in the
// buffer.
TEST_F(BufferWrite, HowmuchCutsTheLastVector)
{
    Buffer buf = buffer_of_chains({"aaaaaa", "bbbbbb"});
    EXPECT_EQ(qvbuffer_write_at_most(buf.get(), fds_[0], 10), 10);
    EXPECT_EQ(drain_peer(), "aaaaaabbbb");
    EXPECT_EQ(contents(buf.get()), "bb");
    EXPECT_TRUE(chains_ok(buf.get()));
}

// With one byte per chain, the byte count returned equals the number of chains gathered: 128, then
// the remaining 72.
TEST_F(BufferWrite, GathersAtMost128Chains)
{
    std::vector<std::string> pieces;
    std::string all;
    for (int i = 0; i < 200; ++i) {
        pieces.emplace_back(1, static_cast<char>('a' + i % 26));
        all += pieces.back();
    }
    Buffer buf = buffer_of_chains(pieces);
    EXPECT_EQ(qvbuffer_write(buf.get(), fds_[0]), 128);
    EXPECT_EQ(qvbuffer_write(buf.get(), fds_[0]), 72);
    EXPECT_EQ(drain_peer(), all);
    EXPECT_EQ(qvbuffer_get_length(buf.get()), 0u);
}

// An empty buffer gives -1 rather than 0, so callers check the length before writing.
TEST_F(BufferWrite, EmptyBufferAndFailedWriteGiveMinusOne)
{
    Buffer buf = new_buffer();
    EXPECT_EQ(qvbuffer_write(buf.get(), fds_[0]), -1);
    qvtest::add(buf.get(), "abc");
    EXPECT_EQ(qvbuffer_write(buf.get(), -1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(contents(buf.get()), "abc");
}

// Three megabytes exceed what the sockets are asked to hold, so writing and reading must
// alternate. The cap on rounds turns a stall into a failed comparison instead of an endless loop.
TEST_F(BufferWrite, RoundTripOfMegabytesThroughASocketPair)
{
    Buffer out = new_buffer();
    Buffer in = new_buffer();
    std::string data = pattern(3 << 20);
    for (size_t at = 0; at < data.size(); at += 100000)
        qvtest::add(out.get(), data.substr(at, 100000));
    ASSERT_EQ(qvbuffer_set_max_read(in.get(), 65536), 0);
    for (int rounds = 0; qvbuffer_get_length(in.get()) < data.size() && rounds < 100000; ++rounds) {
        if (qvbuffer_get_length(out.get())) {
            // -1 is let through because a full socket gives it; the read below then makes room.
            ASSERT_NE(qvbuffer_write(out.get(), fds_[0]), 0);
        }
        int n = qvbuffer_read(in.get(), fds_[1], -1);
        ASSERT_TRUE(n > 0 || (n < 0 && errno == EAGAIN));
    }
    EXPECT_TRUE(qvtest::same_bytes(contents(in.get()), data));
    EXPECT_TRUE(chains_ok(in.get()));
}

// The 100 characters need 101 bytes with the terminating NUL, but the NUL counts neither in the
// result nor in the buffer's length.
TEST(BufferPrintf, RetriesOnceWithExactlyTheRoomNeeded)
{
    Buffer buf = new_buffer();
    // Leave 80 bytes: enough for the first attempt's 64, not for 101.
    qvtest::add(buf.get(), std::string(1024 - QVBUFFER_CHAIN_SIZE - 80, 'd'));
    std::string text(100, 'p');
    EXPECT_EQ(qvbuffer_add_printf(buf.get(), "%s", text.c_str()), 100);
    EXPECT_EQ(qvbuffer_get_length(buf.get()), 896u + 100u);
    EXPECT_EQ(contents(buf.get()), std::string(896, 'd') + text);
    EXPECT_TRUE(chains_ok(buf.get()));
}

TEST(BufferPrintf, FormatsIntoTheBuffer)
{
    Buffer buf = new_buffer();
    EXPECT_EQ(qvbuffer_add_printf(buf.get(), "%s %d/%s", "HTTP/1.1", 200, "OK"), 15);
    // Empty output is a success of 0 bytes, distinct from a failure.
    EXPECT_EQ(qvbuffer_add_printf(buf.get(), "%s", ""), 0);
    std::string big(10000, 'b');
    EXPECT_EQ(qvbuffer_add_printf(buf.get(), "[%s]", big.c_str()), 10002);
    EXPECT_EQ(contents(buf.get()), "HTTP/1.1 200/OK[" + big + "]");
    EXPECT_TRUE(chains_ok(buf.get()));
}
