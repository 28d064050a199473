// Stream pairs: bytes spliced inside the write call, echoes of several
// MiB, the reader's high mark, enabling, flushing, freeing one side,
// timeouts, the shared lock, and failure sweeps.
#include "buffer_test_util.h"
#include "stream_test_util.h"
#include "support/counting_mm.h"

using qvtest::StreamLog;

namespace {

// Joins two streams in memory and checks when bytes cross, what holds them back and what each end
// is told. A write lands in the partner's input within the call if the writer has writing on and
// the reader is reading below its high mark. Otherwise the bytes wait in the writer's output until
// enabling, draining or a finished flush moves them. Callbacks come from the loop, so tests run it
// before reading the logs. Pair frees the ends still set when it goes, so a test that frees one
// must null its pointer.
struct Pair {
    bufferevent *a = nullptr;
    bufferevent *b = nullptr;
    StreamLog la, lb;
    Pair(event_base *base, int options = 0)
    {
        bufferevent *p[2];
        EXPECT_EQ(bufferevent_pair_new(base, options, p), 0);
        a = p[0];
        b = p[1];
        la.attach(a);
        lb.attach(b);
    }
    ~Pair()
    {
        if (a)
            bufferevent_free(a);
        if (b)
            bufferevent_free(b);
    }
    // Counts bytes that have crossed but are not yet read. Until the loop runs, no callback can
    // drain them, so the figure is exact after a write.
    size_t in_b() const { return qvbuffer_get_length(bufferevent_get_input(b)); }
};

}  // namespace

TEST_P(StreamTest, PairWriteSplicesBeforeReturningAndCallsBackFromTheLoop)
{
    Pair p(base);
    p.lb.drain = false;
    bufferevent_enable(p.b, QV_READ);
    ASSERT_EQ(bufferevent_write(p.a, "spliced", 7), 0);
    EXPECT_EQ(p.in_b(), 7u);
    // The bytes are already across, yet both callbacks wait for the loop, so a caller is not
    // re-entered from its own write.
    EXPECT_EQ(p.lb.reads, 0);
    EXPECT_EQ(p.la.writes, 0);
    event_base_loop(base, QVLOOP_NONBLOCK);
    EXPECT_EQ(p.lb.reads, 1);
    EXPECT_EQ(p.la.writes, 1);
    EXPECT_EQ(bufferevent_pair_get_partner(p.a), p.b);
    EXPECT_EQ(bufferevent_pair_get_partner(p.b), p.a);
    // A pair has no descriptor and nothing underneath, so setting a descriptor or a priority is
    // refused.
    EXPECT_EQ(bufferevent_getfd(p.a), -1);
    EXPECT_EQ(bufferevent_setfd(p.a, 0), -1);
    EXPECT_EQ(bufferevent_get_underlying(p.a), nullptr);
    EXPECT_EQ(bufferevent_priority_set(p.a, 0), -1);
}

TEST_P(StreamTest, PairEchoesSeveralMebibytes)
{
    Pair p(base);
    // The log must leave the input alone, because the hook below moves that same buffer into the
    // output as the echo.
    p.lb.drain = false;
    p.lb.on_read_extra = [](StreamLog &l) {
        bufferevent_write_buffer(l.bev, bufferevent_get_input(l.bev));
    };
    bufferevent_enable(p.a, QV_READ);
    bufferevent_enable(p.b, QV_READ);
    const size_t total = 4 << 20;
    const std::string data = qvtest::pattern(total, 11);
    size_t sent = 0;
    p.la.on_write_extra = [&](StreamLog &) {
        // The 4194304 bytes go out as 41 pieces of 100000 and a last one of 94304. After that n is
        // 0, nothing is written and the chain of write callbacks ends.
        const size_t n = std::min<size_t>(100000, total - sent);
        if (n) {
            bufferevent_write(p.a, data.data() + sent, n);
            sent += n;
        }
    };
    bufferevent_setwatermark(p.b, QV_READ, 0, 65536);  // the echo works in pieces
    // The first piece is sent by hand. Later ones follow from the write callback once earlier
    // output has gone.
    p.la.on_write_extra(p.la);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return p.la.got.size() == total; }, 60));
    EXPECT_TRUE(qvtest::same_bytes(p.la.got, data));
}

