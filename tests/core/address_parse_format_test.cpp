// Address text in and out, address-and-port parsing, the ordering and the
// address classes. Parser inputs sit at the very end of a page followed by
// an inaccessible one, so a read past the terminator faults.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "address-internal.h"
#include "corvane/util.h"
#include "support/guarded_text.h"

namespace {

using qvtest::GuardedText;

// The platform's own text of an address, for comparing results.
std::string platform_text(int af, const void *addr)
{
    // INET6_ADDRSTRLEN has room for the longest text of either family plus its terminator. If
    // inet_ntop fails it returns null, and the "?" given back instead matches no expected address,
    // so the comparison fails rather than building a string from a null pointer.
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(af, addr, buf, sizeof(buf)) ? buf : "?";
}

// Uses the platform's parser and not the one under test, so the formatting and class tests don't
// depend on qvutil_inet_pton. A bad literal is a non-fatal failure: the caller then goes on with
// the all-zero address set here.
in6_addr v6(const char *text)
{
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

// A null address means there is nothing to compare, which is how the refused rows are written; the
// accepted rows give the platform's text of the same bytes.
struct PtonCase {
    const char *text;
    int result;
    const char *address;  // the platform's text of the result
};

// N is deduced from the array, so a table can grow without a count to keep in step. The ASSERT
// returns from this helper at the first wrong result, so later rows of that table are not tried,
// while a wrong address lets the loop go on.
template <size_t N>
void expect_pton_cases(int af, const PtonCase (&cases)[N])
{
    for (const auto &c : cases) {
        GuardedText text(c.text);
        in6_addr out{};  // large enough for either family
        ASSERT_EQ(qvutil_inet_pton(af, text.c_str(), &out), c.result) << c.text;
        if (c.address) {
            EXPECT_EQ(platform_text(af, &out), c.address) << c.text;
        }
    }
}

}  // namespace

// The accepted rows follow scanf's habits: leading zeros stay decimal ("0003" is 3), white space
// may stand before a number but not after one, and a sign is allowed as long as the value ends up
// in 0 to 255, so "-0" passes and "-1" does not.
TEST(InetPton, Ipv4Table)
{
    // The wrapping rows are picked so that 32-bit arithmetic would give a valid part: 4294967297
    // is 2^32 + 1 and -4294967295 is 1 - 2^32, which both reduce to 1, and 4294967300 reduces to
    // 4. A parser that checked the range after wrapping would accept them.
    const PtonCase cases[] = {
        {"1.2.3.4", 1, "1.2.3.4"},
        {"255.255.255.255", 1, "255.255.255.255"},
        {"01.002.0003.4", 1, "1.2.3.4"},
        {" 1.\t2. 3.4", 1, "1.2.3.4"},
        {"+1.+2.3.4", 1, "1.2.3.4"},
        {"-0.1.2.3", 1, "0.1.2.3"},
        {"1.2.3", 0, nullptr},
        {"1.2.3.4x", 0, nullptr},
        {"1.2.3.4 ", 0, nullptr},
        {"1.2.3.4.5", 0, nullptr},
        {"256.1.1.1", 0, nullptr},
        {"1..2.3", 0, nullptr},
        {"1 .2.3.4", 0, nullptr},
        {"0x1.2.3.4", 0, nullptr},
        {"", 0, nullptr},
        {"-1.2.3.4", 0, nullptr},
        // scanf's %u would wrap these into range.
        {"4294967297.2.3.4", 0, nullptr},
        {"-4294967295.2.3.4", 0, nullptr},
        {"1.2.3.4294967300", 0, nullptr},
        {"99999999999999999999999999.1.1.1", 0, nullptr},
    };
    expect_pton_cases(AF_INET, cases);
}

TEST(InetPton, Ipv6Table)
{
    const PtonCase cases[] = {
        {"::", 1, "::"},
        {"::1", 1, "::1"},
        {"1::", 1, "1::"},
        {"1:2:3:4:5:6:7:8", 1, "1:2:3:4:5:6:7:8"},
        {"1::8", 1, "1::8"},
        {"ABCD:ef01::", 1, "abcd:ef01::"},
        {"::ffff:1.2.3.4", 1, "::ffff:1.2.3.4"},
        {"1:2:3:4:5:6:1.2.3.4", 1, "1:2:3:4:5:6:102:304"},
        {"::1.2.3.4", 1, "::1.2.3.4"},
        {"1:", 0, nullptr},
        {"1:::2", 0, nullptr},
        {"1::2::3", 0, nullptr},
        {":1::", 0, nullptr},
        {"1:2:3:4:5:6:7::8", 0, nullptr},
        {"1:2:3:4:5:6:7:8:9", 0, nullptr},
        {"1:2:3:4:5:6:7:1.2.3.4", 0, nullptr},
        {"1:2:3:4:5:6:7", 0, nullptr},
        {"12345::1", 0, nullptr},
        {"g::", 0, nullptr},
        {".1.2.3.4", 0, nullptr},
        {"1.2.3.4", 0, nullptr},
        {"::ffff:256.2.3.4", 0, nullptr},
        {"::ffff:4294967297.2.3.4", 0, nullptr},
        {"fe80::1%3", 0, nullptr},
        {"", 0, nullptr},
    };
    expect_pton_cases(AF_INET6, cases);
}

// Tells the two kinds of failure apart: -1 is a family the parser does not handle, 0 is text that
// is not an address of a family it does.
TEST(InetPton, OtherFamiliesAreMinusOneAndOutputIsUntouchedOnFailure)
{
    unsigned char out[16];
    // The pattern makes a stray write visible. Both refused texts go wrong late, at the fourth
    // part and at the ninth group, so a parser that stored values as it read them would already
    // have changed some bytes. One check after the three calls covers them all.
    memset(out, 0xaa, sizeof(out));
    EXPECT_EQ(qvutil_inet_pton(AF_UNIX, "1.2.3.4", out), -1);
    EXPECT_EQ(qvutil_inet_pton(AF_INET, "1.2.3.300", out), 0);
    EXPECT_EQ(qvutil_inet_pton(AF_INET6, "1:2:3:4:5:6:7:8:9", out), 0);
    for (unsigned char b : out)
        EXPECT_EQ(b, 0xaa);
}

TEST(InetPtonScope, ScopeIsANameOrANumber)
{
    // if_nametoindex gives 0 when no interface has that name. The "%lo" row then expects a refusal
    // with scope 0, so the table also holds on a host without "lo".
    unsigned lo = if_nametoindex("lo");
    struct Case {
        int af;
        const char *text;
        int result;
        unsigned scope;
    } cases[] = {
        {AF_INET6, "fe80::1%3", 1, 3},
        {AF_INET6, "fe80::1%lo", lo ? 1 : 0, lo},
        {AF_INET6, "fe80::1", 1, 0},
        {AF_INET6, "fe80::1%no-such-interface", 0, 0},
        {AF_INET6, "fe80::1%", 0, 0},
        {AF_INET6, "fe80::1%3x", 0, 0},
        {AF_INET6, "fe80::1%99999999999", 0, 0},
        {AF_INET6, "fe80:::1%3", 0, 0},
        {AF_INET, "1.2.3.4", 1, 0},
        {AF_INET, "1.2.3.4%3", 0, 0},
    };
    for (const auto &c : cases) {
        GuardedText text(c.text);
        in6_addr out{};
        // No row expects 77, so a scope left unwritten shows up. The refused rows expect 0, which
        // means the scope is set even when parsing fails, unlike the address output of
        // qvutil_inet_pton. The IPv4 row without a scope gets 0 as well.
        unsigned scope = 77;
        EXPECT_EQ(qvutil_inet_pton_scope(c.af, text.c_str(), &out, &scope), c.result) << c.text;
        EXPECT_EQ(scope, c.scope) << c.text;
    }
}

TEST(InetNtop, Ipv6TextCompressesTheLongestZeroRun)
{
    struct Case {
        const char *address;
        const char *text;
    } cases[] = {
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"::1.2.3.4", "::1.2.3.4"},
        {"::0.0.1.2", "::102"},
        {"::1", "::1"},
        {"::", "::"},
        {"1::", "1::"},
        {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},
        {"1:0:0:1:0:0:1:1", "1::1:0:0:1:1"},
        {"1:0:1:1:1:1:1:1", "1:0:1:1:1:1:1:1"},
        {"fe80::ab:0:0:1", "fe80::ab:0:0:1"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},
    };
    for (const auto &c : cases) {
        in6_addr a = v6(c.address);
        char buf[64];
        // Fatal because buf is uninitialized until the call succeeds, and the string comparison
        // below would otherwise read it.
        ASSERT_NE(qvutil_inet_ntop(AF_INET6, &a, buf, sizeof(buf)), nullptr) << c.address;
        EXPECT_STREQ(buf, c.text) << c.address;
    }
}

