/*
 * The event loop core: the event base and its loop, events on descriptors,
 * signals and timeouts, logging and fatal-error hooks, and memory hooks.
 *
 * struct event, struct event_base and struct event_config are opaque: a
 * program makes them with event_new, event_base_new and event_config_new,
 * or embeds an event in storage of event_get_struct_size() bytes and
 * prepares it with event_assign.
 *
 * Kinds of event, all through event_assign or event_new:
 * - a descriptor: fd with QV_READ, QV_WRITE and/or QV_CLOSED;
 * - a pure timer: fd -1 and no event flags (or QV_PERSIST alone, to repeat),
 *   then event_add with the timeout; its callback gets (-1, QV_TIMEOUT);
 * - a signal: the signal number where the descriptor goes, with QV_SIGNAL
 *   (usually also QV_PERSIST); the callback runs in the loop, once per
 *   delivery, with (signal number, QV_SIGNAL). The process has one set of
 *   signal handlers, so only one base at a time gets signals: the one that
 *   most recently added a signal event or started its loop.
 * Any of them may also take a timeout in event_add. A direction on fd -1
 * never fires, yet the added event keeps the loop from ending (the dump
 * lists it with "[fd  -1]").
 *
 * Callbacks run in the thread that runs the loop. Which calls other
 * threads may make once lock hooks are installed: see thread.h.
 */
#ifndef CORVANE_EVENT_H_INCLUDED_
#define CORVANE_EVENT_H_INCLUDED_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>

#include "corvane/util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records and callbacks ------------------------------------------ */

struct event_base;   /* one event loop */
struct event;        /* one registration of a descriptor, signal or timeout */
struct event_config; /* construction options of an event_base */

/* Event flags, requested and delivered. */
#define QV_TIMEOUT 0x01 /* delivered: the timeout passed */
#define QV_READ 0x02    /* the descriptor is readable */
#define QV_WRITE 0x04   /* the descriptor is writable */
#define QV_SIGNAL 0x08  /* a signal event (not with READ, WRITE or CLOSED) */
/* The event stays added after its callback has run, and a timeout given
 * to event_add repeats; without it an event is deleted as it fires. */
#define QV_PERSIST 0x10
/* Edge-triggered: readiness is reported when it begins, not for as long
 * as it lasts, so the callback must read or write until EAGAIN or hear
 * nothing more. Only backends with QV_FEATURE_EDGE (epoll) honour it;
 * under poll and select the event is level-triggered as usual. */
#define QV_ET 0x20
/* Requested: event_del from another thread returns at once instead of
 * waiting for this event's running callback (for code that holds a lock
 * the callback may need); such an event's memory is released through
 * event_finalize, whose finalizer runs once no callback of it can run.
 * Delivered: the call is a finalizer's. */
#define QV_FINALIZE 0x40
/* The peer closed the connection or shut down its sending side, reported
 * without reading (EPOLLRDHUP, POLLRDHUP). Only backends with
 * QV_FEATURE_EARLY_CLOSE (epoll, poll) report it; select never does. */
#define QV_CLOSED 0x80

/* Called as (descriptor or signal number, delivered flags, argument). */
typedef void (*event_callback_fn)(qvutil_socket_t fd, short events, void *arg);
/* Called once a finalized event can no longer run: (event, argument). */
typedef void (*event_finalize_callback_fn)(struct event *ev, void *arg);

/* Returned by event_self_callback_arg(); passed as the argument of
 * event_assign or event_new, it makes the event its own argument. */
void *event_self_callback_arg(void);

/* ---- Configuration --------------------------------------------------- */

/* Base flags (event_config_set_flag). */
#define EVENT_BASE_FLAG_NOLOCK 0x01               /* no lock even with lock hooks */
#define EVENT_BASE_FLAG_IGNORE_ENV 0x02           /* EVENT_NO* and EVENT_PRECISE_TIMER unread */
#define EVENT_BASE_FLAG_NO_CACHE_TIME 0x08        /* callbacks never see a cached time */
#define EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST 0x10 /* epoll batches its changes */
#define EVENT_BASE_FLAG_PRECISE_TIMER 0x20        /* the precise monotonic clock */
#define EVENT_BASE_FLAG_EPOLL_DISALLOW_TIMERFD 0x40 /* precise, but no timerfd */
/* The clock: without EVENT_BASE_FLAG_PRECISE_TIMER (or the environment
 * variable EVENT_PRECISE_TIMER) a base reads CLOCK_MONOTONIC_COARSE, which
 * advances once per kernel tick (often 4 ms), so a timeout may run up to
 * about a tick early or late. With it the base reads CLOCK_MONOTONIC and
 * epoll waits on a timerfd, finer than the millisecond of a plain wait.
 * Either way, inside callbacks "now" is the time the backend's wait
 * returned unless EVENT_BASE_FLAG_NO_CACHE_TIME is set. */

