// Change callbacks, the buffer's lock, freezing, flags and the read size.
#include "buffer-internal.h"
#include "corvane/bufferevent.h"
#include "core/mm-internal.h"
#include "core/thread-internal.h"

// ---- Registering callbacks ---------------------------------------------------

qvbuffer_cb_entry *qvbuffer_add_cb(qvbuffer *buf, qvbuffer_cb_func cb, void *cbarg)
{
    auto *e = mm_calloc_record<qvbuffer_cb_entry>();
    if (!e)
        return nullptr;
    qv::LockGuard g(buf->lock);
    e->cb.cb_func = cb;
    e->cbarg = cbarg;
    e->flags = QVBUFFER_CB_ENABLED;
    buf->callbacks.push_front(e);
    return e;
}

int qvbuffer_remove_cb_entry(qvbuffer *buf, qvbuffer_cb_entry *ent)
{
    {
        qv::LockGuard g(buf->lock);
        buf->callbacks.remove(ent);
    }
    event_mm_free_(ent);
    return 0;
}

int qvbuffer_remove_cb(qvbuffer *buf, qvbuffer_cb_func cb, void *cbarg)
{
    qv::LockGuard g(buf->lock);
    for (qvbuffer_cb_entry *e = buf->callbacks.first; e; e = e->link.next) {
        if (e->cb.cb_func == cb && e->cbarg == cbarg)
            return qvbuffer_remove_cb_entry(buf, e);
    }
    return -1;
}

int qvbuffer_cb_set_flags(qvbuffer *buf, qvbuffer_cb_entry *ent, uint32_t flags)
{
    qv::LockGuard g(buf->lock);
    ent->flags |= flags & QVBUFFER_CB_USER_FLAGS;
    return 0;
}

int qvbuffer_cb_clear_flags(qvbuffer *buf, qvbuffer_cb_entry *ent, uint32_t flags)
{
    qv::LockGuard g(buf->lock);
    ent->flags &= ~(flags & QVBUFFER_CB_USER_FLAGS);
    return 0;
}

void qvbuffer_remove_all_callbacks(qvbuffer *buf)
{
    while (qvbuffer_cb_entry *e = buf->callbacks.first) {
        buf->callbacks.remove(e);
        event_mm_free_(e);
    }
}

int qvbuffer_setcb(qvbuffer *buf, qvbuffer_cb cb, void *cbarg)
{
    qv::LockGuard g(buf->lock);
    qvbuffer_remove_all_callbacks(buf);
    if (!cb)
        return 0;
    qvbuffer_cb_entry *e = qvbuffer_add_cb(buf, nullptr, cbarg);
    if (!e)
        return -1;
    e->cb.cb_obsolete = cb;
    e->flags |= QVBUFFER_CB_OLD_STYLE;
    return 0;
}

// ---- Running callbacks ---------------------------------------------------------

void qvbuffer_run_callbacks(qvbuffer *buf, int running_deferred)
{
    uint32_t mask, value;
    bool clear = true;
    if (running_deferred) {
        mask = QVBUFFER_CB_ENABLED | QVBUFFER_CB_NODEFER;
        value = QVBUFFER_CB_ENABLED;
    } else if (buf->deferred_cbs) {
        // The deferred run reports these changes again, so keep counting.
        mask = QVBUFFER_CB_ENABLED | QVBUFFER_CB_NODEFER;
        value = QVBUFFER_CB_ENABLED | QVBUFFER_CB_NODEFER;
        clear = false;
    } else {
        mask = QVBUFFER_CB_ENABLED;
        value = QVBUFFER_CB_ENABLED;
    }

    if (buf->callbacks.empty()) {
        buf->n_add_for_cb = buf->n_del_for_cb = 0;
        return;
    }
    if (buf->n_add_for_cb == 0 && buf->n_del_for_cb == 0)
        return;

    qvbuffer_cb_info info;
    size_t new_size = buf->total_len;
    info.orig_size = new_size + buf->n_del_for_cb - buf->n_add_for_cb;
    info.n_added = buf->n_add_for_cb;
    info.n_deleted = buf->n_del_for_cb;
    if (clear)
        buf->n_add_for_cb = buf->n_del_for_cb = 0;

    // The successor is read first: a callback may remove its own entry.
    for (qvbuffer_cb_entry *e = buf->callbacks.first, *next; e; e = next) {
        next = e->link.next;
        if ((e->flags & mask) != value)
            continue;
        if (e->flags & QVBUFFER_CB_OLD_STYLE)
            e->cb.cb_obsolete(buf, info.orig_size, new_size, e->cbarg);
        else
            e->cb.cb_func(buf, &info, e->cbarg);
    }
}

