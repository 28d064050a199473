// What the OpenSSL stream tests share beside the stream suites' helpers
// (qvtest::run_until, make_socketpair, pattern...): a throwaway key and
// self-signed certificate made in process, client and server contexts and
// a recorder of what a TLS stream reports.
#ifndef CORVANE_TESTS_TLS_OPENSSL_TEST_UTIL_H_
#define CORVANE_TESTS_TLS_OPENSSL_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvane/bufferevent.h"
#include "corvane/bufferevent_ssl.h"
#include "corvane/event.h"
#include "stream_test_util.h"

namespace tlstest {

struct CtxFree {
    void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// A server context with the process's P-256 key and its self-signed
// certificate; max_version 0 leaves OpenSSL's highest.
CtxPtr server_ctx(int max_version = 0, uint64_t options = 0);
// A client context that does not verify the peer (the certificate is
// self-signed); the tests are about the transport, not the trust.
CtxPtr client_ctx(int max_version = 0);
// The certificate and key as PEM files in dir, for outside peers.
void write_pem_files(const std::string &cert_path, const std::string &key_path);

// The interop tests feed an openssl tool's standard input through a pipe:
// a tool that already quit must fail that write, not end the test. (The
// library's own writes never raise SIGPIPE.) Restores the old action.
class IgnoreSigpipe {
public:
    IgnoreSigpipe();
    ~IgnoreSigpipe();

private:
    struct sigaction saved_;
};

// A base and a socket pair for tests that make streams by hand; the test
// marks an end it handed over with close-on-free as -1.
class BaseAndSocketPair : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    event_base *base = nullptr;
    int fd[2] = {-1, -1};
};

// A TLS stream on its own socket, or as a filter over a socket stream.
enum class Kind { Socket, Filter };
const char *kind_name(Kind kind);
// A TLS filter made by make over a new socket stream on fd (which the
// socket stream closes when it goes); NULL when either fails.
bufferevent *filter_over_socket(event_base *base, int fd, int options,
                                const std::function<bufferevent *(bufferevent *under)> &make);
bufferevent *tls_stream(event_base *base, Kind kind, int fd, SSL *ssl, bufferevent_ssl_state state,
                        int options);

// A TLS filter in the open state over a socket stream on fd, for the
// tests of a backend's transport over the underlying buffers; freeing the
// filter takes the socket stream (not fd) with it.
class FilterOnSocket {
public:
    using Make = std::function<bufferevent *(bufferevent *under)>;
    explicit FilterOnSocket(Make make) : make_(std::move(make)) {}
    void open(event_base *base, int fd);
    // Frees the filter and runs its finalizers; the test calls it before
    // it frees the base.
    void close();
    // Opens a fresh pair whose underlying output holds queued bytes under
    // the write high watermark high; answers that output.
    qvbuffer *reopen_with_queued(size_t queued, size_t high);

    bufferevent *under = nullptr;
    bufferevent *bev = nullptr;

private:
    Make make_;
    event_base *base_ = nullptr;
    int fd_ = -1;
};

// What one TLS stream reported: the bytes read, how often it connected,
// every other event.
struct Side {
    bufferevent *bev = nullptr;
    std::string got;
    int connected = 0;
    std::vector<short> events;
    std::function<void(Side &)> on_read;   // after got grew
    std::function<void(Side &)> on_event;  // after events grew

    void attach(bufferevent *b);
    void free_stream();
};

}  // namespace tlstest

#endif
