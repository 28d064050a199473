// pullurl over plain HTTP, against nginx and a scripted peer: the request
// it sends (target, headers, POST body), address family and connection
// options, and how it ends when the server fails it.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pullurl_test_util.h"
#include "support/nginx_harness.h"

namespace {

using tooltest::RunResult;
using tooltest::ScriptedServer;
using tooltest::TempDir;
using Act = tooltest::ScriptedServer::Act;

const std::string kFailure = "some request failed - no idea which one though!\n";

std::string headers_of(const std::string &request) { return request.substr(0, request.find("\r\n\r\n") + 4); }

std::string first_line(const std::string &request) { return request.substr(0, request.find("\r\n")); }

TEST(PullurlHttp, fetches_from_nginx_with_the_response_line_on_stderr)
{
    qvtest::NginxServer nginx;
    ASSERT_TRUE(nginx.running()) << nginx.error();
    ASSERT_TRUE(nginx.put_file("dir/file.txt", "plain body\n"));
    struct Case {
        std::string path;
        std::string response_line;
        std::string body_start;
    };
    for (const Case &c : {Case{"/dir/file.txt?x=1#part", "Response line: 200 OK\n", "plain body\n"},
                          Case{"/missing", "Response line: 404 Not Found\n", "<html>"}}) {
        SCOPED_TRACE(c.path);
        // The scheme in any case still means plain HTTP.
        RunResult r = tooltest::run_pullurl({"-url", "hTTp://127.0.0.1:" + std::to_string(nginx.port()) + c.path});
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(c.response_line, r.err);
        EXPECT_EQ(c.body_start, r.out.substr(0, c.body_start.size()));
    }
}

TEST(PullurlHttp, scheme_in_any_case_picks_the_default_port_and_the_stream)
{
    // http goes to port 80 as plain text, https to 443 with a TLS hello;
    // the server hangs up on either after the first bytes.
    struct Case {
        const char *url;
        uint16_t port;
        std::string first_bytes;
    };
    const Case cases[] = {{"Http://127.0.0.1/", 80, "GET / HTTP/1.1\r\n"}, {"HTTPS://127.0.0.1/", 443, "\x16\x03"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        ScriptedServer server(Act::ResetEarly, "", true, c.port);
        if (!server.ok())
            GTEST_SKIP() << "port " << c.port << " of 127.0.0.1 is taken or not ours to bind";
        RunResult r = tooltest::run_pullurl({"-url", c.url, "-ignore-cert"});
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(kFailure, r.err.substr(0, kFailure.size()));
        ASSERT_EQ(1u, server.requests().size());
        EXPECT_EQ(c.first_bytes, server.requests()[0].substr(0, c.first_bytes.size()));
    }
}

TEST(PullurlHttp, request_target_is_path_and_query_only)
{
    const std::string longest = "/" + std::string(253, 't');  // 254 characters still fit
    struct Case {
        std::string url_rest;  // after "http://"
        std::string target;
    };
    for (const Case &c : {Case{"HOST", "/"}, Case{"HOST/", "/"}, Case{"HOST/p?x=1#frag", "/p?x=1"},
                          Case{"user:secret@HOST/a/b", "/a/b"}, Case{"HOST" + longest, longest}}) {
        ScriptedServer server(Act::Reply, tooltest::http_reply("ok"));
        ASSERT_TRUE(server.ok());
        std::string url = "http://" + c.url_rest;
        url.replace(url.find("HOST"), 4, "127.0.0.1:" + std::to_string(server.port()));
        SCOPED_TRACE(url);
        RunResult r = tooltest::run_pullurl({"-url", url});
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("ok", r.out);
        ASSERT_EQ(1u, server.requests().size());
        const std::string request = server.requests()[0];
        EXPECT_EQ("GET " + c.target + " HTTP/1.1", first_line(request));
        // The host as the URL names it, without the port.
        EXPECT_NE(std::string::npos, request.find("\r\nHost: 127.0.0.1\r\n")) << request;
        EXPECT_NE(std::string::npos, request.find("\r\nConnection: close\r\n")) << request;
    }
}

TEST(PullurlHttp, body_file_is_posted_whole_with_its_length)
{
    std::string binary(5000, '\0');
    for (size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>(i % 253);
    struct Case {
        const char *file;  // "-4" also sets IPv4 only, harmless for 127.0.0.1
        std::string body;
    };
    for (const Case &c : {Case{"body.bin", binary}, Case{"empty", ""}, Case{"-4", "named like an option"}}) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        dir.write(c.file, c.body);
        ScriptedServer server(Act::Reply, tooltest::http_reply("stored"));
        ASSERT_TRUE(server.ok());
        RunResult r = tooltest::run_pullurl({"-url", server.url("/upload"), "-data", c.file}, dir.path());
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("stored", r.out);
        ASSERT_EQ(1u, server.requests().size());
        const std::string request = server.requests()[0];
        const std::string headers = headers_of(request);
        EXPECT_EQ("POST /upload HTTP/1.1", first_line(request));
        EXPECT_NE(std::string::npos, headers.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"))
            << headers;
        EXPECT_TRUE(request.substr(headers.size()) == c.body);
    }
}

TEST(PullurlHttp, family_options_decide_how_the_host_resolves)
{
    // 127.0.0.1 has no IPv6 form: asking for IPv6 only cannot reach it,
    // and -6 wins over -4 in either order.
    struct Case {
        std::vector<std::string> options;
        bool reached;
    };
    const Case cases[] = {{{"-4"}, true}, {{"-6"}, false}, {{"-4", "-6"}, false}, {{"-6", "-4"}, false}};
    for (const Case &c : cases) {
        ScriptedServer server(Act::Reply, tooltest::http_reply("reached"));
        ASSERT_TRUE(server.ok());
        std::vector<std::string> args = {"-url", server.url()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = tooltest::run_pullurl(args);
        SCOPED_TRACE(c.options.size() == 1 ? c.options[0] : c.options[0] + " " + c.options[1]);
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(c.reached ? "reached" : "", r.out);
        if (!c.reached) {
            EXPECT_EQ(kFailure, r.err.substr(0, kFailure.size()));
        }
    }
}

TEST(PullurlHttp, failed_requests_are_reported_and_still_end_with_0)
{
    ScriptedServer closes(Act::Close);
    ScriptedServer refuses(Act::Close, "", false);  // bound, never listening
    ASSERT_TRUE(closes.ok() && refuses.ok());
    RunResult r = tooltest::run_pullurl({"-url", closes.url()});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kFailure, r.err.substr(0, kFailure.size()));
    EXPECT_EQ("", r.out);

    // No TLS error to show: the socket's error number is. A retry count
    // of 0 or below leaves the default, which gives up at once (-1 handed
    // on would retry without end).
    for (const char *retries : {"", "0", "-1"}) {
        SCOPED_TRACE(retries);
        std::vector<std::string> args = {"-url", refuses.url()};
        if (*retries)
            args.insert(args.end(), {"-retries", retries});
        r = tooltest::run_pullurl(args, "", 20);
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(kFailure + "socket error = Connection refused (111)\n", r.err);
    }
}

TEST(PullurlHttp, retries_reach_a_server_that_starts_listening_late)
{
    ScriptedServer server(Act::Reply, tooltest::http_reply("late but there"), false);
    ASSERT_TRUE(server.ok());
    tooltest::PullurlProcess tool({"-url", server.url(), "-retries", "3"});
    // The first connect is refused; the retry comes after the retry delay.
    usleep(500 * 1000);
    server.start_listening();
    RunResult r = tool.wait();
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Response line: 200 OK\n", r.err);
    EXPECT_EQ("late but there", r.out);
}

TEST(PullurlHttp, timeout_ends_a_request_the_server_never_answers)
{
    ScriptedServer server(Act::Hang);
    ASSERT_TRUE(server.ok());
    // Well before the default timeout of 50 s, which the bound would hit.
    RunResult r = tooltest::run_pullurl({"-url", server.url(), "-timeout", "1"}, "", 20);
    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kFailure, r.err.substr(0, kFailure.size()));
}

// Bit n-1 of a signal mask line ("SigIgn:\t0000000000001000") is signal n.
bool ignores_signal(pid_t pid, int sig)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigIgn:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

TEST(PullurlHttp, a_peer_that_goes_away_cannot_kill_it_with_sigpipe)
{
    {
        // Started with SIGPIPE at its default action, it ignores it by the
        // time it sends its request.
        ScriptedServer server(Act::Hang);
        ASSERT_TRUE(server.ok());
        tooltest::PullurlProcess tool({"-url", server.url()});
        for (int i = 0; i < 2000 && server.requests().empty(); ++i)
            usleep(10 * 1000);
        ASSERT_FALSE(server.requests().empty());
        EXPECT_TRUE(ignores_signal(tool.pid(), SIGPIPE));
        server.stop();
        RunResult r = tool.wait();
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(0, r.status);
    }
    // A reset in the middle of a large body ends the request, not the tool.
    TempDir dir;
    dir.write("big.bin", std::string(8 << 20, 'b'));
    ScriptedServer server(Act::ResetEarly);
    ASSERT_TRUE(server.ok());
    RunResult r = tooltest::run_pullurl({"-url", server.url("/upload"), "-data", "big.bin"}, dir.path());
    EXPECT_EQ(0, r.signal);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kFailure, r.err.substr(0, kFailure.size()));
}

}  // namespace
