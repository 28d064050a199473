// Filter streams: a stream layered on another one. Data the underlying
// stream reads passes through the input filter into this stream's input;
// data the program writes passes through the output filter into the
// underlying stream's output. The filter owns the underlying stream's
// callbacks and decides when it reads.
#include "bufferevent-internal.h"
#include "core/mm-internal.h"

namespace {

// A filter function's add to its destination can call back into the
// filter: each add below the read high mark enables reading again, and a
// stream below may pass the output on at once and ask for more through
// its write callback. A pass started there would hand the function bytes
// it has not drained from its source yet, so while the function runs such
// a pass is only remembered, and run once the running pass ends.
struct filter_direction {
    bool in_function;
    bool pass_requested;
};

struct bufferevent_filter_record : bufferevent_private {
    bufferevent *underlying;      // one reference held
    qvbuffer_cb_entry *inbuf_cb;  // enabled only while the input is full and data waits below
    qvbuffer_cb_entry *outbuf_cb;
    void (*free_context)(void *);
    bufferevent_filter_cb process_in;
    bufferevent_filter_cb process_out;
    void *context;
    filter_direction in;
    filter_direction out;
};

bufferevent_filter_record *upcast(bufferevent *bev)
{
    return BEV_IS_FILTER(bev) ? static_cast<bufferevent_filter_record *>(bev) : nullptr;
}

enum bufferevent_filter_result be_null_filter(qvbuffer *src, qvbuffer *dst, ssize_t lim,
                                              enum bufferevent_flush_mode, void *)
{
    return qvbuffer_remove_buffer(src, dst, static_cast<size_t>(lim)) < 0 ? BEV_FILTER_ERROR
                                                                          : BEV_FILTER_OK;
}

// In normal mode the marks hold data back; flushing ignores them.
bool input_full(bufferevent_filter_record *f, enum bufferevent_flush_mode mode)
{
    return mode == BEV_MODE_NORMAL && f->wm_read.high &&
           qvbuffer_get_length(f->input) >= f->wm_read.high;
}

bool underlying_output_full(bufferevent_filter_record *f, enum bufferevent_flush_mode mode)
{
    const bufferevent *u = f->underlying;
    return mode == BEV_MODE_NORMAL && u->wm_write.high &&
           qvbuffer_get_length(u->output) >= u->wm_write.high;
}

// The room below a high mark, or no limit.
ssize_t room_below(size_t high, const qvbuffer *buf, enum bufferevent_flush_mode mode)
{
    if (mode != BEV_MODE_NORMAL || !high)
        return -1;
    return static_cast<ssize_t>(high - qvbuffer_get_length(buf));
}

enum bufferevent_filter_result run_filter(bufferevent_filter_record *f, filter_direction *d,
                                          bufferevent_filter_cb fn, qvbuffer *src, qvbuffer *dst,
                                          ssize_t limit, enum bufferevent_flush_mode mode)
{
    d->in_function = true;
    enum bufferevent_filter_result res = fn(src, dst, limit, mode, f->context);
    d->in_function = false;
    return res;
}

using filter_pass_fn = enum bufferevent_filter_result (*)(bufferevent_filter_record *,
                                                          enum bufferevent_flush_mode, bool *);
using filter_wanted_fn = bool (*)(bufferevent_filter_record *, enum bufferevent_flush_mode);

// Runs a direction's pass when it is wanted, and again while a pass was
// asked for during the last one, that one did not fail and src still
// holds bytes. Asked while the direction's function runs, it only
// remembers the request.
enum bufferevent_filter_result run_passes(bufferevent_filter_record *f, filter_direction *d,
                                          const qvbuffer *src, filter_pass_fn pass,
                                          filter_wanted_fn wanted,
                                          enum bufferevent_flush_mode mode, bool *processed)
{
    if (d->in_function) {
        d->pass_requested = true;
        return BEV_FILTER_OK;
    }
    enum bufferevent_filter_result res = BEV_FILTER_OK;
    bool again = wanted(f, mode);
    while (again) {
        res = pass(f, mode, processed);
        again = d->pass_requested && res != BEV_FILTER_ERROR && qvbuffer_get_length(src) &&
                wanted(f, mode);
        d->pass_requested = false;
    }
    return res;
}

bool input_wanted(bufferevent_filter_record *f, enum bufferevent_flush_mode mode)
{
    return mode != BEV_MODE_NORMAL || ((f->enabled & QV_READ) && !input_full(f, mode));
}

enum bufferevent_filter_result input_pass(bufferevent_filter_record *f,
                                          enum bufferevent_flush_mode mode, bool *processed)
{
    qvbuffer *src = f->underlying->input;
    enum bufferevent_filter_result res;
    do {
        res = run_filter(f, &f->in, f->process_in, src, f->input,
                         room_below(f->wm_read.high, f->input, mode), mode);
        if (res == BEV_FILTER_OK)
            *processed = true;
    } while (res == BEV_FILTER_OK && (f->enabled & QV_READ) && qvbuffer_get_length(src) &&
             !input_full(f, mode));
    return res;
}

enum bufferevent_filter_result process_input(bufferevent_filter_record *f,
                                             enum bufferevent_flush_mode mode, bool *processed)
{
    enum bufferevent_filter_result res = run_passes(f, &f->in, f->underlying->input, input_pass,
                                                    input_wanted, mode, processed);
    if (*processed)
        bufferevent_reset_generic_read_timeout_(f);
    return res;
}

bool output_can_go_on(bufferevent_filter_record *f, enum bufferevent_flush_mode mode,
                      enum bufferevent_filter_result res)
{
    return res == BEV_FILTER_OK && (f->enabled & QV_WRITE) && qvbuffer_get_length(f->output) &&
           !underlying_output_full(f, mode);
}

bool output_wanted(bufferevent_filter_record *f, enum bufferevent_flush_mode mode)
{
    return mode != BEV_MODE_NORMAL || output_can_go_on(f, mode, BEV_FILTER_OK);
}

// The write callback may add output as the filter's output drains: it
// runs after each round that made progress, and the filter goes on while
// it can.
enum bufferevent_filter_result output_pass(bufferevent_filter_record *f,
                                           enum bufferevent_flush_mode mode, bool *processed)
{
    bufferevent *u = f->underlying;
    // The filter's own draining must not call it back here.
    qvbuffer_cb_clear_flags(f->output, f->outbuf_cb, QVBUFFER_CB_ENABLED);
    enum bufferevent_filter_result res;
    bool again;
    do {
        bool progress = false;
        do {
            res = run_filter(f, &f->out, f->process_out, f->output, u->output,
                             room_below(u->wm_write.high, u->output, mode), mode);
            if (res == BEV_FILTER_OK)
                progress = *processed = true;
        } while (output_can_go_on(f, mode, res));
        again = false;
        if (progress) {
            bufferevent_trigger_nolock_(f, QV_WRITE, 0);
            again = output_can_go_on(f, mode, res);
        }
    } while (again);
    qvbuffer_cb_set_flags(f->output, f->outbuf_cb, QVBUFFER_CB_ENABLED);
    return res;
}

enum bufferevent_filter_result process_output(bufferevent_filter_record *f,
                                              enum bufferevent_flush_mode mode, bool *processed)
{
    enum bufferevent_filter_result res =
        run_passes(f, &f->out, f->output, output_pass, output_wanted, mode, processed);
    if (*processed)
        bufferevent_reset_generic_write_timeout_(f);
    return res;
}

// Moves what waits below into the input; trigger_options say how the read
// callback runs. Lock held. A filter whose last reference has gone is
// being destroyed and takes nothing more. The run holds a reference of its
// own: a read callback may free the filter, and the watermark check after
// it would otherwise take the count through zero a second time.
void be_filter_read_nolock_(bufferevent_filter_record *f, int trigger_options)
{
    QV_ASSERT_TEXT(f->refcnt >= 0, "bufev_private->refcnt >= 0");
    if (f->refcnt == 0)
        return;
    qv::StreamHold hold(f);
    bool processed = false;
    process_input(f, BEV_MODE_NORMAL, &processed);
    if (!processed)
        return;
    bufferevent_trigger_nolock_(f, QV_READ, trigger_options);
    // Data left below a full input would wait for an underlying read that
    // may never come: draining the input resumes it.
    if (qvbuffer_get_length(f->underlying->input) && input_full(f, BEV_MODE_NORMAL))
        qvbuffer_cb_set_flags(f->input, f->inbuf_cb, QVBUFFER_CB_ENABLED);
}

// The underlying stream's callbacks run under the filter's lock. A
// reference held by the underlying stream's own handler keeps what they
// touch below alive even when a callback frees the filter; the filter
// itself is held by each run while it is alive.
void be_filter_readcb(bufferevent *, void *arg)
{
    auto *f = static_cast<bufferevent_filter_record *>(arg);
    qv::LockGuard g(f->lock);
    be_filter_read_nolock_(f, 0);
}

// The underlying output drained: more can go down.
void be_filter_writecb(bufferevent *, void *arg)
{
    auto *f = static_cast<bufferevent_filter_record *>(arg);
    qv::LockGuard g(f->lock);
    QV_ASSERT_TEXT(f->refcnt >= 0, "bufev_private->refcnt >= 0");
    if (f->refcnt == 0)
        return;
    qv::StreamHold hold(f);
    bool processed = false;
    process_output(f, BEV_MODE_NORMAL, &processed);
}

void be_filter_eventcb(bufferevent *, short what, void *arg)
{
    auto *f = static_cast<bufferevent_filter_record *>(arg);
    qv::LockGuard g(f->lock);
    QV_ASSERT_TEXT(f->refcnt >= 0, "bufev_private->refcnt >= 0");
    if (f->refcnt == 0)
        return;
    qv::StreamHold hold(f);
    bufferevent_run_eventcb_(f, what, 0);
}

// The program drained the input below the mark: take more from below.
void be_filter_inbuf_cb(qvbuffer *, const qvbuffer_cb_info *, void *arg)
{
    auto *f = static_cast<bufferevent_filter_record *>(arg);
    qv::LockGuard g(f->lock);
    if (input_full(f, BEV_MODE_NORMAL))
        return;
    qvbuffer_cb_clear_flags(f->input, f->inbuf_cb, QVBUFFER_CB_ENABLED);
    if (qvbuffer_get_length(f->underlying->input))
        be_filter_read_nolock_(f, 0);
}

void be_filter_outbuf_cb(qvbuffer *, const qvbuffer_cb_info *cbinfo, void *arg)
{
    auto *f = static_cast<bufferevent_filter_record *>(arg);
    if (!cbinfo->n_added)
        return;
    qv::StreamHold hold(f);
    bool processed = false;
    process_output(f, BEV_MODE_NORMAL, &processed);
}

// ---- The kind's operations ------------------------------------------------------------

int be_filter_enable(bufferevent *bev, short event)
{
    auto *f = upcast(bev);
    if (event & QV_WRITE)
        bufferevent_reset_generic_write_timeout_(bev);
    if (event & QV_READ) {
        bufferevent_reset_generic_read_timeout_(bev);
        bufferevent_unsuspend_read_(f->underlying, BEV_SUSPEND_FILTER_READ);
        // Bytes read below before reading stopped get no second read
        // callback once the peer has stopped sending: take them now. The
        // program hears of them from the loop, not inside this call.
        if (qvbuffer_get_length(f->underlying->input))
            be_filter_read_nolock_(f, BEV_OPT_DEFER_CALLBACKS);
    }
    return 0;
}

int be_filter_disable(bufferevent *bev, short event)
{
    auto *f = upcast(bev);
    if (event & QV_WRITE)
        bufferevent_del_generic_write_timeout_(bev);
    if (event & QV_READ) {
        bufferevent_del_generic_read_timeout_(bev);
        bufferevent_suspend_read_(f->underlying, BEV_SUSPEND_FILTER_READ);
    }
    return 0;
}

int be_filter_flush(bufferevent *bev, short iotype, enum bufferevent_flush_mode mode)
{
    auto *f = upcast(bev);
    qv::StreamHold hold(bev);
    bool processed = false;
    if (iotype & QV_READ)
        process_input(f, mode, &processed);
    if (iotype & QV_WRITE)
        process_output(f, mode, &processed);
    bufferevent_flush(f->underlying, iotype, mode);
    return processed ? 1 : 0;
}

void be_filter_unlink(bufferevent *bev)
{
    auto *f = upcast(bev);
    if (f->underlying)
        bufferevent_unlink_underlying_(f->underlying, f->options, be_filter_eventcb);
}

void be_filter_destruct(bufferevent *bev)
{
    auto *f = upcast(bev);
    if (f->free_context)
        f->free_context(f->context);
    if (f->inbuf_cb)
        qvbuffer_remove_cb_entry(bev->input, f->inbuf_cb);
    if (f->outbuf_cb)
        qvbuffer_remove_cb_entry(bev->output, f->outbuf_cb);
}

int be_filter_ctrl(bufferevent *bev, bufferevent_ctrl_op op, bufferevent_ctrl_data *data)
{
    auto *f = upcast(bev);
    switch (op) {
    case BEV_CTRL_GET_UNDERLYING:
        data->ptr = f->underlying;
        return 0;
    case BEV_CTRL_SET_FD:
    case BEV_CTRL_GET_FD:
        if (f->underlying && f->underlying->be_ops->ctrl)
            return f->underlying->be_ops->ctrl(f->underlying, op, data);
        return -1;
    case BEV_CTRL_CANCEL_ALL:
    default:
        return -1;
    }
}

// The underlying stream is not touched yet: freeing the half-made filter
// must leave it as it was.
bufferevent *abandon(bufferevent_filter_record *f)
{
    f->underlying = nullptr;
    bufferevent_free(f);
    return nullptr;
}

}  // namespace

