// RPC calls end to end over loopback: a reply, refusals answered 503,
// calls spread over the pool's connections, timeouts, bad payloads and
// answers other than 200.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection_test_util.h"
#include "http/rpc-internal.h"
#include "rpc_test_util.h"

namespace {

using rpctest::Call;
using rpctest::Msg;
using rpctest::RpcLoopback;

TEST(RpcCall, a_call_gets_its_reply_and_every_server_object_is_freed)
{
    RpcLoopback rig;
    ASSERT_TRUE(rig.ready());
    ASSERT_EQ(rig.register_echo(), 0);
    Call c;
    c.request.number = 41;
    c.request.text = "hello";
    // Counted once c exists, so that the messages it holds are on both sides of the comparison and
    // only those made while serving can cause a difference.
    const int live_before = Msg::live;
    ASSERT_EQ(rig.send(c), 0);
    ASSERT_TRUE(rig.pump_until([&] { return c.done > 0; }));
    EXPECT_EQ(c.done, 1);
    EXPECT_EQ(c.status, QVRPC_STATUS_NO_ERROR);
    // The echo procedure returns the number plus one, 41 giving 42, so a request merely reflected
    // back would not pass.
    EXPECT_EQ(c.reply.number, 42u);
    EXPECT_EQ(c.reply.text, "hello");
    EXPECT_EQ(c.reply.cleared, 0);
    EXPECT_EQ(c.http_code, 200);
    EXPECT_EQ(c.content_type, "application/octet-stream");
    EXPECT_EQ(rig.served(), 1);
    EXPECT_EQ(Msg::live, live_before) << "the served call's request and reply are freed";
}

// A request body that the echo procedure decodes.
std::string valid_body()
{
    Msg m;
    m.number = 1;
    m.text = "hi";
    qvbuffer *buf = qvbuffer_new();
    rpctest::msg_marshal(buf, &m);
    // The string is given its full length first, because qvbuffer_remove copies into existing
    // memory and does not grow it.
    std::string bytes(qvbuffer_get_length(buf), '\0');
    qvbuffer_remove(buf, bytes.data(), bytes.size());
    qvbuffer_free(buf);
    return bytes;
}

struct RawCase {
    const char *what;
    qvhttp_cmd_type method;
    const char *path;
    bool with_body;  // a valid one, else "zz" for POST and none otherwise
    int code;
    bool reaches_hooks;
};

class RpcRawRequest : public ::testing::TestWithParam<RawCase> {};

TEST_P(RpcRawRequest, is_refused_before_reaching_hooks_or_procedure)
{
    const RawCase &rc = GetParam();
    // The pool gets no connections, since the request is sent as plain HTTP. That is why rpc() is
    // checked here and not ready().
    RpcLoopback rig(0);
    ASSERT_NE(rig.rpc(), nullptr);
    ASSERT_EQ(rig.register_echo(), 0);
    int hook_runs = 0;
    // Counts runs of the input hook, to show that a refusal happens before the hooks see the
    // request.
    qvrpc_add_hook(rig.rpc(), QVRPC_INPUT, rpctest::count_runs, &hook_runs);
    std::string body = rc.with_body ? valid_body() : "";
    EXPECT_EQ(rpctest::raw_exchange(rig, rc.method, rc.path, body), rc.code);
    EXPECT_EQ(rig.served(), 0);
    EXPECT_EQ(hook_runs, rc.reaches_hooks ? 1 : 0);
}

// The path must match exactly. On the registered path a wrong method or an empty body is refused
// with 503, while "/.rpc.ech" and "/.rpc.echo/x" match no procedure and get 404. The lambda turns
// what into the test name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RpcRawRequest,
    ::testing::Values(RawCase{"get", QVHTTP_REQ_GET, "/.rpc.echo", false, 503, false},
                      RawCase{"put_with_body", QVHTTP_REQ_PUT, "/.rpc.echo", true, 503, false},
                      RawCase{"empty_post", QVHTTP_REQ_POST, "/.rpc.echo", false, 503, false},
                      RawCase{"prefix_of_path", QVHTTP_REQ_POST, "/.rpc.ech", true, 404, false},
                      RawCase{"longer_path", QVHTTP_REQ_POST, "/.rpc.echo/x", true, 404, false}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(RpcCall, a_raw_post_is_served_only_when_its_body_decodes)
{
    // The refusals above send this same body.
    RpcLoopback rig(0);
    ASSERT_NE(rig.rpc(), nullptr);
    ASSERT_EQ(rig.register_echo(), 0);
    EXPECT_EQ(rpctest::raw_exchange(rig, QVHTTP_REQ_POST, "/.rpc.echo", valid_body()), 200);
    EXPECT_EQ(rpctest::raw_exchange(rig, QVHTTP_REQ_POST, "/.rpc.echo", "zz"), 503);
    // One of the two posts ran the procedure: the 503 for "zz" came before it was called.
    EXPECT_EQ(rig.served(), 1);
}

TEST(RpcCall, two_connections_carry_two_of_three_calls_and_the_third_follows_a_reply)
{
    RpcLoopback rig(2);
    ASSERT_TRUE(rig.ready());
    ASSERT_EQ(rig.register_echo(), 0);
    // Held calls get no reply until answer() is called, which keeps their connections busy and
    // makes the third call wait.
    rig.hold_calls(true);
    Call calls[3];
    for (uint32_t i = 0; i < 3; ++i) {
        // Distinct numbers, 0, 10 and 20, must come back as 1, 11 and 21, so replies delivered to
        // the wrong call are noticed.
        calls[i].request.number = 10 * i;
        ASSERT_EQ(rig.send(calls[i]), 0);
    }
    ASSERT_TRUE(rig.pump_until([&] { return rig.held().size() == 2; }));
    // Gives a third call that was wrongly sent the time to arrive. Without this wait, the count of
    // two would only repeat the condition just met.
    rig.pump_for(100);
    EXPECT_EQ(rig.served(), 2) << "the third call waits for a free connection";
    EXPECT_EQ(qvhttp_get_connection_count(rig.server()), 2);

    // One reply frees one connection, and the waiting call has to go out on it without a further
    // send.
    rig.answer(rig.held().front());
    ASSERT_TRUE(rig.pump_until([&] { return rig.served() == 3; }));
    while (!rig.held().empty())
        rig.answer(rig.held().front());
    ASSERT_TRUE(rig.pump_until([&] { return calls[0].done + calls[1].done + calls[2].done == 3; }));
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[i].done, 1);
        EXPECT_EQ(calls[i].status, QVRPC_STATUS_NO_ERROR);
        EXPECT_EQ(calls[i].reply.number, 10 * i + 1);
    }
}

