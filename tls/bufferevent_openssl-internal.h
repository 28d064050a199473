// The OpenSSL backend's table, for code that drives it directly.
#ifndef CORVANE_TLS_BUFFEREVENT_OPENSSL_INTERNAL_H_
#define CORVANE_TLS_BUFFEREVENT_OPENSSL_INTERNAL_H_

#include "tls/bufferevent_ssl-internal.h"

extern const ssl_backend_ops le_openssl_ops;

#endif
