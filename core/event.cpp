// Events and callback records: assigning, adding, deleting, activating now
// or in the next pass, finalizing, one-shot and virtual events, and the
// queue primitives that keep the base's counters.
#include <cstring>

#include "event-internal.h"
#include "log-internal.h"

namespace {

// These readiness flags decide which map an event belongs to: with any of them set it goes through
// the qvmap_io_ calls, otherwise through the qvmap_signal_ calls. event_assign refuses to mix them
// with QV_SIGNAL, so the choice stays unambiguous.
constexpr short kIoEvents = QV_READ | QV_WRITE | QV_CLOSED;
// A deferred callback chain may activate this many callbacks at once in one
// pass; later ones wait for the next pass, so descriptors are not starved.
constexpr int kMaxDeferredsQueued = 32;

// Its address alone carries meaning: event_assign compares arg with it and puts the event's own
// pointer in its place. That lets a caller of event_new ask for an argument whose address does not
// exist yet.
int self_callback_arg_marker;

// Waits (in a thread other than the loop's) until the callback of cb has
// returned; the loop wakes the waiters after every callback.
void wait_while_running(event_base *base, const event_callback *cb)
{
    // The test is repeated after every wake-up, since a wake-up may concern another callback. The
    // wait gives up th_base_lock, so whatever a caller read before it may have changed. Without a
    // condition variable there is no wait at all.
    while (base->current_event == cb && base->current_event_cond) {
        // Raised while the lock is still held, so that the thread that signals can tell that
        // somebody is waiting.
        ++base->current_event_waiters;
        qvthread_cond_wait_(base->current_event_cond, base->th_base_lock);
    }
}

// False in the loop's own thread: a callback that deletes or activates its own event would
// otherwise wait for its own return and hang the loop.
bool running_elsewhere(const event_base *base, const event_callback *cb)
{
    return base->current_event == cb && !qv_base_in_loop_thread_(base);
}

void notify_if_needed(event_base *base)
{
    // The result of the wake-up is dropped on purpose: a base without a channel gives -1 there,
    // yet the change just made to the queues stands.
    if (qv_base_needs_notify_(base))
        qvthread_notify_base(base);
}

}  // namespace

// ---- Queue primitives ------------------------------------------------------------

void event_queue_insert_inserted(event_base *base, event *ev)
{
    // A second insertion would raise the added count twice for one flag, and the matching removal
    // would lower it once, so it ends in a fatal error rather than a silent return.
    if (ev->qvcb_flags & QVLIST_INSERTED)
        event_errx(1, "%s: %p(fd %d) already inserted", __func__, static_cast<void *>(ev),
                   ev->qv_fd);
    // No list stands behind this state: the event itself sits in the descriptor or signal map, and
    // only the count and the flag are kept here.
    event_count_added_inc_(base, ev->qvcb_flags);
    ev->qvcb_flags |= QVLIST_INSERTED;
}

// Undoes the bookkeeping alone. event_del_nolock_ follows it with the deletion from the map, which
// is a separate step.
void event_queue_remove_inserted(event_base *base, event *ev)
{
    if (!(ev->qvcb_flags & QVLIST_INSERTED))
        event_errx(1, "%s: %p(fd %d) not on queue %x", __func__, static_cast<void *>(ev), ev->qv_fd,
                   QVLIST_INSERTED);
    event_count_added_dec_(base, ev->qvcb_flags);
    ev->qvcb_flags &= ~QVLIST_INSERTED;
}

static void count_active(event_base *base)
{
    // Covers both activation queues and keeps the highest value reached. A callback that moves
    // from the later queue to an active one does not pass through here again, so it is counted
    // once.
    if (++base->event_count_active > base->event_count_active_max)
        base->event_count_active_max = base->event_count_active;
}

void event_queue_insert_active(event_base *base, event_callback *qvcb)
{
    // Being queued already is normal here and ignored, unlike in event_queue_insert_inserted. An
    // event that is both inserted and active has passed through event_count_added_inc_ once per
    // state, and each removal takes back its own share.
    if (qvcb->qvcb_flags & QVLIST_ACTIVE)
        return;
    event_count_added_inc_(base, qvcb->qvcb_flags);
    qvcb->qvcb_flags |= QVLIST_ACTIVE;
    count_active(base);
    // The priority is used directly as an index, so with 3 queues it must be 0, 1 or 2; a record
    // prepared for a base with more queues stops here instead of writing past the array.
    QV_ASSERT(qvcb->qvcb_pri < base->nactivequeues);
    base->activequeues[qvcb->qvcb_pri].push_back(qvcb);
}

void event_queue_remove_active(event_base *base, event_callback *qvcb)
{
    if (!(qvcb->qvcb_flags & QVLIST_ACTIVE))
        event_errx(1, "%s: %p not on queue %x", __func__, static_cast<void *>(qvcb), QVLIST_ACTIVE);
    event_count_added_dec_(base, qvcb->qvcb_flags);
    qvcb->qvcb_flags &= ~QVLIST_ACTIVE;
    base->event_count_active--;
    // The queue is found again through qvcb_pri, so the priority must stay unchanged for as long
    // as the callback is active.
    base->activequeues[qvcb->qvcb_pri].remove(qvcb);
}

