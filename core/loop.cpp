// The loop: one pass waits in the backend, expires the due timers and runs
// the active callbacks of the most urgent priority that has any.
#include <climits>

#include "event-internal.h"
#include "log-internal.h"
#include "signal-internal.h"

// ---- Running one callback -------------------------------------------------------
// Each closure is entered with the lock held and returns without it.

// What the callback gets is read under the lock; the call runs without it.
static void call_event_callback(event_base *base, event *qv)
{
    event_callback_fn cb = qv->qvcb_cb_union.qvcb_callback;
    qvutil_socket_t fd = qv->qv_fd;
    short res = qv->qv_result_events;
    void *arg = qv->qvcb_arg;
    qvthread_release_lock_(base->th_base_lock);
    cb(fd, res, arg);
}

// Re-arms the persist interval of a persistent event that is about to run.
static void reschedule_persistent(event_base *base, event *qv)
{
    if (!qvutil_timerisset(&qv->qv_io_timeout))
        return;
    QV_ASSERT(is_same_common_timeout(&qv->qv_timeout, &qv->qv_io_timeout));
    timeval now, delay, relative_to, run_at;
    gettime(base, &now);
    delay = qv->qv_io_timeout;
    long usec_mask = 0;
    const bool fired = qv->qv_result_events & QV_TIMEOUT;
    if (is_common_timeout(&qv->qv_timeout, base)) {
        usec_mask = delay.tv_usec & ~COMMON_TIMEOUT_MICROSECONDS_MASK;
        delay.tv_usec &= COMMON_TIMEOUT_MICROSECONDS_MASK;
        relative_to = qv->qv_timeout;
        relative_to.tv_usec &= COMMON_TIMEOUT_MICROSECONDS_MASK;
    } else {
        relative_to = qv->qv_timeout;
    }
    // A timeout keeps its rhythm from the deadline that fired; any other
    // activation restarts the interval from now.
    if (!fired)
        relative_to = now;
    qvutil_timeradd(&relative_to, &delay, &run_at);
    // Missed deadlines are not caught up: the next one is in the future.
    if (qvutil_timercmp(&run_at, &now, <))
        qvutil_timeradd(&now, &delay, &run_at);
    run_at.tv_usec |= usec_mask;
    event_add_nolock_(qv, &run_at, 1);
}

static void event_persist_closure(event_base *base, event *qv)
{
    reschedule_persistent(base, qv);
    call_event_callback(base, qv);
}

// Delivers a signal as many times as it arrived; deleting the event (which
// zeroes the count through qv_call_count_ptr), a break, or activating the
// event again from its callback (whose new count replaces the rest, and
// must not be overwritten here) stops the rest.
static void event_signal_run_closure(event_base *base, event *qv)
{
    if (qv->qv_events & QV_PERSIST)
        reschedule_persistent(base, qv);
    short ncalls = qv->qv_signal.qv_call_count;
    if (ncalls)
        qv->qv_signal.qv_call_count_ptr = &ncalls;
    event_callback_fn cb = qv->qvcb_cb_union.qvcb_callback;
    qvutil_socket_t sig = qv->qv_fd;
    short res = qv->qv_result_events;
    void *arg = qv->qvcb_arg;
    qvthread_release_lock_(base->th_base_lock);
    while (ncalls) {
        ncalls--;
        qv->qv_signal.qv_call_count = ncalls;
        if (ncalls == 0)
            qv->qv_signal.qv_call_count_ptr = nullptr;
        cb(sig, res, arg);

        qvthread_acquire_lock_(base->th_base_lock);
        // With calls left the event was not deleted, so qv is still there.
        const bool replaced = ncalls && qv->qv_signal.qv_call_count_ptr != &ncalls;
        const bool stop = base->break_requested || replaced;
        if (stop && ncalls && !replaced)
            qv->qv_signal.qv_call_count_ptr = nullptr;
        qvthread_release_lock_(base->th_base_lock);
        if (stop)
            return;
    }
}

