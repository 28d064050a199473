// The certificate-name matcher over a table of patterns and host names:
// exact names ignoring ASCII case only, where a wildcard may stand and how
// much it covers, internationalised names, trailing dots and numeric
// hosts. Every text sits at the end of a page with an inaccessible page
// after it, so that a read past its NUL faults.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hostcheck.h"
#include "support/guarded_text.h"

namespace {

struct HostCase {
    const char *pattern;  // NULL: absent
    const char *host;     // NULL: absent
    int want;
};

void PrintTo(const HostCase &c, std::ostream *os)
{
    *os << (c.pattern ? c.pattern : "(null)") << " for " << (c.host ? c.host : "(null)");
}

const HostCase kHostCases[] = {
    // Absent or empty texts never match.
    {nullptr, "a.b.c", 0},
    {"", "a.b.c", 0},
    {"a.b.c", nullptr, 0},
    {"a.b.c", "", 0},
    {"", "", 0},
    // Plain names: ASCII case is ignored, other bytes compare as they are.
    {"A.B.D", "a.b.d", 1},
    {"a.b.d", "a.b.dd", 0},
    {"a.b.dd", "a.b.d", 0},
    {"\xc3\xa9.b.c", "\xc3\xa9.b.c", 1},
    {"\xc3\xa9.b.c", "\xc3\x89.b.c", 0},
    {"\xe9.b.c", "\xc9.b.c", 0},
    // The wildcard covers one or more characters of the left-most label.
    {"*.b.c", "a.b.c", 1},
    {"*.b.c", "A.B.C", 1},
    {"*.b.c", "b.c", 0},
    {"*.b.c", ".b.c", 0},
    {"*.b.c", "a.x.b.c", 0},
    {"*.b.c", "a", 0},
    {"*.b.c", "abc", 0},
    {"*.*.c", "a.b.c", 0},
    {"*.\xc3\xa9.c", "a.\xc3\xa9.c", 1},
    // A pattern of two labels takes no wildcard: "*.c" would cover a
    // whole top-level domain.
    {"*.c", "a.c", 0},
    {"*.c", "*.c", 1},
    {"*", "a", 0},
    // Prefix and suffix around the '*'.
    {"f*.b.c", "foo.b.c", 1},
    {"f*.b.c", "f.b.c", 0},
    {"f*.b.c", "goo.b.c", 0},
    {"*o.b.c", "foo.b.c", 1},
    {"*o.b.c", "fo.b.c", 1},
    {"*o.b.c", "o.b.c", 0},
    {"*o.b.c", "fox.b.c", 0},
    {"F*O.b.C", "fxo.B.c", 1},
    {"f*o.b.c", "fo.b.c", 0},
    {"f*o.b.c", "f.o.b.c", 0},
    // Only the first '*' is a wildcard.
    {"a**.b.c", "ab*.b.c", 1},
    {"a**.b.c", "abc.b.c", 0},
    // Outside the left-most label a '*' is an ordinary character.
    {"a.*.b.c", "a.x.b.c", 0},
    {"a.*.b.c", "a.*.b.c", 1},
    // Internationalised names take no wildcard, whatever their case.
    {"xn--*.b.c", "xn--abc.b.c", 0},
    {"XN--*.b.c", "xn--abc.b.c", 0},
    {"xN--a*.b.c", "xn--abc.b.c", 0},
    {"xn--abc.b.c", "XN--ABC.B.C", 1},
    {"xn-*.b.c", "xn-a.b.c", 1},
    // Host names are not normalised: a trailing dot is one byte more.
    {"a.b.c", "a.b.c.", 0},
    {"*.b.c", "a.b.c.", 0},
    {"a.b.c.", "a.b.c", 0},
    {"a.b.c.", "a.b.c.", 1},
    {"*.b.c.", "a.b.c.", 1},
    // A numeric host matches only its own text, never a wildcard.
    {"*.0.0.1", "127.0.0.1", 0},
    {"1*.0.0.1", "127.0.0.1", 0},
    {"127.0.0.1", "127.0.0.1", 1},
    {"*.b.c", "1.b.c", 1},
};

class HostCheck : public ::testing::TestWithParam<HostCase> {};

std::unique_ptr<qvtest::GuardedText> guard(const char *text)
{
    return text ? std::make_unique<qvtest::GuardedText>(text) : nullptr;
}

const char *text_of(const std::unique_ptr<qvtest::GuardedText> &text)
{
    return text ? text->c_str() : nullptr;
}

TEST_P(HostCheck, pattern_matches_host_as_listed)
{
    const HostCase &c = GetParam();
    auto pattern = guard(c.pattern);
    auto host = guard(c.host);
    EXPECT_EQ(Curl_cert_hostcheck(text_of(pattern), text_of(host)), c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostCheck, ::testing::ValuesIn(kHostCases));

struct AddressCase {
    const char *host;
    int numeric;
    std::string bytes;
};

// The bytes are what a certificate's IP address name holds.
TEST(HostCheckAddress, numeric_hosts_give_their_address_bytes)
{
    using namespace std::string_literals;
    const AddressCase cases[] = {
        {"127.0.0.1", 1, "\x7f\0\0\x01"s},
        {"::1", 1, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01"s},
        {"[::1]", 1, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01"s},
        {"[fe80::a:b]", 1, "\xfe\x80\0\0\0\0\0\0\0\0\0\0\0\x0a\0\x0b"s},
        {"[127.0.0.1]", 0, ""},
        {"[::1", 0, ""},
        {"::1]", 0, ""},
        {"[]", 0, ""},
        {"[[::1]]", 0, ""},
        {"127.0.0.1.", 0, ""},
        {"127.1", 0, ""},
        {"www.example.com", 0, ""},
        {"[0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000]", 0, ""},
    };
    for (const AddressCase &c : cases) {
        qvtest::GuardedText host(c.host);
        hostcheck_address address{};
        ASSERT_EQ(hostcheck_parse_address(host.c_str(), &address), c.numeric) << c.host;
        if (c.numeric) {
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(address.bytes), address.len), c.bytes) << c.host;
        }
    }
}

}  // namespace