void event_queue_insert_active_later(event_base *base, event_callback *qvcb)
{
    // A callback is on at most one of the two kinds of queue; one that is already active would
    // otherwise run in this pass and again in the next.
    if (qvcb->qvcb_flags & (QVLIST_ACTIVE | QVLIST_ACTIVE_LATER))
        return;
    event_count_added_inc_(base, qvcb->qvcb_flags);
    qvcb->qvcb_flags |= QVLIST_ACTIVE_LATER;
    count_active(base);
    QV_ASSERT(qvcb->qvcb_pri < base->nactivequeues);
    // There is one later queue for all priorities. The priority takes effect when
    // event_queue_make_later_events_active spreads the records over the active queues.
    base->active_later_queue.push_back(qvcb);
}

void event_queue_remove_active_later(event_base *base, event_callback *qvcb)
{
    if (!(qvcb->qvcb_flags & QVLIST_ACTIVE_LATER))
        event_errx(1, "%s: %p not on queue %x", __func__, static_cast<void *>(qvcb),
                   QVLIST_ACTIVE_LATER);
    event_count_added_dec_(base, qvcb->qvcb_flags);
    qvcb->qvcb_flags &= ~QVLIST_ACTIVE_LATER;
    base->event_count_active--;
    base->active_later_queue.remove(qvcb);
}

void event_queue_make_later_events_active(event_base *base)
{
    event_callback *qvcb;
    // Takes from the head and appends at the tail, so callbacks of equal priority keep the order
    // in which they were put off. The counters are left alone because both states count as active.
    while ((qvcb = base->active_later_queue.first)) {
        base->active_later_queue.remove(qvcb);
        qvcb->qvcb_flags = (qvcb->qvcb_flags & ~QVLIST_ACTIVE_LATER) | QVLIST_ACTIVE;
        QV_ASSERT(qvcb->qvcb_pri < base->nactivequeues);
        base->activequeues[qvcb->qvcb_pri].push_back(qvcb);
        // A deferred callback that was put off uses up part of the allowance of the pass it now
        // enters, so waiting once does not let a chain exceed the limit later.
        if (qvcb->qvcb_closure == QV_CLOSURE_CALLBACK)
            base->deferreds_queued++;
    }
}

// ---- Assigning and reading events ------------------------------------------------

extern "C" void *event_self_callback_arg(void)
{
    return &self_callback_arg_marker;
}

// Overwrites the record without looking at its old state, so the event must not be pending or
// active: its flags would be cleared while the maps, the heap or a queue still pointed at it.
extern "C" int event_assign(event *ev, event_base *base, qvutil_socket_t fd, short events,
                            event_callback_fn callback, void *arg)
{
    // The global base may be null too. The event is then left without a base, and event_add
    // refuses it until event_attach_base has supplied one.
    if (!base)
        base = current_global_base;
    if (arg == &self_callback_arg_marker)
        arg = ev;
    ev->qv_base = base;
    ev->qvcb_cb_union.qvcb_callback = callback;
    ev->qvcb_arg = arg;
    ev->qv_fd = fd;
    ev->qv_events = events;
    ev->qv_result_events = 0;
    ev->qvcb_flags = QVLIST_INIT;
    qvutil_timerclear(&ev->qv_io_timeout);
    ev->qv_signal.qv_call_count = 0;
    ev->qv_signal.qv_call_count_ptr = nullptr;

    if (events & QV_SIGNAL) {
        // By now the fields above have been overwritten, so a refused call does not leave the
        // event with its former assignment.
        if (events & kIoEvents) {
            event_warnx("%s: QV_SIGNAL is not compatible with QV_READ, QV_WRITE or QV_CLOSED",
                        "event_assign");
            return -1;
        }
        // Tested before QV_PERSIST, so a persistent signal event gets the signal closure, which is
        // the one that works with the call count.
        ev->qvcb_closure = QV_CLOSURE_SIGNAL;
    } else if (events & QV_PERSIST) {
        ev->qvcb_closure = QV_CLOSURE_PERSIST;
    } else {
        ev->qvcb_closure = QV_CLOSURE_EVENT;
    }
    // Marks the event as having no place in the timer heap; memory fresh from the allocator holds
    // no usable value for this.
    min_heap::elem_reset(ev);
    // The middle queue is the default: one queue gives 0, three give 1, four give 2. Without a
    // base the priority is left as it was, and event_attach_base sets it.
    if (base)
        ev->qvcb_pri = static_cast<uint8_t>(base->nactivequeues / 2);
    return 0;
}

extern "C" void event_set(event *ev, qvutil_socket_t fd, short events, event_callback_fn callback,
                          void *arg)
{
    // There is no way to report failure to the caller, so a refused combination of flags trips the
    // assertion.
    int r = event_assign(ev, current_global_base, fd, events, callback, arg);
    QV_ASSERT(r == 0);
}

extern "C" int event_attach_base(event_base *base, event *ev)
{
    // An equality and not a bit test: any further flag means that the event is queued, timed,
    // internal or being finalized, and its present base still has a hold on it.
    if (ev->qvcb_flags != QVLIST_INIT)
        return -1;
    ev->qv_base = base;
    ev->qvcb_pri = static_cast<uint8_t>(base->nactivequeues / 2);
    return 0;
}

