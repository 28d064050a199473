// Appending records to a request and writing its reply: the wire form,
// name compression, the OPT record, truncation and the refusals.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

#include "support/counting_mm.h"
#include "server-internal.h"
#include "server_test_util.h"

namespace {

using qvtest::build_query;
using qvtest::Bytes;
using qvtest::QuerySpec;
using qvtest::read_reply;
using qvtest::Reply;
using qvtest::ServerFixture;

// Feeds built queries straight into the server's parser, keeps the request that the handler is
// given, appends records to it and checks the formatted reply byte by byte or through read_reply.
// The usual order is receive, append, format: once a reply is formatted, appending fails. All
// steps share held, the one request in progress. A test that takes a second request must first
// discard the old one and clear held, because the next receive overwrites the pointer and the
// destructor discards whatever is left in it.
class ReplyFormat : public testing::Test {
protected:
    ServerFixture fx;
    qvdns_server_request *held = nullptr;

    ReplyFormat()
    {
        fx.handler = [this](qvdns_server_request *req) { held = req; };
    }
    // The body runs before fx is destroyed, so a request still held is given back while its port
    // exists.
    ~ReplyFormat() override
    {
        if (held)
            qvdns_server_request_discard(held);
    }

    // The request of a query received on port (the UDP one by default).
    qvdns_server_request *receive(const QuerySpec &spec, qvdns_port *port = nullptr)
    {
        Bytes q = build_query(spec);
        // Calls the parser directly, so no socket or loop is involved. The handler runs inside
        // this call, which is why held can be checked on the next line.
        request_parse(q.data(), q.size(), port ? port : fx.udp, nullptr, 0, nullptr);
        EXPECT_NE(held, nullptr);
        return held;
    }

    Bytes format(int error = 0)
    {
        // Returns a copy, so the bytes stay valid after the request is discarded.
        EXPECT_EQ(qvdns_server_request_format_response(held, error), 0);
        port_request *req = port_request_of(held);
        return Bytes(req->response, req->response + req->response_len);
    }
};

TEST_F(ReplyFormat, header_echoes_the_query_with_counts_and_rcode)
{
    QuerySpec spec;
    spec.id = 0xBEEF;
    spec.flags = 0x0110;
    receive(spec);
    uint8_t addr[4] = {192, 0, 2, 1};
    ASSERT_EQ(qvdns_server_request_append_a(held, "example.com", 1, addr, 300), 0);
    qvdns_server_request_flags_set(held, 0x0400);
    Reply r = read_reply(format(3));
    EXPECT_EQ(r.id, 0xBEEF);
    // QR is added, 0x0400 (AA) comes from flags_set, 0x0110 (RD and CD) is echoed from the query
    // and 3 is the rcode: 0x8513 in all.
    EXPECT_EQ(r.flags, 0x8000 | 0x0400 | 0x0110 | 3);
    EXPECT_EQ(r.qdcount, 1);
    EXPECT_EQ(r.ancount, 1);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.questions, std::vector<std::string>{"example.com"});
    EXPECT_EQ(r.records[0].ttl, 300u);
    EXPECT_EQ(r.records[0].rdata, Bytes(addr, addr + 4));
}

TEST_F(ReplyFormat, flags_set_replaces_aa_and_ra)
{
    receive(QuerySpec{});
    qvdns_server_request_flags_set(held, 0x0480);
    qvdns_server_request_flags_set(held, 0x0080);
    // The second call drops AA (0x0400), which the first had set, but leaves the query's RD
    // (0x0100) alone.
    EXPECT_EQ(held->flags, 0x0100 | 0x0080);
}