static void run_closure(event_base *base, event_callback *qvcb, event *qv)
{
    switch (qvcb->qvcb_closure) {
    case QV_CLOSURE_EVENT:
        QV_ASSERT(qv != NULL);
        call_event_callback(base, qv);
        break;
    case QV_CLOSURE_SIGNAL:
        QV_ASSERT(qv != NULL);
        event_signal_run_closure(base, qv);
        break;
    case QV_CLOSURE_PERSIST:
        QV_ASSERT(qv != NULL);
        event_persist_closure(base, qv);
        break;
    case QV_CLOSURE_CALLBACK: {
        event_callback_selfcb_fn fn = qvcb->qvcb_cb_union.qvcb_selfcb;
        qvthread_release_lock_(base->th_base_lock);
        fn(qvcb, qvcb->qvcb_arg);
        break;
    }
    case QV_CLOSURE_CALLBACK_FINALIZE: {
        // Nothing may wait for a finalizer: it is the end of the record.
        event_callback_selfcb_fn fn = qvcb->qvcb_cb_union.qvcb_cbfinalize;
        base->current_event = nullptr;
        QV_ASSERT((qvcb->qvcb_flags & QVLIST_FINALIZING));
        qvthread_release_lock_(base->th_base_lock);
        fn(qvcb, qvcb->qvcb_arg);
        break;
    }
    case QV_CLOSURE_EVENT_FINALIZE:
    case QV_CLOSURE_EVENT_FINALIZE_FREE: {
        QV_ASSERT(qv != NULL);
        const bool free_it = qvcb->qvcb_closure == QV_CLOSURE_EVENT_FINALIZE_FREE;
        event_finalize_callback_fn fn = qv->qvcb_cb_union.qvcb_evfinalize;
        base->current_event = nullptr;
        QV_ASSERT((qvcb->qvcb_flags & QVLIST_FINALIZING));
        qvthread_release_lock_(base->th_base_lock);
        fn(qv, qv->qvcb_arg);
        if (free_it)
            event_mm_free_(qv);
        break;
    }
    default:
        QV_ASSERT(0);
    }
}

// Takes the callback off the active queue; a non-persistent event is
// deleted completely, so it is not pending while its callback runs.
static void unqueue_for_running(event_base *base, event_callback *qvcb, event *qv)
{
    if (qv && !(qv->qv_events & QV_PERSIST) && !(qv->qvcb_flags & QVLIST_FINALIZING))
        event_del_nolock_(qv, QV_DEL_NOWAIT);
    else
        event_queue_remove_active(base, qvcb);
}

static void wake_waiters_of_running(event_base *base)
{
    base->current_event = nullptr;
    if (base->current_event_waiters) {
        base->current_event_waiters = 0;
        qvthread_cond_broadcast_(base->current_event_cond);
    }
}

// ---- Running the active queues ------------------------------------------------------

// Runs the callbacks of one queue: the count of non-internal ones run, or
// -1 after a break.
static int event_process_active_single_queue(event_base *base, event_callback_queue *activeq,
                                             int max_to_process, const timeval *endtime)
{
    QV_ASSERT(activeq != NULL);
    int count = 0;
    event_callback *qvcb;
    while ((qvcb = activeq->first)) {
        if (event_callback *next = event_callback_queue::next(qvcb))
            event_prefetch_(next);
        event *qv = (qvcb->qvcb_flags & QVLIST_INIT) ? event_callback_to_event(qvcb) : nullptr;
        unqueue_for_running(base, qvcb, qv);
        if (!(qvcb->qvcb_flags & QVLIST_INTERNAL))
            ++count;
        base->current_event = qvcb;
        base->current_event_waiters = 0;

        run_closure(base, qvcb, qv);

        qvthread_acquire_lock_(base->th_base_lock);
        wake_waiters_of_running(base);
        if (base->break_requested)
            return -1;
        if (count >= max_to_process)
            return count;
        if (count && endtime) {
            timeval now;
            event_base_update_time_cache(base);
            gettime(base, &now);
            if (qvutil_timercmp(&now, endtime, >=))
                return count;
        }
        if (base->continue_requested)
            return count;
    }
    return count;
}

// Runs the most urgent non-empty queue; goes on to the next only when the
// callbacks it ran were all internal.
static int event_process_active_queues(event_base *base)
{
    timeval tv;
    const timeval *endtime = nullptr;
    if (base->max_dispatch_time.tv_sec >= 0) {
        event_base_update_time_cache(base);
        gettime(base, &tv);
        qvutil_timeradd(&base->max_dispatch_time, &tv, &tv);
        endtime = &tv;
    }
    int c = 0;
    for (int i = 0; i < base->nactivequeues; ++i) {
        if (base->activequeues[i].empty())
            continue;
        base->running_priority = i;
        event_callback_queue *activeq = &base->activequeues[i];
        if (i < base->limit_callbacks_after_prio)
            c = event_process_active_single_queue(base, activeq, INT_MAX, nullptr);
        else
            c = event_process_active_single_queue(base, activeq, base->max_dispatch_callbacks,
                                                  endtime);
        if (c != 0)
            break;
    }
    base->running_priority = -1;
    return c;
}

// ---- The loop ----------------------------------------------------------------------------

// How long the backend may wait: not at all with work pending, else until
// the earliest timer (NULL: without limit).
static timeval *choose_wait(event_base *base, int flags, timeval *tv)
{
    if (base->event_count_active || (flags & QVLOOP_NONBLOCK)) {
        qvutil_timerclear(tv);
        return tv;
    }
    timeval *tv_p = tv;
    timeout_next(base, &tv_p);
    return tv_p;
}

