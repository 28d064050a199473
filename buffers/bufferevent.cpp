// The buffered stream core every kind shares: construction, callback
// delivery (at once or from the loop), watermarks, enabling and suspending
// directions, timeouts, references with finalization, and the control
// wrappers.
#include <cerrno>

#include "bufferevent-internal.h"
#include "core/mm-internal.h"

namespace {

uint8_t middle_priority(event_base *base)
{
    if (!base)
        base = current_global_base;
    return base ? static_cast<uint8_t>(event_base_get_npriorities(base) / 2) : 0;
}

// A user callback, with the lock released around it when the stream was
// made with BEV_OPT_UNLOCK_CALLBACKS. The callback and its argument are
// read before the lock goes.
void call_data_cb(bufferevent_private *p, bool unlock, bufferevent_data_cb cb)
{
    void *arg = p->cbarg;
    if (unlock)
        qvthread_release_lock_(p->lock);
    cb(p, arg);
    if (unlock)
        qvthread_acquire_lock_(p->lock);
}

void call_event_cb(bufferevent_private *p, bool unlock, short what, int err)
{
    bufferevent_event_cb cb = p->eventcb;
    void *arg = p->cbarg;
    if (unlock)
        qvthread_release_lock_(p->lock);
    errno = err;
    cb(p, what, arg);
    if (unlock)
        qvthread_acquire_lock_(p->lock);
}

// A program that left at least the high mark in the input is called again
// from the loop: nothing else would wake it while reading is suspended.
void bufferevent_inbuf_wm_check(bufferevent *bev)
{
    if (!bev->wm_read.high || !(bev->enabled & QV_READ))
        return;
    if (qvbuffer_get_length(bev->input) < bev->wm_read.high)
        return;
    bufferevent_trigger(bev, QV_READ, BEV_OPT_DEFER_CALLBACKS);
}

// Delivers what was deferred: a connect first, then read, write and the
// other event bits, which see the error number saved with them. A pending
// bit whose callback is not set stays pending.
void run_deferred_callbacks(bufferevent *bufev, bool unlock)
{
    auto *p = BEV_UPCAST(bufev);
    qvthread_acquire_lock_(p->lock);
    if ((p->eventcb_pending & BEV_WHAT_CONNECTED) && p->eventcb) {
        p->eventcb_pending &= static_cast<uint16_t>(~BEV_WHAT_CONNECTED);
        call_event_cb(p, unlock, BEV_WHAT_CONNECTED, errno);
    }
    if (p->readcb_pending && p->readcb) {
        p->readcb_pending = 0;
        call_data_cb(p, unlock, p->readcb);
        bufferevent_inbuf_wm_check(p);
    }
    if (p->writecb_pending && p->writecb) {
        p->writecb_pending = 0;
        call_data_cb(p, unlock, p->writecb);
    }
    if (p->eventcb_pending && p->eventcb) {
        const auto what = static_cast<short>(p->eventcb_pending);
        const int err = p->errno_pending;
        p->eventcb_pending = 0;
        p->errno_pending = 0;
        call_event_cb(p, unlock, what, err);
    }
    // The reference the scheduling took.
    bufferevent_decref_and_unlock_(bufev);
}

void bufferevent_run_deferred_callbacks_locked(event_callback *, void *arg)
{
    run_deferred_callbacks(static_cast<bufferevent *>(arg), false);
}

void bufferevent_run_deferred_callbacks_unlocked(event_callback *, void *arg)
{
    run_deferred_callbacks(static_cast<bufferevent *>(arg), true);
}

// The pending delivery holds a reference, taken only when this call
// queued it: a second report before it runs shares the first one's.
void schedule_deferred(bufferevent_private *p)
{
    if (event_deferred_schedule(p->qv_base, &p->deferred))
        ++p->refcnt;
}

bool defers(const bufferevent_private *p, int options)
{
    return ((p->options | options) & BEV_OPT_DEFER_CALLBACKS) != 0;
}

// Keeps reading off while the input holds the high mark.
void bufferevent_inbuf_wm_cb(qvbuffer *buf, const qvbuffer_cb_info *, void *arg)
{
    auto *bev = static_cast<bufferevent *>(arg);
    if (qvbuffer_get_length(buf) >= bev->wm_read.high)
        bufferevent_suspend_read_(bev, BEV_SUSPEND_WATERMARK);
    else
        bufferevent_unsuspend_read_(bev, BEV_SUSPEND_WATERMARK);
}

int disable_nolock(bufferevent *bufev, short event)
{
    bufev->enabled &= static_cast<short>(~event);
    return bufev->be_ops->disable(bufev, event) < 0 ? -1 : 0;
}

int ctrl_nolock(bufferevent *bufev, bufferevent_ctrl_op op, bufferevent_ctrl_data *data)
{
    return bufev->be_ops->ctrl ? bufev->be_ops->ctrl(bufev, op, data) : -1;
}

// The finalizer of a stream whose last reference went: runs once, from
// the loop or event_base_free, when none of its callbacks can run.
void bufferevent_finalize_cb_(event_callback *, void *arg)
{
    auto *bufev = static_cast<bufferevent *>(arg);
    auto *p = BEV_UPCAST(bufev);
    const bufferevent_ops *ops = bufev->be_ops;
    qvthread_acquire_lock_(p->lock);
    bufferevent *underlying = bufferevent_get_underlying(bufev);
    if (ops->destruct)
        ops->destruct(bufev);
    // A program may still hold a buffer: it must not reach back here.
    qvbuffer_set_parent_(bufev->input, nullptr);
    qvbuffer_set_parent_(bufev->output, nullptr);
    qvbuffer_free(bufev->input);
    qvbuffer_free(bufev->output);
    if (p->rate_limiting) {
        bufferevent_remove_from_rate_limit_group_internal_(bufev, 0);
        event_mm_free_(p->rate_limiting);
        p->rate_limiting = nullptr;
    }
    qvthread_release_lock_(p->lock);
    if (p->own_lock)
        qvthread_free_lock_(p->lock, QVTHREAD_LOCK_RECURSIVE);
    event_mm_free_(reinterpret_cast<char *>(bufev) - ops->mem_offset);
    // Last, so that a filter and the stream under it can go together.
    if (underlying)
        bufferevent_decref(underlying);
}

// The stream's own records. The buffers' deferred change runs need no
// finalizing: a pending one holds a stream reference, so none is pending
// now, and a running one is the caller dropping its reference at its very
// end. Queuing the finalizer on it would hand it the buffer, not the
// stream.
void finalize_stream(bufferevent *bufev)
{
    auto *p = BEV_UPCAST(bufev);
    event_callback *cbs[4];
    int n = 0;
    cbs[n++] = &bufev->qv_read;
    cbs[n++] = &bufev->qv_write;
    cbs[n++] = &p->deferred;
    if (p->rate_limiting && event_initialized(&p->rate_limiting->refill_bucket_event))
        cbs[n++] = &p->rate_limiting->refill_bucket_event;
    event_callback_finalize_many(bufev->qv_base, n, cbs, bufferevent_finalize_cb_);
}

}  // namespace

