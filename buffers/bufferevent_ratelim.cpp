// Rate limits: token buckets that refill once per tick, per stream and
// shared by groups, and the largest single read and write. A stream asks
// for its allowance before each I/O step and accounts the bytes after it;
// an exhausted bucket suspends the direction until a refill lifts it.
#include <climits>
#include <cstdint>

#include "bufferevent-internal.h"
#include "core/mm-internal.h"

namespace {

// Reading and writing share their helpers, which take a RateDirection naming the fields and
// suspend hooks to use. Before an I/O step bufferevent_get_rlim_max_ refills the own bucket and
// returns the smaller of the own allowance and the group's share; afterwards decrement_buckets
// charges both buckets. The own refill event is added when a direction runs out of tokens, while a
// group's timer is persistent. A stream's lock is taken before its group's, so walks that hold the
// group lock merely try the members' locks. Tick numbers are wall-clock milliseconds divided by
// the tick length and compare only under the same length.
constexpr ssize_t kDefaultMaxSingle = 16384;
// A new group starts with this minimum share, cut to its rates: with a read rate of 40 per tick
// the effective share is 40, not 64.
constexpr size_t kDefaultMinShare = 64;

// Everything that differs between reading and writing, so that each rule
// is written once.
struct RateDirection {
    // Signed, because bytes are charged after they have moved and may push the level below zero.
    ssize_t qv_token_bucket::*level;
    size_t qv_token_bucket_config::*rate;
    size_t qv_token_bucket_config::*maximum;
    ssize_t bufferevent_private::*max_single;
    // A mask of reasons: the own bucket and the group each have their own bit, and the code tests
    // just the bit it is concerned with.
    uint16_t bufferevent_private::*suspended;
    void (*suspend)(bufferevent *, uint16_t);
    void (*unsuspend)(bufferevent *, uint16_t);
    // While this is set, a member asking for its share gets 0 and is suspended.
    bool bufferevent_rate_limit_group::*group_suspended;
    // A busy member missed the last lift, so the next group tick must repeat it although the group
    // is no longer suspended.
    bool bufferevent_rate_limit_group::*group_pending;
    uint64_t bufferevent_rate_limit_group::*group_total;
};

// The entries are positional and must follow the field order of RateDirection. Swapping two of the
// same type, such as rate and maximum, would still compile.
constexpr RateDirection kReading = {
    &qv_token_bucket::read_limit,
    &qv_token_bucket_config::read_rate,
    &qv_token_bucket_config::read_maximum,
    &bufferevent_private::max_single_read,
    &bufferevent_private::read_suspended,
    bufferevent_suspend_read_,
    bufferevent_unsuspend_read_,
    &bufferevent_rate_limit_group::read_suspended,
    &bufferevent_rate_limit_group::pending_unsuspend_read,
    &bufferevent_rate_limit_group::total_read,
};

constexpr RateDirection kWriting = {
    &qv_token_bucket::write_limit,
    &qv_token_bucket_config::write_rate,
    &qv_token_bucket_config::write_maximum,
    &bufferevent_private::max_single_write,
    &bufferevent_private::write_suspended,
    bufferevent_suspend_write_,
    bufferevent_unsuspend_write_,
    &bufferevent_rate_limit_group::write_suspended,
    &bufferevent_rate_limit_group::pending_unsuspend_write,
    &bufferevent_rate_limit_group::total_written,
};

constexpr const RateDirection *kDirections[] = {&kReading, &kWriting};

// Compares addresses, not contents: a copy of kReading would be taken for the writing side. Pass
// the two tables by reference.
const RateDirection &other_direction(const RateDirection &d)
{
    return &d == &kReading ? kWriting : kReading;
}

// Works from the base's cached wall time. The configuration supplies the tick length and must not
// be null.
uint32_t current_tick(event_base *base, const qv_token_bucket_config *cfg)
{
    timeval now;
    event_base_cached_wall_time(base, &now);
    return qv_token_bucket_get_tick_(&now, cfg);
}

// True when the member's lock was free (or there is none); the caller then
// releases it. Group timers never wait for a member.
bool QVLOCK_TRY_LOCK_(void *lock)
{
    // A result of 0 from the try means the lock is now held. Waiting instead could deadlock, since
    // a member may hold its own lock while it waits for the group's.
    return !lock || !qvthread_lock_fns_.lock || qvthread_try_lock_(lock) == 0;
}

// ---- The own bucket --------------------------------------------------------------

void bev_refill_callback_(qvutil_socket_t, short, void *arg);

// The record is made by the first own limit or group membership and then
// lives with the stream.
bufferevent_rate_limit *ensure_rate_limit_record(bufferevent_private *bev)
{
    // A second record would lose the group pointer, the levels and the refill event kept in the
    // first.
    if (bev->rate_limiting)
        return bev->rate_limiting;
    auto *rl = mm_calloc_record<bufferevent_rate_limit>();
    if (!rl)
        return nullptr;
    // A pure timer without a descriptor, set up once and not yet added; suspend_for_bandwidth
    // starts it.
    event_assign(&rl->refill_bucket_event, bev->qv_base, -1, QV_FINALIZE, bev_refill_callback_,
                 bev);
    bev->rate_limiting = rl;
    return rl;
}

// No more in this direction until the refill timer finds tokens again.
int suspend_for_bandwidth(bufferevent_private *bev, const RateDirection &d)
{
    // Needs an own configuration, whose tick length becomes the timeout. If the other direction is
    // already waiting, the same event is added again and serves both. The suspension stands even
    // when adding fails and -1 is returned.
    bufferevent_rate_limit *rl = bev->rate_limiting;
    d.suspend(bev, BEV_SUSPEND_BANDWIDTH);
    return event_add(&rl->refill_bucket_event, &rl->cfg->tick_timeout) < 0 ? -1 : 0;
}

// The timer stays while the other direction still waits for it.
void lift_bandwidth_suspension(bufferevent_private *bev, const RateDirection &d)
{
    if (!(bev->*other_direction(d).suspended & BEV_SUSPEND_BANDWIDTH))
        event_del(&bev->rate_limiting->refill_bucket_event);
    d.unsuspend(bev, BEV_SUSPEND_BANDWIDTH);
}

// One-shot refill of the own bucket. It lifts the directions whose level has risen above zero and
// adds the event again while one is still at or below it. At 100 bytes per tick a level of -250
// takes three ticks: -150, -50, 50.
void bev_refill_callback_(qvutil_socket_t, short, void *arg)
{
    auto *bev = static_cast<bufferevent_private *>(arg);
    qv::LockGuard g(bev->lock);
    bufferevent_rate_limit *rl = bev->rate_limiting;
    // The limit may have been taken away before the lock was obtained; then there is no rate or
    // tick length to work with.
    if (!rl || !rl->cfg)
        return;
    qv_token_bucket_update_(&rl->limit, rl->cfg, current_tick(bev->qv_base, rl->cfg));
    bool again = false;
    for (const RateDirection *d : kDirections) {
        if (!(bev->*d->suspended & BEV_SUSPEND_BANDWIDTH))
            continue;
        if (rl->limit.*d->level > 0)
            d->unsuspend(bev, BEV_SUSPEND_BANDWIDTH);
        else
            again = true;
    }
    if (again)
        event_add(&rl->refill_bucket_event, &rl->cfg->tick_timeout);
}

// ---- Groups ------------------------------------------------------------------------

// Group lock held. Busy members are skipped: they suspend themselves when
// they next ask for their allowance.
void bev_group_suspend_(bufferevent_rate_limit_group *g, const RateDirection &d)
{
    // The flag is what a member skipped below finds in group_share, where it then suspends itself.
    g->*d.group_suspended = true;
    // A lift still owed from earlier would free the members in the middle of the new suspension,
    // so it is cancelled.
    g->*d.group_pending = false;
    for (bufferevent_private *m = g->members.first; m; m = g->members.next(m)) {
        if (QVLOCK_TRY_LOCK_(m->lock)) {
            d.suspend(m, BEV_SUSPEND_GROUP_BANDWIDTH);
            qvthread_release_lock_(m->lock);
        }
    }
}

// Visits every member from a random one, so that the first chance to
// move bytes is spread among them; busy members are retried next tick.
void bev_group_unsuspend_(bufferevent_rate_limit_group *g, const RateDirection &d)
{
    g->*d.group_suspended = false;
    bool again = false;
    auto lift = [&](bufferevent_private *m) {
        if (QVLOCK_TRY_LOCK_(m->lock)) {
            d.unsuspend(m, BEV_SUSPEND_GROUP_BANDWIDTH);
            qvthread_release_lock_(m->lock);
        } else {
            // This member stays suspended for now; the next group tick repeats the whole walk.
            again = true;
        }
    };
    // From start to the tail, then from the head up to start: with members A, B, C, D and start C
    // the order is C, D, A, B. An empty group gives a null start and neither loop runs.
    bufferevent_private *start = bev_group_random_element_(g);
    for (bufferevent_private *m = start; m; m = g->members.next(m))
        lift(m);
    for (bufferevent_private *m = g->members.first; m && m != start; m = g->members.next(m))
        lift(m);
    g->*d.group_pending = again;
}

// Refills on each tick, whether or not the group is suspended. A suspended direction is lifted
// once its level reaches min_share, not merely 1: with a rate of 100, a minimum share of 64 and a
// level of -100, the first tick gives 0 and the second gives 100, which lifts it.
void bev_group_refill_callback_(qvutil_socket_t, short, void *arg)
{
    auto *g = static_cast<bufferevent_rate_limit_group *>(arg);
    timeval now;
    event_base_cached_wall_time(event_get_base(&g->master_refill_event), &now);
    qv::LockGuard lock(g->lock);
    qv_token_bucket_update_(&g->rate_limit, &g->rate_limit_cfg,
                            qv_token_bucket_get_tick_(&now, &g->rate_limit_cfg));
    for (const RateDirection *d : kDirections) {
        if (g->*d->group_pending ||
            (g->*d->group_suspended && g->rate_limit.*d->level >= g->min_share))
            bev_group_unsuspend_(g, *d);
    }
}

// ---- Allowance and accounting --------------------------------------------------------

// The group's part of an allowance (group lock held by the caller).
ssize_t group_share(bufferevent_private *bev, bufferevent_rate_limit_group *g,
                    const RateDirection &d)
{
    if (g->*d.group_suspended) {
        // A member that was busy when the group was suspended catches up.
        d.suspend(bev, BEV_SUSPEND_GROUP_BANDWIDTH);
        return 0;
    }
    // An even split, raised to the minimum: 1000 tokens among 4 members give 250 each, while 100
    // among 10 give 10, raised to 64. If two members then move 64 each, the level falls to -28 and
    // the group is suspended. The divisor is not zero, because the asking stream is itself a
    // member.
    ssize_t share = g->rate_limit.*d.level / g->n_members;
    if (share < g->min_share)
        share = g->min_share;
    // With a minimum share of 0 and fewer tokens than members every member
    // gets nothing: wait for the next group tick, as for an empty bucket.
    if (share <= 0)
        bev_group_suspend_(g, d);
    return share;
}

// Takes no stream lock, so the caller must hold it. With an own level of 5000 and a group share of
// 250 the answer is 250; with an own level of 50000 and no group it is 50000, above the single
// maximum.
ssize_t bufferevent_get_rlim_max_(bufferevent_private *bev, const RateDirection &d)
{
    ssize_t max_so_far = bev->*d.max_single;
    bufferevent_rate_limit *rl = bev->rate_limiting;
    if (!rl)
        return max_so_far;
    if (rl->cfg) {
        // The own level replaces the single maximum.
        bufferevent_update_buckets(bev);
        max_so_far = rl->limit.*d.level;
    }
    if (bufferevent_rate_limit_group *g = rl->group) {
        qv::LockGuard lock(g->lock);
        const ssize_t share = group_share(bev, g, d);
        if (max_so_far > share)
            max_so_far = share;
    }
    // A level in debt becomes 0, so the result can serve as a byte count.
    return max_so_far < 0 ? 0 : max_so_far;
}

// Charges bytes that have already moved, first to the own bucket and then to the group's. The
// result is -1 only when the own refill timer could not be added. A level of exactly 0 counts as
// empty: 500 tokens less 500 bytes suspends the direction.
int decrement_buckets(bufferevent_private *bev, ssize_t bytes, const RateDirection &d)
{
    bufferevent_rate_limit *rl = bev->rate_limiting;
    if (!rl)
        return 0;
    int r = 0;
    if (rl->cfg) {
        rl->limit.*d.level -= bytes;
        if (rl->limit.*d.level <= 0)
            r = suspend_for_bandwidth(bev, d);
        else if (bev->*d.suspended & BEV_SUSPEND_BANDWIDTH)
            lift_bandwidth_suspension(bev, d);
    }
    if (bufferevent_rate_limit_group *g = rl->group) {
        qv::LockGuard lock(g->lock);
        g->rate_limit.*d.level -= bytes;
        g->*d.group_total += static_cast<uint64_t>(bytes);
        // One member's bytes can stop the whole group. In the other direction, a suspended group
        // whose level is still above zero after a charge is lifted at once, without the timer's
        // wait for min_share.
        if (g->rate_limit.*d.level <= 0)
            bev_group_suspend_(g, d);
        else if (g->*d.group_suspended)
            bev_group_unsuspend_(g, d);
    }
    return r;
}

// By hand, only crossing zero changes the suspension.
int decrement_limit(bufferevent *bev, ssize_t decr, const RateDirection &d)
{
    auto *p = BEV_UPCAST(bev);
    qv::LockGuard g(p->lock);
    bufferevent_rate_limit *rl = p->rate_limiting;
    // Without an own limit there is nothing to charge; membership of a group does not count here.
    if (!rl || !rl->cfg)
        return -1;
    // A negative decr gives tokens back: from -100, a decr of -150 leads to 50, which crosses zero
    // upwards and lifts the suspension.
    const ssize_t old = rl->limit.*d.level;
    const ssize_t now = (rl->limit.*d.level -= decr);
    if (old > 0 && now <= 0)
        return suspend_for_bandwidth(p, d);
    if (old <= 0 && now > 0)
        lift_bandwidth_suspension(p, d);
    return 0;
}

// The same crossing rule for the shared bucket. Charges by hand do not enter the group's totals.
int group_decrement(bufferevent_rate_limit_group *g, ssize_t decr, const RateDirection &d)
{
    qv::LockGuard lock(g->lock);
    const ssize_t old = g->rate_limit.*d.level;
    const ssize_t now = (g->rate_limit.*d.level -= decr);
    if (old > 0 && now <= 0)
        bev_group_suspend_(g, d);
    else if (old <= 0 && now > 0)
        bev_group_unsuspend_(g, d);
    return 0;
}

// Without an own limit the answer is SSIZE_MAX, even for a member of a group. Otherwise the raw
// level is returned after a refill, and it may be negative.
ssize_t own_level(bufferevent *bev, const RateDirection &d)
{
    auto *p = BEV_UPCAST(bev);
    qv::LockGuard g(p->lock);
    bufferevent_rate_limit *rl = p->rate_limiting;
    if (!rl || !rl->cfg)
        return SSIZE_MAX;
    bufferevent_update_buckets(p);
    return rl->limit.*d.level;
}

// Gives the level as the last refill or charge left it. Nothing is refilled here, because the
// group's own timer does that.
ssize_t group_level(bufferevent_rate_limit_group *g, const RateDirection &d)
{
    qv::LockGuard lock(g->lock);
    return g->rate_limit.*d.level;
}

// More than a query: it runs the same step as before I/O, so it may refill the own bucket and
// suspend the stream or its group.
ssize_t max_to_move(bufferevent *bev, const RateDirection &d)
{
    auto *p = BEV_UPCAST(bev);
    qv::LockGuard g(p->lock);
    return bufferevent_get_rlim_max_(p, d);
}

ssize_t max_single(bufferevent *bev, const RateDirection &d)
{
    auto *p = BEV_UPCAST(bev);
    qv::LockGuard g(p->lock);
    return p->*d.max_single;
}

ssize_t single_max_from(size_t size)
{
    // A size of 0 selects the default. So does one above SSIZE_MAX, which the signed field could
    // not hold.
    return (size == 0 || size > SSIZE_MAX) ? kDefaultMaxSingle : static_cast<ssize_t>(size);
}

}  // namespace

