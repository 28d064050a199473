// DNS over TCP: length-prefixed messages read from a real stream (a stream
// pair and a socket stream over a socket pair) through the reading loop
// that the resolver and the server ports run on each read callback.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/mm-internal.h"
#include "corvane/buffer.h"
#include "corvane/event.h"
#include "support/counting_mm.h"
#include "dns-internal.h"

namespace {

// Picks the transport the fixture builds: an in-memory pair of buffer events, or a socket event
// over one end of a Unix socket pair. Each TEST_P below runs once with each.
enum class StreamKind { pair, socket };

// Puts the two-byte length, high byte first, before the body: 300 bytes give 0x01 0x2c. A body
// over 65535 bytes would get a wrong prefix.
std::string frame(const std::string &body)
{
    std::string out;
    out += static_cast<char>(body.size() >> 8);
    out += static_cast<char>(body.size() & 0xff);
    return out + body;
}

// Bytes go in through feed, wake on_read once the low watermark is met, and come out of
// tcp_read_messages through collect into messages_. Tests then compare messages_, the callback and
// error counts, and the state left in conn_.
class DnsTcpFraming : public testing::TestWithParam<StreamKind> {
protected:
    void SetUp() override
    {
        base_ = event_base_new();
        ASSERT_NE(base_, nullptr);
        bufferevent *reader;
        if (GetParam() == StreamKind::pair) {
            bufferevent *pair[2];
            ASSERT_EQ(bufferevent_pair_new(base_, 0, pair), 0);
            writer_ = pair[0];
            reader = pair[1];
        } else {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
            // The reader takes over fds_[1] and closes it when freed, so TearDown closes only
            // fds_[0].
            reader = bufferevent_socket_new(base_, fds_[1], BEV_OPT_CLOSE_ON_FREE);
            ASSERT_NE(reader, nullptr);
        }
        conn_ = tcp_conn_wrap(reader);
        ASSERT_NE(conn_, nullptr);
        // Wrapping leaves the connection in TS_DISCONNECTED, and reading from that state is a
        // failed assertion.
        conn_->state = TS_CONNECTED;
        // Two bytes are a whole prefix; with a lower mark a lone byte would already wake on_read.
        bufferevent_setwatermark(reader, QV_READ, 2, 0);
        bufferevent_setcb(reader, on_read, nullptr, nullptr, this);
        bufferevent_enable(reader, QV_READ);
    }
    void TearDown() override
    {
        // The wrapped reader goes with its connection, so only the writer is freed separately.
        tcp_conn_free(conn_);
        if (writer_)
            bufferevent_free(writer_);
        if (fds_[0] >= 0)
            close(fds_[0]);
        event_base_free(base_);
    }