TEST_P(StreamTest, PairStopsAtTheReadersHighMarkAndResumesAsItDrains)
{
    Pair p(base);
    // Without a read callback nothing but the test's own reads drains b, which keeps the counts
    // below predictable.
    bufferevent_setcb(p.b, nullptr, nullptr, StreamLog::on_event, &p.lb);
    bufferevent_setwatermark(p.b, QV_READ, 0, 10);
    bufferevent_enable(p.b, QV_READ);
    ASSERT_EQ(bufferevent_write(p.a, "0123456789abcdefghij", 20), 0);
    EXPECT_EQ(p.in_b(), 10u);
    EXPECT_EQ(qvbuffer_get_length(bufferevent_get_output(p.a)), 10u);
    char buf[4];
    // Taking 4 of the 10 leaves 6, which is under the mark, so 4 more cross within this call and a
    // keeps 6.
    EXPECT_EQ(bufferevent_read(p.b, buf, 4), 4u);
    EXPECT_EQ(p.in_b(), 10u);  // draining below the mark brought more
    std::string got(buf, 4);
    char rest[32];
    // The read fills rest while the arguments are evaluated, before append copies from it. It
    // takes the 10 bytes held, which lets the last 6 cross for the second read: 4 + 10 + 6 = 20.
    got.append(rest, bufferevent_read(p.b, rest, sizeof(rest)));
    got.append(rest, bufferevent_read(p.b, rest, sizeof(rest)));
    EXPECT_EQ(got, "0123456789abcdefghij");
}

TEST_P(StreamTest, PairTransfersOnlyWhileTheReaderReads)
{
    Pair p(base);
    bufferevent_write(p.a, "wait", 4);
    EXPECT_EQ(p.in_b(), 0u);
    // Enabling is itself a trigger: the waiting output crosses within the call, with no new write
    // and no loop pass.
    bufferevent_enable(p.b, QV_READ);
    EXPECT_EQ(p.in_b(), 4u);
    bufferevent_disable(p.b, QV_READ);
    bufferevent_write(p.a, "more", 4);
    EXPECT_EQ(p.in_b(), 4u);
    bufferevent_enable(p.b, QV_READ);
    EXPECT_EQ(p.in_b(), 8u);
    // Nor while the writer has writing off.
    bufferevent_disable(p.a, QV_WRITE);
    bufferevent_write(p.a, "held", 4);
    EXPECT_EQ(p.in_b(), 8u);
    bufferevent_enable(p.a, QV_WRITE);
    EXPECT_EQ(p.in_b(), 12u);
}

TEST_P(StreamTest, PairFinishedFlushMovesEverythingAndEndsThePartnersReading)
{
    Pair p(base);
    p.lb.drain = false;
    bufferevent_setwatermark(p.b, QV_READ, 0, 5);
    bufferevent_enable(p.b, QV_READ);
    bufferevent_write(p.a, "123", 3);  // below the mark: it goes at once
    // Reading goes off so that the next 12 bytes stay in a's output and the two flush modes can be
    // told apart.
    bufferevent_disable(p.b, QV_READ);
    bufferevent_write(p.a, "456789abcdef", 12);
    EXPECT_EQ(bufferevent_flush(p.a, QV_WRITE, BEV_MODE_NORMAL), 0);
    // A normal flush still respects the disabled reader, so only the first 3 bytes are there.
    EXPECT_EQ(p.in_b(), 3u);
    EXPECT_EQ(bufferevent_flush(p.a, QV_WRITE, BEV_MODE_FINISHED), 0);
    // A finished flush overrides both the disabled reading and the mark of 5: 3 + 12 = 15.
    EXPECT_EQ(p.in_b(), 15u);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return !p.lb.events.empty(); }));
    // The direction is seen from the partner: a finished its writing, so b's reading ends.
    EXPECT_EQ(p.lb.events[0].what, BEV_WHAT_READING | BEV_WHAT_EOF);
    // Both directions at once report both bits.
    bufferevent_flush(p.b, QV_READ | QV_WRITE, BEV_MODE_FINISHED);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return !p.la.events.empty(); }));
    EXPECT_EQ(p.la.events[0].what, BEV_WHAT_READING | BEV_WHAT_WRITING | BEV_WHAT_EOF);
}

TEST_P(StreamTest, PairSurvivorHearsThePartnerGoAndWorksOn)
{
    Pair p(base);
    bufferevent_enable(p.a, QV_READ);
    bufferevent_free(p.b);
    // Keeps the destructor of Pair from freeing b a second time.
    p.b = nullptr;
    EXPECT_EQ(bufferevent_pair_get_partner(p.a), nullptr);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return !p.la.events.empty(); }));
    EXPECT_EQ(p.la.events[0].what, BEV_WHAT_READING | BEV_WHAT_EOF);
    // The write succeeds but has nowhere to go, so its bytes stay in the output. Only a flush
    // reports the missing partner.
    EXPECT_EQ(bufferevent_write(p.a, "kept", 4), 0);
    EXPECT_EQ(qvbuffer_get_length(bufferevent_get_output(p.a)), 4u);
    EXPECT_EQ(bufferevent_flush(p.a, QV_WRITE, BEV_MODE_FLUSH), -1);
}