// The size counts the terminator: "::1" is three characters and needs 4 bytes, so 3 is refused. A
// success returns the caller's own buffer, which is why the result is compared with buf.
TEST(InetNtop, FailsWhenTextAndTerminatorDoNotFit)
{
    in6_addr one = v6("::1");
    char buf[16];
    EXPECT_EQ(qvutil_inet_ntop(AF_INET6, &one, buf, 3), nullptr);
    EXPECT_EQ(qvutil_inet_ntop(AF_INET6, &one, buf, 4), buf);
    EXPECT_STREQ(buf, "::1");

    in_addr four;
    // All ones gives the longest IPv4 text, 15 characters, so 16 bytes is the exact fit and 15 is
    // one short.
    four.s_addr = htonl(0xffffffffu);
    EXPECT_EQ(qvutil_inet_ntop(AF_INET, &four, buf, 15), nullptr);
    EXPECT_EQ(qvutil_inet_ntop(AF_INET, &four, buf, 16), buf);
    EXPECT_STREQ(buf, "255.255.255.255");
    EXPECT_EQ(qvutil_inet_ntop(AF_UNIX, &four, buf, 16), nullptr);
}

// A missing port reads as 0, but a port that is written must lie in 1 to 65535, so ":0" and a bare
// ":" are refused. What follows the port's digits is ignored ("80x" is 80), and so is text after
// "]" that does not begin with a colon. Brackets take IPv6 only. The large ports are 2^32 + 80 and
// 2^64 + 80, which would become 80 if cut to 32 bits.
TEST(ParseSockaddrPort, Table)
{
    struct Case {
        const char *text;
        int result;
        int family;
        int port;
        const char *address;
        unsigned scope;
    } cases[] = {
        {"[::1]:8080", 0, AF_INET6, 8080, "::1", 0},
        {"[::1]", 0, AF_INET6, 0, "::1", 0},
        {"::1", 0, AF_INET6, 0, "::1", 0},
        {"[::1]zz", 0, AF_INET6, 0, "::1", 0},
        {"[fe80::1%3]:53", 0, AF_INET6, 53, "fe80::1", 3},
        {"1.2.3.4:80", 0, AF_INET, 80, "1.2.3.4", 0},
        {"1.2.3.4", 0, AF_INET, 0, "1.2.3.4", 0},
        {"1.2.3.4:65535", 0, AF_INET, 65535, "1.2.3.4", 0},
        {"1.2.3.4:80x", 0, AF_INET, 80, "1.2.3.4", 0},
        {"1.2.3.4: +80", 0, AF_INET, 80, "1.2.3.4", 0},
        {"1.2.3.4:0", -1, 0, 0, nullptr, 0},
        {"1.2.3.4:", -1, 0, 0, nullptr, 0},
        {"1.2.3.4:http", -1, 0, 0, nullptr, 0},
        {"1.2.3.4:65536", -1, 0, 0, nullptr, 0},
        {"1.2.3.4:-80", -1, 0, 0, nullptr, 0},
        // atoi would reduce these to port 80.
        {"1.2.3.4:4294967376", -1, 0, 0, nullptr, 0},
        {"1.2.3.4:18446744073709551696", -1, 0, 0, nullptr, 0},
        {"[::1]:", -1, 0, 0, nullptr, 0},
        {"[::1]:4294967376", -1, 0, 0, nullptr, 0},
        {"[::1", -1, 0, 0, nullptr, 0},
        {"[1.2.3.4]:80", -1, 0, 0, nullptr, 0},
        {"4294967297.2.3.4:80", -1, 0, 0, nullptr, 0},
        {"localhost:80", -1, 0, 0, nullptr, 0},
        {"", -1, 0, 0, nullptr, 0},
    };
    for (const auto &c : cases) {
        GuardedText text(c.text);
        sockaddr_storage ss;
        // The length goes in as the room available and comes back as the size of the address
        // structure stored, so it has to be set again before each call.
        int len = sizeof(ss);
        ASSERT_EQ(qvutil_parse_sockaddr_port(text.c_str(), reinterpret_cast<sockaddr *>(&ss), &len),
                  c.result)
            << c.text;
        // A refused row has no address to look at; ss was never initialized here, so its family
        // must not be read.
        if (c.result != 0)
            continue;
        ASSERT_EQ(ss.ss_family, c.family) << c.text;
        if (c.family == AF_INET) {
            const auto *sin = reinterpret_cast<const sockaddr_in *>(&ss);
            EXPECT_EQ(len, static_cast<int>(sizeof(sockaddr_in)));
            EXPECT_EQ(ntohs(sin->sin_port), c.port) << c.text;
            EXPECT_EQ(platform_text(AF_INET, &sin->sin_addr), c.address) << c.text;
        } else {
            const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
            EXPECT_EQ(len, static_cast<int>(sizeof(sockaddr_in6)));
            EXPECT_EQ(ntohs(sin6->sin6_port), c.port) << c.text;
            EXPECT_EQ(platform_text(AF_INET6, &sin6->sin6_addr), c.address) << c.text;
            EXPECT_EQ(sin6->sin6_scope_id, c.scope) << c.text;
        }
    }
}

