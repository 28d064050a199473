// The DNS wire format shared by the resolver and the server ports: name
// packing and unpacking, the compression table of a reply being written,
// query building, the parsing core of replies, the 2-byte length framing
// of DNS over TCP, and the resolver's single message path; and the
// resolver base with its nameservers, search list and hosts entries, its
// requests with their transport, and its lookups.
#ifndef CORVANE_DNS_DNS_INTERNAL_H_
#define CORVANE_DNS_DNS_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "core/event-internal.h"
#include "core/log-internal.h"
#include "core/thread-internal.h"
#include "corvane/bufferevent.h"
#include "corvane/dns.h"

// Record types and the one class this code writes and requires.
inline constexpr uint16_t TYPE_A = 1;
inline constexpr uint16_t TYPE_CNAME = 5;
inline constexpr uint16_t TYPE_SOA = 6;
inline constexpr uint16_t TYPE_PTR = 12;
inline constexpr uint16_t TYPE_AAAA = 28;
inline constexpr uint16_t TYPE_OPT = 41;
inline constexpr uint16_t CLASS_INET = 1;

// Header flag bits.
inline constexpr uint16_t DNS_FLAG_QR = 0x8000;
inline constexpr uint16_t DNS_FLAG_TC = 0x0200;
inline constexpr uint16_t DNS_FLAG_RD = 0x0100;
// The bits of a reply's flags that decide its outcome: TC and the RCODE.
inline constexpr uint16_t DNS_REPLY_OUTCOME_BITS = 0x020F;

inline constexpr size_t DNS_HEADER_LEN = 12;
// The longest name on the wire, length bytes and root label included.
inline constexpr size_t DNS_NAME_WIRE_MAX = 255;
// Room for the longest name as text with its NUL, as the parsers size it.
inline constexpr size_t DNS_NAME_TEXT_BUF = 256;
// The UDP payload size of plain DNS; above it queries carry an OPT record.
inline constexpr uint16_t DNS_UDP_SIZE_DEFAULT = 512;

// Bounds-checked reading of a message: every read either succeeds whole or
// fails and leaves pos where it was.
struct dns_cursor {
    const uint8_t *data;
    size_t len;
    size_t pos;

    size_t left() const { return len - pos; }
    bool skip(size_t n)
    {
        if (n > left())
            return false;
        pos += n;
        return true;
    }
    bool u8(uint8_t *v)
    {
        if (left() < 1)
            return false;
        *v = data[pos++];
        return true;
    }
    bool u16(uint16_t *v)
    {
        if (left() < 2)
            return false;
        *v = static_cast<uint16_t>(data[pos] << 8 | data[pos + 1]);
        pos += 2;
        return true;
    }
    bool u32(uint32_t *v)
    {
        if (left() < 4)
            return false;
        const uint8_t *p = data + pos;
        *v = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
             static_cast<uint32_t>(p[2]) << 8 | p[3];
        pos += 4;
        return true;
    }
    // The next n bytes, or none when fewer are left.
    const uint8_t *bytes(size_t n)
    {
        const uint8_t *p = data + pos;
        return skip(n) ? p : nullptr;
    }
};

// Bounds-checked writing of a message, the mirror of dns_cursor.
struct dns_writer {
    uint8_t *data;
    size_t len;
    size_t pos;

    size_t left() const { return len - pos; }
    bool u8(uint8_t v)
    {
        if (left() < 1)
            return false;
        data[pos++] = v;
        return true;
    }
    bool u16(uint16_t v) { return left() >= 2 && u8(static_cast<uint8_t>(v >> 8)) && u8(v & 0xff); }
    bool u32(uint32_t v) { return left() >= 4 && u16(static_cast<uint16_t>(v >> 16)) && u16(v & 0xffff); }
    bool bytes(const void *src, size_t n)
    {
        if (n > left())
            return false;
        if (n)
            memcpy(data + pos, src, n);
        pos += n;
        return true;
    }
};

// ---- The resolver base ------------------------------------------------

