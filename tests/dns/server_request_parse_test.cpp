// Reading received queries into requests: what reaches the program, what
// is answered at once and what is dropped.
#include <gtest/gtest.h>

#include "support/counting_mm.h"
#include "support/guarded_text.h"
#include "server-internal.h"
#include "server_test_util.h"

namespace {

using qvtest::build_query;
using qvtest::Bytes;
using qvtest::put16;
using qvtest::put_name;
using qvtest::QuerySpec;
using qvtest::ServerFixture;

// Values copied out of a request while the handler runs, because the handler discards the request
// before the test compares anything.
struct Seen {
    int flags;
    std::vector<std::pair<std::string, int>> questions;  // name, type
    uint16_t max_udp;
    uint32_t n_additional;
};

// One row of the table. The fields after delivered are compared only when delivered is true.
struct ParseCase {
    const char *label;
    Bytes packet;
    bool delivered;
    std::vector<std::pair<std::string, int>> questions;
    int flags;
    uint16_t max_udp;
    uint32_t n_additional;
};

// Makes the 12-byte header. The counts are written as given, without regard to what is appended
// later, so a row can claim more questions or records than it carries.
Bytes header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar)
{
    Bytes b;
    put16(b, 0x4242);
    put16(b, flags);
    for (uint16_t v : {qd, an, ns, ar})
        put16(b, v);
    return b;
}

// Works on its own copy of b, so calls can be nested or reuse a prefix. The class is 1 (IN); with
// an empty name the question takes 5 bytes: one zero byte, type and class.
Bytes with_question(Bytes b, const std::string &name, uint16_t type)
{
    put_name(b, name);
    put16(b, type);
    put16(b, 1);
    return b;
}

// A record with owner root: TYPE, CLASS, TTL, RDLENGTH and rdlength bytes
// (or fewer, to run past the end).
Bytes with_record(Bytes b, uint16_t type, uint16_t rclass, uint16_t rdlength, size_t present)
{
    // The fixed part takes 11 bytes: the root name in 1, type 2, class 2, TTL 4 and RDLENGTH 2.
    b.push_back(0);
    put16(b, type);
    put16(b, rclass);
    b.insert(b.end(), {0, 0, 0, 0});
    put16(b, rdlength);
    // The length actually appended is independent of rdlength: 40 claimed with 3 present leaves
    // the record 37 bytes short.
    b.insert(b.end(), present, 0xAB);
    return b;
}

std::vector<ParseCase> parse_cases()
{
    QuerySpec two;
    two.names = {"a.example", "b.example"};
    QuerySpec opt4096;
    opt4096.opt_size = 4096;
    QuerySpec opt256;
    opt256.opt_size = 256;
    // A second question whose name is a pointer to the first.
    Bytes pointer = with_question(header(0x0100, 2, 0, 0, 0), "www.example.org", 28);
    // 0xC0, 12 points to offset 12, just after the header, where the first question's name starts.
    // Type 1 and class 1 follow, so both questions share a name but not a type.
    pointer.insert(pointer.end(), {0xC0, 12, 0, 1, 0, 1});
    Bytes one = with_question(header(0x0100, 1, 0, 0, 0), "example.com", 1);
    // Lacks only the last byte of the question's class.
    Bytes truncated(one.begin(), one.end() - 1);
    Bytes big_qdcount = with_question(header(0x0100, 65535, 0, 0, 0), "", 1);
    Bytes an_then_opt = with_record(with_question(header(0x0100, 1, 1, 0, 1), "x", 1), 16, 1, 3, 3);
    // An OPT record carries the sender's UDP payload size in its class field, hence 1232 as the
    // class here.
    an_then_opt = with_record(an_then_opt, 41, 1232, 0, 0);
    // The record claims 40 bytes, but only its 3 bytes and the 11 of the OPT follow. Skipping 40
    // therefore lands past the end while an additional record is still due.
    Bytes overrun = with_record(with_question(header(0x0100, 1, 1, 0, 1), "x", 1), 16, 1, 40, 3);
    overrun = with_record(overrun, 41, 1232, 0, 0);
    // The same overrun with ARCOUNT 0: nothing has to be read after the skipped record, and the
    // row expects delivery.
    Bytes last_overrun = with_record(with_question(header(0x0100, 1, 1, 0, 0), "x", 1), 16, 1, 40, 3);
    Bytes two_opts = with_record(with_question(header(0x0100, 1, 0, 0, 2), "x", 1), 41, 2048, 0, 0);
    two_opts = with_record(two_opts, 41, 4000, 0, 0);
    Bytes ar_short = with_question(header(0x0100, 1, 0, 0, 1), "x", 1);
    // The additional record stops after its root name and type 41, before the class.
    ar_short.insert(ar_short.end(), {0, 0, 41});
    // The expected max_udp is 512 both without an OPT and with one announcing 256, so 512 acts as
    // a floor. Of the flags 0x07B0 only 0x0100 and 0x0010 remain, giving 0x0110.
    return {
        {"empty datagram", {}, false, {}, 0, 0, 0},
        {"ten bytes", Bytes(10, 0), false, {}, 0, 0, 0},
        {"no questions", header(0x0100, 0, 0, 0, 0), false, {}, 0, 0, 0},
        {"a response", with_question(header(0x8100, 1, 0, 0, 0), "x", 1), false, {}, 0, 0, 0},
        {"one question", one, true, {{"example.com", 1}}, 0x0100, 512, 0},
        {"only RD and CD are kept", with_question(header(0x07B0, 1, 0, 0, 0), "x", 1), true,
         {{"x", 1}}, 0x0110, 512, 0},
        {"two questions", build_query(two), true, {{"a.example", 1}, {"b.example", 1}}, 0x0100,
         512, 0},
        {"compressed question", pointer, true, {{"www.example.org", 28}, {"www.example.org", 1}},
         0x0100, 512, 0},
        {"root question", with_question(header(0, 1, 0, 0, 0), "", 2), true, {{"", 2}}, 0, 512, 0},
        {"truncated question", truncated, false, {}, 0, 0, 0},
        {"QDCOUNT beyond the message", big_qdcount, false, {}, 0, 0, 0},
        {"OPT 4096", build_query(opt4096), true, {{"example.com", 1}}, 0x0100, 4096, 1},
        {"OPT below 512", build_query(opt256), true, {{"example.com", 1}}, 0x0100, 512, 1},
        {"answer skipped before OPT", an_then_opt, true, {{"x", 1}}, 0x0100, 1232, 1},
        {"skipped record overruns", overrun, false, {}, 0, 0, 0},
        {"last skipped record overruns unnoticed", last_overrun, true, {{"x", 1}}, 0x0100, 512,
         0},
        {"first OPT wins", two_opts, true, {{"x", 1}}, 0x0100, 2048, 1},
        {"additional record cut short", ar_short, false, {}, 0, 0, 0},
    };
}