TEST(ParseSockaddrPort, LongBracketedOrPrefixedAddressIsRefused)
{
    std::string pad(140, '0');
    for (const std::string &text : {"[" + pad + "::1]:80", pad + "1.2.3.4:80"}) {
        sockaddr_storage ss;
        int len = sizeof(ss);
        EXPECT_EQ(qvutil_parse_sockaddr_port(text.c_str(), reinterpret_cast<sockaddr *>(&ss), &len),
                  -1);
    }
}

TEST(ParseSockaddrPort, ShortOutputFailsAndTheWholeOutputIsCleared)
{
    sockaddr_storage ss;
    auto *sa = reinterpret_cast<sockaddr *>(&ss);
    // One byte less than an IPv4 result needs. The next call offers exactly that size, which would
    // do for IPv4 but not for the larger sockaddr_in6, and the length must come back unchanged
    // from that failure.
    int len = sizeof(sockaddr_in) - 1;
    EXPECT_EQ(qvutil_parse_sockaddr_port("1.2.3.4:80", sa, &len), -1);
    len = sizeof(sockaddr_in);
    EXPECT_EQ(qvutil_parse_sockaddr_port("[::1]:80", sa, &len), -1);
    EXPECT_EQ(len, static_cast<int>(sizeof(sockaddr_in)));

    // Filled with ones so that a zero byte past sockaddr_in can only come from the call. It shows
    // that the clearing covers the whole length passed in, although the length handed back is only
    // that of sockaddr_in.
    memset(&ss, 0xff, sizeof(ss));
    len = sizeof(ss);
    ASSERT_EQ(qvutil_parse_sockaddr_port("1.2.3.4:80", sa, &len), 0);
    EXPECT_EQ(len, static_cast<int>(sizeof(sockaddr_in)));
    const auto *bytes = reinterpret_cast<const unsigned char *>(&ss);
    for (size_t i = sizeof(sockaddr_in); i < sizeof(ss); ++i)
        ASSERT_EQ(bytes[i], 0) << i;
}