// ---- Construction --------------------------------------------------------------

int bufferevent_init_common_(bufferevent_private *bufev_private, event_base *base,
                             const bufferevent_ops *ops, int options)
{
    bufferevent *bufev = bufev_private;
    if (!bufev->input)
        bufev->input = qvbuffer_new();
    if (!bufev->output)
        bufev->output = qvbuffer_new();
    if (!bufev->input || !bufev->output)
        goto fail;

    bufev_private->refcnt = 1;
    bufev->qv_base = base;
    qvutil_timerclear(&bufev->timeout_read);
    qvutil_timerclear(&bufev->timeout_write);
    bufev->be_ops = ops;
    if (bufferevent_rate_limit_init_(bufev) < 0)
        goto fail;
    bufev->enabled = QV_WRITE;
    if ((options & BEV_OPT_WITH_LOCK) && bufferevent_enable_locking_(bufev, nullptr) < 0)
        goto fail;
    if ((options & (BEV_OPT_DEFER_CALLBACKS | BEV_OPT_UNLOCK_CALLBACKS)) ==
        BEV_OPT_UNLOCK_CALLBACKS) {
        event_warnx("UNLOCK_CALLBACKS requires DEFER_CALLBACKS");
        goto fail;
    }
    event_deferred_init(&bufev_private->deferred, middle_priority(base),
                        (options & BEV_OPT_UNLOCK_CALLBACKS)
                            ? bufferevent_run_deferred_callbacks_unlocked
                            : bufferevent_run_deferred_callbacks_locked,
                        bufev);
    bufev_private->options = options;
    qvbuffer_set_parent_(bufev->input, bufev);
    qvbuffer_set_parent_(bufev->output, bufev);
    return 0;

fail:
    if (bufev->input)
        qvbuffer_free(bufev->input);
    if (bufev->output)
        qvbuffer_free(bufev->output);
    bufev->input = bufev->output = nullptr;
    if (bufev_private->own_lock)
        qvthread_free_lock_(bufev_private->lock, QVTHREAD_LOCK_RECURSIVE);
    bufev_private->lock = nullptr;
    bufev_private->own_lock = 0;
    return -1;
}

