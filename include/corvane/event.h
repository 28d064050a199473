/*
 * The event loop core: logging and fatal-error hooks, memory hooks, and
 * (in later sections) the event base, events and the loop.
 */
#ifndef CORVANE_EVENT_H_INCLUDED_
#define CORVANE_EVENT_H_INCLUDED_

#include <stddef.h>
#include <stdint.h>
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
#define QV_TIMEOUT 0x01
#define QV_READ 0x02
#define QV_WRITE 0x04
#define QV_SIGNAL 0x08
#define QV_PERSIST 0x10
#define QV_ET 0x20
#define QV_FINALIZE 0x40
#define QV_CLOSED 0x80

/* Called as (descriptor or signal number, delivered flags, argument). */
typedef void (*event_callback_fn)(qvutil_socket_t fd, short events, void *arg);
/* Called once a finalized event can no longer run: (event, argument). */
typedef void (*event_finalize_callback_fn)(struct event *ev, void *arg);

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
