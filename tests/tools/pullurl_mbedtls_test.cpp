// pullurl-mbedtls against nginx over HTTPS with certificates of a CA made
// by the test, and over plain HTTP: which certificates it accepts, what a
// refused one prints, and a CA file it cannot read.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/nginx_harness.h"
#include "test_ca.h"

namespace {

using qvtest::NginxOptions;
using qvtest::NginxServer;
using qvtest::RunResult;

RunResult run_pullurl_mbedtls(const std::vector<std::string> &args)
{
    qvtest::ChildProcess child(PULLURL_MBEDTLS_PROGRAM, args);
    return child.wait(30);
}

const std::string kFailure = "some request failed - no idea which one though!\n";

class PullurlMbedtls : public tooltest::CaFixture {
protected:
    std::unique_ptr<NginxServer> start_nginx(const tooltest::ServerFiles *files)
    {
        NginxOptions options;
        // Also on ::1, so "localhost" reaches it whichever address comes first.
        options.ipv6 = true;
        if (files) {
            options.cert_file = files->cert;
            options.key_file = files->key;
        }
        auto nginx = std::make_unique<NginxServer>(options);
        EXPECT_TRUE(nginx->running()) << nginx->error();
        nginx->put_file("page.txt", "over mbed TLS\n");
        return nginx;
    }

    std::string https_url(const NginxServer &nginx) const
    {
        // By name: mbed TLS checks DNS names only, not IP addresses.
        return "https://localhost:" + std::to_string(nginx.port()) + "/page.txt";
    }
};

TEST_F(PullurlMbedtls, CertificateOfTheTrustedCaForTheHostIsAccepted)
{
    auto nginx = start_nginx(&localhost);
    ASSERT_TRUE(nginx->running());
    RunResult r = run_pullurl_mbedtls({"-url", https_url(*nginx), "-crt", ca.ca_file()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Response line: 200 OK\n");
    EXPECT_EQ(r.out, "over mbed TLS\n");
}

TEST_F(PullurlMbedtls, UntrustedOrMisnamedCertificatesAreRefusedUnlessIgnored)
{
    struct Case {
        const char *what;
        bool other_host;                // the server shows a certificate for other.example
        std::vector<std::string> opts;  // after -url
        bool accepted;
    } cases[] = {
        {"another host's certificate", true, {"-crt", ca.ca_file()}, false},
        // Without -crt only the system's CAs are trusted, not the test's.
        {"no -crt, test CA unknown", false, {}, false},
        {"-ignore-cert, unknown CA", false, {"-ignore-cert"}, true},
        {"-ignore-cert, another host", true, {"-ignore-cert"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto nginx = start_nginx(c.other_host ? &other : &localhost);
        ASSERT_TRUE(nginx->running());
        std::vector<std::string> args = {"-url", https_url(*nginx)};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        RunResult r = run_pullurl_mbedtls(args);
        EXPECT_EQ(r.status, 0);
        if (c.accepted) {
            EXPECT_EQ(r.out, "over mbed TLS\n");
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(kFailure), std::string::npos) << r.err;
            // mbed TLS's own reason, not a socket error.
            EXPECT_NE(r.err.find("X509 - Certificate verification failed"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("socket error"), std::string::npos) << r.err;
        }
    }
}

TEST_F(PullurlMbedtls, PlainHttpAndAnUnreadableCaFile)
{
    auto nginx = start_nginx(nullptr);
    ASSERT_TRUE(nginx->running());
    RunResult plain = run_pullurl_mbedtls({"-url", nginx->url("/page.txt")});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, "over mbed TLS\n");

    std::string not_a_cert = dir.write("not-a-cert.pem", "not a certificate\n");
    RunResult bad = run_pullurl_mbedtls({"-url", nginx->url("/page.txt"), "-crt", not_a_cert});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err.rfind("mbedtls_x509_crt_parse_file failed:-", 0), 0u) << bad.err;
}

}  // namespace