// A transfer that drains the writer's output ends its write timer: the
// write did not time out.
TEST_P(StreamTest, PairWriteTimeoutStopsOnceTheOutputHasGone)
{
    Pair p(base);
    const timeval tv = {0, 60000};
    bufferevent_write(p.a, "slow", 4);
    // b is not reading yet, so "slow" is stuck in the output and the 60 ms write timer has
    // something to time.
    bufferevent_set_timeouts(p.a, nullptr, &tv);
    qvtest::run_for(base, 0.02);
    bufferevent_enable(p.b, QV_READ);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return p.lb.got == "slow"; }));
    // With the 20 ms before, this wait goes well past the 60 ms, so a timer left running would
    // have reported by now.
    qvtest::run_for(base, 0.1);
    EXPECT_TRUE(p.la.events.empty());

    // Output that cannot go does time out.
    bufferevent_disable(p.b, QV_READ);
    bufferevent_write(p.a, "stuck", 5);
    bufferevent_set_timeouts(p.a, nullptr, &tv);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return !p.la.events.empty(); }));
    EXPECT_EQ(p.la.events[0].what, BEV_WHAT_WRITING | BEV_WHAT_TIMEOUT);
}

TEST_P(StreamTest, PairReadTimeoutWithoutData)
{
    Pair p(base);
    const timeval tv = {0, 30000};
    bufferevent_set_timeouts(p.b, &tv, nullptr);
    bufferevent_enable(p.b, QV_READ);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return !p.lb.events.empty(); }));
    EXPECT_EQ(p.lb.events[0].what, BEV_WHAT_READING | BEV_WHAT_TIMEOUT);
}

// The shared lock lives while either element does, whichever goes first
// and however long the other is kept.
TEST_P(StreamTest, PairSharesOneLockFreedWhenBothAreGone)
{
    qvtest::PthreadLocks locks;
    const int before = qvtest::PthreadLocks::live();
    for (bool first_goes_first : {true, false}) {
        {
            Pair p(base, BEV_OPT_WITH_LOCK);
            ASSERT_NE(BEV_UPCAST(p.a)->lock, nullptr);
            EXPECT_EQ(BEV_UPCAST(p.a)->lock, BEV_UPCAST(p.b)->lock);
            // One more than before, not two: both elements use the same lock.
            EXPECT_EQ(qvtest::PthreadLocks::live(), before + 1);
            bufferevent_enable(p.b, QV_READ);
            bufferevent_write(p.a, "shared", 6);
            ASSERT_TRUE(qvtest::run_until(base, [&] { return p.lb.got == "shared"; }));
            // These are references to Pair's own pointers, so nulling gone also tells the
            // destructor which end is already freed.
            bufferevent *&gone = first_goes_first ? p.a : p.b;
            bufferevent *&kept = first_goes_first ? p.b : p.a;
            // The extra reference is given back before the scope ends, leaving the destructor one
            // to drop.
            bufferevent_incref(kept);
            bufferevent_free(gone);
            gone = nullptr;
            event_base_loop(base, QVLOOP_NONBLOCK);
            // The survivor still locks and works.
            EXPECT_EQ(bufferevent_write(kept, "x", 1), 0);
            bufferevent_decref(kept);
        }
        // Pair's scope has closed, but the last finalizer still needs this pass before the lock is
        // freed and can be counted.
        event_base_loop(base, QVLOOP_NONBLOCK);
        EXPECT_EQ(qvtest::PthreadLocks::live(), before);
    }
}

TEST(PairOutOfMemory, CreationAndExchangeLeakNothing)
{
    const size_t failed = qvtest::CountingMemory::sweep([](qvtest::CountingMemory &mm) {
        event_base *base = event_base_new();
        if (base) {
            bufferevent *p[2] = {nullptr, nullptr};
            if (bufferevent_pair_new(base, 0, p) == 0) {
                bufferevent_enable(p[1], QV_READ);
                bufferevent_write(p[0], "ping", 4);
                event_base_loop(base, QVLOOP_NONBLOCK);
                bufferevent_free(p[0]);
                bufferevent_free(p[1]);
            } else {
                // Creation may fail only when a failure was injected, so a refusal for another
                // reason is caught.
                EXPECT_TRUE(mm.injected());
            }
            // The frees above are not followed by a loop pass, so both elements must be finished
            // here for the count to reach zero.
            event_base_free(base);
        }
        EXPECT_EQ(mm.live_blocks(), 0u);
    });
    EXPECT_GT(failed, 5u);
}
