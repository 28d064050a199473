// The nginx harness the client tests rely on: it serves the given root and
// snippets over HTTP and HTTPS on loopback, says why when nginx will not
// start, and leaves neither process nor directory behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/nginx_harness.h"
#include "test_ca.h"

namespace {

using qvtest::NginxOptions;
using qvtest::NginxServer;

// Small blocking clients over plain sockets and OpenSSL talk to the nginx that an NginxServer
// object starts. connect_loopback supplies the connection, fetch_plain and fetch_tls send one
// request and return the raw response, and status_line and body cut it apart. A failed connection
// or handshake comes back as an empty string, which some tests expect. Tests check running()
// before they use the port, and the block an NginxServer lives in decides when it is stopped, so
// checks on what it leaves behind come after that block.
int connect_loopback(int family, uint16_t port)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Each recv waits at most 5 seconds, so a server that goes silent ends the read loops instead
    // of hanging the test.
    timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Large enough for either family, and zeroed so that the IPv6 flow and scope fields not set
    // below are 0.
    sockaddr_storage ss = {};
    socklen_t len;
    if (family == AF_INET) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(*sin);
    } else {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        sin6->sin6_addr = in6addr_loopback;
        len = sizeof(*sin6);
    }
    // On failure the descriptor is closed here; on success the caller owns it.
    if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connection: close makes the server end the connection after its response, which is how the
// readers know they have it all. On a connection kept open they would sit until the receive
// timeout.
std::string request_for(const std::string &path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
}

// The whole response, read until the server closes (bounded by the
// receive timeout); empty when the connection failed.
std::string fetch_plain(uint16_t port, const std::string &path, int family = AF_INET)
{
    int fd = connect_loopback(family, port);
    if (fd < 0)
        return "";
    const std::string req = request_for(path);
    std::string response;
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
    // would end the test program. A partial send counts as failure and leaves the response empty.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
            response.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return response;
}

// Over TLS, trusting only ca_file and checking the certificate names host.
std::string fetch_tls(uint16_t port, const std::string &path, const std::string &ca_file, const std::string &host)
{
    int fd = connect_loopback(AF_INET, port);
    if (fd < 0)
        return "";
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
    // With SSL_VERIFY_PEER a client handshake fails when the chain doesn't lead to ca_file.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
    std::string response;
    const std::string req = request_for(path);
    // SSL_connect gives 1 only for a completed handshake, so a refused certificate means no
    // request is sent and the result is empty.
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, req.data(), static_cast<int>(req.size())) > 0) {
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0)
            response.append(buf, static_cast<size_t>(n));
    }
    // SSL_set_fd doesn't hand over the descriptor, so it's closed separately below.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    return response;
}

// Without a line end find gives npos, and the whole text is returned; an empty response stays
// empty.
std::string status_line(const std::string &response) { return response.substr(0, response.find("\r\n")); }

std::string body(const std::string &response)
{
    // Skips the 4 bytes of the blank line that ends the headers. The rest is returned as received,
    // with no decoding of chunks.
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

TEST(NginxHarness, serves_root_files_and_extra_snippets_over_http)
{
    NginxOptions options;
    options.server_extra = "    location = /teapot { return 418 \"short and stout\"; }\n";
    NginxServer nginx(options);
    ASSERT_TRUE(nginx.running()) << nginx.error();
    ASSERT_TRUE(nginx.put_file("sub/hello.txt", "hello, harness\n"));

    std::string response = fetch_plain(nginx.port(), "/sub/hello.txt");
    EXPECT_EQ("HTTP/1.1 200 OK", status_line(response));
    EXPECT_EQ("hello, harness\n", body(response));
    EXPECT_EQ("HTTP/1.1 404 Not Found", status_line(fetch_plain(nginx.port(), "/missing")));
    response = fetch_plain(nginx.port(), "/teapot");
    // Compares only the first 13 characters, up to the space after the code, so the reason phrase
    // may be anything.
    EXPECT_EQ("HTTP/1.1 418 ", status_line(response).substr(0, 13));
    EXPECT_EQ("short and stout", body(response));
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(nginx.port()) + "/x", nginx.url("/x"));
}

