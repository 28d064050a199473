// Filter streams over socket streams and over pairs: transforming and
// line-holding filters, reading only once enabled, the read high mark,
// flushing, the three ways of freeing, shared locks, and failure sweeps.
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "buffer_test_util.h"
#include "stream_test_util.h"
#include "support/counting_mm.h"
#include "support/log_capture.h"

using qvtest::StreamLog;

namespace {

// ---- Filter functions ---------------------------------------------------------------

// Upper-cases everything it moves, honouring the limit.
enum bufferevent_filter_result upper(qvbuffer *src, qvbuffer *dst, ssize_t limit,
                                     enum bufferevent_flush_mode, void *)
{
    size_t n = qvtest::filter_allowance(src, limit);
    if (n == 0)
        return BEV_FILTER_NEED_MORE;
    std::string s(n, '\0');
    qvbuffer_remove(src, s.data(), n);
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return qvbuffer_add(dst, s.data(), n) == 0 ? BEV_FILTER_OK : BEV_FILTER_ERROR;
}

// Passes whole lines only; a partial line waits for the rest.
enum bufferevent_filter_result whole_lines(qvbuffer *src, qvbuffer *dst, ssize_t,
                                           enum bufferevent_flush_mode, void *)
{
    qvbuffer_ptr end = qvbuffer_search(src, "\n", 1, nullptr);
    if (end.pos < 0)
        return BEV_FILTER_NEED_MORE;
    qvbuffer_remove_buffer(src, dst, static_cast<size_t>(end.pos) + 1);
    return BEV_FILTER_OK;
}

// Holds everything back until flushed; a finished flush adds "END".
enum bufferevent_filter_result until_flushed(qvbuffer *src, qvbuffer *dst, ssize_t,
                                             enum bufferevent_flush_mode mode, void *)
{
    if (mode == BEV_MODE_NORMAL)
        return BEV_FILTER_NEED_MORE;
    qvbuffer_add_buffer(dst, src);
    if (mode == BEV_MODE_FINISHED)
        qvbuffer_add(dst, "END", 3);
    return BEV_FILTER_OK;
}

// Copies what it may take into the destination and drains its source only
// afterwards, as a filter that works on its source in place does: a second
// run started from inside its add would take the same bytes again.
enum bufferevent_filter_result copy_then_drain(qvbuffer *src, qvbuffer *dst, ssize_t limit,
                                               enum bufferevent_flush_mode, void *)
{
    size_t n = qvtest::filter_allowance(src, limit);
    if (n == 0)
        return BEV_FILTER_NEED_MORE;
    std::string s(n, '\0');
    qvbuffer_copyout(src, s.data(), n);
    if (qvbuffer_add(dst, s.data(), n) != 0)
        return BEV_FILTER_ERROR;
    qvbuffer_drain(src, n);
    return BEV_FILTER_OK;
}

std::string upper_of(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// ---- The stream under the filter and the far end ---------------------------------------

// near is what the filter goes on; far is the other end, reading and
// logged. A socket pair with a socket stream at each end, or a stream pair.
struct Ends {
    bufferevent *near = nullptr;
    bufferevent *far = nullptr;
    int near_fd = -1;
    StreamLog far_log;
    Ends(event_base *base, bool pair, int options = 0)
    {
        if (pair) {
            bufferevent *p[2];
            EXPECT_EQ(bufferevent_pair_new(base, options, p), 0);
            near = p[0];
            far = p[1];
        } else {
            int fd[2];
            qvtest::make_socketpair(fd);
            near_fd = fd[0];
            near = bufferevent_socket_new(base, fd[0], BEV_OPT_CLOSE_ON_FREE | options);
            far = bufferevent_socket_new(base, fd[1], BEV_OPT_CLOSE_ON_FREE | options);
        }
        far_log.attach(far);
        bufferevent_enable(far, QV_READ);
    }
    ~Ends()
    {
        if (far)
            bufferevent_free(far);
    }
    // Runs the loop until the far end has read as much as was sent, and
    // compares; bytes sent twice show as a difference.
    testing::AssertionResult far_receives(event_base *base, const std::string &sent)
    {
        if (!qvtest::run_until(base, [&] { return far_log.got.size() >= sent.size(); }))
            return testing::AssertionFailure() << "only " << far_log.got.size() << " bytes came";
        return qvtest::same_bytes(far_log.got, sent);
    }
};

bufferevent *filter_on(bufferevent *under, bufferevent_filter_cb in = nullptr,
                       bufferevent_filter_cb out = nullptr, int options = BEV_OPT_CLOSE_ON_FREE)
{
    return bufferevent_filter_new(under, in, out, options, nullptr, nullptr);
}

// The program's side of a filter: logged and reading.
void read_into(StreamLog &log, bufferevent *f)
{
    log.attach(f);
    bufferevent_enable(f, QV_READ);
}

class FilterTest : public testing::TestWithParam<std::tuple<qvtest::LoopBackend, bool>> {
protected:
    void SetUp() override
    {
        base = qvtest::new_base_on(std::get<0>(GetParam()));
        ASSERT_NE(base, nullptr);
    }
    void TearDown() override { event_base_free(base); }
    bool over_pair() const { return std::get<1>(GetParam()); }
    event_base *base = nullptr;
};

std::string filter_param_name(
    const testing::TestParamInfo<std::tuple<qvtest::LoopBackend, bool>> &info)
{
    testing::TestParamInfo<qvtest::LoopBackend> backend(std::get<0>(info.param), info.index);
    return qvtest::backend_param_name(backend) + (std::get<1>(info.param) ? "_pair" : "_socket");
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Backends, FilterTest,
                         testing::Combine(testing::ValuesIn(qvtest::kLoopBackends),
                                          testing::Bool()),
                         filter_param_name);

TEST_P(FilterTest, TransformsBothWaysWithTheDataIntact)
{
    Ends ends(base, over_pair());
    bufferevent *f = filter_on(ends.near, upper, upper);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(bufferevent_get_underlying(f), ends.near);
    StreamLog log;
    read_into(log, f);
    const std::string down = qvtest::pattern(1 << 20, 1), up = qvtest::pattern(1 << 20, 2);
    ASSERT_EQ(bufferevent_write(f, down.data(), down.size()), 0);
    ASSERT_EQ(bufferevent_write(ends.far, up.data(), up.size()), 0);
    ASSERT_TRUE(qvtest::run_until(base, [&] {
        return ends.far_log.got.size() == down.size() && log.got.size() == up.size();
    }));
    EXPECT_TRUE(qvtest::same_bytes(ends.far_log.got, upper_of(down)));
    EXPECT_TRUE(qvtest::same_bytes(log.got, upper_of(up)));
    bufferevent_free(f);
}

TEST_P(FilterTest, NullFiltersPassBytesUnchanged)
{
    Ends ends(base, over_pair());
    bufferevent *f = filter_on(ends.near);
    StreamLog log;
    read_into(log, f);
    ASSERT_EQ(bufferevent_write(f, "as is", 5), 0);
    ASSERT_EQ(bufferevent_write(ends.far, "back", 4), 0);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return ends.far_log.got == "as is" && log.got == "back"; }));
    bufferevent_free(f);
}

