// The records of the loop: callbacks, events, the base and its backend
// table, and what other subsystems may call on them. Streams, buffers, the
// resolver and HTTP embed the callback and event records.
#ifndef CORVANE_CORE_EVENT_INTERNAL_H_
#define CORVANE_CORE_EVENT_INTERNAL_H_

#include <signal.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "corvane/event.h"
#include "corvane/watch.h"
#include "evmap-internal.h"
#include "list-internal.h"
#include "log-internal.h"
#include "minheap-internal.h"
#include "thread-internal.h"
#include "time-internal.h"
#include "util-internal.h"

// State bits of qvcb_flags; no other bit may ever be set.
inline constexpr uint16_t QVLIST_TIMEOUT = 0x01;
inline constexpr uint16_t QVLIST_INSERTED = 0x02;
inline constexpr uint16_t QVLIST_SIGNAL = 0x04;
inline constexpr uint16_t QVLIST_ACTIVE = 0x08;
inline constexpr uint16_t QVLIST_INTERNAL = 0x10;
inline constexpr uint16_t QVLIST_ACTIVE_LATER = 0x20;
inline constexpr uint16_t QVLIST_FINALIZING = 0x40;
inline constexpr uint16_t QVLIST_INIT = 0x80;
inline constexpr uint16_t QVLIST_ALL = 0xff;

// How the loop calls a callback record (qvcb_closure).
inline constexpr uint8_t QV_CLOSURE_EVENT = 0;
inline constexpr uint8_t QV_CLOSURE_SIGNAL = 1;
inline constexpr uint8_t QV_CLOSURE_PERSIST = 2;
inline constexpr uint8_t QV_CLOSURE_CALLBACK = 3;
inline constexpr uint8_t QV_CLOSURE_CALLBACK_FINALIZE = 4;
inline constexpr uint8_t QV_CLOSURE_EVENT_FINALIZE = 5;
inline constexpr uint8_t QV_CLOSURE_EVENT_FINALIZE_FREE = 6;

// Deletion wait modes for a callback running in another thread.
inline constexpr int QV_DEL_NOWAIT = 0;
inline constexpr int QV_DEL_WAIT = 1;
inline constexpr int QV_DEL_AUTOWAIT = 2;
inline constexpr int QV_DEL_ALSO_FINALIZING = 3;
inline constexpr unsigned QV_FINALIZE_FREE = 0x10000;

struct event_callback;
typedef void (*event_callback_selfcb_fn)(event_callback *cb, void *arg);

// The part every event begins with; on its own, a deferred callback.
struct event_callback {
    qv::Link<event_callback> qvcb_active_next;
    uint16_t qvcb_flags;
    uint8_t qvcb_pri;
    uint8_t qvcb_closure;
    union {
        event_callback_fn qvcb_callback;
        event_callback_selfcb_fn qvcb_selfcb;
        event_finalize_callback_fn qvcb_evfinalize;
        event_callback_selfcb_fn qvcb_cbfinalize;
    } qvcb_cb_union;
    void *qvcb_arg;
};

struct event : event_callback {
    union {
        qv::Link<event> qv_next_with_common_timeout;
        size_t min_heap_idx;
    } qv_timeout_pos;
    qvutil_socket_t qv_fd;
    short qv_events;
    short qv_result_events;
    event_base *qv_base;
    union {
        struct {
            qv::Link<event> qv_io_next;
        } qv_io;
        struct {
            qv::Link<event> qv_signal_next;
            short qv_call_count;
            short *qv_call_count_ptr;
        } qv_signal;
    };
    // The persist interval, zero when none. Signal events have one too: a
    // persistent signal event with a timeout is re-armed like any other.
    timeval qv_io_timeout;
    timeval qv_timeout;  // absolute monotonic deadline while queued
};

// ---- Deferred callbacks: what buffers, streams, DNS and HTTP schedule ------

void event_deferred_init(event_callback *cb, uint8_t priority, event_callback_selfcb_fn fn,
                         void *arg);
void event_deferred_set_priority(event_callback *cb, uint8_t priority);
// 1 when the callback was newly queued, else 0.
int event_deferred_schedule(event_base *base, event_callback *cb);
void event_deferred_cancel(event_base *base, event_callback *cb);
// Finalizes the records together: the finalizer runs exactly once, after
// whichever of them is running now has returned.
int event_callback_finalize_many(event_base *base, int n_cbs, event_callback **cbs,
                                 event_callback_selfcb_fn fn);