/* Backend features (event_config_require_features, event_base_get_features). */
#define QV_FEATURE_EDGE 0x01          /* honours QV_ET */
#define QV_FEATURE_CONSTANT_TIME 0x02 /* cost independent of the descriptor count */
#define QV_FEATURE_ANY_FD 0x04        /* any kind of descriptor, not only sockets */
#define QV_FEATURE_EARLY_CLOSE 0x08   /* reports QV_CLOSED */

/* A new configuration with no limits and nothing avoided; NULL when out of
 * memory. The caller frees it with event_config_free. */
struct event_config *event_config_new(void);
/* Frees the configuration and its avoided names. */
void event_config_free(struct event_config *cfg);
/* Never use the backend of this name (the name is copied); 0 or -1. */
int event_config_avoid_method(struct event_config *cfg, const char *method);
/* Only use a backend with all these QV_FEATURE_ bits; 0, or -1 for NULL. */
int event_config_require_features(struct event_config *cfg, int features);
/* Adds an EVENT_BASE_FLAG_ bit; 0, or -1 for NULL. */
int event_config_set_flag(struct event_config *cfg, int flag);
/* Stored only; 0, or -1 for NULL. */
int event_config_set_num_cpus_hint(struct event_config *cfg, int cpus);
/* Bounds one pass over a priority from min_priority on: at most
 * max_callbacks callbacks (negative: no limit) and, after each callback,
 * no more once interval has passed (NULL: no limit). Returns 0. */
int event_config_set_max_dispatch_interval(struct event_config *cfg, const struct timeval *interval,
                                           int max_callbacks, int min_priority);

/* ---- Event bases ------------------------------------------------------ */

/* A new base with the default configuration; NULL on failure. */
struct event_base *event_base_new(void);
/* A new base built as cfg says (NULL: defaults); NULL when no backend is
 * usable or memory runs out. The caller frees it with event_base_free. */
struct event_base *event_base_new_with_config(const struct event_config *cfg);
/* Like event_base_new_with_config(NULL), but makes the base the
 * process-wide default and ends the process when it cannot be built. */
struct event_base *event_init(void);
/* Frees the base (NULL: the default base), never while its loop runs:
 * deletes its events, runs the finalizers still queued and frees its
 * watchers, but never frees a record embedding an event. Free in this
 * order: events (event_free), streams (bufferevent_free) and listeners
 * (qvconnlistener_free), then the base. Streams freed after the loop
 * stopped are destroyed here; an event, stream or listener still alive
 * afterwards points at freed memory and must not be used, not even freed. */
void event_base_free(struct event_base *base);
/* The same without running finalizers (what they would free leaks). */
void event_base_free_nofinalize(struct event_base *base);

/* Sets the number of priorities (1 to 255); fails (-1) while anything is
 * active and from inside a callback. New events get the middle priority. */
int event_base_priority_init(struct event_base *base, int npriorities);
/* event_base_priority_init on the default base. */
int event_priority_init(int npriorities);
/* The number of priorities (NULL: the default base). */
int event_base_get_npriorities(struct event_base *base);

/* The name of the backend in use; the text is static. */
const char *event_base_get_method(const struct event_base *base);
/* The backend name of the default base, or NULL without one. */
const char *event_current_method(void);
/* The QV_FEATURE_ bits of the backend in use. */
int event_base_get_features(const struct event_base *base);
/* A NULL-terminated array of the backend names this build can use, in
 * order of preference. The library owns it; the next call frees it. */
const char **event_get_supported_methods(void);

/* "2.2.0" and 0x02020001. */
const char *event_version_string(void);
uint32_t event_version_number(void);

/* Makes the base usable in a child after fork: the kernel objects, the
 * signal pipe and the wake-up channel are made again and every event is
 * registered anew. 0, or -1 when an event could not be registered again;
 * a backend that cannot be made again ends the process. */
int event_reinit(struct event_base *base);
/* Releases the process-wide state of the library. */
void event_global_shutdown(void);

/* No-ops kept for source compatibility: event debug mode and completion
 * ports do not exist here; starting a completion port returns -1. */
void event_enable_debug_mode(void);
void event_disable_debug_mode(void);
int event_base_start_completion_port(struct event_base *base, int n_cpus);
void event_base_stop_completion_port(struct event_base *base);

/* ---- Running the loop ------------------------------------------------- */

/* Loop flags (event_base_loop). */
#define QVLOOP_ONCE 0x01             /* end after a pass that ran callbacks */
#define QVLOOP_NONBLOCK 0x02         /* never wait; end once nothing is active */
#define QVLOOP_NO_EXIT_ON_EMPTY 0x04 /* keep running with no events */

