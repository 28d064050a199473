// URI parsing and joining: the scheme rules, the authority with its port
// walk-back, bracketed and IPvFuture hosts, local sockets, strict and
// lenient component ends, and parse -> join giving the text back. Every
// input sits at the end of a page with an inaccessible page after it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "corvane/http.h"
#include "support/counting_mm.h"
#include "support/guarded_text.h"
#include "support/log_capture.h"

namespace {

constexpr unsigned kLenient = QVHTTP_URI_LENIENT;
constexpr unsigned kStrip = QVHTTP_URI_STRIP_BRACKETS;
constexpr unsigned kUnix = QVHTTP_URI_ALLOW_UNIX_SOCKET;

// The expected parts of a parsed text, in the order the text has them. An absent part is null and
// an empty one is "": "/p?#" has an empty query and fragment, "/p" has neither.
struct Fields {
    const char *scheme;
    const char *userinfo;
    const char *host;
    // -1 stands for no port. 0 is a port that a text may name.
    int port;
    const char *unixsocket;
    // Not null in any accepted row: a text without a path gives the empty string.
    const char *path;
    const char *query;
    const char *fragment;
};

// Absent fields are NULL; a refused text has no fields.
struct ParseCase {
    const char *text;
    unsigned flags;
    // Decides whether want is looked at; refused rows leave it empty.
    bool ok;
    Fields want;
    const char *joined;  // what joining gives, when not the text itself
};

// Names the row in googletest's messages. The flags are printed too, because the same text appears
// under different flags with different results.
void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << ::testing::PrintToString(std::string(c.text)) << " flags " << c.flags;
}

std::string show(const char *s)
{
    // The quotes keep an absent field apart from an empty one and from a field that holds the word
    // NULL.
    return s ? '"' + std::string(s) + '"' : "NULL";
}

void expect_field(const char *name, const char *got, const char *want)
{
    // Comparing the shown forms allows null on either side, which a comparison of C strings would
    // have to treat separately.
    EXPECT_EQ(show(got), show(want)) << name;
}

void expect_fields(const qvhttp_uri *uri, const Fields &want)
{
    expect_field("scheme", qvhttp_uri_get_scheme(uri), want.scheme);
    expect_field("userinfo", qvhttp_uri_get_userinfo(uri), want.userinfo);
    expect_field("host", qvhttp_uri_get_host(uri), want.host);
    EXPECT_EQ(qvhttp_uri_get_port(uri), want.port);
    expect_field("unixsocket", qvhttp_uri_get_unixsocket(uri), want.unixsocket);
    expect_field("path", qvhttp_uri_get_path(uri), want.path);
    expect_field("query", qvhttp_uri_get_query(uri), want.query);
    expect_field("fragment", qvhttp_uri_get_fragment(uri), want.fragment);
}

std::string join(const qvhttp_uri *uri)
{
    // Far larger than the rows of the table need, so a refusal here does not come from a lack of
    // space.
    char buffer[512];
    const char *text = qvhttp_uri_join(uri, buffer, sizeof buffer);
    // A refusal becomes a text of its own, so it shows up as an ordinary mismatch.
    return text ? text : "(join refused)";
}