extern "C" event *event_new(event_base *base, qvutil_socket_t fd, short events,
                            event_callback_fn callback, void *arg)
{
    auto *ev = static_cast<event *>(event_mm_malloc_(sizeof(event)));
    if (!ev)
        return nullptr;
    // The arguments are checked only after the allocation, so a refusal has to give the memory
    // back.
    if (event_assign(ev, base, fd, events, callback, arg) < 0) {
        event_mm_free_(ev);
        return nullptr;
    }
    return ev;
}

extern "C" void event_free(event *ev)
{
    if (!ev)
        return;
    // Deletion waits for a callback running in another thread, unless the event has QV_FINALIZE,
    // so the memory does not vanish under it. An event without a base just draws a warning there
    // and is freed all the same.
    event_del(ev);
    event_mm_free_(ev);
}

extern "C" size_t event_get_struct_size(void)
{
    return sizeof(event);
}

extern "C" int event_initialized(const event *ev)
{
    // Meaningful only for memory that was zeroed or assigned before; arbitrary bytes may happen to
    // have the bit set.
    return (ev->qvcb_flags & QVLIST_INIT) ? 1 : 0;
}

extern "C" qvutil_socket_t event_get_fd(const event *ev)
{
    return ev->qv_fd;
}

extern "C" event_base *event_get_base(const event *ev)
{
    return ev->qv_base;
}

extern "C" short event_get_events(const event *ev)
{
    return ev->qv_events;
}

extern "C" event_callback_fn event_get_callback(const event *ev)
{
    return ev->qvcb_cb_union.qvcb_callback;
}

extern "C" void *event_get_callback_arg(const event *ev)
{
    return ev->qvcb_arg;
}

extern "C" int event_get_priority(const event *ev)
{
    return ev->qvcb_pri;
}

// Callers pass null for the values they do not want.
extern "C" void event_get_assignment(const event *ev, event_base **base_out,
                                     qvutil_socket_t *fd_out, short *events_out,
                                     event_callback_fn *callback_out, void **arg_out)
{
    if (base_out)
        *base_out = ev->qv_base;
    if (fd_out)
        *fd_out = ev->qv_fd;
    if (events_out)
        *events_out = ev->qv_events;
    if (callback_out)
        *callback_out = ev->qvcb_cb_union.qvcb_callback;
    if (arg_out)
        *arg_out = ev->qvcb_arg;
}

extern "C" event *event_base_running_event(event_base *base)
{
    qv::LockGuard guard(base->th_base_lock);
    event_callback *cb = base->current_event;
    // QVLIST_INIT is set by event_assign and absent from bare callback records, whose flags start
    // at zero. Without this test a running deferred callback would be converted to an event that
    // does not exist.
    if (!qv_base_in_loop_thread_(base) || !cb || !(cb->qvcb_flags & QVLIST_INIT))
        return nullptr;
    return event_callback_to_event(cb);
}

event_callback *event_as_callback(event *ev)
{
    return ev;
}

// ---- Adding ------------------------------------------------------------------------

static bool warn_if_no_base(const event *ev, const char *operation)
{
    // Has to come before any locking, since the lock is reached through the base.
    if (ev->qv_base)
        return false;
    event_warnx("%s: event has no event_base set.", operation);
    return true;
}

// Stops the deliveries that a running signal closure has still to make.
// The pointer leads into that closure's frame: it is cleared with the
// count, so that nothing writes through it once the closure has returned.
static void stop_signal_deliveries(event *ev)
{
    // A null pointer means that no delivery has begun: event_active_nolock_ clears it when it
    // stores a new count. There is then no running closure to stop.
    if (!(ev->qv_events & QV_SIGNAL) || !ev->qv_signal.qv_call_count ||
        !ev->qv_signal.qv_call_count_ptr)
        return;
    *ev->qv_signal.qv_call_count_ptr = 0;
    ev->qv_signal.qv_call_count_ptr = nullptr;
    ev->qv_signal.qv_call_count = 0;
}

// An event whose timeout fired but whose callback has not run yet is being
// given a new timeout: the old expiry must not be delivered. Dropping it
// before the map step lets that step register the descriptor again, which
// the expiry had deleted.
static void drop_stale_timeout_activation(event_base *base, event *ev)
{
    stop_signal_deliveries(ev);
    event_queue_remove_active(base, ev);
}

// Registers the descriptor or signal of ev unless it already is (or is
// about to run); -1, 0, or 1 when the backend's set changed.
static int insert_into_map(event_base *base, event *ev)
{
    // A pure timer has none of these flags and passes through with 0. An event that is already
    // active is not registered here either, so adding it again changes at most its timeout.
    if (!(ev->qv_events & (kIoEvents | QV_SIGNAL)) ||
        (ev->qvcb_flags & (QVLIST_INSERTED | QVLIST_ACTIVE | QVLIST_ACTIVE_LATER)))
        return 0;
    int res = (ev->qv_events & kIoEvents) ? qvmap_io_add_(base, ev->qv_fd, ev)
                                          : qvmap_signal_add_(base, ev->qv_fd, ev);
    // Marked only after the map has accepted it. After a failure the event stays unmarked, and a
    // later deletion does not try to take it out of the map.
    if (res != -1)
        event_queue_insert_inserted(base, ev);
    return res;
}

