// dnsprobe run as a program: its usage exits, its lookups through a
// nameserver, and its test server answering kdig and another dnsprobe.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

using qvtest::RunResult;

RunResult run_dnsprobe(const std::vector<std::string> &args, int timeout_s = 20)
{
    qvtest::ChildProcess child(DNSPROBE_PROGRAM, args);
    return child.wait(timeout_s);
}

constexpr const char *kUsage =
    "syntax: " DNSPROBE_PROGRAM " [-x] [-v] [-c resolv.conf] [-s ns] hostname\n"
    "syntax: " DNSPROBE_PROGRAM " [-T]\n";

TEST(DnsprobeCommandLine, UsageAndConfigurationErrorsEndWithOne)
{
    RunResult r = run_dnsprobe({});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");

    // A name with neither -s nor -c: nothing to ask, before any lookup.
    r = run_dnsprobe({"example.com"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Couldn't configure nameservers\n");
    EXPECT_EQ(r.out, "");

    qvtest::TempDir dir;
    std::string conf = dir.write("resolv.conf", "search example.com\n");
    r = run_dnsprobe({"-c", conf, "example.com"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Couldn't configure nameservers\n");
}

TEST(DnsprobeCommandLine, UnknownOptionIsReportedAndParsingGoesOn)
{
    RunResult r = run_dnsprobe({"-q", "-x", "-s", "127.0.0.1:1", "not-an-address"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Unknown option ?\n"), std::string::npos) << r.err;
    // -x after the unknown option still took effect.
    EXPECT_NE(r.err.find("Skipping non-IP not-an-address\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "QVUTIL_AI_CANONNAME in example = 2\n");
}

// Everything that needs the test server on its fixed port runs in this one
// case, so no two servers ever race for the port.
class DnsprobeTestServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_ = std::make_unique<qvtest::ChildProcess>(DNSPROBE_PROGRAM,
                                                           std::vector<std::string>{"-T"});
        ASSERT_TRUE(wait_until_answering()) << "dnsprobe -T did not answer";
    }

    // Polls with kdig until the server's socket is bound and answering.
    bool wait_until_answering()
    {
        for (int i = 0; i < 50; ++i) {
            if (kdig({"-t", "A", "probe.test"}).find("192.168.11.11") != std::string::npos)
                return true;
            if (!server_->running())
                return false;
            qvtest::sleep_ms(100);
        }
        return false;
    }

    static std::string kdig(std::vector<std::string> args)
    {
        std::vector<std::string> all = {"@127.0.0.1", "-p", "10053", "+notcp", "+time=2",
                                        "+retry=0"};
        all.insert(all.end(), args.begin(), args.end());
        qvtest::ChildProcess child("kdig", all);
        return child.wait(10).out;
    }

    std::unique_ptr<qvtest::ChildProcess> server_;
};

TEST_F(DnsprobeTestServer, AnswersKdigAndAnotherDnsprobe)
{
    // A: the fixed address with TTL 10.
    std::string a = kdig({"-t", "A", "www.example.org"});
    EXPECT_NE(a.find("status: NOERROR"), std::string::npos) << a;
    EXPECT_NE(a.find("www.example.org."), std::string::npos) << a;
    EXPECT_NE(a.find("10\tIN\tA\t192.168.11.11"), std::string::npos) << a;

    // AAAA is not served: an empty NOERROR reply.
    std::string aaaa = kdig({"-t", "AAAA", "www.example.org"});
    EXPECT_NE(aaaa.find("status: NOERROR"), std::string::npos) << aaaa;
    EXPECT_NE(aaaa.find("ANSWER: 0"), std::string::npos) << aaaa;

    // PTR: the fixed host name.
    std::string ptr = kdig({"-x", "192.168.11.11"});
    EXPECT_NE(ptr.find("PTR\tdnsprobe.test."), std::string::npos) << ptr;

    // Another dnsprobe asking it: A, PTR and getaddrinfo.
    RunResult fwd = run_dnsprobe({"-s", "127.0.0.1:10053", "host.example"});
    EXPECT_EQ(fwd.status, 0);
    EXPECT_EQ(fwd.out, "QVUTIL_AI_CANONNAME in example = 2\nhost.example: 192.168.11.11\n");
    EXPECT_EQ(fwd.err, "resolving (fwd) host.example...\n");

    RunResult rev = run_dnsprobe({"-x", "-s", "127.0.0.1:10053", "192.168.11.11"});
    EXPECT_EQ(rev.status, 0);
    EXPECT_EQ(rev.out, "QVUTIL_AI_CANONNAME in example = 2\n192.168.11.11: dnsprobe.test\n");
    EXPECT_EQ(rev.err, "resolving 192.168.11.11...\n");

    RunResult gai = run_dnsprobe({"-g", "-s", "127.0.0.1:10053", "host.example"});
    EXPECT_EQ(gai.status, 0);
    EXPECT_NE(gai.out.find("[0] host.example: 192.168.11.11\n"), std::string::npos) << gai.out;
    EXPECT_EQ(gai.out.find("[1]"), std::string::npos) << gai.out;

    // A name holding a control byte is printed escaped.
    kdig({"-t", "A", "bell\\007.example"});

    RunResult served = server_->stop();  // it never ends by itself
    EXPECT_EQ(served.signal, SIGTERM);  // still serving until stopped
    EXPECT_NE(served.out.find(" -- replying for www.example.org (A)\n"), std::string::npos);
    EXPECT_NE(served.out.find(" -- skipping www.example.org [28 1]\n"), std::string::npos);
    EXPECT_NE(served.out.find(" -- replying for 11.11.168.192.in-addr.arpa (PTR)\n"),
              std::string::npos);
    EXPECT_NE(served.out.find(" -- replying for bell\\007.example (A)\n"), std::string::npos)
        << served.out;
    EXPECT_EQ(served.out.find('\a'), std::string::npos);
}

// A nameserver in python that answers every query with NXDOMAIN.
constexpr const char *kNxdomainServer = R"PY(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
while True:
    q, peer = s.recvfrom(512)
    s.sendto(q[:2] + bytes([0x81, 0x83]) + q[4:6] + b"\0\0\0\0\0\0" + q[12:], peer)
)PY";

TEST(DnsprobeLookups, FailedLookupPrintsTheResolverError)
{
    qvtest::TempDir dir;
    std::string script = dir.write("nxdomain.py", kNxdomainServer);
    std::string port_file = dir.path() + "/port";
    qvtest::ChildProcess server("python3", {script, port_file});
    for (int i = 0; i < 100 && qvtest::file_text(port_file).empty(); ++i)
        qvtest::sleep_ms(50);
    std::string ns = "127.0.0.1:" + qvtest::file_text(port_file);

    RunResult r = run_dnsprobe({"-s", ns, "nowhere.example"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "QVUTIL_AI_CANONNAME in example = 2\nnowhere.example: No answer (3)\n");
    RunResult g = run_dnsprobe({"-g", "-s", ns, "nowhere.example"});
    EXPECT_EQ(g.status, 0);
    EXPECT_NE(g.out.find("nowhere.example: "), std::string::npos) << g.out;
}

}  // namespace