// ---- Buckets ----------------------------------------------------------------------------

uint32_t qv_token_bucket_get_tick_(const timeval *tv, const qv_token_bucket_config *cfg)
{
    // A tick shorter than a millisecond is stored as 0, and the division below would then be by
    // zero.
    if (cfg->msec_per_tick == 0)
        return 0;
    // Computed in 64 bits, as the milliseconds do not fit in 32: 12.345 seconds with ticks of 500
    // ms give 12345 / 500 = 24. The final cast may wrap, which the unsigned subtraction in
    // qv_token_bucket_update_ allows for.
    const uint64_t msec = static_cast<uint64_t>(tv->tv_sec) * 1000 +
                          static_cast<uint64_t>(tv->tv_usec) / 1000;
    return static_cast<uint32_t>(msec / cfg->msec_per_tick);
}

int qv_token_bucket_init_(qv_token_bucket *bucket, const qv_token_bucket_config *cfg,
                          uint32_t current_tick, int reinitialize)
{
    if (reinitialize) {
        // Only the new bursts apply: the levels carry on.
        for (const RateDirection *d : kDirections) {
            // Cast to signed so that a debt compares as less than the burst. Under a new burst of
            // 500, a level of 900 falls to 500, while 200 and -50 stay. last_updated is not
            // touched, so a caller that changes the tick length must set it.
            const auto maximum = static_cast<ssize_t>(cfg->*d->maximum);
            if (bucket->*d->level > maximum)
                bucket->*d->level = maximum;
        }
        return 0;
    }
    // One tick's worth, not the burst.
    bucket->read_limit = static_cast<ssize_t>(cfg->read_rate);
    bucket->write_limit = static_cast<ssize_t>(cfg->write_rate);
    bucket->last_updated = current_tick;
    return 0;
}