static void compute_deadline(event_base *base, event *ev, const timeval *tv, int tv_is_absolute,
                             const timeval *now)
{
    // An absolute deadline is taken over unchanged; the other two cases count from now.
    if (tv_is_absolute) {
        ev->qv_timeout = *tv;
    } else if (is_common_timeout(tv, base)) {
        // The bits of tv_usec outside the mask mark a common timeout and would spoil the carry
        // into seconds. With them cut off, 5.900000 plus 0.300000 gives 6.200000; they are put
        // back afterwards so that the deadline still leads to its list.
        timeval usec_only = *tv;
        usec_only.tv_usec &= COMMON_TIMEOUT_MICROSECONDS_MASK;
        qvutil_timeradd(now, &usec_only, &ev->qv_timeout);
        ev->qv_timeout.tv_usec |= tv->tv_usec & ~COMMON_TIMEOUT_MICROSECONDS_MASK;
    } else {
        qvutil_timeradd(now, tv, &ev->qv_timeout);
    }
}

// Puts ev on its timeout queue; true when the loop must learn of an
// earlier wake-up.
static bool schedule_timeout(event_base *base, event *ev, const timeval *tv, int tv_is_absolute)
{
    // A persistent event needs its interval again after each expiry. An absolute deadline is not
    // an interval, so it is not kept.
    if ((ev->qv_events & QV_PERSIST) && !tv_is_absolute)
        ev->qv_io_timeout = *tv;
    // Must happen before the deadline is replaced: the old value tells whether the event sits in
    // the heap or on a common list, and the heap is ordered by it.
    if (ev->qvcb_flags & QVLIST_TIMEOUT)
        event_queue_remove_timeout(base, ev);
    timeval now;
    gettime(base, &now);
    compute_deadline(base, ev, tv, tv_is_absolute, &now);
    event_queue_insert_timeout(base, ev);

    if (is_common_timeout(&ev->qv_timeout, base)) {
        common_timeout_list *ctl = common_timeout_list_for(base, &ev->qv_timeout);
        // The list has a timer of its own, which needs setting only for the event at its head; one
        // behind the head is covered by the deadline already set.
        if (ev == ctl->events.first)
            common_timeout_rearm(ctl, ev);
        return false;
    }
    // The heap holds at least the event just inserted, so top is not null. The loop is also woken
    // for an overdue top: with now at 10.0 and a top at 9.5, it should not go on waiting even if
    // the new event is due at 12.0.
    event *top = base->timeheap.peek();
    return min_heap::is_top(ev) || qvutil_timercmp(&top->qv_timeout, &now, <);
}

// An event on a common-timeout list is timed but has no heap slot; moved
// to an ordinary timeout it needs one, and the insertion cannot fail.
static bool in_timer_heap(const event_base *base, const event *ev)
{
    return (ev->qvcb_flags & QVLIST_TIMEOUT) && !is_common_timeout(&ev->qv_timeout, base);
}

int event_add_nolock_(event *ev, const timeval *tv, int tv_is_absolute)
{
    event_base *base = ev->qv_base;
    QV_ASSERT_TEXT(!(ev->qvcb_flags & ~QVLIST_ALL), "!(qv->qv_flags & ~QVLIST_ALL)");
    // The callback field now holds a finalizer, so the event must not come back as an ordinary
    // one.
    if (ev->qvcb_flags & QVLIST_FINALIZING)
        return -1;
    // Room is made before anything is changed, so running out of memory returns -1 with the event
    // as it was. An event already in the heap reuses its slot and needs no reservation.
    if (tv && !in_timer_heap(base, ev) &&
        base->timeheap.reserve(base->timeheap.count() + 1) == -1)
        return -1;
    // The signal closure works with the call count in this event, so it is left to finish. The
    // wait releases the lock, which is why it precedes the steps that read the flags.
    if ((ev->qv_events & QV_SIGNAL) && running_elsewhere(base, ev))
        wait_while_running(base, ev);
    // Applies only if the queued result contains QV_TIMEOUT. An event queued for QV_READ alone
    // stays queued and gets its new timeout beside that.
    if (tv && (ev->qvcb_flags & QVLIST_ACTIVE) && (ev->qv_result_events & QV_TIMEOUT))
        drop_stale_timeout_activation(base, ev);

    // Registration comes before the timeout, so a descriptor the backend refuses leaves no timer
    // behind. The 1 for a changed set becomes a wake-up and is not passed on to the caller.
    int res = insert_into_map(base, ev);
    bool notify = res == 1;
    if (res == 1)
        res = 0;
    if (res != -1 && tv && schedule_timeout(base, ev, tv, tv_is_absolute))
        notify = true;
    if (res != -1 && notify)
        notify_if_needed(base);
    return res;
}

extern "C" int event_add(event *ev, const timeval *tv)
{
    if (warn_if_no_base(ev, "event_add"))
        return -1;
    qv::LockGuard guard(ev->qv_base->th_base_lock);
    return event_add_nolock_(ev, tv, 0);
}

// ---- Deleting ------------------------------------------------------------------------

