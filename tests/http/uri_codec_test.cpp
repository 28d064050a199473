// Percent encoding and decoding in their three '+' modes, and HTML
// escaping. Inputs sit at the end of a page before an inaccessible one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/mm-internal.h"
#include "corvane/event.h"
#include "corvane/http.h"
#include "support/counting_mm.h"
#include "support/guarded_text.h"
#include "support/log_capture.h"
#include "uri-internal.h"

namespace {

// Takes over a text the library allocated.
std::string take(char *text)
{
    // A null result becomes a text that shows in the failure message; building a string from a
    // null pointer would be undefined.
    if (!text)
        return "(null)";
    // The copy ends at the first zero byte, so results that may contain one need their length and
    // cannot go through here.
    std::string s = text;
    event_mm_free_(text);
    return s;
}

// ---- Encoding ---------------------------------------------------------------

struct EncodeCase {
    std::string text;
    // Applies to spaces alone: a literal '+' becomes %2B in both modes, which keeps it distinct
    // from an encoded space.
    bool space_as_plus;
    const char *want;
};

// Found by googletest through the argument's namespace. It prints the text with its special bytes
// escaped instead of a dump of the struct.
void PrintTo(const EncodeCase &c, std::ostream *os)
{
    *os << ::testing::PrintToString(c.text) << (c.space_as_plus ? " space as plus" : "");
}

const EncodeCase kEncodeCases[] = {
    {"a b~", true, "a+b~"},
    {"a b~", false, "a%20b~"},
    {"\xe9", false, "%E9"},
    {"AZaz09-._~", false, "AZaz09-._~"},
    {"!*'();:@&=+$,/?#[]%", true, "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%23%5B%5D%25"},
    {"+ ", true, "%2B+"},
    {"\x01\x7f\x80\xff", false, "%01%7F%80%FF"},
    {"", false, ""},
};

class UriEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(UriEncode, unreserved_bytes_stay_and_the_rest_become_upper_case_triples)
{
    const EncodeCase &c = GetParam();
    qvtest::GuardedText text(c.text);
    // A length of -1 makes the encoder look for the terminator itself. The call after it gives the
    // same length explicitly and must agree.
    EXPECT_EQ(take(qvhttp_uriencode(text.c_str(), -1, c.space_as_plus)), c.want);
    EXPECT_EQ(take(qvhttp_uriencode(text.c_str(), static_cast<ssize_t>(c.text.size()),
                                    c.space_as_plus)),
              c.want);
    // This function has no option for spaces and writes %20, so the rows that want '+' do not
    // apply to it.
    if (!c.space_as_plus) {
        EXPECT_EQ(take(qvhttp_encode_uri(text.c_str())), c.want);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UriEncode, ::testing::ValuesIn(kEncodeCases));

TEST(UriEncode, an_explicit_length_carries_nul_bytes_and_stops_where_told)
{
    // There is no terminator, so the length is what ends the text; the 'c' lies just outside it.
    const char bytes[] = {'a', '\0', 'b', 'c'};
    EXPECT_EQ(take(qvhttp_uriencode(bytes, 3, 0)), "a%00b");
}

TEST(UriEncode, a_length_no_text_can_have_is_refused)
{
    const char *text = "abc";
    // At up to three output bytes for an input byte, the result for this length would exceed what
    // 64 bits can count.
    EXPECT_EQ(qvhttp_uriencode(text, INT64_MAX, 0), nullptr);
    // Past the end of the address range.
    auto *high = reinterpret_cast<const char *>(UINTPTR_MAX - 8);
    // Sixteen bytes from here would pass the top of the address range and wrap to its start. The
    // address is made up, so the refusal must come before a byte is read.
    EXPECT_EQ(qvhttp_uriencode(high, 16, 0), nullptr);
}

TEST(UriEncode, out_of_memory_gives_null)
{
    qvtest::CountingMemory mm;
    mm.fail_at(1);
    EXPECT_EQ(qvhttp_encode_uri("a b"), nullptr);
    // The failed call must leave no block behind.
    EXPECT_EQ(mm.live_blocks(), 0u);
}

// ---- Decoding ---------------------------------------------------------------

struct DecodeCase {
    std::string text;
    const char *plus_after_query;  // qvhttp_decode_uri: '+' a space after the first '?'
    const char *plus_kept;         // qvhttp_uridecode(text, 0, ...)
    const char *plus_as_space;     // qvhttp_uridecode(text, 1, ...)
};

void PrintTo(const DecodeCase &c, std::ostream *os)
{
    *os << ::testing::PrintToString(c.text);
}

// Decoding is a single pass. In "%%41" the first '%' is not followed by two hex digits and stays,
// then %41 becomes A, and the resulting "%A" is not looked at again. For the same reason a '?'
// that came from %3F does not switch '+' to a space: the switch depends on the character in the
// input.
const DecodeCase kDecodeCases[] = {
    {"a+b?c+d%41", "a+b?c dA", "a+b?c+dA", "a b?c dA"},
    {"%4", "%4", "%4", "%4"},
    {"%zz", "%zz", "%zz", "%zz"},
    {"%", "%", "%", "%"},
    {"%%41", "%A", "%A", "%A"},
    {"%4g%g4", "%4g%g4", "%4g%g4", "%4g%g4"},
    {"%e9%E9%7e", "\xe9\xe9~", "\xe9\xe9~", "\xe9\xe9~"},
    {"?+?+", "? ? ", "?+?+", "? ? "},
    {"%3F+", "?+", "?+", "? "},  // an encoded '?' starts nothing
    {"", "", "", ""},
};

class UriDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(UriDecode, each_plus_mode_decodes_as_it_says)
{
    const DecodeCase &c = GetParam();
    qvtest::GuardedText text(c.text);
    EXPECT_EQ(take(qvhttp_decode_uri(text.c_str())), c.plus_after_query);
    size_t n = 0;
    EXPECT_EQ(take(qvhttp_uridecode(text.c_str(), 0, &n)), c.plus_kept);
    // The length counts decoded bytes without the terminator.
    EXPECT_EQ(n, std::string(c.plus_kept).size());
    // The length may be left out here, as no row decodes to a zero byte.
    EXPECT_EQ(take(qvhttp_uridecode(text.c_str(), 1, nullptr)), c.plus_as_space);
}

INSTANTIATE_TEST_SUITE_P(Cases, UriDecode, ::testing::ValuesIn(kDecodeCases));

TEST(UriDecode, a_triple_cut_by_the_length_stays_as_it_is)
{
    const std::string text = "x%41";
    // Lengths 2 and 3 end inside the triple, while the rest of it is still in memory behind them.
    // A decoder that checked the bytes but not the length would wrongly produce "xA".
    for (size_t length : {2u, 3u}) {
        // One extra byte leaves room for the terminator. The filler is not zero, so the text ends
        // in the right place only if the decoder wrote one.
        std::string out(length + 1, '#');
        ssize_t n = qvhttp_decode_uri_internal(text.data(), length, out.data(), 0);
        EXPECT_EQ(std::string(out.c_str()), text.substr(0, length));
        EXPECT_EQ(n, static_cast<ssize_t>(length));
    }
    std::string out(5, '#');
    // With the full length the triple shrinks to one byte; the result is 2, the terminator not
    // counted.
    EXPECT_EQ(qvhttp_decode_uri_internal(text.data(), 4, out.data(), 0), 2);
    EXPECT_STREQ(out.c_str(), "xA");
}

// A decoded NUL would end the text early: "/secret%00.png" must not come
// back as "/secret". Only a caller that takes the length gets it.
TEST(UriDecode, a_decoded_nul_needs_a_caller_that_takes_the_length)
{
    for (const char *text : {"/secret%00.png", "%00", "a?b%00"}) {
        EXPECT_EQ(qvhttp_decode_uri(text), nullptr) << text;
        EXPECT_EQ(qvhttp_uridecode(text, 0, nullptr), nullptr) << text;
        EXPECT_EQ(qvhttp_uridecode(text, 1, nullptr), nullptr) << text;
    }
    size_t n = 0;
    char *decoded = qvhttp_uridecode("/secret%00.png", 0, &n);
    ASSERT_NE(decoded, nullptr);
    // 7 bytes before the zero, the zero itself and 4 after it make 12. The count is spelled out
    // because a string built from the literal alone would end at the zero.
    EXPECT_EQ(std::string(decoded, n), std::string("/secret\0.png", 12));
    event_mm_free_(decoded);
}

TEST(UriDecode, out_of_memory_logs_the_size_and_gives_null)
{
    qvtest::LogCapture log;
    qvtest::CountingMemory mm;
    // With true the refusal outlasts the first request, so the second decoder below fails too.
    mm.fail_at(1, true);
    EXPECT_EQ(qvhttp_decode_uri("abc"), nullptr);
    // Three characters and a terminator. The input length serves as the bound, since decoding does
    // not make a text longer.
    EXPECT_TRUE(log.contains(QV_LOG_WARN, "qvhttp_decode_uri: malloc(4)"));
    EXPECT_EQ(qvhttp_uridecode("abcd", 0, nullptr), nullptr);
    EXPECT_TRUE(log.contains(QV_LOG_WARN, "qvhttp_uridecode: malloc(5)"));
}

// ---- HTML escaping ----------------------------------------------------------

struct EscapeCase {
    std::string text;
    const char *want;
};

void PrintTo(const EscapeCase &c, std::ostream *os)
{
    *os << ::testing::PrintToString(c.text);
}

// The input is taken as plain text, so a reference already in it is escaped once more: "&amp;"
// becomes "&amp;amp;". Bytes outside ASCII pass through unchanged.
const EscapeCase kEscapeCases[] = {
    {"<a href='x'>&</a>", "&lt;a href=&#039;x&#039;&gt;&amp;&lt;/a&gt;"},
    {"\"q\"", "&quot;q&quot;"},
    {"&amp;", "&amp;amp;"},
    {"plain \xe9 text", "plain \xe9 text"},
    {"", ""},
};

class HtmlEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(HtmlEscape, the_five_special_characters_become_references)
{
    const EscapeCase &c = GetParam();
    // The guarded copy is a temporary that lasts until the end of the full expression, so it is
    // still there while the escaper reads it.
    EXPECT_EQ(take(qvhttp_htmlescape(qvtest::GuardedText(c.text).c_str())), c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, HtmlEscape, ::testing::ValuesIn(kEscapeCases));

TEST(HtmlEscape, null_and_out_of_memory_give_null)
{
    EXPECT_EQ(qvhttp_htmlescape(nullptr), nullptr);
    qvtest::LogCapture log;
    qvtest::CountingMemory mm;
    mm.fail_at(1);
    EXPECT_EQ(qvhttp_htmlescape("<>"), nullptr);
    // "&lt;" and "&gt;" have 4 characters each, and the terminator makes 9. The size is that of
    // the finished text, so it is worked out before memory is requested.
    EXPECT_TRUE(log.contains(QV_LOG_WARN, "qvhttp_htmlescape: malloc(9)"));
}

}  // namespace