// One record per address: an A record's data is exactly 4 bytes (AAAA 16).
TEST_F(ReplyFormat, address_records_carry_one_address_each)
{
    receive(QuerySpec{});
    uint8_t v4[8] = {192, 0, 2, 1, 192, 0, 2, 2};
    uint8_t v6[32] = {0x20, 0x01, 0x0d, 0xb8};
    // Makes the two 16-byte halves differ, 2001:db8:: and 2000::1, so a record carrying the wrong
    // half shows.
    v6[31] = 1;
    v6[16] = 0x20;
    ASSERT_EQ(qvdns_server_request_append_a(held, "example.com", 2, v4, 60), 0);
    ASSERT_EQ(qvdns_server_request_append_aaaa(held, "example.com", 2, v6, 60), 0);
    // A count of zero with no data is accepted and adds nothing: the total below stays 2 + 2 = 4.
    ASSERT_EQ(qvdns_server_request_append_a(held, "example.com", 0, nullptr, 60), 0);
    Reply r = read_reply(format());
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(r.ancount, 4);
    EXPECT_EQ(r.records[0].rdata, Bytes(v4, v4 + 4));
    EXPECT_EQ(r.records[1].rdata, Bytes(v4 + 4, v4 + 8));
    EXPECT_EQ(r.records[2].type, 28);
    EXPECT_EQ(r.records[2].rdata, Bytes(v6, v6 + 16));
    EXPECT_EQ(r.records[3].rdata, Bytes(v6 + 16, v6 + 32));
}

// The question's name written again as an owner is a 2-byte pointer, and
// so is a shared suffix inside name-valued data.
TEST_F(ReplyFormat, names_are_compressed_against_the_question)
{
    receive(QuerySpec{});
    ASSERT_EQ(qvdns_server_request_append_cname(held, "example.com", "www.example.com", 60), 0);
    Bytes msg = format();
    Reply r = read_reply(msg);
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(r.records.size(), 1u);
    const qvtest::ReplyRecord &rec = r.records[0];
    EXPECT_EQ(rec.type, 5);
    // Steps back over the 10 bytes of type, class, TTL and data length and the 2-byte owner
    // pointer. Its target, 12, is the first offset after the header, where the question name
    // starts.
    size_t owner_at = rec.rdata_at - 12;
    EXPECT_EQ(msg[owner_at], 0xC0);
    EXPECT_EQ(msg[owner_at + 1], 12);
    EXPECT_EQ(rec.rdata, (Bytes{3, 'w', 'w', 'w', 0xC0, 12}));
}

TEST_F(ReplyFormat, ptr_by_address_or_by_name)
{
    receive(QuerySpec{});
    const uint8_t bytes[4] = {192, 168, 11, 11};
    in_addr a;
    memcpy(&a, bytes, 4);
    ASSERT_EQ(qvdns_server_request_append_ptr(held, &a, nullptr, "host.example", 60), 0);
    ASSERT_EQ(qvdns_server_request_append_ptr(held, nullptr, "1.2.0.192.in-addr.arpa",
                                              "other.example", 60),
              0);
    // Exactly one of address and name must be given; both or neither is refused, and the record
    // count below stays at 2.
    EXPECT_EQ(qvdns_server_request_append_ptr(held, &a, "x.in-addr.arpa", "h", 60), -1);
    EXPECT_EQ(qvdns_server_request_append_ptr(held, nullptr, nullptr, "h", 60), -1);
    Bytes msg = format();
    Reply r = read_reply(msg);
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(r.records.size(), 2u);
    EXPECT_EQ(r.records[0].name, "11.11.168.192.in-addr.arpa");
    EXPECT_EQ(r.records[0].type, 12);
    size_t at = r.records[0].rdata_at;
    EXPECT_EQ(qvtest::read_name(msg, &at), "host.example");
    EXPECT_EQ(r.records[1].name, "1.2.0.192.in-addr.arpa");
}

// Bad arguments are refused when appending, and nothing is appended.
TEST_F(ReplyFormat, unsound_records_are_refused_when_appended)
{
    receive(QuerySpec{});
    struct Bad {
        const char *label;
        int section, datalen, is_name;
        const char *data;
    };
    static const char data[8] = "abcdefg";
    // Valid sections are 0 to 2 and the data length must fit in 16 bits. The array holds only 8
    // bytes, so the oversized and negative lengths must be refused before anything is copied.
    const Bad bad[] = {
        {"section 3", 3, 4, 0, data},
        {"negative section", -1, 4, 0, data},
        {"length beyond 16 bits", 0, 65536, 0, data},
        {"negative length", 0, -1, 0, data},
        {"length without data", 0, 5, 0, nullptr},
        {"name without data", 0, 0, 1, nullptr},
        {"zero length with data", 0, 0, 0, data},
    };
    for (const Bad &b : bad)
        EXPECT_EQ(qvdns_server_request_append_record(held, b.section, "x", 16, 1, 0, b.datalen,
                                                     b.is_name, b.data),
                  -1)
            << b.label;
    // Empty data is fine when the pointer is null as well. This is the only record in the reply,
    // which shows that the refused ones left nothing behind.
    EXPECT_EQ(qvdns_server_request_append_record(held, 2, "x", 16, 1, 0, 0, 0, nullptr), 0);
    Reply r = read_reply(format());
    EXPECT_EQ(r.ancount + r.nscount, 0);
    EXPECT_EQ(r.arcount, 1);
    EXPECT_TRUE(r.complete);
}

