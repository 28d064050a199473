// Looking into a base without changing it: visiting and printing its
// events, its counters, and the consistency checks of its structures.
#include <cstdio>

#include "event-internal.h"
#include "log-internal.h"

// ---- Visiting ---------------------------------------------------------------------

namespace {

// Walks an event base under its lock to report or verify its state. event_base_visit_events_nolock
// is the shared walk: it passes events to a callback until one call returns non-zero, and the dump
// runs it twice with different printers. The integrity check instead goes through the map, timer
// heap, common timeout queues and active queues, asserting the rules of each. Functions with
// nolock in their names expect the caller to hold th_base_lock, and the extern "C" ones take it
// themselves.
struct Visitor {
    event_base_visit_cb fn;
    void *arg;
};

int visit_mapped(event_base *base, event *ev, void *arg)
{
    // arg points to the Visitor on the stack of event_base_visit_events_nolock, and this step
    // swaps it for the argument the user's callback expects.
    auto *v = static_cast<Visitor *>(arg);
    return v->fn(base, ev, v->arg);
}

}  // namespace

int event_base_visit_events_nolock(event_base *base, event_base_visit_cb fn, void *arg)
{
    // The map holds the inserted events; the timeout queues and the active
    // queues add those that are only timed or only active.
    Visitor v = {fn, arg};
    if (int r = qvmap_foreach_event_(base, visit_mapped, &v))
        return r;
    for (size_t u = 0; u < base->timeheap.count(); ++u) {
        event *ev = base->timeheap.at(u);
        // The map walk has already reported inserted events, so without this test one that also
        // has a timeout would be visited twice.
        if (ev->qvcb_flags & QVLIST_INSERTED)
            continue;
        if (int r = fn(base, ev, arg))
            return r;
    }
    for (int i = 0; i < base->n_common_timeouts; ++i) {
        common_timeout_list *ctl = base->common_timeout_queues[i];
        // The next link is read after fn returns, so fn must not remove the event from its queue.
        for (event *ev = ctl->events.first; ev; ev = ctl->events.next(ev)) {
            if (ev->qvcb_flags & QVLIST_INSERTED)
                continue;
            if (int r = fn(base, ev, arg))
                return r;
        }
    }
    for (int i = 0; i < base->nactivequeues; ++i) {
        event_callback_queue &q = base->activequeues[i];
        for (event_callback *cb = q.first; cb; cb = q.next(cb)) {
            // Entries pass only with QVLIST_INIT set and the other two flags clear. Inserted and
            // timed events were visited above, and an entry without QVLIST_INIT must not reach the
            // conversion to an event.
            if ((cb->qvcb_flags & (QVLIST_INIT | QVLIST_INSERTED | QVLIST_TIMEOUT)) != QVLIST_INIT)
                continue;
            if (int r = fn(base, event_callback_to_event(cb), arg))
                return r;
        }
    }
    return 0;
}

extern "C" int event_base_visit_events(event_base *base, event_base_visit_cb fn, void *arg)
{
    // fn may also return -1, so callers who need to tell the two apart should use another value in
    // the callback.
    if (!base || !fn)
        return -1;
    qv::LockGuard guard(base->th_base_lock);
    return event_base_visit_events_nolock(base, fn, arg);
}

// ---- Dumping ------------------------------------------------------------------------

static const char *fd_kind(const event *ev)
{
    return (ev->qv_events & QV_SIGNAL) ? "sig" : "fd ";
}

static const char *if_set(int flags, int bit, const char *text)
{
    return (flags & bit) ? text : "";
}

