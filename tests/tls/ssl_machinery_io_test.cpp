// Read and write passes under the machinery: retried writes, the blocked
// bits, batch writes, and how failures and ends of file are reported.
#include <string>

#include "ssl_machinery_fixture.h"

using namespace qvtest;

namespace {

// An open pair on the test's transport.
class MockTlsIoTest : public MockTlsTransportTest {
protected:
    void SetUp() override
    {
        // The base fixture's setup comes first because the pair is built on its base.
        MockTlsTransportTest::SetUp();
        pair = std::make_unique<MockTlsPair>(base, GetParam());
    }
    void TearDown() override
    {
        // The pair holds streams made on base, so it goes before the base fixture's teardown runs.
        pair.reset();
        MockTlsTransportTest::TearDown();
    }
    std::unique_ptr<MockTlsPair> pair;
};

}  // namespace

TEST_P(MockTlsIoTest, retried_write_repeats_its_length_and_loses_no_output_queued_meanwhile)
{
    MockTlsPair &p = *pair;
    p.start(BUFFEREVENT_SSL_OPEN);
    // The client's first write fails with this code. The mock then remembers the length 4 and
    // accepts nothing else until the retry.
    p.client_session.write_failures = {MOCK_WANT_WRITE};
    bufferevent_write(p.client, "aaaa", 4);
    run_for(base, 0.02);
    // The retry comes after more output joined the same chain; it must
    // still offer exactly the 4 bytes of the write that asked for it.
    bufferevent_write(p.client, "bbbbbbbb", 8);
    // 12 bytes are the 4 of the retried write plus the 8 queued after it.
    ASSERT_TRUE(p.run_until([&] { return p.server_log.got.size() >= 12; }));
    EXPECT_EQ(p.server_log.got, "aaaabbbbbbbb");
    ASSERT_GE(p.client_session.write_lengths.size(), 2u);
    EXPECT_EQ(p.client_session.write_lengths[0], 4u);
    // Had the machinery offered all 12 bytes, the mock would have answered MOCK_FATAL, since the
    // length differs from the pending 4, and an event would have been logged on the client.
    EXPECT_EQ(p.client_session.write_lengths[1], 4u);
    EXPECT_TRUE(p.client_log.events.empty());
    // -1 means no write is waiting to be retried; while one is, the field holds its length.
    EXPECT_EQ(record(p.client)->last_write, -1);
    EXPECT_EQ(qvbuffer_get_length(bufferevent_get_output(p.client)), 0u);
}

TEST_P(MockTlsIoTest, write_that_wants_read_waits_for_input_then_completes_and_reading_resumes)
{
    MockTlsPair &p = *pair;
    p.start(BUFFEREVENT_SSL_OPEN);
    p.client_session.write_failures = {MOCK_WANT_READ};
    bufferevent_write(p.client, "data", 4);
    // The mock logs a length before it fails the call, so the log shows that the write was
    // attempted although no byte left.
    ASSERT_TRUE(p.run_until([&] { return !p.client_session.write_lengths.empty(); }));
    bufferevent_ssl_record *c = record(p.client);
    EXPECT_TRUE(c->write_blocked_on_read);
    EXPECT_EQ(c->last_write, 4);
    if (GetParam() == Transport::SOCKET) {
        // Writing waits on reading: only the read event watches.
        EXPECT_FALSE(event_pending(&p.client->qv_write, QV_WRITE, nullptr));
        EXPECT_TRUE(event_pending(&p.client->qv_read, QV_READ, nullptr));
    } else {
        // The filter must let the stream below read, or the input that unblocks the write would
        // never get through.
        EXPECT_FALSE(BEV_UPCAST(p.below[0])->read_suspended & BEV_SUSPEND_FILTER_READ);
    }
    // Time passes without input, so an early retry would show up as data at the server.
    run_for(base, 0.02);
    EXPECT_EQ(p.server_log.got, "");
    // Input arrives: the blocked write goes first, then the read.
    bufferevent_write(p.server, "x", 1);
    ASSERT_TRUE(p.run_until([&] { return p.client_log.got == "x" && p.server_log.got == "data"; }));
    EXPECT_FALSE(c->write_blocked_on_read);
    EXPECT_EQ(c->last_write, -1);
}

TEST_P(MockTlsIoTest, read_that_wants_write_is_finished_by_the_write_side)
{
    MockTlsPair &p = *pair;
    p.start(BUFFEREVENT_SSL_OPEN);
    // The scripted failure is taken before the mock touches the transport, so "ping" stays there
    // unread until the read is tried again.
    p.client_session.read_failures = {MOCK_WANT_WRITE};
    bufferevent_write(p.server, "ping", 4);
    ASSERT_TRUE(p.run_until([&] { return record(p.client)->read_blocked_on_write; }));
    if (GetParam() == Transport::FILTER)
        // A filter's write side runs when output passes through it.
        bufferevent_write(p.client, "pong", 4);
    ASSERT_TRUE(p.run_until([&] { return p.client_log.got == "ping"; }));
    EXPECT_FALSE(record(p.client)->read_blocked_on_write);
    if (GetParam() == Transport::SOCKET) {
        // The first read asked for a full read; the one made only to
        // unblock the library asks for less.
        ASSERT_GE(p.client_session.read_lengths.size(), 2u);
        EXPECT_EQ(p.client_session.read_lengths[0], 4096u);
        EXPECT_EQ(p.client_session.read_lengths[1], 1024u);
    }
}

