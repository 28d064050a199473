// Which handler a request reaches: exact decoded paths, the generic
// callback, virtual hosts and aliases, and the 404 and 501 answers.
#include <gtest/gtest.h>

#include <string>

#include "server_test_util.h"

namespace {

using httptest::RawClient;
using httptest::Response;
using httptest::TestServer;

// One request on a fresh connection and its one response.
Response ask(TestServer &server, const std::string &request)
{
    // Some answers close the connection, so each request gets its own and no case depends on the
    // one before.
    RawClient client(server.port());
    EXPECT_TRUE(client.connected());
    client.send(request);
    std::vector<Response> got = client.read_responses(server, 1);
    EXPECT_EQ(got.size(), 1u) << request;
    // An empty Response stands in when nothing came, so the caller's comparisons fail normally
    // instead of indexing an empty vector.
    return got.empty() ? Response{} : got[0];
}

std::string get(const std::string &target, const std::string &host = "localhost")
{
    // The target is pasted in as it is, so escapes such as %61 reach the server undecoded.
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

TEST(ServerDispatch, ExactDecodedPath)
{
    TestServer server;
    ASSERT_NE(server.port(), 0);
    ASSERT_EQ(server.on("/a", [](qvhttp_request *req) { httptest::reply_text(req, "a"); }), 0);
    ASSERT_EQ(server.on("/b c", [](qvhttp_request *req) { httptest::reply_text(req, "b c"); }), 0);
    // The path is cut at '?' and decoded, then compared whole and with case: "/%61" and "/a?x=1"
    // both reach "/a", while "/a/" and "/A" do not. A null body means that just the code is
    // checked.
    struct Case {
        const char *target;
        int code;
        const char *body;
    } cases[] = {
        {"/a", 200, "a"},      {"/a?x=1", 200, "a"}, {"/%61", 200, "a"},  {"/b%20c", 200, "b c"},
        {"/a/", 404, nullptr}, {"/A", 404, nullptr}, {"/a%00", 404, nullptr},  // no NUL reaches a path
        {"/a%00/x", 404, nullptr}, {"/b+c", 404, nullptr},               // '+' is no space in a path
    };
    for (const Case &c : cases) {
        Response r = ask(server, get(c.target));
        EXPECT_EQ(r.code, c.code) << c.target;
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.target;
        }
    }
}

TEST(ServerDispatch, GenericCallbackThenNotFound)
{
    TestServer server;
    std::string seen;
    server.on("/known", [](qvhttp_request *req) { httptest::reply_text(req, "known"); });
    server.on_any([&](qvhttp_request *req) {
        seen = qvhttp_request_get_uri(req);
        httptest::reply_text(req, "generic");
    });
    // The exact path wins although a generic callback is set as well.
    EXPECT_EQ(ask(server, get("/known")).body, "known");
    EXPECT_EQ(ask(server, get("/other?q")).body, "generic");
    // The handler sees the target as sent, query included.
    EXPECT_EQ(seen, "/other?q");

    // Removing the generic callback leaves unmatched paths with no handler, which is what produces
    // the 404.
    qvhttp_set_generic_cb(server.http(), nullptr, nullptr);
    // The target holds '<', '>' and '&' so that the error page has to show them escaped, as
    // checked below.
    Response r = ask(server, get("/x<script>&y"));
    EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found") << "the page text stays out of the status line";
    EXPECT_EQ(r.header("Content-Type"), "text/html");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_NE(r.body.find("<title>404 Not Found</title>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<p>The requested URL /x&lt;script&gt;&amp;y was not found on this server.</p>"),
              std::string::npos)
        << r.body;
}

TEST(ServerDispatch, MethodsOutsideTheMaskGet501)
{
    TestServer server;
    int called = 0;
    server.on_any([&](qvhttp_request *req) {
        ++called;
        httptest::reply_text(req, "ok");
    });
    // These four lie outside the default mask, whether the name is a standard method or an
    // invented one like BREW.
    for (const char *method : {"OPTIONS", "PATCH", "BREW", "TRACE"}) {
        Response r = ask(server, std::string(method) + " / HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(r.status_line, "HTTP/1.1 501 Not Implemented") << method;
    }
    for (const char *method : {"GET", "POST", "HEAD", "PUT", "DELETE"}) {
        RawClient client(server.port());
        client.send(std::string(method) + " / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
        // A reply to HEAD has no body whatever its headers announce, so the test waits for the end
        // of the headers instead of a full response.
        ASSERT_TRUE(client.wait_for(server, "\r\n\r\n")) << method;
        EXPECT_EQ(client.received().substr(0, 15), "HTTP/1.1 200 OK") << method;
    }
    // One call for each method of the second loop; the four refused above did not reach the
    // handler.
    EXPECT_EQ(called, 5);

    // The new mask replaces the old one instead of adding to it, so GET is refused afterwards.
    qvhttp_set_allowed_methods(server.http(), QVHTTP_REQ_PATCH);
    EXPECT_EQ(ask(server, "PATCH / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n").code, 200);
    EXPECT_EQ(ask(server, get("/")).code, 501);
}

TEST(ServerDispatch, VirtualHostsAndAliases)
{
    TestServer server;
    // The virtual hosts have no socket of their own and are reached through the main server. Once
    // added they are freed along with it, so the test does not free them.
    qvhttp *one = qvhttp_new(server.base());
    qvhttp *two = qvhttp_new(server.base());
    ASSERT_EQ(qvhttp_add_virtual_host(server.http(), "*.one", one), 0);
    ASSERT_EQ(qvhttp_add_virtual_host(server.http(), "*.two", two), 0);
    // The alias also fits the "*.one" pattern, on purpose: it shows which of the two is tried
    // first.
    ASSERT_EQ(qvhttp_add_server_alias(two, "alt.one"), 0);
    server.on("/p", [](qvhttp_request *req) { httptest::reply_text(req, "main"); });
    server.on("/p", [](qvhttp_request *req) { httptest::reply_text(req, "one"); }, one);
    server.on_any([](qvhttp_request *req) { httptest::reply_text(req, "two-any"); }, two);
    // A virtual host brings only its callbacks: the method mask stays the
    // accepting server's.
    qvhttp_set_allowed_methods(one, QVHTTP_REQ_PATCH);

    // Host names match without regard to case or port, so "X.ONE:8080" reaches "*.one". A host in
    // an absolute target overrides the Host header. "/q" on x.one ends in 404 and does not fall
    // back to the main server.
    struct Case {
        std::string request;
        int code;
        const char *body;
    } cases[] = {
        {get("/p", "x.one"), 200, "one"},
        {get("/p", "X.ONE:8080"), 200, "one"},
        {get("/p", "ALT.ONE"), 200, "two-any"},  // the alias wins over "*.one"
        {get("/p", "y.two"), 200, "two-any"},
        {get("/p", "elsewhere"), 200, "main"},
        {get("/q", "x.one"), 404, nullptr},  // the virtual host has no generic callback
        {"GET http://x.one/p HTTP/1.1\r\nHost: ignored\r\n\r\n", 200, "one"},
        {"PATCH /p HTTP/1.1\r\nHost: x.one\r\nContent-Length: 0\r\n\r\n", 501, nullptr},
    };
    for (const Case &c : cases) {
        Response r = ask(server, c.request);
        EXPECT_EQ(r.code, c.code) << c.request;
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.request;
        }
    }
}

}  // namespace