static int dump_inserted_event(const event_base *base, const event *ev, void *arg)
{
    auto *output = static_cast<FILE *>(arg);
    // The walk also delivers events that are only active, which are left to dump_active_event.
    if (!(ev->qvcb_flags & (QVLIST_INSERTED | QVLIST_TIMEOUT)))
        return 0;
    const int e = ev->qv_events;
    fprintf(output, "  %p [%s %d]%s%s%s%s%s%s%s", static_cast<const void *>(ev), fd_kind(ev),
            ev->qv_fd, if_set(e, QV_READ, " Read"), if_set(e, QV_WRITE, " Write"),
            if_set(e, QV_CLOSED, " EOF"), if_set(e, QV_SIGNAL, " Signal"),
            if_set(e, QV_PERSIST, " Persist"), if_set(e, QV_ET, " ET"),
            if_set(ev->qvcb_flags, QVLIST_INTERNAL, " Internal"));
    if (ev->qvcb_flags & QVLIST_TIMEOUT) {
        timeval tv;
        event_deadline_to_wall_clock(base, &ev->qv_timeout, &tv);
        // The mask drops whatever tv_usec carries besides the microseconds. The padding to six
        // digits matters: 12 seconds and 5 microseconds print as 12.000005.
        fprintf(output, " Timeout=%ld.%06d", static_cast<long>(tv.tv_sec),
                static_cast<int>(tv.tv_usec & COMMON_TIMEOUT_MICROSECONDS_MASK));
    }
    fputc('\n', output);
    return 0;
}

static int dump_active_event(const event_base * /*base*/, const event *ev, void *arg)
{
    auto *output = static_cast<FILE *>(arg);
    if (!(ev->qvcb_flags & (QVLIST_ACTIVE | QVLIST_ACTIVE_LATER)))
        return 0;
    // These are the events that were triggered, not the ones the event waits for, which
    // dump_inserted_event prints.
    const int r = ev->qv_result_events;
    fprintf(output, "  %p [%s %d, priority=%d]%s%s%s%s%s active%s%s\n",
            static_cast<const void *>(ev), fd_kind(ev), ev->qv_fd, ev->qvcb_pri,
            if_set(r, QV_READ, " Read"), if_set(r, QV_WRITE, " Write"),
            if_set(r, QV_CLOSED, " EOF"), if_set(r, QV_SIGNAL, " Signal"),
            if_set(r, QV_TIMEOUT, " Timeout"),
            if_set(ev->qvcb_flags, QVLIST_INTERNAL, " [Internal]"),
            if_set(ev->qvcb_flags, QVLIST_ACTIVE_LATER, " [NextTime]"));
    return 0;
}

extern "C" void event_base_dump(event_base *base, FILE *output)
{
    qv::LockGuard guard(base->th_base_lock);
    fputs("Inserted events:\n", output);
    // Both printers return 0, so each walk runs to its end. An event that is both inserted and
    // active appears under both headings.
    event_base_visit_events_nolock(base, dump_inserted_event, output);
    fputs("Active events:\n", output);
    event_base_visit_events_nolock(base, dump_active_event, output);
}

// ---- Counters ------------------------------------------------------------------------

extern "C" int event_base_get_num_events(event_base *base, unsigned int type)
{
    qv::LockGuard guard(base->th_base_lock);
    int r = 0;
    // type is a set of bits and the chosen counters are added up: 2 active and 5 added give 7.
    if (type & EVENT_BASE_COUNT_ACTIVE)
        r += base->event_count_active;
    if (type & EVENT_BASE_COUNT_VIRTUAL)
        r += base->virtual_event_count;
    if (type & EVENT_BASE_COUNT_ADDED)
        r += base->event_count_added;
    return r;
}

static int take_max(int *max, bool clear)
{
    int value = *max;
    // The peak restarts from 0, not from the current count.
    if (clear)
        *max = 0;
    return value;
}

extern "C" int event_base_get_max_events(event_base *base, unsigned int type, int clear)
{
    qv::LockGuard guard(base->th_base_lock);
    int r = 0;
    // Each peak is kept on its own, so 3 active and 5 added give 8 even if they were reached at
    // different times. Only the selected peaks are cleared.
    if (type & EVENT_BASE_COUNT_ACTIVE)
        r += take_max(&base->event_count_active_max, clear);
    if (type & EVENT_BASE_COUNT_VIRTUAL)
        r += take_max(&base->virtual_event_count_max, clear);
    if (type & EVENT_BASE_COUNT_ADDED)
        r += take_max(&base->event_count_added_max, clear);
    return r;
}

