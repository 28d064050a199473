// Rate limits: the bucket arithmetic with explicit ticks, allowances of
// streams and groups, suspension and its lifting, and real transfers held
// to their limits.
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "stream_test_util.h"

using qvtest::StreamLog;

namespace {

// Checks token-bucket limits at three levels: bucket arithmetic on tick numbers chosen by the
// test, the bookkeeping of streams and groups without descriptors, and timed transfers over socket
// pairs. The middle level takes tokens by hand and then looks at the levels, the suspension flags
// and the allowances that follow from them. Configurations are held by Cfg, which has to outlive
// the streams and groups using it, and a group can be freed only after its members have left.
struct CfgDeleter {
    void operator()(qv_token_bucket_config *cfg) const { qv_token_bucket_config_free(cfg); }
};
using Cfg = std::unique_ptr<qv_token_bucket_config, CfgDeleter>;

// Uses one rate and one burst for both directions. A null tick gives the default of 1000 ms, and a
// refused configuration comes back as an empty Cfg.
Cfg make_cfg(size_t rate, size_t burst, const timeval *tick = nullptr)
{
    return Cfg(qv_token_bucket_config_new(rate, burst, rate, burst, tick));
}

// Works out the tick number the library would store now, for comparison with a bucket's
// last_updated.
uint32_t tick_now(event_base *base, const qv_token_bucket_config *cfg)
{
    timeval now;
    event_base_cached_wall_time(base, &now);
    return qv_token_bucket_get_tick_(&now, cfg);
}

// Offers a fresh base and streams on no descriptor, so that tokens move only when a test takes
// them or a refill adds them. The test frees the streams it asks for.
class RateLimitTest : public testing::Test {
protected:
    void SetUp() override { base = event_base_new(); }
    void TearDown() override { event_base_free(base); }
    bufferevent *stream() { return bufferevent_socket_new(base, -1, 0); }
    event_base *base = nullptr;
};

}  // namespace

// ---- Configurations and buckets -----------------------------------------------------

TEST(TokenBucket, ConfigurationsRefuseRatesAboveTheBurstAndZero)
{
    // The arguments are read rate, read burst, write rate, write burst. Both directions are tried,
    // since one bad direction is enough to refuse the whole configuration.
    EXPECT_EQ(qv_token_bucket_config_new(100, 50, 10, 10, nullptr), nullptr);
    EXPECT_EQ(qv_token_bucket_config_new(10, 10, 100, 50, nullptr), nullptr);
    EXPECT_EQ(qv_token_bucket_config_new(0, 10, 10, 10, nullptr), nullptr);
    EXPECT_EQ(qv_token_bucket_config_new(10, 10, 0, 10, nullptr), nullptr);
    // Levels are signed so that they can go into debt, and a burst of SIZE_MAX would not fit them.
    EXPECT_EQ(qv_token_bucket_config_new(10, SIZE_MAX, 10, 10, nullptr), nullptr);
    Cfg cfg = make_cfg(10, 20);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->msec_per_tick, 1000u);
    EXPECT_EQ(cfg->tick_timeout.tv_sec, 1);
}

TEST(TokenBucket, TickLengthInWholeMillisecondsWithoutCommonTimeoutBits)
{
    // A common timeout carries flag bits above the microseconds in tv_usec. With those masked off,
    // 1 s and 250000 us make 1250 ms; left in, they would make the tick far too long.
    const timeval common = {1, COMMON_TIMEOUT_MAGIC | (3 << COMMON_TIMEOUT_IDX_SHIFT) | 250000};
    EXPECT_EQ(make_cfg(1, 1, &common)->msec_per_tick, 1250u);
    // 500 us hold no whole millisecond, so the length becomes 0. The tick number is then 0 even
    // for a late time, rather than the result of a division by zero.
    const timeval tiny = {0, 500};
    Cfg cfg = make_cfg(100, 1000, &tiny);
    EXPECT_EQ(cfg->msec_per_tick, 0u);
    const timeval later = {123456, 789000};
    EXPECT_EQ(qv_token_bucket_get_tick_(&later, cfg.get()), 0u);
    qv_token_bucket b;
    qv_token_bucket_init_(&b, cfg.get(), 0, 0);
    b.read_limit = 0;
    // No tick has passed between 0 and 0, so the update reports 0 and leaves the empty level
    // alone.
    EXPECT_EQ(qv_token_bucket_update_(&b, cfg.get(), 0), 0);
    EXPECT_EQ(b.read_limit, 0);  // never refills by time
}

