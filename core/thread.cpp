// The process-wide hook tables and their setters. All empty until a program
// installs them; the setters are meant to run once, before any base, buffer
// or stream exists, and are not themselves synchronised.
#include <cstring>

#include "log-internal.h"
#include "thread-internal.h"

qvthread_lock_table qvthread_lock_fns_ = {0, 0, nullptr, nullptr, nullptr, nullptr};
qvthread_condition_table qvthread_cond_fns_ = {0, nullptr, nullptr, nullptr, nullptr};
unsigned long (*qvthread_id_fn_)(void) = nullptr;
int qvthread_lock_debugging_enabled_ = 0;
qvthread_lock_table qvthread_real_lock_fns = {0, 0, nullptr, nullptr, nullptr, nullptr};
qvthread_condition_table qvthread_real_cond_fns = {0, nullptr, nullptr, nullptr, nullptr};

qvthread_lock_table *qvthread_get_lock_callbacks()
{
    return qvthread_lock_debugging_enabled_ ? &qvthread_real_lock_fns : &qvthread_lock_fns_;
}

qvthread_condition_table *qvthread_get_condition_callbacks()
{
    return qvthread_lock_debugging_enabled_ ? &qvthread_real_cond_fns : &qvthread_cond_fns_;
}

static bool same_table(const qvthread_lock_table *a, const qvthread_lock_table *b)
{
    return a->lock_table_version == b->lock_table_version && a->lock_types == b->lock_types &&
           a->alloc == b->alloc && a->free == b->free && a->lock == b->lock &&
           a->unlock == b->unlock;
}

static bool same_table(const qvthread_condition_table *a, const qvthread_condition_table *b)
{
    return a->condition_table_version == b->condition_table_version &&
           a->alloc_condition == b->alloc_condition && a->free_condition == b->free_condition &&
           a->signal_condition == b->signal_condition && a->wait_condition == b->wait_condition;
}

// What both setters do first: NULL clears the table (a warning once it was
// in use), and a table in use can only be installed again as it is. 0 or -1
// when that settles the call, 1 when cbs is still to be looked at.
template <class Table>
static int settle_replacement(Table *target, const Table *cbs, bool in_use, const char *kind)
{
    if (!cbs) {
        if (in_use)
            event_warnx("Trying to disable %s functions after they have been set up will probaby "
                        "not work.",
                        kind);
        memset(target, 0, sizeof(*target));
        return 0;
    }
    if (in_use) {
        if (same_table(target, cbs))
            return 0;
        event_warnx("Can't change %s callbacks once they have been initialized.", kind);
        return -1;
    }
    return 1;
}

extern "C" int qvthread_set_lock_callbacks(const qvthread_lock_table *cbs)
{
    qvthread_lock_table *target = qvthread_get_lock_callbacks();
    const int r = settle_replacement(target, cbs, target->alloc != nullptr, "lock");
    if (r != 1)
        return r;
    if (!cbs->alloc || !cbs->free || !cbs->lock || !cbs->unlock)
        return -1;
    *target = *cbs;
    return event_setup_global_locks(1);
}

extern "C" int qvthread_set_condition_callbacks(const qvthread_condition_table *cbs)
{
    qvthread_condition_table *target = qvthread_get_condition_callbacks();
    const int r = settle_replacement(target, cbs, target->alloc_condition != nullptr, "condition");
    if (r != 1)
        return r;
    if (!cbs->alloc_condition || !cbs->free_condition || !cbs->signal_condition ||
        !cbs->wait_condition)
        return 0;
    *target = *cbs;
    // The checking wait stays in front of the program's. Only a complete
    // table gets here: the checking wait would call a missing one.
    if (qvthread_lock_debugging_enabled_) {
        qvthread_cond_fns_.alloc_condition = cbs->alloc_condition;
        qvthread_cond_fns_.free_condition = cbs->free_condition;
        qvthread_cond_fns_.signal_condition = cbs->signal_condition;
    }
    return 0;
}

extern "C" void qvthread_set_id_callback(unsigned long (*id_fn)(void))
{
    qvthread_id_fn_ = id_fn;
}
