// Stream pairs: two streams joined in memory. What one writes is spliced
// into the other's input, honouring enabling, suspension, watermarks and
// timeouts as a socket pair would. Callbacks are always deferred.
#include "bufferevent-internal.h"
#include "core/mm-internal.h"

namespace {

// The lock two elements share, counted: the elements may go in either
// order, and the last one to be destroyed frees it.
struct pair_shared_lock {
    int refs;
};

struct bufferevent_pair : bufferevent_private {
    bufferevent_pair *partner;  // NULL once either is unlinked
    pair_shared_lock *shared;   // NULL without a lock
};

bufferevent_pair *upcast(bufferevent *bev)
{
    return BEV_IS_PAIR(bev) ? static_cast<bufferevent_pair *>(bev) : nullptr;
}

// A reference and the lock of the element, then of its partner when it
// has one; released partner first. With a shared lock the second taking
// is recursive.
class PairHold {
public:
    explicit PairHold(bufferevent_pair *bev) : bev_(bev)
    {
        bufferevent_incref_and_lock_(bev_);
        partner_ = bev_->partner;
        if (partner_)
            bufferevent_incref_and_lock_(partner_);
    }
    ~PairHold()
    {
        if (partner_)
            bufferevent_decref_and_unlock_(partner_);
        bufferevent_decref_and_unlock_(bev_);
    }
    PairHold(const PairHold &) = delete;
    PairHold &operator=(const PairHold &) = delete;
    bufferevent_pair *partner() const { return partner_; }

private:
    bufferevent_pair *bev_;
    bufferevent_pair *partner_;
};

bool wants_to_talk(bufferevent *src, bufferevent *dst)
{
    return (src->enabled & QV_WRITE) && (dst->enabled & QV_READ) &&
           !BEV_UPCAST(dst)->read_suspended && qvbuffer_get_length(src->output);
}

// Moves src's output into dst's input: up to dst's read high mark, or,
// told to ignore the marks (a flush), all of it. Both callbacks that
// follow run from the loop.
void be_pair_transfer(bufferevent *src, bufferevent *dst, bool ignore_wm)
{
    const size_t high = dst->wm_read.high;
    const size_t dst_size = qvbuffer_get_length(dst->input);
    if (high && dst_size >= high && !ignore_wm)
        return;
    qvbuffer_unfreeze(src->output, 1);
    qvbuffer_unfreeze(dst->input, 0);
    size_t n;
    if (high && !ignore_wm) {
        const int moved = qvbuffer_remove_buffer(src->output, dst->input, high - dst_size);
        n = moved > 0 ? static_cast<size_t>(moved) : 0;
    } else {
        n = qvbuffer_get_length(src->output);
        if (qvbuffer_add_buffer(dst->input, src->output) < 0)
            n = 0;
    }
    if (n) {
        bufferevent_reset_generic_read_timeout_(dst);
        // The writer made progress: its timer starts over while output
        // remains, and stops once nothing waits.
        if (qvbuffer_get_length(src->output))
            bufferevent_reset_generic_write_timeout_(src);
        else
            bufferevent_del_generic_write_timeout_(src);
    }
    bufferevent_trigger_nolock_(dst, QV_READ, 0);
    bufferevent_trigger_nolock_(src, QV_WRITE, 0);
    qvbuffer_freeze(src->output, 1);
    qvbuffer_freeze(dst->input, 0);
}

void be_pair_outbuf_cb(qvbuffer *, const qvbuffer_cb_info *info, void *arg)
{
    auto *bev = static_cast<bufferevent_pair *>(arg);
    if (info->n_added <= info->n_deleted)
        return;
    PairHold hold(bev);
    if (hold.partner() && wants_to_talk(bev, hold.partner()))
        be_pair_transfer(bev, hold.partner(), false);
}

// ---- The kind's operations ------------------------------------------------------------

int be_pair_enable(bufferevent *bufev, short events)
{
    auto *bev = upcast(bufev);
    PairHold hold(bev);
    bufferevent_pair *partner = hold.partner();
    if (events & QV_READ)
        bufferevent_reset_generic_read_timeout_(bufev);
    if ((events & QV_WRITE) && qvbuffer_get_length(bufev->output))
        bufferevent_reset_generic_write_timeout_(bufev);
    if ((events & QV_READ) && partner && wants_to_talk(partner, bev))
        be_pair_transfer(partner, bev, false);
    if ((events & QV_WRITE) && partner && wants_to_talk(bev, partner))
        be_pair_transfer(bev, partner, false);
    return 0;
}

int be_pair_disable(bufferevent *bev, short events)
{
    if (events & QV_READ)
        bufferevent_del_generic_read_timeout_(bev);
    if (events & QV_WRITE)
        bufferevent_del_generic_write_timeout_(bev);
    return 0;
}

int be_pair_flush(bufferevent *bufev, short iotype, enum bufferevent_flush_mode mode)
{
    auto *bev = upcast(bufev);
    PairHold hold(bev);
    bufferevent_pair *partner = hold.partner();
    if (!partner)
        return -1;
    if (mode == BEV_MODE_NORMAL)
        return 0;
    if (iotype & QV_READ)
        be_pair_transfer(partner, bev, true);
    if (iotype & QV_WRITE)
        be_pair_transfer(bev, partner, true);
    if (mode == BEV_MODE_FINISHED) {
        short what = BEV_WHAT_EOF;
        if (iotype & QV_READ)
            what |= BEV_WHAT_WRITING;
        if (iotype & QV_WRITE)
            what |= BEV_WHAT_READING;
        bufferevent_run_eventcb_(partner, what, 0);
    }
    return 0;
}

// The survivor hears of it as a socket would of its peer closing.
void be_pair_unlink(bufferevent *bufev)
{
    auto *bev = upcast(bufev);
    bufferevent_pair *partner = bev->partner;
    if (!partner)
        return;
    partner->partner = nullptr;
    bev->partner = nullptr;
    bufferevent_incref_and_lock_(partner);
    bufferevent_run_eventcb_(partner, BEV_WHAT_READING | BEV_WHAT_EOF, 0);
    bufferevent_decref_and_unlock_(partner);
}

// Runs with the shared lock held; the core frees the lock after releasing
// it when this element is the last to go.
void be_pair_destruct(bufferevent *bufev)
{
    auto *bev = upcast(bufev);
    if (!bev->shared)
        return;
    if (--bev->shared->refs == 0) {
        bev->own_lock = 1;
        event_mm_free_(bev->shared);
    }
    bev->shared = nullptr;
}

bufferevent_pair *bufferevent_pair_elt_new(event_base *base, int options)
{
    auto *bev = mm_calloc_record<bufferevent_pair>();
    if (!bev)
        return nullptr;
    if (bufferevent_init_common_(bev, base, &bufferevent_ops_pair, options) < 0) {
        event_mm_free_(bev);
        return nullptr;
    }
    bufferevent_init_generic_timeout_cbs_(bev);
    if (!qvbuffer_add_cb(bev->output, be_pair_outbuf_cb, bev)) {
        bufferevent_free(bev);
        return nullptr;
    }
    return bev;
}

// Neither element owns the lock any more: the count decides.
int share_lock(bufferevent_pair *first, bufferevent_pair *second)
{
    auto *shared = mm_calloc_record<pair_shared_lock>();
    if (!shared)
        return -1;
    shared->refs = 2;
    first->shared = second->shared = shared;
    first->own_lock = 0;
    // Cannot fail: the second element has no lock yet.
    bufferevent_enable_locking_(second, first->lock);
    return 0;
}

// Only the pair adds to an input and drains an output.
void freeze_program_ends(bufferevent *bev)
{
    qvbuffer_freeze(bev->input, 0);
    qvbuffer_freeze(bev->output, 1);
}

}  // namespace

