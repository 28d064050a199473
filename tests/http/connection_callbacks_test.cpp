// Program callbacks that free or cancel their own request: whichever
// callback does it, the request goes exactly once, nothing touches it
// afterwards (the sanitizer build checks), and the next queued request
// still completes.
#include <gtest/gtest.h>

#include <string>

#include "connection_test_util.h"

namespace {

using httptest::InProcessServer;
using httptest::Outcome;

// Has a request freed or cancelled from inside each of its callbacks and checks that the
// connection still serves the next one. An Actor holds the chosen callback and action, the
// request, and a record of what was reported; the four on_ functions get it as their argument and
// pass through maybe_act. Two requests are queued before the loop runs, and the wait is for the
// second, since the first may vanish without a word. The last test covers a header callback that
// returns a negative value.
enum class Hook { header, chunk, error, done };
// The two differ in what the program hears. Freeing from the header or chunk callback is silent,
// while cancelling there reports QVHTTP_ERR_REQUEST_CANCEL to the error callback.
enum class Act { free_it, cancel_it };

struct Actor {
    Hook hook = Hook::header;
    Act act = Act::free_it;
    // Dangling once the action has run, except for an owned request that was cancelled, which the
    // test frees itself.
    qvhttp_request *req = nullptr;
    Outcome o;
    int fired = 0;

    void maybe_act(Hook at)
    {
        // fired grows only when the chosen hook matches. The first match sees 0 and acts; a later
        // one would only count, so a callback that comes again shows up as fired being 2 and not
        // as a double free.
        if (at != hook || fired++ > 0)
            return;
        if (act == Act::free_it)
            qvhttp_request_free(req);
        else
            qvhttp_cancel_request(req);
    }
};

int on_header(qvhttp_request *, void *arg)
{
    static_cast<Actor *>(arg)->maybe_act(Hook::header);
    // Zero means go on, even if the request was freed a line earlier, so the library has to notice
    // that by itself.
    return 0;
}

void on_chunk(qvhttp_request *, void *arg)
{
    static_cast<Actor *>(arg)->maybe_act(Hook::chunk);
}

void on_error(qvhttp_request_error error, void *arg)
{
    auto *a = static_cast<Actor *>(arg);
    // Recorded before acting. The error that a cancel from the header or chunk callback causes
    // also lands here, but its hook does not match and the cancel is not repeated.
    a->o.errors.push_back(error);
    a->maybe_act(Hook::error);
}

void on_done(qvhttp_request *req, void *arg)
{
    auto *a = static_cast<Actor *>(arg);
    ++a->o.done_calls;
    // A failed exchange can complete with a null request. That call is counted, but there is
    // nothing left to act on.
    if (req)
        a->maybe_act(Hook::done);
}

// Two chunks, so that after an action in the first one the rest of the response is still to come
// and must not be taken for the answer to /second.
const std::string kChunked =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n";
const std::string kMalformed = "HTTP/1.1 OK\r\n\r\n";
const std::string kSecond = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";

TEST(HttpConnectionCallbacks, request_freed_or_cancelled_from_its_own_callback_goes_once)
{
    struct Case {
        const char *name;
        Hook hook;
        Act act;
        bool owned;  // the program took the request over
        const std::string &first_reply;
        std::vector<int> errors;
        // 0 where the request goes in the header or chunk callback, 1 where it goes in the error
        // or done callback.
        int done_calls;
    } cases[] = {
        {"header frees", Hook::header, Act::free_it, false, kChunked, {}, 0},
        {"header cancels", Hook::header, Act::cancel_it, false, kChunked, {QVHTTP_ERR_REQUEST_CANCEL}, 0},
        {"chunk frees", Hook::chunk, Act::free_it, false, kChunked, {}, 0},
        {"chunk cancels", Hook::chunk, Act::cancel_it, false, kChunked, {QVHTTP_ERR_REQUEST_CANCEL}, 0},
        {"error frees", Hook::error, Act::free_it, false, kMalformed, {QVHTTP_ERR_INVALID_HEADER}, 1},
        {"error cancels", Hook::error, Act::cancel_it, false, kMalformed, {QVHTTP_ERR_INVALID_HEADER}, 1},
        {"done frees", Hook::done, Act::free_it, false, kChunked, {}, 1},
        {"done cancels", Hook::done, Act::cancel_it, false, kChunked, {}, 1},
        {"owned, header cancels", Hook::header, Act::cancel_it, true, kChunked, {QVHTTP_ERR_REQUEST_CANCEL}, 0},
        {"owned, chunk frees", Hook::chunk, Act::free_it, true, kChunked, {}, 0},
        {"owned, error frees", Hook::error, Act::free_it, true, kMalformed, {QVHTTP_ERR_INVALID_HEADER}, 1},
    };
    for (const Case &c : cases) {
        event_base *base = event_base_new();
        InProcessServer server({c.first_reply, kSecond});
        qvhttp_connection *qvcon = qvhttp_connection_base_new(base, nullptr, "127.0.0.1", server.port());
        Actor actor;
        actor.hook = c.hook;
        actor.act = c.act;
        actor.req = qvhttp_request_new(on_done, &actor);
        qvhttp_request_set_header_cb(actor.req, on_header);
        qvhttp_request_set_chunked_cb(actor.req, on_chunk);
        qvhttp_request_set_error_cb(actor.req, on_error);
        if (c.owned)
            qvhttp_request_own(actor.req);
        Outcome second;
        ASSERT_EQ(qvhttp_make_request(qvcon, actor.req, QVHTTP_REQ_GET, "/first"), 0);
        ASSERT_EQ(qvhttp_make_request(qvcon, httptest::new_recorded_request(&second), QVHTTP_REQ_GET,
                                      "/second"),
                  0);
        ASSERT_TRUE(httptest::pump_until(base, [&] {
            server.serve();
            return second.finished();
        })) << c.name;
        EXPECT_EQ(actor.fired, 1) << c.name;
        EXPECT_EQ(actor.o.errors, c.errors) << c.name;
        EXPECT_EQ(actor.o.done_calls, c.done_calls) << c.name;
        EXPECT_EQ(second.code, 200) << c.name;
        EXPECT_EQ(second.body, "second") << c.name;
        // Cancelling an owned request leaves it with the program. In the other rows it is already
        // gone, and freeing it here would be a second free.
        if (c.owned && c.act == Act::cancel_it)
            qvhttp_request_free(actor.req);
        qvhttp_connection_free(qvcon);
        event_base_free(base);
    }
}

// A negative header callback ends the exchange as a close would.
TEST(HttpConnectionCallbacks, negative_header_callback_fails_with_eof)
{
    event_base *base = event_base_new();
    InProcessServer server({kChunked});
    qvhttp_connection *qvcon = qvhttp_connection_base_new(base, nullptr, "127.0.0.1", server.port());
    Outcome o;
    qvhttp_request *req = httptest::new_recorded_request(&o);
    // The reply is well formed and would complete normally, so the failure can come only from this
    // return value.
    qvhttp_request_set_header_cb(req, [](qvhttp_request *, void *) { return -1; });
    ASSERT_EQ(qvhttp_make_request(qvcon, req, QVHTTP_REQ_GET, "/"), 0);
    ASSERT_TRUE(httptest::pump_until(base, [&] {
        server.serve();
        return o.finished();
    }));
    EXPECT_EQ(o.errors, std::vector<int>{QVHTTP_ERR_EOF});
    EXPECT_TRUE(o.done_with_null);
    qvhttp_connection_free(qvcon);
    event_base_free(base);
}

}  // namespace