// ---- Consistency ------------------------------------------------------------------------

static void check_timer_heap(event_base *base)
{
    // The root has no parent, so the walk starts at 1. The parent of entry 5 is entry (5 - 1) / 2
    // = 2, and its deadline must not be later than the child's.
    for (size_t u = 1; u < base->timeheap.count(); ++u) {
        event *qv = base->timeheap.at(u);
        event *p_qv = base->timeheap.at((u - 1) / 2);
        QV_ASSERT_TEXT(qv->qvcb_flags & QVLIST_TIMEOUT, "qv->qv_flags & QVLIST_TIMEOUT");
        QV_ASSERT(qvutil_timercmp(&p_qv->qv_timeout, &qv->qv_timeout, <=));
        // Each event stores its own place in the heap, which must follow every move.
        QV_ASSERT(qv->qv_timeout_pos.min_heap_idx == u);
    }
}

static void check_common_timeouts(event_base *base)
{
    for (int i = 0; i < base->n_common_timeouts; ++i) {
        common_timeout_list *ctl = base->common_timeout_queues[i];
        check_list_links(ctl->events, "nextp == elm1->qv_timeout_pos.qv_next_with_common_timeout.tqe_prev",
                         "nextp == (&ctl->events)->tqh_last");
        event *last = nullptr;
        for (event *qv = ctl->events.first; qv; qv = ctl->events.next(qv)) {
            // Deadlines may repeat but must not go backwards along a queue.
            if (last)
                QV_ASSERT(qvutil_timercmp(&last->qv_timeout, &qv->qv_timeout, <=));
            QV_ASSERT_TEXT(qv->qvcb_flags & QVLIST_TIMEOUT, "qv->qv_flags & QVLIST_TIMEOUT");
            QV_ASSERT(is_common_timeout(&qv->qv_timeout,base));
            // The timeout value itself carries the number of its queue, so an event in the wrong
            // queue is caught here.
            QV_ASSERT(COMMON_TIMEOUT_IDX(&qv->qv_timeout) == i);
            last = qv;
        }
    }
}

static int check_active_queues(event_base *base)
{
    int count = 0;
    for (int i = 0; i < base->nactivequeues; ++i) {
        check_list_links(base->activequeues[i], "nextp == elm1->qvcb_active_next.tqe_prev",
                         "nextp == (&base->activequeues[i])->tqh_last");
        for (event_callback *qvcb = base->activequeues[i].first; qvcb;
             qvcb = event_callback_queue::next(qvcb)) {
            // An entry is in a priority queue or in the later queue, and exactly the matching flag
            // of the two must be set.
            QV_ASSERT((qvcb->qvcb_flags & (QVLIST_ACTIVE|QVLIST_ACTIVE_LATER)) == QVLIST_ACTIVE);
            QV_ASSERT(qvcb->qvcb_pri == i);
            ++count;
        }
    }
    // Entries waiting here count as active too: two in queue 0, one in queue 1 and one here must
    // match an event_count_active of 4.
    for (event_callback *qvcb = base->active_later_queue.first; qvcb;
         qvcb = event_callback_queue::next(qvcb)) {
        QV_ASSERT((qvcb->qvcb_flags & (QVLIST_ACTIVE|QVLIST_ACTIVE_LATER)) == QVLIST_ACTIVE_LATER);
        ++count;
    }
    return count;
}

void event_base_assert_ok_nolock_(event_base *base)
{
    qvmap_check_integrity_(base);
    check_timer_heap(base);
    check_common_timeouts(base);
    int count = check_active_queues(base);
    QV_ASSERT(count == base->event_count_active);
}

extern "C" void event_base_check_integrity(event_base *base)
{
    qv::LockGuard guard(base->th_base_lock);
    event_base_assert_ok_nolock_(base);
}
