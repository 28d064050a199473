// Prepare and check watchers: registration, and the runs the loop makes
// around each dispatch.
#include "event-internal.h"
#include "mm-internal.h"

extern "C" qvwatch *qvwatch_new(event_base *base, unsigned kind, void (*callback)(void), void *arg)
{
    if (kind != QVWATCH_KIND_PREPARE && kind != QVWATCH_KIND_CHECK)
        return nullptr;
    auto *w = mm_calloc_record<qvwatch>();
    if (!w)
        return nullptr;
    w->base = base;
    w->type = kind;
    if (kind == QVWATCH_KIND_PREPARE)
        w->callback.prepare = reinterpret_cast<qvwatch_prepare_cb>(callback);
    else
        w->callback.check = reinterpret_cast<qvwatch_check_cb>(callback);
    w->arg = arg;
    qv::LockGuard guard(base->th_base_lock);
    base->watchers[kind].push_back(w);
    return w;
}

extern "C" qvwatch *qvwatch_prepare_new(event_base *base, qvwatch_prepare_cb callback, void *arg)
{
    return qvwatch_new(base, QVWATCH_KIND_PREPARE, reinterpret_cast<void (*)(void)>(callback), arg);
}

extern "C" qvwatch *qvwatch_check_new(event_base *base, qvwatch_check_cb callback, void *arg)
{
    return qvwatch_new(base, QVWATCH_KIND_CHECK, reinterpret_cast<void (*)(void)>(callback), arg);
}

extern "C" event_base *qvwatch_base(qvwatch *watcher)
{
    return watcher->base;
}

extern "C" void qvwatch_free(qvwatch *watcher)
{
    event_base *base = watcher->base;
    {
        qv::LockGuard guard(base->th_base_lock);
        // A run in progress must not step onto a freed watcher.
        if (base->watcher_cursor == watcher)
            base->watcher_cursor = qvwatch_list::next(watcher);
        base->watchers[watcher->type].remove(watcher);
    }
    event_mm_free_(watcher);
}

extern "C" int qvwatch_prepare_get_timeout(const qvwatch_prepare_info *info, timeval *timeout)
{
    if (!info->timeout)
        return 0;
    *timeout = *info->timeout;
    return 1;
}

// The next watcher is kept in the base, where qvwatch_free moves it on, so a
// watcher may free itself or any other one during its call.
void qvwatch_run_(event_base *base, unsigned kind, const void *info)
{
    for (qvwatch *w = base->watchers[kind].first; w; w = base->watcher_cursor) {
        base->watcher_cursor = qvwatch_list::next(w);
        auto callback = w->callback;
        void *arg = w->arg;
        qvthread_release_lock_(base->th_base_lock);
        if (kind == QVWATCH_KIND_PREPARE)
            callback.prepare(w, static_cast<const qvwatch_prepare_info *>(info), arg);
        else
            callback.check(w, static_cast<const qvwatch_check_info *>(info), arg);
        qvthread_acquire_lock_(base->th_base_lock);
    }
    base->watcher_cursor = nullptr;
}