int event_del_nolock_(event *ev, int blocking)
{
    event_base *base = ev->qv_base;
    // Callers that come through event_callback_cancel_nolock_ have not passed warn_if_no_base, so
    // the base is tested here as well.
    if (!base)
        return -1;
    // An event being finalized is queued for its finalizer, and an ordinary deletion would cancel
    // that call. Freeing the base passes QV_DEL_ALSO_FINALIZING because it runs the finalizers
    // itself.
    if ((ev->qvcb_flags & QVLIST_FINALIZING) && blocking != QV_DEL_ALSO_FINALIZING)
        return 0;
    QV_ASSERT_TEXT(!(ev->qvcb_flags & ~QVLIST_ALL), "!(qv->qv_flags & ~QVLIST_ALL)");

    stop_signal_deliveries(ev);
    // Each state is undone by its own flag, so deleting an event that is not pending changes
    // nothing and returns 0.
    if (ev->qvcb_flags & QVLIST_TIMEOUT)
        event_queue_remove_timeout(base, ev);
    if (ev->qvcb_flags & QVLIST_ACTIVE)
        event_queue_remove_active(base, ev);
    else if (ev->qvcb_flags & QVLIST_ACTIVE_LATER)
        event_queue_remove_active_later(base, ev);

    int res = 0;
    bool notify = false;
    if (ev->qvcb_flags & QVLIST_INSERTED) {
        event_queue_remove_inserted(base, ev);
        // The same test as in insert_into_map, so the event leaves the map that it entered.
        res = (ev->qv_events & kIoEvents) ? qvmap_io_del_(base, ev->qv_fd, ev)
                                          : qvmap_signal_del_(base, ev->qv_fd, ev);
        if (res == 1) {
            notify = true;
            res = 0;
        }
        // The loop may be waiting with nothing left to wait for.
        if (!event_base_has_events(base) && !base->event_count_active)
            notify = true;
    }
    if (res != -1 && notify)
        notify_if_needed(base);

    // Comes last, when the event is off its queues and what remains is the call in progress. An
    // event with QV_FINALIZE is waited for only under QV_DEL_WAIT, because its owner may hold a
    // lock that the callback wants; its memory must then be released through a finalizer.
    if (blocking != QV_DEL_NOWAIT && running_elsewhere(base, ev) &&
        (blocking == QV_DEL_WAIT || !(ev->qv_events & QV_FINALIZE)))
        wait_while_running(base, ev);
    return res;
}

int event_del_(event *ev, int blocking)
{
    if (warn_if_no_base(ev, "event_del_"))
        return -1;
    qv::LockGuard guard(ev->qv_base->th_base_lock);
    return event_del_nolock_(ev, blocking);
}

extern "C" int event_del(event *ev)
{
    return event_del_(ev, QV_DEL_AUTOWAIT);
}

extern "C" int event_del_wait(event *ev)
{
    return event_del_(ev, QV_DEL_WAIT);
}

extern "C" int event_del_nowait(event *ev)
{
    return event_del_(ev, QV_DEL_NOWAIT);
}

extern "C" int event_remove_timer(event *ev)
{
    if (warn_if_no_base(ev, "event_remove_timer"))
        return -1;
    qv::LockGuard guard(ev->qv_base->th_base_lock);
    return event_remove_timer_nolock_(ev);
}

// ---- Activating ------------------------------------------------------------------------

void event_active_nolock_(event *ev, int res, short ncalls)
{
    event_base *base = ev->qv_base;
    // The finalizer is already queued, and the result flags must not be changed beneath it.
    if (ev->qvcb_flags & QVLIST_FINALIZING)
        return;
    switch (ev->qvcb_flags & (QVLIST_ACTIVE | QVLIST_ACTIVE_LATER)) {
    // With QV_READ queued and QV_WRITE arriving before the callback runs, it is called once with
    // both bits. Nothing else changes, not even the call count of a signal.
    case QVLIST_ACTIVE:
        // One queue entry is enough: the flags merge into it.
        ev->qv_result_events |= static_cast<short>(res);
        return;
    // Merges too, but goes on, so that event_callback_activate_nolock_ moves the record from the
    // later queue into the present pass.
    case QVLIST_ACTIVE_LATER:
        ev->qv_result_events |= static_cast<short>(res);
        break;
    case 0:
        ev->qv_result_events = static_cast<short>(res);
        break;
    default:
        QV_ASSERT(0);
    }
    // A lower number is more urgent. With priority 2 running, an event of priority 0 asks the loop
    // to start over. Outside callbacks running_priority is -1, which no priority undercuts.
    if (ev->qvcb_pri < base->running_priority)
        base->continue_requested = 1;
    if (ev->qv_events & QV_SIGNAL) {
        if (running_elsewhere(base, ev))
            wait_while_running(base, ev);
        // The count must not change while another thread is still delivering from it. The null
        // pointer says that no closure has picked up the new count yet.
        ev->qv_signal.qv_call_count = ncalls;
        ev->qv_signal.qv_call_count_ptr = nullptr;
    }
    event_callback_activate_nolock_(base, ev);
}

extern "C" void event_active(event *ev, int res, short ncalls)
{
    if (warn_if_no_base(ev, "event_active"))
        return;
    qv::LockGuard guard(ev->qv_base->th_base_lock);
    event_active_nolock_(ev, res, ncalls);
}

