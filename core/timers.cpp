// Timeouts: the heap and the common-timeout lists, the wait before each
// dispatch, the expiry after it, and the base's clock with its time cache.
#include "event-internal.h"
#include "log-internal.h"

// ---- The base's clock ---------------------------------------------------------

void event_base_init_clock_(event_base *base, bool precise)
{
    qvutil_configure_monotonic_time_(&base->monotonic_timer, precise ? QV_MONOT_PRECISE : 0);
    base->wall_clock_offset_updated = kWallClockNeverSynced;
    timeval now;
    gettime(base, &now);
}

void event_base_sync_wall_clock_(event_base *base, const timeval *now)
{
    timeval wall;
    gettimeofday(&wall, nullptr);
    qvutil_timersub(&wall, now, &base->wall_clock_offset);
    base->wall_clock_offset_updated = now->tv_sec;
}

void event_base_clear_time_cache(event_base *base)
{
    base->time_cache.tv_sec = 0;
}

void event_base_update_time_cache(event_base *base)
{
    event_base_clear_time_cache(base);
    if (!(base->flags & EVENT_BASE_FLAG_NO_CACHE_TIME))
        gettime(base, &base->time_cache);
}

void event_deadline_to_wall_clock(const event_base *base, const timeval *deadline, timeval *out)
{
    timeval monotonic = *deadline;
    monotonic.tv_usec &= COMMON_TIMEOUT_MICROSECONDS_MASK;
    qvutil_timeradd(&base->wall_clock_offset, &monotonic, out);
}

extern "C" int event_base_monotonic_time(event_base *base, timeval *tv)
{
    if (!base || !tv)
        return -1;
    qv::LockGuard guard(base->th_base_lock);
    return qvutil_gettime_monotonic_(&base->monotonic_timer, tv);
}

// ---- Common timeouts ------------------------------------------------------------

void common_timeout_rearm(common_timeout_list *ctl, event *head)
{
    timeval deadline = head->qv_timeout;
    deadline.tv_usec &= COMMON_TIMEOUT_MICROSECONDS_MASK;
    event_add_nolock_(&ctl->timeout_event, &deadline, 1);
}

// All events of a list share one duration, so a new one almost always
// belongs at the tail: walk from there.
void insert_common_timeout_inorder(common_timeout_list *ctl, event *qv)
{
    for (event *e = ctl->events.back(); e; e = ctl->events.prev(e)) {
        QV_ASSERT(is_same_common_timeout(&e->qv_timeout, &qv->qv_timeout));
        if (qvutil_timercmp(&qv->qv_timeout, &e->qv_timeout, >=)) {
            ctl->events.insert_after(e, qv);
            return;
        }
    }
    ctl->events.push_front(qv);
}

// Takes a due event off every queue and activates it with QV_TIMEOUT. A
// persistent signal event only leaves its timeout queue: taking it out of
// the signal map would put the program's old action back until the loop
// re-arms it, and a signal in between would meet that action.
static void expire_event(event_base *base, event *ev)
{
    if ((ev->qv_events & (QV_SIGNAL | QV_PERSIST)) == (QV_SIGNAL | QV_PERSIST))
        event_queue_remove_timeout(base, ev);
    else
        event_del_nolock_(ev, QV_DEL_NOWAIT);
    event_active_nolock_(ev, QV_TIMEOUT, 1);
}

static bool common_deadline_passed(const event *ev, const timeval *now)
{
    if (ev->qv_timeout.tv_sec != now->tv_sec)
        return ev->qv_timeout.tv_sec < now->tv_sec;
    return (ev->qv_timeout.tv_usec & COMMON_TIMEOUT_MICROSECONDS_MASK) <= now->tv_usec;
}

static void common_timeout_callback(qvutil_socket_t /*fd*/, short /*what*/, void *arg)
{
    auto *ctl = static_cast<common_timeout_list *>(arg);
    event_base *base = ctl->base;
    qv::LockGuard guard(base->th_base_lock);
    timeval now;
    gettime(base, &now);
    event *ev;
    while ((ev = ctl->events.first) && common_deadline_passed(ev, &now))
        expire_event(base, ev);
    if (ev)
        common_timeout_rearm(ctl, ev);
}

static const timeval *find_common_timeout(event_base *base, const timeval *duration)
{
    for (int i = 0; i < base->n_common_timeouts; ++i) {
        common_timeout_list *ctl = base->common_timeout_queues[i];
        if (duration->tv_sec == ctl->duration.tv_sec &&
            duration->tv_usec == (ctl->duration.tv_usec & COMMON_TIMEOUT_MICROSECONDS_MASK)) {
            QV_ASSERT(is_common_timeout(&ctl->duration, base));
            return &ctl->duration;
        }
    }
    return nullptr;
}

