/*
 * Connection listeners: a listening socket watched by the loop, handing
 * every accepted connection to a callback.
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
 * its length, argument). The callback owns the socket. */
typedef void (*qvconnlistener_cb)(struct qvconnlistener *lev, qvutil_socket_t fd,
                                  struct sockaddr *addr, int socklen, void *arg);
/* Called when accept() fails other than transiently; errno tells why. */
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
 * accepts until accept() would block. A positive backlog calls listen() with it, a negative
 * one with 128, 0 takes fd as listening already. NULL on failure; fd is
 * then still the caller's. With CLOSE_ON_FREE the listener owns fd. */
struct qvconnlistener *qvconnlistener_new(struct event_base *base, qvconnlistener_cb cb,
                                          void *arg, unsigned flags, int backlog,
                                          qvutil_socket_t fd);
/* A listener on a new non-blocking stream socket bound to sa (not bound
 * when sa is NULL); backlog as above except that 0 is refused. NULL on
 * failure, with the new socket closed. */
struct qvconnlistener *qvconnlistener_new_bind(struct event_base *base, qvconnlistener_cb cb,
                                               void *arg, unsigned flags, int backlog,
                                               const struct sockaddr *sa, int socklen);
/* Frees the listener (closing its socket with CLOSE_ON_FREE); safe inside
 * its own callback, which then is its last. */
void qvconnlistener_free(struct qvconnlistener *lev);
/* Start or stop accepting; 0 or -1. */
int qvconnlistener_enable(struct qvconnlistener *lev);
int qvconnlistener_disable(struct qvconnlistener *lev);
struct event_base *qvconnlistener_get_base(struct qvconnlistener *lev);
qvutil_socket_t qvconnlistener_get_fd(struct qvconnlistener *lev);
/* Replaces the accept callback; a NULL callback makes the listener close
 * what it accepts until it is disabled. */
void qvconnlistener_set_cb(struct qvconnlistener *lev, qvconnlistener_cb cb, void *arg);
void qvconnlistener_set_error_cb(struct qvconnlistener *lev, qvconnlistener_errorcb errorcb);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_LISTENER_H_INCLUDED_ */