void event_active_later_nolock_(event *ev, int res)
{
    // An event that waits for the next pass is not brought forward; the new result bits are added
    // to the old ones.
    if (ev->qvcb_flags & (QVLIST_ACTIVE | QVLIST_ACTIVE_LATER)) {
        ev->qv_result_events |= static_cast<short>(res);
        return;
    }
    ev->qv_result_events = static_cast<short>(res);
    event_callback_activate_later_nolock(ev->qv_base, ev);
}

void event_active_later(event *ev, int res)
{
    qv::LockGuard guard(ev->qv_base->th_base_lock);
    event_active_later_nolock_(ev, res);
}

int event_callback_activate_nolock_(event_base *base, event_callback *cb)
{
    int r = 1;
    // 1 means newly queued, 0 means that it was queued already or is being finalized.
    // event_deferred_schedule relies on the difference to count a callback once.
    if (cb->qvcb_flags & QVLIST_FINALIZING)
        return 0;
    switch (cb->qvcb_flags & (QVLIST_ACTIVE | QVLIST_ACTIVE_LATER)) {
    case QVLIST_ACTIVE:
        return 0;
    // It leaves the later queue first, since it may not be on both. It was pending before this
    // call, so the result is 0.
    case QVLIST_ACTIVE_LATER:
        event_queue_remove_active_later(base, cb);
        r = 0;
        break;
    case 0:
        break;
    default:
        QV_ASSERT(0);
    }
    event_queue_insert_active(base, cb);
    notify_if_needed(base);
    return r;
}

int event_callback_activate(event_base *base, event_callback *cb)
{
    qv::LockGuard guard(base->th_base_lock);
    return event_callback_activate_nolock_(base, cb);
}

int event_callback_activate_later_nolock(event_base *base, event_callback *cb)
{
    // Leaves a callback that is already active where it is, so this call can delay a new
    // activation but not an existing one.
    if (cb->qvcb_flags & (QVLIST_ACTIVE | QVLIST_ACTIVE_LATER))
        return 0;
    event_queue_insert_active_later(base, cb);
    notify_if_needed(base);
    return 1;
}

// ---- Pending and priority ----------------------------------------------------------------

extern "C" int event_pending(const event *ev, short events, timeval *tv)
{
    if (!ev->qv_base) {
        event_warnx("%s: event has no event_base set.", "event_pending");
        return 0;
    }
    qv::LockGuard guard(ev->qv_base->th_base_lock);
    int flags = 0;
    // Masked so that QV_PERSIST and other modifiers are not reported as something being waited
    // for.
    if (ev->qvcb_flags & QVLIST_INSERTED)
        flags |= ev->qv_events & (kIoEvents | QV_SIGNAL);
    // An activated event also reports what it was activated with, which may include bits it did
    // not ask for.
    if (ev->qvcb_flags & (QVLIST_ACTIVE | QVLIST_ACTIVE_LATER))
        flags |= ev->qv_result_events;
    if (ev->qvcb_flags & QVLIST_TIMEOUT)
        flags |= QV_TIMEOUT;
    events &= QV_TIMEOUT | kIoEvents | QV_SIGNAL;
    // tv is written only if a timeout is both pending and asked for; otherwise the caller's value
    // stays as it was.
    if (tv && (flags & events & QV_TIMEOUT))
        event_deadline_to_wall_clock(ev->qv_base, &ev->qv_timeout, tv);
    return flags & events;
}

extern "C" int event_priority_set(event *ev, int priority)
{
    // An active event sits in the queue chosen by its old priority, and removal would search the
    // wrong one. The later queue is shared by all priorities, so waiting there is no obstacle.
    if (ev->qvcb_flags & QVLIST_ACTIVE)
        return -1;
    if (!ev->qv_base || priority < 0 || priority >= ev->qv_base->nactivequeues)
        return -1;
    ev->qvcb_pri = static_cast<uint8_t>(priority);
    return 0;
}

// ---- Callback records and deferred callbacks -----------------------------------------------

void event_callback_init(event_base *base, event_callback *cb)
{
    memset(cb, 0, sizeof(*cb));
    // The highest number is the least urgent queue: with 4 queues the record starts at 3.
    cb->qvcb_pri = static_cast<uint8_t>(base->nactivequeues - 1);
}

void event_deferred_init(event_callback *cb, uint8_t priority, event_callback_selfcb_fn fn,
                         void *arg)
{
    // The flags start at zero, without QVLIST_INIT. That absence is how cancelling and finalizing
    // tell a bare record from an event.
    memset(cb, 0, sizeof(*cb));
    cb->qvcb_cb_union.qvcb_selfcb = fn;
    cb->qvcb_arg = arg;
    // Stored without a check because no base is known here; it must be below the number of queues
    // by the time the callback is activated.
    cb->qvcb_pri = priority;
    cb->qvcb_closure = QV_CLOSURE_CALLBACK;
}

void event_deferred_set_priority(event_callback *cb, uint8_t priority)
{
    // Must not be called while the callback is active, because event_queue_remove_active finds the
    // queue by this number.
    cb->qvcb_pri = priority;
}

int event_deferred_schedule(event_base *base, event_callback *cb)
{
    if (!base)
        base = current_global_base;
    qv::LockGuard guard(base->th_base_lock);
    // Read and updated under the same lock as the queues, so several threads scheduling at once
    // share one allowance.
    if (base->deferreds_queued > kMaxDeferredsQueued)
        return event_callback_activate_later_nolock(base, cb);
    int r = event_callback_activate_nolock_(base, cb);
    // Scheduling a callback that is already queued must not use up the allowance a second time.
    if (r)
        base->deferreds_queued++;
    return r;
}