struct dns_request;
struct parsed_reply;
struct reply_callback_job;
struct qvdns_lookup;
struct tcp_conn;

// Room for any socket address the resolver stores.
inline constexpr size_t DNS_SOCKADDR_MAX = 128;

struct nameserver {
    qvutil_socket_t socket;   // own UDP socket, non-blocking, close-on-exec
    tcp_conn *connection;     // DNS over TCP, made on demand, or none
    sockaddr_storage address; // with port
    uint32_t addrlen;
    int32_t probe_failures;   // 1 once marked down, grows with each failed probe
    int32_t timeouts_in_row;
    event io_event;           // persistent read event on socket
    nameserver *next, *prev;  // ring links
    event probe_timer;
    qvdns_lookup *probe_lookup;
    uint8_t up;
    uint8_t send_blocked;
    uint8_t want_write;
    qvdns_base *base;
    int32_t requests_inflight;
};

// One search domain: len bytes of text without leading dots or a NUL.
struct search_postfix {
    int32_t len;
    search_postfix *next;
    char domain[];
};

// Shared by the base and by every lookup searching through it.
struct search_list {
    int32_t refcount;
    int32_t ndots;
    int32_t num_domains;
    search_postfix *head;
};

// One name of a hosts line; the name is stored after the record.
struct hosts_record {
    hosts_record *next, *prev;
    union {
        sockaddr sa;
        sockaddr_in6 sin6;  // the largest address a hosts line can give
    } addr;
    int32_t addrlen;
    char hostname[];
};

struct gai_async_request;

struct qvdns_base {
    dns_request **inflight_buckets;
    dns_request *req_waiting_head;
    nameserver *server_ring;
    // Pending asynchronous getaddrinfo requests, detached when the base goes.
    gai_async_request *gai_requests;
    int32_t inflight_bucket_count;
    event_base *loop;
    int32_t global_good_nameservers;
    int32_t inflight_count;
    int32_t waiting_count;
    int32_t inflight_max;
    timeval send_timeout;
    int32_t reissue_max;
    int32_t attempts_max;
    int32_t server_timeouts_max;
    int32_t case_randomize;  // random letter case in query names
    uint16_t udp_size_max;   // above DNS_UDP_SIZE_DEFAULT queries carry an OPT record
    timeval probe_first_delay;
    uint16_t query_tcp_flags;
    timeval tcp_idle_limit;
    sockaddr_storage bind_addr;
    uint32_t bind_addr_len;  // 0: outgoing sockets are not bound
    timeval family_skew_wait;
    int32_t so_rcvbuf, so_sndbuf;  // 0: the system's default
    search_list *search;
    hosts_record *hosts_head, *hosts_tail;
    void *lock;
    uint32_t idle_suspend;
    int32_t probe_delay_max;  // seconds
    int32_t probe_backoff;
};

// The loop the base's events run on: its own, or the one event_init made.
inline event_base *qvdns_base_loop(const qvdns_base *base)
{
    return base->loop ? base->loop : current_global_base;
}

// Fatal when lock debugging sees the base's lock not held.
#define QVDNS_ASSERT_LOCKED(base) \
    QVTHREAD_ASSERT_LOCKED((base)->lock, "qvthread_is_debug_lock_held_((base)->lock)")

// Lock held on entry: frees everything and the lock with it.
void qvdns_base_destroy_locked(qvdns_base *base, int fail_requests);
// Lock held: the worker of adding a nameserver, with its result codes.
int qvdns_nameserver_add_impl_(qvdns_base *base, const sockaddr *address, uint32_t length);
// Lock held: sets the in-flight limit (at least 1) and rebuilds the bucket
// array for it. 0, or -1 with nothing changed when memory runs out.
int qvdns_base_set_max_requests_inflight(qvdns_base *base, int n);
// Port in host order of an AF_INET or AF_INET6 address, else 0.
int sockaddr_port_get(const sockaddr *sa);
// Stores the port for AF_INET and AF_INET6; other families are ignored.
void sockaddr_port_set(sockaddr *sa, int port);

// ---- Configuration, lock held ---------------------------------------------