const bufferevent_ops bufferevent_ops_pair = {
    "pair_elt",
    0,
    be_pair_enable,
    be_pair_disable,
    be_pair_unlink,
    be_pair_destruct,
    bufferevent_generic_adj_timeouts_,
    be_pair_flush,
    nullptr,
};

int bufferevent_pair_new(event_base *base, int options, bufferevent *pair[2])
{
    options |= BEV_OPT_DEFER_CALLBACKS;
    bufferevent_pair *first = bufferevent_pair_elt_new(base, options);
    if (!first)
        return -1;
    bufferevent_pair *second = bufferevent_pair_elt_new(base, options & ~BEV_OPT_WITH_LOCK);
    if (!second) {
        bufferevent_free(first);
        return -1;
    }
    if ((options & BEV_OPT_WITH_LOCK) && share_lock(first, second) < 0) {
        // Unshared, the first still owns its lock and frees it.
        bufferevent_free(second);
        bufferevent_free(first);
        return -1;
    }
    first->partner = second;
    second->partner = first;
    freeze_program_ends(first);
    freeze_program_ends(second);
    pair[0] = first;
    pair[1] = second;
    return 0;
}

bufferevent *bufferevent_pair_get_partner(bufferevent *bufev)
{
    bufferevent_pair *bev = upcast(bufev);
    if (!bev)
        return nullptr;
    PairHold hold(bev);
    return hold.partner();
}
