// Hooks on both sides over loopback: parking a call in each direction and
// resuming it either way, what a parked call holds meanwhile, meta data
// and connections seen by hooks, and the reply's content type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http-internal.h"
#include "rpc_test_util.h"

namespace {

using rpctest::Call;
using rpctest::Msg;
using rpctest::Parker;
using rpctest::count_runs;
using rpctest::RpcLoopback;

// One row of the table: where the parking hook sits, what the parked call is resumed with, and
// what the client then sees. The name in what becomes the test's suffix, so it must be unique and
// made of letters, digits and underscores.
struct ParkCase {
    const char *what;
    bool on_server;
    qvrpc_hook_type type;
    qvrpc_hook_result resume_with;
    int status;     // of the client call
    int http_code;  // of its reply, 0 for none
    // Runs of the echo handler: 0 when the call is stopped before it reaches the handler, 1 when
    // the request got through, even if its reply was stopped afterwards.
    int served;
};

class RpcPark : public ::testing::TestWithParam<ParkCase> {};

TEST_P(RpcPark, a_parked_call_waits_and_resumes_without_the_hooks_behind_the_parking_one)
{
    const ParkCase &pc = GetParam();
    RpcLoopback rig;
    ASSERT_TRUE(rig.ready());
    ASSERT_EQ(rig.register_echo(), 0);
    // Adding a hook and resuming take the server's base or the client's pool through the same
    // untyped pointer, so the rest of the test is the same for both sides.
    void *holder = pc.on_server ? static_cast<void *>(rig.rpc()) : static_cast<void *>(rig.pool());
    Parker parker;
    int behind = 0;
    qvrpc_add_hook(holder, pc.type, Parker::process, &parker);
    // Added second, so it stands behind the parking hook. Its count must stay 0 even after
    // QVRPC_CONTINUE: resuming carries on with the call, not with the rest of the hook list.
    qvrpc_add_hook(holder, pc.type, count_runs, &behind);

    Call c;
    c.request.number = 1;
    c.request.text = "parked";
    ASSERT_EQ(rig.send(c), 0);
    ASSERT_TRUE(rig.pump_until([&] { return !parker.parked.empty(); }));
    // Turns the loop a while longer, so that a call that wrongly went on would have time to
    // finish. Without it, done could be 0 merely because the reply was still on its way.
    rig.pump_for(50);
    EXPECT_EQ(c.done, 0) << "the call waits while parked";

    ASSERT_EQ(qvrpc_resume_request(holder, parker.parked[0], pc.resume_with), 0);
    // The first resume takes the entry out of the holder's parked list, so the second finds
    // nothing, whatever result it passes.
    EXPECT_EQ(qvrpc_resume_request(holder, parker.parked[0], pc.resume_with), -1) << "resumed once";
    ASSERT_TRUE(rig.pump_until([&] { return c.done > 0; }));
    EXPECT_EQ(c.done, 1);
    EXPECT_EQ(c.status, pc.status);
    EXPECT_EQ(c.http_code, pc.http_code);
    EXPECT_EQ(rig.served(), pc.served);
    EXPECT_EQ(behind, 0);
    if (pc.status == QVRPC_STATUS_NO_ERROR) {
        // The request carried 1, and echo answers with the number plus one and the same text.
        EXPECT_EQ(c.reply.number, 2u);
        EXPECT_EQ(c.reply.text, "parked");
    } else {
        // A call that never started has nothing to clear.
        EXPECT_EQ(c.reply.cleared, pc.status == QVRPC_STATUS_UNSTARTED ? 0 : 1);
    }
}

// Terminating on the server answers 503, which the client reports as QVRPC_STATUS_TIMEOUT.
// Terminating in the client's output hooks means nothing was sent, so there is no reply code.
// Terminating in its input hooks comes after the exchange, so the code is still 200 although the
// call fails.
INSTANTIATE_TEST_SUITE_P(
    Directions, RpcPark,
    ::testing::Values(
        ParkCase{"server_input_continue", true, QVRPC_INPUT, QVRPC_CONTINUE, QVRPC_STATUS_NO_ERROR, 200, 1},
        ParkCase{"server_input_terminate", true, QVRPC_INPUT, QVRPC_TERMINATE, QVRPC_STATUS_TIMEOUT, 503, 0},
        ParkCase{"server_output_continue", true, QVRPC_OUTPUT, QVRPC_CONTINUE, QVRPC_STATUS_NO_ERROR, 200, 1},
        ParkCase{"server_output_terminate", true, QVRPC_OUTPUT, QVRPC_TERMINATE, QVRPC_STATUS_TIMEOUT, 503, 1},
        // A result other than -1 continues, even the one that parks.
        ParkCase{"server_output_pause_value", true, QVRPC_OUTPUT, QVRPC_PAUSE, QVRPC_STATUS_NO_ERROR, 200, 1},
        ParkCase{"client_output_continue", false, QVRPC_OUTPUT, QVRPC_CONTINUE, QVRPC_STATUS_NO_ERROR, 200, 1},
        ParkCase{"client_output_terminate", false, QVRPC_OUTPUT, QVRPC_TERMINATE, QVRPC_STATUS_UNSTARTED, 0, 0},
        ParkCase{"client_input_continue", false, QVRPC_INPUT, QVRPC_CONTINUE, QVRPC_STATUS_NO_ERROR, 200, 1},
        ParkCase{"client_input_terminate", false, QVRPC_INPUT, QVRPC_TERMINATE, QVRPC_STATUS_HOOK_ABORTED, 200, 1}),
    [](const auto &info) { return std::string(info.param.what); });

// Two calls sent at once over one connection, the first of them parked by
// a pool hook of the type given.
class RpcTwoCalls : public ::testing::Test {
protected:
    // Returns void because the ASSERT macros return from the function they stand in. The numbers
    // 10 and 20 differ so that swapped replies would show: they come back as 11 and 21.
    void send_both(qvrpc_hook_type type)
    {
        ASSERT_TRUE(rig.ready());
        ASSERT_EQ(rig.register_echo(), 0);
        qvrpc_add_hook(rig.pool(), type, Parker::process, &parker);
        first.request.number = 10;
        second.request.number = 20;
        ASSERT_EQ(rig.send(first), 0);
        ASSERT_EQ(rig.send(second), 0);
    }
    // A single connection makes the two calls compete for it; with two, the second would not have
    // to wait.
    RpcLoopback rig{1};
    Parker parker;
    Call first, second;
};

TEST_F(RpcTwoCalls, a_call_parked_in_output_hooks_keeps_its_connection_from_the_next_call)
{
    send_both(QVRPC_OUTPUT);
    // Output hooks run inside send, so the call is parked already, before the loop has turned
    // once.
    ASSERT_EQ(parker.parked.size(), 1u);
    rig.pump_for(100);
    EXPECT_EQ(rig.served(), 0) << "nothing goes out on the connection the parked call holds";
    EXPECT_EQ(second.done, 0);

    ASSERT_EQ(qvrpc_resume_request(rig.pool(), parker.parked[0], QVRPC_CONTINUE), 0);
    ASSERT_TRUE(rig.pump_until([&] { return first.done && second.done; }));
    EXPECT_EQ(first.status, QVRPC_STATUS_NO_ERROR);
    EXPECT_EQ(first.reply.number, 11u);
    EXPECT_EQ(second.status, QVRPC_STATUS_NO_ERROR);
    EXPECT_EQ(second.reply.number, 21u);
}

TEST_F(RpcTwoCalls, a_call_stopped_while_parked_hands_its_connection_to_the_waiting_call)
{
    send_both(QVRPC_OUTPUT);
    // The status is expected as soon as the resume returns, with no turn of the loop in between.
    // Only the second call then needs pumping.
    ASSERT_EQ(qvrpc_resume_request(rig.pool(), parker.parked[0], QVRPC_TERMINATE), 0);
    EXPECT_EQ(first.status, QVRPC_STATUS_UNSTARTED);
    ASSERT_TRUE(rig.pump_until([&] { return second.done > 0; }));
    EXPECT_EQ(second.status, QVRPC_STATUS_NO_ERROR);
    // Just the second call reached the handler; the first was stopped before anything was sent.
    EXPECT_EQ(rig.served(), 1);
}

TEST_F(RpcTwoCalls, a_reply_parked_in_input_hooks_frees_the_connection_for_the_next_call)
{
    send_both(QVRPC_INPUT);
    // With one connection the second exchange follows the first, so once it is done the first
    // reply has been through the hook and parked[0] exists.
    ASSERT_TRUE(rig.pump_until([&] { return second.done > 0; }));
    EXPECT_EQ(second.reply.number, 21u);
    EXPECT_EQ(first.done, 0);
    // The parked reply outlived its exchange and still reads whole.
    ASSERT_EQ(qvrpc_resume_request(rig.pool(), parker.parked[0], QVRPC_CONTINUE), 0);
    // The resume itself runs the callback, so done is 1 without pumping.
    EXPECT_EQ(first.done, 1);
    EXPECT_EQ(first.status, QVRPC_STATUS_NO_ERROR);
    EXPECT_EQ(first.reply.number, 11u);
    EXPECT_EQ(first.http_code, 200);
}

// Adds meta data on the way out and reads it back on the way in, with the
// connection each hook was run for.
struct MetaTrail {
    // What the input hook read back. A single entry shows both that the hook ran once and which
    // value it found.
    std::vector<std::string> seen;
    qvhttp_connection *out_connection = nullptr;
    qvhttp_connection *in_connection = nullptr;
};

TEST(RpcHooks, meta_data_follows_a_client_call_from_its_output_to_its_input_hooks)
{
    RpcLoopback rig(1);
    ASSERT_TRUE(rig.ready());
    ASSERT_EQ(rig.register_echo(), 0);
    MetaTrail trail;
    qvrpc_add_hook(
        rig.pool(), QVRPC_OUTPUT,
        [](void *ctx, qvhttp_request *, qvbuffer *, void *arg) -> int {
            auto *t = static_cast<MetaTrail *>(arg);
            // The sizes count the terminating zero: five letters and one for "first", six and one
            // for "second". Both go under the same key to show which one a lookup returns.
            qvrpc_hook_add_meta(ctx, "trace", "first", 6);
            qvrpc_hook_add_meta(ctx, "trace", "second", 7);
            t->out_connection = qvrpc_hook_get_connection(ctx);
            return QVRPC_CONTINUE;
        },
        &trail);
    qvrpc_add_hook(
        rig.pool(), QVRPC_INPUT,
        [](void *ctx, qvhttp_request *, qvbuffer *, void *arg) -> int {
            auto *t = static_cast<MetaTrail *>(arg);
            void *data = nullptr;
            size_t size = 0;
            // The stored size of 6 includes the terminating zero, so one is taken off to get the
            // five characters of "first".
            if (qvrpc_hook_find_meta(ctx, "trace", &data, &size) == 0)
                t->seen.emplace_back(static_cast<const char *>(data), size - 1);
            t->in_connection = qvrpc_hook_get_connection(ctx);
            return QVRPC_CONTINUE;
        },
        &trail);
    Call c;
    ASSERT_EQ(rig.send(c), 0);
    ASSERT_TRUE(rig.pump_until([&] { return c.done > 0; }));
    EXPECT_EQ(c.status, QVRPC_STATUS_NO_ERROR);
    EXPECT_EQ(trail.seen, std::vector<std::string>{"first"});
    EXPECT_NE(trail.out_connection, nullptr);
    EXPECT_EQ(trail.in_connection, trail.out_connection);
}

TEST(RpcHooks, a_reply_keeps_the_content_type_an_output_hook_gave_it)
{
    RpcLoopback rig(1);
    ASSERT_TRUE(rig.ready());
    ASSERT_EQ(rig.register_echo(), 0);
    qvrpc_add_hook(
        rig.rpc(), QVRPC_OUTPUT,
        [](void *, qvhttp_request *req, qvbuffer *, void *) -> int {
            // Set before the library completes the reply, which must then leave the header alone.
            // The client reads it back through record_call.
            qvhttp_add_header(qvhttp_request_get_output_headers(req), "Content-Type", "application/x-test");
            return QVRPC_CONTINUE;
        },
        nullptr);
    Call c;
    ASSERT_EQ(rig.send(c), 0);
    ASSERT_TRUE(rig.pump_until([&] { return c.done > 0; }));
    EXPECT_EQ(c.status, QVRPC_STATUS_NO_ERROR);
    EXPECT_EQ(c.content_type, "application/x-test");
}

TEST(RpcHooks, a_served_call_forgets_its_connection_once_the_client_has_gone)
{
    RpcLoopback rig(1);
    ASSERT_TRUE(rig.ready());
    ASSERT_EQ(rig.register_echo(), 0);
    // Hooks are plain function pointers, so the lambda cannot capture; it hands its findings back
    // through arg.
    struct Seen {
        qvhttp_connection *in_hook = nullptr;
        qvhttp_connection *of_request = nullptr;
    } seen;
    qvrpc_add_hook(
        rig.rpc(), QVRPC_INPUT,
        [](void *ctx, qvhttp_request *req, qvbuffer *, void *arg) -> int {
            auto *s = static_cast<Seen *>(arg);
            s->in_hook = qvrpc_hook_get_connection(ctx);
            s->of_request = qvhttp_request_get_connection(req);
            return QVRPC_CONTINUE;
        },
        &seen);
    // Makes echo keep the state rather than finish it, so the call is still open when its
    // connection goes.
    rig.hold_calls(true);
    Call c;
    ASSERT_EQ(rig.send(c), 0);
    ASSERT_TRUE(rig.pump_until([&] { return rig.held().size() == 1; }));
    // Copied out because answer removes the entry from the held list.
    qvrpc_state *state = rig.held()[0];
    EXPECT_NE(seen.in_hook, nullptr);
    EXPECT_EQ(seen.in_hook, seen.of_request);
    // The state the handler gets also serves as a hook context, so it can be asked for its
    // connection outside a hook.
    EXPECT_EQ(qvrpc_hook_get_connection(state), seen.in_hook);

    // What the server connection does when its peer goes away under a
    // request the program holds: the request is detached, the connection
    // freed.
    qvhttp_connection_fail_(seen.in_hook, QVHTTP_ERR_EOF);
    EXPECT_EQ(qvrpc_hook_get_connection(state), nullptr);
    rig.answer(state);  // the reply has nowhere to go; the state goes
    // The two are c.request and c.reply. The request and reply objects made by msg_new for the
    // server went with the state.
    EXPECT_EQ(Msg::live, 2) << "only the test's own call objects are left";
}

TEST(RpcHooks, freeing_the_base_answers_a_call_parked_in_its_hooks)
{
    RpcLoopback rig(1);
    ASSERT_TRUE(rig.ready());
    // A second base on the same HTTP server, so that it can be freed while the server, the loop
    // and the client live on to carry the answer.
    qvrpc_base *second = qvrpc_init(rig.server());
    ASSERT_NE(second, nullptr);
    // The handler finishes at once, which sends the state straight into the output hooks, where
    // the parker holds it.
    ASSERT_EQ(qvrpc_register_generic(second, "parked", [](qvrpc_state *s, void *) { qvrpc_request_done(s); },
                                     nullptr, rpctest::msg_new, nullptr, rpctest::msg_free,
                                     rpctest::msg_unmarshal, rpctest::msg_new, nullptr, rpctest::msg_free,
                                     rpctest::msg_complete, rpctest::msg_marshal),
              0);
    Parker parker;
    qvrpc_add_hook(second, QVRPC_OUTPUT, Parker::process, &parker);
    Call c;
    // Taken after c is built, so its two messages are in the count and a difference can come only
    // from the server's objects.
    const int live_before = Msg::live;
    ASSERT_EQ(rig.send(c, "parked"), 0);
    ASSERT_TRUE(rig.pump_until([&] { return !parker.parked.empty(); }));
    // The rig does not know this base, so the test frees it. The answer is queued here but reaches
    // the client only when the loop turns again.
    qvrpc_free(second);
    EXPECT_EQ(Msg::live, live_before) << "the parked state and its objects are freed";
    ASSERT_TRUE(rig.pump_until([&] { return c.done > 0; }));
    EXPECT_EQ(c.http_code, 503);
    EXPECT_EQ(c.status, QVRPC_STATUS_TIMEOUT);
}

}  // namespace