// Returns 1 when time has passed and tokens were credited, 0 when the levels are unchanged.
int qv_token_bucket_update_(qv_token_bucket *bucket, const qv_token_bucket_config *cfg,
                            uint32_t current_tick)
{
    // Unsigned, so the distance stays right across a wrap: from 4294967294 to 1 is 3 ticks. One
    // tick backwards comes out as 4294967295 and is caught below.
    const uint32_t n_ticks = current_tick - bucket->last_updated;
    if (n_ticks == 0)
        return 0;
    // The wall clock went back (or the tick grew longer): counting from the
    // old tick number would hold the refills off until the clock caught up.
    if (n_ticks > INT32_MAX) {
        bucket->last_updated = current_tick;
        return 0;
    }
    for (const RateDirection *d : kDirections) {
        const size_t rate = cfg->*d->rate;
        const size_t maximum = cfg->*d->maximum;
        // Dividing the free room by the ticks avoids a product that could overflow. With rate 100,
        // maximum 1000 and 2 ticks, a level of 950 leaves room for 50, and 50 / 2 = 25 is below
        // the rate, so the level becomes 1000. From -250 the room is 1250, and 625 is not below
        // the rate, so 200 is added and -50 remains.
        ssize_t &level = bucket->*d->level;
        // Unsigned: a negative level is a debt that is paid back first.
        if ((maximum - static_cast<size_t>(level)) / n_ticks < rate)
            level = static_cast<ssize_t>(maximum);
        else
            level += static_cast<ssize_t>(n_ticks * rate);
    }
    bucket->last_updated = current_tick;
    return 1;
}