/* Runs the loop: 0 after an exit or break request or at the end of a
 * QVLOOP_ONCE / QVLOOP_NONBLOCK run, 1 when no events are left, -1 when
 * the backend fails or a loop already runs on this base. */
int event_base_loop(struct event_base *base, int flags);
/* event_base_loop(base, 0). */
int event_base_dispatch(struct event_base *base);
/* The same two on the default base. */
int event_loop(int flags);
int event_dispatch(void);

/* Ends the loop after the callbacks of the pass in which delay (NULL: no
 * delay) has passed; 0 or -1. */
int event_base_loopexit(struct event_base *base, const struct timeval *delay);
int event_loopexit(const struct timeval *delay);
/* Ends the loop after the running callback; 0, or -1 for NULL. */
int event_base_loopbreak(struct event_base *base);
int event_loopbreak(void);
/* Stops running callbacks in this pass after the running one; 0 or -1. */
int event_base_loop_continue(struct event_base *base);
/* Whether a break or exit was requested during the latest run. */
int event_base_break_requested(struct event_base *base);
int event_base_exit_requested(struct event_base *base);

/* The wall-clock time of the cached loop time when the loop has one, else
 * gettimeofday's; 0 or its result. NULL means the default base. */
int event_base_cached_wall_time(struct event_base *base, struct timeval *tv);
/* Re-reads the cached time while the loop runs; 0, or -1 without a base. */
int event_base_refresh_time_cache(struct event_base *base);
/* The base's monotonic clock, never cached; 0, or -1 on failure or NULL. */
int event_base_monotonic_time(struct event_base *base, struct timeval *tv);

/* A duration shared by many events: adding events with the returned value
 * costs one heap entry for all of them. The value lives as long as the
 * base; NULL on failure (at most 256 per base). */
const struct timeval *event_base_init_common_timeout(struct event_base *base,
                                                     const struct timeval *duration);

/* ---- Events ----------------------------------------------------------- */

/* Prepares an event record (of event_get_struct_size() bytes, the
 * caller's) for fd and events on base (NULL: the default base): fd -1 for
 * a pure timer, the signal number for QV_SIGNAL (see the top of this
 * file). 0, or -1 when QV_SIGNAL is combined with QV_READ, QV_WRITE or
 * QV_CLOSED. The event must not be added or active. The record stays the
 * caller's: delete the event before freeing or reusing its memory. */
int event_assign(struct event *ev, struct event_base *base, qvutil_socket_t fd, short events,
                 event_callback_fn callback, void *arg);
/* event_assign on the default base; a failure is fatal. */
void event_set(struct event *ev, qvutil_socket_t fd, short events, event_callback_fn callback,
               void *arg);
/* Moves an assigned event that is neither added nor active to base and
 * gives it the middle priority; 0 or -1. */
int event_attach_base(struct event_base *base, struct event *ev);
/* A new assigned event, as event_assign prepares it, that the caller frees
 * with event_free; NULL on failure. */
struct event *event_new(struct event_base *base, qvutil_socket_t fd, short events,
                        event_callback_fn callback, void *arg);
/* Deletes and frees an event from event_new; NULL does nothing. With
 * threads, it waits as event_del does. */
void event_free(struct event *ev);
/* The size of the event record, for programs that embed one. */
size_t event_get_struct_size(void);

/* Starts watching: the descriptor or signal, and a timeout (relative; NULL:
 * none) after which the callback runs with QV_TIMEOUT. Adding an added
 * event only moves its timeout (NULL leaves it as it is). The timeout
 * counts from the base's "now" (see EVENT_BASE_FLAG_PRECISE_TIMER). 0, or
 * -1 (the backend refused, out of memory, the event is being finalized). */
int event_add(struct event *ev, const struct timeval *timeout);
/* Stops watching and cancels a pending activation; 0, or -1 (no base, or
 * the backend failed). Deleting an event that is not added does nothing.
 * When its callback runs in another thread (known only with a thread-id
 * hook), waits for it to return: event_del_wait always, event_del unless
 * the event has QV_FINALIZE, event_del_nowait never. Never call a waiting
 * form for an event whose callback waits for the caller. */
int event_del(struct event *ev);
int event_del_wait(struct event *ev);
int event_del_nowait(struct event *ev);
/* Takes the event off its timeout only, leaving it added; 0 or -1. */
int event_remove_timer(struct event *ev);
/* The flags among events that are pending (added or active); with
 * QV_TIMEOUT asked and pending, *tv gets the deadline as wall-clock time. */
int event_pending(const struct event *ev, short events, struct timeval *tv);
/* Sets the priority (0 most urgent); -1 for an active event or a priority
 * out of range. */
int event_priority_set(struct event *ev, int priority);
/* Makes the event active with these result flags, as if they happened;
 * ncalls is the delivery count of a signal event. */
void event_active(struct event *ev, int res, short ncalls);