void bufferevent_unlink_underlying_(bufferevent *underlying, int options,
                                    bufferevent_event_cb own_eventcb)
{
    if (options & BEV_OPT_CLOSE_ON_FREE) {
        // The layered stream's own reference goes with its finalizer;
        // another must be there for this free to drop.
        if (BEV_UPCAST(underlying)->refcnt < 2)
            event_warnx("BEV_OPT_CLOSE_ON_FREE set on an bufferevent with too few references");
        else
            bufferevent_free(underlying);
        return;
    }
    if (underlying->eventcb == own_eventcb)
        bufferevent_setcb(underlying, nullptr, nullptr, nullptr, nullptr);
    bufferevent_unsuspend_read_(underlying, BEV_SUSPEND_FILTER_READ);
}

int bufferevent_enable_locking_(bufferevent *bufev, void *lock)
{
    auto *p = BEV_UPCAST(bufev);
    if (p->lock)
        return -1;
    bufferevent *underlying = bufferevent_get_underlying(bufev);
    if (!lock && underlying && BEV_UPCAST(underlying)->lock) {
        lock = BEV_UPCAST(underlying)->lock;
        p->own_lock = 0;
    } else if (lock) {
        p->own_lock = 0;
    } else {
        lock = qvthread_alloc_lock_(QVTHREAD_LOCK_RECURSIVE);
        if (!lock)
            return -1;
        p->own_lock = 1;
    }
    p->lock = lock;
    qvbuffer_enable_locking(bufev->input, lock);
    qvbuffer_enable_locking(bufev->output, lock);
    if (underlying && !BEV_UPCAST(underlying)->lock) {
        bufferevent_enable_locking_(underlying, lock);
        // A stream holds a reference to the one below until its finalizer
        // ends, so the lowest stream using the lock outlives the others:
        // it frees the lock. Freed here, it would dangle below.
        if (p->own_lock) {
            p->own_lock = 0;
            bufferevent *lowest = underlying;
            for (bufferevent *next; (next = bufferevent_get_underlying(lowest)) &&
                                    BEV_UPCAST(next)->lock == lock;)
                lowest = next;
            BEV_UPCAST(lowest)->own_lock = 1;
        }
    }
    return 0;
}

// ---- Callback delivery -------------------------------------------------------------

void bufferevent_run_readcb_(bufferevent *bufev, int options)
{
    auto *p = BEV_UPCAST(bufev);
    if (!bufev->readcb)
        return;
    if (defers(p, options)) {
        p->readcb_pending = 1;
        schedule_deferred(p);
        return;
    }
    bufev->readcb(bufev, bufev->cbarg);
    bufferevent_inbuf_wm_check(bufev);
}

void bufferevent_run_writecb_(bufferevent *bufev, int options)
{
    auto *p = BEV_UPCAST(bufev);
    if (!bufev->writecb)
        return;
    if (defers(p, options)) {
        p->writecb_pending = 1;
        schedule_deferred(p);
        return;
    }
    bufev->writecb(bufev, bufev->cbarg);
}