TEST(RpcCall, a_call_without_reply_times_out_with_no_http_request)
{
    RpcLoopback rig;
    ASSERT_TRUE(rig.ready());
    ASSERT_EQ(rig.register_echo(), 0);
    rig.hold_calls(true);
    // The timeout is in seconds and is set before the call is sent. The wait below allows 5000 ms,
    // well beyond it.
    qvrpc_pool_set_timeout(rig.pool(), 1);
    Call c;
    c.request.number = 5;
    ASSERT_EQ(rig.send(c), 0);
    ASSERT_TRUE(rig.pump_until([&] { return c.done > 0; }, 5000));
    EXPECT_EQ(c.status, QVRPC_STATUS_TIMEOUT);
    EXPECT_FALSE(c.had_http_request);
    // The reply is cleared on a timeout too, so the callback does not find half-filled data in it.
    EXPECT_EQ(c.reply.cleared, 1);
    EXPECT_EQ(rig.held().size(), 1u) << "the server still holds the call";
}

class RpcCallTimer : public ::testing::TestWithParam<int> {};

TEST_P(RpcCallTimer, runs_only_for_a_positive_pool_timeout)
{
    const int seconds = GetParam();
    RpcLoopback rig;
    ASSERT_TRUE(rig.ready());
    ASSERT_EQ(rig.register_echo(), 0);
    rig.hold_calls(true);
    qvrpc_pool_set_timeout(rig.pool(), seconds);
    Call c;
    ASSERT_EQ(rig.send(c), 0);
    ASSERT_TRUE(rig.pump_until([&] { return rig.held().size() == 1; }));
    // Once the server holds the call, it has left the waiting state, and as the sole call it is
    // the first on the pool's active list.
    qvrpc_request_context *ctx = rig.pool()->active.first;
    ASSERT_NE(ctx, nullptr);
    // Zero and negative values mean no timer at all, not one that expires at once.
    EXPECT_EQ(event_pending(&ctx->timeout_event, QV_TIMEOUT, nullptr) != 0, seconds > 0);
}

INSTANTIATE_TEST_SUITE_P(Seconds, RpcCallTimer, ::testing::Values(-1, 0, 5));

// A request of the program's own that the server holds at "/slow".
struct HeldRequest {
    qvhttp_request *server_side = nullptr;
    httptest::Outcome client_side;
};

void hold_request(qvhttp_request *req, void *arg)
{
    // Stores the request and returns without replying, so the client stays waiting until the test
    // sends the reply itself.
    static_cast<HeldRequest *>(arg)->server_side = req;
}