TEST(TokenBucket, RefillsRateTimesTicksUpToTheBurstAndPaysDebtsFirst)
{
    struct Case {
        ssize_t start;
        size_t burst;
        uint32_t ticks;
        ssize_t after;
    };
    // With a rate of 100: 100 + 3 * 100 = 400; the same sum stops at a burst of 300; -250 + 300
    // leaves 50 after the debt; 990 + 100 stops at 1000; and -5000 + 100 * 100 = 5000 also stops
    // at 1000.
    for (const Case &c : {Case{100, 1000, 3, 400}, Case{100, 300, 3, 300}, Case{-250, 1000, 3, 50},
                          Case{990, 1000, 1, 1000}, Case{-5000, 1000, 100, 1000}}) {
        Cfg cfg = make_cfg(100, c.burst);
        qv_token_bucket b;
        // Starts counting at tick 10, so the update at 10 + ticks sees exactly the case's number
        // of ticks.
        qv_token_bucket_init_(&b, cfg.get(), 10, 0);
        EXPECT_EQ(b.read_limit, 100);  // one tick's worth to start with
        b.read_limit = b.write_limit = c.start;
        EXPECT_EQ(qv_token_bucket_update_(&b, cfg.get(), 10 + c.ticks), 1);
        EXPECT_EQ(b.read_limit, c.after) << c.start << " " << c.burst << " " << c.ticks;
        EXPECT_EQ(b.write_limit, c.after);
        EXPECT_EQ(b.last_updated, 10 + c.ticks);
    }
}

TEST(TokenBucket, ReinitialisingOnlyClampsToTheNewBurst)
{
    Cfg wide = make_cfg(100, 1000);
    Cfg narrow = make_cfg(100, 200);
    qv_token_bucket b;
    qv_token_bucket_init_(&b, wide.get(), 7, 0);
    b.read_limit = 900;
    b.write_limit = -40;
    // The last argument marks a bucket already in use. The read level drops from 900 to the new
    // burst of 200, the write debt of -40 stays owed, and the tick stays at 7 instead of becoming
    // 99; otherwise changing the limit would hand out free tokens.
    qv_token_bucket_init_(&b, narrow.get(), 99, 1);
    EXPECT_EQ(b.read_limit, 200);
    EXPECT_EQ(b.write_limit, -40);
    EXPECT_EQ(b.last_updated, 7u);
}

// Counting from a tick number in the future would hold every refill off
// until the wall clock caught up again.
TEST(TokenBucket, AClockSteppingBackRestartsTheCount)
{
    Cfg cfg = make_cfg(100, 1000);
    qv_token_bucket b;
    qv_token_bucket_init_(&b, cfg.get(), 5000, 0);
    b.read_limit = 0;
    // Going back from 5000 to 4000 adds nothing, but the count now starts from 4000.
    EXPECT_EQ(qv_token_bucket_update_(&b, cfg.get(), 4000), 0);
    EXPECT_EQ(b.read_limit, 0);
    EXPECT_EQ(b.last_updated, 4000u);
    // One tick after the new start, so one tick's worth of 100 arrives.
    EXPECT_EQ(qv_token_bucket_update_(&b, cfg.get(), 4001), 1);
    EXPECT_EQ(b.read_limit, 100);
}

// ---- One stream ---------------------------------------------------------------------------

TEST_F(RateLimitTest, TheOwnLevelReplacesTheSingleMaximum)
{
    bufferevent *bev = stream();
    // Without a limit the allowance is the single maximum of 16384 and the level reads as
    // unlimited.
    EXPECT_EQ(bufferevent_get_max_to_read(bev), 16384);
    EXPECT_EQ(bufferevent_get_read_limit(bev), SSIZE_MAX);
    Cfg cfg = make_cfg(50000, 100000);
    ASSERT_EQ(bufferevent_set_rate_limit(bev, cfg.get()), 0);
    // The stream returns the very pointer it was given, so the configuration must stay alive for
    // as long as it is set.
    EXPECT_EQ(bufferevent_get_token_bucket_config(bev), cfg.get());
    // 50000 is the level a new bucket starts with, one tick's worth. It lies above 16384, which
    // shows that the single maximum no longer applies.
    EXPECT_EQ(bufferevent_get_max_to_read(bev), 50000);
    EXPECT_EQ(bufferevent_get_max_to_write(bev), 50000);
    // A null configuration removes the stream's own limit and brings the single maximum back.
    ASSERT_EQ(bufferevent_set_rate_limit(bev, nullptr), 0);
    EXPECT_EQ(bufferevent_get_max_to_read(bev), 16384);
    bufferevent_free(bev);
}

