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
struct sockaddr;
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
