// tunnelget run as a program: through tinyproxy to nginx, and through a
// small scripted CONNECT proxy that accepts, refuses with 403, or hangs up.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/nginx_harness.h"

namespace {

using qvtest::RunResult;

// Runs the program to its end and hands back status and output, so whatever a test reads
// afterwards, such as the proxy's log, was left by a finished run.
RunResult run_tunnelget(const std::vector<std::string> &args)
{
    qvtest::ChildProcess child(TUNNELGET_PROGRAM, args);
    return child.wait(20);
}

std::string local_url(uint16_t port, const std::string &path)
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

TEST(TunnelgetCommandLine, UsageAndArgumentChecks)
{
    // One argument where the program wants two gives the usage text on its output, not on the
    // error stream, and still status 1.
    RunResult usage = run_tunnelget({"http://127.0.0.1:1/"});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.out, std::string("Usage: ") + TUNNELGET_PROGRAM + " proxy url\n");

    // err is compared as a whole, so a row fails if the program prints anything besides the one
    // failed check.
    struct Case {
        const char *proxy, *url, *err;
    } cases[] = {
        {"http://127.0.0.1:1/", "http://example.com/", "[error] qvhttp_uri_get_port(uri) > 0\n"},
        {"http://127.0.0.1/", "http://example.com:80/", "[error] qvhttp_uri_get_port(uri) > 0\n"},
        {"http://127.0.0.1:1/", "/no/host", "[error] qvhttp_uri_get_host(uri)\n"},
        {"http://127.0.0.1:1/", "a b:", "[error] uri = qvhttp_uri_parse(str)\n"},
    };
    // The rows in turn: a URL without a port, a proxy without a port, a URL without a host, and
    // text that does not parse. The first shows that http alone does not imply port 80: the port
    // must be written out.
    for (const Case &c : cases) {
        RunResult r = run_tunnelget({c.proxy, c.url});
        EXPECT_EQ(r.status, 1) << c.url;
        EXPECT_EQ(r.err, c.err) << c.url;
    }
}

TEST(TunnelgetThroughTinyproxy, FetchesFromNginx)
{
    qvtest::NginxServer nginx{qvtest::NginxOptions{}};
    ASSERT_TRUE(nginx.running()) << nginx.error();
    nginx.put_file("page.txt", "served by nginx through the tunnel\n");

    qvtest::TempDir dir;
    // The port has to be known before tinyproxy starts, because it goes into the configuration
    // file.
    uint16_t proxy_port = qvtest::free_loopback_port();
    std::string conf = dir.write("tinyproxy.conf", "Port " + std::to_string(proxy_port) +
                                                       "\nListen 127.0.0.1\nTimeout 10\nMaxClients 10\n"
                                                       "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" +
                                                       dir.path() + "/tinyproxy.log\"\nPidFile \"" +
                                                       dir.path() + "/tinyproxy.pid\"\n");
    // With -d tinyproxy stays in the foreground and so remains the child process held here,
    // instead of detaching into the background.
    qvtest::ChildProcess proxy("tinyproxy", {"-d", "-c", conf});
    // The proxy needs time to begin listening; a client started before that could find the port
    // closed and fail for the wrong reason.
    ASSERT_TRUE(qvtest::wait_until_accepting(proxy_port, 10, &proxy)) << proxy.err();

    RunResult r = run_tunnelget({local_url(proxy_port, "/"), local_url(nginx.port(), "/page.txt")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "served by nginx through the tunnel\n");
}

// A CONNECT proxy in python: "accept" answers 200 and then plays the
// origin itself, recording the request it gets through the tunnel;
// "deny" answers 403; "hangup" closes without a word.
constexpr const char *kProxyScript = R"PY(
import socket, sys
mode, port_file, log_file = sys.argv[1], sys.argv[2], sys.argv[3]
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(4)
open(port_file, "w").write(str(srv.getsockname()[1]))
def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data
while True:
    conn, _ = srv.accept()
    head = read_head(conn)
    with open(log_file, "ab") as log:
        log.write(head or b"")
    if mode == "hangup" or head is None:
        conn.close()
        continue
    if mode == "deny":
        conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\ndenied")
        conn.close()
        continue
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    inner = read_head(conn)
    with open(log_file, "ab") as log:
        log.write(b"--tunnel--\r\n" + (inner or b""))
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\ntunnel ok\n")
    conn.close()
)PY";