TEST(NginxHarness, listens_on_ipv6_loopback_when_asked)
{
    NginxOptions options;
    // IPv6 comes in addition to IPv4: the same file is fetched over both below.
    options.ipv6 = true;
    NginxServer nginx(options);
    ASSERT_TRUE(nginx.running()) << nginx.error();
    ASSERT_TRUE(nginx.put_file("index.html", "six"));
    EXPECT_EQ("six", body(fetch_plain(nginx.port(), "/", AF_INET6)));
    EXPECT_EQ("six", body(fetch_plain(nginx.port(), "/", AF_INET)));
}

TEST(NginxHarness, serves_https_with_the_callers_certificate)
{
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/corvane-nginx-ca-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl;
    {
        // The inner block ends nginx and the CA before the clean-up below, so whatever they remove
        // themselves is gone by then.
        tooltest::TestCa ca(dir);
        ASSERT_TRUE(ca.ok());
        tooltest::ServerFiles files = ca.issue("localhost", "localhost", "DNS:localhost,IP:127.0.0.1");
        ASSERT_FALSE(files.cert.empty());
        NginxOptions options;
        // The harness serves the caller's own directory here, so put_file writes secret.txt into
        // it and the test has to delete it.
        options.root = dir;
        options.cert_file = files.cert;
        options.key_file = files.key;
        NginxServer nginx(options);
        ASSERT_TRUE(nginx.running()) << nginx.error();
        EXPECT_TRUE(nginx.https());
        EXPECT_EQ("https://localhost:" + std::to_string(nginx.port()) + "/", nginx.url("/", "localhost"));
        ASSERT_TRUE(nginx.put_file("secret.txt", "over tls"));
        EXPECT_EQ("over tls", body(fetch_tls(nginx.port(), "/secret.txt", ca.ca_file(), "localhost")));
        // The chain is really checked: another host name is refused.
        EXPECT_EQ("", fetch_tls(nginx.port(), "/secret.txt", ca.ca_file(), "elsewhere.example"));
    }
    for (const char *f : {"/ca.pem", "/localhost.crt", "/localhost.key", "/secret.txt"})
        unlink((dir + f).c_str());
    // rmdir succeeds only on an empty directory, so a single file beyond the four removed above
    // fails the test.
    EXPECT_EQ(0, rmdir(dir.c_str())) << "the harness left files in the caller's root";
}

TEST(NginxHarness, stopping_ends_the_process_and_removes_its_directory)
{
    // Kept outside the block because they are needed once the server object is gone.
    pid_t pid;
    std::string dir;
    uint16_t port;
    {
        NginxServer nginx;
        ASSERT_TRUE(nginx.running()) << nginx.error();
        pid = nginx.pid();
        dir = nginx.dir();
        port = nginx.port();
        // Signal 0 delivers nothing and only asks whether the process exists. It would succeed for
        // a dead child not yet waited for too, so the -1 after the block shows that it was reaped.
        EXPECT_EQ(0, kill(pid, 0));
    }
    // Reaped by the destructor: the pid names no child of ours any more.
    EXPECT_EQ(-1, kill(pid, 0));
    struct stat st;
    EXPECT_NE(0, stat(dir.c_str(), &st));
    EXPECT_EQ("", fetch_plain(port, "/"));
}

TEST(NginxHarness, a_configuration_nginx_refuses_is_reported_not_waited_for)
{
    NginxOptions options;
    // nginx rejects an unknown directive while reading its configuration, so it never gets to
    // listen; its message naming the directive must reach error().
    options.server_extra = "    no_such_directive on;\n";
    NginxServer nginx(options);
    EXPECT_FALSE(nginx.running());
    EXPECT_NE(std::string::npos, nginx.error().find("no_such_directive")) << nginx.error();
}

}  // namespace
