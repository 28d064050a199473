// URI records built through the setters, and joining them: which texts
// each setter takes, what a refusal leaves, brackets on hosts, and the
// joiner's limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "corvane/event.h"
#include "corvane/http.h"
#include "support/counting_mm.h"
#include "support/log_capture.h"

namespace {

using Setter = int (*)(qvhttp_uri *, const char *);
using Getter = const char *(*)(const qvhttp_uri *);

// name completes "qvhttp_uri_set_" in the log message checked below, so it must match the setter's
// suffix. text must not be NULL, since a std::string is built from it.
struct SetterCase {
    const char *name;
    Setter set;
    Getter get;
    unsigned flags;
    const char *text;
    bool ok;
};

void PrintTo(const SetterCase &c, std::ostream *os)
{
    *os << c.name << " " << ::testing::PrintToString(std::string(c.text));
}

// A scheme starts with a letter, so "a+b.c-9" passes and "9a" fails. An escape needs two hex
// digits, so "u%2" fails. A colon in a host needs brackets, as in "[::1]", or it would read as the
// start of a port. The lenient flag lets a space into a path but still refuses "#", which would
// begin the fragment; the fragment comes last, so there a lenient "#" passes.
const SetterCase kSetterCases[] = {
    {"scheme", qvhttp_uri_set_scheme, qvhttp_uri_get_scheme, 0, "a+b.c-9", true},
    {"scheme", qvhttp_uri_set_scheme, qvhttp_uri_get_scheme, 0, "9a", false},
    {"scheme", qvhttp_uri_set_scheme, qvhttp_uri_get_scheme, 0, "", false},
    {"scheme", qvhttp_uri_set_scheme, qvhttp_uri_get_scheme, 0, "a:b", false},
    {"userinfo", qvhttp_uri_set_userinfo, qvhttp_uri_get_userinfo, 0, "u:p%20!", true},
    {"userinfo", qvhttp_uri_set_userinfo, qvhttp_uri_get_userinfo, 0, "u@h", false},
    {"userinfo", qvhttp_uri_set_userinfo, qvhttp_uri_get_userinfo, 0, "u%2", false},
    {"host", qvhttp_uri_set_host, qvhttp_uri_get_host, 0, "", true},
    {"host", qvhttp_uri_set_host, qvhttp_uri_get_host, 0, "a.b%41!", true},
    {"host", qvhttp_uri_set_host, qvhttp_uri_get_host, 0, "[::1]", true},
    {"host", qvhttp_uri_set_host, qvhttp_uri_get_host, 0, "[vF.a:b]", true},
    {"host", qvhttp_uri_set_host, qvhttp_uri_get_host, 0, "a:b", false},
    {"host", qvhttp_uri_set_host, qvhttp_uri_get_host, 0, "[::g]", false},
    {"host", qvhttp_uri_set_host, qvhttp_uri_get_host, 0, "[::1", false},
    {"unixsocket", qvhttp_uri_set_unixsocket, qvhttp_uri_get_unixsocket, 0, "any text at all", true},
    {"path", qvhttp_uri_set_path, qvhttp_uri_get_path, 0, "/a:@/b%20", true},
    {"path", qvhttp_uri_set_path, qvhttp_uri_get_path, 0, "/a?b", false},
    {"path", qvhttp_uri_set_path, qvhttp_uri_get_path, 0, "/a b", false},
    {"path", qvhttp_uri_set_path, qvhttp_uri_get_path, QVHTTP_URI_LENIENT, "/a b", true},
    {"path", qvhttp_uri_set_path, qvhttp_uri_get_path, QVHTTP_URI_LENIENT, "/a#b", false},
    {"query", qvhttp_uri_set_query, qvhttp_uri_get_query, 0, "a=1?b", true},
    {"query", qvhttp_uri_set_query, qvhttp_uri_get_query, 0, "a#b", false},
    {"query", qvhttp_uri_set_query, qvhttp_uri_get_query, QVHTTP_URI_LENIENT, "a b\"", true},
    {"fragment", qvhttp_uri_set_fragment, qvhttp_uri_get_fragment, 0, "f?/", true},
    {"fragment", qvhttp_uri_set_fragment, qvhttp_uri_get_fragment, 0, "f#", false},
    {"fragment", qvhttp_uri_set_fragment, qvhttp_uri_get_fragment, QVHTTP_URI_LENIENT, "f#", true},
};

class UriSetter : public ::testing::TestWithParam<SetterCase> {};

TEST_P(UriSetter, stores_a_valid_text_and_keeps_the_old_one_on_refusal)
{
    const SetterCase &c = GetParam();
    qvhttp_uri *uri = qvhttp_uri_new();
    ASSERT_NE(uri, nullptr);
    qvhttp_uri_set_flags(uri, c.flags);
    // "old" is valid for each of these setters, so a refusal that keeps the field can be told from
    // one that clears it.
    ASSERT_EQ(c.set(uri, "old"), 0) << c.name;
    EXPECT_EQ(c.set(uri, c.text), c.ok ? 0 : -1) << c.name << " " << c.text;
    EXPECT_STREQ(c.get(uri), c.ok ? c.text : "old") << c.name;
    // NULL unsets a field and succeeds even for the scheme, whose empty text is refused. An unset
    // field reads as NULL, while a host set to "" reads as "".
    EXPECT_EQ(c.set(uri, nullptr), 0);
    EXPECT_EQ(c.get(uri), nullptr);
    qvhttp_uri_free(uri);
}

INSTANTIATE_TEST_SUITE_P(Cases, UriSetter, ::testing::ValuesIn(kSetterCases));

TEST(UriSetter, a_failed_copy_clears_the_field_and_names_the_setter)
{
    for (const SetterCase &c : kSetterCases) {
        // A refused text fails even with memory to spare, so it would say nothing about the copy.
        if (!c.ok)
            continue;
        qvhttp_uri *uri = qvhttp_uri_new();
        ASSERT_NE(uri, nullptr);
        qvhttp_uri_set_flags(uri, c.flags);
        ASSERT_EQ(c.set(uri, "old"), 0);
        qvtest::LogCapture log;
        {
            // The scope covers only the setter call: the record is made before it and freed after
            // it, so the allocation that fails is the setter's copy of the text.
            qvtest::CountingMemory mm;
            mm.fail_at(1);
            EXPECT_EQ(c.set(uri, c.text), -1) << c.name;
        }
        // Unlike a refusal, a failed copy has already dropped "old", so after -1 a caller cannot
        // count on the earlier value.
        EXPECT_EQ(c.get(uri), nullptr) << c.name;
        std::string message = std::string("qvhttp_uri_set_") + c.name + ": strdup";
        EXPECT_TRUE(log.contains(QV_LOG_WARN, message)) << message;
        qvhttp_uri_free(uri);
    }
}

TEST(UriSetter, ports_below_minus_one_are_refused_and_any_other_is_kept)
{
    qvhttp_uri *uri = qvhttp_uri_new();
    ASSERT_NE(uri, nullptr);
    EXPECT_EQ(qvhttp_uri_get_port(uri), -1);
    // 70000 is above the largest TCP port, 65535, and is still stored; the bound tested is the
    // lower one. -1 stands for an unset port.
    EXPECT_EQ(qvhttp_uri_set_port(uri, 70000), 0);
    EXPECT_EQ(qvhttp_uri_get_port(uri), 70000);
    EXPECT_EQ(qvhttp_uri_set_port(uri, -2), -1);
    EXPECT_EQ(qvhttp_uri_get_port(uri), 70000);
    EXPECT_EQ(qvhttp_uri_set_port(uri, -1), 0);
    EXPECT_EQ(qvhttp_uri_get_port(uri), -1);
    qvhttp_uri_free(uri);
}

// 256 bytes are ample for the texts here, so NULL means that the fields cannot be joined, not that
// room ran out. A marker replaces it because a std::string cannot be built from NULL.
std::string join(const qvhttp_uri *uri)
{
    char buffer[256];
    const char *text = qvhttp_uri_join(uri, buffer, sizeof buffer);
    return text ? text : "(join refused)";
}

TEST(UriSetter, bracketed_hosts_are_stripped_only_under_the_flag_and_joined_back)
{
    qvhttp_uri *uri = qvhttp_uri_new();
    ASSERT_NE(uri, nullptr);
    qvhttp_uri_set_scheme(uri, "app");
    // The flag counts when the host is set, so it has to come first. "[::1]" is then stored as
    // "::1" with a mark that makes the joiner put the brackets back.
    qvhttp_uri_set_flags(uri, QVHTTP_URI_STRIP_BRACKETS);
    ASSERT_EQ(qvhttp_uri_set_host(uri, "[::1]"), 0);
    EXPECT_STREQ(qvhttp_uri_get_host(uri), "::1");
    EXPECT_EQ(join(uri), "app://[::1]");
    // A plain host clears the mark, or it would be joined in brackets.
    ASSERT_EQ(qvhttp_uri_set_host(uri, "h"), 0);
    EXPECT_EQ(join(uri), "app://h");
    // A refused host changes neither the host nor the mark.
    ASSERT_EQ(qvhttp_uri_set_host(uri, "[::1]"), 0);
    EXPECT_EQ(qvhttp_uri_set_host(uri, "[nope]"), -1);
    EXPECT_EQ(join(uri), "app://[::1]");
    qvhttp_uri_set_flags(uri, 0);
    // Without the flag the brackets stay in the text and the mark is cleared, or the join would
    // give "[[::2]]".
    ASSERT_EQ(qvhttp_uri_set_host(uri, "[::2]"), 0);
    EXPECT_STREQ(qvhttp_uri_get_host(uri), "[::2]");
    EXPECT_EQ(join(uri), "app://[::2]");
    qvhttp_uri_free(uri);
}

TEST(UriJoin, built_records_join_as_their_fields_say)
{
    qvhttp_uri *uri = qvhttp_uri_new();
    ASSERT_NE(uri, nullptr);
    EXPECT_EQ(join(uri), "");
    qvhttp_uri_set_path(uri, "p");
    EXPECT_EQ(join(uri), "p");
    qvhttp_uri_set_port(uri, 0);
    EXPECT_EQ(join(uri), "p");  // no host, no port
    qvhttp_uri_set_host(uri, "h");
    EXPECT_EQ(join(uri), "(join refused)");  // "//h:0p" would read otherwise
    qvhttp_uri_set_path(uri, "/p");
    EXPECT_EQ(join(uri), "//h:0/p");
    qvhttp_uri_set_userinfo(uri, "u");
    // An empty query or fragment is set, not absent, so its "?" or "#" is still written.
    qvhttp_uri_set_query(uri, "");
    qvhttp_uri_set_fragment(uri, "");
    EXPECT_EQ(join(uri), "//u@h:0/p?#");
    qvhttp_uri_set_unixsocket(uri, "/run/s");
    EXPECT_EQ(join(uri), "//u@unix:/run/s:/p?#");  // the socket wins over host and port
    // "//unix:/run/s:x" would not read back as the socket and the path x.
    qvhttp_uri_set_path(uri, "x");
    EXPECT_EQ(join(uri), "(join refused)");
    qvhttp_uri_free(uri);
}

TEST(UriJoin, a_text_one_byte_over_the_limit_leaves_the_buffer_untouched)
{
    const char *text = "app://user@[::1]:8080/a/b?x=1#frag";
    qvhttp_uri *uri = qvhttp_uri_parse(text);
    ASSERT_NE(uri, nullptr);
    // The text has 34 characters, so need is 35 with the closing NUL. A limit of 34 would hold the
    // characters but not the NUL, and the join is refused.
    const size_t need = std::strlen(text) + 1;
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(qvhttp_uri_join(uri, buffer, need - 1), nullptr);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '#'));
    EXPECT_EQ(qvhttp_uri_join(uri, buffer, need), buffer);
    EXPECT_STREQ(buffer, text);
    // buffer[35] lies just past the NUL; its fill is intact, so the join did not run over the
    // limit.
    EXPECT_EQ(buffer[need], '#');

    EXPECT_EQ(qvhttp_uri_join(nullptr, buffer, sizeof buffer), nullptr);
    EXPECT_EQ(qvhttp_uri_join(uri, nullptr, sizeof buffer), nullptr);
    EXPECT_EQ(qvhttp_uri_join(uri, buffer, 0), nullptr);
    qvhttp_uri_free(uri);
}

}  // namespace