TEST_P(FilterTest, AnInputFilterMayHoldBytesUntilALineIsWhole)
{
    Ends ends(base, over_pair());
    bufferevent *f = filter_on(ends.near, whole_lines);
    StreamLog log;
    read_into(log, f);
    bufferevent_write(ends.far, "ab", 2);
    qvtest::run_for(base, 0.03);
    EXPECT_EQ(log.got, "");
    bufferevent_write(ends.far, "c\nde", 4);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return log.got == "abc\n"; }));
    bufferevent_write(ends.far, "f\n", 2);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return log.got == "abc\ndef\n"; }));
    bufferevent_free(f);
}

TEST_P(FilterTest, TheUnderlyingStreamReadsOnlyWhileTheFilterDoes)
{
    Ends ends(base, over_pair());
    bufferevent *f = filter_on(ends.near);
    StreamLog log;
    log.attach(f);
    EXPECT_EQ(BEV_UPCAST(ends.near)->read_suspended, BEV_SUSPEND_FILTER_READ);
    bufferevent_write(ends.far, "one", 3);
    qvtest::run_for(base, 0.03);
    EXPECT_EQ(log.reads, 0);
    EXPECT_EQ(qvbuffer_get_length(bufferevent_get_input(ends.near)), 0u);
    bufferevent_enable(f, QV_READ);
    EXPECT_EQ(BEV_UPCAST(ends.near)->read_suspended, 0);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return log.got == "one"; }));
    bufferevent_disable(f, QV_READ);
    EXPECT_EQ(BEV_UPCAST(ends.near)->read_suspended, BEV_SUSPEND_FILTER_READ);
    bufferevent_free(f);
}

