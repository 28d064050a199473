// Configurations and bases: construction with the choice of backend,
// priorities, the wake-up channel, re-initialisation after fork, freeing
// with finalizers, the queries, and the process-wide entry points.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "event-internal.h"
#include "log-internal.h"
#include "mm-internal.h"
#include "signal-internal.h"
#include "socket-internal.h"

// The base used where a caller gives none; event_init sets it, and freeing that same base sets it
// back to null.
event_base *current_global_base = nullptr;

namespace {

// In order of preference.
const event_backend_ops *const kBackends[] = {
    &epollops,
    &pollops,
    &selectops,
};

// Also what a negative callback limit is turned into, so the rest of the code compares against one
// value for no limit.
constexpr int kNoCallbackLimit = INT_MAX;
// Priorities are stored in a uint8_t, so 255 queues use the numbers 0 to 254 and fit.
constexpr int kMaxPriorities = 255;

// Owned here and released when the next array has been built, so callers must not free it.
const char **supported_methods;  // the array last handed out

// What event_reinit points the base at while it drops the internal events,
// so that their deletion never reaches a kernel object the parent shares.
int nil_backend_del(event_base *, qvutil_socket_t, short, short, void *)
{
    // 0 reads as a deletion that succeeded and left the backend's set unchanged, so the map drops
    // its entry and no wake-up follows.
    return 0;
}

// The remaining function pointers are null, so while this table is installed events may be deleted
// but not added, and the loop must not run.
const event_backend_ops nil_backendops = {
    "nil", nullptr, nullptr, nil_backend_del, nullptr, nullptr, 0, 0, 0,
};

}  // namespace

// ---- Configuration ------------------------------------------------------------

extern "C" event_config *event_config_new(void)
{
    auto *cfg = mm_calloc_record<event_config>();
    if (!cfg)
        return nullptr;
    cfg->entries.init();
    // -1 seconds stands for no time limit; copy_dispatch_limits tests for exactly this value.
    cfg->max_dispatch_interval.tv_sec = -1;
    cfg->max_dispatch_callbacks = kNoCallbackLimit;
    cfg->limit_callbacks_after_prio = 1;
    return cfg;
}

extern "C" void event_config_free(event_config *cfg)
{
    event_config_entry *entry;
    // The head is read again each time, so no pointer into a freed entry is followed. The method
    // name is a separate allocation and goes first.
    while ((entry = cfg->entries.first)) {
        cfg->entries.remove(entry);
        event_mm_free_(entry->avoid_method);
        event_mm_free_(entry);
    }
    event_mm_free_(cfg);
}

extern "C" int event_config_avoid_method(event_config *cfg, const char *method)
{
    auto *entry = mm_calloc_record<event_config_entry>();
    if (!entry)
        return -1;
    // The entry keeps its own copy, so the caller's string may go away. The entry is linked only
    // once it is complete, which keeps null names out of the comparison in is_avoided.
    entry->avoid_method = event_mm_strdup_(method);
    if (!entry->avoid_method) {
        event_mm_free_(entry);
        return -1;
    }
    cfg->entries.push_back(entry);
    return 0;
}

extern "C" int event_config_require_features(event_config *cfg, int features)
{
    if (!cfg)
        return -1;
    // Replaces the earlier requirement, so features wanted together must be passed in one call.
    cfg->require_features = features;
    return 0;
}

extern "C" int event_config_set_flag(event_config *cfg, int flag)
{
    if (!cfg)
        return -1;
    // Adds to the flags set before, in contrast to the required features; there is no call that
    // clears one.
    cfg->flags |= flag;
    return 0;
}

extern "C" int event_config_set_num_cpus_hint(event_config *cfg, int cpus)
{
    if (!cfg)
        return -1;
    cfg->n_cpus_hint = cpus;
    return 0;
}

extern "C" int event_config_set_max_dispatch_interval(event_config *cfg, const timeval *interval,
                                                      int max_callbacks, int min_priority)
{
    // A null interval removes the time limit instead of keeping an earlier one.
    if (interval)
        cfg->max_dispatch_interval = *interval;
    else
        cfg->max_dispatch_interval.tv_sec = -1;
    // A negative count means no limit, while 0 is kept as 0. A negative priority becomes 0, the
    // most urgent one.
    cfg->max_dispatch_callbacks = max_callbacks >= 0 ? max_callbacks : kNoCallbackLimit;
    cfg->limit_callbacks_after_prio = min_priority >= 0 ? min_priority : 0;
    return 0;
}

