// The client against real servers on loopback: python's http.server,
// a raw-socket python script that answers as told, and nginx. Each peer
// is started and stopped by the test through its pid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection_test_util.h"
#include "support/child_process.h"
#include "support/nginx_harness.h"

namespace {

using httptest::Outcome;
using httptest::ScriptedReply;

// Drives the client connection against servers in other processes and checks both the answers and
// the number of connections they took. A test starts its peer, makes sure it is up, builds a
// Client for its port and hands fetch the paths. fetch queues them all before the loop runs, so
// keeping or reopening the socket is left to the library. The outcomes hold what each request saw,
// while closes adds up over every fetch of the same Client. Each peer is declared before its
// Client and so outlives it.
struct Client {
    event_base *base = event_base_new();
    qvhttp_connection *qvcon = nullptr;
    int closes = 0;

    explicit Client(uint16_t port)
    {
        qvcon = qvhttp_connection_base_new(base, nullptr, "127.0.0.1", port);
        // The callback keeps the address of closes, so a Client has to stay where it was built. A
        // copy would also free the connection and the base twice.
        httptest::count_closes(qvcon, &closes);
    }
    ~Client()
    {
        // The connection goes before the base its events are registered on. The closes member is
        // still alive at this point, so a close reported during the free has somewhere to go.
        qvhttp_connection_free(qvcon);
        event_base_free(base);
    }