// Runs the script above in a temporary directory, which also carries its answers back: the port
// file and the log. The members depend on their order: dir_ must exist before script_ is written
// into it, and script_ before process_ starts. Destruction goes the other way, so the process
// object goes before the directory.
class ScriptedProxy {
public:
    explicit ScriptedProxy(const std::string &mode)
        : script_(dir_.write("proxy.py", kProxyScript)),
          process_("python3", {script_, mode, dir_.path() + "/port", dir_.path() + "/log"})
    {
        // The script binds port 0 and writes down the port the kernel gave it. Until that number
        // is there atoi yields 0 and the loop tries again, up to 100 times with 50 ms between,
        // about five seconds in all. A port still 0 afterwards means the proxy did not come up,
        // which the tests check first.
        for (int i = 0; i < 100 && port_ == 0; ++i) {
            port_ = static_cast<uint16_t>(std::atoi(qvtest::file_text(dir_.path() + "/port").c_str()));
            if (port_ == 0)
                qvtest::sleep_ms(50);
        }
    }
    uint16_t port() const { return port_; }
    // The script logs each request head before it answers or closes, so the log is complete once
    // the client has its reply.
    std::string log() const { return qvtest::file_text(dir_.path() + "/log"); }

private:
    qvtest::TempDir dir_;
    std::string script_;
    qvtest::ChildProcess process_;
    uint16_t port_ = 0;
};

TEST(TunnelgetThroughScriptedProxy, SendsTheGetThroughTheTunnel)
{
    ScriptedProxy proxy("accept");
    ASSERT_NE(proxy.port(), 0);
    // The script plays the origin itself and connects nowhere, so origin.test need not exist.
    RunResult r = run_tunnelget({local_url(proxy.port(), "/"), "http://origin.test:8080/p/q?x=1&y=2#frag"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "tunnel ok\n");
    std::string log = proxy.log();
    // rfind with position 0 can match only at the very start, which makes it a starts-with test.
    EXPECT_EQ(log.rfind("CONNECT origin.test:8080 HTTP/1.1\r\n", 0), 0u) << log;
    EXPECT_NE(log.find("Host: origin.test:8080\r\n"), std::string::npos);
    size_t tunnel = log.find("--tunnel--\r\n");
    ASSERT_NE(tunnel, std::string::npos) << log;
    // 12 is the length of the marker: ten characters and the line end. What follows it is the
    // request as it came through the tunnel.
    std::string inner = log.substr(tunnel + 12);
    EXPECT_EQ(inner.rfind("GET /p/q?x=1&y=2#frag HTTP/1.1\r\n", 0), 0u) << inner;
    EXPECT_NE(inner.find("Host: origin.test:8080\r\n"), std::string::npos) << inner;
    EXPECT_NE(inner.find("Connection: close\r\n"), std::string::npos) << inner;
}

TEST(TunnelgetThroughScriptedProxy, EmptyPathIsAskedForAsSlash)
{
    ScriptedProxy proxy("accept");
    ASSERT_NE(proxy.port(), 0);
    RunResult r = run_tunnelget({local_url(proxy.port(), "/"), "http://origin.test:80"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string log = proxy.log();
    // The CONNECT head is logged first and has a Host line of its own, so the checks below look
    // only from the marker on.
    size_t tunnel = log.find("--tunnel--\r\n");
    ASSERT_NE(tunnel, std::string::npos) << log;
    EXPECT_EQ(log.substr(tunnel + 12).rfind("GET / HTTP/1.1\r\n", 0), 0u) << log;
    // The default port is left out of the origin's Host header.
    EXPECT_NE(log.substr(tunnel).find("Host: origin.test\r\n"), std::string::npos) << log;
}

TEST(TunnelgetThroughScriptedProxy, RefusedTunnelsEndWithAnError)
{
    // A new proxy for each mode also means a new log, so one mode's requests cannot show up in the
    // other's checks.
    for (const char *mode : {"deny", "hangup"}) {
        ScriptedProxy proxy(mode);
        ASSERT_NE(proxy.port(), 0);
        RunResult r = run_tunnelget({local_url(proxy.port(), "/"), "http://origin.test:8080/x"});
        EXPECT_EQ(r.status, 1) << mode;
        // The 403 answer has the body "denied", which must not be passed off as the fetched page.
        EXPECT_EQ(r.out, "") << mode;
        EXPECT_NE(r.err.find("[error] "), std::string::npos) << mode << ": " << r.err;
        // The GET never went to the proxy itself.
        EXPECT_EQ(proxy.log().find("GET "), std::string::npos) << mode;
    }
    // Nothing listening at all.
    uint16_t closed = qvtest::free_loopback_port();
    // No process was started on this port, so here the connection to the proxy itself fails,
    // before any CONNECT can be answered.
    RunResult r = run_tunnelget({local_url(closed, "/"), "http://origin.test:8080/x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[error] "), std::string::npos) << r.err;
}

}  // namespace
