// What the OpenSSL stream tests share beside the stream suites' helpers
// (qvtest::run_until, make_socketpair, pattern...): a throwaway key and
// self-signed certificate made in process, client and server contexts and
// a recorder of what a TLS stream reports.
#ifndef CORVANE_TESTS_TLS_OPENSSL_TEST_UTIL_H_
#define CORVANE_TESTS_TLS_OPENSSL_TEST_UTIL_H_

#include <openssl/ssl.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <string>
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

// A TLS stream on its own socket, or as a filter over a socket stream.
enum class Kind { Socket, Filter };
const char *kind_name(Kind kind);
// A TLS filter made by make over a new socket stream on fd (which the
// socket stream closes when it goes); NULL when either fails.
bufferevent *filter_over_socket(event_base *base, int fd, int options,
                                const std::function<bufferevent *(bufferevent *under)> &make);
bufferevent *tls_stream(event_base *base, Kind kind, int fd, SSL *ssl, bufferevent_ssl_state state,
                        int options);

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
