// The parsing core of replies over a table of replies to one sent query:
// question matching, the answers a request can use, CNAME reports, the SOA
// of negative answers and the TTL rule. Every reply sits at the end of a
// page followed by an inaccessible one and is replayed cut short at each
// byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/mm-internal.h"
#include "dns-internal.h"
#include "server_test_util.h"
#include "support/counting_mm.h"
#include "support/guarded_text.h"

namespace {

using qvtest::Bytes;

// The left side is taken by value and extended, so a chain of + appends the pieces in reading
// order and leaves the named constants unchanged.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes u16(uint16_t v)
{
    Bytes out;
    qvtest::put16(out, v);
    return out;
}

Bytes u32(uint32_t v)
{
    // The high half goes first, as numbers do on the wire.
    return u16(static_cast<uint16_t>(v >> 16)) + u16(static_cast<uint16_t>(v));
}

// Plain labels, written independently of the packer.
Bytes name(const std::string &text)
{
    Bytes out;
    qvtest::put_name(out, text);
    return out;
}

Bytes pointer(uint16_t offset)
{
    // The two top bits mark a pointer and the rest is the offset: 12 becomes 0xC0 0x0C. Offsets
    // must stay below 0x4000 to keep clear of the mark.
    return u16(static_cast<uint16_t>(0xC000 | offset));
}

// A response with recursion desired and available. The last digit is the response code: 0 for
// success, 3 for a name that does not exist.
constexpr uint16_t kFlagsAnswer = 0x8180;
constexpr uint16_t kFlagsNameError = 0x8183;
constexpr uint16_t kClassChaos = 3;
constexpr uint16_t kTypeTxt = 16;
const std::string kQname = "www.example.com";
// The question's name always starts right after the header.
const Bytes kAtQname = pointer(12);
// The label "www" takes four bytes after offset 12, so this points to "example.com" inside the
// question. It holds as long as the question starts with that label.
const Bytes kAtExample = pointer(16);

Bytes header(uint16_t qd, uint16_t an, uint16_t ns, uint16_t flags = kFlagsAnswer, uint16_t ar = 0)
{
    // The id equals the one in sent_query. The counts are written as given and not derived from
    // the records, so a case can promise more records than it holds.
    return u16(0x1234) + u16(flags) + u16(qd) + u16(an) + u16(ns) + u16(ar);
}

Bytes question(const std::string &text = kQname, uint16_t type = TYPE_A)
{
    return name(text) + u16(type) + u16(CLASS_INET);
}

// A record whose RDLENGTH is the data's length unless given.
Bytes rr(const Bytes &owner, uint16_t type, uint16_t rclass, uint32_t ttl, const Bytes &data,
         int rdlength = -1)
{
    // A given length changes the RDLENGTH field and nothing else; the data is still written whole.
    // That is how a case makes a record claim more or less than it has. Any negative value means
    // "use the real size".
    const uint16_t len = static_cast<uint16_t>(rdlength < 0 ? data.size() : rdlength);
    return owner + u16(type) + u16(rclass) + u32(ttl) + u16(len) + data;
}

Bytes soa(uint32_t ttl, uint32_t minimum, int rdlength = -1)
{
    // The two names take 16 and 19 bytes and the five numbers 20, so the data is 55 bytes long.
    // With an RDLENGTH of 40 the numbers no longer fit into the record, although the packet holds
    // them.
    const Bytes data = name("ns.example.com") + name("admin.example.com") + u32(1) + u32(2) + u32(3) +
                       u32(4) + u32(minimum);
    return rr(kAtExample, TYPE_SOA, CLASS_INET, ttl, data, rdlength);
}

const Bytes kAddr4a = {192, 0, 2, 1};
const Bytes kAddr4b = {192, 0, 2, 2};
const Bytes kAddr6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// One reply, how the request was set up, and what parsing must give. The defaults describe an
// accepted reply without a usable answer, so a case names just what differs. Initialisers have to
// follow the order of the fields.
struct ReplyCase {
    const char *what;
    uint16_t type = TYPE_A;
    Bytes packet = {};
    // When set, the question must repeat the letter case of the query exactly; otherwise case is
    // ignored.
    bool case_randomize = false;
    bool report_cname = false;
    // Whether the request offers a place for the canonical name. The preset below fills that place
    // before parsing, to show that an earlier name is not replaced.
    bool canon_slot = false;
    const char *canon_preset = nullptr;
    // What comes out.
    bool ok = true;
    bool has_answer = false;
    uint32_t addr_count = 0;
    // The raw address bytes one after another, 4 for each A and 16 for each AAAA address.
    Bytes addrs = {};
    std::string ptr = {};
    uint32_t ttl = 0;
    // Null means that no name may be reported, which the comparison tells apart from an empty one.
    const char *cname = nullptr;
    const char *canon = nullptr;
    // Bytes at the end that the parser never reaches, so cutting them off
    // changes nothing.
    bool tail_unread = false;
};

// Whole records have to hold whole addresses: 8 bytes of A data are two addresses, 6 are an error.
// A record that is skipped is still measured, so data running past the end spoils the reply even
// for a type nobody asked for. The negative TTL is the smaller of the SOA's own TTL and its
// MINIMUM: 600 and 300 give 300, 100 and 300 give 100.
const ReplyCase kCases[] = {
    {.what = "one A record",
     .packet = header(1, 1, 0) + question() + rr(kAtQname, TYPE_A, CLASS_INET, 300, kAddr4a),
     .has_answer = true, .addr_count = 1, .addrs = kAddr4a, .ttl = 300},
    {.what = "an A record of 8 bytes holds two addresses",
     .packet = header(1, 1, 0) + question() + rr(kAtQname, TYPE_A, CLASS_INET, 300, kAddr4a + kAddr4b),
     .has_answer = true, .addr_count = 2, .addrs = kAddr4a + kAddr4b, .ttl = 300},
    {.what = "an A record of 6 bytes",
     .packet = header(1, 1, 0) + question() + rr(kAtQname, TYPE_A, CLASS_INET, 300, kAddr4a + u16(0)),
     .ok = false},
    {.what = "an A record without any address is no answer",
     .packet = header(1, 1, 0) + question() + rr(kAtQname, TYPE_A, CLASS_INET, 300, {})},
    {.what = "the smallest TTL of the addresses, CNAME TTLs aside",
     .packet = header(1, 3, 0) + question() +
               rr(kAtQname, TYPE_CNAME, CLASS_INET, 5, name("alias.example.com")) +
               rr(kAtQname, TYPE_A, CLASS_INET, 300, kAddr4a) + rr(kAtQname, TYPE_A, CLASS_INET, 100, kAddr4b),
     .has_answer = true, .addr_count = 2, .addrs = kAddr4a + kAddr4b, .ttl = 100},
    {.what = "one AAAA record",
     .type = TYPE_AAAA,
     .packet = header(1, 1, 0) + question(kQname, TYPE_AAAA) + rr(kAtQname, TYPE_AAAA, CLASS_INET, 60, kAddr6),
     .has_answer = true, .addr_count = 1, .addrs = kAddr6, .ttl = 60},
    {.what = "an AAAA record of 20 bytes",
     .type = TYPE_AAAA,
     .packet = header(1, 1, 0) + question(kQname, TYPE_AAAA) +
               rr(kAtQname, TYPE_AAAA, CLASS_INET, 60, kAddr6 + kAddr4a),
     .ok = false},
    {.what = "records of other types and classes are skipped",
     .packet = header(1, 4, 0) + question() + rr(kAtQname, TYPE_AAAA, CLASS_INET, 1, kAddr6) +
               rr(kAtQname, TYPE_A, kClassChaos, 2, kAddr4b) + rr(kAtQname, kTypeTxt, CLASS_INET, 3, {2, 'h', 'i'}) +
               rr(kAtQname, TYPE_A, CLASS_INET, 400, kAddr4a),
     .has_answer = true, .addr_count = 1, .addrs = kAddr4a, .ttl = 400},
    {.what = "no usable answer and no SOA give TTL 0",
     .type = TYPE_AAAA,
     .packet = header(1, 1, 0) + question(kQname, TYPE_AAAA) + rr(kAtQname, TYPE_A, CLASS_INET, 300, kAddr4a)},
    {.what = "no question", .packet = header(0, 1, 0) + rr(name(kQname), TYPE_A, CLASS_INET, 300, kAddr4a),
     .ok = false},
    {.what = "the question in other letter case while the case is random",
     .packet = header(1, 1, 0) + question("www.EXAMPLE.com") + rr(kAtQname, TYPE_A, CLASS_INET, 300, kAddr4a),
     .case_randomize = true, .ok = false},
    {.what = "the question in other letter case while the case is not random",
     .packet = header(1, 1, 0) + question("www.EXAMPLE.com") + rr(kAtQname, TYPE_A, CLASS_INET, 300, kAddr4a),
     .has_answer = true, .addr_count = 1, .addrs = kAddr4a, .ttl = 300},
    {.what = "the question for another name",
     .packet = header(1, 1, 0) + question("www.example.org") + rr(kAtQname, TYPE_A, CLASS_INET, 300, kAddr4a),
     .ok = false},
    {.what = "a question without its type and class", .packet = header(1, 0, 0) + name(kQname) + u16(1),
     .ok = false},
    {.what = "only the first PTR record of class IN is used",
     .type = TYPE_PTR,
     .packet = header(1, 3, 0) + question(kQname, TYPE_PTR) +
               rr(kAtQname, TYPE_PTR, kClassChaos, 1, name("chaos.example")) +
               rr(kAtQname, TYPE_PTR, CLASS_INET, 700, name("host.example")) +
               rr(kAtQname, TYPE_PTR, CLASS_INET, 800, name("other.example")),
     .has_answer = true, .ptr = "host.example", .ttl = 700, .tail_unread = true},
    {.what = "a PTR name running past its RDLENGTH",
     .type = TYPE_PTR,
     .packet = header(1, 1, 0) + question(kQname, TYPE_PTR) +
               rr(kAtQname, TYPE_PTR, CLASS_INET, 700, name("host.example"), 6) + u16(0),
     .ok = false},
    {.what = "a CNAME reported and given to the empty canonical-name slot",
     .packet = header(1, 2, 0) + question() + rr(kAtQname, TYPE_CNAME, CLASS_INET, 5, name("alias.example.com")) +
               rr(kAtQname, TYPE_A, CLASS_INET, 300, kAddr4a),
     .report_cname = true, .canon_slot = true, .has_answer = true, .addr_count = 1, .addrs = kAddr4a,
     .ttl = 300, .cname = "alias.example.com", .canon = "alias.example.com"},
    {.what = "the report keeps the last CNAME, the canonical-name slot the first",
     .packet = header(1, 2, 0) + question() + rr(kAtQname, TYPE_CNAME, CLASS_INET, 5, name("one.example")) +
               rr(kAtQname, TYPE_CNAME, CLASS_INET, 5, name("two.example")),
     .report_cname = true, .canon_slot = true, .cname = "two.example", .canon = "one.example"},
    {.what = "a filled canonical-name slot is kept, a CNAME of any class counts",
     .packet = header(1, 1, 0) + question() + rr(kAtQname, TYPE_CNAME, kClassChaos, 5, name("one.example")),
     .report_cname = true, .canon_slot = true, .canon_preset = "earlier.example", .cname = "one.example",
     .canon = "earlier.example"},
    {.what = "a CNAME is not reported unless asked",
     .packet = header(1, 1, 0) + question() + rr(kAtQname, TYPE_CNAME, CLASS_INET, 5, name("one.example"))},
    {.what = "a compressed CNAME target",
     .packet = header(1, 1, 0) + question() +
               rr(kAtQname, TYPE_CNAME, CLASS_INET, 5, Bytes{3, 'c', 'd', 'n'} + kAtExample),
     .report_cname = true, .cname = "cdn.example.com"},
    {.what = "a CNAME target running past its RDLENGTH",
     .packet = header(1, 2, 0) + question() +
               rr(kAtQname, TYPE_CNAME, CLASS_INET, 5, name("one.example"), 4) +
               rr(kAtQname, TYPE_A, CLASS_INET, 300, kAddr4a),
     .report_cname = true, .ok = false},
    {.what = "a name error takes the SOA's MINIMUM below its TTL",
     .packet = header(1, 0, 1, kFlagsNameError) + question() + soa(600, 300), .ttl = 300},
    {.what = "a name error takes the SOA's TTL below its MINIMUM",
     .packet = header(1, 0, 1, kFlagsNameError) + question() + soa(100, 300), .ttl = 100},
    {.what = "an SOA whose fields run past its RDLENGTH",
     .packet = header(1, 0, 1, kFlagsNameError) + question() + soa(600, 300, 40) + u32(0), .ok = false},
    {.what = "other authority records are skipped",
     .packet = header(1, 0, 2, kFlagsNameError) + question() +
               rr(kAtExample, kTypeTxt, CLASS_INET, 1, {1, 'x'}) + soa(600, 300),
     .ttl = 300},
    {.what = "the authority is not read once an answer was found",
     .packet = header(1, 1, 1) + question() + rr(kAtQname, TYPE_A, CLASS_INET, 300, kAddr4a) + Bytes{0xC0},
     .has_answer = true, .addr_count = 1, .addrs = kAddr4a, .ttl = 300, .tail_unread = true},
    {.what = "the additional section is never read",
     .packet = header(1, 1, 0, kFlagsAnswer, 1) + question() + rr(kAtQname, TYPE_A, CLASS_INET, 300, kAddr4a) +
               Bytes{0xC0},
     .has_answer = true, .addr_count = 1, .addrs = kAddr4a, .ttl = 300, .tail_unread = true},
    {.what = "record data past the end",
     .packet = header(1, 1, 0) + question() + rr(kAtQname, TYPE_A, CLASS_INET, 300, kAddr4a, 8), .ok = false},
    {.what = "a skipped record's data past the end",
     .packet = header(1, 1, 0) + question() + rr(kAtQname, kTypeTxt, CLASS_INET, 300, {1, 'x'}, 9),
     .ok = false},
    {.what = "fewer records than counted",
     .packet = header(1, 2, 0) + question() + rr(kAtQname, TYPE_A, CLASS_INET, 300, kAddr4a), .ok = false},
    {.what = "a malformed owner name",
     .packet = header(1, 1, 0) + question() + rr(pointer(0x30), TYPE_A, CLASS_INET, 300, kAddr4a), .ok = false},
    {.what = "a header cut short", .packet = header(1, 0, 0), .ok = false},
};

// The query the replies answer, as the resolver would have sent it.
Bytes sent_query(uint16_t type)
{
    // The default UDP size keeps the OPT record out, so the query is 12 + 17 + 4 = 33 bytes and
    // fits the 64 reserved.
    qvdns_base base{};
    base.udp_size_max = DNS_UDP_SIZE_DEFAULT;
    Bytes q(64);
    const int32_t n = query_build(&base, kQname.data(), kQname.size(), 0x1234, type, CLASS_INET, q.data(), q.size());
    EXPECT_GT(n, 0);
    // The spare bytes are cut off because the query's size is handed to the parser along with its
    // data.
    q.resize(static_cast<size_t>(n));
    return q;
}

// Everything a parse leaves behind. The reply's data and the canonical name are heap blocks owned
// here, and each Outcome goes through release() once.
struct Outcome {
    int result;
    parsed_reply reply;
    uint32_t ttl;
    char *canon;
};

Outcome parse(const ReplyCase &c, size_t len)
{
    const Bytes query = sent_query(c.type);
    // Starting from zeros gives fields the parser does not set a known value.
    Outcome o{};
    // The preset comes from the library's allocator, so release() can free it in the same way as a
    // name the parser put there.
    o.canon = c.canon_preset ? event_mm_strdup_(c.canon_preset) : nullptr;
    // The request borrows the query and the address of o.canon, both of which outlive the call
    // below. A null slot means that no canonical name is wanted.
    const reply_request req{c.type, query.data(), query.size(), c.case_randomize, c.report_cname,
                            c.canon_slot ? &o.canon : nullptr};
    // The guarded packet is gone when this function returns, so the checks made afterwards also
    // need the reply to hold copies and not pointers into the packet.
    qvtest::GuardedBytes packet(c.packet.data(), len);
    o.result = reply_parse_records(&req, packet.data(), len, &o.reply, &o.ttl);
    return o;
}

void release(Outcome &o)
{
    parsed_reply_release(&o.reply);
    // This covers a preset name as well as one stored by the parser.
    event_mm_free_(o.canon);
}

void expect_outcome(const ReplyCase &c, const Outcome &o)
{
    // The type is filled in even when the reply is refused.
    EXPECT_EQ(o.reply.type, c.type);
    if (!c.ok) {
        EXPECT_EQ(o.result, -1);
        // A refused reply must not hand out partial results, such as an address or a CNAME read
        // before the error.
        EXPECT_EQ(o.reply.data, nullptr);
        EXPECT_EQ(o.reply.cname, nullptr);
        return;
    }
    // A failure here leaves this function alone; the caller still goes on to release the outcome.
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(o.reply.has_answer, c.has_answer);
    EXPECT_EQ(o.reply.addr_count, c.addr_count);
    // An accepted reply has a data block even when it holds no answer, so a null pointer is the
    // mark of an unparsed one.
    ASSERT_NE(o.reply.data, nullptr);
    if (!c.addrs.empty()) {
        EXPECT_EQ(Bytes(o.reply.data, o.reply.data + c.addrs.size()), c.addrs);
    }
    if (!c.ptr.empty()) {
        // For a PTR answer the same block holds the host name as a C string.
        EXPECT_STREQ(reinterpret_cast<const char *>(o.reply.data), c.ptr.c_str());
    }
    EXPECT_EQ(o.ttl, c.ttl);
    // Two null pointers count as equal here, so a case without a name also checks that none was
    // given.
    EXPECT_STREQ(o.reply.cname, c.cname);
    EXPECT_STREQ(o.canon, c.canon);
}

TEST(DnsReplyParse, table_of_replies)
{
    for (const ReplyCase &c : kCases) {
        SCOPED_TRACE(c.what);
        Outcome o = parse(c, c.packet.size());
        expect_outcome(c, o);
        release(o);
    }
}

TEST(DnsReplyParse, replies_cut_short_at_every_byte)
{
    for (const ReplyCase &c : kCases) {
        SCOPED_TRACE(c.what);
        // The full length is left out, as the test above covers it.
        for (size_t cut = 0; cut < c.packet.size(); ++cut) {
            Outcome o = parse(c, cut);
            // Every byte up to the end is read unless the tail is unread.
            if (!c.ok || !c.tail_unread) {
                // Replies that are refused whole must stay refused when cut. With an unread tail
                // the result depends on where the cut falls, so there the run just shows that
                // nothing beyond the cut is touched.
                EXPECT_EQ(o.result, -1) << "cut at " << cut;
                EXPECT_EQ(o.reply.data, nullptr);
            }
            release(o);
        }
    }
}

// Every allocation of a parse failing in turn: the reply is unparsed and
// nothing it made is left behind.
TEST(DnsReplyParse, each_failed_allocation_makes_the_reply_unparsed_without_leaks)
{
    // This case makes all three kinds of copies in one parse. It is found by its text, so the
    // wording here and in the table must change together.
    const ReplyCase &c = *std::find_if(std::begin(kCases), std::end(kCases), [](const ReplyCase &r) {
        return strcmp(r.what, "a CNAME reported and given to the empty canonical-name slot") == 0;
    });
    const size_t failed = qvtest::CountingMemory::sweep([&](qvtest::CountingMemory &mm) {
        // The count is taken anew in each round and compared after release(), so a leak is pinned
        // to the allocation that failed.
        const size_t before = mm.live_blocks();
        Outcome o = parse(c, c.packet.size());
        // A failed copy of a name refuses the whole reply, even though the address was readable.
        // The round in which nothing fails must give the complete outcome.
        if (mm.injected()) {
            EXPECT_EQ(o.result, -1);
        } else {
            expect_outcome(c, o);
        }
        release(o);
        EXPECT_EQ(mm.live_blocks(), before);
    });
    EXPECT_EQ(failed, 3u);  // data, the reported CNAME, the slot's copy
}

TEST(DnsReplyHeader, reads_the_six_fields_or_refuses_a_short_packet)
{
    // The four counts all differ, so two swapped fields would show.
    const Bytes h = header(1, 2, 3, kFlagsNameError, 4);
    dns_header got{};
    ASSERT_EQ(dns_header_read(h.data(), h.size(), &got), 0);
    EXPECT_EQ(got.id, 0x1234);
    EXPECT_EQ(got.flags, kFlagsNameError);
    EXPECT_EQ(got.qdcount, 1);
    EXPECT_EQ(got.ancount, 2);
    EXPECT_EQ(got.nscount, 3);
    EXPECT_EQ(got.arcount, 4);
    // Eleven bytes are one short of a header.
    EXPECT_EQ(dns_header_read(h.data(), h.size() - 1, &got), -1);
}

}  // namespace
