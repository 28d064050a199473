/*
 * TLS streams: buffered streams whose output is encrypted and whose input
 * is decrypted by a TLS library, either on a socket of their own or as a
 * filter over another stream. Not part of corvane/corvane.h: a program
 * that uses TLS includes this header and links corvane-openssl (see
 * corvane-openssl.pc).
 *
 * A stream starts in one of the states below. In a handshake state the
 * output waits until the handshake completes; then the event callback
 * sees BEV_WHAT_CONNECTED once. A peer that closes without a clean TLS
 * shutdown is reported as BEV_WHAT_ERROR unless dirty shutdown is
 * allowed, in which case it is BEV_WHAT_EOF.
 */
#ifndef CORVANE_BUFFEREVENT_SSL_H_INCLUDED_
#define CORVANE_BUFFEREVENT_SSL_H_INCLUDED_

#include <stdint.h>

#include "corvane/bufferevent.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The state a TLS stream is created in. */
enum bufferevent_ssl_state {
    BUFFEREVENT_SSL_OPEN = 0,       /* the session is already established */
    BUFFEREVENT_SSL_CONNECTING = 1, /* run the client side of a handshake */
    BUFFEREVENT_SSL_ACCEPTING = 2   /* run the server side of a handshake */
};

/* Flags of a TLS stream. */
#define BUFFEREVENT_SSL_DIRTY_SHUTDOWN 1 /* an unclean close counts as end of file */
#define BUFFEREVENT_SSL_BATCH_WRITE 2    /* make the output contiguous before each write pass */

/* Pops the most recently stored TLS error code (up to three are kept;
 * later ones are dropped until popped); 0 when none is stored or the
 * stream is not a TLS stream. */
uint32_t bufferevent_get_ssl_error(struct bufferevent *bev);

/* The stream's BUFFEREVENT_SSL_ flags; (uint64_t)-1 when it is not a TLS
 * stream. */
uint64_t bufferevent_ssl_get_flags(struct bufferevent *bev);
/* Sets, or clears, the BUFFEREVENT_SSL_ flags among flags (other bits are
 * ignored) and answers the flags as they were before; (uint64_t)-1 with
 * nothing changed when flags holds none of them or the stream is not a
 * TLS stream. */
uint64_t bufferevent_ssl_set_flags(struct bufferevent *bev, uint64_t flags);
uint64_t bufferevent_ssl_clear_flags(struct bufferevent *bev, uint64_t flags);

/* Whether BUFFEREVENT_SSL_DIRTY_SHUTDOWN is set (0 or 1); -1 when the
 * stream is not a TLS stream. */
int bufferevent_ssl_get_allow_dirty_shutdown(struct bufferevent *bev);
void bufferevent_ssl_set_allow_dirty_shutdown(struct bufferevent *bev, int allow_dirty_shutdown);

/* ---- OpenSSL backend --------------------------------------------------------- */

/* OpenSSL's session object; programs include <openssl/ssl.h> for it. */
struct ssl_st;

/* A TLS stream as a filter over underlying, driving ssl, which the program
 * has created and configured (context, certificates, verification, server
 * name). The stream takes a reference to underlying and reads and writes
 * its buffers; with BEV_OPT_CLOSE_ON_FREE freeing the stream frees ssl and
 * drops underlying. NULL on failure; ssl is then freed only with
 * BEV_OPT_CLOSE_ON_FREE. */
struct bufferevent *bufferevent_openssl_filter_new(struct event_base *base,
                                                   struct bufferevent *underlying, struct ssl_st *ssl,
                                                   enum bufferevent_ssl_state state, int options);
/* A TLS stream on the socket fd, driving ssl. fd may be -1: the stream
 * then uses the socket ssl is already bound to, if any, or waits for
 * bufferevent_setfd (for example from bufferevent_socket_connect). An ssl
 * bound to another socket than fd is refused. With BEV_OPT_CLOSE_ON_FREE
 * freeing the stream closes the socket and frees ssl. NULL on failure; ssl
 * is then freed only with BEV_OPT_CLOSE_ON_FREE. A socket the stream binds
 * ssl to is written without raising SIGPIPE (a peer that went away is an
 * error event); a socket BIO the program bound itself is used as it is. */
struct bufferevent *bufferevent_openssl_socket_new(struct event_base *base, qvutil_socket_t fd,
                                                   struct ssl_st *ssl, enum bufferevent_ssl_state state,
                                                   int options);
/* The stream's SSL, still owned by the stream; NULL when bev is not a TLS
 * stream over OpenSSL. */
struct ssl_st *bufferevent_openssl_get_ssl(struct bufferevent *bev);
/* Pops the most recently stored error: an SSL_get_error code or an
 * OpenSSL error-queue code (ERR_get_error; bit 31 marks a system error);
 * 0 when none is stored or bev is not a TLS stream. */
uint32_t bufferevent_get_openssl_error(struct bufferevent *bev);
/* Whether a peer that ends the transport without a close-notify is
 * reported as BEV_WHAT_EOF (1) rather than BEV_WHAT_ERROR (0); -1 when bev
 * is not a TLS stream. */
int bufferevent_openssl_get_allow_dirty_shutdown(struct bufferevent *bev);
void bufferevent_openssl_set_allow_dirty_shutdown(struct bufferevent *bev, int allow_dirty_shutdown);
/* Starts a new handshake on an open stream (TLS 1.2 and earlier); the
 * event callback sees BEV_WHAT_CONNECTED again when it completes. 0 or the
 * first handshake step's result; -1 when bev is not a TLS stream or
 * OpenSSL refuses (TLS 1.3 has no renegotiation). */
int bufferevent_ssl_renegotiate(struct bufferevent *bev);


/* ---- end of the OpenSSL backend ---------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_BUFFEREVENT_SSL_H_INCLUDED_ */