void bufferevent_run_eventcb_(bufferevent *bufev, short what, int options)
{
    auto *p = BEV_UPCAST(bufev);
    if (!bufev->eventcb)
        return;
    if (defers(p, options)) {
        p->eventcb_pending |= static_cast<uint16_t>(what);
        // The saved number goes with the bits delivered after CONNECTED; a
        // connect reported later must not overwrite an error's.
        if (what & ~BEV_WHAT_CONNECTED)
            p->errno_pending = errno;
        schedule_deferred(p);
        return;
    }
    bufev->eventcb(bufev, what, bufev->cbarg);
}

void bufferevent_trigger(bufferevent *bufev, short iotype, int options)
{
    qv::StreamHold hold(bufev);
    bufferevent_trigger_nolock_(bufev, iotype, options & BEV_TRIGGER_OPTIONS_MASK);
}

void bufferevent_trigger_event(bufferevent *bufev, short what, int options)
{
    qv::StreamHold hold(bufev);
    bufferevent_run_eventcb_(bufev, what, options & BEV_TRIGGER_OPTIONS_MASK);
}

// ---- Callbacks and buffers -----------------------------------------------------------

void bufferevent_setcb(bufferevent *bufev, bufferevent_data_cb readcb, bufferevent_data_cb writecb,
                       bufferevent_event_cb eventcb, void *cbarg)
{
    qv::LockGuard g(BEV_UPCAST(bufev)->lock);
    bufev->readcb = readcb;
    bufev->writecb = writecb;
    bufev->eventcb = eventcb;
    bufev->cbarg = cbarg;
}

void bufferevent_getcb(bufferevent *bufev, bufferevent_data_cb *readcb_ptr,
                       bufferevent_data_cb *writecb_ptr, bufferevent_event_cb *eventcb_ptr,
                       void **cbarg_ptr)
{
    qv::LockGuard g(BEV_UPCAST(bufev)->lock);
    if (readcb_ptr)
        *readcb_ptr = bufev->readcb;
    if (writecb_ptr)
        *writecb_ptr = bufev->writecb;
    if (eventcb_ptr)
        *eventcb_ptr = bufev->eventcb;
    if (cbarg_ptr)
        *cbarg_ptr = bufev->cbarg;
}

qvbuffer *bufferevent_get_input(bufferevent *bufev)
{
    return bufev->input;
}

qvbuffer *bufferevent_get_output(bufferevent *bufev)
{
    return bufev->output;
}

event_base *bufferevent_get_base(bufferevent *bev)
{
    return bev->qv_base;
}

int bufferevent_write(bufferevent *bufev, const void *data, size_t size)
{
    return qvbuffer_add(bufev->output, data, size) == -1 ? -1 : 0;
}

int bufferevent_write_buffer(bufferevent *bufev, qvbuffer *buf)
{
    return qvbuffer_add_buffer(bufev->output, buf) == -1 ? -1 : 0;
}