// Bytes the underlying stream read before the filter was reading must come
// up once it is, even though the peer sends nothing more.
TEST_P(FilterTest, EnablingReadingTakesWhatAlreadyWaitsBelow)
{
    Ends ends(base, over_pair());
    bufferevent_enable(ends.near, QV_READ);
    bufferevent_write(ends.far, "early", 5);
    ASSERT_TRUE(qvtest::run_until(
        base, [&] { return qvbuffer_get_length(bufferevent_get_input(ends.near)) == 5; }));
    bufferevent *f = filter_on(ends.near, upper);
    StreamLog log;
    bool inside_enable = false;
    log.on_read_extra = [&](StreamLog &) { EXPECT_FALSE(inside_enable); };
    log.attach(f);
    inside_enable = true;
    bufferevent_enable(f, QV_READ);
    inside_enable = false;
    ASSERT_TRUE(qvtest::run_until(base, [&] { return log.got == "EARLY"; }));
    bufferevent_free(f);
}

TEST_P(FilterTest, TheReadHighMarkKeepsTheRestBelowUntilDrained)
{
    Ends ends(base, over_pair());
    bufferevent *f = filter_on(ends.near);
    StreamLog log;
    log.attach(f);
    bufferevent_setcb(f, nullptr, nullptr, StreamLog::on_event, &log);
    bufferevent_setwatermark(f, QV_READ, 0, 100);
    bufferevent_enable(f, QV_READ);
    const std::string data = qvtest::pattern(1000, 4);
    bufferevent_write(ends.far, data.data(), data.size());
    qvbuffer *in = bufferevent_get_input(f);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return qvbuffer_get_length(in) == 100; }));
    qvtest::run_for(base, 0.03);
    EXPECT_EQ(qvbuffer_get_length(in), 100u);
    std::string got;
    ASSERT_TRUE(qvtest::run_until(base, [&] {
        char buf[37];
        got.append(buf, bufferevent_read(f, buf, sizeof(buf)));
        EXPECT_LE(qvbuffer_get_length(in), 100u);
        return got.size() == data.size();
    }));
    EXPECT_EQ(got, data);
    bufferevent_free(f);
}

// Each add below the read high mark runs the mark's callback, which enables
// reading again while the input filter is still at work; that must not run
// the filter again before it has drained what it copied.
TEST_P(FilterTest, AFilterDrainingAfterItsAddEchoesAMegabyteIntactUnderAReadHighMark)
{
    Ends ends(base, over_pair());
    bufferevent *f = filter_on(ends.near, copy_then_drain, copy_then_drain);
    // Not a divisor of what arrives below at once, so some adds stay under
    // the mark.
    bufferevent_setwatermark(f, QV_READ, 0, 5000);
    StreamLog log;
    log.drain = false;
    log.on_read_extra = [](StreamLog &l) {
        bufferevent_write_buffer(l.bev, bufferevent_get_input(l.bev));
    };
    read_into(log, f);
    const std::string sent = qvtest::pattern(1 << 20, 9);
    bufferevent_write(ends.far, sent.data(), sent.size());
    EXPECT_TRUE(ends.far_receives(base, sent));
    bufferevent_free(f);
}

// The output filter's add passes through the filter below at once, whose
// write callback (this filter's, the output below having drained) asks for
// more output while the output filter has not drained its source yet.
TEST_P(FilterTest, AnOutputFilterDrainingAfterItsAddSendsAMegabyteIntactThroughAFilterBelow)
{
    Ends ends(base, over_pair());
    bufferevent *below = filter_on(ends.near);
    bufferevent *f = filter_on(below, nullptr, copy_then_drain);
    const std::string sent = qvtest::pattern(1 << 20, 10);
    bufferevent_write(f, sent.data(), sent.size());
    EXPECT_TRUE(ends.far_receives(base, sent));
    bufferevent_free(f);
}

TEST_P(FilterTest, AWriteCallbackMayAddOutputInTheSameRun)
{
    Ends ends(base, over_pair());
    bufferevent *f = filter_on(ends.near, nullptr, upper);
    StreamLog log;
    log.on_write_extra = [](StreamLog &l) {
        if (l.writes < 5)
            bufferevent_write(l.bev, "x", 1);
    };
    log.attach(f);
    bufferevent_write(f, "x", 1);
    EXPECT_EQ(log.writes, 5);  // all within the write call, as output drained
    ASSERT_TRUE(qvtest::run_until(base, [&] { return ends.far_log.got == "XXXXX"; }));
    bufferevent_free(f);
}