int qvdns_base_set_option_impl(qvdns_base *base, const char *option, const char *val, int classes);
int resolv_conf_load_impl(qvdns_base *base, int classes, const char *path);
void qvdns_resolv_set_defaults(qvdns_base *base, int classes);
int qvdns_base_load_hosts_impl(qvdns_base *base, const char *path);
// A new list (refcount 1, ndots 1, no domains), or none.
search_list *search_list_create();
// Drops one reference; the list and its domains go at zero.
void search_list_release(search_list *list);
// The next entry after prev (from the start when none) named name, ASCII
// case ignored, or none.
hosts_record *hosts_record_next(qvdns_base *base, const char *name, hosts_record *prev);
// A new copy of the default hosts path, or none.
char *default_hosts_path();

// ---- Requests and transport, lock held unless marked ----------------------

// The id of a request made while no in-flight slot was free.
inline constexpr uint16_t TRANS_ID_NONE = 0xffff;
// The id of a request parked because its nameservers were removed.
inline constexpr uint16_t TRANS_ID_PARKED = 0;

// One outstanding query, allocated in one block with room for its query,
// which follows the record.
struct dns_request {
    uint8_t *query;       // the wire query, normally right after the record
    uint16_t alloc_size;  // record plus query room; a clone copies this much
    uint8_t type;         // TYPE_A, TYPE_PTR or TYPE_AAAA
    uint32_t query_len;
    int32_t reissue_count;  // moves to another server after a refusal
    uint32_t tx_count;      // transmissions so far
    void *user_arg;
    qvdns_lookup_cb user_cb;
    nameserver *ns;               // none while the request waits
    dns_request *next, *prev;     // ring links: an in-flight bucket or the waiting queue
    event timeout_event;          // request_timeout_cb
    uint16_t trans_id;            // TRANS_ID_NONE or TRANS_ID_PARKED while waiting
    unsigned query_inline : 1;    // query lives inside the block
    unsigned needs_send : 1;      // a transmission is due
    unsigned report_cname : 1;    // QVDNS_QUERY_REPORT_CNAME
    char **canon_name_out;        // receives the first CNAME target, or none
    qvdns_base *base;
    qvdns_lookup *handle;         // the lookup this request works for
};

// The caller's handle of one lookup, zero-filled at creation.
struct qvdns_lookup {
    dns_request *current_req;  // its handle points back here
    qvdns_base *base;
    int32_t pending_cb;        // a result is scheduled; the job then owns the handle
    int32_t search_index;      // -1: the name as given was tried first
    search_list *search_ref;   // one reference held while searching
    char *search_origname;     // own copy of the name, while searching
    int32_t search_flags;      // lookup flags, kept for later candidates
    uint16_t transport_flags;  // QVDNS_QUERY_TCP, QVDNS_QUERY_IGNORE_TC
    // The job its result will be delivered by, made with the lookup so that
    // a started lookup can always call back; none once it is scheduled (and
    // for lookups made elsewhere, whose job is made when the result is).
    reply_callback_job *result_job;
};

// A zero-filled lookup with the transport flags of the base and of flags,
// and its result's job; none without memory.
qvdns_lookup *lookup_new(qvdns_base *base, int flags);
// Frees a lookup whose result is not scheduled, with its unused job.
void lookup_free(qvdns_lookup *handle);

// Builds a request of type for name without submitting it; with a handle,
// the handle's current_req and base are set to it. None for a name of 256
// bytes or more, a name the query cannot hold, or no memory.
dns_request *request_new(qvdns_base *base, qvdns_lookup *handle, int type, const char *name,
                         int flags, qvdns_lookup_cb callback, void *user_ptr);