void qvbuffer_run_listeners_(qvbuffer *buf)
{
    if (buf->deferred_cbs && event_deferred_schedule(buf->cb_queue, &buf->deferred)) {
        // The pending run holds a reference, so the buffer outlives it, and
        // one of the owning stream, whose callbacks it may call.
        qvbuffer_incref_and_lock_(buf);
        qvthread_release_lock_(buf->lock);
        if (buf->parent)
            bufferevent_incref(buf->parent);
    }
    qvbuffer_run_callbacks(buf, 0);
}

// ---- Deferred runs --------------------------------------------------------------

// The loop's call for a scheduled run: reports every change since the last
// report to the callbacks that wait for it, then drops the references the
// scheduling took. The stream's goes last: it may be the one that frees
// the stream, and the buffer with it.
static void qvbuffer_deferred_callback(event_callback *, void *arg)
{
    auto *buf = static_cast<qvbuffer *>(arg);
    qvthread_acquire_lock_(buf->lock);
    bufferevent *parent = buf->parent;
    qvbuffer_run_callbacks(buf, 1);
    qvbuffer_decref_and_unlock_(buf);
    if (parent)
        bufferevent_decref(parent);
}

int qvbuffer_defer_callbacks(qvbuffer *buf, event_base *base)
{
    qv::LockGuard g(buf->lock);
    buf->cb_queue = base;
    buf->deferred_cbs = 1;
    event_deferred_init(&buf->deferred, static_cast<uint8_t>(event_base_get_npriorities(base) / 2),
                        qvbuffer_deferred_callback, buf);
    return 0;
}

// ---- Locking --------------------------------------------------------------------

int qvbuffer_enable_locking(qvbuffer *buf, void *lock)
{
    if (buf->lock)
        return -1;
    if (lock) {
        // Without lock hooks the handle could not be taken: the next
        // operation would call a lock function that is not there.
        if (!qvthread_lock_fns_.lock)
            return -1;
        buf->lock = lock;
        buf->own_lock = 0;
        return 0;
    }
    lock = qvthread_alloc_lock_(QVTHREAD_LOCK_RECURSIVE);
    if (!lock)
        return -1;
    buf->lock = lock;
    buf->own_lock = 1;
    return 0;
}

void qvbuffer_lock(qvbuffer *buf)
{
    qvthread_acquire_lock_(buf->lock);
}

void qvbuffer_unlock(qvbuffer *buf)
{
    qvthread_release_lock_(buf->lock);
}

// ---- Freezing, flags, read size, owner ---------------------------------------------

static int set_frozen(qvbuffer *buf, int at_front, unsigned frozen)
{
    qv::LockGuard g(buf->lock);
    if (at_front)
        buf->freeze_start = frozen;
    else
        buf->freeze_end = frozen;
    return 0;
}

int qvbuffer_freeze(qvbuffer *buf, int at_front)
{
    return set_frozen(buf, at_front, 1);
}

int qvbuffer_unfreeze(qvbuffer *buf, int at_front)
{
    return set_frozen(buf, at_front, 0);
}

int qvbuffer_set_flags(qvbuffer *buf, uint32_t flags)
{
    qv::LockGuard g(buf->lock);
    buf->flags |= flags;
    return 0;
}

int qvbuffer_clear_flags(qvbuffer *buf, uint32_t flags)
{
    qv::LockGuard g(buf->lock);
    buf->flags &= ~flags;
    return 0;
}

// A read size of 0 would make every read look like the end of the file.
int qvbuffer_set_max_read(qvbuffer *buf, size_t max)
{
    if (max == 0 || max > INT_MAX)
        return -1;
    qv::LockGuard g(buf->lock);
    buf->max_read = max;
    return 0;
}

size_t qvbuffer_get_max_read(qvbuffer *buf)
{
    qv::LockGuard g(buf->lock);
    return buf->max_read;
}

void qvbuffer_set_parent_(qvbuffer *buf, bufferevent *bev)
{
    qv::LockGuard g(buf->lock);
    buf->parent = bev;
}

int qvbuffer_get_callbacks_(qvbuffer *buf, event_callback **out, int max)
{
    qv::LockGuard g(buf->lock);
    if (!buf->deferred_cbs)
        return 0;
    if (max < 1)
        return -1;
    out[0] = &buf->deferred;
    return 1;
}
