// Query strings split into header lists: strict and lenient pieces,
// last-value-wins, value decoding, and the list after a failure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "corvane/http.h"
#include "support/counting_mm.h"
#include "support/guarded_text.h"
#include "support/log_capture.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr int kLenient = QVHTTP_QUERY_LENIENT;
constexpr int kLastWins = QVHTTP_QUERY_LAST_VALUE_WINS;

// Copies keys and values out in link order, so a comparison also checks order and repeated keys,
// and the result stays valid after the list is cleared.
Pairs entries(const qvhttp_header_list &headers)
{
    Pairs pairs;
    for (const qvhttp_header *h = headers.first; h; h = h->link.next)
        pairs.emplace_back(h->key, h->value);
    return pairs;
}

// A failing row has an empty want that is compared all the same: a refused query must not leave
// the entries read before the bad piece.
struct QueryCase {
    std::string query;
    int flags;
    bool ok;
    Pairs want;
};

void PrintTo(const QueryCase &c, std::ostream *os)
{
    *os << ::testing::PrintToString(c.query) << " flags " << c.flags;
}

// "a=1&b&=3" has a piece without "=" and one without a key. Strict parsing refuses it all; lenient
// parsing keeps b with an empty value and drops "=3". With last-value-wins, keys match without
// regard to case and the later entry goes to the end: "A=1&b=2&a=3" gives b=2, then a=3. In strict
// mode one "&" may end the text, but an empty piece before another "&" fails.
const QueryCase kQueryCases[] = {
    {"a=1&b&=3", 0, false, {}},
    {"a=1&b&=3", kLenient, true, {{"a", "1"}, {"b", ""}}},
    {"a=1&a=2", 0, true, {{"a", "1"}, {"a", "2"}}},
    {"a=1&a=2", kLastWins, true, {{"a", "2"}}},
    {"A=1&b=2&a=3", kLastWins, true, {{"b", "2"}, {"a", "3"}}},
    {"a=%20+", 0, true, {{"a", "  "}}},
    {"%41+b=c%3D+d", 0, true, {{"%41+b", "c= d"}}},  // keys stay as sent
    {"a==b", 0, true, {{"a", "=b"}}},
    {"a=", 0, true, {{"a", ""}}},
    {"a=1&", 0, true, {{"a", "1"}}},
    {"a=1&&b=2", 0, false, {}},
    {"a=1&&b=2", kLenient, true, {{"a", "1"}, {"b", "2"}}},
    {"&", 0, false, {}},
    {"=", 0, false, {}},
    {"=", kLenient, true, {}},
    {"a", 0, false, {}},
    {"a", kLenient | kLastWins, true, {{"a", ""}}},
    {"", 0, true, {}},
    // A value that decodes to a NUL byte would be cut at it.
    {"a=x%00y", 0, false, {}},
    {"a=x%00y&b=2", kLenient, true, {{"b", "2"}}},
    {"a=%zz%4", 0, true, {{"a", "%zz%4"}}},
};

class QueryString : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryString, pieces_split_into_entries)
{
    const QueryCase &c = GetParam();
    qvtest::GuardedText text(c.query);
    qvhttp_header_list headers;
    EXPECT_EQ(qvhttp_parse_query_str_flags(text.c_str(), &headers, c.flags), c.ok ? 0 : -1);
    EXPECT_EQ(entries(headers), c.want);
    // Has to come before the next parse, which resets the head without freeing what it held and
    // would lose these entries.
    qvhttp_clear_headers(&headers);
    // The call without flags must agree with flags 0, so only those rows can share their expected
    // result.
    if (c.flags == 0) {
        EXPECT_EQ(qvhttp_parse_query_str(text.c_str(), &headers), c.ok ? 0 : -1);
        EXPECT_EQ(entries(headers), c.want);
        qvhttp_clear_headers(&headers);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, QueryString, ::testing::ValuesIn(kQueryCases));

TEST(QueryString, a_uri_gives_its_query_or_fails_to_parse)
{
    qvhttp_header_list headers;
    ASSERT_EQ(qvhttp_parse_query("http://h/p?x=1&y=a+b#f", &headers), 0);
    EXPECT_EQ(entries(headers), (Pairs{{"x", "1"}, {"y", "a b"}}));
    qvhttp_clear_headers(&headers);

    EXPECT_EQ(qvhttp_parse_query("http://h/p", &headers), 0);
    EXPECT_EQ(headers.first, nullptr);
    EXPECT_EQ(qvhttp_parse_query("http://h/p?", &headers), 0);
    EXPECT_EQ(headers.first, nullptr);
    EXPECT_EQ(qvhttp_parse_query("http://h/a b?x=1", &headers), -1);
    EXPECT_EQ(headers.first, nullptr);
    // An empty list also needs its tail link back at first, or the next append would write
    // elsewhere.
    EXPECT_EQ(headers.last_link, &headers.first);
}

TEST(QueryString, the_head_is_made_empty_first_even_when_it_held_garbage)
{
    qvhttp_header_list headers;
    // Fills both pointers with non-null junk, which a parser that followed or freed the old list
    // would trip over.
    std::memset(&headers, 0xa5, sizeof headers);
    ASSERT_EQ(qvhttp_parse_query_str("k=v", &headers), 0);
    EXPECT_EQ(entries(headers), (Pairs{{"k", "v"}}));
    qvhttp_clear_headers(&headers);
}

TEST(QueryString, out_of_memory_fails_with_an_empty_list_and_nothing_leaked)
{
    qvtest::LogCapture quiet;
    const size_t failed = qvtest::CountingMemory::sweep([](qvtest::CountingMemory &mm) {
        qvhttp_header_list headers;
        int rc = qvhttp_parse_query("/p?a=1&b=2&a=3", &headers);
        EXPECT_EQ(rc, mm.injected() ? -1 : 0);
        if (rc < 0) {
            EXPECT_EQ(headers.first, nullptr);
        }
        // Runs after a failure too, on the empty list; after a success the entries have to go
        // before the blocks are counted.
        qvhttp_clear_headers(&headers);
        EXPECT_EQ(mm.live_blocks(), 0u);
    });
    EXPECT_GT(failed, 6u);
}

}  // namespace