TEST_P(MockTlsIoTest, batch_write_hands_the_whole_output_over_as_one_extent)
{
    struct Case {
        bool batch;
        std::vector<size_t> lengths;
    };
    // With the chains "abc" and "defgh", per-extent writing makes calls of 3 and 5 bytes, and
    // batch writing makes one call of 8. The received bytes are the same, so only the logged
    // lengths tell the two apart.
    for (const Case &c : {Case{false, {3, 5}}, Case{true, {8}}}) {
        SCOPED_TRACE(c.batch ? "batch" : "per extent");
        // Each case gets its own pair, so its length log starts empty.
        MockTlsPair p(base, GetParam());
        p.start(BUFFEREVENT_SSL_OPEN);
        if (c.batch) {
            EXPECT_EQ(bufferevent_ssl_set_flags(p.client, BUFFEREVENT_SSL_BATCH_WRITE), 0u);
        }
        // Writing is off while the output is built, so the first chain can't leave before the
        // second is queued.
        bufferevent_disable(p.client, QV_WRITE);
        // Two references make two chains.
        qvbuffer *out = bufferevent_get_output(p.client);
        qvbuffer_add_reference(out, "abc", 3, nullptr, nullptr);
        qvbuffer_add_reference(out, "defgh", 5, nullptr, nullptr);
        bufferevent_enable(p.client, QV_WRITE);
        ASSERT_TRUE(p.run_until([&] { return p.server_log.got == "abcdefgh"; }));
        EXPECT_EQ(p.client_session.write_lengths, c.lengths);
    }
}

TEST_P(MockTlsIoTest, partly_taken_write_sends_the_rest_before_any_later_extent)
{
    MockTlsPair &p = *pair;
    p.start(BUFFEREVENT_SSL_OPEN);
    // With a cap of 2, a write of "abc" sends "ab" and leaves "c". Going on to the next extent at
    // that point would put "de" ahead of "c" and break the order checked below.
    p.client_session.write_cap = 2;
    bufferevent_disable(p.client, QV_WRITE);
    qvbuffer *out = bufferevent_get_output(p.client);
    qvbuffer_add_reference(out, "abc", 3, nullptr, nullptr);
    qvbuffer_add_reference(out, "defgh", 5, nullptr, nullptr);
    bufferevent_enable(p.client, QV_WRITE);
    ASSERT_TRUE(p.run_until([&] { return p.server_log.got.size() >= 8; }));
    EXPECT_EQ(p.server_log.got, "abcdefgh");
}

