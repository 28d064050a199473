// A scripted TLS backend for the machinery tests. Its "encryption" is the
// identity: plaintext crosses the transport (the underlying stream's
// buffers, or the socket) unchanged, so two mock streams talk to each
// other. Its handshake is one hello each way: the client sends 'H' and
// waits for the server's 'H'; the server waits for the client's, then
// answers. Any operation can be told to fail first with a given code, so
// the tests choose when the library wants to read, wants to write or
// fails.
#ifndef CORVANE_TESTS_TLS_SSL_MACHINERY_MOCK_H_
#define CORVANE_TESTS_TLS_SSL_MACHINERY_MOCK_H_

#include <deque>
#include <string>
#include <vector>

#include "bufferevent_ssl-internal.h"

namespace qvtest {

// The mock's error codes.
inline constexpr int MOCK_WANT_READ = 2;
inline constexpr int MOCK_WANT_WRITE = 3;
inline constexpr int MOCK_CLOSED = 6;  // the peer closed cleanly
inline constexpr int MOCK_FATAL = 1;   // stored on the error stack

// One session; the test owns it and it outlives the stream.
struct MockSession {
    // Codes the next operations of each kind fail with, in order; an
    // operation runs normally once its queue is empty.
    std::deque<int> handshake_failures;
    std::deque<int> read_failures;
    std::deque<int> write_failures;
    int clear_result = 1;        // what clear answers
    int renegotiate_result = 0;  // what renegotiate answers
    int bio_set_fd_result = 0;   // what bio_set_fd answers
    bool init_fails = false;
    size_t write_cap = 0;  // when set, a write takes at most this many bytes

    // What the machinery did.
    bufferevent_ssl_record *record = nullptr;
    int fd = -1;  // the socket bound by bio_set_fd, or given at creation
    enum { NONE, CLIENT, SERVER } role = NONE;
    bool hello_sent = false;
    int hellos = 0;  // hellos sent in all
    bool established = false;  // the hello exchange is over, or the stream started open
    int handshakes = 0;
    std::vector<size_t> write_lengths;  // every length write was called with
    std::vector<size_t> read_lengths;
    std::vector<int> bio_set_fds;
    std::vector<int> closed_codes;  // codes conn_closed was given
    int context_frees = 0;
    int session_frees = 0;  // through free with close-on-free, or free_raw
    int raw_frees = 0;

    // A write that wanted to be retried, and the length it had: the
    // library insists that the retry repeats it, as OpenSSL does.
    size_t pending_retry = 0;
};

extern const ssl_backend_ops mock_ssl_ops;

// A TLS stream over underlying (filter) or on fd (socket-based) driving
// session through mock_ssl_ops.
bufferevent *mock_ssl_new(event_base *base, bufferevent *underlying, int fd, MockSession *session,
                          enum bufferevent_ssl_state state, int options);

}  // namespace qvtest

#endif
