// DNS server ports: reading a received query into a request, the records
// the program appends to it, and writing the reply.
#include <cstring>
#include <initializer_list>

#include "core/mm-internal.h"
#include "core/thread-internal.h"
#include "server-internal.h"

namespace {

constexpr uint16_t DNS_FLAG_OPCODE = 0x7800;
constexpr uint16_t DNS_FLAG_CD = 0x0010;
// The request keeps only these of the query's flags.
constexpr uint16_t QUERY_FLAGS_KEPT = DNS_FLAG_RD | DNS_FLAG_CD;
constexpr uint16_t DNS_FLAGS_AA_RA = 0x0480;
constexpr int DNS_RCODE_MAX = 15;
constexpr int DNS_RCODE_NOTIMPL = 4;
// The smallest question: the root name, QTYPE and QCLASS.
constexpr size_t DNS_QUESTION_MIN = 5;
// Owner of the OPT record written back to a query that carried one.
constexpr uint16_t REPLY_OPT_CLASS = 512;
// One reply is written here before it is cut to size: the most a DNS
// message can be over TCP, and then some.
constexpr size_t REPLY_BUF_LEN = 65536;
constexpr size_t TCP_MESSAGE_MAX = 0xFFFF;
constexpr size_t IPV4_LEN = 4;
constexpr size_t IPV6_LEN = 16;

// ---- Reading --------------------------------------------------------------------

// Names of a received message, read at the cursor.
bool read_name(dns_cursor &c, char *out, size_t out_size)
{
    return dns_name_unpack(c.data, c.len, &c.pos, out, out_size) == 0;
}

bool read_question(dns_cursor &c, port_request *req)
{
    char name[DNS_NAME_TEXT_BUF];
    uint16_t type, qclass;
    if (!read_name(c, name, sizeof(name)) || !c.u16(&type) || !c.u16(&qclass))
        return false;
    size_t name_len = strlen(name);
    auto *q = static_cast<qvdns_question *>(
        event_mm_malloc_(offsetof(qvdns_question, name) + name_len + 1));
    if (!q)
        return false;
    q->type = type;
    q->dns_question_class = qclass;
    memcpy(q->name, name, name_len + 1);
    req->pub.questions[req->pub.nquestions++] = q;
    return true;
}

// The array is sized by what the message can hold, not by QDCOUNT alone:
// a 12-byte query claiming 65535 questions must not cost half a megabyte.
bool read_questions(dns_cursor &c, port_request *req, uint16_t qdcount)
{
    if (qdcount == 0 || qdcount > c.left() / DNS_QUESTION_MIN)
        return false;
    req->pub.questions = mm_calloc_array<qvdns_question *>(qdcount);
    if (!req->pub.questions)
        return false;
    for (uint16_t i = 0; i < qdcount; ++i)
        if (!read_question(c, req))
            return false;
    return true;
}

// Owner name, TYPE, CLASS, TTL and RDLENGTH of one record; RDATA is
// skipped. RDATA running past the end is not an error by itself: the
// next field read fails instead, and nothing reads behind the last one.
bool read_record_head(dns_cursor &c, uint16_t *type, uint16_t *rclass)
{
    char name[DNS_NAME_TEXT_BUF];
    uint32_t ttl;
    uint16_t rdlength;
    if (!read_name(c, name, sizeof(name)) || !c.u16(type) || !c.u16(rclass) || !c.u32(&ttl) ||
        !c.u16(&rdlength))
        return false;
    if (!c.skip(rdlength))
        c.pos = c.len;
    return true;
}

bool skip_records(dns_cursor &c, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        uint16_t type, rclass;
        if (!read_record_head(c, &type, &rclass))
            return false;
    }
    return true;
}

// The first OPT record sets the UDP reply size and gets one back.
bool read_additional(dns_cursor &c, port_request *req, uint16_t arcount)
{
    req->max_udp_reply_size = DNS_UDP_SIZE_DEFAULT;
    for (uint16_t i = 0; i < arcount; ++i) {
        uint16_t type, rclass;
        if (!read_record_head(c, &type, &rclass))
            return false;
        if (type != TYPE_OPT)
            continue;
        if (rclass > DNS_UDP_SIZE_DEFAULT)
            req->max_udp_reply_size = rclass;
        return request_append_record_nolock_(req, QVDNS_ADDITIONAL_SECTION, "", TYPE_OPT,
                                             REPLY_OPT_CLASS, 0, 0, 0, nullptr) == 0;
    }
    return true;
}