// ---- Links and queues of the records ---------------------------------------

// Links that live inside union members, where no member pointer reaches.
inline qv::Link<event> &event_io_link_(event *ev) { return ev->qv_io.qv_io_next; }
inline qv::Link<event> &event_signal_link_(event *ev) { return ev->qv_signal.qv_signal_next; }
inline qv::Link<event> &event_common_timeout_link_(event *ev)
{
    return ev->qv_timeout_pos.qv_next_with_common_timeout;
}

// An active queue: one per priority, and the active-later queue.
using event_callback_queue = qv::TailQueue<event_callback, &event_callback::qvcb_active_next>;
using event_io_list = qv::List<event, event_io_link_>;
using event_signal_list = qv::List<event, event_signal_link_>;

// The timer heap orders events by deadline.
struct event_deadline_order {
    using Key = timeval;
    static Key key(const event *ev) { return ev->qv_timeout; }
    static bool later(const timeval &a, const timeval &b) { return qvutil_timercmp(&a, &b, >); }
    static size_t &index(event *ev) { return ev->qv_timeout_pos.min_heap_idx; }
};
using min_heap = qv::MinHeap<event, event_deadline_order>;

// Asks for a record that is about to be needed, so that its cache miss
// overlaps the work on the one before: timers fire in deadline order and
// active queues run in queue order, neither in address order, which the
// hardware cannot guess. Every line of the record: an event spans three.
template <class R>
inline void event_prefetch_(const R *record)
{
    const char *bytes = reinterpret_cast<const char *>(record);
    for (size_t at = 0; at < sizeof(R); at += 64)
        __builtin_prefetch(bytes + at, 1);
    __builtin_prefetch(bytes + sizeof(R) - 1, 1);
}

// ---- Kernel backends ---------------------------------------------------------

// One kernel interface. add and del are called only by the maps, with the
// directions already watched (old) and those to add or remove (events,
// possibly with QV_ET); fdinfo is the backend's fdinfo_len bytes of the
// descriptor. dispatch waits at most timeout (NULL: without limit) with the
// base lock released around the blocking call and activates what became
// ready through qvmap_io_active_.
struct event_backend_ops {
    const char *name;
    void *(*init)(event_base *base);
    int (*add)(event_base *base, qvutil_socket_t fd, short old, short events, void *fdinfo);
    int (*del)(event_base *base, qvutil_socket_t fd, short old, short events, void *fdinfo);
    int (*dispatch)(event_base *base, timeval *timeout);
    void (*dealloc)(event_base *base);
    int need_reinit;  // the kernel object must be made again after fork
    int features;     // QV_FEATURE_ bits
    int fdinfo_len;   // per-descriptor bytes the descriptor map keeps for it
};

extern const event_backend_ops epollops;
extern const event_backend_ops pollops;
extern const event_backend_ops selectops;

// ---- Common timeouts ---------------------------------------------------------
// A common timeout's tv_usec: microseconds in bits 0-19, the index of its
// list in bits 20-27 and the magic 5 in bits 28-31.

inline constexpr long COMMON_TIMEOUT_MICROSECONDS_MASK = 0x000fffff;
inline constexpr long COMMON_TIMEOUT_IDX_MASK = 0x0ff00000;
inline constexpr int COMMON_TIMEOUT_IDX_SHIFT = 20;
inline constexpr long COMMON_TIMEOUT_MASK = 0xf0000000;
inline constexpr long COMMON_TIMEOUT_MAGIC = 0x50000000;
inline constexpr int MAX_COMMON_TIMEOUTS = 256;

inline int COMMON_TIMEOUT_IDX(const timeval *tv)
{
    return static_cast<int>((tv->tv_usec & COMMON_TIMEOUT_IDX_MASK) >> COMMON_TIMEOUT_IDX_SHIFT);
}

// The events of one duration in deadline order; only the head's deadline
// is in the heap, through the list's own internal timer.
struct common_timeout_list {
    qv::TailQueue<event, event_common_timeout_link_> events;
    timeval duration;
    event timeout_event;
    event_base *base;
};

// ---- Records the base keeps ----------------------------------------------------