qv_token_bucket_config *qv_token_bucket_config_new(size_t read_rate, size_t read_burst,
                                                   size_t write_rate, size_t write_burst,
                                                   const timeval *tick_len)
{
    static const timeval kOneSecond = {1, 0};
    if (!tick_len)
        tick_len = &kOneSecond;
    // A burst no smaller than the rate lets a new bucket start with one tick's worth, and a rate
    // of at least 1 makes each tick bring something.
    if (read_rate > read_burst || write_rate > write_burst || read_rate < 1 || write_rate < 1)
        return nullptr;
    // Levels are signed, so a larger burst would turn negative when cast.
    if (read_burst > SSIZE_MAX || write_burst > SSIZE_MAX)
        return nullptr;
    auto *cfg = mm_calloc_record<qv_token_bucket_config>();
    if (!cfg)
        return nullptr;
    cfg->read_rate = read_rate;
    cfg->read_maximum = read_burst;
    cfg->write_rate = write_rate;
    cfg->write_maximum = write_burst;
    // Kept whole, marker bits included, because this value is handed to event_add as the timeout.
    cfg->tick_timeout = *tick_len;
    // A common-timeout value carries marker bits above the microseconds.
    cfg->msec_per_tick = static_cast<uint32_t>(
        tick_len->tv_sec * 1000 + (tick_len->tv_usec & COMMON_TIMEOUT_MICROSECONDS_MASK) / 1000);
    return cfg;
}