TEST_F(ReplyFormat, appending_after_formatting_fails)
{
    receive(QuerySpec{});
    format();
    uint8_t addr[4] = {1, 2, 3, 4};
    EXPECT_EQ(qvdns_server_request_append_a(held, "example.com", 1, addr, 1), -1);
    EXPECT_EQ(qvdns_server_request_append_cname(held, "a", "b", 1), -1);
}

TEST_F(ReplyFormat, opt_record_comes_first_among_additional_records)
{
    QuerySpec spec;
    spec.opt_size = 4096;
    receive(spec);
    ASSERT_EQ(qvdns_server_request_append_record(held, QVDNS_ADDITIONAL_SECTION, "extra", 16, 1,
                                                 0, 3, 0, "\x02hi"),
              0);
    Reply r = read_reply(format());
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(r.arcount, 2);
    EXPECT_EQ(r.records[0].name, "");
    EXPECT_EQ(r.records[0].type, 41);
    // In an OPT record the class field carries the sender's UDP payload size: the server states
    // its own 512 here and does not echo the client's 4096.
    EXPECT_EQ(r.records[0].rclass, 512);
    EXPECT_EQ(r.records[0].ttl, 0u);
    EXPECT_TRUE(r.records[0].rdata.empty());
    EXPECT_EQ(r.records[1].name, "extra");
}

// Forty A records make 669 bytes: cut to 512 with TC and counts kept over
// UDP without OPT; whole with OPT 4096 (680 with the OPT record) or
// over TCP.
TEST_F(ReplyFormat, long_replies_are_cut_to_the_udp_size)
{
    struct Case {
        const char *label;
        int opt_size;
        bool tcp;
        size_t len;
        bool tc;
    };
    // 12 header + 17 question + 40 * 16 = 669 bytes, and an OPT record adds 11. The cut ignores
    // record borders: 512 - 29 = 483 bytes hold 30 whole records and 3 bytes of the next. The
    // count still says 40, so a cut reply cannot be read to its end.
    const Case cases[] = {
        {"udp, no OPT", 0, false, 512, true},
        {"udp, OPT 4096", 4096, false, 680, false},
        {"udp, OPT 600", 600, false, 600, true},
        {"tcp", 0, true, 669, false},
    };
    std::vector<uint8_t> addrs(160, 7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QuerySpec spec;
        spec.opt_size = c.opt_size;
        receive(spec, c.tcp ? fx.tcp : fx.udp);
        ASSERT_EQ(qvdns_server_request_append_a(held, "example.com", 40, addrs.data(), 1), 0);
        Bytes msg = format();
        Reply r = read_reply(msg);
        EXPECT_EQ(msg.size(), c.len);
        EXPECT_EQ((r.flags & 0x0200) != 0, c.tc);
        EXPECT_EQ(r.ancount, 40);
        EXPECT_EQ(r.complete, !c.tc);
        // Clearing held keeps the destructor from discarding the last case's request a second
        // time.
        qvdns_server_request_discard(held);
        held = nullptr;
    }
}

// A reply that would fill all 65536 bytes cannot be framed over TCP and
// is refused; one byte less goes whole. Past 65536 bytes it is cut to the
// UDP size with TC, over TCP too.
TEST_F(ReplyFormat, tcp_reply_size_limits)
{
    // Header 12 + question "example.com" 17 + record head 2 + 10.
    const int fixed = 12 + 17 + 12;
    struct Case {
        int datalen;
        int result;
        size_t len;
    };
    // With fixed = 41, data of 65494 bytes gives 65535, the largest length a 2-byte TCP prefix can
    // state; 65495 gives 65536 and is refused with no response left.
    const Case cases[] = {{65536 - fixed - 1, 0, 65535}, {65536 - fixed, -1, 0}};
    Bytes data(65535, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.datalen);
        receive(QuerySpec{}, fx.tcp);
        // Appending succeeds in both cases, as each length fits in 16 bits; the total is checked
        // only when formatting.
        ASSERT_EQ(qvdns_server_request_append_record(held, 0, "example.com", 16, 1, 0, c.datalen,
                                                     0, reinterpret_cast<char *>(data.data())),
                  0);
        EXPECT_EQ(qvdns_server_request_format_response(held, 0), c.result);
        EXPECT_EQ(port_request_of(held)->response_len, c.len);
        qvdns_server_request_discard(held);
        held = nullptr;
    }
    receive(QuerySpec{}, fx.tcp);
    // Two records of 40012 bytes plus 29 make 80053, well past 65536.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(qvdns_server_request_append_record(held, 0, "example.com", 16, 1, 0, 40000, 0,
                                                     reinterpret_cast<char *>(data.data())),
                  0);
    Bytes msg = format();
    EXPECT_EQ(msg.size(), 512u);
    EXPECT_TRUE(read_reply(msg).flags & 0x0200);
}