TEST_P(FilterTest, FlushingPushesHeldBytesAndFinishedAddsTheEnd)
{
    Ends ends(base, over_pair());
    bufferevent *f = filter_on(ends.near, nullptr, until_flushed);
    bufferevent_write(f, "held", 4);
    qvtest::run_for(base, 0.03);
    EXPECT_EQ(ends.far_log.got, "");
    EXPECT_EQ(bufferevent_flush(f, QV_WRITE, BEV_MODE_NORMAL), 0);
    EXPECT_EQ(bufferevent_flush(f, QV_WRITE, BEV_MODE_FLUSH), 1);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return ends.far_log.got == "held"; }));
    bufferevent_write(f, "last", 4);
    EXPECT_EQ(bufferevent_flush(f, QV_WRITE, BEV_MODE_FINISHED), 1);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return ends.far_log.got == "heldlastEND"; }));
    if (over_pair()) {
        // The pair below passes the finished flush on as an end of file.
        ASSERT_TRUE(qvtest::run_until(base, [&] { return !ends.far_log.events.empty(); }));
        EXPECT_EQ(ends.far_log.events[0].what, BEV_WHAT_READING | BEV_WHAT_EOF);
    }
    bufferevent_free(f);
}

TEST_P(FilterTest, UnderlyingEventsReachTheFilter)
{
    Ends ends(base, over_pair());
    bufferevent *f = filter_on(ends.near);
    StreamLog log;
    read_into(log, f);
    bufferevent_free(ends.far);
    ends.far = nullptr;
    ASSERT_TRUE(qvtest::run_until(base, [&] { return !log.events.empty(); }));
    EXPECT_EQ(log.events[0].what, BEV_WHAT_READING | BEV_WHAT_EOF);
    bufferevent_free(f);
}

TEST_P(FilterTest, FreeingWithCloseOnFreeTakesTheUnderlyingStreamAlong)
{
    Ends ends(base, over_pair());
    bool context_freed = false;
    bufferevent *f = bufferevent_filter_new(
        ends.near, nullptr, nullptr, BEV_OPT_CLOSE_ON_FREE,
        [](void *ctx) { *static_cast<bool *>(ctx) = true; }, &context_freed);
    bufferevent_free(f);
    event_base_loop(base, QVLOOP_NONBLOCK);
    EXPECT_TRUE(context_freed);
    // The far end hears its peer go.
    ASSERT_TRUE(qvtest::run_until(base, [&] { return !ends.far_log.events.empty(); }));
    EXPECT_EQ(ends.far_log.events[0].what, BEV_WHAT_READING | BEV_WHAT_EOF);
}

TEST_P(FilterTest, FreeingTheFilterInsideItsCallbacksIsSafe)
{
    for (bool in_event : {false, true}) {
        Ends ends(base, over_pair());
        bufferevent *f = filter_on(ends.near, whole_lines);
        StreamLog log;
        bool freed = false;
        auto free_it = qvtest::free_once(&freed);
        if (in_event)
            log.on_event_extra = [&](StreamLog &l, short) { free_it(l); };
        else
            log.on_read_extra = free_it;
        read_into(log, f);
        // Two lines in one read: the filter goes on after the first
        // callback freed it.
        bufferevent_write(ends.far, "one\ntwo\n", 8);
        if (in_event) {
            bufferevent_free(ends.far);
            ends.far = nullptr;
        }
        ASSERT_TRUE(qvtest::run_until(base, [&] { return freed; }));
        event_base_loop(base, QVLOOP_NONBLOCK);
    }
}