TEST_F(RateLimitTest, ExhaustingTheOwnBucketSuspendsUntilARefillMakesItPositive)
{
    bufferevent *bev = stream();
    auto *p = BEV_UPCAST(bev);
    const timeval tick = {0, 20000};
    Cfg cfg = make_cfg(200, 400, &tick);
    ASSERT_EQ(bufferevent_set_rate_limit(bev, cfg.get()), 0);
    // The internal decrement is called with the stream's lock held, as is the direct change of the
    // level.
    bufferevent_lock(bev);
    // Set by hand so that the sum is exact: 200 - 300 = -100.
    p->rate_limiting->limit.read_limit = 200;
    EXPECT_EQ(bufferevent_decrement_read_buckets_(p, 300), 0);
    bufferevent_unlock(bev);
    EXPECT_EQ(bufferevent_get_read_limit(bev), -100);
    EXPECT_TRUE(p->read_suspended & BEV_SUSPEND_BANDWIDTH);
    // The pending refill timer is what will end the suspension; without it the stream would stay
    // stopped.
    EXPECT_TRUE(event_pending(&p->rate_limiting->refill_bucket_event, QV_TIMEOUT, nullptr));
    // A level in debt gives an allowance of 0, not a negative one.
    EXPECT_EQ(bufferevent_get_max_to_read(bev), 0);
    // A refill adds 200 per 20 ms tick, so the first one takes -100 to 100, which is above zero
    // and lifts the suspension.
    ASSERT_TRUE(qvtest::run_until(base, [&] { return !(p->read_suspended & BEV_SUSPEND_BANDWIDTH); }));
    EXPECT_GT(bufferevent_get_read_limit(bev), 0);
    bufferevent_free(bev);
}

TEST_F(RateLimitTest, HandDecrementsSuspendOnlyWhenCrossingZero)
{
    bufferevent *bev = stream();
    auto *p = BEV_UPCAST(bev);
    Cfg cfg = make_cfg(100, 100);
    ASSERT_EQ(bufferevent_set_rate_limit(bev, cfg.get()), 0);
    // The level goes 100, 40, -20: only the second step reaches zero or below, so only that one
    // suspends writing.
    ASSERT_EQ(bufferevent_decrement_write_limit(bev, 60), 0);
    EXPECT_EQ(p->write_suspended, 0);
    ASSERT_EQ(bufferevent_decrement_write_limit(bev, 60), 0);
    EXPECT_EQ(bufferevent_get_write_limit(bev), -20);
    EXPECT_EQ(p->write_suspended, BEV_SUSPEND_BANDWIDTH);
    // A negative amount gives tokens back: -20 + 30 = 10 is positive again, and the suspension
    // ends without waiting for a tick.
    ASSERT_EQ(bufferevent_decrement_write_limit(bev, -30), 0);
    EXPECT_EQ(p->write_suspended, 0);
    bufferevent_free(bev);
}