static int grow_common_timeout_queues(event_base *base)
{
    int n = base->n_common_timeouts < 16 ? 16 : base->n_common_timeouts * 2;
    auto *queues = static_cast<common_timeout_list **>(
        event_mm_realloc_(base->common_timeout_queues, n * sizeof(common_timeout_list *)));
    if (!queues) {
        event_warn("%s: realloc", "event_base_init_common_timeout");
        return -1;
    }
    base->n_common_timeouts_allocated = n;
    base->common_timeout_queues = queues;
    return 0;
}

static const timeval *new_common_timeout(event_base *base, const timeval *duration)
{
    if (base->n_common_timeouts == MAX_COMMON_TIMEOUTS) {
        event_warnx("%s: Too many common timeouts already in use; we only support %d per event_base",
                    "event_base_init_common_timeout", MAX_COMMON_TIMEOUTS);
        return nullptr;
    }
    if (base->n_common_timeouts_allocated == base->n_common_timeouts &&
        grow_common_timeout_queues(base) == -1)
        return nullptr;
    auto *ctl = mm_calloc_record<common_timeout_list>();
    if (!ctl) {
        event_warn("%s: calloc", "event_base_init_common_timeout");
        return nullptr;
    }
    ctl->events.init();
    ctl->duration.tv_sec = duration->tv_sec;
    ctl->duration.tv_usec = duration->tv_usec | COMMON_TIMEOUT_MAGIC |
                            (static_cast<long>(base->n_common_timeouts) << COMMON_TIMEOUT_IDX_SHIFT);
    event_assign(&ctl->timeout_event, base, -1, 0, common_timeout_callback, ctl);
    ctl->timeout_event.qvcb_flags |= QVLIST_INTERNAL;
    ctl->timeout_event.qvcb_pri = 0;
    ctl->base = base;
    base->common_timeout_queues[base->n_common_timeouts++] = ctl;
    return &ctl->duration;
}

extern "C" const timeval *event_base_init_common_timeout(event_base *base, const timeval *duration)
{
    qv::LockGuard guard(base->th_base_lock);
    timeval normalized;
    if (duration->tv_usec > 1000000) {
        normalized = *duration;
        if (is_common_timeout(duration, base))
            normalized.tv_usec &= COMMON_TIMEOUT_MICROSECONDS_MASK;
        normalized.tv_sec += normalized.tv_usec / 1000000;
        normalized.tv_usec %= 1000000;
        duration = &normalized;
    }
    const timeval *result = find_common_timeout(base, duration);
    if (result)
        return result;
    result = new_common_timeout(base, duration);
    if (result)
        QV_ASSERT(is_common_timeout(result, base));
    return result;
}

// ---- The timeout queue ----------------------------------------------------------

int event_remove_timer_nolock_(event *ev)
{
    if (ev->qvcb_flags & QVLIST_TIMEOUT) {
        event_queue_remove_timeout(ev->qv_base, ev);
        qvutil_timerclear(&ev->qv_io_timeout);
    }
    return 0;
}

// ---- The loop's two timer steps --------------------------------------------------

int timeout_next(event_base *base, timeval **tv_p)
{
    event *ev = base->timeheap.peek();
    if (!ev) {
        *tv_p = nullptr;
        return 0;
    }
    timeval now;
    if (gettime(base, &now) == -1)
        return -1;
    timeval *tv = *tv_p;
    if (qvutil_timercmp(&ev->qv_timeout, &now, <=)) {
        qvutil_timerclear(tv);
        return 0;
    }
    qvutil_timersub(&ev->qv_timeout, &now, tv);
    QV_ASSERT(tv->tv_sec >= 0);
    QV_ASSERT(tv->tv_usec >= 0);
    return 0;
}

void timeout_expire(event_base *base)
{
    if (base->timeheap.empty())
        return;
    timeval now;
    // Without a reading there is nothing to compare against; the next
    // pass tries again.
    if (gettime(base, &now) == -1)
        return;
    min_heap &heap = base->timeheap;
    // The slot's copy of the deadline decides, so that a record is loaded
    // only when it is due; the next due one is one of the two children of
    // the top, which are asked for while the top is handled.
    while (!heap.empty() && !event_deadline_order::later(heap.top_key(), now)) {
        for (size_t child = 1; child <= 2 && child < heap.count(); ++child)
            event_prefetch_(heap.at(child));
        expire_event(base, heap.peek());
    }
}