bool read_request_body(const uint8_t *packet, size_t length, const dns_header &h,
                       port_request *req)
{
    dns_cursor c = {packet, length, DNS_HEADER_LEN};
    return read_questions(c, req, h.qdcount) &&
           skip_records(c, static_cast<unsigned>(h.ancount) + h.nscount) &&
           read_additional(c, req, h.arcount);
}

void request_free_unattached(port_request *req)
{
    server_request_questions_free(req);
    server_request_records_free(req);
    event_mm_free_(req);
}

// Opcodes other than a standard query are not implemented; the program
// never sees them.
void answer_not_implemented(port_request *req)
{
    if (server_request_send_reply_nolock_(req, DNS_RCODE_NOTIMPL) < 0)
        server_request_release_nolock_(req);
}

// ---- Records ----------------------------------------------------------------------

void reply_records_free(reply_record *rec)
{
    while (rec) {
        reply_record *next = rec->next;
        event_mm_free_(rec);
        rec = next;
    }
}

// How many bytes a record's data takes: name text with its NUL, datalen
// bytes, or none at all; -1 when it cannot be written. A length that
// RDLENGTH cannot carry, or one with nothing behind it, is refused here
// rather than found when the reply is written.
int64_t reply_data_size(int datalen, int is_name, const char *data)
{
    if (!data)
        return datalen == 0 && !is_name ? 0 : -1;
    if (is_name)
        return static_cast<int64_t>(strlen(data)) + 1;
    if (datalen <= 0 || datalen > 0xFFFF)
        return -1;
    return datalen;
}

// One block holds the record and its own copies of the name and data:
// a reply costs an allocation per record, not three.
reply_record *reply_record_new(const char *name, int type, int dns_class, int ttl, int datalen,
                               int is_name, const char *data)
{
    int64_t data_size = reply_data_size(datalen, is_name, data);
    if (!name || data_size < 0)
        return nullptr;
    size_t name_size = strlen(name) + 1;
    auto *rec = static_cast<reply_record *>(
        event_mm_malloc_(sizeof(reply_record) + name_size + static_cast<size_t>(data_size)));
    if (!rec)
        return nullptr;
    *rec = {};
    rec->type = static_cast<uint16_t>(type);
    rec->dns_class = static_cast<uint16_t>(dns_class);
    rec->ttl = static_cast<uint32_t>(ttl);
    rec->name = reinterpret_cast<char *>(rec + 1);
    memcpy(rec->name, name, name_size);
    if (data) {
        rec->data = rec->name + name_size;
        memcpy(rec->data, data, static_cast<size_t>(data_size));
        rec->is_name = is_name ? 1 : 0;
        rec->datalen = is_name ? 0xFFFF : static_cast<uint16_t>(datalen);
    }
    return rec;
}

// Links a chain of count records at the end of a section, or frees it
// when the request takes no more records.
int request_append_chain_nolock(port_request *req, int section, reply_record *chain,
                                uint32_t count)
{
    reply_record **list;
    uint32_t *n;
    switch (section) {
    case QVDNS_ANSWER_SECTION:
        list = &req->answer;
        n = &req->n_answer;
        break;
    case QVDNS_AUTHORITY_SECTION:
        list = &req->authority;
        n = &req->n_authority;
        break;
    case QVDNS_ADDITIONAL_SECTION:
        list = &req->additional;
        n = &req->n_additional;
        break;
    default:
        reply_records_free(chain);
        return -1;
    }
    if (req->response) {
        reply_records_free(chain);
        return -1;
    }
    while (*list)
        list = &(*list)->next;
    *list = chain;
    *n += count;
    return 0;
}

// count answer records of one address each: an A record's data is exactly
// 4 bytes (AAAA: 16), and clients reject a longer one as malformed.
int append_addresses(qvdns_server_request *pub, const char *name, int type, size_t addr_len,
                     int count, const void *addrs, int ttl)
{
    if (count < 0 || (count > 0 && !addrs))
        return -1;
    reply_record *chain = nullptr;
    reply_record **tail = &chain;
    const char *addr = static_cast<const char *>(addrs);
    for (int i = 0; i < count; ++i) {
        *tail = reply_record_new(name, type, CLASS_INET, ttl, static_cast<int>(addr_len), 0,
                                 addr + static_cast<size_t>(i) * addr_len);
        if (!*tail) {
            reply_records_free(chain);
            return -1;
        }
        tail = &(*tail)->next;
    }
    port_request *req = port_request_of(pub);
    qv::LockGuard guard(req->port->lock);
    return request_append_chain_nolock(req, QVDNS_ANSWER_SECTION, chain,
                                       static_cast<uint32_t>(count));
}

// ---- Writing --------------------------------------------------------------------

