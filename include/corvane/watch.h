/*
 * Prepare and check watchers: a program's own code run on every pass of the
 * loop, just before the backend waits (prepare) and right after it returns,
 * before any callback runs (check). For joining other loops and for
 * measuring the time spent waiting.
 */
#ifndef CORVANE_WATCH_H_INCLUDED_
#define CORVANE_WATCH_H_INCLUDED_

#include "corvane/event.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qvwatch;                /* one registered watcher */
struct qvwatch_prepare_info;   /* what a prepare watcher learns */
struct qvwatch_check_info;     /* nothing, for now */

#define QVWATCH_KIND_PREPARE 0
#define QVWATCH_KIND_CHECK 1

/* Called with the base unlocked: they may add or delete events and free
 * watchers, themselves included. */
typedef void (*qvwatch_prepare_cb)(struct qvwatch *watcher,
                                   const struct qvwatch_prepare_info *info, void *arg);
typedef void (*qvwatch_check_cb)(struct qvwatch *watcher, const struct qvwatch_check_info *info,
                                 void *arg);

/* Registers a watcher at the end of the base's list of its kind; NULL when
 * out of memory. The base frees what is left in event_base_free. */
struct qvwatch *qvwatch_prepare_new(struct event_base *base, qvwatch_prepare_cb callback,
                                    void *arg);
struct qvwatch *qvwatch_check_new(struct event_base *base, qvwatch_check_cb callback, void *arg);
/* The common constructor: kind is QVWATCH_KIND_PREPARE with a
 * qvwatch_prepare_cb, or QVWATCH_KIND_CHECK with a qvwatch_check_cb. */
struct qvwatch *qvwatch_new(struct event_base *base, unsigned kind, void (*callback)(void),
                            void *arg);
/* The base the watcher runs on. */
struct event_base *qvwatch_base(struct qvwatch *watcher);
/* Unregisters and frees the watcher. */
void qvwatch_free(struct qvwatch *watcher);

/* 1 and the time the backend may wait copied to *timeout (zero: it only
 * polls); 0 when it waits without limit (timeout untouched). */
int qvwatch_prepare_get_timeout(const struct qvwatch_prepare_info *info, struct timeval *timeout);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_WATCH_H_INCLUDED_ */
