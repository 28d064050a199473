/*
 * Asynchronous DNS: the resolver base with its nameservers and
 * configuration, lookups of addresses and names through it, the
 * resolver's log hook, and DNS server ports that answer queries over UDP
 * and TCP.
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

/* ---- The resolver base and its configuration ----------------------- */

/*
 * A resolver base is bound to one event base (NULL: the one event_init
 * made). It owns its nameservers, each with its own UDP socket, its
 * options, its search list and its hosts entries. Destroy it before its
 * event base is freed.
 */

struct sockaddr;

/* Flags of qvdns_base_new. */
#define QVDNS_BASE_INITIALIZE_NAMESERVERS 0x1    /* load /etc/resolv.conf */
#define QVDNS_BASE_IDLE_SUSPEND 0x8000           /* watch sockets only while busy */
#define QVDNS_BASE_NO_DEFAULT_NAMESERVER 0x10000 /* no 127.0.0.1 fallback */

/* Option classes a caller grants when it applies options or loads a file. */
#define QVDNS_OPT_SEARCH 1      /* search, domain, ndots:, host-name domain */
#define QVDNS_OPT_NAMESERVERS 2 /* nameserver, bind-to:, the 127.0.0.1 fallback */
#define QVDNS_OPT_MISC 4        /* every other option */
#define QVDNS_OPT_HOSTS_FILE 8  /* also load /etc/hosts with a resolv.conf */
#define QVDNS_OPT_NO_DEFAULT_NAMESERVER 0x10
#define QVDNS_OPT_ALL 15

/* Query transport flags of the base ("use-vc:", "ignore-tc:") and of a
 * lookup. */
#define QVDNS_QUERY_TCP 2
#define QVDNS_QUERY_IGNORE_TC 4

/* A new base on loop with the QVDNS_BASE_ flags; unknown bits count as
 * QVDNS_BASE_INITIALIZE_NAMESERVERS alone. With that flag, any failure to
 * load /etc/resolv.conf (missing, unreadable, no nameserver) gives NULL.
 * NULL also when memory runs out or random numbers cannot be seeded. */
struct qvdns_base *qvdns_base_new(struct event_base *loop, int flags);
/* Frees the base, its nameservers (closing their sockets), options,
 * search list and hosts entries. fail_requests: pending lookups fail
 * with the shutdown error, else they end silently. */
void qvdns_base_destroy(struct qvdns_base *base, int fail_requests);

/* The process-wide default base, made on the event_init loop with
 * QVDNS_BASE_INITIALIZE_NAMESERVERS: 0, or -1 when it cannot be made
 * (event_init not called included). */
int qvdns_default_base_init(void);
/* The default base, or NULL when there is none. */
struct qvdns_base *qvdns_default_base_get(void);
/* Destroys the default base, if any, and removes the log hook. */
void qvdns_default_base_shutdown(int fail_requests);

/* Results of adding a nameserver: 0 added; 1 no socket; 2 address too
 * long, bind or event failure; 3 already configured (port included); 4
 * not an address; -1 no memory; -7, -8 SO_SNDBUF, SO_RCVBUF refused. */

/* Nameservers configured. */
int qvdns_base_nameserver_count(struct qvdns_base *base);
/* An IPv4 nameserver (network order) on port 53. */
int qvdns_base_nameserver_add_inaddr(struct qvdns_base *base, unsigned long address);
/* A nameserver from "a.b.c.d[:port]", "v6" or "[v6][:port]" (port 0 or
 * none is 53). */
int qvdns_base_nameserver_add_text(struct qvdns_base *base, const char *text);
/* A nameserver at address (len bytes, port included); flags unused. */
int qvdns_base_nameserver_sockaddr_add(struct qvdns_base *base, const struct sockaddr *sa,
                                       unsigned len, unsigned flags);
/* Copies the address of nameserver idx (0 is the next the round robin
 * would try) into sa when it fits in len bytes: its length either way,
 * or -1 when there is no such server. */
int qvdns_base_nameserver_addr_copy(struct qvdns_base *base, int idx, struct sockaddr *sa,
                                    unsigned len);
/* Removes every nameserver; lookups in flight wait for new ones and
 * qvdns_base_requests_resume. 0. */
int qvdns_base_nameservers_reset_suspend(struct qvdns_base *base);
/* Sends waiting lookups to the nameservers now configured. 0. */
int qvdns_base_requests_resume(struct qvdns_base *base);

/* The same on the default base: the first three do nothing (count 0,
 * result 0) without one; the adders make it first (qvdns_base_new(NULL, 0)). */
