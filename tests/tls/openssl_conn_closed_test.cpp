// How the OpenSSL backend turns a fatal result into a stream event and
// stored codes, driven directly through its table with OpenSSL's error
// queue set up by hand.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "openssl_test_util.h"
#include "support/log_capture.h"
#include "tls/bufferevent_openssl-internal.h"

namespace {

// The test runs a row four times, with dirty shutdown off and on and for both directions, and ORs
// the direction into strict or dirty. So "unexpected EOF" while reading must give BEV_WHAT_READING
// | BEV_WHAT_ERROR, and BEV_WHAT_READING | BEV_WHAT_EOF once dirty shutdown is allowed.
struct Case {
    const char *name;
    int code;  // SSL_get_error's answer
    int ret;   // the failed call's result
    std::vector<unsigned long> queue;  // OpenSSL's error queue, oldest first
    bool received_shutdown;
    short strict;  // the event without dirty shutdown allowed, direction aside
    short dirty;   // the event with it allowed
    // Codes come back last in, first out, with the SSL_get_error code at the bottom. The stack
    // keeps three: for the queue kBadMac, kReset, kUnexpectedEof the last finds no room, and
    // kReset, kBadMac, SSL_ERROR_SSL are popped. The dropped code still counts for the event,
    // which is why that row expects EOF when dirty shutdown is allowed.
    std::vector<uint32_t> popped;  // what bufferevent_get_openssl_error gives, in order
};

const uint32_t kUnexpectedEof = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNEXPECTED_EOF_WHILE_READING);
const uint32_t kBadMac = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
// OpenSSL 3 marks a system error with bit 31, beyond any 31-bit code.
const uint32_t kReset = ERR_SYSTEM_FLAG | ECONNRESET;

const Case kCases[] = {
    {"close-notify received", SSL_ERROR_ZERO_RETURN, 0, {}, true, BEV_WHAT_EOF, BEV_WHAT_EOF, {}},
    {"zero return without close-notify", SSL_ERROR_ZERO_RETURN, 0, {}, false, BEV_WHAT_ERROR, BEV_WHAT_EOF, {}},
    {"transport end, result 0", SSL_ERROR_SYSCALL, 0, {}, false, BEV_WHAT_ERROR, BEV_WHAT_EOF, {SSL_ERROR_SYSCALL}},
    {"transport end, result -1", SSL_ERROR_SYSCALL, -1, {}, false, BEV_WHAT_ERROR, BEV_WHAT_EOF,
     {SSL_ERROR_SYSCALL}},
    {"system error", SSL_ERROR_SYSCALL, -1, {kReset}, false, BEV_WHAT_ERROR, BEV_WHAT_ERROR,
     {kReset, SSL_ERROR_SYSCALL}},
    {"unexpected EOF (OpenSSL 3)", SSL_ERROR_SSL, 0, {kUnexpectedEof}, false, BEV_WHAT_ERROR, BEV_WHAT_EOF,
     {kUnexpectedEof, SSL_ERROR_SSL}},
    {"protocol error", SSL_ERROR_SSL, -1, {kBadMac}, false, BEV_WHAT_ERROR, BEV_WHAT_ERROR,
     {kBadMac, SSL_ERROR_SSL}},
    {"more queued codes than the stack keeps", SSL_ERROR_SSL, -1, {kBadMac, kReset, kUnexpectedEof}, false,
     BEV_WHAT_ERROR, BEV_WHAT_EOF, {kReset, kBadMac, SSL_ERROR_SSL}},
    {"certificate lookup", SSL_ERROR_WANT_X509_LOOKUP, -1, {}, false, BEV_WHAT_ERROR, BEV_WHAT_ERROR,
     {SSL_ERROR_WANT_X509_LOOKUP}},
    {"unknown code", 99, -1, {}, false, BEV_WHAT_ERROR, BEV_WHAT_ERROR, {}},
};

void raise_queue(const std::vector<unsigned long> &queue)
{
    // The queue belongs to the thread, so codes left by earlier OpenSSL calls would otherwise be
    // popped along with the row's own.
    ERR_clear_error();
    for (unsigned long e : queue) {
        // ERR_raise sets the system flag itself for ERR_LIB_SYS, so only the errno part is handed
        // over; other codes are split into library and reason.
        if (e & ERR_SYSTEM_FLAG)
            ERR_raise(ERR_LIB_SYS, static_cast<int>(e & ~static_cast<unsigned long>(ERR_SYSTEM_FLAG)));
        else
            ERR_raise(ERR_GET_LIB(e), ERR_GET_REASON(e));
    }
}

// One stream serves all rows and no handshake runs: it starts in the open state and conn_closed is
// called with made-up results. State that outlasts a call therefore has to be reset in the
// innermost loop.
TEST(OpenSSLConnClosed, fatal_results_map_to_eof_or_error_and_keep_their_codes)
{
    event_base *base = event_base_new();
    ASSERT_TRUE(base);
    auto ctx = tlstest::client_ctx();
    int fd[2];
    qvtest::make_socketpair(fd);
    tlstest::Side side;
    side.attach(bufferevent_openssl_socket_new(base, fd[0], SSL_new(ctx.get()), BUFFEREVENT_SSL_OPEN,
                                               BEV_OPT_CLOSE_ON_FREE));
    ASSERT_TRUE(side.bev);
    bufferevent_ssl_record *rec = bufferevent_ssl_upcast(side.bev);
    SSL *ssl = bufferevent_openssl_get_ssl(side.bev);
    for (const Case &c : kCases) {
        for (bool allow_dirty : {false, true}) {
            for (short when : {BEV_WHAT_READING, BEV_WHAT_WRITING}) {
                SCOPED_TRACE(testing::Message() << c.name << (allow_dirty ? ", dirty allowed" : "")
                                                << ", when " << when);
                qvtest::LogCapture log;
                side.events.clear();
                bufferevent_openssl_set_allow_dirty_shutdown(side.bev, allow_dirty);
                // The shutdown flags stay on the SSL, so rows without a close-notify must set them
                // back to 0 or they would inherit the first row's.
                SSL_set_shutdown(ssl, c.received_shutdown ? SSL_RECEIVED_SHUTDOWN : 0);
                raise_queue(c.queue);
                le_openssl_ops.conn_closed(rec, when, c.code, c.ret);
                EXPECT_EQ(0u, ERR_peek_error()) << "the queue is moved onto the stack";
                // The loop has not run since the call, so the event must be reported from within
                // conn_closed, and exactly once.
                EXPECT_EQ(std::vector<short>{static_cast<short>(when | (allow_dirty ? c.dirty : c.strict))},
                          side.events);
                std::vector<uint32_t> popped;
                // Popping until 0 also empties the stack, so the next round starts without this
                // one's codes.
                while (uint32_t code = bufferevent_get_openssl_error(side.bev))
                    popped.push_back(code);
                EXPECT_EQ(c.popped, popped);
                // Checked both ways: code 99 must log the warning, and the known codes must not.
                EXPECT_EQ(c.code == 99, log.contains(QV_LOG_WARN, "BUG: Unexpected OpenSSL error code 99"));
            }
        }
    }
    side.free_stream();
    close(fd[1]);
    event_base_free(base);
}

}  // namespace
