// What the two builds of the fetch tool share: the command line, the URL
// checks, the request and its body, the connection settings, the
// completion output and the end steps. Each build brings its TLS library
// through the table below.
#ifndef CORVANE_TOOLS_PULLURL_COMMON_H_
#define CORVANE_TOOLS_PULLURL_COMMON_H_

#include "corvane/bufferevent.h"
#include "corvane/event.h"

// Set by options before the loop starts.
extern int ignore_cert;
extern int ipv4;
extern int ipv6;

// The TLS part of a build; ctx is the build's own state.
struct pullurl_tls {
    void *ctx;
    // Before the loop exists: the TLS configuration for host, trusting the
    // CA file crt (or the system's CAs when NULL). Failures end the process.
    void (*configure)(void *ctx, const char *crt, const char *host);
    // The stream for host on base: a TLS one unless plain_http. NULL on
    // failure (the caller reports it); failures of the TLS library's own
    // set-up end the process.
    struct bufferevent *(*make_stream)(void *ctx, struct event_base *base, bool plain_http,
                                       const char *host);
    void (*set_allow_dirty_shutdown)(struct bufferevent *bev, int allow);
    // Writes the TLS errors stored in bev, most recent first: whether
    // there were any.
    bool (*report_errors)(struct bufferevent *bev);
    // The end steps of the TLS library's objects, after the loop is freed.
    void (*release)(void *ctx);
};

void syntax();
void err(const char *msg);

// The whole program over tls: its exit status.
int pullurl_main(int argc, char **argv, const pullurl_tls *tls);

#endif
