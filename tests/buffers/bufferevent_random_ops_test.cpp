// Fixed-seed runs of random stream operations over pairs, filters on pairs
// (on one or both ends) and socket streams on a socket pair: writes,
// enabling and disabling, watermarks, flushes, triggers and loop passes,
// with callbacks that read random amounts and sometimes free their stream.
// What arrives must always be a prefix of what was written, and all of it
// once the marks are lifted; under ASan a stream touched after its release
// shows up here.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>

#include "buffer_test_util.h"
#include "stream_test_util.h"

namespace {

// Puts randomly built streams through random operations and compares the bytes that came out with
// those put in. A round runs build, run_steps, drain_everything if neither end has been freed, and
// release, in that order. The callbacks gather arrivals in their End and may free its stream,
// setting the flag that the later stages consult, while run_steps records accepted writes in
// `sent`. The random choices come from one generator, so adding or removing a draw changes what a
// seed replays.
enum class Kind { Pair, FilterOnPair, FiltersOnBothEnds, Sockets };

// Seeded once for a test, not for each round: to replay round 40 of a seed, the rounds before it
// have to run too.
std::mt19937 g_rng;

// Draws from 0 to n - 1, so n must be at least 1; rnd(20) == 0 holds about one time in twenty.
int rnd(int n)
{
    return std::uniform_int_distribution<int>(0, n - 1)(g_rng);
}

// One end as the program sees it.
struct End {
    bufferevent *bev = nullptr;
    std::string got;
    bool freed = false;
    bool may_free = false;  // its callbacks free it now and then
};

// Takes at most 1 to 4096 bytes and may leave the rest in the input, so that later steps meet a
// partly filled buffer. The bytes are saved before the stream may be freed.
void read_some(bufferevent *bev, void *arg)
{
    auto *end = static_cast<End *>(arg);
    char buf[4096];
    end->got.append(buf, bufferevent_read(bev, buf, 1 + rnd(sizeof(buf))));
    if (end->may_free && !end->freed && rnd(20) == 0) {
        // Set before the free, so that a callback running later on this End cannot free the stream
        // again.
        end->freed = true;
        bufferevent_free(bev);
    }
}

void wrote(bufferevent *bev, void *arg)
{
    auto *end = static_cast<End *>(arg);
    if (end->may_free && !end->freed && rnd(50) == 0) {
        end->freed = true;
        bufferevent_free(bev);
    }
}

void ignore_event(bufferevent *, short, void *) {}

// Passes a random part of what it may, so that data cross in odd slices.
enum bufferevent_filter_result pass_some(qvbuffer *src, qvbuffer *dst, ssize_t limit,
                                         enum bufferevent_flush_mode, void *)
{
    size_t n = qvtest::filter_allowance(src, limit);
    if (n == 0)
        return BEV_FILTER_NEED_MORE;
    // Gives 1 to min(n, 3000) bytes: an allowance of 5 passes 1 to 5, one of 10000 passes 1 to
    // 3000. The cap also keeps the cast to int in range.
    n = 1 + static_cast<size_t>(rnd(static_cast<int>(std::min<size_t>(n, 3000))));
    return qvbuffer_remove_buffer(src, dst, n) > 0 ? BEV_FILTER_OK : BEV_FILTER_ERROR;
}

int maybe(int option)
{
    return rnd(2) ? option : 0;
}

bufferevent *filter_over(bufferevent *under, int options)
{
    return bufferevent_filter_new(under, rnd(2) ? pass_some : nullptr,
                                  rnd(2) ? pass_some : nullptr, options, nullptr, nullptr);
}

class StreamRandomOps : public testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        base = event_base_new();
        ASSERT_NE(base, nullptr);
    }
    void TearDown() override { event_base_free(base); }

    void build(Kind kind);
    void run_steps(int steps);
    void drain_everything();
    void release();

    event_base *base = nullptr;
    bufferevent *near = nullptr;  // under the writer's filter, or the writer
    bufferevent *far = nullptr;   // under the reader's filter, or the reader
    bool near_owned_apart = false;  // a filter without close-on-free sits on it
    // The callbacks get the addresses of these two, so a round resets them in place, after the
    // previous round's streams were released.
    End writer, reader;
    std::string sent;
};

void StreamRandomOps::build(Kind kind)
{
    if (kind == Kind::Sockets) {
        int fd[2];
        qvtest::make_socketpair(fd);
        near = bufferevent_socket_new(base, fd[0],
                                      BEV_OPT_CLOSE_ON_FREE | maybe(BEV_OPT_DEFER_CALLBACKS));
        far = bufferevent_socket_new(base, fd[1],
                                     BEV_OPT_CLOSE_ON_FREE | maybe(BEV_OPT_DEFER_CALLBACKS));
    } else {
        bufferevent *pair[2];
        ASSERT_EQ(bufferevent_pair_new(base, 0, pair), 0);
        near = pair[0];
        far = pair[1];
    }
    writer.bev = near;
    // A plain pair never gets a filter here, and sockets get one about half the time.
    if (kind == Kind::FilterOnPair || kind == Kind::FiltersOnBothEnds ||
        (kind == Kind::Sockets && rnd(2))) {
        const int options = maybe(BEV_OPT_CLOSE_ON_FREE) | maybe(BEV_OPT_DEFER_CALLBACKS);
        // Without close-on-free, freeing the filter leaves `near` behind, and release() has to
        // free it separately.
        near_owned_apart = !(options & BEV_OPT_CLOSE_ON_FREE);
        writer.bev = filter_over(near, options);
    }
    // The reader's filter takes `far` with it when freed, which is why only `near` needs a flag.
    reader.bev = kind == Kind::FiltersOnBothEnds ? filter_over(far, BEV_OPT_CLOSE_ON_FREE) : far;
    ASSERT_NE(writer.bev, nullptr);
    ASSERT_NE(reader.bev, nullptr);
    writer.may_free = rnd(3) == 0;
    reader.may_free = rnd(4) == 0;
    bufferevent_setcb(writer.bev, read_some, wrote, ignore_event, &writer);
    bufferevent_setcb(reader.bev, read_some, wrote, ignore_event, &reader);
    bufferevent_enable(writer.bev, QV_READ | QV_WRITE);
    bufferevent_enable(reader.bev, QV_READ);
}