// Writes one reply into the port's formatting buffer. Once something
// does not fit the writer stays full and writes nothing more.
struct reply_writer {
    dns_writer out;
    bool full;
    label_table table;

    void u16(uint16_t v) { full = full || !out.u16(v); }
    void u32(uint32_t v) { full = full || !out.u32(v); }
    void bytes(const void *p, size_t n) { full = full || !out.bytes(p, n); }
    // 0 when written or the buffer is full; the packer's negative result
    // when the name itself cannot be written anywhere.
    int64_t name(const char *text)
    {
        if (full)
            return 0;
        size_t len = strlen(text);
        int64_t end = dns_name_pack(out.data, out.len, static_cast<int64_t>(out.pos), text, len,
                                    &table);
        if (end >= 0) {
            out.pos = static_cast<size_t>(end);
            return 0;
        }
        uint8_t alone[DNS_NAME_WIRE_MAX + 2];
        int64_t bad = dns_name_pack(alone, sizeof(alone), 0, text, len, nullptr);
        if (bad < 0)
            return bad;
        full = true;
        return 0;
    }
};

void write_header(reply_writer &w, const port_request *req, int error)
{
    w.u16(req->trans_id);
    w.u16(static_cast<uint16_t>(DNS_FLAG_QR | req->pub.flags | error));
    w.u16(static_cast<uint16_t>(req->pub.nquestions));
    w.u16(static_cast<uint16_t>(req->n_answer));
    w.u16(static_cast<uint16_t>(req->n_authority));
    w.u16(static_cast<uint16_t>(req->n_additional));
}

int64_t write_questions(reply_writer &w, const port_request *req)
{
    for (int i = 0; i < req->pub.nquestions; ++i) {
        const qvdns_question *q = req->pub.questions[i];
        if (int64_t r = w.name(q->name); r < 0)
            return r;
        w.u16(static_cast<uint16_t>(q->type));
        w.u16(static_cast<uint16_t>(q->dns_question_class));
    }
    return 0;
}

int64_t write_record(reply_writer &w, const reply_record *rec)
{
    if (int64_t r = w.name(rec->name); r < 0)
        return r;
    w.u16(rec->type);
    w.u16(rec->dns_class);
    w.u32(rec->ttl);
    if (!rec->is_name) {
        w.u16(rec->datalen);
        if (rec->datalen)
            w.bytes(rec->data, rec->datalen);
        return 0;
    }
    size_t rdlength_at = w.out.pos;
    w.u16(0);
    if (int64_t r = w.name(rec->data); r < 0)
        return r;
    if (!w.full) {
        size_t packed = w.out.pos - rdlength_at - 2;
        w.out.data[rdlength_at] = static_cast<uint8_t>(packed >> 8);
        w.out.data[rdlength_at + 1] = static_cast<uint8_t>(packed);
    }
    return 0;
}

int64_t write_records(reply_writer &w, const port_request *req)
{
    for (const reply_record *list : {req->answer, req->authority, req->additional})
        for (const reply_record *rec = list; rec; rec = rec->next)
            if (int64_t r = write_record(w, rec); r < 0)
                return r;
    return 0;
}

// The length the reply is sent with, with TC set when it is cut; 0 when a
// TCP reply is too long to be framed.
size_t reply_final_length(reply_writer &w, const port_request *req)
{
    size_t len = w.out.pos;
    size_t max = req->max_udp_reply_size;
    bool tcp = port_is_tcp(req->port);
    if (w.full || (!tcp && len > max)) {
        len = len < max ? len : max;
        w.out.data[2] |= DNS_FLAG_TC >> 8;
    } else if (tcp && len > TCP_MESSAGE_MAX) {
        return 0;
    }
    return len;
}

}  // namespace

// ---- Writing the reply ----------------------------------------------------------------

int server_request_format_nolock_(port_request *req, int error)
{
    if (error < 0 || error > DNS_RCODE_MAX)
        return -1;
    qvdns_port *port = req->port;
    if (!port->format_buf)
        port->format_buf = static_cast<uint8_t *>(event_mm_malloc_(REPLY_BUF_LEN));
    if (!port->format_buf)
        return -1;
    reply_writer w = {};
    w.out = {port->format_buf, REPLY_BUF_LEN, 0};
    label_table_reset(&w.table);
    write_header(w, req, error);
    int64_t r = write_questions(w, req);
    if (r == 0)
        r = write_records(w, req);
    label_table_clear(&w.table);
    size_t len = r == 0 ? reply_final_length(w, req) : 0;
    if (len == 0)
        return r < 0 ? static_cast<int>(r) : -1;
    req->response = static_cast<uint8_t *>(event_mm_malloc_(len));
    if (!req->response)
        return -1;
    memcpy(req->response, w.out.data, len);
    req->response_len = len;
    server_request_records_free(req);
    return 0;
}