TEST(FormatSockaddrPort, Ipv4Ipv6AndOtherFamilies)
{
    char buf[128];
    sockaddr_storage ss;
    int len = sizeof(ss);
    auto *sa = reinterpret_cast<sockaddr *>(&ss);
    ASSERT_EQ(qvutil_parse_sockaddr_port("1.2.3.4:80", sa, &len), 0);
    EXPECT_STREQ(qvutil_format_sockaddr_port_(sa, buf, sizeof(buf)), "1.2.3.4:80");
    // The IPv4 parse above shrank len to sizeof(sockaddr_in); without this reset the IPv6 parse
    // would fail for lack of room.
    len = sizeof(ss);
    ASSERT_EQ(qvutil_parse_sockaddr_port("[fe80::1%3]:8080", sa, &len), 0);
    // The scope does not survive the round trip: "%3" was parsed into the structure, but the text
    // has the bare address.
    EXPECT_STREQ(qvutil_format_sockaddr_port_(sa, buf, sizeof(buf)), "[fe80::1]:8080");

    // Only the family is set. AF_UNIX is 1 on Linux, and that is the number in the fallback text.
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    EXPECT_STREQ(qvutil_format_sockaddr_port_(reinterpret_cast<sockaddr *>(&sun), buf, sizeof(buf)),
                 "<addr with socktype 1>");

    // sa still holds the IPv6 address from above. Text that does not fit is cut to five characters
    // and a terminator and the buffer is still returned, whereas qvutil_inet_ntop returns null in
    // that case.
    char small[6];
    EXPECT_EQ(qvutil_format_sockaddr_port_(sa, small, sizeof(small)), small);
    EXPECT_STREQ(small, "[fe80");
}