// ---- Choosing a backend ---------------------------------------------------------

static bool is_avoided(const event_config *cfg, const char *method)
{
    if (!cfg)
        return false;
    for (event_config_entry *e = cfg->entries.first; e; e = cfg->entries.next(e))
        if (strcmp(e->avoid_method, method) == 0)
            return true;
    return false;
}

// EVENT_NOPOLL, EVENT_NOSELECT, ...: the backend's name upper-cased.
static bool disabled_by_environment(const char *name)
{
    char var[64];
    // The prefix has 8 characters, so var + 8 is the start of the name and only that part is
    // converted: "poll" gives EVENT_NOPOLL.
    qvutil_snprintf(var, sizeof(var), "EVENT_NO%s", name);
    for (char *p = var + 8; *p; ++p)
        *p = static_cast<char>(QVUTIL_TOUPPER_(static_cast<unsigned char>(*p)));
    // Being set is enough; the value is not looked at, so even an empty one or "0" disables the
    // backend.
    return qvutil_getenv_(var) != nullptr;
}

static bool backend_allowed(const event_config *cfg, const event_backend_ops *ops, bool use_env)
{
    if (is_avoided(cfg, ops->name))
        return false;
    // Every required bit must be present: a requirement of binary 101 is not met by 100. A
    // requirement of 0 accepts any backend.
    if (cfg && (ops->features & cfg->require_features) != cfg->require_features)
        return false;
    return !(use_env && disabled_by_environment(ops->name));
}

static void start_backend(event_base *base, const event_config *cfg, bool use_env)
{
    for (const event_backend_ops *ops : kBackends) {
        // A non-null backend_data is the mark of success. If init returns null, the next backend
        // in the table is tried, so a kernel that lacks one mechanism still gets a base.
        if (base->backend_data)
            break;
        if (!backend_allowed(cfg, ops, use_env))
            continue;
        // Set before init runs, so that init finds its own table in the base.
        base->backend_ops = ops;
        base->backend_data = ops->init(base);
    }
}

// ---- Construction ----------------------------------------------------------------

static void copy_dispatch_limits(event_base *base, const event_config *cfg)
{
    if (cfg) {
        base->max_dispatch_time = cfg->max_dispatch_interval;
        base->limit_callbacks_after_prio = cfg->limit_callbacks_after_prio;
    } else {
        base->max_dispatch_time.tv_sec = -1;
        base->limit_callbacks_after_prio = 1;
    }
    base->max_dispatch_callbacks = (cfg && cfg->max_dispatch_callbacks >= 0)
                                       ? cfg->max_dispatch_callbacks
                                       : kNoCallbackLimit;
    // With neither limit in force the threshold is put above the highest possible priority, 254,
    // so no callback is treated as subject to limits.
    if (base->max_dispatch_callbacks == kNoCallbackLimit && base->max_dispatch_time.tv_sec == -1)
        base->limit_callbacks_after_prio = INT_MAX;
}

static void init_empty_records(event_base *base)
{
    base->timeheap.init();
    // The record comes zeroed, but 0 is a valid descriptor. Without -1 here, freeing a base whose
    // construction failed early could close descriptor 0.
    base->sig.signal_pipe[0] = -1;
    base->sig.signal_pipe[1] = -1;
    base->notify_fds[0] = -1;
    base->notify_fds[1] = -1;
    base->active_later_queue.init();
    qvmap_io_init_(&base->io);
    base->unmapped_io.init();
    qvmap_signal_init_(&base->sigmap);
    event_changelist_init_(&base->changelist);
    base->backend_data = nullptr;
    // -1 means that no callback is running; event_base_priority_init refuses to work with any
    // other value.
    base->running_priority = -1;
    base->once_events.init();
    base->watchers[QVWATCH_KIND_PREPARE].init();
    base->watchers[QVWATCH_KIND_CHECK].init();
}