// The read callback frees the filter and leaves the input at the high
// mark, so the run that called it goes on to the watermark check. That
// must not drop the filter's last reference a second time.
TEST_P(FilterTest, FreeingTheFilterInsideAReadCallbackAtTheHighMarkIsSafe)
{
    for (int options : {0, BEV_OPT_CLOSE_ON_FREE}) {
        Ends ends(base, over_pair());
        bufferevent *f = filter_on(ends.near, nullptr, nullptr, options);
        StreamLog log;
        log.drain = false;
        bool freed = false;
        log.on_read_extra = qvtest::free_once(&freed);
        read_into(log, f);
        bufferevent_setwatermark(f, QV_READ, 0, 4);
        bufferevent_write(ends.far, "abcdefgh", 8);
        ASSERT_TRUE(qvtest::run_until(base, [&] { return freed; }));
        event_base_loop(base, QVLOOP_NONBLOCK);
        EXPECT_EQ(log.reads, 1);
        if (!options) {
            // Given back whole: one reference, no callbacks, reading again.
            EXPECT_EQ(BEV_UPCAST(ends.near)->refcnt, 1);
            EXPECT_EQ(ends.near->readcb, nullptr);
            EXPECT_EQ(BEV_UPCAST(ends.near)->read_suspended, 0);
            bufferevent_free(ends.near);
        }
    }
}

// The write callback runs when the stream below drained and frees the
// filter; the run that called it goes on to re-arm the write timer, which
// must not outlive the filter.
TEST_P(FilterTest, FreeingTheFilterInsideAWriteCallbackFromBelowIsSafe)
{
    Ends ends(base, over_pair());
    bufferevent *f = filter_on(ends.near);
    StreamLog log;
    bool freed = false;
    log.on_write_extra = qvtest::free_once(&freed);
    log.attach(f);
    const timeval tv = {0, 20000};
    bufferevent_set_timeouts(f, nullptr, &tv);
    // The stream below takes 4 bytes at a time, so the rest waits in the
    // filter until it drains.
    bufferevent_setwatermark(ends.near, QV_WRITE, 0, 4);
    ASSERT_EQ(bufferevent_write(f, "abcdefgh", 8), 0);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return freed; }));
    qvtest::run_for(base, 0.05);
}

TEST_P(FilterTest, FreeingWithoutCloseOnFreeGivesTheStreamBack)
{
    Ends ends(base, over_pair());
    bufferevent *f = filter_on(ends.near, nullptr, nullptr, 0);
    bufferevent_free(f);
    event_base_loop(base, QVLOOP_NONBLOCK);
    EXPECT_EQ(BEV_UPCAST(ends.near)->refcnt, 1);
    EXPECT_EQ(BEV_UPCAST(ends.near)->read_suspended, 0);
    bufferevent_data_cb readcb;
    bufferevent_getcb(ends.near, &readcb, nullptr, nullptr, nullptr);
    EXPECT_EQ(readcb, nullptr);
    StreamLog log;
    log.attach(ends.near);
    bufferevent_write(ends.far, "mine", 4);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return log.got == "mine"; }));
    bufferevent_free(ends.near);
}

TEST_P(FilterTest, CloseOnFreeOverAFreedStreamWarnsAndStillReleasesIt)
{
    Ends ends(base, over_pair());
    bufferevent *f = filter_on(ends.near);
    bufferevent_free(ends.near);  // only the filter's reference is left
    qvtest::LogCapture logs;
    bufferevent_free(f);
    EXPECT_TRUE(logs.contains(QV_LOG_WARN,
                              "BEV_OPT_CLOSE_ON_FREE set on an bufferevent with too few references"));
    ASSERT_TRUE(qvtest::run_until(base, [&] { return !ends.far_log.events.empty(); }));
    EXPECT_EQ(ends.far_log.events[0].what, BEV_WHAT_READING | BEV_WHAT_EOF);
}

TEST_P(FilterTest, ControlOperationsReachTheUnderlyingStream)
{
    Ends ends(base, over_pair());
    bufferevent *f = filter_on(ends.near);
    EXPECT_EQ(bufferevent_getfd(f), ends.near_fd);
    EXPECT_EQ(bufferevent_priority_set(f, 0), -1);
    bufferevent_free(f);
}