void event_deferred_cancel(event_base *base, event_callback *cb)
{
    if (!base)
        base = current_global_base;
    event_callback_cancel(base, cb);
}

int event_callback_cancel_nolock_(event_base *base, event_callback *cb, int even_if_finalizing)
{
    if ((cb->qvcb_flags & QVLIST_FINALIZING) && !even_if_finalizing)
        return 0;
    // A full event may also be timed and registered with the backend, so it takes the complete
    // deletion; a bare record can be on an activation queue and nowhere else.
    if (cb->qvcb_flags & QVLIST_INIT)
        return event_del_nolock_(event_callback_to_event(cb),
                                 even_if_finalizing ? QV_DEL_ALSO_FINALIZING : QV_DEL_AUTOWAIT);
    switch (cb->qvcb_flags & (QVLIST_ACTIVE | QVLIST_ACTIVE_LATER)) {
    case QVLIST_ACTIVE:
        event_queue_remove_active(base, cb);
        break;
    case QVLIST_ACTIVE_LATER:
        event_queue_remove_active_later(base, cb);
        break;
    case 0:
        break;
    default:
        QV_ASSERT(0);
    }
    // A bare record is not waited for: if it is running now in another thread, it may still be
    // running after this returns.
    return 0;
}

int event_callback_cancel(event_base *base, event_callback *cb)
{
    qv::LockGuard guard(base->th_base_lock);
    return event_callback_cancel_nolock_(base, cb, 0);
}

// ---- Finalizers ----------------------------------------------------------------------------

static void event_finalize_nolock(unsigned flags, event *ev, event_finalize_callback_fn cb)
{
    // Takes away pending work before the callback field is reused for the finalizer, without
    // waiting: the finalizer is queued, so it follows a call in progress.
    event_del_nolock_(ev, QV_DEL_NOWAIT);
    ev->qvcb_closure =
        (flags & QV_FINALIZE_FREE) ? QV_CLOSURE_EVENT_FINALIZE_FREE : QV_CLOSURE_EVENT_FINALIZE;
    ev->qvcb_cb_union.qvcb_evfinalize = cb;
    // The flag is set after the activation because event_active_nolock_ ignores events that carry
    // it. In the other order the finalizer would not be queued. Once set, the flag keeps event_add
    // and ordinary deletion away.
    event_active_nolock_(ev, QV_FINALIZE, 1);
    ev->qvcb_flags |= QVLIST_FINALIZING;
}

int event_finalize_impl_(unsigned flags, event *ev, event_finalize_callback_fn cb)
{
    if (warn_if_no_base(ev, "event_finalize_impl_"))
        return -1;
    qv::LockGuard guard(ev->qv_base->th_base_lock);
    event_finalize_nolock(flags, ev, cb);
    return 0;
}

extern "C" int event_finalize(unsigned flags, event *ev, event_finalize_callback_fn cb)
{
    return event_finalize_impl_(flags, ev, cb);
}

extern "C" int event_finalize_and_free(unsigned flags, event *ev, event_finalize_callback_fn cb)
{
    // With this flag the event is freed after its finalizer has returned, so the caller must not
    // touch it after that; it must have come from event_new.
    return event_finalize_impl_(flags | QV_FINALIZE_FREE, ev, cb);
}

void event_callback_finalize_nolock(event_base *base, event_callback *cb,
                                    event_callback_selfcb_fn fn)
{
    // Events take the non-waiting deletion here, as plain cancelling would wait for a callback
    // running in another thread.
    if (cb->qvcb_flags & QVLIST_INIT)
        event_del_nolock_(event_callback_to_event(cb), QV_DEL_NOWAIT);
    else
        event_callback_cancel_nolock_(base, cb, 0);
    cb->qvcb_closure = QV_CLOSURE_CALLBACK_FINALIZE;
    cb->qvcb_cb_union.qvcb_cbfinalize = fn;
    // Activated before QVLIST_FINALIZING is set, for activation turns away a record that carries
    // the flag.
    event_callback_activate_nolock_(base, cb);
    cb->qvcb_flags |= QVLIST_FINALIZING;
}

void event_callback_finalize(event_base *base, unsigned /*flags*/, event_callback *cb,
                             event_callback_selfcb_fn fn)
{
    qv::LockGuard guard(base->th_base_lock);
    event_callback_finalize_nolock(base, cb, fn);
}

// The finalizer must run once, after whichever record runs now has returned:
// it is queued behind the running one, or on the first when none runs.
int event_callback_finalize_many(event_base *base, int n_cbs, event_callback **cbs,
                                 event_callback_selfcb_fn fn)
{
    // With no records there is none to carry the finalizer, so fn is not called.
    if (n_cbs <= 0)
        return 0;
    if (!base)
        base = current_global_base;
    qv::LockGuard guard(base->th_base_lock);
    int n_pending = 0;
    for (int i = 0; i < n_cbs; ++i) {
        // At most one record can be the current one, provided that the array holds no duplicates.
        // For three records with the second running, the first and third are cancelled and the
        // finalizer rides on the second.
        if (cbs[i] == base->current_event) {
            event_callback_finalize_nolock(base, cbs[i], fn);
            ++n_pending;
        } else {
            event_callback_cancel_nolock_(base, cbs[i], 0);
        }
    }
    if (n_pending == 0)
        event_callback_finalize_nolock(base, cbs[0], fn);
    return 0;
}