// A stream without its own limit has no bucket to take from: the hand
// adjustments refuse, whether the stream never had a limit record, has one
// only for its group, or had its own limit removed.
TEST_F(RateLimitTest, HandDecrementsWithoutAnOwnLimitAreRefused)
{
    Cfg cfg = make_cfg(100, 100);
    bufferevent_rate_limit_group *group = bufferevent_rate_limit_group_new(base, cfg.get());
    ASSERT_NE(group, nullptr);
    bufferevent *never = stream();
    bufferevent *member = stream();
    // Joining a group gives the stream a limit record but no bucket of its own, which is the
    // second of the three cases.
    ASSERT_EQ(bufferevent_add_to_rate_limit_group(member, group), 0);
    bufferevent *removed = stream();
    ASSERT_EQ(bufferevent_set_rate_limit(removed, cfg.get()), 0);
    ASSERT_EQ(bufferevent_set_rate_limit(removed, nullptr), 0);
    for (bufferevent *bev : {never, member, removed}) {
        EXPECT_EQ(bufferevent_decrement_read_limit(bev, 500), -1);
        EXPECT_EQ(bufferevent_decrement_write_limit(bev, 500), -1);
        EXPECT_EQ(BEV_UPCAST(bev)->read_suspended, 0);
        EXPECT_EQ(BEV_UPCAST(bev)->write_suspended, 0);
        EXPECT_EQ(bufferevent_get_read_limit(bev), SSIZE_MAX);
        // Freed inside the loop, so that `member` has left the group before the group is freed
        // below.
        bufferevent_free(bev);
    }
    bufferevent_rate_limit_group_free(group);
}

TEST_F(RateLimitTest, ANewTickLengthRestartsTheOwnTickCount)
{
    bufferevent *bev = stream();
    auto *p = BEV_UPCAST(bev);
    // An hour is 3,600,000 ticks of a millisecond, so a tick number counted in one length means
    // nothing in the other. Kept across the change, it would give a false number of elapsed ticks.
    const timeval slow = {3600, 0}, fast = {0, 1000};
    Cfg hourly = make_cfg(100, 100, &slow);
    Cfg milli = make_cfg(100, 100, &fast);
    ASSERT_EQ(bufferevent_set_rate_limit(bev, hourly.get()), 0);
    ASSERT_EQ(bufferevent_set_rate_limit(bev, milli.get()), 0);
    EXPECT_EQ(p->rate_limiting->limit.last_updated, tick_now(base, milli.get()));
    bufferevent_free(bev);
}

TEST_F(RateLimitTest, SingleMaximumsFallBackToTheDefault)
{
    bufferevent *bev = stream();
    EXPECT_EQ(bufferevent_set_max_single_read(bev, 1000), 0);
    EXPECT_EQ(bufferevent_get_max_single_read(bev), 1000);
    // The maximum is passed on to the input buffer too, so that a read into it keeps to the same
    // bound.
    EXPECT_EQ(qvbuffer_get_max_read(bufferevent_get_input(bev)), 1000u);
    EXPECT_EQ(bufferevent_set_max_single_read(bev, 0), 0);
    EXPECT_EQ(bufferevent_get_max_single_read(bev), 16384);
    EXPECT_EQ(bufferevent_set_max_single_read(bev, 0x80000000u), -1);
    EXPECT_EQ(bufferevent_get_max_single_read(bev), 0x80000000);
    // As a size_t, -5 is a huge number above what the signed limits hold. Like 0, it selects the
    // default of 16384 and counts as success.
    EXPECT_EQ(bufferevent_set_max_single_write(bev, static_cast<size_t>(-5)), 0);
    EXPECT_EQ(bufferevent_get_max_single_write(bev), 16384);
    EXPECT_EQ(bufferevent_set_max_single_write(bev, 77), 0);
    EXPECT_EQ(bufferevent_get_max_to_write(bev), 77);
    bufferevent_free(bev);
}

// ---- Groups -------------------------------------------------------------------------------

TEST_F(RateLimitTest, GroupMembersShareTheLevelDownToTheMinimumShare)
{
    Cfg cfg = make_cfg(1000, 1000);
    bufferevent_rate_limit_group *g = bufferevent_rate_limit_group_new(base, cfg.get());
    bufferevent *bevs[4];
    for (bufferevent *&b : bevs) {
        b = stream();
        ASSERT_EQ(bufferevent_add_to_rate_limit_group(b, g), 0);
    }
    // Four members share a level of 1000, so each may read 250.
    EXPECT_EQ(bufferevent_get_max_to_read(bevs[0]), 250);
    bufferevent_rate_limit_group_decrement_read(g, 900);
    EXPECT_EQ(bufferevent_rate_limit_group_get_read_limit(g), 100);
    // A quarter of the remaining 100 would be 25, but the minimum share of 64 raises it.
    EXPECT_EQ(bufferevent_get_max_to_read(bevs[1]), 64);
    Cfg small = make_cfg(10, 10);
    ASSERT_EQ(bufferevent_rate_limit_group_set_cfg(g, small.get()), 0);
    // A rate of 10 a tick could never cover a minimum share of 64, so the share comes down to 10
    // with the new configuration.
    EXPECT_EQ(g->min_share, 10);
    EXPECT_EQ(bufferevent_rate_limit_group_set_min_share(g, SIZE_MAX), -1);
    for (bufferevent *b : bevs)
        bufferevent_free(b);
    bufferevent_rate_limit_group_free(g);
}

