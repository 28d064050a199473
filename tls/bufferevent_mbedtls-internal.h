// The mbed TLS backend's table, for code that drives it directly.
#ifndef CORVANE_TLS_BUFFEREVENT_MBEDTLS_INTERNAL_H_
#define CORVANE_TLS_BUFFEREVENT_MBEDTLS_INTERNAL_H_

#include "corvane/bufferevent_mbedtls.h"
#include "tls/bufferevent_ssl-internal.h"

extern const ssl_backend_ops le_mbedtls_ops;

#endif