// Into flight (and transmitted) when it has a server, else to the waiting
// queue.
void request_submit(dns_request *req);
// Ring operations on an in-flight bucket or the waiting queue; new entries
// go at the tail.
void qvdns_request_insert(dns_request *req, dns_request **head);
void qvdns_request_remove(dns_request *req, dns_request **head);
// A fresh id no in-flight request uses, never TRANS_ID_NONE.
uint16_t transaction_id_pick(qvdns_base *base);
// Sets trans_id and writes it into the query.
void request_id_store(dns_request *req, uint16_t trans_id);
// The in-flight request with this id, or none; waiting ones are never found.
dns_request *request_find_from_trans_id(qvdns_base *base, uint16_t trans_id);
// Moves waiting requests into flight while slots and servers allow.
void qvdns_requests_pump_waiting_queue(qvdns_base *base);
// Round robin over the ring, preferring servers that are up; none without
// any server.
nameserver *nameserver_pick(qvdns_base *base);
// Reassigns req, moving one unit of requests_inflight with it.
void request_swap_ns(dns_request *req, nameserver *ns);
// Moves req to the next server: 0 moved (due for sending), 1 not moved.
int request_reissue(dns_request *req);
// 0 sent, 1 not sent now (blocked, no server, or failed and left to its timer).
int qvdns_request_transmit(dns_request *req);
// Transmits every due request: whether any was due.
int qvdns_transmit(qvdns_base *base);
// 0 sent, 1 would block, 2 failed.
int qvdns_request_transmit_to(dns_request *req, nameserver *server);
int qvdns_request_transmit_through_tcp(dns_request *req, nameserver *server);
// 0 a connection is present or connecting, 1 set-up failed, 2 no memory.
int qvdns_tcp_connect_if_disconnected(nameserver *server);
// Stream callbacks of a server's TCP connection (argument: the server);
// they take the lock.
void client_tcp_read_packet_cb(bufferevent *bev, void *arg);
void client_tcp_event_cb(bufferevent *bev, short events, void *arg);
// The server's socket event (argument: the server); takes the lock.
void nameserver_io_cb(qvutil_socket_t fd, short events, void *arg);
void nameserver_read(nameserver *ns);
// Asks for write readiness on the server's socket, or stops asking.
void nameserver_write_waiting(nameserver *ns, char waiting);
// The request's timer (argument: the request); takes the lock.
void request_timeout_cb(qvutil_socket_t fd, short events, void *arg);
// The timeout handling of a request: retransmits it, or gives it up once
// its attempts are spent.
void request_timed_out(dns_request *req);
// Sends again every TCP request of the server, or gives up on it.
void nameserver_tcp_retransmit_all(nameserver *server);
// A copy of req with its own id, timer and server choice; none without memory.
dns_request *request_clone(qvdns_base *base, dns_request *req);
// Frees a request that was never submitted; its lookup forgets it.
void request_discard(dns_request *req);
// Finishes the lookup's current request, keeping the lookup, and submits
// next in its place.
void lookup_request_replace(qvdns_lookup *handle, dns_request *next);
// request_finished from the ring the request is linked into now.
void request_finish_in_place(dns_request *req, int free_handle);
// Finishes every request without sending any waiting one; with
// fail_requests their lookups get QVDNS_E_SHUTDOWN.
void requests_fail_all(qvdns_base *base, int fail_requests);
// Returns every in-flight request to the front of the waiting queue.
void requests_park_all(qvdns_base *base);
// Moves every request of the old buckets into the base's current ones.
void requests_rehash(qvdns_base *base, dns_request **old_buckets, int old_count);
// Continues the lookup over TCP with a clone of its request: 0, or 1 when
// no clone could be made (the old request stays in flight).
int client_retransmit_through_tcp(qvdns_lookup *handle);
// Handles one reply that arrived from server (over UDP or its TCP
// connection): 0 parsed and handed on, -1 dropped or unparsed.
int reply_parse(qvdns_base *base, nameserver *from, const uint8_t *packet, size_t length);

// ---- Lookups and results, lock held ------------------------------------

// Starts a search for name on handle (A or AAAA only): the request now
// current, or none.
dns_request *search_request_new(qvdns_base *base, qvdns_lookup *handle, int type,
                                const char *name, int flags, qvdns_lookup_cb user_callback,
                                void *user_arg);