// The lock, the condition and the wake-up channel exist only when lock
// hooks were installed first; 0, or -1 when the base cannot be woken.
static int make_base_lockable(event_base *base, const event_config *cfg)
{
    // The hooks are looked at once, at construction: a base made before they were installed has a
    // null lock, and its guards have nothing to take.
    if (!qvthread_lock_fns_.lock || (cfg && (cfg->flags & EVENT_BASE_FLAG_NOLOCK)))
        return 0;
    // The lock comes before the channel because adding the channel's event already takes it.
    base->th_base_lock = qvthread_alloc_lock_(QVTHREAD_LOCKTYPE_PLAIN);
    base->current_event_cond = qvthread_alloc_cond_(0);
    if (qvthread_enable_base_notify(base) < 0) {
        event_warnx("%s: Unable to make base notifiable.", "event_base_new_with_config");
        return -1;
    }
    return 0;
}

extern "C" event_base *event_base_new_with_config(const event_config *cfg)
{
    auto *base = mm_calloc_record<event_base>();
    if (!base) {
        event_warn("%s: calloc", "event_base_new_with_config");
        return nullptr;
    }
    if (cfg)
        base->flags = cfg->flags;

    // EVENT_BASE_FLAG_IGNORE_ENV covers the disabling of backends and the timer precision, but not
    // EVENT_SHOW_METHOD further down.
    const bool use_env = !(cfg && (cfg->flags & EVENT_BASE_FLAG_IGNORE_ENV));
    bool precise = cfg && (cfg->flags & EVENT_BASE_FLAG_PRECISE_TIMER);
    if (!precise && use_env && qvutil_getenv_("EVENT_PRECISE_TIMER")) {
        precise = true;
        base->flags |= EVENT_BASE_FLAG_PRECISE_TIMER;
    }
    // The queues and maps first: the clock's first reading and the
    // backend's init may use the base.
    init_empty_records(base);
    event_base_init_clock_(base, precise);
    copy_dispatch_limits(base, cfg);

    start_backend(base, cfg, use_env);
    if (!base->backend_data) {
        event_warnx("%s: no event mechanism available", "event_base_new_with_config");
        // start_backend leaves the last table it tried in place. Cleared, it keeps event_base_free
        // from calling the release function of a backend that did not start.
        base->backend_ops = nullptr;
        event_base_free(base);
        return nullptr;
    }
    if (qvutil_getenv_("EVENT_SHOW_METHOD"))
        event_msgx("corvane using: %s", base->backend_ops->name);
    // From here on the base is complete enough for the ordinary release, which also undoes a lock
    // and a condition already made.
    if (event_base_priority_init(base, 1) < 0 || make_base_lockable(base, cfg) < 0) {
        event_base_free(base);
        return nullptr;
    }
    return base;
}

extern "C" event_base *event_base_new(void)
{
    event_config *cfg = event_config_new();
    if (!cfg)
        return nullptr;
    event_base *base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    return base;
}

extern "C" event_base *event_init(void)
{
    // Takes the defaults without a configuration. Failure is fatal, so callers get no null to test
    // for.
    event_base *base = event_base_new_with_config(nullptr);
    if (!base)
        event_errx(1, "%s: Unable to construct event_base", "event_init");
    current_global_base = base;
    return base;
}

// ---- Priorities ------------------------------------------------------------------

extern "C" int event_base_priority_init(event_base *base, int npriorities)
{
    qv::LockGuard guard(base->th_base_lock);
    // Queued callbacks would be lost with the old array, so there must be none. Events keep the
    // priority they were assigned earlier, so the number of queues should be settled before events
    // are made.
    if (base->event_count_active || npriorities < 1 || npriorities > kMaxPriorities)
        return -1;
    // From a callback: the loop is walking one of the queues to be freed.
    if (base->running_priority != -1)
        return -1;
    if (npriorities == base->nactivequeues)
        return 0;
    if (base->nactivequeues) {
        event_mm_free_(base->activequeues);
        base->activequeues = nullptr;
        // Reset together with the array, so that if the allocation below fails the count does not
        // promise queues that are gone.
        base->nactivequeues = 0;
    }
    base->activequeues = mm_calloc_array<event_callback_queue>(static_cast<size_t>(npriorities));
    if (!base->activequeues) {
        event_warn("%s: calloc", "event_base_priority_init");
        return -1;
    }
    for (int i = 0; i < npriorities; ++i)
        base->activequeues[i].init();
    base->nactivequeues = npriorities;
    return 0;
}

extern "C" int event_priority_init(int npriorities)
{
    return event_base_priority_init(current_global_base, npriorities);
}

extern "C" int event_base_get_npriorities(event_base *base)
{
    if (!base)
        base = current_global_base;
    qv::LockGuard guard(base->th_base_lock);
    return base->nactivequeues;
}