TEST(SockaddrCmp, OrdersByFamilyAddressThenOptionallyPort)
{
    auto parse = [](const char *text) {
        sockaddr_storage ss{};
        int len = sizeof(ss);
        EXPECT_EQ(qvutil_parse_sockaddr_port(text, reinterpret_cast<sockaddr *>(&ss), &len), 0);
        return ss;
    };
    auto cmp = [](const sockaddr_storage &a, const sockaddr_storage &b, int include_port) {
        return qvutil_sockaddr_cmp(reinterpret_cast<const sockaddr *>(&a),
                                   reinterpret_cast<const sockaddr *>(&b), include_port);
    };
    // The size of a comparison result carries no meaning here, so results are reduced to -1, 0 or
    // 1 before two of them are compared.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    struct Case {
        const char *a, *b;
        int include_port;
        bool equal;
    } cases[] = {
        {"1.2.3.4:80", "1.2.3.4:80", 1, true},
        {"1.2.3.4:80", "1.2.3.4:81", 0, true},
        {"1.2.3.4:80", "1.2.3.4:81", 1, false},
        {"1.2.3.4:80", "1.2.3.5:80", 0, false},
        {"[::1]:80", "[::1]:80", 1, true},
        {"[::1]:80", "[::1]:443", 0, true},
        {"[::1]:80", "[::1]:443", 1, false},
        {"[::1]:80", "[::2]:80", 0, false},
        {"1.2.3.4", "[::1]", 0, false},
    };
    for (const auto &c : cases) {
        sockaddr_storage a = parse(c.a), b = parse(c.b);
        EXPECT_EQ(cmp(a, b, c.include_port) == 0, c.equal) << c.a << " " << c.b;
        // Swapping the arguments must flip the sign, or a sort using this order would be
        // inconsistent. For equal addresses both sides are 0.
        EXPECT_EQ(sign(cmp(a, b, c.include_port)), -sign(cmp(b, a, c.include_port)))
            << c.a << " " << c.b;
    }
    sockaddr_storage a = parse("1.2.3.4"), b = parse("[::1]");
    // Across families the order is that of the family numbers. On Linux AF_INET is 2 and AF_INET6
    // is 10, so IPv4 sorts first.
    EXPECT_EQ(sign(cmp(a, b, 0)), sign(AF_INET - AF_INET6));

    // Both structures are zero apart from the family, yet the result is 1 and not 0: outside IPv4
    // and IPv6, callers can't use this comparison to find equal addresses.
    sockaddr_un u1{}, u2{};
    u1.sun_family = u2.sun_family = AF_UNIX;
    EXPECT_EQ(qvutil_sockaddr_cmp(reinterpret_cast<sockaddr *>(&u1),
                                  reinterpret_cast<sockaddr *>(&u2), 1),
              1);
}

