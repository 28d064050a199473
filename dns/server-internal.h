// DNS server ports: the port, its TCP clients and the requests it hands
// to the program, shared by the port machinery (server.cpp) and the
// request reading and reply writing (server_message.cpp).
#ifndef CORVANE_DNS_SERVER_INTERNAL_H_
#define CORVANE_DNS_SERVER_INTERNAL_H_

#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "core/event-internal.h"
#include "corvane/dns.h"
#include "corvane/listener.h"
#include "dns-internal.h"

struct port_request;
struct udp_batch;

struct port_tcp_client {
    port_tcp_client *next;
    port_tcp_client **prev_link;
    tcp_conn connection;  // its stream is owned by the client
    qvdns_port *port;
    // Requests from this client not answered yet: they forget the client
    // when it goes, so a late reply never reaches a freed stream.
    port_request *requests;
    // Set while the client's read loop runs: a removal asked meanwhile
    // (a failed reply, the port's close) waits for the loop to end,
    // which still uses the connection.
    uint8_t reading;
    uint8_t remove_pending;
};

struct qvdns_port {
    qvutil_socket_t socket;  // UDP; -1 for TCP
    int32_t refcnt;          // the port's own, +1 per unanswered request and per TCP client
    uint8_t send_blocked;
    uint8_t close_pending;
    qvdns_request_cb user_callback;
    void *user_data;
    ::event event;                 // UDP: read, and write while replies wait
    port_request *pending_replies; // ring, oldest first
    event_base *base;
    qvconnlistener *listener;  // TCP; owned
    port_tcp_client *clients;  // newest first
    int32_t client_count;
    int32_t client_max;
    timeval idle_limit;
    void *lock;
    udp_batch *batch;  // UDP: datagrams read and replies sent a batch at a time
    // Where replies are written before they are cut to size, made at the
    // first reply: a large block allocated and freed for every reply
    // costs the allocator more than the rest of the reply.
    uint8_t *format_buf;
};

struct reply_record {
    reply_record *next;
    char *name;
    uint16_t type;
    uint16_t dns_class;
    uint32_t ttl;
    uint8_t is_name;
    uint16_t datalen;  // 0xFFFF when is_name
    char *data;
};

struct port_request {
    port_request *next_pending;
    port_request *prev_pending;
    uint16_t trans_id;
    qvdns_port *port;
    port_tcp_client *client;
    // Position in the client's list of unanswered requests.
    port_request *next_of_client;
    port_request **prev_of_client;
    sockaddr_storage addr;
    socklen_t addrlen;
    uint16_t max_udp_reply_size;
    uint32_t n_answer;
    uint32_t n_authority;
    uint32_t n_additional;
    reply_record *answer;
    reply_record *authority;
    reply_record *additional;
    uint8_t *response;
    size_t response_len;
    qvdns_server_request pub;
};

// The whole request around the public part handed to the program.
inline port_request *port_request_of(qvdns_server_request *req)
{
    return reinterpret_cast<port_request *>(reinterpret_cast<char *>(req) -
                                            offsetof(port_request, pub));
}

inline bool port_is_tcp(const qvdns_port *port)
{
    return port->listener != nullptr;
}

// ---- Reading queries (server_message.cpp) ----------------------------------

// Turns one received message into a request for the program, or answers
// it with RCODE 4 when its opcode is not a query, or drops it. The port's
// lock is held; the port must be kept alive by the caller meanwhile.
void request_parse(const uint8_t *packet, size_t length, qvdns_port *port, const sockaddr *addr,
                   socklen_t addrlen, port_tcp_client *client);

// ---- Requests (server_message.cpp) -------------------------------------------

// Appends one record; the port's lock is held. 0 or -1.
int request_append_record_nolock_(port_request *req, int section, const char *name, int type,
                                  int dns_class, int ttl, int datalen, int is_name,
                                  const char *data);
// Frees the records appended and not yet formatted.
void server_request_records_free(port_request *req);
// Frees the questions and their array.
void server_request_questions_free(port_request *req);
// Builds the reply; the port's lock is held. As
// qvdns_server_request_format_response.
int server_request_format_nolock_(port_request *req, int error);

// ---- The port (server.cpp) ------------------------------------------------------

// Gives a request to the port: one reference, and a place in its client's
// list. The port's lock is held.
void server_request_attach(port_request *req);
// Formats and sends or queues the reply; the port's lock is held. As
// qvdns_server_request_send_reply.
int server_request_send_reply_nolock_(port_request *req, int error);
// Releases a request; the port's lock is held. true when the port lost
// its last reference: the caller frees it once the lock is released.
bool server_request_release_nolock_(port_request *req);

#endif