// ---- Waking the loop ----------------------------------------------------------------
// One wake-up is outstanding at a time: the loop, once woken, sees every
// change made under the lock before it waits again.

static int notify_by_eventfd(event_base *base)
{
    // An eventfd takes writes of exactly 8 bytes and adds the value to its counter, which makes
    // the descriptor readable.
    const uint64_t one = 1;
    ssize_t r;
    do {
        r = write(base->notify_fds[0], &one, sizeof(one));
    } while (r < 0 && errno == EAGAIN);
    return r < 0 ? -1 : 0;
}

static int notify_by_pipe(event_base *base)
{
    const char byte = 0;
    // A full pipe wakes the loop as well as one more byte would.
    if (write(base->notify_fds[1], &byte, 1) < 0 && errno != EAGAIN)
        return -1;
    return 0;
}

static void notify_drained(event_base *base)
{
    // Cleared under the lock, since qvthread_notify_base tests and sets it while its callers hold
    // the lock. From here on the next change writes to the channel again.
    qv::LockGuard guard(base->th_base_lock);
    base->notify_pending = 0;
}

static void drain_eventfd(qvutil_socket_t fd, short /*what*/, void *arg)
{
    // One read returns the whole counter and resets it to zero, so no loop is needed as with the
    // pipe.
    uint64_t msg;
    if (read(fd, &msg, sizeof(msg)) < 0 && errno != EAGAIN)
        event_sock_warn(fd, "Error reading from eventfd");
    notify_drained(static_cast<event_base *>(arg));
}

static void drain_pipe(qvutil_socket_t fd, short /*what*/, void *arg)
{
    unsigned char buf[1024];
    // Reads until the pipe is empty or would block; a byte left behind would make the loop wake
    // again for nothing.
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
    notify_drained(static_cast<event_base *>(arg));
}