int qvdns_nameserver_count(void);
int qvdns_nameservers_reset_suspend(void);
int qvdns_requests_resume(void);
int qvdns_nameserver_add_inaddr(unsigned long address);
int qvdns_nameserver_add_text(const char *text);

/* Applies one option ("ndots:", "timeout:", "attempts:", ...; the colon
 * may be left out) with every class granted: 0, or -1 for an invalid
 * value. Unknown names give 0 and change nothing. */
int qvdns_base_set_option(struct qvdns_base *base, const char *option, const char *val);
/* The same on the default base (made when absent); flags unused. */
int qvdns_option_set(const char *option, const char *val, int flags);

/* Loads a resolv.conf file with the QVDNS_OPT_ classes: 0 loaded; 1 no
 * such file or no path (defaults applied); 2 unreadable; 6 no nameserver
 * in it, so 127.0.0.1 was added. */
int qvdns_base_resolv_conf_load(struct qvdns_base *base, int classes, const char *path);
/* The same on the default base (made when absent). */
int qvdns_resolv_conf_load(int classes, const char *path);

/* Empties the search list (ndots back to 1). */
void qvdns_base_search_reset(struct qvdns_base *base);
/* Adds a search domain (leading dots dropped); the newest is tried first. */
void qvdns_base_search_domain_add(struct qvdns_base *base, const char *domain);
void qvdns_base_ndots_set(struct qvdns_base *base, int ndots);
/* The same on the default base; nothing without one. */
void qvdns_search_reset(void);
void qvdns_search_domain_add(const char *domain);
void qvdns_ndots_set(int ndots);

/* Appends the entries of a hosts file (base NULL: the default base);
 * without a readable file, localhost on 127.0.0.1 and ::1 instead. 0, or
 * -1 when path could not be read. */
int qvdns_base_hosts_load(struct qvdns_base *base, const char *path);
/* Forgets every hosts entry. */
void qvdns_base_hosts_clear(struct qvdns_base *base);
/* Adds the names of one hosts line: 0, or -1 for a bad address (port
 * given, not IPv4 or IPv6) or no memory. */
int qvdns_base_parse_hosts_line(struct qvdns_base *base, const char *line);

/* ---- Lookups --------------------------------------------------------- */

/*
 * A lookup asks the base's nameservers for the addresses of a name (A,
 * AAAA) or the name of an address (PTR). Its callback runs exactly once,
 * later, from the loop (never inside the call that started it); until
 * then the returned handle may be passed to qvdns_cancel_request.
 */

struct qvdns_lookup;
struct in_addr;
struct in6_addr;

/* Lookup flags; QVDNS_QUERY_TCP and QVDNS_QUERY_IGNORE_TC above also apply. */
#define QVDNS_QUERY_NO_SEARCH 1       /* use the name as given */
#define QVDNS_QUERY_REPORT_CNAME 0x80 /* also report the CNAME target */

/* Result types. */
#define DNS_IPv4_A 1     /* count 4-byte addresses, network order */
#define DNS_NAME_PTR 2   /* an array of one pointer to the name */
#define DNS_IPv6_AAAA 3  /* count 16-byte addresses */
#define DNS_NAME_CNAME 4 /* the CNAME target text itself, count 1 */

/* Results; 1 to 5 are the RCODE of the reply. */
#define QVDNS_E_OK 0
#define QVDNS_E_FORMAT 1
#define QVDNS_E_SERVER_FAILED 2
#define QVDNS_E_NO_NAME 3
#define QVDNS_E_NOT_IMPLEMENTED 4
#define QVDNS_E_REFUSED 5
#define QVDNS_E_TRUNCATED 65
#define QVDNS_E_UNKNOWN 66
#define QVDNS_E_TIMEOUT 67
#define QVDNS_E_SHUTDOWN 68
#define QVDNS_E_CANCELED 69
#define QVDNS_E_NO_DATA 70

/* (result, type, count, ttl, addresses, argument). On success type is
 * one of the DNS_ result types and addresses points to count of them;
 * on failure type, count and addresses are 0. Addresses and names are
 * valid only during the call. */
typedef void (*qvdns_lookup_cb)(int result, char type, int count, int ttl, void *addresses,
                                void *arg);

/* The text of a result code; "[Unknown error code]" for any other. */
const char *qvdns_error_text(int err);

/* Starts an A (AAAA) lookup of name with the QVDNS_QUERY_ flags, walking
 * the search list unless QVDNS_QUERY_NO_SEARCH is given. The handle, or
 * NULL when nothing could be started (name too long, no memory). */
