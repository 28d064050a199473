/*
 * TLS streams over mbed TLS (2.x). Not part of corvane/corvane.h: a
 * program that uses them includes this header and links corvane-mbedtls
 * (see corvane-mbedtls.pc). The states, flags and the backend-independent
 * accessors are those of corvane/bufferevent_ssl.h.
 *
 * The program creates and configures the mbedtls_ssl_context (its
 * configuration with the role, random generator, certificates and
 * verification, and the host name) and hands it to a constructor; the
 * stream only binds it to a transport with mbedtls_ssl_set_bio.
 */
#ifndef CORVANE_BUFFEREVENT_MBEDTLS_H_INCLUDED_
#define CORVANE_BUFFEREVENT_MBEDTLS_H_INCLUDED_

#include <stdint.h>

#include "corvane/bufferevent.h"
#include "corvane/bufferevent_ssl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* mbed TLS's session object; programs include <mbedtls/ssl.h> for it. */
struct mbedtls_ssl_context;

/* A TLS stream on the socket fd, driving ssl. fd may be -1: the stream
 * then waits for bufferevent_setfd (for example from
 * bufferevent_socket_connect) and sends through the socket it is given.
 * A stream in a handshake state starts that handshake afresh on each new
 * socket. With
 * BEV_OPT_CLOSE_ON_FREE freeing the stream closes the socket and calls
 * mbedtls_ssl_free on ssl (the context's memory stays the program's).
 * NULL on failure; ssl is then freed only with BEV_OPT_CLOSE_ON_FREE. */
struct bufferevent *bufferevent_mbedtls_socket_new(struct event_base *base, qvutil_socket_t fd,
                                                   struct mbedtls_ssl_context *ssl,
                                                   enum bufferevent_ssl_state state, int options);
/* A TLS stream as a filter over underlying, driving ssl through its
 * buffers. The stream takes a reference to underlying; with
 * BEV_OPT_CLOSE_ON_FREE freeing the stream frees underlying and calls
 * mbedtls_ssl_free on ssl. NULL on failure (also when underlying is
 * NULL); ssl is then freed only with BEV_OPT_CLOSE_ON_FREE. */
struct bufferevent *bufferevent_mbedtls_filter_new(struct event_base *base,
                                                   struct bufferevent *underlying,
                                                   struct mbedtls_ssl_context *ssl,
                                                   enum bufferevent_ssl_state state, int options);
/* The stream's context, still owned as agreed at creation; NULL when bev
 * is not a TLS stream over mbed TLS. */
struct mbedtls_ssl_context *bufferevent_mbedtls_get_ssl(struct bufferevent *bev);
/* Starts a renegotiation (when the configuration allows it); the event
 * callback sees BEV_WHAT_CONNECTED again when it completes. 0 or the first
 * handshake step's result; -1 when bev is not a TLS stream or mbed TLS
 * refuses. */
int bufferevent_mbedtls_renegotiate(struct bufferevent *bev);
/* Pops the most recently stored mbed TLS result code (negative, for
 * example MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY), as an unsigned 32-bit value;
 * 0 when none is stored or bev is not a TLS stream. A transport that ended
 * without an alert stores no code. */
uint32_t bufferevent_get_mbedtls_error(struct bufferevent *bev);
/* Whether a transport that ends without a close-notify is reported as
 * BEV_WHAT_EOF (1) rather than BEV_WHAT_ERROR (0); -1 when bev is not a
 * TLS stream. */
int bufferevent_mbedtls_get_allow_dirty_shutdown(struct bufferevent *bev);
void bufferevent_mbedtls_set_allow_dirty_shutdown(struct bufferevent *bev, int allow_dirty_shutdown);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_BUFFEREVENT_MBEDTLS_H_INCLUDED_ */