// A name that cannot be written fails the formatting; the program keeps
// the request and may append no more, or discard it.
TEST_F(ReplyFormat, unwritable_names_fail_formatting)
{
    const std::string long_label(64, 'a');
    // The names break a limit each way: a 64-byte label where 63 is the most, a name of 261
    // characters that also has a 200-byte label, and an empty label in the middle.
    const std::string long_name = std::string(200, 'b') + "." + std::string(60, 'c');
    for (const std::string &name : {long_label, long_name, std::string("a..b")}) {
        SCOPED_TRACE(name);
        receive(QuerySpec{});
        // Appending accepts the bad target; the name is only checked when it is written to the
        // wire.
        ASSERT_EQ(qvdns_server_request_append_cname(held, "example.com", name.c_str(), 1), 0);
        EXPECT_LT(qvdns_server_request_format_response(held, 0), 0);
        EXPECT_EQ(port_request_of(held)->response, nullptr);
        // A failed send does not release the request either, so the discard below is still needed.
        EXPECT_LT(qvdns_server_request_send_reply(held, 0), 0);
        qvdns_server_request_discard(held);
        held = nullptr;
    }
}

TEST_F(ReplyFormat, rcode_beyond_15_is_refused)
{
    receive(QuerySpec{});
    EXPECT_EQ(qvdns_server_request_format_response(held, 16), -1);
    EXPECT_EQ(qvdns_server_request_format_response(held, -1), -1);
    // The header has four bits for the rcode, so 15 is the largest. The two refusals above leave
    // the request usable, and it can still be formatted.
    EXPECT_EQ(read_reply(format(15)).flags & 0x000F, 15);
}

// Every allocation of appending and formatting, failed in turn: the
// operation reports it, the request can still be discarded, nothing leaks.
TEST_F(ReplyFormat, failed_allocations_leave_no_leak)
{
    QuerySpec spec;
    spec.names = {"a.example.com", "b.example.com"};
    uint8_t addrs[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The port keeps the buffer its first reply is written in.
    receive(spec);
    // Formatting once before the sweep gets that buffer allocated early, so it is not counted as a
    // live block in the runs below.
    format();
    qvdns_server_request_discard(held);
    held = nullptr;
    size_t failed = qvtest::CountingMemory::sweep([&](qvtest::CountingMemory &mm) {
        Bytes q = build_query(spec);
        // Does not use receive(), which expects a request: here the parse itself may fail for lack
        // of memory, and held then stays null.
        request_parse(q.data(), q.size(), fx.udp, nullptr, 0, nullptr);
        if (!held)
            return;
        bool ok = qvdns_server_request_append_a(held, "a.example.com", 2, addrs, 1) == 0 &&
                  qvdns_server_request_append_cname(held, "b.example.com", "c.example.com", 1) ==
                      0 &&
                  qvdns_server_request_format_response(held, 0) == 0;
        // A compression entry that cannot be stored only costs compression.
        if (!ok) {
            // Checked in one direction only: a failure needs an injected one to explain it, but a
            // run with an injected failure may still succeed.
            EXPECT_TRUE(mm.injected());
        }
        qvdns_server_request_discard(held);
        // Without this, a later run whose parse fails would take the old pointer for a new
        // request.
        held = nullptr;
        EXPECT_EQ(mm.live_blocks(), 0u);
    });
    // Guards against a sweep in which no allocation was ever made to fail.
    EXPECT_GT(failed, 0u);
}

}  // namespace