// Streams keep a pointer to their configuration, so it must outlive its use by them. Groups hold a
// copy.
void qv_token_bucket_config_free(qv_token_bucket_config *cfg)
{
    event_mm_free_(cfg);
}

// ---- Per stream ------------------------------------------------------------------------------

int bufferevent_rate_limit_init_(bufferevent *bev)
{
    auto *p = BEV_UPCAST(bev);
    p->rate_limiting = nullptr;
    p->max_single_read = kDefaultMaxSingle;
    p->max_single_write = kDefaultMaxSingle;
    // The input buffer keeps its own cap on a single read, which has to match max_single_read.
    return qvbuffer_set_max_read(bev->input, kDefaultMaxSingle) < 0 ? -1 : 0;
}

// Uses the record and its configuration unchecked: callers make sure that both exist, and that
// they hold the stream's lock.
void bufferevent_update_buckets(bufferevent_private *bev)
{
    bufferevent_rate_limit *rl = bev->rate_limiting;
    const uint32_t tick = current_tick(bev->qv_base, rl->cfg);
    if (tick != rl->limit.last_updated)
        qv_token_bucket_update_(&rl->limit, rl->cfg, tick);
}

ssize_t bufferevent_get_read_max_(bufferevent_private *bev)
{
    return bufferevent_get_rlim_max_(bev, kReading);
}