// 0 when the next candidate was started, 1 when none is left.
int search_try_next(qvdns_lookup *handle);
// name joined with the index-th domain of list, or none for an empty name.
char *search_make_new(const search_list *list, int n, const char *base_name);
int name_dot_count(const char *s);
// Drops the lookup's list reference and its copy of the name.
void search_request_finished(qvdns_lookup *handle);
// Decides what a reply (or its absence) means for req.
void reply_handle(dns_request *req, uint16_t flags, uint32_t ttl, parsed_reply *reply);
// Schedules the lookup's result on the loop; with a reply, takes over its
// data and cname.
void reply_schedule_callback(dns_request *req, uint32_t ttl, uint32_t err, parsed_reply *reply);
// Unlinks req from ring (none: not linked), frees it and pumps the waiting
// queue; with free_lookup the lookup is released too (unless its result is
// pending).
void request_finished(dns_request *req, dns_request **head, int free_handle);

// ---- Nameserver failure, recovery and probes, lock held ---------------------

// Marks the server down with the reason; nothing when it is down already.
void nameserver_failed(nameserver *ns, const char *msg, int err);
// Marks the server up; nothing when it is up already.
void nameserver_up(nameserver *ns);
// The probe timer of a server that is down (argument: the server).
void nameserver_probe_timer_cb(qvutil_socket_t fd, short events, void *arg);

// ---- Messages to the log ----------------------------------------------

// Every resolver and server message goes through here: to the hook of
// qvdns_log_hook_set when one is installed (cut at 511 bytes), else to the
// core log. Severities are QV_LOG_DEBUG, QV_LOG_MSG and QV_LOG_WARN.
void qvdns_log_msg(int severity, const char *fmt, ...) QV_CHECK_FMT(2, 3);

// ---- Name compression table -------------------------------------------

inline constexpr int LABEL_TABLE_SIZE = 128;

struct label_table_entry {
    char *suffix;    // own copy of a name text from some label to its end
    int64_t offset;  // where that suffix was written in the message
};

// Plain value owned by whoever formats a message.
struct label_table {
    int32_t count;
    label_table_entry entries[LABEL_TABLE_SIZE];
};

// count = 0 without freeing: for a fresh table before its first use.
void label_table_reset(label_table *table);
// The offset recorded for exactly this text (byte-wise, case-sensitive,
// first match in insertion order), or -1.
int64_t label_table_lookup(const label_table *table, const char *text, size_t len);
// 0, or -1 when the table is full or the copy fails (nothing stored then).
int label_table_insert(label_table *table, const char *text, size_t len, int64_t offset);
// Frees every suffix copy; count = 0.
void label_table_clear(label_table *table);

// ---- Names --------------------------------------------------------------

// Writes name (len bytes, dot-separated, an optional single final dot; ""
// and "." are the root) at offset into buf as labels, with compression
// pointers when a table is given. The new offset, -1 for a label over 63
// bytes or an empty label, -2 for a name over the 255-byte wire limit or
// when buf runs out.
int64_t dns_name_pack(uint8_t *buf, size_t buf_len, int64_t offset, const char *name, size_t len,
                      label_table *table);
// Reads the name at *offset of packet into out (NUL-terminated, labels
// joined by dots, no final dot, root as ""), following compression
// pointers, which must point before the labels that hold them. On 0,
// *offset is past the name's own bytes. -1 on any malformed or oversized
// name or when out is too small; out is undefined then.
int dns_name_unpack(const uint8_t *packet, size_t len, size_t *offset, char *out, size_t out_size);

// ---- Queries ------------------------------------------------------------

// Room to reserve for the query of a name of name_len bytes.
size_t query_max_len(const qvdns_base *base, size_t name_len);
// Writes one query (RD set, one question, an OPT record when the base's
// udp_size_max is above 512) into buf. Bytes written; -1 when a fixed
// field does not fit, else the negative result of dns_name_pack.
int32_t query_build(const qvdns_base *base, const char *name, size_t name_len, uint16_t trans_id,
                    uint16_t type, uint16_t qclass, uint8_t *buf, size_t buf_len);

