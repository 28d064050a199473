// The parsing core of replies: the questions against the query as sent,
// the answers the request can use, the SOA of a negative answer, and the
// TTL the result may be kept for.
#include <algorithm>
#include <cstring>

#include "core/mm-internal.h"
#include "corvane/util.h"
#include "dns-internal.h"

namespace {

constexpr uint32_t TTL_NONE = 0xFFFFFFFF;
constexpr size_t IPV4_LEN = 4;
constexpr size_t IPV6_LEN = 16;
// The PTR name is unpacked into data, so data holds at least a full name.
constexpr size_t DATA_MIN = 255;

struct record_header {
    uint16_t type;
    uint16_t rclass;
    uint32_t ttl;
    uint16_t rdlength;
    size_t rdata;  // where the record data starts
    size_t rdata_end() const { return rdata + rdlength; }
};

struct reply_state {
    const reply_request *req;
    dns_cursor c;
    parsed_reply *out;
    size_t data_cap;
    size_t data_len;
    uint32_t ttl;

    void take_ttl(uint32_t t) { ttl = std::min(ttl, t); }
};

// Unpacks the name at the cursor and moves past it.
bool read_name(dns_cursor &c, char *out, size_t out_size)
{
    size_t off = c.pos;
    if (dns_name_unpack(c.data, c.len, &off, out, out_size) != 0)
        return false;
    c.pos = off;
    return true;
}

// A record's owner name and fixed fields; its data must lie inside the
// packet as well.
bool read_record_header(dns_cursor &c, record_header *rr)
{
    char owner[DNS_NAME_TEXT_BUF];
    if (!read_name(c, owner, sizeof(owner)) || !c.u16(&rr->type) || !c.u16(&rr->rclass) ||
        !c.u32(&rr->ttl) || !c.u16(&rr->rdlength))
        return false;
    rr->rdata = c.pos;
    return c.left() >= rr->rdlength;
}

// Unpacks a name of a record's data: its own bytes must end within the
// record, wherever its compression pointers lead.
bool read_rdata_name(dns_cursor &c, const record_header &rr, char *out, size_t out_size)
{
    return read_name(c, out, out_size) && c.pos <= rr.rdata_end();
}

bool copy_text(char **slot, const char *text)
{
    char *copy = event_mm_strdup_(text);
    if (!copy)
        return false;
    event_mm_free_(*slot);
    *slot = copy;
    return true;
}

// One question of the reply against the question sent: the name (with
// random letter case the echo must keep it: a forger that does not see
// the query cannot guess it), the type and the class.
bool question_matches(reply_state &st, bool *same)
{
    char got[DNS_NAME_TEXT_BUF], sent[DNS_NAME_TEXT_BUF];
    // The question sits at the same offset in the query as sent.
    size_t sent_off = st.c.pos;
    if (!read_name(st.c, got, sizeof(got)) ||
        dns_name_unpack(st.req->query, st.req->query_len, &sent_off, sent, sizeof(sent)) != 0)
        return false;
    dns_cursor sent_c{st.req->query, st.req->query_len, sent_off};
    uint16_t got_type, got_class, sent_type, sent_class;
    if (!st.c.u16(&got_type) || !st.c.u16(&got_class) || !sent_c.u16(&sent_type) ||
        !sent_c.u16(&sent_class))
        return false;
    const bool same_name = st.req->case_randomize ? strcmp(got, sent) == 0
                                                  : qvutil_ascii_strcasecmp(got, sent) == 0;
    *same = same_name && got_type == sent_type && got_class == sent_class;
    return true;
}

bool questions_match(reply_state &st, uint16_t qdcount)
{
    bool matched = false;
    for (uint16_t i = 0; i < qdcount; ++i) {
        bool same = false;
        if (!question_matches(st, &same))
            return false;
        matched = matched || same;
    }
    return matched;
}

// A record without any address is no answer: counting it would report
// success with nothing in it.
bool append_addresses(reply_state &st, const record_header &rr, size_t addr_len)
{
    if (rr.rdlength % addr_len != 0 || rr.rdlength > st.data_cap - st.data_len)
        return false;
    if (rr.rdlength == 0)
        return true;
    st.take_ttl(rr.ttl);
    memcpy(st.out->data + st.data_len, st.c.data + rr.rdata, rr.rdlength);
    st.data_len += rr.rdlength;
    st.out->addr_count += static_cast<uint32_t>(rr.rdlength / addr_len);
    st.out->has_answer = 1;
    return true;
}

bool read_cname(reply_state &st, const record_header &rr)
{
    char target[DNS_NAME_TEXT_BUF - 1];
    if (!read_rdata_name(st.c, rr, target, sizeof(target)))
        return false;
    if (st.req->report_cname && !copy_text(&st.out->cname, target))
        return false;
    char **canon = st.req->canon_name_out;
    return !canon || *canon || copy_text(canon, target);
}

enum class answer { next, stop, fail };

answer read_answer(reply_state &st, const record_header &rr)
{
    const uint16_t want = st.req->type;
    if (rr.type == TYPE_CNAME)
        return read_cname(st, rr) ? answer::next : answer::fail;
    if (rr.rclass != CLASS_INET || rr.type != want)
        return answer::next;
    if (want == TYPE_A || want == TYPE_AAAA)
        return append_addresses(st, rr, want == TYPE_A ? IPV4_LEN : IPV6_LEN) ? answer::next
                                                                              : answer::fail;
    if (want != TYPE_PTR)
        return answer::next;
    if (!read_rdata_name(st.c, rr, reinterpret_cast<char *>(st.out->data), st.data_cap))
        return answer::fail;
    st.take_ttl(rr.ttl);
    st.out->has_answer = 1;
    return answer::stop;
}

bool read_answers(reply_state &st, uint16_t ancount)
{
    for (uint16_t i = 0; i < ancount; ++i) {
        record_header rr;
        if (!read_record_header(st.c, &rr))
            return false;
        const answer next = read_answer(st, rr);
        if (next == answer::fail)
            return false;
        if (next == answer::stop)
            return true;
        st.c.pos = rr.rdata_end();
    }
    return true;
}

// A negative answer may be kept for the SOA's MINIMUM, bounded by the
// SOA's own TTL.
bool read_soa(reply_state &st, const record_header &rr)
{
    char mname[DNS_NAME_TEXT_BUF], rname[DNS_NAME_TEXT_BUF];
    if (!read_rdata_name(st.c, rr, mname, sizeof(mname)) ||
        !read_rdata_name(st.c, rr, rname, sizeof(rname)))
        return false;
    dns_cursor fields{st.c.data, rr.rdata_end(), st.c.pos};
    uint32_t serial, refresh, retry, expire, minimum;
    if (!fields.u32(&serial) || !fields.u32(&refresh) || !fields.u32(&retry) ||
        !fields.u32(&expire) || !fields.u32(&minimum))
        return false;
    st.take_ttl(rr.ttl);
    st.take_ttl(minimum);
    return true;
}

bool read_authority(reply_state &st, uint16_t nscount)
{
    for (uint16_t i = 0; i < nscount; ++i) {
        record_header rr;
        if (!read_record_header(st.c, &rr))
            return false;
        if (rr.type == TYPE_SOA && rr.rclass == CLASS_INET && !read_soa(st, rr))
            return false;
        st.c.pos = rr.rdata_end();
    }
    return true;
}

bool parse_sections(reply_state &st, const dns_header &h)
{
    if (!questions_match(st, h.qdcount))
        return false;
    st.data_cap = std::max(DATA_MIN, st.c.left());
    st.out->data = static_cast<uint8_t *>(event_mm_malloc_(st.data_cap));
    if (!st.out->data || !read_answers(st, h.ancount))
        return false;
    // The additional section is never read.
    return st.out->has_answer || read_authority(st, h.nscount);
}

}  // namespace