ssize_t bufferevent_get_write_max_(bufferevent_private *bev)
{
    return bufferevent_get_rlim_max_(bev, kWriting);
}

int bufferevent_decrement_read_buckets_(bufferevent_private *bev, ssize_t bytes)
{
    return decrement_buckets(bev, bytes, kReading);
}

int bufferevent_decrement_write_buckets_(bufferevent_private *bev, ssize_t bytes)
{
    return decrement_buckets(bev, bytes, kWriting);
}

// A null cfg removes the own limit but keeps the record and any group membership. The pointer
// itself is stored, not a copy.
int bufferevent_set_rate_limit(bufferevent *bev, qv_token_bucket_config *cfg)
{
    auto *p = BEV_UPCAST(bev);
    qv::LockGuard g(p->lock);
    bufferevent_rate_limit *rl = p->rate_limiting;
    if (!cfg) {
        if (rl) {
            // Cleared before anything else, so that a refill callback still to come finds no
            // configuration and returns.
            rl->cfg = nullptr;
            bufferevent_unsuspend_read_(bev, BEV_SUSPEND_BANDWIDTH);
            bufferevent_unsuspend_write_(bev, BEV_SUSPEND_BANDWIDTH);
            if (event_initialized(&rl->refill_bucket_event))
                event_del(&rl->refill_bucket_event);
        }
        return 0;
    }
    const uint32_t tick = current_tick(bev->qv_base, cfg);
    // Compared by pointer: another configuration with equal values still goes through the full
    // change.
    if (rl && rl->cfg == cfg)
        return 0;
    rl = ensure_rate_limit_record(p);
    if (!rl)
        return -1;
    const qv_token_bucket_config *old = rl->cfg;
    rl->cfg = cfg;
    // A first limit starts with one tick's rate in each direction. A replacement carries the old
    // levels over, cut to the new bursts, so changing limits does not hand out fresh tokens.
    qv_token_bucket_init_(&rl->limit, cfg, tick, old != nullptr);
    if (old) {
        // The pending timeout was measured by the old tick; the event is added again below if a
        // direction has to wait.
        event_del(&rl->refill_bucket_event);
        // Tick numbers of another tick length mean nothing here.
        if (old->msec_per_tick != cfg->msec_per_tick)
            rl->limit.last_updated = tick;
    }
    bool suspended = false;
    for (const RateDirection *d : kDirections) {
        // Mostly matters for a replaced limit, where a debt carried over must keep its direction
        // suspended under the new configuration.
        if (rl->limit.*d->level > 0) {
            d->unsuspend(bev, BEV_SUSPEND_BANDWIDTH);
        } else {
            d->suspend(bev, BEV_SUSPEND_BANDWIDTH);
            suspended = true;
        }
    }
    if (suspended)
        event_add(&rl->refill_bucket_event, &cfg->tick_timeout);
    return 0;
}

const qv_token_bucket_config *bufferevent_get_token_bucket_config(bufferevent *bev)
{
    auto *p = BEV_UPCAST(bev);
    qv::LockGuard g(p->lock);
    return p->rate_limiting ? p->rate_limiting->cfg : nullptr;
}

ssize_t bufferevent_get_read_limit(bufferevent *bev)
{
    return own_level(bev, kReading);
}

ssize_t bufferevent_get_write_limit(bufferevent *bev)
{
    return own_level(bev, kWriting);
}

int bufferevent_decrement_read_limit(bufferevent *bev, ssize_t decr)
{
    return decrement_limit(bev, decr, kReading);
}

int bufferevent_decrement_write_limit(bufferevent *bev, ssize_t decr)
{
    return decrement_limit(bev, decr, kWriting);
}

int bufferevent_set_max_single_read(bufferevent *bev, size_t size)
{
    auto *p = BEV_UPCAST(bev);
    qv::LockGuard g(p->lock);
    p->max_single_read = single_max_from(size);
    return qvbuffer_set_max_read(bev->input, static_cast<size_t>(p->max_single_read));
}

int bufferevent_set_max_single_write(bufferevent *bev, size_t size)
{
    auto *p = BEV_UPCAST(bev);
    qv::LockGuard g(p->lock);
    // No buffer needs telling, unlike for reading: bufferevent_get_rlim_max_ picks the field up at
    // the next allowance.
    p->max_single_write = single_max_from(size);
    return 0;
}