TEST_F(RateLimitTest, JoiningASuspendedGroupSuspendsAndLeavingLifts)
{
    Cfg cfg = make_cfg(100, 100);
    bufferevent_rate_limit_group *g = bufferevent_rate_limit_group_new(base, cfg.get());
    bufferevent *first = stream();
    bufferevent_add_to_rate_limit_group(first, g);
    // Takes the level from 100 to exactly 0, which is already enough to suspend the members.
    bufferevent_rate_limit_group_decrement_read(g, 100);
    EXPECT_TRUE(BEV_UPCAST(first)->read_suspended & BEV_SUSPEND_GROUP_BANDWIDTH);
    bufferevent *late = stream();
    ASSERT_EQ(bufferevent_add_to_rate_limit_group(late, g), 0);
    // The newcomer takes over the group's state for each direction: reading is suspended, while
    // writing is not, because no write tokens were taken.
    EXPECT_EQ(BEV_UPCAST(late)->read_suspended, BEV_SUSPEND_GROUP_BANDWIDTH);
    EXPECT_EQ(BEV_UPCAST(late)->write_suspended, 0);
    EXPECT_EQ(bufferevent_get_max_to_read(late), 0);
    // Leaving must clear the group's flag, since no later refill of that group would reach this
    // stream.
    ASSERT_EQ(bufferevent_remove_from_rate_limit_group(late), 0);
    EXPECT_EQ(BEV_UPCAST(late)->read_suspended, 0);
    EXPECT_EQ(g->n_members, 1);
    bufferevent_free(first);
    bufferevent_free(late);
    bufferevent_rate_limit_group_free(g);
}

TEST_F(RateLimitTest, GroupTotalsCountMemberTrafficUntilReset)
{
    Cfg cfg = make_cfg(1000, 1000);
    bufferevent_rate_limit_group *g = bufferevent_rate_limit_group_new(base, cfg.get());
    bufferevent *bev = stream();
    bufferevent_add_to_rate_limit_group(bev, g);
    bufferevent_lock(bev);
    // The bucket functions that follow real I/O also feed the group's totals, so no bytes have to
    // move for this check.
    bufferevent_decrement_read_buckets_(BEV_UPCAST(bev), 30);
    bufferevent_decrement_write_buckets_(BEV_UPCAST(bev), 12);
    bufferevent_unlock(bev);
    uint64_t r = 0, w = 0;
    bufferevent_rate_limit_group_get_totals(g, &r, &w);
    EXPECT_EQ(r, 30u);
    EXPECT_EQ(w, 12u);
    bufferevent_rate_limit_group_reset_totals(g);
    // Either pointer may be null when that total is not wanted.
    bufferevent_rate_limit_group_get_totals(g, &r, nullptr);
    EXPECT_EQ(r, 0u);
    bufferevent_free(bev);
    bufferevent_rate_limit_group_free(g);
}

TEST_F(RateLimitTest, ANewGroupTickLengthRestartsTheGroupTickCount)
{
    // The same change of length as for a single stream, here with the count kept in the group's
    // bucket.
    const timeval slow = {3600, 0}, fast = {0, 1000};
    Cfg hourly = make_cfg(100, 100, &slow);
    Cfg milli = make_cfg(100, 100, &fast);
    bufferevent_rate_limit_group *g = bufferevent_rate_limit_group_new(base, hourly.get());
    ASSERT_EQ(bufferevent_rate_limit_group_set_cfg(g, milli.get()), 0);
    EXPECT_EQ(g->rate_limit.last_updated, tick_now(base, milli.get()));
    bufferevent_rate_limit_group_free(g);
}