// ---- One-shot events -----------------------------------------------------------------------

static void event_once_callback(qvutil_socket_t fd, short events, void *arg)
{
    auto *rec = static_cast<event_once_record *>(arg);
    // Read before the user's callback runs, while the record is certain to be intact.
    event_base *base = rec->ev.qv_base;
    rec->cb(fd, events, rec->arg);
    {
        // The block ends the lock before the record is freed. Taking the record off the list keeps
        // the freeing of the base from releasing it again.
        qv::LockGuard guard(base->th_base_lock);
        base->once_events.remove(rec);
    }
    event_mm_free_(rec);
}

extern "C" int event_base_once(event_base *base, qvutil_socket_t fd, short events,
                               event_callback_fn callback, void *arg, const timeval *tv)
{
    // Signals and persistent events could fire more than once, while the record is freed after its
    // first call.
    if (!base || (events & (QV_SIGNAL | QV_PERSIST)))
        return -1;
    auto *rec = mm_calloc_record<event_once_record>();
    if (!rec)
        return -1;
    rec->cb = callback;
    rec->arg = arg;

    bool activate_now = false;
    // A pure timeout watches no descriptor. A null or zero timeout does not go through the heap:
    // the callback is queued at once and still runs from the loop, not from this call.
    if ((events & (QV_TIMEOUT | QV_SIGNAL | kIoEvents)) == QV_TIMEOUT) {
        event_assign(&rec->ev, base, -1, 0, event_once_callback, rec);
        activate_now = !tv || !qvutil_timerisset(tv);
    } else if (events & kIoEvents) {
        // Modifiers are stripped. If tv is given, event_add_nolock_ sets it as well, so the
        // callback runs once for whichever comes first.
        event_assign(&rec->ev, base, fd, events & kIoEvents, event_once_callback, rec);
    } else {
        event_mm_free_(rec);
        return -1;
    }

    qv::LockGuard guard(base->th_base_lock);
    if (activate_now) {
        event_active_nolock_(&rec->ev, QV_TIMEOUT, 1);
    } else {
        int res = event_add_nolock_(&rec->ev, tv, 0);
        // The record is not on the list yet, so freeing it is all there is to undo.
        if (res != 0) {
            event_mm_free_(rec);
            return res;
        }
    }
    // Still under the lock taken before the activation, so the callback in the loop's thread
    // cannot try to unlink the record before it is listed. The list lets the freeing of the base
    // find records whose callback has not run.
    base->once_events.push_front(rec);
    return 0;
}

extern "C" int event_once(qvutil_socket_t fd, short events, event_callback_fn callback, void *arg,
                          const timeval *tv)
{
    return event_base_once(current_global_base, fd, events, callback, arg, tv);
}

// ---- Virtual events and forced activation --------------------------------------------------

void event_base_add_virtual(event_base *base)
{
    qv::LockGuard guard(base->th_base_lock);
    // Stands for work outside the maps and queues: while the count is above zero,
    // event_base_has_events is true even without an event.
    if (++base->virtual_event_count > base->virtual_event_count_max)
        base->virtual_event_count_max = base->virtual_event_count;
}

void event_base_del_virtual_(event_base *base)
{
    qv::LockGuard guard(base->th_base_lock);
    QV_ASSERT(base->virtual_event_count > 0);
    // Only the last removal can leave the loop with nothing to wait for, so only that one wakes
    // it.
    if (--base->virtual_event_count == 0)
        notify_if_needed(base);
}

int event_base_has_events(event_base *base)
{
    return base->virtual_event_count > 0 || base->event_count_added > 0;
}

static void activate_timeouts_of_fd(event_base *base, qvutil_socket_t fd)
{
    // Activation puts an event on a queue but leaves it in the heap, so indexes stay valid during
    // the walk.
    for (size_t i = 0; i < base->timeheap.count(); ++i) {
        event *ev = base->timeheap.at(i);
        // Timers made without a descriptor carry whatever number they were assigned, often -1, so
        // fd -1 matches all of those.
        if (ev->qv_fd == fd)
            event_active_nolock_(ev, QV_TIMEOUT, 1);
    }
    for (int i = 0; i < base->n_common_timeouts; ++i) {
        common_timeout_list *ctl = base->common_timeout_queues[i];
        for (event *ev = ctl->events.first; ev; ev = ctl->events.next(ev))
            if (ev->qv_fd == fd)
                event_active_nolock_(ev, QV_TIMEOUT, 1);
    }
}

extern "C" void event_base_activate_fd(event_base *base, qvutil_socket_t fd, short events)
{
    qv::LockGuard guard(base->th_base_lock);
    if (events & QV_TIMEOUT)
        activate_timeouts_of_fd(base, fd);
    else
        qvmap_io_active_(base, fd, events & kIoEvents);
}

extern "C" void event_base_activate_signal(event_base *base, int sig)
{
    qv::LockGuard guard(base->th_base_lock);
    qvmap_signal_active_(base, sig, 1);
}