int dns_header_read(const uint8_t *packet, size_t len, dns_header *out)
{
    dns_cursor c{packet, len, 0};
    return c.u16(&out->id) && c.u16(&out->flags) && c.u16(&out->qdcount) && c.u16(&out->ancount) &&
                   c.u16(&out->nscount) && c.u16(&out->arcount)
               ? 0
               : -1;
}

void parsed_reply_release(parsed_reply *reply)
{
    event_mm_free_(reply->data);
    event_mm_free_(reply->cname);
    reply->data = nullptr;
    reply->cname = nullptr;
}

int reply_parse_records(const reply_request *req, const uint8_t *packet, size_t len,
                        parsed_reply *out, uint32_t *ttl)
{
    *out = parsed_reply{};
    out->type = req->type;
    dns_header h;
    if (dns_header_read(packet, len, &h) != 0)
        return -1;
    reply_state st{req, {packet, len, DNS_HEADER_LEN}, out, 0, 0, TTL_NONE};
    if (!parse_sections(st, h)) {
        parsed_reply_release(out);
        *out = parsed_reply{};
        out->type = req->type;
        return -1;
    }
    *ttl = st.ttl == TTL_NONE ? 0 : st.ttl;
    return 0;
}

bool reply_question_matches(const reply_request *req, const uint8_t *packet, size_t len)
{
    dns_header h;
    if (dns_header_read(packet, len, &h) != 0)
        return false;
    parsed_reply unused{};
    reply_state st{req, {packet, len, DNS_HEADER_LEN}, &unused, 0, 0, TTL_NONE};
    return questions_match(st, h.qdcount);
}

namespace {

reply_request reply_request_of(const dns_request *req)
{
    return reply_request{req->type,
                         req->query,
                         req->query_len,
                         req->base->case_randomize != 0,
                         req->report_cname != 0,
                         req->canon_name_out};
}

// Whether a reply is the answer to req at all. It must come from the
// server req was sent to and ask req's question; a reply without any
// question can only report an error or truncation, which the flags say.
bool reply_belongs_to(const dns_request *req, const nameserver *from, const dns_header &h,
                      const uint8_t *packet, size_t len)
{
    if (req->ns != from)
        return false;
    const reply_request rr = reply_request_of(req);
    if (h.qdcount == 0)
        return (h.flags & DNS_REPLY_OUTCOME_BITS) != 0 && (h.flags & DNS_REPLY_OUTCOME_BITS) != 3;
    return reply_question_matches(&rr, packet, len);
}

}  // namespace

int reply_parse(qvdns_base *base, nameserver *from, const uint8_t *packet, size_t length)
{
    dns_header h;
    if (dns_header_read(packet, length, &h) != 0)
        return -1;
    dns_request *req = request_find_from_trans_id(base, h.id);
    if (!req || !(h.flags & DNS_FLAG_QR) || !reply_belongs_to(req, from, h, packet, length))
        return -1;
    const uint16_t outcome = h.flags & DNS_REPLY_OUTCOME_BITS;
    if (outcome != 0 && outcome != 3) {
        reply_handle(req, h.flags, 0, nullptr);
        return -1;
    }
    const reply_request rr = reply_request_of(req);
    parsed_reply reply;
    uint32_t ttl = 0;
    if (reply_parse_records(&rr, packet, length, &reply, &ttl) != 0) {
        reply_handle(req, h.flags, 0, nullptr);
        return -1;
    }
    reply_handle(req, h.flags, ttl, &reply);
    parsed_reply_release(&reply);
    return 0;
}