TEST(RpcCall, a_timeout_fails_only_its_own_call_and_not_the_request_ahead_of_it)
{
    RpcLoopback rig;
    ASSERT_TRUE(rig.ready());
    ASSERT_EQ(rig.register_echo(), 0);
    rig.hold_calls(true);
    qvrpc_pool_set_timeout(rig.pool(), 1);
    Call first;
    // This call takes up the rig's one connection, so the second call below has to wait in the
    // pool.
    ASSERT_EQ(rig.send(first), 0);
    ASSERT_TRUE(rig.pump_until([&] { return rig.held().size() == 1; }));

    // A connection that already carries a request of the program's, with
    // its own timeouts, joins the pool while a second call waits.
    HeldRequest slow;
    ASSERT_EQ(qvhttp_set_cb(rig.server(), "/slow", hold_request, &slow), 0);
    qvhttp_connection *busy = rig.new_connection();
    ASSERT_NE(busy, nullptr);
    // Much longer than the pool's one second, so this connection's own timeout cannot be what ends
    // a request during the test.
    qvhttp_connection_set_timeout(busy, 30);
    qvhttp_request *req = httptest::new_recorded_request(&slow.client_side);
    qvhttp_add_header(qvhttp_request_get_output_headers(req), "Host", "localhost");
    ASSERT_EQ(qvhttp_make_request(busy, req, QVHTTP_REQ_GET, "/slow"), 0);
    // Makes sure the program's request is already under way on this connection before an RPC call
    // can be queued behind it.
    ASSERT_TRUE(rig.pump_until([&] { return slow.server_side != nullptr; }));
    Call second;
    // Sent before the connection joins, so the call is waiting when qvrpc_pool_add_connection runs
    // and can be placed behind the "/slow" request.
    ASSERT_EQ(rig.send(second), 0);
    qvrpc_pool_add_connection(rig.pool(), busy);

    ASSERT_TRUE(rig.pump_until([&] { return first.done && second.done; }, 5000));
    EXPECT_EQ(first.status, QVRPC_STATUS_TIMEOUT);
    EXPECT_EQ(second.status, QVRPC_STATUS_TIMEOUT);
    EXPECT_FALSE(second.had_http_request);
    EXPECT_FALSE(slow.client_side.finished()) << "the request ahead of the call is not failed";

    qvbuffer *body = qvbuffer_new();
    qvbuffer_add(body, "late", 4);
    // The late reply shows that the connection survived the timeout of the call queued on it. The
    // buffer stays the caller's and is freed after the send.
    qvhttp_send_reply(slow.server_side, 200, "OK", body);
    qvbuffer_free(body);
    ASSERT_TRUE(rig.pump_until([&] { return slow.client_side.finished(); }));
    EXPECT_EQ(slow.client_side.code, 200);
    EXPECT_EQ(slow.client_side.body, "late");
    // The one served call is the first. The "/slow" request has its own callback and is not
    // counted.
    EXPECT_EQ(rig.served(), 1) << "the timed-out second call never reached the server";
}

void marshal_garbage(qvbuffer *body, void *)
{
    // The same two bytes that the echo procedure refuses as a request body, used here as a reply.
    qvbuffer_add(body, "zz", 2);
}

TEST(RpcCall, a_reply_that_does_not_unmarshal_is_a_bad_payload_and_is_cleared)
{
    RpcLoopback rig;
    ASSERT_TRUE(rig.ready());
    // Everything but the reply's marshal callback works, so the server answers 200 and the failure
    // shows up on the client, while it decodes the body.
    ASSERT_EQ(qvrpc_register_generic(
                  rig.rpc(), "garbled", [](qvrpc_state *state, void *) { qvrpc_request_done(state); },
                  nullptr, rpctest::msg_new, nullptr, rpctest::msg_free, rpctest::msg_unmarshal,
                  rpctest::msg_new, nullptr, rpctest::msg_free, rpctest::msg_complete, marshal_garbage),
              0);
    Call c;
    // Preset to a value the server does not send, so the 0 checked at the end can only come from
    // clearing.
    c.reply.number = 99;
    ASSERT_EQ(rig.send(c, "garbled"), 0);
    ASSERT_TRUE(rig.pump_until([&] { return c.done > 0; }));
    EXPECT_EQ(c.status, QVRPC_STATUS_BAD_PAYLOAD);
    EXPECT_TRUE(c.had_http_request);
    EXPECT_EQ(c.http_code, 200);
    EXPECT_EQ(c.reply.cleared, 1);
    EXPECT_EQ(c.reply.number, 0u);
}