class RequestParse : public testing::Test {
protected:
    ServerFixture fx;
    std::vector<Seen> seen;

    RequestParse()
    {
        // Everything is copied before the discard, names into std::string, since pub must not be
        // touched afterwards. port_request_of leads from the public request to the internal one
        // that holds the size limit and the additional count.
        fx.handler = [this](qvdns_server_request *pub) {
            port_request *req = port_request_of(pub);
            Seen s = {pub->flags, {}, req->max_udp_reply_size, req->n_additional};
            for (int i = 0; i < pub->nquestions; ++i)
                s.questions.emplace_back(pub->questions[i]->name, pub->questions[i]->type);
            seen.push_back(s);
            qvdns_server_request_discard(pub);
        };
    }

    void parse(const Bytes &packet)
    {
        qvtest::GuardedBytes g(packet.data(), packet.size());
        // Calls the parser directly, without a socket or a turn of the event loop. A delivered
        // request has passed through the handler by the time this returns, so callers can look at
        // seen at once.
        request_parse(g.data(), packet.size(), fx.udp, nullptr, 0, nullptr);
    }
};

TEST_F(RequestParse, table_of_queries)
{
    for (const ParseCase &c : parse_cases()) {
        SCOPED_TRACE(c.label);
        // The fixture is shared by all rows, so what the previous row delivered has to go first.
        seen.clear();
        parse(c.packet);
        // ASSERT rather than EXPECT, because seen[0] below would be out of range if nothing was
        // delivered. A mismatch ends the whole table.
        ASSERT_EQ(seen.size(), c.delivered ? 1u : 0u);
        if (!c.delivered)
            continue;
        EXPECT_EQ(seen[0].flags, c.flags);
        EXPECT_EQ(seen[0].questions, c.questions);
        EXPECT_EQ(seen[0].max_udp, c.max_udp);
        EXPECT_EQ(seen[0].n_additional, c.n_additional);
    }
}

// Every prefix of a well-formed query is either dropped or read as what
// it holds; none reads past its end (the guard page would fault).
TEST_F(RequestParse, every_prefix_of_queries_is_safe)
{
    for (const ParseCase &c : parse_cases()) {
        if (!c.delivered)
            continue;
        SCOPED_TRACE(c.label);
        for (size_t cut = 0; cut < c.packet.size(); ++cut) {
            seen.clear();
            parse(Bytes(c.packet.begin(), c.packet.begin() + static_cast<long>(cut)));
            // Some prefixes may still be delivered, for instance when only the claimed data of a
            // last skipped record gets shorter. The questions must then be complete; flags and
            // sizes are not compared.
            if (!seen.empty()) {
                EXPECT_EQ(seen[0].questions, c.questions) << "cut at " << cut;
            }
        }
    }
}

// A 17-byte message claiming 65535 questions costs no more than what
// five-byte questions in its 5 bytes of body could need.
TEST_F(RequestParse, question_array_is_bounded_by_the_message)
{
    Bytes packet = with_question(header(0x0100, 65535, 0, 0, 0), "", 1);
    // Created after the fixture has opened its ports, so the zero live blocks expected below
    // concern the parse alone.
    qvtest::CountingMemory mm;
    parse(packet);
    EXPECT_TRUE(seen.empty());
    // An array of 65535 eight-byte pointers would need 524280 bytes, so staying under 1024 shows
    // that the claimed count did not set the size.
    EXPECT_LT(mm.largest_request(), 1024u);
    EXPECT_EQ(mm.live_blocks(), 0u);
}

// Every allocation of reading a query, failed in turn: the query is
// dropped and nothing is left behind.
TEST_F(RequestParse, failed_allocations_drop_the_query_cleanly)
{
    // Two names and an OPT take the parser through several questions and an additional record, so
    // the sweep reaches the allocations of each.
    QuerySpec spec;
    spec.names = {"a.example", "b.example"};
    spec.opt_size = 1400;
    Bytes packet = build_query(spec);
    size_t failed = qvtest::CountingMemory::sweep([&](qvtest::CountingMemory &mm) {
        seen.clear();
        parse(packet);
        // A run in which no failure was injected must deliver the query. In both outcomes no block
        // may remain, as the handler has already discarded a delivered request.
        EXPECT_EQ(seen.size(), mm.injected() ? 0u : 1u);
        EXPECT_EQ(mm.live_blocks(), 0u);
    });
    // Without this the test would also pass if the sweep had never failed an allocation.
    EXPECT_GT(failed, 0u);
}

}  // namespace
