// Helpers for the connection and client tests: a loop pumped with bounded
// waits, a record of what a request's callbacks saw, connections already
// joined to one end of a socket pair, a listening socket the test accepts
// on itself, and a scripted python peer.
#ifndef CORVANE_TESTS_HTTP_CONNECTION_TEST_UTIL_H_
#define CORVANE_TESTS_HTTP_CONNECTION_TEST_UTIL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/event.h"
#include "corvane/http.h"
#include "http/http-internal.h"

namespace httptest {

// A loop of the test's own, freed with it.
struct EventBase {
    event_base *base = event_base_new();
    EventBase() = default;
    ~EventBase() { event_base_free(base); }
    EventBase(const EventBase &) = delete;
    EventBase &operator=(const EventBase &) = delete;
};

// Runs the loop without blocking, pausing a millisecond between passes,
// until done() holds or about timeout_ms have passed; returns whether it
// held. done() is called once after each pass.
bool pump_until(event_base *base, const std::function<bool()> &done, int timeout_ms = 3000);
// Runs the loop for about ms milliseconds.
void pump_for(event_base *base, int ms);

// What the callbacks of one client request saw.
struct Outcome {
    int done_calls = 0;
    bool done_with_null = false;
    bool done_with_itself = false;
    int code = 0;
    std::string reason;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<int> errors;
    std::vector<std::string> chunks;

    bool finished() const { return done_calls > 0; }
    std::string header(const std::string &name) const;
};

// A client request whose callbacks fill outcome; chunked adds a chunk
// callback that collects the pieces.
qvhttp_request *new_recorded_request(Outcome *outcome, bool chunked = false);
// Counts the connection's close callbacks in *closes.
void count_closes(qvhttp_connection *qvcon, int *closes);

// A connection over one end of a socket pair; the test plays its peer on
// the other end.
class PairedConnection {
public:
    ~PairedConnection();
    PairedConnection(const PairedConnection &) = delete;
    PairedConnection &operator=(const PairedConnection &) = delete;

    qvhttp_connection *connection() const { return qvcon_; }
    // Everything the connection has written so far.
    std::string read_peer();
    void write_peer(std::string_view bytes);
    void close_peer();
    // The connection freed itself (free on completion).
    void forget_connection() { qvcon_ = nullptr; }

protected:
    PairedConnection(event_base *base, const char *address, uint16_t port);
    qvhttp_connection *qvcon_ = nullptr;

private:
    int peer_ = -1;
};

// A client connection in the state a connect leaves it in.
class PairedClient : public PairedConnection {
public:
    explicit PairedClient(event_base *base);
};

// A server connection reading its first request; every request it
// completes goes to on_request instead of a server's handler.
class PairedServer : public PairedConnection {
public:
    PairedServer(event_base *base, std::function<void(qvhttp_request *)> on_request);

private:
    static void handle(qvhttp_request *req, void *arg);
    std::function<void(qvhttp_request *)> on_request_;
};

// A listening socket on 127.0.0.1 that the test accepts on itself.
class LoopbackListener {
public:
    // On port (0: any free one).
    explicit LoopbackListener(uint16_t port = 0);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener &) = delete;
    LoopbackListener &operator=(const LoopbackListener &) = delete;
    uint16_t port() const { return port_; }
    // An accepted connection, or -1 when none is waiting.
    int accept_one();

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// What a non-blocking socket holds now, and a write of all of bytes.
std::string read_available(int fd);
void write_all(int fd, std::string_view bytes);

// A server inside the test on a loopback port: it answers the n-th
// request head it reads, over all its connections, with replies[n] and
// leaves any later one unanswered. Requests carry no body.
class InProcessServer {
public:
    explicit InProcessServer(std::vector<std::string> replies);
    ~InProcessServer();
    InProcessServer(const InProcessServer &) = delete;
    InProcessServer &operator=(const InProcessServer &) = delete;
    uint16_t port() const { return listener_.port(); }
    // Accepts, reads and answers what has arrived; for pump predicates.
    void serve();
    size_t connections() const { return conns_.size(); }
    size_t requests() const { return answered_; }
    const std::string &seen() const { return seen_; }

private:
    struct Conn {
        int fd;
        std::string pending;
    };
    LoopbackListener listener_;
    std::vector<std::string> replies_;
    std::vector<Conn> conns_;
    size_t answered_ = 0;
    std::string seen_;
};

// A loopback port nothing listens on.
uint16_t refused_port();

// Arguments for python3 running a raw-socket server on 127.0.0.1:port
// that answers each request it reads with the next of replies, closing
// after a reply when close_after says so, and prints one line per
// connection it accepted ("conn N") and per request it read
// ("req N <request line>").
struct ScriptedReply {
    std::string bytes;
    bool close_after = false;
    bool hold = false;  // read the request, never answer it
};
std::vector<std::string> scripted_server_args(uint16_t port, const std::vector<ScriptedReply> &replies);

}  // namespace httptest

#endif