// Signal delivery state of one base; filled in by the signal handling.
struct qvsig_info {
    event signal_event;             // internal read event on signal_pipe[0]
    qvutil_socket_t signal_pipe[2]; // -1 when closed
    int signal_event_added;
    int signals_added;
    struct sigaction **saved_actions;
    int saved_actions_max;
};

struct event_once_record {
    qv::Link<event_once_record> next_once;
    event ev;
    event_callback_fn cb;
    void *arg;
};

struct qvwatch {
    qv::Link<qvwatch> next;
    event_base *base;
    unsigned type;  // QVWATCH_KIND_PREPARE or QVWATCH_KIND_CHECK
    union {
        qvwatch_prepare_cb prepare;
        qvwatch_check_cb check;
    } callback;
    void *arg;
};
using qvwatch_list = qv::TailQueue<qvwatch, &qvwatch::next>;

struct qvwatch_prepare_info {
    const timeval *timeout;  // what the backend is about to be given
};
struct qvwatch_check_info {
};

struct event_config_entry {
    qv::Link<event_config_entry> next;
    char *avoid_method;
};

struct event_config {
    qv::TailQueue<event_config_entry, &event_config_entry::next> entries;
    int n_cpus_hint;
    timeval max_dispatch_interval;  // tv_sec -1: no limit
    int max_dispatch_callbacks;
    int limit_callbacks_after_prio;
    int require_features;
    int flags;
};

struct event_base {
    const event_backend_ops *backend_ops;
    void *backend_data;
    event_changelist changelist;
    const event_backend_ops *signal_backend_ops;  // the "signal" table, from the backend's init
    qvsig_info sig;

    int virtual_event_count;
    int virtual_event_count_max;
    // Queue memberships of non-internal callbacks (inserted, timeout,
    // active, active later).
    int event_count_added;
    int event_count_added_max;
    // Callbacks on the active and active-later queues, internal ones too.
    int event_count_active;
    int event_count_active_max;

    int exit_requested;
    int break_requested;
    int continue_requested;
    int running_priority;  // -1 outside processing
    int running_loop;
    int deferreds_queued;  // deferred callbacks activated at once this pass

    event_callback_queue *activequeues;
    int nactivequeues;
    event_callback_queue active_later_queue;

    common_timeout_list **common_timeout_queues;
    int n_common_timeouts;
    int n_common_timeouts_allocated;

    qvmap_table io;
    // Inserted on a negative descriptor: in no map, yet counted as added,
    // so the visitor and the dump must still find them here.
    event_io_list unmapped_io;
    qvmap_table sigmap;
    min_heap timeheap;

    timeval time_cache;  // tv_sec 0: empty
    qvutil_monotonic_timer monotonic_timer;
    timeval wall_clock_offset;  // wall clock minus monotonic clock
    time_t wall_clock_offset_updated;

    unsigned long owner_thread_id;
    void *th_base_lock;
    void *current_event_cond;
    int current_event_waiters;
    event_callback *current_event;

    int flags;
    timeval max_dispatch_time;  // tv_sec -1: none
    int max_dispatch_callbacks;
    int limit_callbacks_after_prio;

    int notify_pending;
    qvutil_socket_t notify_fds[2];
    event notify_event;
    int (*notify_fn)(event_base *base);

    qvutil_weakrand_state weak_random_seed;
    qv::List<event_once_record, &event_once_record::next_once> once_events;
    qvwatch_list watchers[2];  // prepare, then check
    qvwatch *watcher_cursor;   // the next watcher to run, kept valid by qvwatch_free
};

// The base of the entry points that take no base.
extern event_base *current_global_base;

// ---- Threads ---------------------------------------------------------------

// True when the caller runs the loop of base (always without an id hook).
inline bool qv_base_in_loop_thread_(const event_base *base)
{
    return !qvthread_id_fn_ || base->owner_thread_id == qvthread_id_fn_();
}
// True when a change must wake the loop: it runs, in another thread.
inline bool qv_base_needs_notify_(const event_base *base)
{
    return qvthread_id_fn_ && base->running_loop && base->owner_thread_id != qvthread_id_fn_();
}
// Wakes the loop (lock held); -1 when the base cannot be woken.
int qvthread_notify_base(event_base *base);

// ---- Events and callbacks (base lock held unless noted) -----------------------

