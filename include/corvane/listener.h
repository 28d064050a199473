/*
 * Connection listeners: a listening socket watched by the loop, handing
 * every accepted connection to a callback.
 *
 * A listener lives on one event_base: free it (qvconnlistener_free) before
 * event_base_free, which would otherwise leave it pointing at a freed base.
 * With lock hooks installed and QVCONNLISTENER_OPT_WITH_LOCK, its functions
 * may be called from any thread; its callbacks run in the loop's thread
 * with the listener's lock released.
 */
#ifndef CORVANE_LISTENER_H_INCLUDED_
#define CORVANE_LISTENER_H_INCLUDED_

#include <sys/socket.h>

#include "corvane/event.h"
#include "corvane/util.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qvconnlistener;

/* Receives each accepted connection: (listener, new socket, peer address,
 * its length, argument). The callback owns the socket (non-blocking unless
 * QVCONNLISTENER_OPT_BLOCKING_ACCEPTED) and must close it or hand it on,
 * e.g. to bufferevent_socket_new with BEV_OPT_CLOSE_ON_FREE. The address
 * is valid only during the call. */
typedef void (*qvconnlistener_cb)(struct qvconnlistener *lev, qvutil_socket_t fd,
                                  struct sockaddr *addr, int socklen, void *arg);
/* Called when accept() fails other than transiently (EINTR, EAGAIN and
 * ECONNABORTED are ignored); errno tells why. The listener stays enabled:
 * at EMFILE or ENFILE the socket stays readable, so a callback that does
 * nothing is called again at once, pass after pass. Disable the listener
 * (and enable it again later, e.g. from a timer) or stop the loop. Without
 * an error callback the failure is logged as "Error from accept() call"
 * and the loop spins the same way. */
typedef void (*qvconnlistener_errorcb)(struct qvconnlistener *lev, void *arg);

#define QVCONNLISTENER_OPT_BLOCKING_ACCEPTED 0x01 /* leave accepted sockets blocking */
#define QVCONNLISTENER_OPT_CLOSE_ON_FREE 0x02     /* close the listening socket on free */
#define QVCONNLISTENER_OPT_CLOSE_ON_EXEC 0x04     /* close-on-exec sockets */
#define QVCONNLISTENER_OPT_REUSE_ADDRESS 0x08     /* SO_REUSEADDR (bind form) */
#define QVCONNLISTENER_OPT_WITH_LOCK 0x10         /* a recursive lock from the lock hooks */
#define QVCONNLISTENER_OPT_START_DISABLED 0x20    /* do not accept until enabled */
#define QVCONNLISTENER_OPT_DEFERRED_ACCEPT 0x40   /* TCP_DEFER_ACCEPT (bind form) */
#define QVCONNLISTENER_OPT_REUSE_PORT 0x80        /* SO_REUSEPORT (bind form) */
#define QVCONNLISTENER_OPT_IPV6_ONLY 0x100        /* IPV6_V6ONLY (bind form) */

/* A listener on fd, which must be non-blocking: every readiness report
 * accepts until accept() would block. A positive backlog calls listen()
 * with it, a negative one with 128, 0 takes fd as listening already. It
 * starts accepting at once unless QVCONNLISTENER_OPT_START_DISABLED is
 * given (or cb is NULL). NULL on failure (listen(), memory, the lock); fd
 * is then still the caller's. With CLOSE_ON_FREE the listener owns fd,
 * else the caller closes it after qvconnlistener_free. */
struct qvconnlistener *qvconnlistener_new(struct event_base *base, qvconnlistener_cb cb,
                                          void *arg, unsigned flags, int backlog,
                                          qvutil_socket_t fd);
/* A listener on a new non-blocking stream socket with SO_KEEPALIVE and the
 * socket options the flags ask for, bound to sa (not bound when sa is
 * NULL); backlog as above except that 0 is refused. Give
 * QVCONNLISTENER_OPT_CLOSE_ON_FREE, or the socket outlives the listener
 * and the caller closes it (qvconnlistener_get_fd) after freeing. NULL on
 * failure, with the new socket closed. */
struct qvconnlistener *qvconnlistener_new_bind(struct event_base *base, qvconnlistener_cb cb,
                                               void *arg, unsigned flags, int backlog,
                                               const struct sockaddr *sa, int socklen);
/* Stops accepting and frees the listener (closing its socket with
 * CLOSE_ON_FREE); safe inside its own callbacks, the listener then goes
 * when the callback returns and no further callback runs. Connections it
 * accepted are not affected. */
void qvconnlistener_free(struct qvconnlistener *lev);
/* Start or stop accepting; 0, or -1 when the event cannot be added or
 * deleted. Enabling a listener without a callback only records the wish:
 * it starts once qvconnlistener_set_cb gives one. A callback that disables
 * the listener leaves any further pending connections in the kernel. */
int qvconnlistener_enable(struct qvconnlistener *lev);
int qvconnlistener_disable(struct qvconnlistener *lev);
/* The loop the listener runs on. */
struct event_base *qvconnlistener_get_base(struct qvconnlistener *lev);
/* The listening socket; it stays the listener's (use it e.g. for
 * getsockname to learn the port of a listener bound to port 0). */
qvutil_socket_t qvconnlistener_get_fd(struct qvconnlistener *lev);
/* Replaces the accept callback and the argument of both callbacks; a NULL
 * callback makes the listener close what it accepts until it is disabled.
 * Giving an enabled listener its first callback starts it accepting. */
void qvconnlistener_set_cb(struct qvconnlistener *lev, qvconnlistener_cb cb, void *arg);
/* Sets the error callback (NULL: none); it gets the argument of
 * qvconnlistener_new or qvconnlistener_set_cb. */
void qvconnlistener_set_error_cb(struct qvconnlistener *lev, qvconnlistener_errorcb errorcb);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_LISTENER_H_INCLUDED_ */