    // Queues one request per path (HEAD for paths starting "HEAD "), runs
    // until all are answered, and returns what each saw.
    std::vector<Outcome> fetch(const std::vector<std::string> &paths, bool gzip = false)
    {
        // Sized once and not grown afterwards, because each request holds a pointer to its own
        // element and a reallocation would leave those pointers dangling.
        std::vector<Outcome> outcomes(paths.size());
        for (size_t i = 0; i < paths.size(); ++i) {
            qvhttp_request *req = httptest::new_recorded_request(&outcomes[i]);
            qvhttp_add_header(qvhttp_request_get_output_headers(req), "Host", "localhost");
            if (gzip)
                qvhttp_add_header(qvhttp_request_get_output_headers(req), "Accept-Encoding", "gzip");
            // rfind with position 0 tests the prefix only. "HEAD /file.txt" becomes a HEAD request
            // whose target starts 5 characters in, "/file.txt".
            bool head = paths[i].rfind("HEAD ", 0) == 0;
            EXPECT_EQ(qvhttp_make_request(qvcon, req, head ? QVHTTP_REQ_HEAD : QVHTTP_REQ_GET,
                                          head ? paths[i].c_str() + 5 : paths[i].c_str()),
                      0);
        }
        // The limit turns an answer that never comes into a failed expectation instead of a hung
        // test. Since it is not fatal, the callers still get the outcomes to report on.
        EXPECT_TRUE(httptest::pump_until(
            base,
            [&] {
                for (const Outcome &o : outcomes)
                    if (!o.finished())
                        return false;
                return true;
            },
            5000));
        return outcomes;
    }
};

// HTTP/1.0 answers without keep-alive: the server closes after each, so
// the second request goes out on a new connection.
TEST(HttpClientPeers, python_http_server_answers_queued_requests_reconnecting_after_each_close)
{
    // Declared before the server process, so the directory is removed only after python has been
    // stopped.
    qvtest::TempDir dir;
    dir.write("a.txt", "first file\n");
    dir.write("b.txt", "second file\n");
    uint16_t port = qvtest::free_loopback_port();
    qvtest::ChildProcess python("python3", {"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                                            "--directory", dir.path()});
    // Python needs time to start listening, and a request sent earlier would be refused and look
    // like a client failure.
    ASSERT_TRUE(qvtest::wait_until_accepting(port, 10, &python)) << python.err();
    Client client(port);
    std::vector<Outcome> got = client.fetch({"/a.txt", "/b.txt", "/missing"});
    EXPECT_EQ(got[0].code, 200);
    EXPECT_EQ(got[0].body, "first file\n");
    EXPECT_EQ(got[1].code, 200);
    EXPECT_EQ(got[1].body, "second file\n");
    EXPECT_EQ(got[2].code, 404);
    for (const Outcome &o : got)
        EXPECT_TRUE(o.errors.empty());
    // The 404 costs a connection as well, so three requests make three closes.
    EXPECT_EQ(client.closes, 3) << "one connection per request";
}

// One row of the scripted test. Reply and body at index 0 belong to /1, those at index 1 to /2,
// and connections leaves out the probe made while waiting for the script.
struct ScriptCase {
    const char *name;
    std::vector<ScriptedReply> replies;
    std::vector<std::string> bodies;
    int connections;  // the script accepted this many
};

// Keep-alive keeps one connection; a close, announced or not, makes the
// next request connect again; bodies without a length end at the close.
TEST(HttpClientPeers, scripted_server_keep_alive_and_close_decide_the_connections)
{
    // Announces two bytes but stops short of them; the rows append "aa" or "bb".
    const std::string ok2 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
    // A reply marked true is followed by a close from the script, and exactly those rows expect
    // two connections. In the last row the 103 and the 200 are one reply to /1. A client taking
    // the 103 for the answer would hand "aa" to /2.
    const ScriptCase cases[] = {
        {"keep-alive", {{ok2 + "aa"}, {ok2 + "bb"}}, {"aa", "bb"}, 1},
        {"Connection: close",
         {{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\naa", true}, {ok2 + "bb"}},
         {"aa", "bb"},
         2},
        {"until close", {{"HTTP/1.1 200 OK\r\n\r\nrest of it", true}, {ok2 + "bb"}}, {"rest of it", "bb"}, 2},
        {"keep-alive without length",
         {{"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\nto the end", true}, {ok2 + "bb"}},
         {"to the end", "bb"},
         2},
        {"HTTP/1.0 keep-alive", {{"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\naa"},
                                 {ok2 + "bb"}},
         {"aa", "bb"},
         1},
        {"interim then keep-alive",
         {{"HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n" + ok2 + "aa"}, {ok2 + "bb"}},
         {"aa", "bb"},
         1},
    };
    for (const ScriptCase &c : cases) {
        // A fresh port and script for each row make the numbering in the log start again at 1.
        uint16_t port = qvtest::free_loopback_port();
        qvtest::ChildProcess script("python3", httptest::scripted_server_args(port, c.replies));
        ASSERT_TRUE(qvtest::wait_until_accepting(port, 10, &script)) << c.name << script.err();
        std::vector<Outcome> got;
        {
            // The inner scope ends the client and its connection before the script's log is read;
            // only the outcomes are kept.
            Client client(port);
            got = client.fetch({"/1", "/2"});
        }
        ASSERT_EQ(got.size(), c.bodies.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].code, 200) << c.name << " #" << i;
            EXPECT_EQ(got[i].body, c.bodies[i]) << c.name << " #" << i;
            EXPECT_TRUE(got[i].errors.empty()) << c.name << " #" << i;
        }
        std::string log = script.out();
        // The probe of wait_until_accepting is connection 1.
        EXPECT_NE(log.find("conn " + std::to_string(c.connections + 1)), std::string::npos) << c.name << log;
        // Together with the check above this pins the count from both sides. For a row with 2
        // connections, "conn 3" has to be in the log and "conn 4" must not be.
        EXPECT_EQ(log.find("conn " + std::to_string(c.connections + 2)), std::string::npos) << c.name << log;
    }
}

TEST(HttpClientPeers, nginx_keeps_one_connection_for_queued_requests)
{
    qvtest::NginxOptions options;
    // The minimum length of 1 and the text/plain type make the .txt file below /gz/ eligible for
    // compression.
    options.server_extra =
        "    location = /hello { return 200 \"hello\"; }\n"
        "    location /gz/ { gzip on; gzip_types text/plain; gzip_min_length 1; }\n";
    qvtest::NginxServer nginx(options);
    ASSERT_TRUE(nginx.running()) << nginx.error();
    ASSERT_TRUE(nginx.put_file("file.txt", std::string(3000, 'f')));
    ASSERT_TRUE(nginx.put_file("gz/big.txt", std::string(20000, 'z')));
    Client client(nginx.port());
    std::vector<Outcome> got = client.fetch({"/hello", "HEAD /file.txt", "/file.txt", "/nothing-here"});
    EXPECT_EQ(got[0].code, 200);
    EXPECT_EQ(got[0].body, "hello");
    EXPECT_EQ(got[1].code, 200);
    // The length describes a body that HEAD does not send. A client waiting for those 3000 bytes
    // would swallow the answer to the next request.
    EXPECT_EQ(got[1].header("Content-Length"), "3000");
    EXPECT_EQ(got[1].body, "");
    EXPECT_EQ(got[2].body, std::string(3000, 'f'));
    EXPECT_EQ(got[3].code, 404);
    for (const Outcome &o : got)
        EXPECT_TRUE(o.errors.empty());
    EXPECT_EQ(client.closes, 0) << "every request on the first connection";

    // nginx compresses on the fly and so frames the body in chunks.
    std::vector<Outcome> gz = client.fetch({"/gz/big.txt"}, true);
    EXPECT_EQ(gz[0].code, 200);
    EXPECT_EQ(gz[0].header("Transfer-Encoding"), "chunked");
    // Guards the two index accesses below. 1f 8b is the gzip signature, so the client removes the
    // chunk framing but hands the body over still compressed.
    ASSERT_GE(gz[0].body.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(gz[0].body[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gz[0].body[1]), 0x8b);
    EXPECT_EQ(client.closes, 0);
}

// nginx closes after its second request on a connection and says so: the
// third goes out on a new connection.
TEST(HttpClientPeers, nginx_closing_after_its_request_limit_makes_the_client_reconnect)
{
    qvtest::NginxOptions options;
    options.server_extra = "    keepalive_requests 2;\n    location = /n { return 200 \"n\"; }\n";
    qvtest::NginxServer nginx(options);
    ASSERT_TRUE(nginx.running()) << nginx.error();
    Client client(nginx.port());
    std::vector<Outcome> got = client.fetch({"/n", "/n", "/n", "/n", "/n"});
    for (const Outcome &o : got) {
        EXPECT_EQ(o.code, 200);
        EXPECT_EQ(o.body, "n");
        EXPECT_TRUE(o.errors.empty());
    }
    EXPECT_EQ(got[1].header("Connection"), "close");
    // Five requests are spread as 2, 2 and 1. The last connection is below the limit and still
    // open here, so only two closes are counted.
    EXPECT_EQ(client.closes, 2) << "after the second and the fourth";
}

}  // namespace