// ---- Reading a query ----------------------------------------------------------------

void request_parse(const uint8_t *packet, size_t length, qvdns_port *port, const sockaddr *addr,
                   socklen_t addrlen, port_tcp_client *client)
{
    QVTHREAD_ASSERT_LOCKED(port->lock, "port->lock");
    dns_header h;
    if (dns_header_read(packet, length, &h) < 0 || (h.flags & DNS_FLAG_QR))
        return;
    auto *req = mm_calloc_record<port_request>();
    if (!req)
        return;
    req->trans_id = h.id;
    if (addr && addrlen <= sizeof(req->addr)) {
        memcpy(&req->addr, addr, addrlen);
        req->addrlen = addrlen;
    }
    req->port = port;
    req->client = client;
    req->pub.flags = h.flags & QUERY_FLAGS_KEPT;
    if (!read_request_body(packet, length, h, req)) {
        request_free_unattached(req);
        return;
    }
    server_request_attach(req);
    if (h.flags & DNS_FLAG_OPCODE)
        answer_not_implemented(req);
    else
        port->user_callback(&req->pub, port->user_data);
}

// ---- Records --------------------------------------------------------------------------

int request_append_record_nolock_(port_request *req, int section, const char *name, int type,
                                  int dns_class, int ttl, int datalen, int is_name,
                                  const char *data)
{
    reply_record *rec = reply_record_new(name, type, dns_class, ttl, datalen, is_name, data);
    if (!rec)
        return -1;
    return request_append_chain_nolock(req, section, rec, 1);
}

void server_request_records_free(port_request *req)
{
    reply_records_free(req->answer);
    reply_records_free(req->authority);
    reply_records_free(req->additional);
    req->answer = req->authority = req->additional = nullptr;
}

void server_request_questions_free(port_request *req)
{
    for (int i = 0; i < req->pub.nquestions; ++i)
        event_mm_free_(req->pub.questions[i]);
    event_mm_free_(req->pub.questions);
    req->pub.questions = nullptr;
    req->pub.nquestions = 0;
}

extern "C" int qvdns_server_request_append_record(qvdns_server_request *pub, int section,
                                                  const char *name, int type, int dns_class,
                                                  int ttl, int datalen, int is_name,
                                                  const char *data)
{
    port_request *req = port_request_of(pub);
    qv::LockGuard guard(req->port->lock);
    return request_append_record_nolock_(req, section, name, type, dns_class, ttl, datalen,
                                         is_name, data);
}

extern "C" int qvdns_server_request_append_a(qvdns_server_request *pub, const char *name,
                                             int count, const void *addrs, int ttl)
{
    return append_addresses(pub, name, TYPE_A, IPV4_LEN, count, addrs, ttl);
}

extern "C" int qvdns_server_request_append_aaaa(qvdns_server_request *pub, const char *name,
                                                int count, const void *addrs, int ttl)
{
    return append_addresses(pub, name, TYPE_AAAA, IPV6_LEN, count, addrs, ttl);
}

extern "C" int qvdns_server_request_append_ptr(qvdns_server_request *pub, in_addr *in,
                                               const char *inaddr_name, const char *hostname,
                                               int ttl)
{
    if ((in == nullptr) == (inaddr_name == nullptr))
        return -1;
    char reverse[32];
    if (in) {
        const auto *b = reinterpret_cast<const uint8_t *>(in);
        qvutil_snprintf(reverse, sizeof(reverse), "%d.%d.%d.%d.in-addr.arpa", b[3], b[2], b[1],
                        b[0]);
        inaddr_name = reverse;
    }
    return qvdns_server_request_append_record(pub, QVDNS_ANSWER_SECTION, inaddr_name, TYPE_PTR,
                                              CLASS_INET, ttl, -1, 1, hostname);
}

extern "C" int qvdns_server_request_append_cname(qvdns_server_request *pub, const char *name,
                                                 const char *target, int ttl)
{
    return qvdns_server_request_append_record(pub, QVDNS_ANSWER_SECTION, name, TYPE_CNAME,
                                              CLASS_INET, ttl, -1, 1, target);
}

extern "C" void qvdns_server_request_flags_set(qvdns_server_request *pub, int flags)
{
    pub->flags &= ~DNS_FLAGS_AA_RA;
    pub->flags |= flags;
}

extern "C" int qvdns_server_request_format_response(qvdns_server_request *pub, int error)
{
    port_request *req = port_request_of(pub);
    qv::LockGuard guard(req->port->lock);
    return server_request_format_nolock_(req, error);
}