// ---- Replies ------------------------------------------------------------

struct dns_header {
    uint16_t id;
    uint16_t flags;
    uint16_t qdcount;
    uint16_t ancount;
    uint16_t nscount;
    uint16_t arcount;
};

// 0 with the header of packet, -1 when the packet is shorter than one.
int dns_header_read(const uint8_t *packet, size_t len, dns_header *out);

// What a reply brings for the request it answers.
struct parsed_reply {
    uint32_t type;        // the request's type: TYPE_A, TYPE_PTR or TYPE_AAAA
    unsigned has_answer : 1;
    uint32_t addr_count;  // addresses in data (A or AAAA)
    uint8_t *data;        // addresses as received, or the PTR name as text
    char *cname;          // CNAME target when the request reports it, or none
};

// What the parsing core needs of the request a reply answers.
struct reply_request {
    uint16_t type;            // TYPE_A, TYPE_PTR or TYPE_AAAA
    const uint8_t *query;     // the query as sent
    size_t query_len;
    bool case_randomize;      // the question must echo the sent letter case
    bool report_cname;        // keep the CNAME target in the parsed reply
    char **canon_name_out;    // receives the first CNAME target, or none
};

// Parses the questions, answers and authority of a reply to req into out
// and *ttl (the smallest TTL of the records used, 0 without any). 0 with
// out filled (the caller owns data and cname), or -1 when the reply is
// unparsed (out holds nothing then).
int reply_parse_records(const reply_request *req, const uint8_t *packet, size_t len,
                        parsed_reply *out, uint32_t *ttl);
// Whether one of the reply's questions is the question of the query as
// sent: name (exact letter case with case_randomize), type and class.
bool reply_question_matches(const reply_request *req, const uint8_t *packet, size_t len);
// Frees data and cname of a parsed reply and forgets them.
void parsed_reply_release(parsed_reply *reply);

// ---- DNS over TCP ---------------------------------------------------------

enum : int32_t { TS_DISCONNECTED = 0, TS_CONNECTING = 1, TS_CONNECTED = 2 };

struct tcp_conn {
    bufferevent *bev;    // the stream, owned, or none
    int32_t state;       // TS_*
    uint16_t frame_len;  // length of the awaited message, 0 before its prefix
};

// bev = stream, TS_DISCONNECTED, no frame.
void tcp_conn_setup(tcp_conn *conn, bufferevent *bev);
// A new record set up with bev; none when bev is none or allocation fails.
tcp_conn *tcp_conn_wrap(bufferevent *bev);
// Back to TS_DISCONNECTED; frees the stream. Nothing for none.
void tcp_conn_close(tcp_conn *conn);
// tcp_conn_close, then frees the record. Nothing for none.
void tcp_conn_free(tcp_conn *conn);

// Takes the next framed message out of the stream's input. 0 with *msg
// (the caller frees it with event_mm_free_) and *len, or 0 with *msg none
// when more bytes are needed; 1 on a zero length prefix, allocation failure
// or short read. conn must be TS_CONNECTED.
int tcp_read_message(tcp_conn *conn, uint8_t **msg, size_t *len);

// Handles one framed message; the reading loop frees it afterwards. It
// must not free the connection.
typedef void (*tcp_message_cb)(uint8_t *msg, size_t len, void *arg);

// The reading loop of a read callback: hands every complete message to
// process, then waits for the next one with the read low watermark at the
// awaited length (2 for a prefix) and readcb and eventcb (with cbarg)
// installed again. 0, or 1 on a framing error: the caller drops the
// connection.
int tcp_read_messages(tcp_conn *conn, tcp_message_cb process, void *process_arg,
                      bufferevent_data_cb readcb, bufferevent_event_cb eventcb, void *cbarg);

// Stops the skew timers of the base's pending getaddrinfo requests and
// detaches them, so nothing of theirs reaches the freed base; without
// fail_requests, whose lookups then never call back, frees them too. Lock
// held.
void gai_requests_detach(qvdns_base *base, int fail_requests);

#endif