    // Sends bytes to the reader and runs the loop until they are delivered.
    void feed(const std::string &bytes)
    {
        if (writer_)
            ASSERT_EQ(bufferevent_write(writer_, bytes.data(), bytes.size()), 0);
        else
            ASSERT_EQ(write(fds_[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // Several non-blocking passes let the bytes cross the stream and the read callback run,
        // without hanging when no callback is due.
        for (int i = 0; i < 8; ++i)
            event_base_loop(base_, QVLOOP_NONBLOCK);
    }
    size_t read_low_watermark() const
    {
        size_t low = 0, high = 0;
        bufferevent_getwatermark(conn_->bev, QV_READ, &low, &high);
        // A high mark of 0 means no limit; any other could stop input before a long body is
        // complete.
        EXPECT_EQ(high, 0u);
        return low;
    }

    static void collect(uint8_t *msg, size_t len, void *arg)
    {
        static_cast<DnsTcpFraming *>(arg)->messages_.emplace_back(reinterpret_cast<char *>(msg), len);
    }
    static void on_read(bufferevent *, void *arg)
    {
        auto *self = static_cast<DnsTcpFraming *>(arg);
        ++self->callbacks_;
        if (tcp_read_messages(self->conn_, collect, self, on_read, nullptr, self) != 0)
            ++self->errors_;
    }

    event_base *base_ = nullptr;
    bufferevent *writer_ = nullptr;
    int fds_[2] = {-1, -1};
    tcp_conn *conn_ = nullptr;
    std::vector<std::string> messages_;
    int callbacks_ = 0;
    int errors_ = 0;
};

TEST_P(DnsTcpFraming, prefix_alone_gives_no_message_and_waits_for_the_body)
{
    // The explicit length keeps the leading zero byte, which would end a plain C string.
    feed(std::string("\x00\x05", 2));
    EXPECT_TRUE(messages_.empty());
    EXPECT_EQ(conn_->frame_len, 5);
    EXPECT_EQ(read_low_watermark(), 5u);
    // Four bytes are below the mark of 5, so the body stays in the input buffer until "e" arrives.
    feed("abcd");
    EXPECT_TRUE(messages_.empty());
    feed("e");
    ASSERT_EQ(messages_, std::vector<std::string>{"abcde"});
    EXPECT_EQ(conn_->frame_len, 0);
    EXPECT_EQ(read_low_watermark(), 2u);
    EXPECT_EQ(errors_, 0);
}

TEST_P(DnsTcpFraming, zero_length_prefix_is_an_error)
{
    // The good frame ahead of the bad prefix must still be delivered.
    feed(frame("ok") + std::string("\x00\x00", 2));
    EXPECT_EQ(messages_, std::vector<std::string>{"ok"});
    EXPECT_EQ(errors_, 1);
}

TEST_P(DnsTcpFraming, frames_split_at_every_byte_arrive_whole_and_in_order)
{
    const std::string big(300, 'q');
    const std::string bytes = frame("first") + frame(big) + frame("x");
    // 7 + 302 + 3 = 312 separate feeds, most of which must not wake the reader.
    for (char b : bytes)
        feed(std::string(1, b));
    EXPECT_EQ(messages_, (std::vector<std::string>{"first", big, "x"}));
    EXPECT_EQ(errors_, 0);
    // Woken only when a whole prefix or body was there: two per frame.
    EXPECT_EQ(callbacks_, 6);
}

TEST_P(DnsTcpFraming, frames_in_one_write_all_come_out_of_one_callback)
{
    // The final zero byte is half a prefix: it has to stay buffered, with the mark back at 2.
    feed(frame("a") + frame("bb") + frame("ccc") + std::string("\x00", 1));
    EXPECT_EQ(messages_, (std::vector<std::string>{"a", "bb", "ccc"}));
    EXPECT_EQ(callbacks_, 1);
    EXPECT_EQ(read_low_watermark(), 2u);
    EXPECT_EQ(qvbuffer_get_length(bufferevent_get_input(conn_->bev)), 1u);
}

TEST_P(DnsTcpFraming, failed_allocation_of_a_body_is_an_error)
{
    // Without callbacks the frame stays unread, 2 prefix bytes and 3 of body, for the direct call
    // below.
    bufferevent_setcb(conn_->bev, nullptr, nullptr, nullptr, nullptr);
    feed(frame("abc"));
    ASSERT_EQ(qvbuffer_get_length(bufferevent_get_input(conn_->bev)), 5u);
    // Set up only after feed, so that the first allocation counted is one made by the read itself.
    qvtest::CountingMemory mm;
    mm.fail_at(1);
    uint8_t *msg;
    size_t len;
    EXPECT_EQ(tcp_read_message(conn_, &msg, &len), 1);
    EXPECT_EQ(msg, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Streams, DnsTcpFraming, testing::Values(StreamKind::pair, StreamKind::socket),
                         [](const testing::TestParamInfo<StreamKind> &info) {
                             return info.param == StreamKind::pair ? "pair" : "socket";
                         });

TEST(DnsTcpConn, wrap_close_and_free)
{
    EXPECT_EQ(tcp_conn_wrap(nullptr), nullptr);
    tcp_conn_close(nullptr);
    tcp_conn_free(nullptr);

    event_base *base = event_base_new();
    bufferevent *pair[2];
    ASSERT_EQ(bufferevent_pair_new(base, 0, pair), 0);
    tcp_conn *conn = tcp_conn_wrap(pair[1]);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->bev, pair[1]);
    EXPECT_EQ(conn->state, TS_DISCONNECTED);
    EXPECT_EQ(conn->frame_len, 0);
    conn->state = TS_CONNECTED;
    // Stands for a frame whose body is still awaited; if close kept it, later bytes would be taken
    // for that body instead of a prefix.
    conn->frame_len = 9;
    tcp_conn_close(conn);
    EXPECT_EQ(conn->bev, nullptr);
    EXPECT_EQ(conn->state, TS_DISCONNECTED);
    EXPECT_EQ(conn->frame_len, 0);
    // The closed stream is gone: its partner has none any more.
    EXPECT_EQ(bufferevent_pair_get_partner(pair[0]), nullptr);
    // Closing gave up only the stream; the connection object itself still has to be freed.
    tcp_conn_free(conn);
    bufferevent_free(pair[0]);
    event_base_free(base);
}

TEST(DnsTcpConn, reading_a_connection_that_is_not_connected_is_fatal)
{
    tcp_conn conn;
    tcp_conn_setup(&conn, nullptr);
    uint8_t *msg;
    size_t len;
    // The statement runs in a child process, so the abort ends that child and not the test
    // program.
    EXPECT_DEATH(tcp_read_message(&conn, &msg, &len), "Assertion");
}

}  // namespace