// Answers with the code of the test and, as body, a well-formed reply.
void answer_with_code(qvhttp_request *req, void *arg)
{
    Msg reply;
    reply.number = 7;
    reply.text = "looks fine";
    qvbuffer *body = qvbuffer_new();
    rpctest::msg_marshal(body, &reply);
    // The argument points at a local variable of the test, which must live as long as the server
    // can call this.
    qvhttp_send_reply(req, *static_cast<int *>(arg), "Whatever", body);
    qvbuffer_free(body);
}

class RpcNon200 : public ::testing::TestWithParam<int> {};

TEST_P(RpcNon200, fails_the_call_whatever_the_body_says)
{
    int code = GetParam();
    RpcLoopback rig;
    ASSERT_TRUE(rig.ready());
    // A plain HTTP callback on the path that a call to "elsewhere" uses, so the test chooses the
    // status code and no RPC procedure is involved.
    ASSERT_EQ(qvhttp_set_cb(rig.server(), "/.rpc.elsewhere", answer_with_code, &code), 0);
    int input_hook_runs = 0;
    qvrpc_add_hook(rig.pool(), QVRPC_INPUT, rpctest::count_runs, &input_hook_runs);
    Call c;
    ASSERT_EQ(rig.send(c, "elsewhere"), 0);
    ASSERT_TRUE(rig.pump_until([&] { return c.done > 0; }));
    // A refused call is reported with the same status as one that ran out of time. What tells them
    // apart is the HTTP request: present here with its code, absent after a real timeout.
    EXPECT_EQ(c.status, QVRPC_STATUS_TIMEOUT);
    EXPECT_TRUE(c.had_http_request);
    EXPECT_EQ(c.http_code, code);
    // The body carries the number 7 in valid form; 0 shows that it was not decoded.
    EXPECT_EQ(c.reply.number, 0u);
    EXPECT_EQ(c.reply.cleared, 1);
    EXPECT_EQ(input_hook_runs, 0) << "an error page is no reply body";
}

// 201 and 204 are in the list because success codes other than 200 fail the call as well.
INSTANTIATE_TEST_SUITE_P(Codes, RpcNon200, ::testing::Values(201, 204, 404, 500, 503));

// The server's own callbacks failing one at a time.
enum class ServerStep { request_new, request_unmarshal, reply_new, reply_complete };
// Global because the callbacks below are lambdas passed as plain function pointers, which cannot
// capture the test's parameter.
ServerStep failing_step;

void *new_unless_failing(ServerStep step)
{
    return failing_step == step ? nullptr : rpctest::msg_new(nullptr);
}

class RpcServerFailure : public ::testing::TestWithParam<ServerStep> {};

TEST_P(RpcServerFailure, is_answered_503_and_frees_what_the_call_made)
{
    failing_step = GetParam();
    RpcLoopback rig;
    ASSERT_TRUE(rig.ready());
    int served = 0;
    // Each callback behaves normally unless its own step is the one chosen. The free callbacks are
    // the real ones, so whatever was made before the failure can be released and counted.
    ASSERT_EQ(qvrpc_register_generic(
                  rig.rpc(), "fragile",
                  [](qvrpc_state *state, void *arg) {
                      ++*static_cast<int *>(arg);
                      qvrpc_request_done(state);
                  },
                  &served, [](void *) { return new_unless_failing(ServerStep::request_new); }, nullptr,
                  rpctest::msg_free,
                  [](void *msg, qvbuffer *body) {
                      return failing_step == ServerStep::request_unmarshal
                                 ? -1
                                 : rpctest::msg_unmarshal(msg, body);
                  },
                  [](void *) { return new_unless_failing(ServerStep::reply_new); }, nullptr,
                  rpctest::msg_free,
                  [](void *) { return failing_step == ServerStep::reply_complete ? -1 : 0; },
                  rpctest::msg_marshal),
              0);
    Call c;
    const int live_before = Msg::live;
    ASSERT_EQ(rig.send(c, "fragile"), 0);
    ASSERT_TRUE(rig.pump_until([&] { return c.done > 0; }));
    EXPECT_EQ(c.status, QVRPC_STATUS_TIMEOUT);
    EXPECT_EQ(c.http_code, 503);
    // Request creation, decoding and reply creation all come before the procedure, so it does not
    // run when one of them fails. The completeness check follows it, so there it has run once and
    // the answer is still 503.
    EXPECT_EQ(served, failing_step == ServerStep::reply_complete ? 1 : 0);
    EXPECT_EQ(Msg::live, live_before);
}

INSTANTIATE_TEST_SUITE_P(Steps, RpcServerFailure,
                         ::testing::Values(ServerStep::request_new, ServerStep::request_unmarshal,
                                           ServerStep::reply_new, ServerStep::reply_complete));

}  // namespace