static int qvthread_enable_base_notify_nolock(event_base *base)
{
    // notify_fn doubles as the sign that a channel exists, so a repeated call succeeds without
    // making a second one.
    if (base->notify_fn)
        return 0;
    // A new channel holds no wake-up: one still outstanding on the old
    // channel (a fork taken before the loop drained it) would otherwise
    // stop every wake-up through this one.
    base->notify_pending = 0;
    event_callback_fn drain;
    // Non-blocking, so the drain callback cannot hang the loop; close-on-exec keeps the descriptor
    // out of programs started later.
    base->notify_fds[0] = qvutil_eventfd_(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (base->notify_fds[0] >= 0) {
        // An eventfd is read and written through the same descriptor. The second slot stays -1 and
        // marks nothing to close.
        base->notify_fds[1] = -1;
        base->notify_fn = notify_by_eventfd;
        drain = drain_eventfd;
    } else if (qvutil_make_internal_pipe_(base->notify_fds) == 0) {
        base->notify_fn = notify_by_pipe;
        drain = drain_pipe;
    } else {
        return -1;
    }
    event_assign(&base->notify_event, base, base->notify_fds[0], QV_READ | QV_PERSIST, drain, base);
    // Internal, so the draining done when the base is freed passes over it:
    // drop_notify_channel_nolock is what deletes it.
    base->notify_event.qvcb_flags |= QVLIST_INTERNAL;
    // The most urgent queue. event_assign would have chosen the middle one, behind which the flag
    // would be cleared later.
    base->notify_event.qvcb_pri = 0;
    if (event_add_nolock_(&base->notify_event, nullptr, 0) == 0)
        return 0;
    // Half a channel must not pass for a whole one on the next call.
    base->notify_fn = nullptr;
    qvutil_close_and_forget_(&base->notify_fds[0]);
    qvutil_close_and_forget_(&base->notify_fds[1]);
    return -1;
}

extern "C" int qvthread_enable_base_notify(event_base *base)
{
    if (!base)
        return -1;
    qv::LockGuard guard(base->th_base_lock);
    return qvthread_enable_base_notify_nolock(base);
}

int qvthread_notify_base(event_base *base)
{
    if (!base->notify_fn)
        return -1;
    // Ten changes made before the loop wakes cost one write: the first sets the flag and the other
    // nine return here.
    if (base->notify_pending)
        return 0;
    base->notify_pending = 1;
    return base->notify_fn(base);
}

// Deletes the wake-up channel's event and closes its descriptors.
static void drop_notify_channel_nolock(event_base *base)
{
    // Also the case of a base made without locking or freed halfway through construction: the
    // event was not assigned then and must not be deleted.
    if (base->notify_fds[0] == -1)
        return;
    // Deleted while the descriptor is still open; a closed number could be reused by something
    // else before the backend forgets it.
    event_del_nolock_(&base->notify_event, QV_DEL_AUTOWAIT);
    qvutil_close_and_forget_(&base->notify_fds[0]);
    qvutil_close_and_forget_(&base->notify_fds[1]);
    event_clear_initialized_(&base->notify_event);
}

// ---- After fork -------------------------------------------------------------------

// Everything that may be shared with the parent is dropped first, with the
// nil table in place so that no deletion reaches the parent's kernel
// object; then the backend is made anew and every event registered again.
static int event_reinit_nolock(event_base *base)
{
    const event_backend_ops *evsel = base->backend_ops;
    // Only a backend whose kernel object survives the fork as a shared one needs this; the others
    // can delete in the ordinary way.
    if (evsel->need_reinit)
        base->backend_ops = &nil_backendops;

    // Remembered because the next lines erase it, and the branch for backends that are kept has to
    // add the signal event again.
    const bool had_signal_added = base->sig.signal_event_added;
    if (had_signal_added) {
        event_del_nolock_(&base->sig.signal_event, QV_DEL_AUTOWAIT);
        memset(&base->sig.signal_event, 0, sizeof(base->sig.signal_event));
        base->sig.signal_event_added = 0;
    }
    // Marked closed, so that the backend's release below does not close
    // the same numbers again.
    qvutil_close_and_forget_(&base->sig.signal_pipe[0]);
    qvutil_close_and_forget_(&base->sig.signal_pipe[1]);

    const bool was_notifiable = base->notify_fn != nullptr;
    // Cleared before the channel is dropped, so that the deletions cannot write a wake-up to a
    // descriptor still shared with the parent, and so that enabling it later builds a new one.
    base->notify_fn = nullptr;
    drop_notify_channel_nolock(base);
    // The true table has to be back before the release and init below, and before any event is
    // added.
    base->backend_ops = evsel;

    int res = 0;
    if (evsel->need_reinit) {
        // The release frees this process's copy of the backend's state; init then makes a kernel
        // object of its own.
        if (evsel->dealloc)
            evsel->dealloc(base);
        base->backend_data = evsel->init(base);
        if (!base->backend_data)
            event_errx(1, "%s: could not reinitialize event mechanism", "event_reinit");
        // Recorded changes refer to the old registration. They are dropped before qvmap_reinit_
        // walks the maps and registers everything anew.
        event_changelist_free_memory_(&base->changelist);
        if (qvmap_reinit_(base) < 0)
            res = -1;
    } else {
        // The backend stays as it is, so only the signal channel, whose descriptors were closed
        // above, is built again, and its event is added only if it was before.
        res = qvsig_init_(base);
        if (res == 0 && had_signal_added) {
            res = event_add_nolock_(&base->sig.signal_event, nullptr, 0);
            if (res == 0)
                base->sig.signal_event_added = 1;
        }
    }
    // The channel comes last, because its event has to be registered with the backend that is now
    // in use.
    if (was_notifiable && res == 0)
        res = qvthread_enable_base_notify_nolock(base);
    return res;
}

extern "C" int event_reinit(event_base *base)
{
    qv::LockGuard guard(base->th_base_lock);
    return event_reinit_nolock(base);
}

// ---- Freeing ------------------------------------------------------------------------

static void run_finalizer(event_callback *cb)
{
    switch (cb->qvcb_closure) {
    case QV_CLOSURE_CALLBACK_FINALIZE:
        cb->qvcb_cb_union.qvcb_cbfinalize(cb, cb->qvcb_arg);
        break;
    case QV_CLOSURE_EVENT_FINALIZE:
    case QV_CLOSURE_EVENT_FINALIZE_FREE: {
        event *ev = event_callback_to_event(cb);
        // Read before the finalizer is called, since it may change the record or, for an event
        // that is not freed here, release its memory.
        const bool free_it = cb->qvcb_closure == QV_CLOSURE_EVENT_FINALIZE_FREE;
        ev->qvcb_cb_union.qvcb_evfinalize(ev, ev->qvcb_arg);
        if (free_it)
            event_mm_free_(ev);
        break;
    }
    // Ordinary callbacks are cancelled without being run when the base is freed.
    default:
        break;
    }
}

// Takes one queued callback off its queue; 1 when it counts as cancelled.
// Internal events stay: their owners delete them.
static int event_base_cancel_callback(event_base *base, event_callback *cb, bool run_finalizers)
{
    int result = 0;
    if (cb->qvcb_flags & QVLIST_INIT) {
        event *ev = event_callback_to_event(cb);
        // The result for an internal event stays 0, so it does not keep the repeated draining
        // going.
        if (!(ev->qvcb_flags & QVLIST_INTERNAL)) {
            // This variant takes the lock itself, so it is not called under the guard used for
            // bare records. The flag QVLIST_FINALIZING survives the deletion and is tested below.
            event_del_(ev, QV_DEL_ALSO_FINALIZING);
            result = 1;
        }
    } else {
        qv::LockGuard guard(base->th_base_lock);
        event_callback_cancel_nolock_(base, cb, 1);
        result = 1;
    }
    // Runs after the record has left its queue and without the lock, so a finalizer may call
    // functions that take it. With run_finalizers false, finalizers are dropped and memory they
    // would have freed is not released.
    if (run_finalizers && (cb->qvcb_flags & QVLIST_FINALIZING))
        run_finalizer(cb);
    return result;
}

static bool is_internal_event(const event_callback *cb)
{
    return (cb->qvcb_flags & QVLIST_INIT) && (cb->qvcb_flags & QVLIST_INTERNAL);
}

// The first callback of q that cancelling takes off it: internal events
// stay where they are.
static event_callback *first_cancellable(const event_callback_queue &q)
{
    event_callback *cb = q.first;
    // Stepping over internal events is what lets the draining loops end: one at the head would
    // otherwise be returned for ever.
    while (cb && is_internal_event(cb))
        cb = event_callback_queue::next(cb);
    return cb;
}

// Each queue is read again from its head after every cancellation: a
// finalizer run here may cancel, and free, the record queued after its own.
static int event_base_drain_active_queues(event_base *base, bool run_finalizers)
{
    // More than 0 tells the caller to drain again, for a finalizer may have activated something on
    // a queue already passed.
    int deleted = 0;
    event_callback *cb;
    for (int i = 0; i < base->nactivequeues; ++i)
        while ((cb = first_cancellable(base->activequeues[i])))
            deleted += event_base_cancel_callback(base, cb, run_finalizers);
    while ((cb = first_cancellable(base->active_later_queue)))
        deleted += event_base_cancel_callback(base, cb, run_finalizers);
    return deleted;
}

static void delete_common_timeouts(event_base *base)
{
    for (int i = 0; i < base->n_common_timeouts; ++i) {
        common_timeout_list *ctl = base->common_timeout_queues[i];
        // The list's own timer goes before its members, and before ctl, which contains it, is
        // freed.
        event_del(&ctl->timeout_event);
        event *next;
        for (event *ev = ctl->events.first; ev; ev = next) {
            // Fetched before the deletion, which unlinks ev from this list.
            next = ctl->events.next(ev);
            if (!(ev->qvcb_flags & QVLIST_INTERNAL))
                event_del(ev);
        }
        event_mm_free_(ctl);
    }
    event_mm_free_(base->common_timeout_queues);
    base->common_timeout_queues = nullptr;
    base->n_common_timeouts = 0;
    base->n_common_timeouts_allocated = 0;
}

static void free_watchers(event_base *base)
{
    for (qvwatch_list &list : base->watchers) {
        qvwatch *w;
        // Watchers belong to the base, so pointers to them are invalid after this.
        while ((w = list.first)) {
            list.remove(w);
            event_mm_free_(w);
        }
    }
}

static void event_base_free_(event_base *base, bool run_finalizers)
{
    if (!base)
        base = current_global_base;
    if (!base) {
        event_warnx("%s: no base to free", "event_base_free_");
        return;
    }
    {
        // Only this step needs the lock taken here. The later deletions lock for themselves, and
        // no other thread may use the base any more.
        qv::LockGuard guard(base->th_base_lock);
        drop_notify_channel_nolock(base);
    }
    // Descriptors and signals first, then timers, then what is left on the activation queues. The
    // backend has to outlive these steps because deletions from the maps reach it.
    qvmap_delete_all_(base);
    event *ev;
    // Each deletion removes the top of the heap, so the loop ends when it is empty. Events are
    // only detached here; their memory belongs to whoever made them.
    while ((ev = base->timeheap.peek()))
        event_del(ev);
    delete_common_timeouts(base);
    // Repeated until a round cancels nothing, so that callbacks activated by finalizers are dealt
    // with as well.
    while (event_base_drain_active_queues(base, run_finalizers) > 0) {
    }
    event_once_record *rec;
    // Their events were detached by the steps above, so the records can go. The user's callback is
    // not called for them, and whatever its argument owns is left alone.
    while ((rec = base->once_events.first)) {
        base->once_events.remove(rec);
        event_mm_free_(rec);
    }
    if (base->backend_ops && base->backend_ops->dealloc)
        base->backend_ops->dealloc(base);

    for (int i = 0; i < base->nactivequeues; ++i)
        QV_ASSERT_TEXT(base->activequeues[i].empty(), "TAILQ_EMPTY(&base->activequeues[i])");
    // An event still queued or timed here would point into freed memory later, so the base insists
    // on empty structures before releasing them.
    QV_ASSERT_TEXT(base->timeheap.empty(), "min_heap_empty_(&base->timeheap)");
    base->timeheap.release();
    event_mm_free_(base->activequeues);
    qvmap_io_clear_(&base->io);
    qvmap_signal_clear_(&base->sigmap);
    event_changelist_free_memory_(&base->changelist);
    // Freed only after the last deletion, as every event_del above takes this lock.
    qvthread_free_lock_(base->th_base_lock, QVTHREAD_LOCKTYPE_PLAIN);
    qvthread_free_cond_(base->current_event_cond);
    free_watchers(base);
    if (base == current_global_base)
        current_global_base = nullptr;
    event_mm_free_(base);
}

extern "C" void event_base_free(event_base *base)
{
    event_base_free_(base, true);
}

extern "C" void event_base_free_nofinalize(event_base *base)
{
    // Finalizers still queued are discarded unrun, so events waiting to be freed by theirs stay
    // allocated.
    event_base_free_(base, false);
}

// ---- Queries ---------------------------------------------------------------------------

extern "C" const char *event_base_get_method(const event_base *base)
{
    QV_ASSERT(base);
    return base->backend_ops->name;
}

extern "C" const char *event_current_method(void)
{
    // Null without a global base, whereas event_base_get_method insists on having one.
    return current_global_base ? current_global_base->backend_ops->name : nullptr;
}

extern "C" int event_base_get_features(const event_base *base)
{
    return base->backend_ops->features;
}

extern "C" const char **event_get_supported_methods(void)
{
    constexpr size_t n = sizeof(kBackends) / sizeof(kBackends[0]);
    // One slot more than there are backends: for 3 names it allocates 4, and the zeroed last one
    // ends the list.
    auto **methods = mm_calloc_array<const char *>(n + 1);
    if (!methods)
        return nullptr;
    for (size_t i = 0; i < n; ++i)
        methods[i] = kBackends[i]->name;
    // The previous array is freed only once the new one exists. A pointer from an earlier call is
    // invalid after the next successful one.
    event_mm_free_(supported_methods);
    supported_methods = methods;
    return methods;
}

extern "C" const char *event_version_string(void)
{
    return "2.2.0";
}

extern "C" uint32_t event_version_number(void)
{
    return 0x02020001;
}

extern "C" void event_global_shutdown(void)
{
    // Releases state shared by the whole process, so bases and events must be finished with before
    // this.
    qvsig_free_globals_();
    qvutil_free_globals_();
}

int event_setup_global_locks(int enable_locks)
{
    // Stops at the first failure; the parts set up before it are not undone.
    if (qvsig_global_setup_locks_(enable_locks) < 0)
        return -1;
    if (qvutil_setup_global_locks(enable_locks) < 0)
        return -1;
    if (qvutil_secure_rng_global_setup_locks_(enable_locks) < 0)
        return -1;
    return 0;
}

extern "C" void event_enable_debug_mode(void)
{
}

extern "C" void event_disable_debug_mode(void)
{
}

extern "C" int event_base_start_completion_port(event_base * /*base*/, int /*n_cpus*/)
{
    // Completion ports are not supported here, so starting one fails and stopping one has nothing
    // to do.
    return -1;
}

extern "C" void event_base_stop_completion_port(event_base * /*base*/)
{
}