/* Deletes the event without waiting and runs finalizer(ev, arg) once from
 * the loop (or event_base_free) when no callback of it can run any more;
 * the _and_free form then frees an event from event_new. 0 or -1. */
int event_finalize(unsigned flags, struct event *ev, event_finalize_callback_fn finalizer);
int event_finalize_and_free(unsigned flags, struct event *ev, event_finalize_callback_fn finalizer);

/* 1 when the record was assigned, else 0. */
int event_initialized(const struct event *ev);
/* What the event was assigned with. */
qvutil_socket_t event_get_fd(const struct event *ev);
struct event_base *event_get_base(const struct event *ev);
short event_get_events(const struct event *ev);
event_callback_fn event_get_callback(const struct event *ev);
void *event_get_callback_arg(const struct event *ev);
int event_get_priority(const struct event *ev);
/* Fills each non-NULL out pointer with what the event was assigned with. */
void event_get_assignment(const struct event *ev, struct event_base **base_out,
                          qvutil_socket_t *fd_out, short *events_out,
                          event_callback_fn *callback_out, void **arg_out);
/* The event whose callback runs now in this base's loop thread, or NULL. */
struct event *event_base_running_event(struct event_base *base);

/* Runs callback(fd, result, arg) once, when fd is ready for events or the
 * timeout passed (QV_TIMEOUT alone with NULL or zero: in the next pass);
 * the library owns and frees the event. 0, or -1 for QV_SIGNAL, QV_PERSIST
 * or a failure. */
int event_base_once(struct event_base *base, qvutil_socket_t fd, short events,
                    event_callback_fn callback, void *arg, const struct timeval *timeout);
int event_once(qvutil_socket_t fd, short events, event_callback_fn callback, void *arg,
               const struct timeval *timeout);

/* Activates the events of a descriptor as if the backend reported events
 * (QV_TIMEOUT: the timed events of fd time out), or those of a signal. */
void event_base_activate_fd(struct event_base *base, qvutil_socket_t fd, short events);
void event_base_activate_signal(struct event_base *base, int sig);

/* ---- Introspection ---------------------------------------------------- */

/* Called for each event; a non-zero result stops the visit. */
typedef int (*event_base_visit_cb)(const struct event_base *base, const struct event *ev,
                                   void *arg);
/* Visits every event the base knows (added, timed or active), with the
 * base locked: the visitor must not call locking functions of the base.
 * 0, the visitor's stopping result, or -1 for a NULL base or visitor. */
int event_base_visit_events(struct event_base *base, event_base_visit_cb fn, void *arg);
/* Writes the inserted and the active events to output. */
void event_base_dump(struct event_base *base, FILE *output);

/* Counter selectors, combinable. */
#define EVENT_BASE_COUNT_ACTIVE 1U
#define EVENT_BASE_COUNT_VIRTUAL 2U
#define EVENT_BASE_COUNT_ADDED 4U
/* The sum of the selected counters. */
int event_base_get_num_events(struct event_base *base, unsigned int type);
/* The sum of their highest values; with clear set, resets them. */
int event_base_get_max_events(struct event_base *base, unsigned int type, int clear);
/* Checks every internal structure of the base; an inconsistency is a
 * fatal assertion. Returns normally when all holds. */
void event_base_check_integrity(struct event_base *base);

/* ---- Logging and fatal errors ---------------------------------------- */

/* Severities of log messages; the default sink prints the word in brackets. */
#define QV_LOG_DEBUG 0
#define QV_LOG_MSG 1
#define QV_LOG_WARN 2
#define QV_LOG_ERR 3

/* Receives every message of severity msg and above, instead of the default
 * sink (standard error, "[word] message"). The text is only valid during
 * the call. */
typedef void (*event_log_cb)(int severity, const char *msg);

/* Receives the exit code of a fatal error. If it returns, the process exits
 * with that code anyway. */
typedef void (*event_fatal_cb)(int err);

/* Installs the log callback; NULL restores the default sink. */
void event_set_log_callback(event_log_cb cb);

/* Installs the fatal callback; NULL removes it (a fatal assertion then
 * aborts, any other fatal error exits with its code). */
void event_set_fatal_callback(event_fatal_cb cb);

/* Has no effect: debug-severity messages are always dropped. */
void event_enable_debug_logging(uint32_t which);

/* ---- Memory hooks ---------------------------------------------------- */

/* Replaces the allocator the library uses for every block it allocates.
 * Any of the three may be NULL, which selects the platform's function for
 * that operation. Install them before creating any library record: a block
 * is freed through whatever free hook is installed when it is freed. */
void event_set_memory_hooks(void *(*malloc_fn)(size_t sz),
                            void *(*realloc_fn)(void *ptr, size_t sz),
                            void (*free_fn)(void *ptr));

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_EVENT_H_INCLUDED_ */