static bool nothing_left(event_base *base)
{
    return !event_base_has_events(base) && !base->event_count_active;
}

// The passes of one run; the result of event_base_loop.
static int run_passes(event_base *base, int flags)
{
    for (;;) {
        base->continue_requested = 0;
        base->deferreds_queued = 0;
        if (base->exit_requested || base->break_requested)
            return 0;
        timeval tv;
        timeval *tv_p = choose_wait(base, flags, &tv);
        if (!(flags & QVLOOP_NO_EXIT_ON_EMPTY) && nothing_left(base))
            return 1;
        event_queue_make_later_events_active(base);

        const qvwatch_prepare_info prepare_info = {tv_p};
        qvwatch_run_(base, QVWATCH_KIND_PREPARE, &prepare_info);
        event_base_clear_time_cache(base);
        if (base->backend_ops->dispatch(base, tv_p) == -1)
            return -1;
        event_base_update_time_cache(base);
        const qvwatch_check_info check_info = {};
        qvwatch_run_(base, QVWATCH_KIND_CHECK, &check_info);

        timeout_expire(base);
        if (base->event_count_active) {
            int n = event_process_active_queues(base);
            if ((flags & QVLOOP_ONCE) && base->event_count_active == 0 && n != 0)
                return 0;
        } else if (flags & QVLOOP_NONBLOCK) {
            return 0;
        }
    }
}

extern "C" int event_base_loop(event_base *base, int flags)
{
    qvthread_acquire_lock_(base->th_base_lock);
    if (base->running_loop) {
        event_warnx("%s: reentrant invocation.  Only one event_base_loop can run on each "
                    "event_base at once.",
                    "event_base_loop");
        qvthread_release_lock_(base->th_base_lock);
        return -1;
    }
    base->running_loop = 1;
    event_base_clear_time_cache(base);
    if (base->sig.signal_event_added && base->sig.signals_added)
        qvsig_set_base_(base);
    base->owner_thread_id = qvthread_get_id_();
    // A request made before the loop started is forgotten.
    base->exit_requested = 0;
    base->break_requested = 0;

    int retval = run_passes(base, flags);

    event_base_clear_time_cache(base);
    base->running_loop = 0;
    qvthread_release_lock_(base->th_base_lock);
    return retval;
}

extern "C" int event_base_dispatch(event_base *base)
{
    return event_base_loop(base, 0);
}

extern "C" int event_loop(int flags)
{
    return event_base_loop(current_global_base, flags);
}

extern "C" int event_dispatch(void)
{
    return event_loop(0);
}

// ---- Ending and shortening a run -------------------------------------------------------

static void event_loopexit_cb(qvutil_socket_t /*fd*/, short /*what*/, void *arg)
{
    static_cast<event_base *>(arg)->exit_requested = 1;
}

extern "C" int event_base_loopexit(event_base *base, const timeval *delay)
{
    return event_base_once(base, -1, QV_TIMEOUT, event_loopexit_cb, base, delay);
}

extern "C" int event_loopexit(const timeval *delay)
{
    return event_base_loopexit(current_global_base, delay);
}

// Sets one of the loop's request flags and wakes a loop in another thread.
static int request(event_base *base, int event_base::*flag)
{
    if (!base)
        return -1;
    qv::LockGuard guard(base->th_base_lock);
    base->*flag = 1;
    if (qv_base_needs_notify_(base))
        return qvthread_notify_base(base);
    return 0;
}

extern "C" int event_base_loopbreak(event_base *base)
{
    return request(base, &event_base::break_requested);
}

extern "C" int event_loopbreak(void)
{
    return event_base_loopbreak(current_global_base);
}

extern "C" int event_base_loop_continue(event_base *base)
{
    return request(base, &event_base::continue_requested);
}

extern "C" int event_base_break_requested(event_base *base)
{
    qv::LockGuard guard(base->th_base_lock);
    return base->break_requested;
}

extern "C" int event_base_exit_requested(event_base *base)
{
    qv::LockGuard guard(base->th_base_lock);
    return base->exit_requested;
}

// ---- The time cache ------------------------------------------------------------------

extern "C" int event_base_cached_wall_time(event_base *base, timeval *tv)
{
    if (!base)
        base = current_global_base;
    if (!base)
        return gettimeofday(tv, nullptr);
    qv::LockGuard guard(base->th_base_lock);
    if (base->time_cache.tv_sec == 0)
        return gettimeofday(tv, nullptr);
    qvutil_timeradd(&base->time_cache, &base->wall_clock_offset, tv);
    return 0;
}

extern "C" int event_base_refresh_time_cache(event_base *base)
{
    if (!base)
        base = current_global_base;
    if (!base)
        return -1;
    qv::LockGuard guard(base->th_base_lock);
    if (base->running_loop)
        event_base_update_time_cache(base);
    return 0;
}
