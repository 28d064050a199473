// The scenario module under a scripted runner: its key and certificate,
// how its checks report, and what its set-up and clean-up leave behind.
// The rows themselves run under test-scenarios.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "corvane/event.h"
#include "corvane/util.h"
#include "scenario_case.h"

namespace {

int verbosity = 1;
int failures = 0;
int cleanup_result = 1;

const scenario_case *row_named(const char *name)
{
    for (const scenario_case *row = openssl_testcases; row->name; ++row)
        if (!strcmp(row->name, name))
            return row;
    return nullptr;
}

class ScenarioModule : public testing::Test {
protected:
    void SetUp() override
    {
        verbosity = 1;
        failures = 0;
        cleanup_result = 1;
    }
};

// The row's set-up, function and clean-up in this process; stdout as the
// module wrote it.
std::string run_in_process(const scenario_case *row)
{
    testing::internal::CaptureStdout();
    void *data = row->setup->setup_fn(row);
    EXPECT_TRUE(data);
    if (data) {
        row->fn(data);
        EXPECT_EQ(1, row->setup->cleanup_fn(row, data));
    }
    return testing::internal::GetCapturedStdout();
}

TEST_F(ScenarioModule, certificate_is_self_signed_sha256_over_a_fresh_rsa_2048_key_for_one_hour)
{
    EVP_PKEY *key = ssl_getkey();
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_RSA, EVP_PKEY_base_id(key));
    EXPECT_EQ(2048, EVP_PKEY_bits(key));
    EVP_PKEY *other = ssl_getkey();
    ASSERT_TRUE(other);
    EXPECT_NE(1, EVP_PKEY_eq(key, other));
    EVP_PKEY_free(other);

    X509 *cert = ssl_getcert(key);
    ASSERT_TRUE(cert);
    EXPECT_EQ(2, X509_get_version(cert));
    EXPECT_EQ(NID_sha256WithRSAEncryption, X509_get_signature_nid(cert));
    EXPECT_EQ(1, X509_verify(cert, key));
    EXPECT_EQ(0, X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)));
    EXPECT_GE(X509_NAME_get_index_by_NID(X509_get_subject_name(cert), NID_commonName, -1), 0);

    // The serial is the time of making; the validity starts there and
    // spans exactly one hour.
    const long serial = ASN1_INTEGER_get(X509_get_serialNumber(cert));
    time_t at = serial;
    ASN1_TIME *start = ASN1_TIME_set(nullptr, at);
    ASN1_TIME *stop = ASN1_TIME_set(nullptr, at + 3600);
    EXPECT_EQ(0, ASN1_TIME_compare(start, X509_get0_notBefore(cert)));
    EXPECT_EQ(0, ASN1_TIME_compare(stop, X509_get0_notAfter(cert)));
    ASN1_TIME_free(start);
    ASN1_TIME_free(stop);
    X509_free(cert);
    EVP_PKEY_free(key);
    EXPECT_EQ(0, failures);
}

// A failed check always prints and marks the scenario failed; passed ones
// print only above verbosity 1, each on a line of its own with the file
// and line of the check.
TEST_F(ScenarioModule, checks_report_failures_always_and_passes_only_when_verbose)
{
    struct Case {
        int verbosity;
        bool with_key;
        const char *expect_start;  // nullptr: nothing printed
        int failures;
    };
    const Case cases[] = {
        {1, true, nullptr, 0},
        {0, true, nullptr, 0},
        {2, true, "\n    OK ", 0},
        {0, false, "\n  FAIL ", 1},
    };
    EVP_PKEY *key = ssl_getkey();
    ASSERT_TRUE(key);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "verbosity " << c.verbosity << (c.with_key ? "" : ", no key"));
        verbosity = c.verbosity;
        failures = 0;
        testing::internal::CaptureStdout();
        X509 *cert = ssl_getcert(c.with_key ? key : nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.with_key, cert != nullptr);
        X509_free(cert);
        EXPECT_EQ(c.failures, failures);
        if (!c.expect_start) {
            EXPECT_EQ("", out);
            continue;
        }
        EXPECT_EQ(0u, out.find(c.expect_start)) << out;
        EXPECT_NE(std::string::npos, out.find("regress_openssl.cpp:")) << out;
        if (!c.with_key) {
            EXPECT_NE(std::string::npos, out.find(": assert(key)")) << out;
        }
    }
    EVP_PKEY_free(key);
}

// Each row starts from a fresh context and the start values, and a row
// that passes at verbosity 1 prints nothing.
TEST_F(ScenarioModule, a_passing_row_prints_nothing_and_leaves_no_context_for_the_next)
{
    const scenario_case *row = row_named("bufferevent_socketpair");
    ASSERT_TRUE(row);
    SSL_CTX *before = get_ssl_ctx();
    ASSERT_TRUE(before);
    // Kept alive here, so a new context cannot take its address.
    SSL_CTX_up_ref(before);
    EXPECT_EQ("", run_in_process(row));
    EXPECT_EQ(0, failures);
    EXPECT_EQ(nullptr, the_key);
    SSL_CTX *after = get_ssl_ctx();
    EXPECT_NE(before, after);
    SSL_CTX_free(before);
    // The same row again passes only if the counters were reset.
    EXPECT_EQ("", run_in_process(row));
    EXPECT_EQ(0, failures);
}

// A runner whose clean-up fails gets 0 back, but the key, certificate and
// context still go: the next row makes its own.
TEST_F(ScenarioModule, failed_runner_cleanup_still_releases_key_certificate_and_context)
{
    const scenario_case *row = row_named("bufferevent_connect");
    ASSERT_TRUE(row);
    void *data = row->setup->setup_fn(row);
    ASSERT_TRUE(data);
    ASSERT_TRUE(the_key);
    SSL_CTX *ctx = get_ssl_ctx();
    SSL_CTX_up_ref(ctx);
    cleanup_result = 0;
    EXPECT_EQ(0, row->setup->cleanup_fn(row, data));
    EXPECT_EQ(nullptr, the_key);
    EXPECT_NE(ctx, get_ssl_ctx());
    SSL_CTX_free(ctx);
    EXPECT_EQ(0, failures);
}

}  // namespace

// The runner's side, scripted.
extern "C" {

int tinytest_get_verbosity_(void) { return verbosity; }

void tinytest_set_test_failed_(void) { ++failures; }

void *basic_test_setup(const scenario_case *row)
{
    auto *data = static_cast<scenario_data *>(calloc(1, sizeof(scenario_data)));
    data->base = event_base_new();
    data->pair[0] = data->pair[1] = -1;
    if (row->flags & SCENARIO_NEED_SOCKETPAIR) {
        EXPECT_EQ(0, qvutil_socketpair(AF_UNIX, SOCK_STREAM, 0, data->pair));
        qvutil_make_socket_nonblocking(data->pair[0]);
        qvutil_make_socket_nonblocking(data->pair[1]);
    }
    data->setup_data = row->data;
    return data;
}

int basic_test_cleanup(const scenario_case *, void *arg)
{
    auto *data = static_cast<scenario_data *>(arg);
    event_base_free(data->base);
    for (int fd : data->pair)
        if (fd >= 0)
            close(fd);
    free(data);
    return cleanup_result;
}

}  // extern "C"