ssize_t bufferevent_get_max_single_read(bufferevent *bev)
{
    return max_single(bev, kReading);
}

ssize_t bufferevent_get_max_single_write(bufferevent *bev)
{
    return max_single(bev, kWriting);
}

ssize_t bufferevent_get_max_to_read(bufferevent *bev)
{
    return max_to_move(bev, kReading);
}

ssize_t bufferevent_get_max_to_write(bufferevent *bev)
{
    return max_to_move(bev, kWriting);
}

// ---- Groups ---------------------------------------------------------------------------------

bufferevent_private *bev_group_random_element_(bufferevent_rate_limit_group *group)
{
    if (!group->n_members)
        return nullptr;
    QV_ASSERT(!group->members.empty());
    // The number has to stay below n_members, or the walk would step past the tail. This is why
    // the count and the list must change together under the group lock.
    int32_t which = qvutil_weak_random_range_(&group->weakrand_seed, group->n_members);
    bufferevent_private *bev = group->members.first;
    while (which-- > 0)
        bev = group->members.next(bev);
    return bev;
}

bufferevent_rate_limit_group *bufferevent_rate_limit_group_new(event_base *base,
                                                               const qv_token_bucket_config *cfg)
{
    timeval now;
    event_base_cached_wall_time(base, &now);
    auto *g = mm_calloc_record<bufferevent_rate_limit_group>();
    if (!g)
        return nullptr;
    // Copied, so the group does not depend on the caller's configuration afterwards.
    g->rate_limit_cfg = *cfg;
    g->members.init();
    qv_token_bucket_init_(&g->rate_limit, cfg, qv_token_bucket_get_tick_(&now, cfg), 0);
    // Persistent, so it comes round each tick by itself, unlike a stream's one-shot refill event.
    event_assign(&g->master_refill_event, base, -1, QV_PERSIST | QV_FINALIZE,
                 bev_group_refill_callback_, g);
    // A group whose timer is not running would never refill.
    if (event_add(&g->master_refill_event, &cfg->tick_timeout) < 0) {
        event_mm_free_(g);
        return nullptr;
    }
    if (qvthread_lock_fns_.lock)
        g->lock = qvthread_alloc_lock_(QVTHREAD_LOCK_RECURSIVE);
    // Must follow the copy of the configuration, since the share is cut to its rates.
    bufferevent_rate_limit_group_set_min_share(g, kDefaultMinShare);
    qvutil_weak_random_seed_(
        &g->weakrand_seed,
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g) + static_cast<uintptr_t>(now.tv_sec) +
                              static_cast<uintptr_t>(now.tv_usec)));
    return g;
}

int bufferevent_rate_limit_group_set_cfg(bufferevent_rate_limit_group *g,
                                         const qv_token_bucket_config *cfg)
{
    if (!g || !cfg)
        return -1;
    qv::LockGuard lock(g->lock);
    // Compares the timeouts themselves, because the running timer was started with the old one.
    const bool same_tick = g->rate_limit_cfg.tick_timeout.tv_sec == cfg->tick_timeout.tv_sec &&
                           g->rate_limit_cfg.tick_timeout.tv_usec == cfg->tick_timeout.tv_usec;
    g->rate_limit_cfg = *cfg;
    // The levels stay, cut to the new bursts; the tick argument of 0 is not used when
    // reinitializing.
    qv_token_bucket_init_(&g->rate_limit, cfg, 0, 1);
    if (!same_tick) {
        event_add(&g->master_refill_event, &cfg->tick_timeout);
        // Tick numbers of the old length mean nothing under the new one.
        g->rate_limit.last_updated =
            current_tick(event_get_base(&g->master_refill_event), &g->rate_limit_cfg);
    }
    // Starts from the configured share, not the cut one: 64 becomes 10 under a rate of 10 and is
    // 64 again once the rate is 1000.
    bufferevent_rate_limit_group_set_min_share(g, g->configured_min_share);
    return 0;
}

int bufferevent_rate_limit_group_set_min_share(bufferevent_rate_limit_group *g, size_t share)
{
    if (share > SSIZE_MAX)
        return -1;
    // Kept uncut, so that a later configuration with higher rates can restore it.
    g->configured_min_share = share;
    // A suspended group waits for its level to reach min_share. Since a burst is at least the
    // rate, a share cut to the rate can be reached, whereas one above the burst could not.
    if (share > g->rate_limit_cfg.read_rate)
        share = g->rate_limit_cfg.read_rate;
    if (share > g->rate_limit_cfg.write_rate)
        share = g->rate_limit_cfg.write_rate;
    g->min_share = static_cast<ssize_t>(share);
    return 0;
}