int event_add_nolock_(event *ev, const timeval *tv, int tv_is_absolute);
int event_del_nolock_(event *ev, int blocking);
// event_del_nolock_ under the lock.
int event_del_(event *ev, int blocking);
void event_active_nolock_(event *ev, int res, short ncalls);
void event_active_later_nolock_(event *ev, int res);
// Activates ev at the start of the next pass (under the lock).
void event_active_later(event *ev, int res);
int event_remove_timer_nolock_(event *ev);
int event_finalize_impl_(unsigned flags, event *ev, event_finalize_callback_fn cb);

// Marks an internal event as no longer assigned once it is gone for good.
inline void event_clear_initialized_(event *ev)
{
    ev->qvcb_flags &= static_cast<uint16_t>(~QVLIST_INIT);
}

inline event *event_callback_to_event(event_callback *qvcb)
{
    QV_ASSERT((qvcb->qvcb_flags & QVLIST_INIT));
    return static_cast<event *>(qvcb);
}
event_callback *event_as_callback(event *ev);
void event_callback_init(event_base *base, event_callback *cb);
int event_callback_activate(event_base *base, event_callback *cb);
int event_callback_activate_nolock_(event_base *base, event_callback *cb);
int event_callback_activate_later_nolock(event_base *base, event_callback *cb);
int event_callback_cancel(event_base *base, event_callback *cb);
int event_callback_cancel_nolock_(event_base *base, event_callback *cb, int even_if_finalizing);
void event_callback_finalize(event_base *base, unsigned flags, event_callback *cb,
                             event_callback_selfcb_fn fn);
void event_callback_finalize_nolock(event_base *base, event_callback *cb,
                                    event_callback_selfcb_fn fn);

// A virtual event keeps the loop from ending as empty.
void event_base_add_virtual(event_base *base);
void event_base_del_virtual_(event_base *base);

// 1 when added events or virtual events remain (no lock taken).
int event_base_has_events(event_base *base);

// ---- Queue primitives; a broken precondition ends the process -------------------

// Counts one more (or one less) queue membership of a callback.
inline void event_count_added_inc_(event_base *base, uint16_t flags)
{
    if (flags & QVLIST_INTERNAL)
        return;
    if (++base->event_count_added > base->event_count_added_max)
        base->event_count_added_max = base->event_count_added;
}
inline void event_count_added_dec_(event_base *base, uint16_t flags)
{
    if (!(flags & QVLIST_INTERNAL))
        --base->event_count_added;
}

void event_queue_insert_inserted(event_base *base, event *ev);
void event_queue_remove_inserted(event_base *base, event *ev);
void event_queue_insert_active(event_base *base, event_callback *qvcb);
void event_queue_remove_active(event_base *base, event_callback *qvcb);
void event_queue_insert_active_later(event_base *base, event_callback *qvcb);
void event_queue_remove_active_later(event_base *base, event_callback *qvcb);
void event_queue_make_later_events_active(event_base *base);

// ---- Timers and the clock ------------------------------------------------------

// Inline: every add, delete and expiry of a timer asks.
inline bool is_common_timeout(const timeval *tv, const event_base *base)
{
    return (tv->tv_usec & COMMON_TIMEOUT_MASK) == COMMON_TIMEOUT_MAGIC &&
           COMMON_TIMEOUT_IDX(tv) < base->n_common_timeouts;
}
inline bool is_same_common_timeout(const timeval *tv1, const timeval *tv2)
{
    return (tv1->tv_usec & ~COMMON_TIMEOUT_MICROSECONDS_MASK) ==
           (tv2->tv_usec & ~COMMON_TIMEOUT_MICROSECONDS_MASK);
}
inline common_timeout_list *common_timeout_list_for(event_base *base, const timeval *tv)
{
    return base->common_timeout_queues[COMMON_TIMEOUT_IDX(tv)];
}
// Puts ev on a common-timeout list, keeping the list in deadline order.
void insert_common_timeout_inorder(common_timeout_list *ctl, event *qv);

// The timeout queue: the heap, or the common-timeout list of the deadline.
// Forced inline, as every add, delete and expiry of a timer goes through
// them, and left to itself the compiler keeps them calls.
[[gnu::always_inline]] inline void event_queue_insert_timeout(event_base *base, event *ev)
{
    if (ev->qvcb_flags & QVLIST_TIMEOUT)
        event_errx(1, "%s: %p(fd %d) already on timeout", __func__, static_cast<void *>(ev),
                   ev->qv_fd);
    event_count_added_inc_(base, ev->qvcb_flags);
    ev->qvcb_flags |= QVLIST_TIMEOUT;
    if (is_common_timeout(&ev->qv_timeout, base))
        insert_common_timeout_inorder(common_timeout_list_for(base, &ev->qv_timeout), ev);
    else
        base->timeheap.insert(ev);  // the caller reserved the room
}