struct qvdns_lookup *qvdns_base_lookup_ipv4(struct qvdns_base *base, const char *name, int flags,
                                            qvdns_lookup_cb callback, void *arg);
struct qvdns_lookup *qvdns_base_lookup_ipv6(struct qvdns_base *base, const char *name, int flags,
                                            qvdns_lookup_cb callback, void *arg);
/* Starts a PTR lookup of an IPv4 (IPv6) address; it never searches. The
 * handle, or NULL. */
struct qvdns_lookup *qvdns_base_resolve_reverse(struct qvdns_base *base, const struct in_addr *in,
                                                int flags, qvdns_lookup_cb callback, void *arg);
struct qvdns_lookup *qvdns_base_resolve_reverse_ipv6(struct qvdns_base *base,
                                                     const struct in6_addr *in, int flags,
                                                     qvdns_lookup_cb callback, void *arg);

/* The same on the default base: 0 when a lookup was started, else -1
 * (also without a default base). */
int qvdns_lookup_ipv4(const char *name, int flags, qvdns_lookup_cb callback, void *arg);
int qvdns_lookup_ipv6(const char *name, int flags, qvdns_lookup_cb callback, void *arg);
int qvdns_default_resolve_reverse(const struct in_addr *in, int flags, qvdns_lookup_cb callback,
                                  void *arg);
int qvdns_default_resolve_reverse_ipv6(const struct in6_addr *in, int flags,
                                       qvdns_lookup_cb callback, void *arg);

/* Cancels a lookup whose callback has not run yet: the callback then runs
 * once, later, with QVDNS_E_CANCELED. Nothing once its result is
 * scheduled. base may be NULL (the lookup's own base is used). */
void qvdns_cancel_request(struct qvdns_base *base, struct qvdns_lookup *lookup);

/* ---- Asynchronous getaddrinfo ---------------------------------------- */

/*
 * getaddrinfo through the resolver, without blocking. Numeric hosts,
 * requests without a host and names of the base's hosts entries are
 * answered before the call returns; other names are looked up as A and
 * AAAA at once and reported as one list, IPv4 entries first. Once one
 * family has finished, the other gets the base's "getaddrinfo-allow-skew:"
 * time before the first one's outcome is reported alone.
 */

struct gai_async_request;

/* (result, list or NULL, argument). result is 0, an EAI_ code, or
 * QVUTIL_EAI_CANCELED; the callee owns the list and frees it with
 * qvutil_freeaddrinfo. */
typedef void (*qvdns_getaddrinfo_cb)(int result, struct addrinfo *res, void *arg);

/* Resolves nodename and servname with hints (NULL: any family) through
 * dns_base (NULL: the default base). The callback runs exactly once. The
 * request, which may be cancelled until the callback has run; or NULL when
 * the callback has already run. */
struct gai_async_request *qvdns_getaddrinfo_async(struct qvdns_base *dns_base,
                                                  const char *nodename, const char *servname,
                                                  const struct addrinfo *hints_in,
                                                  qvdns_getaddrinfo_cb cb, void *arg);
/* Cancels a request whose callback has not run: the callback then runs
 * once, later, with QVUTIL_EAI_CANCELED. Must not be called after the
 * callback has run; from inside it, it does nothing. */
void qvdns_getaddrinfo_async_cancel(struct gai_async_request *req);

/* ---- DNS server ports ---------------------------------------------- */

/*
 * A server port answers DNS queries: over UDP on a bound socket the
 * program hands over, or over TCP on the connections a listener accepts.
 * Each well-formed query reaches the port's callback as a request; the
 * program appends records to it and sends the reply, or discards it, now
 * or later. The port lives until it is closed and every request and TCP
 * client it still has is gone.
 */

struct qvdns_port;
struct qvconnlistener;
struct in_addr;

/* Sections a record can be appended to. */
#define QVDNS_ANSWER_SECTION 0
#define QVDNS_AUTHORITY_SECTION 1
#define QVDNS_ADDITIONAL_SECTION 2

/* Options of qvdns_server_port_option_set, for TCP ports only. */
#define QVDNS_SOPT_TCP_MAX_CLIENTS 0  /* clients at once; default 10 */
#define QVDNS_SOPT_TCP_IDLE_TIMEOUT 1 /* seconds a client may stay silent; default 10 */

/* One question of a request, as received. */
struct qvdns_question {
    int type;               /* QTYPE */
    int dns_question_class; /* QCLASS */
    char name[1];           /* dotted text without a final dot; "" is the root */
};

/* What the callback receives; the port owns it until it is answered or
 * discarded, and it must be neither kept nor used after that. */
