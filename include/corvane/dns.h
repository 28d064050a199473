/*
 * Asynchronous DNS: the resolver's log hook, and DNS server ports that
 * answer queries over UDP and TCP.
 */
#ifndef CORVANE_DNS_H_INCLUDED_
#define CORVANE_DNS_H_INCLUDED_

#include "corvane/event.h"
#include "corvane/util.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qvdns_base;

/* Receives every resolver message, debug ones included: is_warning is 1
 * for warnings, else 0. The text is only valid during the call. */
typedef void (*qvdns_log_fn)(int is_warning, const char *msg);

/* Sends every resolver message to fn from now on, process-wide; NULL
 * sends them to the core log again. Set without any lock. */
void qvdns_log_hook_set(qvdns_log_fn fn);

/* ---- DNS server ports ---------------------------------------------- */

/* ---- end of DNS server ports --------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_DNS_H_INCLUDED_ */
