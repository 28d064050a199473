// Bounded formatting, ASCII-only text helpers and character classes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "util-internal.h"

TEST(Snprintf, AlwaysTerminatesAndReportsFullLength)
{
    // Filled without a terminator, so the zero that ends "abc" can only come from the call.
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(qvutil_snprintf(buf, 4, "%s", "abcdef"), 6);
    EXPECT_STREQ(buf, "abc");
    char untouched = 'q';
    // With size 0 nothing is written and the result is 0, not the full length of 6.
    EXPECT_EQ(qvutil_snprintf(&untouched, 0, "%s", "abcdef"), 0);
    EXPECT_EQ(untouched, 'q');
}

TEST(AsciiCaseCompare, Table)
{
    // Results are exactly -1, 0 or 1. "abcX" and "ABCY" are equal over 3 characters, but at 4 'x'
    // sorts before 'y' and gives -1. The bytes c4 and e4 are a Latin-1 case pair and must stay
    // different.
    struct Case {
        const char *a, *b;
        size_t n;  // 0: unbounded
        int expect;
    } cases[] = {
        {"ABC", "abd", 0, -1},  {"a", "A", 0, 0},       {"abd", "ABC", 0, 1},
        {"abc", "abcd", 0, -1}, {"abcX", "ABCY", 3, 0}, {"abcX", "ABCY", 4, -1},
        {"\xc4", "\xe4", 0, -1}, {"", "", 0, 0},
    };
    for (const auto &c : cases) {
        int r = c.n ? qvutil_ascii_strncasecmp(c.a, c.b, c.n) : qvutil_ascii_strcasecmp(c.a, c.b);
        EXPECT_EQ(r, c.expect) << c.a << " vs " << c.b;
    }
}

TEST(CharacterClasses, FollowAsciiAndIgnoreHighBytes)
{
    for (unsigned c = 0; c < 256; ++c) {
        auto u = static_cast<unsigned char>(c);
        // The C library is asked only about codes below 128, since its answers above that depend
        // on the locale. Its nonzero results are reduced to true, so the macros must yield exactly
        // 0 or 1.
        bool ascii = c < 128;
        EXPECT_EQ(QVUTIL_ISALPHA_(u), ascii && isalpha(static_cast<int>(c)) != 0) << c;
        EXPECT_EQ(QVUTIL_ISALNUM_(u), ascii && isalnum(static_cast<int>(c)) != 0) << c;
        EXPECT_EQ(QVUTIL_ISDIGIT_(u), ascii && isdigit(static_cast<int>(c)) != 0) << c;
        EXPECT_EQ(QVUTIL_ISXDIGIT_(u), ascii && isxdigit(static_cast<int>(c)) != 0) << c;
        EXPECT_EQ(QVUTIL_ISSPACE_(u), ascii && isspace(static_cast<int>(c)) != 0) << c;
        EXPECT_EQ(QVUTIL_ISPRINT_(u), ascii && isprint(static_cast<int>(c)) != 0) << c;
        EXPECT_EQ(QVUTIL_ISLOWER_(u), ascii && islower(static_cast<int>(c)) != 0) << c;
        EXPECT_EQ(QVUTIL_ISUPPER_(u), ascii && isupper(static_cast<int>(c)) != 0) << c;
        EXPECT_EQ(QVUTIL_TOLOWER_(u), ascii ? tolower(static_cast<int>(c)) : static_cast<int>(c));
        EXPECT_EQ(QVUTIL_TOUPPER_(u), ascii ? toupper(static_cast<int>(c)) : static_cast<int>(c));
    }
    // In Latin-1 these are the next-line control and the no-break space, which some locales class
    // as space.
    EXPECT_FALSE(QVUTIL_ISSPACE_(0x85));
    EXPECT_FALSE(QVUTIL_ISSPACE_(0xa0));
    EXPECT_FALSE(QVUTIL_ISPRINT_(0xa0));
}

TEST(TrimTrailingBlanks, Table)
{
    // Only spaces and tabs are trimmed, and only at the end: "x\n " loses its space and stops at
    // the newline.
    struct Case {
        const char *in, *out;
    } cases[] = {{"a \t", "a"}, {" \t ", ""}, {"a b", "a b"}, {"", ""}, {"x\n ", "x\n"}};
    for (const auto &c : cases) {
        std::string s = c.in;
        // The text is cut in place by a zero byte. s keeps its old size, so the result is read
        // through c_str().
        qvutil_trim_trailing_blanks_(s.data());
        EXPECT_STREQ(s.c_str(), c.out) << '"' << c.in << '"';
    }
    // Null is accepted and ignored.
    qvutil_trim_trailing_blanks_(nullptr);
}

TEST(HexCharToInt, DigitsLettersAndOthers)
{
    const char *digits = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(qvutil_hex_char_to_int_(digits[i]), i);
        EXPECT_EQ(qvutil_hex_char_to_int_(static_cast<char>(toupper(digits[i]))), i);
    }
    // '/', ':', '@' and '`' are the direct neighbours of the digit and letter ranges, where a
    // bound wrong by one would show. The last two are '0' and 'a' with the high bit set.
    for (char c : {'g', 'G', ' ', '\0', '/', ':', '@', '`', static_cast<char>(0xb0), static_cast<char>(0xe1)})
        EXPECT_EQ(qvutil_hex_char_to_int_(c), -1) << int(c);
}