[[gnu::always_inline]] inline void event_queue_remove_timeout(event_base *base, event *ev)
{
    if (!(ev->qvcb_flags & QVLIST_TIMEOUT))
        event_errx(1, "%s: %p(fd %d) not on queue %x", __func__, static_cast<void *>(ev), ev->qv_fd,
                   QVLIST_TIMEOUT);
    event_count_added_dec_(base, ev->qvcb_flags);
    ev->qvcb_flags &= ~QVLIST_TIMEOUT;
    if (is_common_timeout(&ev->qv_timeout, base))
        common_timeout_list_for(base, &ev->qv_timeout)->events.remove(ev);
    else
        base->timeheap.remove(ev);
}

// Arms the list's timer for the deadline of head, its first event.
void common_timeout_rearm(common_timeout_list *ctl, event *head);
// Sets *tv_p to the wait until the earliest timer (NULL: no timer); 0 or -1.
int timeout_next(event_base *base, timeval **tv_p);
// Activates every timer that is due.
void timeout_expire(event_base *base);
// The wall-clock offset is refreshed at most this often (monotonic seconds);
// a new base has never refreshed it, so its first reading does.
inline constexpr time_t kClockSyncInterval = 5;
inline constexpr time_t kWallClockNeverSynced = -kClockSyncInterval - 1;

// Chooses the base's clock and takes the first reading.
void event_base_init_clock_(event_base *base, bool precise);
// Sets the wall-clock offset from a reading of the monotonic clock just made.
void event_base_sync_wall_clock_(event_base *base, const timeval *now);
// The cached time, or a fresh reading of the base's clock; 0 or -1. Inline,
// as every timer added reads it.
inline int gettime(event_base *base, timeval *tp)
{
    QVTHREAD_ASSERT_LOCKED(base->th_base_lock, "qvthread_is_debug_lock_held_((base)->th_base_lock)");
    if (base->time_cache.tv_sec) {
        *tp = base->time_cache;
        return 0;
    }
    if (qvutil_gettime_monotonic_(&base->monotonic_timer, tp) == -1)
        return -1;
    if (base->wall_clock_offset_updated + kClockSyncInterval < tp->tv_sec)
        event_base_sync_wall_clock_(base, tp);
    return 0;
}
void event_base_clear_time_cache(event_base *base);
void event_base_update_time_cache(event_base *base);
// The wall-clock time of a monotonic deadline (common-timeout bits dropped).
void event_deadline_to_wall_clock(const event_base *base, const timeval *deadline, timeval *out);

// ---- Watchers and introspection --------------------------------------------------

// Fatal unless the list has no cycle and every element's back link is the
// pointer that led to it; for a tail queue also that last is the final next
// pointer. The texts name the failed checks.
template <class Q>
void check_list_links(Q &q, const char *back_link_text, const char *tail_text)
{
    // Two cursors, one twice as fast as the other, meet only on a cycle.
    auto *slow = q.first;
    auto *fast = slow ? Q::next(slow) : nullptr;
    while (fast) {
        QV_ASSERT_TEXT(slow != fast, "elm1 != elm2");
        fast = Q::next(fast);
        if (!fast)
            break;
        QV_ASSERT_TEXT(slow != fast, "elm1 != elm2");
        fast = Q::next(fast);
        slow = Q::next(slow);
    }
    auto **nextp = &q.first;
    for (auto *elm1 = q.first; elm1; elm1 = *nextp) {
        QV_ASSERT(*nextp == elm1);
        QV_ASSERT_TEXT(nextp == Q::link(elm1).prev, back_link_text);
        nextp = &Q::link(elm1).next;
    }
    if constexpr (requires { q.last; })
        QV_ASSERT_TEXT(nextp == q.last, tail_text);
    else
        (void)tail_text;
}

// Runs the watchers of one kind in order, each with the lock released.
void qvwatch_run_(event_base *base, unsigned kind, const void *info);
void event_base_assert_ok_nolock_(event_base *base);
int event_base_visit_events_nolock(event_base *base, event_base_visit_cb fn, void *arg);

#endif
