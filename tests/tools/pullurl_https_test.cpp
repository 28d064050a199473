// pullurl over HTTPS against nginx and openssl s_server with certificates
// of a CA made by the test: which certificates it accepts, the verdicts it
// prints, and bodies sent and received over TLS.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pullurl_test_util.h"
#include "support/nginx_harness.h"
#include "test_ca.h"

namespace {

using qvtest::NginxOptions;
using qvtest::NginxServer;
using tooltest::RunResult;
using tooltest::ServerFiles;
using tooltest::TempDir;
using tooltest::TestCa;

const std::string kFailure = "some request failed - no idea which one though!\n";

std::string accepted_verdict(const std::string &host, const std::string &subject)
{
    return "https server '" + host + "' has this certificate, which looks good to me:\n" + subject + "\n";
}

std::string refused_verdict(const std::string &word, const std::string &host, const std::string &subject)
{
    return "Got '" + word + "' for hostname '" + host + "' and certificate:\n" + subject + "\n";
}

// Bytes of every value, so that a body survives only if copied exactly.
std::string binary_body(size_t size)
{
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return body;
}

class PullurlHttps : public tooltest::CaFixture {
protected:
    // nginx over HTTPS with the certificate, also on ::1 so that
    // "localhost" reaches it whichever address it resolves to first.
    std::unique_ptr<NginxServer> start_nginx(const ServerFiles &files, const std::string &extra = "")
    {
        NginxOptions options;
        options.cert_file = files.cert;
        options.key_file = files.key;
        options.ipv6 = true;
        options.server_extra = extra;
        auto nginx = std::make_unique<NginxServer>(options);
        EXPECT_TRUE(nginx->running()) << nginx->error();
        return nginx;
    }
};

TEST_F(PullurlHttps, certificate_naming_the_host_is_accepted_and_the_body_written)
{
    auto nginx = start_nginx(localhost);
    ASSERT_TRUE(nginx->running());
    const std::string body = binary_body(70000);
    ASSERT_TRUE(nginx->put_file("data/blob.bin", body));
    // A host name against the DNS name, an address against the IP name;
    // the scheme is taken in any case.
    for (const char *host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        const std::string url = "HTTPS://" + std::string(host) + ":" + std::to_string(nginx->port()) + "/data/blob.bin";
        RunResult r = tooltest::run_pullurl({"-url", url, "-crt", ca.ca_file()});
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("Response line: 200 OK\n", r.err);
        EXPECT_TRUE(r.out == accepted_verdict(host, "/CN=localhost") + body) << r.out.substr(0, 200);
    }
}

TEST_F(PullurlHttps, certificate_for_another_host_is_refused_and_the_request_fails)
{
    auto nginx = start_nginx(other);
    ASSERT_TRUE(nginx->running());
    ASSERT_TRUE(nginx->put_file("index.html", "secret"));
    RunResult r = tooltest::run_pullurl({"-url", nginx->url("/", "localhost"), "-crt", ca.ca_file()});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(refused_verdict("MatchNotFound", "localhost", "/CN=other.example"), r.out);
    EXPECT_EQ(kFailure, r.err.substr(0, kFailure.size()));
    // OpenSSL's reason for the failed handshake follows.
    EXPECT_NE(std::string::npos, r.err.find("certificate verify failed")) << r.err;
}

TEST_F(PullurlHttps, ignore_cert_accepts_any_certificate_without_a_verdict)
{
    auto nginx = start_nginx(other);
    ASSERT_TRUE(nginx->running());
    ASSERT_TRUE(nginx->put_file("index.html", "whatever the name"));
    // No -crt either: not even the chain is looked at.
    RunResult r = tooltest::run_pullurl({"-url", nginx->url("/", "localhost"), "-ignore-cert"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Response line: 200 OK\n", r.err);
    EXPECT_EQ("whatever the name", r.out);
}

TEST_F(PullurlHttps, chain_that_does_not_verify_is_refused_naming_the_servers_certificate)
{
    // Two ways to fail the chain: a CA the tool was not given, and a
    // given CA that has expired, where verification stops at the CA. The
    // verdict shows the server's own certificate either way.
    TempDir expired_dir;
    TestCa expired_ca(expired_dir.path(), true);
    ASSERT_TRUE(expired_ca.ok());
    ServerFiles from_expired = expired_ca.issue("localhost", "localhost", "DNS:localhost");
    struct Case {
        const char *name;
        ServerFiles files;
        std::string trusted;  // empty: the platform's CA locations
    };
    for (const Case &c : {Case{"unknown CA", localhost, ""}, Case{"expired CA", from_expired, expired_ca.ca_file()}}) {
        SCOPED_TRACE(c.name);
        auto nginx = start_nginx(c.files);
        ASSERT_TRUE(nginx->running());
        std::vector<std::string> args = {"-url", nginx->url("/", "localhost")};
        if (!c.trusted.empty())
            args.insert(args.end(), {"-crt", c.trusted});
        RunResult r = tooltest::run_pullurl(args);
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(refused_verdict("X509_verify_cert failed", "localhost", "/CN=localhost"), r.out);
        EXPECT_EQ(kFailure, r.err.substr(0, kFailure.size()));
    }
}

TEST_F(PullurlHttps, body_file_is_posted_with_its_length)
{
    auto nginx = start_nginx(other, "    location = /upload { return 200 \"$request_method $content_length\\n\"; }\n");
    ASSERT_TRUE(nginx->running());
    // "-data -ignore-cert": the value names the file and acts as the option.
    dir.write("-ignore-cert", binary_body(3000));
    RunResult r = tooltest::run_pullurl({"-url", nginx->url("/upload", "localhost"), "-data", "-ignore-cert"},
                                        dir.path());
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Response line: 200 OK\n", r.err);
    EXPECT_EQ("POST 3000\n", r.out);
}

TEST_F(PullurlHttps, s_server_www_answers_the_verified_tool_and_closes)
{
    // s_server -WWW answers HTTP/1.0 without a length and ends the body by
    // closing the connection.
    const std::string body = "served by s_server\n";
    dir.write("page.txt", body);
    const uint16_t port = qvtest::free_loopback_port();
    ASSERT_NE(0, port);
    qvtest::ChildProcess server("openssl",
                                  {"s_server", "-quiet", "-WWW", "-accept", "127.0.0.1:" + std::to_string(port),
                                   "-cert", localhost.cert, "-key", localhost.key},
                                  dir.path());
    ASSERT_TRUE(qvtest::wait_until_accepting(port, 10, &server)) << "openssl s_server did not start";
    RunResult r = tooltest::run_pullurl(
        {"-url", "https://localhost:" + std::to_string(port) + "/page.txt", "-crt", ca.ca_file(), "-4"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Response line: 200 ok\n", r.err);
    EXPECT_EQ(accepted_verdict("localhost", "/CN=localhost") + body, r.out);
}

}  // namespace
