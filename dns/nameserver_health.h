// Nameservers going down and coming back: the two transitions, and the
// probes that ask a server which is down whether it answers again.
#ifndef CORVANE_DNS_NAMESERVER_HEALTH_H_
#define CORVANE_DNS_NAMESERVER_HEALTH_H_

#include "dns-internal.h"

// Lock held: marks the server down for the reason msg (err is the error
// number behind it, or 0) and arms its first probe; nothing when it is
// down already.
void nameserver_failed(nameserver *ns, const char *msg, int err);
// Lock held: marks the server up and drops its probe; nothing when it is
// up already.
void nameserver_up(nameserver *ns);
// The probe timer of a server that is down (argument: the server); takes
// the lock.
void nameserver_probe_timer_cb(qvutil_socket_t fd, short events, void *arg);
// Lock held: sends one probe to the server, pinned to it.
void nameserver_send_probe(nameserver *ns);
// The lookup callback of a probe (argument: the server); takes the lock.
void nameserver_probe_reply_cb(int result, char type, int count, int ttl, void *addresses,
                               void *arg);
// Lock held: schedules the next probe, one backoff step later than the
// last one; nothing when the server is up again.
void nameserver_probe_failed(nameserver *ns);
// The first probe delay grown steps times by the backoff factor, stopping
// once it reaches the limit, and capped at the limit; always a normalised
// time value.
timeval nameserver_probe_delay(const qvdns_base *base, int steps);
// Lock held: with idle suspend, finishing a server's last request deletes
// its probe timer; once requests are in flight again, this arms it anew
// for every server that is down and has no probe outstanding.
void nameserver_probes_resume(qvdns_base *base);

#endif