// The finalizers have not run when the group goes: the streams left it
// when their last references went.
TEST_F(RateLimitTest, FreeingTheMembersThenTheGroupIsFine)
{
    Cfg cfg = make_cfg(100, 100);
    bufferevent_rate_limit_group *g = bufferevent_rate_limit_group_new(base, cfg.get());
    bufferevent *a = stream(), *b = stream();
    bufferevent_add_to_rate_limit_group(a, g);
    bufferevent_add_to_rate_limit_group(b, g);
    bufferevent_free(a);
    bufferevent_free(b);
    // Checked before the loop has run: leaving the group must not wait for the finalizers.
    EXPECT_EQ(g->n_members, 0);
    bufferevent_rate_limit_group_free(g);
    // The finalizers run now, when the group no longer exists, so they must not reach for it.
    event_base_loop(base, QVLOOP_NONBLOCK);
}

TEST(RateLimitDeathTest, FreeingAGroupWithMembersIsFatal)
{
    // The setup sits inside the statement so that it happens in the process that dies. The text is
    // a regular expression, hence the escaped parentheses, and it has to follow the wording of the
    // assertion.
    EXPECT_DEATH(
        {
            event_base *base = event_base_new();
            Cfg cfg = make_cfg(100, 100);
            bufferevent_rate_limit_group *g = bufferevent_rate_limit_group_new(base, cfg.get());
            bufferevent_add_to_rate_limit_group(bufferevent_socket_new(base, -1, 0), g);
            bufferevent_rate_limit_group_free(g);
        },
        "Assertion g->members.empty\\(\\) failed");
}

TEST_F(RateLimitTest, MovingToAnotherGroupLeavesTheFirst)
{
    Cfg cfg = make_cfg(100, 100);
    bufferevent_rate_limit_group *g1 = bufferevent_rate_limit_group_new(base, cfg.get());
    bufferevent_rate_limit_group *g2 = bufferevent_rate_limit_group_new(base, cfg.get());
    bufferevent *bev = stream();
    bufferevent_add_to_rate_limit_group(bev, g1);
    // Joining the second group takes the stream out of the first, so that its traffic is not
    // charged to both.
    ASSERT_EQ(bufferevent_add_to_rate_limit_group(bev, g2), 0);
    EXPECT_EQ(g1->n_members, 0);
    EXPECT_EQ(g2->n_members, 1);
    // Joining the group it is already in succeeds and must not count the stream twice.
    EXPECT_EQ(bufferevent_add_to_rate_limit_group(bev, g2), 0);
    EXPECT_EQ(g2->n_members, 1);
    bufferevent_free(bev);
    bufferevent_rate_limit_group_free(g1);
    bufferevent_rate_limit_group_free(g2);
}

// ---- Real transfers -------------------------------------------------------------------------

namespace {

// Reads whatever the peer end has, counting it.
size_t drain_fd(int fd)
{
    char buf[65536];
    size_t total = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        total += static_cast<size_t>(n);
    return total;
}

}  // namespace

// With a minimum share of 0 and fewer tokens than members, every share is
// 0: nothing is read, and nothing is mistaken for the end of the file.
TEST_P(StreamTest, AZeroAllowanceWaitsInsteadOfReportingEndOfFile)
{
    const timeval tick = {0, 10000};
    // One read token a tick for two members makes a share of 1 / 2 = 0 in whole numbers. The burst
    // of 1 keeps later ticks from saving up enough for both.
    Cfg cfg(qv_token_bucket_config_new(1, 1, 1000, 1000, &tick));
    bufferevent_rate_limit_group *g = bufferevent_rate_limit_group_new(base, cfg.get());
    // The usual minimum share would raise the 0 again and hide the case.
    bufferevent_rate_limit_group_set_min_share(g, 0);
    int fd[2][2];
    bufferevent *bevs[2];
    StreamLog logs[2];
    for (int i = 0; i < 2; ++i) {
        qvtest::make_socketpair(fd[i]);
        bevs[i] = bufferevent_socket_new(base, fd[i][0], BEV_OPT_CLOSE_ON_FREE);
        logs[i].attach(bevs[i]);
        bufferevent_add_to_rate_limit_group(bevs[i], g);
        bufferevent_enable(bevs[i], QV_READ);
        ASSERT_EQ(write(fd[i][1], "waiting", 7), 7);
    }
    // About ten ticks go by, so the result holds across refills and not just at the start.
    qvtest::run_for(base, 0.1);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(logs[i].events.empty());
        EXPECT_EQ(logs[i].got, "");
    }
    // Out of the group the bytes flow again.
    bufferevent_remove_from_rate_limit_group(bevs[0]);
    // The other stream, now the only member, has a share of 1 byte, so it may start to receive;
    // nothing is expected of it from here on.
    ASSERT_TRUE(qvtest::run_until(base, [&] { return logs[0].got == "waiting"; }));
    EXPECT_TRUE(logs[0].events.empty());
    for (int i = 0; i < 2; ++i) {
        bufferevent_free(bevs[i]);
        close(fd[i][1]);
    }
    bufferevent_rate_limit_group_free(g);
}

