// Helpers for the server and reply tests: a server on a loopback port of
// its own loop with callbacks given as lambdas, a raw client socket that
// reads what the server answers, the answers split into responses, and
// curl run while the loop turns.
#ifndef CORVANE_TESTS_HTTP_SERVER_TEST_UTIL_H_
#define CORVANE_TESTS_HTTP_SERVER_TEST_UTIL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/event.h"
#include "corvane/http.h"
#include "http/server-internal.h"
#include "support/child_process.h"

namespace httptest {

using Handler = std::function<void(qvhttp_request *)>;

// A server on 127.0.0.1, on a port the kernel picks, with its own loop.
class TestServer {
public:
    TestServer();
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    event_base *base() const { return base_; }
    qvhttp *http() const { return http_; }
    uint16_t port() const { return port_; }
    std::string url(const std::string &path) const;

    // qvhttp_set_cb / qvhttp_set_generic_cb on server (this one by default)
    // with a lambda; the lambda lives as long as this object.
    int on(const std::string &path, Handler handler, qvhttp *server = nullptr);
    void on_any(Handler handler, qvhttp *server = nullptr);

    // Runs the loop until done() or timeout_ms.
    bool pump_until(const std::function<bool()> &done, int timeout_ms = 3000);
    void pump_for(int ms);
    // curl with args (the URL among them) while the loop turns.
    qvtest::RunResult curl(const std::vector<std::string> &args, int timeout_ms = 10000);

private:
    static void call(qvhttp_request *req, void *arg);
    Handler *keep(Handler handler);

    event_base *base_ = nullptr;
    qvhttp *http_ = nullptr;
    uint16_t port_ = 0;
    std::vector<std::unique_ptr<Handler>> handlers_;
};

// Replies 200 with body.
void reply_text(qvhttp_request *req, std::string_view body);

// One response as read off the wire.
struct Response {
    std::string status_line;  // without its CRLF
    int code = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string &name) const;  // first value, "" when absent
    bool has(const std::string &name) const;
};

// The complete responses at the start of text; a response without length
// or chunks runs to the end of text when closed is true. *rest (when
// given) gets what was left over.
std::vector<Response> parse_responses(const std::string &text, bool closed, std::string *rest = nullptr);

// A non-blocking client socket connected to 127.0.0.1:port.
class RawClient {
public:
    explicit RawClient(uint16_t port);
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return fd_ >= 0; }
    void send(std::string_view bytes);
    // Pumps the server's loop until count responses are complete or the
    // server closed; everything read so far stays in received().
    std::vector<Response> read_responses(TestServer &server, size_t count, int timeout_ms = 3000);
    // Pumps until the server closed the connection.
    bool wait_closed(TestServer &server, int timeout_ms = 3000);
    // Pumps until received() holds text.
    bool wait_for(TestServer &server, std::string_view text, int timeout_ms = 3000);
    bool closed() const { return closed_; }
    const std::string &received() const { return received_; }

private:
    void drain();

    int fd_ = -1;
    bool closed_ = false;
    std::string received_;
};

// received with the value of every "Date" header replaced by "*".
std::string mask_date(std::string text);

}  // namespace httptest

#endif
