// pullurl's command line and the checks it makes before any connection:
// usage exits, the argument quirks, URL checks, a request target that does
// not fit, body files that cannot be read, and a CA file OpenSSL refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pullurl_test_util.h"

namespace {

using tooltest::RunResult;
using tooltest::TempDir;

const std::string kUsage =
    "Syntax:\n"
    "   pullurl -url <https-url> [-data data-file.bin] [-ignore-cert] [-4] [-6] [-retries num] [-timeout sec] "
    "[-crt crt]\n"
    "Example:\n"
    "   pullurl -url https://www.example.com/\n";

// Nothing listens on port 1 of 127.0.0.1; none of these cases gets as far.
const std::string kUrl = "http://127.0.0.1:1/";

struct RefusedCase {
    const char *name;
    std::vector<std::string> args;  // "DIR" stands for the test's directory
    std::string err;                // the whole standard error
};

class PullurlRefuses : public testing::TestWithParam<RefusedCase> {};

TEST_P(PullurlRefuses, with_its_message_and_status_1)
{
    TempDir dir;
    std::vector<std::string> args = GetParam().args;
    for (std::string &a : args)
        if (a == "DIR")
            a = dir.path();
    RunResult r = tooltest::run_pullurl(args, dir.path());
    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? ", timed out" : "");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(GetParam().err, r.err);
    EXPECT_EQ("", r.out);
}

const std::string kLongPath = "/" + std::string(254, 'p');  // 255 characters

INSTANTIATE_TEST_SUITE_P(
    Cases, PullurlRefuses,
    testing::Values(
        RefusedCase{"no_arguments", {}, kUsage},
        RefusedCase{"only_unknown_arguments", {"-verbose", "http://127.0.0.1/", "--url"}, kUsage},
        RefusedCase{"option_words_are_case_sensitive", {"-URL", kUrl}, kUsage},
        RefusedCase{"url_option_last", {"-url"}, kUsage},
        RefusedCase{"crt_option_last", {"-url", kUrl, "-crt"}, kUsage},
        RefusedCase{"data_option_last", {"-url", kUrl, "-data"}, kUsage},
        RefusedCase{"retries_option_last", {"-url", kUrl, "-retries"}, kUsage},
        RefusedCase{"timeout_option_last", {"-url", kUrl, "-timeout"}, kUsage},
        RefusedCase{"help_after_a_valid_url", {"-url", kUrl, "-help"}, kUsage},
        // The value is scanned too: "-help" is the URL and asks for help.
        RefusedCase{"a_value_that_is_an_option_word_acts", {"-url", "-help"}, kUsage},
        RefusedCase{"url_that_does_not_parse", {"-url", "ht tp://x/"}, "malformed url\n"},
        RefusedCase{"scheme_other_than_http", {"-url", "ftp://127.0.0.1/"}, "url must be http or https\n"},
        RefusedCase{"no_scheme", {"-url", "//127.0.0.1/index.html"}, "url must be http or https\n"},
        RefusedCase{"no_host", {"-url", "http:/index.html"}, "url must have a host\n"},
        RefusedCase{"repeated_option_keeps_its_last_value", {"-url", "ftp://127.0.0.1/", "-url", "http:/x"},
                    "url must have a host\n"},
        RefusedCase{"path_too_long_for_a_request_target", {"-url", "http://127.0.0.1:1" + kLongPath},
                    "url path and query too long\n"},
        RefusedCase{"path_and_query_too_long", {"-url", "http://127.0.0.1:1/p?" + std::string(252, 'q')},
                    "url path and query too long\n"},
        RefusedCase{"body_file_missing", {"-url", kUrl, "-data", "no-such-file"}, kUsage},
        // A directory opens but cannot be read: nothing is sent.
        RefusedCase{"body_file_unreadable", {"-url", kUrl, "-data", "DIR"}, "cannot read the data file\n"}),
    [](const testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

TEST(PullurlSetup, ca_file_openssl_cannot_load_ends_with_the_call_name_and_its_errors)
{
    TempDir dir;
    const std::string crt = dir.write("not-a-ca.pem", "this is no certificate\n");
    RunResult r = tooltest::run_pullurl({"-url", "https://127.0.0.1:1/", "-crt", crt});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(1, r.status);
    const std::string head = "SSL_CTX_load_verify_locations failed:\n";
    EXPECT_EQ(head, r.err.substr(0, head.size()));
    // OpenSSL's error queue follows, one or more lines of its own.
    EXPECT_GT(r.err.size(), head.size());
    EXPECT_EQ("", r.out);
}

}  // namespace