TEST_P(StreamTest, AnOwnWriteLimitHoldsTheTransferToItsRate)
{
    int fd[2];
    qvtest::make_socketpair(fd);
    bufferevent *bev = bufferevent_socket_new(base, fd[0], BEV_OPT_CLOSE_ON_FREE);
    const timeval tick = {0, 50000};
    // The burst equals the rate, so idle ticks cannot be saved up and at most 32 KiB go out in a
    // tick.
    Cfg cfg = make_cfg(32 << 10, 32 << 10, &tick);
    ASSERT_EQ(bufferevent_set_rate_limit(bev, cfg.get()), 0);
    const size_t total = 256 << 10;
    const std::string data = qvtest::pattern(total, 9);
    ASSERT_EQ(bufferevent_write(bev, data.data(), data.size()), 0);
    // Ticks follow the wall clock, so the first refill may come right after this moment. The seven
    // refills needed then span six full ticks, 6 * 50 ms = 0.3 s, which is the bound checked
    // below.
    const auto start = std::chrono::steady_clock::now();
    size_t got = 0;
    // The condition itself empties the peer's end each time it is tried; without that the socket
    // would fill and the transfer would stall for another reason than the limit.
    ASSERT_TRUE(qvtest::run_until(base, [&] { return (got += drain_fd(fd[1])) == total; }));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Eight ticks' worth, the first available at once: never faster than
    // seven ticks allow.
    EXPECT_GE(elapsed, 0.3);
    bufferevent_free(bev);
    close(fd[1]);
}

TEST_P(StreamTest, GroupMembersGetFairShares)
{
    const timeval tick = {0, 20000};
    Cfg cfg = make_cfg(16 << 10, 16 << 10, &tick);
    bufferevent_rate_limit_group *g = bufferevent_rate_limit_group_new(base, cfg.get());
    constexpr int kMembers = 4;
    int fd[kMembers][2];
    bufferevent *bevs[kMembers];
    size_t got[kMembers] = {};
    // One mebibyte for each member is far more than the whole group can send in the time, about 20
    // * 16 KiB = 320 KiB, so no member runs dry and distorts the shares.
    const std::string data(1 << 20, 'f');
    for (int i = 0; i < kMembers; ++i) {
        qvtest::make_socketpair(fd[i]);
        bevs[i] = bufferevent_socket_new(base, fd[i][0], BEV_OPT_CLOSE_ON_FREE);
        bufferevent_add_to_rate_limit_group(bevs[i], g);
        bufferevent_write(bevs[i], data.data(), data.size());
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    // Run for its side effect: the peers are drained on every try until the time is up, so that
    // the limit and not a full socket holds the writers.
    qvtest::run_until(base, [&] {
        for (int i = 0; i < kMembers; ++i)
            got[i] += drain_fd(fd[i][1]);
        return std::chrono::steady_clock::now() >= until;
    });
    uint64_t written = 0;
    bufferevent_rate_limit_group_get_totals(g, nullptr, &written);
    const size_t most = *std::max_element(got, got + kMembers);
    const size_t least = *std::min_element(got, got + kMembers);
    EXPECT_GT(least, 0u);
    // The shares need not be equal, but the slowest member must get at least a quarter of what the
    // fastest got.
    EXPECT_GE(least * 4, most) << least << " vs " << most;
    // About twenty ticks passed: the whole group stayed near its rate.
    EXPECT_LE(written, 40u * (16u << 10));
    for (int i = 0; i < kMembers; ++i) {
        bufferevent_free(bevs[i]);
        close(fd[i][1]);
    }
    bufferevent_rate_limit_group_free(g);
}