TEST(AddressClasses, Ipv4LocalAddresses)
{
    struct Case {
        const char *text;
        int local;
    } cases[] = {
        {"0.0.0.0", 1},     {"127.0.0.1", 1},     {"127.255.255.254", 1}, {"169.254.10.1", 1},
        {"224.0.0.1", 1},   {"239.255.255.255", 1}, {"10.0.0.1", 0},      {"192.168.1.1", 0},
        {"8.8.8.8", 0},     {"169.253.1.1", 0},   {"223.255.255.255", 0}, {"240.0.0.1", 0},
        {"128.0.0.1", 0},   {"0.0.0.1", 0},
    };
    for (const auto &c : cases) {
        in_addr a{};
        ASSERT_EQ(inet_pton(AF_INET, c.text, &a), 1);
        EXPECT_EQ(qvutil_v4addr_is_local_(&a), c.local) << c.text;
    }
}

// Here the private range does count, unlike for IPv4: fc00 to fdff is local. So is everything
// sampled from fe80 up through feff and ff02, while the neighbours fbff and fe7f are not. An
// IPv4-mapped address is not local.
TEST(AddressClasses, Ipv6LocalAddresses)
{
    struct Case {
        const char *text;
        int local;
    } cases[] = {
        {"::", 1},       {"::1", 1},      {"fc00::1", 1},      {"fdff::1", 1},
        {"fe80::1", 1},  {"febf::1", 1},  {"fec0::1", 1},      {"feff::1", 1},
        {"ff02::1", 1},  {"2001:db8::1", 0}, {"fe7f::1", 0},   {"fbff::1", 0},
        {"::2", 0},      {"::ffff:1.2.3.4", 0},
    };
    for (const auto &c : cases) {
        in6_addr a = v6(c.text);
        EXPECT_EQ(qvutil_v6addr_is_local_(&a), c.local) << c.text;
    }
}

TEST(AddressClasses, Loopback)
{
    struct Case {
        const char *text;
        int loopback;
    } cases[] = {
        {"127.0.0.1", 1}, {"127.9.9.9", 1}, {"[::1]", 1}, {"128.0.0.1", 0}, {"[::2]", 0},
    };
    for (const auto &c : cases) {
        sockaddr_storage ss{};
        int len = sizeof(ss);
        ASSERT_EQ(qvutil_parse_sockaddr_port(c.text, reinterpret_cast<sockaddr *>(&ss), &len), 0);
        EXPECT_EQ(qvutil_sockaddr_is_loopback_(reinterpret_cast<sockaddr *>(&ss)), c.loopback)
            << c.text;
    }
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    EXPECT_EQ(qvutil_sockaddr_is_loopback_(reinterpret_cast<sockaddr *>(&sun)), 0);
}