// With locks, the filter and the stream below share one lock whichever of
// them asked for it, and it is freed once, after both are gone.
TEST_P(FilterTest, LockedFiltersShareOneLockWithTheStreamBelow)
{
    qvtest::PthreadLocks locks;
    const int before = qvtest::PthreadLocks::live();
    for (int under_options : {0, BEV_OPT_WITH_LOCK}) {
        for (int filter_options : {0, BEV_OPT_WITH_LOCK}) {
            if (!under_options && !filter_options)
                continue;
            SCOPED_TRACE(std::to_string(under_options) + "/" + std::to_string(filter_options));
            {
                Ends ends(base, over_pair(), under_options);
                bufferevent *f = bufferevent_filter_new(ends.near, upper, nullptr,
                                                        BEV_OPT_CLOSE_ON_FREE | filter_options,
                                                        nullptr, nullptr);
                ASSERT_NE(f, nullptr);
                EXPECT_NE(BEV_UPCAST(f)->lock, nullptr);
                EXPECT_EQ(BEV_UPCAST(f)->lock, BEV_UPCAST(ends.near)->lock);
                EXPECT_EQ(bufferevent_get_input(f)->lock, BEV_UPCAST(f)->lock);
                StreamLog log;
                read_into(log, f);
                bufferevent_write(ends.far, "locked", 6);
                ASSERT_TRUE(qvtest::run_until(base, [&] { return log.got == "LOCKED"; }));
                bufferevent_free(f);
            }
            event_base_loop(base, QVLOOP_NONBLOCK);
            EXPECT_EQ(qvtest::PthreadLocks::live(), before);
        }
    }
}

TEST_P(FilterTest, ReadTimeoutOfAFilterThatGetsNothing)
{
    Ends ends(base, over_pair());
    bufferevent *f = filter_on(ends.near);
    const timeval tv = {0, 30000};
    ASSERT_EQ(bufferevent_set_timeouts(f, &tv, nullptr), 0);
    StreamLog log;
    read_into(log, f);
    ASSERT_TRUE(qvtest::run_until(base, [&] { return !log.events.empty(); }));
    EXPECT_EQ(log.events[0].what, BEV_WHAT_READING | BEV_WHAT_TIMEOUT);
    EXPECT_FALSE(bufferevent_get_enabled(f) & QV_READ);
    bufferevent_free(f);
}

// A lock made for the top of a stack reaches every stream below, and the
// lowest, which outlives the others, frees it.
TEST_P(FilterTest, StackedFiltersShareOneLockThatTheLowestFrees)
{
    qvtest::PthreadLocks locks;
    const int before = qvtest::PthreadLocks::live();
    {
        Ends ends(base, over_pair());
        bufferevent *middle = filter_on(ends.near, upper);
        bufferevent *top = filter_on(middle, whole_lines, nullptr,
                                     BEV_OPT_CLOSE_ON_FREE | BEV_OPT_WITH_LOCK);
        ASSERT_NE(top, nullptr);
        EXPECT_EQ(BEV_UPCAST(middle)->lock, BEV_UPCAST(top)->lock);
        EXPECT_EQ(BEV_UPCAST(ends.near)->lock, BEV_UPCAST(top)->lock);
        EXPECT_TRUE(BEV_UPCAST(ends.near)->own_lock);
        EXPECT_FALSE(BEV_UPCAST(top)->own_lock);
        StreamLog log;
        read_into(log, top);
        bufferevent_write(ends.far, "up\nst", 6);
        ASSERT_TRUE(qvtest::run_until(base, [&] { return log.got == "UP\n"; }));
        bufferevent_free(top);
    }
    event_base_loop(base, QVLOOP_NONBLOCK);
    EXPECT_EQ(qvtest::PthreadLocks::live(), before);
}

TEST(FilterOutOfMemory, CreationLeavesTheUnderlyingStreamAsItWas)
{
    qvtest::LogCapture quiet;
    const size_t failed = qvtest::CountingMemory::sweep([](qvtest::CountingMemory &mm) {
        event_base *base = event_base_new();
        if (base) {
            bufferevent *p[2];
            if (bufferevent_pair_new(base, 0, p) == 0) {
                StreamLog log;
                log.attach(p[0]);
                bufferevent *f = filter_on(p[0], upper, upper);
                if (f) {
                    bufferevent_write(f, "abc", 3);
                    bufferevent_free(f);
                } else {
                    bufferevent_data_cb readcb;
                    bufferevent_getcb(p[0], &readcb, nullptr, nullptr, nullptr);
                    EXPECT_EQ(readcb, StreamLog::on_read);
                    EXPECT_EQ(BEV_UPCAST(p[0])->refcnt, 1);
                    bufferevent_free(p[0]);
                }
                event_base_loop(base, QVLOOP_NONBLOCK);
                bufferevent_free(p[1]);
            }
            event_base_free(base);
        }
        EXPECT_EQ(mm.live_blocks(), 0u);
    });
    EXPECT_GT(failed, 5u);
}