struct qvdns_server_request {
    int flags; /* the query's RD and CD bits (0x0110), plus AA and RA once set */
    int nquestions;
    struct qvdns_question **questions;
};

/* (request, argument). It may answer at once or keep the request and
 * answer later; every request must end in a reply or a discard. */
typedef void (*qvdns_request_cb)(struct qvdns_server_request *req, void *arg);

/* A port on the bound, non-blocking UDP socket, which it takes over (and
 * closes when freed). flags must be 0. NULL on failure; the socket is
 * then still the caller's. */
struct qvdns_port *qvdns_server_port_open_udp(struct event_base *base, qvutil_socket_t socket,
                                              int flags, qvdns_request_cb cb, void *arg);
/* The same on the process-wide default base. */
struct qvdns_port *qvdns_server_port_open_udp_nobase(qvutil_socket_t socket, int flags,
                                                     qvdns_request_cb cb, void *arg);
/* A port answering the connections of listener, which it takes over (and
 * frees when freed) on success. flags must be 0. NULL on failure. */
struct qvdns_port *qvdns_server_port_open_tcp(struct event_base *base,
                                              struct qvconnlistener *listener, int flags,
                                              qvdns_request_cb cb, void *arg);
/* Closes the port's TCP clients and gives up the program's hold on it.
 * Requests still unanswered keep it alive (a UDP port keeps reading
 * meanwhile) until each is answered or discarded. */
void qvdns_server_port_close(struct qvdns_port *port);
/* Sets a QVDNS_SOPT_ option of a TCP port: 0, or -1 for an unknown option
 * or a UDP port. Lowering the client limit closes no client, but refuses
 * new ones until the count is under it. */
int qvdns_server_port_option_set(struct qvdns_port *port, int option, unsigned value);

/* Appends a record to a section: the name and data are copied. data is
 * datalen bytes (1 to 65535), or a domain name as text when is_name is
 * set (datalen is then ignored); with no data datalen must be 0. 0, or -1
 * for a bad section or length, a reply already formatted, or no memory;
 * nothing is appended then. */
int qvdns_server_request_append_record(struct qvdns_server_request *req, int section,
                                       const char *name, int type, int dns_class, int ttl,
                                       int datalen, int is_name, const char *data);
/* count answer records of type A (4-byte addresses, network order, one
 * after the other in addrs) or AAAA (16-byte ones), class IN, one address
 * each. All of them or none: 0 or -1. */
int qvdns_server_request_append_a(struct qvdns_server_request *req, const char *name, int count,
                                  const void *addrs, int ttl);
int qvdns_server_request_append_aaaa(struct qvdns_server_request *req, const char *name,
                                     int count, const void *addrs, int ttl);
/* An answer record of type PTR for exactly one of an IPv4 address (its
 * in-addr.arpa name) or a reverse name, pointing at hostname. 0 or -1. */
int qvdns_server_request_append_ptr(struct qvdns_server_request *req, struct in_addr *in,
                                    const char *inaddr_name, const char *hostname, int ttl);
/* An answer record of type CNAME: name is an alias of target. 0 or -1. */
int qvdns_server_request_append_cname(struct qvdns_server_request *req, const char *name,
                                      const char *target, int ttl);
/* Replaces the AA and RA bits (0x0400, 0x0080) of the reply by those of
 * flags (and adds any other bit given). */
void qvdns_server_request_flags_set(struct qvdns_server_request *req, int flags);

/* Formats the reply with RCODE error (0 to 15) and sends it. 0: the
 * request is released (sent; or dropped, with a warning, after a send
 * failure that retrying cannot mend or when its TCP client is gone). 1:
 * the socket is busy, the reply is queued and sent when it can be; the
 * request is released then. Negative: nothing was sent because the reply
 * cannot be formatted; the program still owns the request and discards
 * it. */
int qvdns_server_request_send_reply(struct qvdns_server_request *req, int error);
/* Builds the reply (cut to the UDP size with TC set when it is too long)
 * and frees the appended records: 0, or negative when error is outside
 * 0..15, a name cannot be written, memory runs out, or the reply is too
 * long to be framed over TCP. */
int qvdns_server_request_format_response(struct qvdns_server_request *req, int error);
/* Releases the request without answering it. 0. */
int qvdns_server_request_discard(struct qvdns_server_request *req);
/* Copies the UDP sender's address into sa: its length (0 for TCP), or -1
 * when addr_len is smaller. */
int qvdns_server_request_client_addr(struct qvdns_server_request *req, struct sockaddr *sa,
                                     int addr_len);

/* ---- end of DNS server ports --------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_DNS_H_INCLUDED_ */