// Ends early once either end has been freed by its callback, because each step uses one of the two
// streams or the loop.
void StreamRandomOps::run_steps(int steps)
{
    for (int step = 0; step < steps && !writer.freed && !reader.freed; ++step) {
        // Of the eight values, 0 and 1 write, 2 to 6 have one operation each, and 7 falls to the
        // loop pass.
        switch (rnd(8)) {
        case 0:
        case 1: {
            const std::string s = qvtest::pattern(1 + static_cast<size_t>(rnd(5000)),
                                                  static_cast<unsigned>(step));
            if (bufferevent_write(writer.bev, s.data(), s.size()) == 0)
                sent += s;
            break;
        }
        case 2:
            if (rnd(2))
                bufferevent_disable(reader.bev, QV_READ);
            else
                bufferevent_enable(reader.bev, QV_READ);
            break;
        case 3:
            // The low mark is 0 to 99; the high mark is 0 two times in three, otherwise 1 to 8000.
            // The high mark may lie below the low one, such as 80 and 5.
            bufferevent_setwatermark(reader.bev, QV_READ,
                                     rnd(2) ? 0 : static_cast<size_t>(rnd(100)),
                                     rnd(3) ? 0 : 1 + static_cast<size_t>(rnd(8000)));
            break;
        case 4:
            bufferevent_setwatermark(writer.bev, QV_WRITE, static_cast<size_t>(rnd(100)),
                                     rnd(3) ? 0 : 1 + static_cast<size_t>(rnd(8000)));
            break;
        case 5:
            bufferevent_flush(writer.bev, QV_WRITE, rnd(2) ? BEV_MODE_FLUSH : BEV_MODE_NORMAL);
            break;
        case 6:
            bufferevent_trigger(reader.bev, QV_READ,
                                rnd(2) ? BEV_OPT_DEFER_CALLBACKS : BEV_TRIGGER_IGNORE_WATERMARKS);
            break;
        default:
            event_base_loop(base, QVLOOP_NONBLOCK);
        }
        // A loop pass may just have freed the reader. The comparison also catches surplus bytes:
        // if `got` is longer than `sent`, the clamped substring is shorter and differs.
        if (!reader.freed) {
            ASSERT_EQ(sent.compare(0, reader.got.size(), reader.got), 0) << "at step " << step;
        }
    }
}

void StreamRandomOps::drain_everything()
{
    // From here on both streams must survive, since the code below keeps using them outside the
    // callbacks.
    writer.may_free = reader.may_free = false;
    bufferevent_setwatermark(reader.bev, QV_READ, 0, 0);
    bufferevent_enable(reader.bev, QV_READ);
    bufferevent_setwatermark(writer.bev, QV_WRITE, 0, 0);
    bufferevent_flush(writer.bev, QV_WRITE, BEV_MODE_FLUSH);
    // The bound turns bytes that never arrive into a failed comparison below instead of an endless
    // loop.
    for (int i = 0; i < 2000 && reader.got.size() < sent.size(); ++i) {
        event_base_loop(base, QVLOOP_NONBLOCK);
        char buf[65536];
        // read_some may leave a remainder with no further arrival to call it again, so the input
        // is also emptied by hand.
        for (size_t n; (n = bufferevent_read(reader.bev, buf, sizeof(buf))) > 0;)
            reader.got.append(buf, n);
    }
    EXPECT_TRUE(qvtest::same_bytes(reader.got, sent));
}

void StreamRandomOps::release()
{
    bufferevent *order[3] = {writer.freed ? nullptr : writer.bev,
                             near_owned_apart ? near : nullptr,
                             reader.freed ? nullptr : reader.bev};
    // Swapping the ends also puts `near` ahead of the writer's filter that sits on it, so both
    // orders of release are tried.
    if (rnd(2))
        std::swap(order[0], order[2]);
    for (bufferevent *bev : order) {
        if (bev)
            bufferevent_free(bev);
    }
    // Finalizers run from the loop, so this pass lets them finish before the next round or the end
    // of the base.
    event_base_loop(base, QVLOOP_NONBLOCK);
}

}  // namespace

TEST_P(StreamRandomOps, WhatArrivesIsWhatWasWrittenAndEveryStreamGoes)
{
    static const Kind kinds[] = {Kind::Pair, Kind::FilterOnPair, Kind::FiltersOnBothEnds,
                                 Kind::Sockets};
    g_rng.seed(static_cast<unsigned>(GetParam()));
    for (int round = 0; round < 250; ++round) {
        writer = End();
        reader = End();
        sent.clear();
        near_owned_apart = false;
        build(kinds[rnd(4)]);
        run_steps(300);
        // With one end gone the rest cannot arrive; such a round has only the prefix checks made
        // along the way.
        if (!writer.freed && !reader.freed)
            drain_everything();
        release();
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, StreamRandomOps, testing::Values(1, 2, 3, 4, 5, 6, 7, 8));