void bufferevent_rate_limit_group_free(bufferevent_rate_limit_group *g)
{
    qvthread_acquire_lock_(g->lock);
    // Members point to the group from their own records, so they must be removed before it is
    // freed.
    QV_ASSERT(g->members.empty());
    event_del(&g->master_refill_event);
    qvthread_release_lock_(g->lock);
    qvthread_free_lock_(g->lock, QVTHREAD_LOCK_RECURSIVE);
    event_mm_free_(g);
}

int bufferevent_add_to_rate_limit_group(bufferevent *bev, bufferevent_rate_limit_group *g)
{
    auto *p = BEV_UPCAST(bev);
    qv::LockGuard lock(p->lock);
    bufferevent_rate_limit *rl = ensure_rate_limit_record(p);
    if (!rl)
        return -1;
    if (rl->group == g)
        return 0;
    // The record has room for a single group, so joining another one first leaves the old, which
    // also lifts its suspension.
    if (rl->group)
        bufferevent_remove_from_rate_limit_group(bev);
    bool read_suspended, write_suspended;
    {
        qv::LockGuard glock(g->lock);
        rl->group = g;
        ++g->n_members;
        g->members.push_front(p);
        // Copied under the group lock and applied once it is released. If another thread lifts the
        // group in between, its walk finds this stream locked and tries again on the next tick.
        read_suspended = g->read_suspended;
        write_suspended = g->write_suspended;
    }
    if (read_suspended)
        bufferevent_suspend_read_(bev, BEV_SUSPEND_GROUP_BANDWIDTH);
    if (write_suspended)
        bufferevent_suspend_write_(bev, BEV_SUSPEND_GROUP_BANDWIDTH);
    return 0;
}

// With unsuspend 0 the group's suspension is left in place on the stream. A stream without a group
// is not an error and gives 0.
int bufferevent_remove_from_rate_limit_group_internal_(bufferevent *bev, int unsuspend)
{
    auto *p = BEV_UPCAST(bev);
    qv::LockGuard lock(p->lock);
    bufferevent_rate_limit *rl = p->rate_limiting;
    if (!rl || !rl->group)
        return 0;
    bufferevent_rate_limit_group *g = rl->group;
    {
        qv::LockGuard glock(g->lock);
        // The list, the pointer and the count change under one hold of the lock, as group walks
        // and shares rely on their agreement.
        g->members.remove(p);
        rl->group = nullptr;
        --g->n_members;
    }
    if (unsuspend) {
        // Group walks no longer reach this stream, so a suspension left by the group would
        // otherwise have nobody to lift it.
        bufferevent_unsuspend_read_(bev, BEV_SUSPEND_GROUP_BANDWIDTH);
        bufferevent_unsuspend_write_(bev, BEV_SUSPEND_GROUP_BANDWIDTH);
    }
    return 0;
}

int bufferevent_remove_from_rate_limit_group(bufferevent *bev)
{
    return bufferevent_remove_from_rate_limit_group_internal_(bev, 1);
}

ssize_t bufferevent_rate_limit_group_get_read_limit(bufferevent_rate_limit_group *g)
{
    return group_level(g, kReading);
}

ssize_t bufferevent_rate_limit_group_get_write_limit(bufferevent_rate_limit_group *g)
{
    return group_level(g, kWriting);
}

int bufferevent_rate_limit_group_decrement_read(bufferevent_rate_limit_group *g, ssize_t decr)
{
    return group_decrement(g, decr, kReading);
}

int bufferevent_rate_limit_group_decrement_write(bufferevent_rate_limit_group *g, ssize_t decr)
{
    return group_decrement(g, decr, kWriting);
}

void bufferevent_rate_limit_group_get_totals(bufferevent_rate_limit_group *grp,
                                             uint64_t *total_read_out,
                                             uint64_t *total_written_out)
{
    QV_ASSERT(grp != NULL);
    // Either output may be null. The totals hold the bytes charged by decrement_buckets.
    if (total_read_out)
        *total_read_out = grp->total_read;
    if (total_written_out)
        *total_written_out = grp->total_written;
}

void bufferevent_rate_limit_group_reset_totals(bufferevent_rate_limit_group *grp)
{
    // Only the counters restart; levels and suspensions are not affected.
    grp->total_read = grp->total_written = 0;
}