size_t bufferevent_read(bufferevent *bufev, void *data, size_t size)
{
    int n = qvbuffer_remove(bufev->input, data, size);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

int bufferevent_read_buffer(bufferevent *bufev, qvbuffer *buf)
{
    return qvbuffer_add_buffer(buf, bufev->input);
}

// ---- Directions -------------------------------------------------------------------------

int bufferevent_enable(bufferevent *bufev, short event)
{
    auto *p = BEV_UPCAST(bufev);
    qv::StreamHold hold(bufev);
    short impl_events = event;
    if (p->read_suspended)
        impl_events &= static_cast<short>(~QV_READ);
    if (p->write_suspended)
        impl_events &= static_cast<short>(~QV_WRITE);
    bufev->enabled |= event;
    if (impl_events && bufev->be_ops->enable(bufev, impl_events) < 0)
        return -1;
    return 0;
}

int bufferevent_disable(bufferevent *bufev, short event)
{
    qv::LockGuard g(BEV_UPCAST(bufev)->lock);
    return disable_nolock(bufev, event);
}

int bufferevent_disable_hard_(bufferevent *bufev, short event)
{
    auto *p = BEV_UPCAST(bufev);
    qv::LockGuard g(p->lock);
    p->connecting = 0;
    return disable_nolock(bufev, event);
}

short bufferevent_get_enabled(bufferevent *bufev)
{
    qv::LockGuard g(BEV_UPCAST(bufev)->lock);
    return bufev->enabled;
}

// The kind stops a direction when its first reason comes and starts it
// again when the last one goes, if the program wants it.
static void suspend_direction(bufferevent *bufev, uint16_t bufferevent_private::*suspended,
                              short direction, uint16_t what)
{
    auto *p = BEV_UPCAST(bufev);
    qv::LockGuard g(p->lock);
    if (!(p->*suspended))
        bufev->be_ops->disable(bufev, direction);
    p->*suspended |= what;
}

// A direction that cannot start again would wait forever without a word:
// it ends as a failed direction does. The report comes from the loop, as
// the suspensions end inside buffer callbacks, timers and lookups.
static void report_resume_failure(bufferevent *bufev, short direction)
{
    qv::StreamHold hold(bufev);
    const int err = errno;
    disable_nolock(bufev, direction);
    errno = err;
    const short what = direction == QV_READ ? BEV_WHAT_READING : BEV_WHAT_WRITING;
    bufferevent_run_eventcb_(bufev, what | BEV_WHAT_ERROR, BEV_OPT_DEFER_CALLBACKS);
}

static void unsuspend_direction(bufferevent *bufev, uint16_t bufferevent_private::*suspended,
                                short direction, uint16_t what)
{
    auto *p = BEV_UPCAST(bufev);
    qv::LockGuard g(p->lock);
    p->*suspended &= static_cast<uint16_t>(~what);
    if (!(p->*suspended) && (bufev->enabled & direction) &&
        bufev->be_ops->enable(bufev, direction) < 0)
        report_resume_failure(bufev, direction);
}

void bufferevent_suspend_read_(bufferevent *bufev, uint16_t what)
{
    suspend_direction(bufev, &bufferevent_private::read_suspended, QV_READ, what);
}

void bufferevent_unsuspend_read_(bufferevent *bufev, uint16_t what)
{
    unsuspend_direction(bufev, &bufferevent_private::read_suspended, QV_READ, what);
}

void bufferevent_suspend_write_(bufferevent *bufev, uint16_t what)
{
    suspend_direction(bufev, &bufferevent_private::write_suspended, QV_WRITE, what);
}

void bufferevent_unsuspend_write_(bufferevent *bufev, uint16_t what)
{
    unsuspend_direction(bufev, &bufferevent_private::write_suspended, QV_WRITE, what);
}

// ---- Watermarks ---------------------------------------------------------------------------

void bufferevent_setwatermark(bufferevent *bufev, short events, size_t lowmark, size_t highmark)
{
    auto *p = BEV_UPCAST(bufev);
    qv::LockGuard g(p->lock);
    if (events & QV_WRITE)
        bufev->wm_write = {lowmark, highmark};
    if (!(events & QV_READ))
        return;
    if (highmark) {
        if (!p->read_watermarks_cb)
            p->read_watermarks_cb = qvbuffer_add_cb(bufev->input, bufferevent_inbuf_wm_cb, bufev);
        // Without the entry (out of memory) nothing would lift the stop at
        // the high mark once the input drains, and the stream would wait
        // forever; the read pair stays as it was instead.
        if (!p->read_watermarks_cb)
            return;
        bufev->wm_read = {lowmark, highmark};
        qvbuffer_cb_set_flags(bufev->input, p->read_watermarks_cb,
                              QVBUFFER_CB_ENABLED | QVBUFFER_CB_NODEFER);
        if (qvbuffer_get_length(bufev->input) >= highmark)
            bufferevent_suspend_read_(bufev, BEV_SUSPEND_WATERMARK);
        else
            bufferevent_unsuspend_read_(bufev, BEV_SUSPEND_WATERMARK);
    } else {
        bufev->wm_read = {lowmark, highmark};
        if (p->read_watermarks_cb)
            qvbuffer_cb_clear_flags(bufev->input, p->read_watermarks_cb, QVBUFFER_CB_ENABLED);
        bufferevent_unsuspend_read_(bufev, BEV_SUSPEND_WATERMARK);
    }
}

int bufferevent_getwatermark(bufferevent *bufev, short events, size_t *lowmark, size_t *highmark)
{
    qv::LockGuard g(BEV_UPCAST(bufev)->lock);
    const event_watermark *wm;
    if (events == QV_READ)
        wm = &bufev->wm_read;
    else if (events == QV_WRITE)
        wm = &bufev->wm_write;
    else
        return -1;
    if (lowmark)
        *lowmark = wm->low;
    if (highmark)
        *highmark = wm->high;
    return 0;
}

// ---- Timeouts -------------------------------------------------------------------------------

int bufferevent_set_timeouts(bufferevent *bufev, const timeval *tv_read, const timeval *tv_write)
{
    qv::LockGuard g(BEV_UPCAST(bufev)->lock);
    if (tv_read)
        bufev->timeout_read = *tv_read;
    else
        qvutil_timerclear(&bufev->timeout_read);
    if (tv_write)
        bufev->timeout_write = *tv_write;
    else
        qvutil_timerclear(&bufev->timeout_write);
    return bufev->be_ops->adj_timeouts ? bufev->be_ops->adj_timeouts(bufev) : 0;
}

void bufferevent_settimeout(bufferevent *bufev, int timeout_read, int timeout_write)
{
    timeval tv_read = {timeout_read, 0};
    timeval tv_write = {timeout_write, 0};
    bufferevent_set_timeouts(bufev, timeout_read ? &tv_read : nullptr,
                             timeout_write ? &tv_write : nullptr);
}

// A persistent event keeps the interval of its last timeout through
// event_del and re-arms it whenever it runs. "No timeout" must forget it:
// otherwise a timeout the program cleared while the direction was off
// (disabled, or suspended at a watermark or a rate limit) comes back with
// the next byte and stops the direction.
static void forget_timeout(event *ev)
{
    if (!ev->qv_base)
        return;
    qv::LockGuard g(ev->qv_base->th_base_lock);
    event_remove_timer_nolock_(ev);
    qvutil_timerclear(&ev->qv_io_timeout);
}

int bufferevent_add_event_(event *ev, const timeval *tv)
{
    if (qvutil_timerisset(tv))
        return event_add(ev, tv);
    forget_timeout(ev);
    return event_add(ev, nullptr);
}

static void report_generic_timeout(bufferevent *bev, short direction, short what)
{
    qv::StreamHold hold(bev);
    bufferevent_disable(bev, direction);
    bufferevent_run_eventcb_(bev, what, 0);
}

static void bufferevent_generic_read_timeout_cb(qvutil_socket_t, short, void *ctx)
{
    report_generic_timeout(static_cast<bufferevent *>(ctx), QV_READ,
                           BEV_WHAT_READING | BEV_WHAT_TIMEOUT);
}

static void bufferevent_generic_write_timeout_cb(qvutil_socket_t, short, void *ctx)
{
    report_generic_timeout(static_cast<bufferevent *>(ctx), QV_WRITE,
                           BEV_WHAT_WRITING | BEV_WHAT_TIMEOUT);
}

void bufferevent_init_generic_timeout_cbs_(bufferevent *bev)
{
    event_assign(&bev->qv_read, bev->qv_base, -1, QV_FINALIZE,
                 bufferevent_generic_read_timeout_cb, bev);
    event_assign(&bev->qv_write, bev->qv_base, -1, QV_FINALIZE,
                 bufferevent_generic_write_timeout_cb, bev);
}

int bufferevent_generic_adj_timeouts_(bufferevent *bev)
{
    const auto *p = BEV_UPCAST(bev);
    int r1, r2;
    if ((bev->enabled & QV_READ) && !p->read_suspended && qvutil_timerisset(&bev->timeout_read))
        r1 = event_add(&bev->qv_read, &bev->timeout_read);
    else
        r1 = event_del(&bev->qv_read);
    if ((bev->enabled & QV_WRITE) && !p->write_suspended &&
        qvutil_timerisset(&bev->timeout_write) && qvbuffer_get_length(bev->output))
        r2 = event_add(&bev->qv_write, &bev->timeout_write);
    else
        r2 = event_del(&bev->qv_write);
    return (r1 < 0 || r2 < 0) ? -1 : 0;
}

// Re-adds a pending event with its new timeout, or takes the timer off it.
static int adj_existing_timeout(event *ev, short direction, const timeval *tv)
{
    if (!event_pending(ev, direction, nullptr))
        return 0;
    if (qvutil_timerisset(tv))
        return event_add(ev, tv) < 0 ? -1 : 0;
    event_remove_timer(ev);
    return 0;
}

int bufferevent_generic_adj_existing_timeouts_(bufferevent *bev)
{
    int r = 0;
    if (adj_existing_timeout(&bev->qv_read, QV_READ, &bev->timeout_read) < 0)
        r = -1;
    if (adj_existing_timeout(&bev->qv_write, QV_WRITE, &bev->timeout_write) < 0)
        r = -1;
    return r;
}

// ---- Flushing, options, priorities ------------------------------------------------------------

int bufferevent_flush(bufferevent *bufev, short iotype, enum bufferevent_flush_mode mode)
{
    qv::LockGuard g(BEV_UPCAST(bufev)->lock);
    return bufev->be_ops->flush ? bufev->be_ops->flush(bufev, iotype, mode) : -1;
}

int bufferevent_get_options_(bufferevent *bufev)
{
    auto *p = BEV_UPCAST(bufev);
    qv::LockGuard g(p->lock);
    return p->options;
}

int bufferevent_get_priority(const bufferevent *bufev)
{
    if (event_initialized(&bufev->qv_read))
        return event_get_priority(&bufev->qv_read);
    return middle_priority(bufev->qv_base);
}

int bufferevent_priority_set(bufferevent *bufev, int priority)
{
    auto *p = BEV_UPCAST(bufev);
    qv::LockGuard g(p->lock);
    // They have no events of their own that the priority would reach.
    if (BEV_IS_FILTER(bufev) || BEV_IS_PAIR(bufev))
        return -1;
    if (event_priority_set(&bufev->qv_read, priority) == -1 ||
        event_priority_set(&bufev->qv_write, priority) == -1)
        return -1;
    event_deferred_set_priority(&p->deferred, static_cast<uint8_t>(priority));
    return 0;
}

int bufferevent_base_set(event_base *base, bufferevent *bufev)
{
    qv::LockGuard g(BEV_UPCAST(bufev)->lock);
    if (!BEV_IS_SOCKET(bufev))
        return -1;
    bufev->qv_base = base;
    if (event_attach_base(base, &bufev->qv_read) == -1)
        return -1;
    return event_attach_base(base, &bufev->qv_write);
}

// ---- References and release ---------------------------------------------------------------------

void bufferevent_incref_and_lock_(bufferevent *bufev)
{
    auto *p = BEV_UPCAST(bufev);
    qvthread_acquire_lock_(p->lock);
    ++p->refcnt;
}

void bufferevent_incref(bufferevent *bufev)
{
    auto *p = BEV_UPCAST(bufev);
    qv::LockGuard g(p->lock);
    ++p->refcnt;
}

int bufferevent_decref_and_unlock_(bufferevent *bufev)
{
    auto *p = BEV_UPCAST(bufev);
    QV_ASSERT_TEXT(p->refcnt > 0, "bufev_private->refcnt > 0");
    if (--p->refcnt) {
        qvthread_release_lock_(p->lock);
        return 0;
    }
    if (bufev->be_ops->unlink)
        bufev->be_ops->unlink(bufev);
    // A group may be freed right after its members; it must not find this
    // stream still on its list while the finalizer waits for the loop.
    if (p->rate_limiting && p->rate_limiting->group)
        bufferevent_remove_from_rate_limit_group_internal_(bufev, 0);

    void *lock = p->lock;
    if (bufev->qv_base || current_global_base) {
        finalize_stream(bufev);
        qvthread_release_lock_(lock);
    } else {
        // Never attached to a loop: nothing can be running, so no waiting.
        qvthread_release_lock_(lock);
        bufferevent_finalize_cb_(nullptr, bufev);
    }
    return 1;
}

int bufferevent_decref(bufferevent *bufev)
{
    qvthread_acquire_lock_(BEV_UPCAST(bufev)->lock);
    return bufferevent_decref_and_unlock_(bufev);
}

void bufferevent_lock(bufferevent *bufev)
{
    bufferevent_incref_and_lock_(bufev);
}

void bufferevent_unlock(bufferevent *bufev)
{
    bufferevent_decref_and_unlock_(bufev);
}

void bufferevent_cancel_all_(bufferevent *bev)
{
    bufferevent_ctrl_data d = {};
    qv::LockGuard g(BEV_UPCAST(bev)->lock);
    ctrl_nolock(bev, BEV_CTRL_CANCEL_ALL, &d);
}

// A delivery still queued has nobody left to call: it goes with its
// reference, so that a base freed without running again finds nothing of
// the stream left to leak.
static void drop_queued_delivery(bufferevent_private *p)
{
    event_base *base = p->qv_base ? p->qv_base : current_global_base;
    if (!base)
        return;
    bool queued;
    {
        qv::LockGuard g(base->th_base_lock);
        queued = (p->deferred.qvcb_flags & (QVLIST_ACTIVE | QVLIST_ACTIVE_LATER)) != 0;
        if (queued)
            event_callback_cancel_nolock_(base, &p->deferred, 0);
    }
    p->readcb_pending = p->writecb_pending = 0;
    p->eventcb_pending = 0;
    // Never the last: the caller's own reference is still held.
    if (queued)
        --p->refcnt;
}

void bufferevent_free(bufferevent *bufev)
{
    auto *p = BEV_UPCAST(bufev);
    qvthread_acquire_lock_(p->lock);
    bufferevent_setcb(bufev, nullptr, nullptr, nullptr, nullptr);
    bufferevent_cancel_all_(bufev);
    drop_queued_delivery(p);
    bufferevent_decref_and_unlock_(bufev);
}

// ---- Descriptors and layering -------------------------------------------------------------------

int bufferevent_setfd(bufferevent *bev, qvutil_socket_t fd)
{
    bufferevent_ctrl_data d;
    d.fd = fd;
    qv::LockGuard g(BEV_UPCAST(bev)->lock);
    return ctrl_nolock(bev, BEV_CTRL_SET_FD, &d);
}

int bufferevent_replacefd(bufferevent *bev, qvutil_socket_t fd)
{
    bufferevent_ctrl_data d = {};
    qv::LockGuard g(BEV_UPCAST(bev)->lock);
    if (!bev->be_ops->ctrl)
        return -1;
    int err = ctrl_nolock(bev, BEV_CTRL_GET_FD, &d);
    if (err == 0 && d.fd != -1)
        err = qvutil_closesocket(d.fd);
    if (err == 0) {
        d.fd = fd;
        err = ctrl_nolock(bev, BEV_CTRL_SET_FD, &d);
    }
    return err;
}

qvutil_socket_t bufferevent_getfd(bufferevent *bev)
{
    bufferevent_ctrl_data d = {};
    qv::LockGuard g(BEV_UPCAST(bev)->lock);
    return ctrl_nolock(bev, BEV_CTRL_GET_FD, &d) < 0 ? -1 : d.fd;
}

bufferevent *bufferevent_get_underlying(bufferevent *bev)
{
    bufferevent_ctrl_data d = {};
    qv::LockGuard g(BEV_UPCAST(bev)->lock);
    return ctrl_nolock(bev, BEV_CTRL_GET_UNDERLYING, &d) < 0 ? nullptr
                                                             : static_cast<bufferevent *>(d.ptr);
}