TEST_P(MockTlsIoTest, library_failures_map_to_eof_or_error_with_the_direction)
{
    struct Case {
        const char *name;
        bool in_write;
        int code;
        short what;
        // The code expected from bufferevent_get_ssl_error. It is 0 for a clean close, because the
        // mock's close handler stores a code only for failures.
        uint32_t stored;
    };
    const Case cases[] = {
        {"clean close while reading", false, MOCK_CLOSED, BEV_WHAT_READING | BEV_WHAT_EOF, 0},
        {"failure while reading", false, MOCK_FATAL, BEV_WHAT_READING | BEV_WHAT_ERROR, MOCK_FATAL},
        {"failure while writing", true, MOCK_FATAL, BEV_WHAT_WRITING | BEV_WHAT_ERROR, MOCK_FATAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MockTlsPair p(base, GetParam());
        p.start(BUFFEREVENT_SSL_OPEN);
        // The failure is queued before the traffic that triggers it. Client output makes the
        // client's write fail, while server output gives the client something to read and makes
        // its read fail.
        if (c.in_write) {
            p.client_session.write_failures = {c.code};
            bufferevent_write(p.client, "w", 1);
        } else {
            p.client_session.read_failures = {c.code};
            bufferevent_write(p.server, "r", 1);
        }
        ASSERT_TRUE(p.run_until([&] { return !p.client_log.events.empty(); }));
        // The wait gives a second report time to appear, so the count below shows that one failure
        // yields one event.
        run_for(base, 0.02);
        ASSERT_EQ(p.client_log.events.size(), 1u);
        EXPECT_EQ(p.client_log.events[0].what, c.what);
        EXPECT_EQ(p.client_session.closed_codes, std::vector<int>{c.code});
        EXPECT_EQ(bufferevent_get_ssl_error(p.client), c.stored);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, MockTlsIoTest,
                         testing::Values(Transport::FILTER, Transport::SOCKET), transport_name);

TEST_F(MockTlsTest, underlying_end_of_file_is_eof_only_with_dirty_shutdown_allowed)
{
    for (const bool dirty : {false, true}) {
        SCOPED_TRACE(dirty ? "dirty shutdown allowed" : "dirty shutdown refused");
        MockTlsPair p(base, Transport::FILTER);
        // Only the client end gets a TLS stream. The other end stays a plain stream that the test
        // can free to end the transport.
        p.client = p.make(0, &p.client_session, BUFFEREVENT_SSL_OPEN, BEV_OPT_CLOSE_ON_FREE);
        ASSERT_NE(p.client, nullptr);
        p.client_log.attach(p.client);
        bufferevent_enable(p.client, QV_READ);
        bufferevent_ssl_set_allow_dirty_shutdown(p.client, dirty);
        EXPECT_EQ(bufferevent_ssl_get_allow_dirty_shutdown(p.client), dirty ? 1 : 0);
        // The partner going away is an end of file below the TLS stream.
        bufferevent_free(p.below[1]);
        // The stream is gone, so the pair must not keep pointing at it.
        p.below[1] = nullptr;
        ASSERT_TRUE(p.run_until([&] { return !p.client_log.events.empty(); }));
        // The exact comparison also shows that no direction bit is set: the end comes from the
        // stream below and not from a failed TLS read or write.
        EXPECT_EQ(p.client_log.events[0].what, dirty ? BEV_WHAT_EOF : BEV_WHAT_ERROR);
    }
}

TEST_F(MockTlsTest, filter_opened_keeps_underlying_reading_suspended_until_reading_is_enabled)
{
    MockTlsPair p(base, Transport::FILTER);
    p.client = p.make(0, &p.client_session, BUFFEREVENT_SSL_OPEN, BEV_OPT_CLOSE_ON_FREE);
    ASSERT_NE(p.client, nullptr);
    // read_suspended is a set of bits, one for each reason, so only the filter's own bit is
    // tested.
    const auto filter_read_suspended = [&] {
        return (BEV_UPCAST(p.below[0])->read_suspended & BEV_SUSPEND_FILTER_READ) != 0;
    };
    EXPECT_TRUE(filter_read_suspended());
    bufferevent_enable(p.client, QV_READ);
    EXPECT_FALSE(filter_read_suspended());
    // Stopping reading suspends it again, and stopping writing lifts that:
    // with both directions off the underlying stream reads.
    bufferevent_disable(p.client, QV_READ);
    EXPECT_TRUE(filter_read_suspended());
    bufferevent_disable(p.client, QV_READ | QV_WRITE);
    EXPECT_FALSE(filter_read_suspended());
}

TEST_P(MockTlsTransportTest, renegotiation_steps_the_new_handshake_at_once)
{
    MockTlsPair p(base, GetParam());
    p.start(BUFFEREVENT_SSL_OPEN);
    // The count is compared by difference, so steps taken while the pair started don't matter.
    const int before = p.client_session.handshakes;
    // The role decides who speaks first. As a client the mock sends its 'H' in the first step;
    // with no role it would send nothing and only wait to read.
    p.client_session.role = MockSession::CLIENT;
    EXPECT_EQ(bufferevent_ssl_renegotiate_impl(p.client), 0);
    EXPECT_EQ(record(p.client)->state, BUFFEREVENT_SSL_CONNECTING);
    // Checked before the loop runs again, so the step must have happened inside the renegotiate
    // call itself.
    EXPECT_EQ(p.client_session.handshakes, before + 1);
    // The new hello is on its way without waiting for the peer: the mock
    // peer, being open, reads it as data.
    ASSERT_TRUE(p.run_until([&] { return p.server_log.got == "H"; }));
}

TEST_F(MockTlsTest, renegotiation_refused_by_the_library_or_off_a_tls_stream_fails)
{
    MockTlsPair p(base, Transport::SOCKET);
    p.start(BUFFEREVENT_SSL_OPEN);
    // A negative answer leaves the mock's session established, and the stream must likewise stay
    // open.
    p.client_session.renegotiate_result = -1;
    EXPECT_EQ(bufferevent_ssl_renegotiate_impl(p.client), -1);
    EXPECT_EQ(record(p.client)->state, BUFFEREVENT_SSL_OPEN);
    // These are plain paired streams with no TLS on them, so the call has nothing to renegotiate
    // and must return -1.
    bufferevent *pair[2];
    ASSERT_EQ(bufferevent_pair_new(base, 0, pair), 0);
    EXPECT_EQ(bufferevent_ssl_renegotiate_impl(pair[0]), -1);
    bufferevent_free(pair[0]);
    bufferevent_free(pair[1]);
}