const bufferevent_ops bufferevent_ops_filter = {
    "filter",
    0,
    be_filter_enable,
    be_filter_disable,
    be_filter_unlink,
    be_filter_destruct,
    bufferevent_generic_adj_timeouts_,
    be_filter_flush,
    be_filter_ctrl,
};

bufferevent *bufferevent_filter_new(bufferevent *underlying, bufferevent_filter_cb input_filter,
                                    bufferevent_filter_cb output_filter, int options,
                                    void (*free_context)(void *), void *ctx)
{
    if (!underlying)
        return nullptr;
    auto *f = mm_calloc_record<bufferevent_filter_record>();
    if (!f)
        return nullptr;
    if (bufferevent_init_common_(f, underlying->qv_base, &bufferevent_ops_filter,
                                 options & ~BEV_OPT_WITH_LOCK) < 0) {
        event_mm_free_(f);
        return nullptr;
    }
    bufferevent_init_generic_timeout_cbs_(f);
    // Known before locking, so that the two share one lock: the underlying
    // stream's callbacks run under its lock and touch the filter.
    f->underlying = underlying;
    if (((options & BEV_OPT_WITH_LOCK) || BEV_UPCAST(underlying)->lock) &&
        bufferevent_enable_locking_(f, nullptr) < 0)
        return abandon(f);
    f->process_in = input_filter ? input_filter : be_null_filter;
    f->process_out = output_filter ? output_filter : be_null_filter;
    f->inbuf_cb = qvbuffer_add_cb(f->input, be_filter_inbuf_cb, f);
    f->outbuf_cb = qvbuffer_add_cb(f->output, be_filter_outbuf_cb, f);
    if (!f->inbuf_cb || !f->outbuf_cb)
        return abandon(f);
    qvbuffer_cb_clear_flags(f->input, f->inbuf_cb, QVBUFFER_CB_ENABLED);
    f->free_context = free_context;
    f->context = ctx;

    bufferevent_setcb(underlying, be_filter_readcb, be_filter_writecb, be_filter_eventcb, f);
    bufferevent_incref(underlying);
    bufferevent_enable(underlying, QV_READ | QV_WRITE);
    bufferevent_suspend_read_(underlying, BEV_SUSPEND_FILTER_READ);
    return f;
}