// Joining usually gives the input back. The exceptions are ports, which are kept as numbers:
// "host:" loses its colon and "host:080" comes back as "host:80". Brackets removed by kStrip are
// put back by the join. Without kUnix, "unix:/run/app.sock:/status" is the host "unix" with an
// empty port and a path that begins at the first '/'. In "host:80" there is no "//", so "host" is
// a scheme and "80" a path. Lenient parsing widens path, query and fragment but not the host, so
// "h q" stays refused.
const ParseCase kParseCases[] = {
    // The full form and its pieces.
    {"app://user@[::1]:8080/a/b?x=1#frag", 0, true,
     {"app", "user", "[::1]", 8080, nullptr, "/a/b", "x=1", "frag"}, nullptr},
    {"app://user@[::1]:8080/a/b?x=1#frag", kStrip, true,
     {"app", "user", "::1", 8080, nullptr, "/a/b", "x=1", "frag"}, nullptr},
    {"app://host", 0, true, {"app", nullptr, "host", -1, nullptr, "", nullptr, nullptr}, nullptr},
    {"app://host?q", 0, true, {"app", nullptr, "host", -1, nullptr, "", "q", nullptr}, nullptr},
    {"app://host#f", 0, true, {"app", nullptr, "host", -1, nullptr, "", nullptr, "f"}, nullptr},
    {"/p?#", 0, true, {nullptr, nullptr, nullptr, -1, nullptr, "/p", "", ""}, nullptr},
    {"", 0, true, {nullptr, nullptr, nullptr, -1, nullptr, "", nullptr, nullptr}, nullptr},
    {"app://", 0, true, {"app", nullptr, "", -1, nullptr, "", nullptr, nullptr}, nullptr},
    {"app:////x", 0, true, {"app", nullptr, "", -1, nullptr, "//x", nullptr, nullptr}, nullptr},

    // Scheme: everything before the first ':' when it is one.
    {"a:b/c", 0, true, {"a", nullptr, nullptr, -1, nullptr, "b/c", nullptr, nullptr}, nullptr},
    {"host:80", 0, true, {"host", nullptr, nullptr, -1, nullptr, "80", nullptr, nullptr}, nullptr},
    {"A+.-9:x", 0, true, {"A+.-9", nullptr, nullptr, -1, nullptr, "x", nullptr, nullptr}, nullptr},
    {"x/y:z", 0, true, {nullptr, nullptr, nullptr, -1, nullptr, "x/y:z", nullptr, nullptr}, nullptr},
    {"1a:b", 0, false, {}, nullptr},
    {"a_b:x", 0, false, {}, nullptr},
    {":x", 0, false, {}, nullptr},
    {"//host//x", 0, true, {nullptr, nullptr, "host", -1, nullptr, "//x", nullptr, nullptr}, nullptr},

    // Port: the digits after the host's last ':'.
    {"app://host:", 0, true, {"app", nullptr, "host", -1, nullptr, "", nullptr, nullptr}, "app://host"},
    {"app://host:0/", 0, true, {"app", nullptr, "host", 0, nullptr, "/", nullptr, nullptr}, nullptr},
    {"app://host:65535/", 0, true, {"app", nullptr, "host", 65535, nullptr, "/", nullptr, nullptr}, nullptr},
    {"app://host:080/", 0, true, {"app", nullptr, "host", 80, nullptr, "/", nullptr, nullptr}, "app://host:80/"},
    {"app://host:65536/", 0, false, {}, nullptr},
    {"app://host:4294967376/", 0, false, {}, nullptr},  // 2^32 + 80: no wrap to 80
    {"app://host:99999999999999999999999/", 0, false, {}, nullptr},
    {"app://host:8x/", 0, false, {}, nullptr},
    {"app://h:1:2/", 0, false, {}, nullptr},
    {"app://:80/", 0, true, {"app", nullptr, "", 80, nullptr, "/", nullptr, nullptr}, nullptr},
    {"app://8080/", 0, true, {"app", nullptr, "8080", -1, nullptr, "/", nullptr, nullptr}, nullptr},
    {"app://1.2.3.4:5", 0, true, {"app", nullptr, "1.2.3.4", 5, nullptr, "", nullptr, nullptr}, nullptr},

    // User information and registered names.
    {"app://u:p%41@h%41/", 0, true, {"app", "u:p%41", "h%41", -1, nullptr, "/", nullptr, nullptr}, nullptr},
    {"app://@h", 0, true, {"app", "", "h", -1, nullptr, "", nullptr, nullptr}, nullptr},
    {"app://u@h@x/", 0, false, {}, nullptr},
    {"app://u%zz@h/", 0, false, {}, nullptr},
    {"app://h%4/", 0, false, {}, nullptr},
    {"app://h%4", 0, false, {}, nullptr},
    {"app://h^/", 0, false, {}, nullptr},
    {"app://h q/", kLenient, false, {}, nullptr},

    // Bracketed hosts: IPv6, or IPvFuture.
    {"app://[::1]:/", 0, true, {"app", nullptr, "[::1]", -1, nullptr, "/", nullptr, nullptr}, "app://[::1]/"},
    {"app://[::ffff:1.2.3.4]", kStrip, true,
     {"app", nullptr, "::ffff:1.2.3.4", -1, nullptr, "", nullptr, nullptr}, nullptr},
    {"app://[vA.x]/", 0, true, {"app", nullptr, "[vA.x]", -1, nullptr, "/", nullptr, nullptr}, nullptr},
    {"app://[vA.x]/", kStrip, true, {"app", nullptr, "vA.x", -1, nullptr, "/", nullptr, nullptr}, nullptr},
    {"app://[v1f.]", 0, true, {"app", nullptr, "[v1f.]", -1, nullptr, "", nullptr, nullptr}, nullptr},
    {"app://[v1.:a!~]", 0, true, {"app", nullptr, "[v1.:a!~]", -1, nullptr, "", nullptr, nullptr}, nullptr},
    {"app://[v.x]/", 0, false, {}, nullptr},
    {"app://[vA]/", 0, false, {}, nullptr},
    {"app://[vAg.x]/", 0, false, {}, nullptr},
    {"app://[vA.x%]/", 0, false, {}, nullptr},
    {"app://[1.2.3.4]/", 0, false, {}, nullptr},
    {"app://[::1/", 0, false, {}, nullptr},
    {"app://[]/", 0, false, {}, nullptr},
    {"app://[/", 0, false, {}, nullptr},
    {"app://[::1]80/", 0, false, {}, nullptr},

    // Local sockets: the authority runs to the ':' after the socket path.
    {"app://unix:/run/app.sock:/status", kUnix, true,
     {"app", nullptr, nullptr, -1, "/run/app.sock", "/status", nullptr, nullptr}, nullptr},
    {"app://u@unix:/s:?q", kUnix, true, {"app", "u", nullptr, -1, "/s", "", "q", nullptr}, nullptr},
    {"app://unix::", kUnix, true, {"app", nullptr, nullptr, -1, "", "", nullptr, nullptr}, nullptr},
    {"app://unix:/run/app.sock:/status", 0, true,
     {"app", nullptr, "unix", -1, nullptr, "/run/app.sock:/status", nullptr, nullptr}, "app://unix/run/app.sock:/status"},
    {"app://unix:/run/app.sock", kUnix, false, {}, nullptr},
    {"app://unix:/s:rest", kUnix, false, {}, nullptr},

    // Strict and lenient ends of path, query and fragment.
    {"/a?b?c", 0, true, {nullptr, nullptr, nullptr, -1, nullptr, "/a", "b?c", nullptr}, nullptr},
    {"/a?b#c?d", 0, true, {nullptr, nullptr, nullptr, -1, nullptr, "/a", "b", "c?d"}, nullptr},
    {"/a:@!$&'()*+,;=-._~%7e", 0, true,
     {nullptr, nullptr, nullptr, -1, nullptr, "/a:@!$&'()*+,;=-._~%7e", nullptr, nullptr}, nullptr},
    {"/a b", 0, false, {}, nullptr},
    {"/a b", kLenient, true, {nullptr, nullptr, nullptr, -1, nullptr, "/a b", nullptr, nullptr}, nullptr},
    {"/a\"b", 0, false, {}, nullptr},
    {"/a\"b", kLenient, true, {nullptr, nullptr, nullptr, -1, nullptr, "/a\"b", nullptr, nullptr}, nullptr},
    {"/a%zz", 0, false, {}, nullptr},
    {"/a%", 0, false, {}, nullptr},
    {"/a%zz", kLenient, true, {nullptr, nullptr, nullptr, -1, nullptr, "/a%zz", nullptr, nullptr}, nullptr},
    {"/\xe9", 0, false, {}, nullptr},
    {"/\xe9?\xff#\x80", kLenient, true, {nullptr, nullptr, nullptr, -1, nullptr, "/\xe9", "\xff", "\x80"}, nullptr},
    {"/a?b c", 0, false, {}, nullptr},
    {"/a#b#c", 0, false, {}, nullptr},
    {"/a?b c#d e#f", kLenient, true, {nullptr, nullptr, nullptr, -1, nullptr, "/a", "b c", "d e#f"}, nullptr},
    {"app://h/a[b]", 0, false, {}, nullptr},
    {"app://h/a[b]", kLenient, true, {"app", nullptr, "h", -1, nullptr, "/a[b]", nullptr, nullptr}, nullptr},

    // Where the path may begin.
    {"app:/x//y", 0, true, {"app", nullptr, nullptr, -1, nullptr, "/x//y", nullptr, nullptr}, nullptr},
    {"a:b:c", 0, true, {"a", nullptr, nullptr, -1, nullptr, "b:c", nullptr, nullptr}, nullptr},
    {"b/c:d?e:f", 0, true, {nullptr, nullptr, nullptr, -1, nullptr, "b/c:d", "e:f", nullptr}, nullptr},
    {"bc:d", kLenient, true, {"bc", nullptr, nullptr, -1, nullptr, "d", nullptr, nullptr}, nullptr},
    {"b c:d", kLenient, false, {}, nullptr},
};

class UriParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UriParse, fields_and_join_match_the_text)
{
    const ParseCase &c = GetParam();
    // Placed so that reading past the terminator would fault instead of going unnoticed.
    qvtest::GuardedText text(c.text);
    qvhttp_uri *uri = qvhttp_uri_parse_with_flags(text.c_str(), c.flags);
    // Asserted, so a text accepted against expectation stops here and its fields are not compared
    // with an empty row.
    ASSERT_EQ(uri != nullptr, c.ok);
    if (!uri)
        return;
    expect_fields(uri, c.want);
    // The row's own text is the expectation unless it names another. This also shows that no field
    // was lost, as the join has nothing but the record to work from.
    EXPECT_EQ(join(uri), c.joined ? c.joined : c.text);
    qvhttp_uri_free(uri);
}

// A truncated text must be read only up to its end, and parse as the same
// text does anywhere else.
TEST_P(UriParse, every_prefix_at_a_page_end_parses_as_elsewhere)
{
    const ParseCase &c = GetParam();
    std::string whole = c.text;
    // Runs from the empty text to the whole one, cutting inside schemes, brackets, ports and
    // triples. Many of these prefixes are not valid; what matters is that both copies are judged
    // alike.
    for (size_t n = 0; n <= whole.size(); ++n) {
        std::string prefix = whole.substr(0, n);
        qvtest::GuardedText text(prefix);
        qvhttp_uri *guarded = qvhttp_uri_parse_with_flags(text.c_str(), c.flags);
        // The same bytes in ordinary memory, as the reference. A parser that looked beyond the end
        // could accept one copy and refuse the other.
        qvhttp_uri *plain = qvhttp_uri_parse_with_flags(prefix.c_str(), c.flags);
        // Once this holds, a non-null guarded result means that plain is non-null too, so the
        // block below can use and free both.
        ASSERT_EQ(guarded != nullptr, plain != nullptr) << prefix;
        if (guarded) {
            // The table has no expected fields for prefixes, so the two records are compared
            // through the text they join to.
            EXPECT_EQ(join(guarded), join(plain)) << prefix;
            qvhttp_uri_free(guarded);
            qvhttp_uri_free(plain);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UriParse, ::testing::ValuesIn(kParseCases));

TEST(UriParse, a_host_of_64_characters_between_brackets_is_refused)
{
    // Two colons and 62 zeros make the 64 characters. The address would otherwise be well formed,
    // so the length is what gets it refused.
    std::string long64 = "app://[::" + std::string(62, '0') + "]/";
    EXPECT_EQ(qvhttp_uri_parse(qvtest::GuardedText(long64).c_str()), nullptr);
}

TEST(UriParse, the_callers_text_is_left_as_it_was)
{
    // A writable array, in which a parser that placed terminators in its input would leave a
    // trace. Parsing an authority alone does so, as kAuthorityCases shows.
    char text[] = "app://user@host:1/p";
    qvhttp_uri *uri = qvhttp_uri_parse(text);
    ASSERT_NE(uri, nullptr);
    EXPECT_STREQ(text, "app://user@host:1/p");
    qvhttp_uri_free(uri);
}

TEST(UriParse, out_of_memory_fails_cleanly_at_every_allocation)
{
    qvtest::LogCapture log;
    // The sweep runs the body repeatedly with the failure moved along the allocations, and returns
    // how many runs had one. The text has a value for each field that can occur beside a socket,
    // so that each of their copies gets its turn to fail.
    const size_t failed = qvtest::CountingMemory::sweep([&](qvtest::CountingMemory &mm) {
        // Drops the messages of the run before, so the check for a logged failure sees those of
        // this run.
        log.clear();
        qvhttp_uri *uri = qvhttp_uri_parse_with_flags("app://u@unix:/s:/p?q#f", kUnix);
        // The parse must fail exactly when an allocation was refused: a record with a missing
        // field does not count as success.
        EXPECT_EQ(uri != nullptr, !mm.injected());
        if (uri)
            qvhttp_uri_free(uri);
        else
            EXPECT_FALSE(log.lines().empty());
        // Holds after success, where the record was just freed, and after failure, where the
        // parser had to release the fields it already had.
        EXPECT_EQ(mm.live_blocks(), 0u);
    });
    // Scheme, user information, socket path, path, query and fragment are the six. Host is absent,
    // since a socket takes its place. An allocation added to the parser changes this number.
    EXPECT_EQ(failed, 7u);  // the record and six texts
}

// ---- Authority-only parsing -------------------------------------------------

struct AuthorityCase {
    const char *text;
    unsigned flags;
    bool ok;
    Fields want;
    const char *text_after;  // the caller's text once parsed in place
};

void PrintTo(const AuthorityCase &c, std::ostream *os)
{
    *os << ::testing::PrintToString(std::string(c.text)) << " flags " << c.flags;
}

// Parsing writes terminators into the text it is given. In "user@host:1" the '@' becomes one, so
// the text then reads "user"; in "unix:/s:" it is the last ':'. A refused text must read as
// before, even when it has an '@' that was passed on the way to the error, as in "user@host:x".
// Anything behind the authority, be it a path or a query, is a refusal.
const AuthorityCase kAuthorityCases[] = {
    {"host:443", 0, true, {nullptr, nullptr, "host", 443, nullptr, "", nullptr, nullptr}, "host:443"},
    {"[::1]:80", 0, true, {nullptr, nullptr, "[::1]", 80, nullptr, "", nullptr, nullptr}, "[::1]:80"},
    {"user@host:1", 0, true, {nullptr, "user", "host", 1, nullptr, "", nullptr, nullptr}, "user"},
    {"unix:/s:", kUnix, true, {nullptr, nullptr, nullptr, -1, "/s", "", nullptr, nullptr}, "unix:/s"},
    {"host", 0, true, {nullptr, nullptr, "host", -1, nullptr, "", nullptr, nullptr}, "host"},
    {"host:65536", 0, false, {}, "host:65536"},
    {"user@host:x", 0, false, {}, "user@host:x"},
    {"host:443/x", 0, false, {}, "host:443/x"},
    {"host:443?x", 0, false, {}, "host:443?x"},
    {"unix:/s:/p", kUnix, false, {}, "unix:/s:/p"},
};

class UriParseAuthority : public ::testing::TestWithParam<AuthorityCase> {};

TEST_P(UriParseAuthority, only_an_authority_parses_in_place)
{
    const AuthorityCase &c = GetParam();
    // A private copy, since the parser writes into the text and the table must stay as it is.
    std::string text = c.text;
    qvhttp_uri *uri = qvhttp_uri_parse_authority(text.data(), c.flags);
    // Checked ahead of the result, so that it covers refused texts too. The comparison ends at the
    // first terminator, which is how a cut made by the parser becomes visible.
    EXPECT_STREQ(text.c_str(), c.text_after);
    ASSERT_EQ(uri != nullptr, c.ok);
    if (uri) {
        expect_fields(uri, c.want);
        qvhttp_uri_free(uri);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UriParseAuthority, ::testing::ValuesIn(kAuthorityCases));

TEST(UriParseAuthority, out_of_memory_fails_cleanly_and_leaves_the_text_whole)
{
    // The failures are meant to happen, so their log messages are caught here and not examined.
    qvtest::LogCapture quiet;
    const size_t failed = qvtest::CountingMemory::sweep([](qvtest::CountingMemory &mm) {
        // Made anew for each run: a successful parse cuts the text, which would spoil the next
        // run.
        std::string text = "u@unix:/s:";
        qvhttp_uri *uri = qvhttp_uri_parse_authority(text.data(), kUnix);
        EXPECT_EQ(uri != nullptr, !mm.injected());
        if (uri)
            qvhttp_uri_free(uri);
        else
            EXPECT_EQ(text, "u@unix:/s:");
        EXPECT_EQ(mm.live_blocks(), 0u);
    });
    // The path is empty for an authority and still takes an allocation, which is why it counts
    // here.
    EXPECT_EQ(failed, 4u);  // the record, user information, socket path and path
}

}  // namespace
