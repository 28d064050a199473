// What RPC keeps without the wire: procedure names and paths, hooks and
// their order, parked calls, meta data, and the pool's connections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/event.h"
#include "corvane/http.h"
#include "corvane/rpc.h"
#include "http/rpc-internal.h"
#include "mm-internal.h"
#include "rpc_test_util.h"

namespace {

// These three do nothing; the tests need callbacks to register, not to run.
void ignore_request(qvhttp_request *, void *) {}
void ignore_state(qvrpc_state *, void *) {}
void ignore_call(qvrpc_status *, void *, void *, void *) {}

// A server with an RPC base on it, and no pool connections.
class RpcBaseFixture : public ::testing::Test {
protected:
    // The rig leaves its base null when any step of its set-up failed, so this stops a test before
    // it uses the pointer.
    void SetUp() override { ASSERT_NE(rpc_, nullptr); }
    int register_name(const char *name) { return rig_.register_echo(name); }
    // Whether path is bound on the server: binding it again is refused.
    bool path_bound(const char *path)
    {
        // A successful binding is undone at once, so the probe leaves the server as it found it.
        if (qvhttp_set_cb(server_, path, ignore_request, nullptr) != 0)
            return true;
        qvhttp_del_cb(server_, path);
        return false;
    }
    // Must stay ahead of the two pointers below: members are initialised in the order of
    // declaration, and both are read from the rig.
    rpctest::RpcLoopback rig_{0};
    qvhttp *server_ = rig_.server();
    qvrpc_base *rpc_ = rig_.rpc();
};

struct NameCase {
    const char *name;
    bool accepted;
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class RpcNames : public RpcBaseFixture, public ::testing::WithParamInterface<NameCase> {};

TEST_P(RpcNames, only_unreserved_characters_make_a_procedure_name)
{
    const NameCase &nc = GetParam();
    // A refused name must leave no trace: registering fails, its path is not bound, and there is
    // nothing to unregister.
    EXPECT_EQ(register_name(nc.name), nc.accepted ? 0 : -1);
    EXPECT_EQ(path_bound(("/.rpc." + std::string(nc.name)).c_str()), nc.accepted);
    EXPECT_EQ(qvrpc_unregister_rpc(rpc_, nc.name), nc.accepted ? 0 : -1);
}

// The second row takes the ends of the letter and digit ranges and the four marks that are
// allowed. The refused names hold characters that would change how a path is read, such as a
// slash, a query mark or an escape, as well as bytes outside ASCII and a line break.
INSTANTIATE_TEST_SUITE_P(
    Table, RpcNames,
    ::testing::Values(NameCase{"echo", true}, NameCase{"Az09-._~", true}, NameCase{"a/b", false},
                      NameCase{"a b", false}, NameCase{"a?b", false}, NameCase{"a#b", false},
                      NameCase{"a%41", false}, NameCase{"a+b", false}, NameCase{"a:b", false},
                      NameCase{"caf\xc3\xa9", false}, NameCase{"a\r\nX: y", false}));

TEST_F(RpcBaseFixture, a_name_is_served_once_and_unregistered_once)
{
    ASSERT_EQ(register_name("echo"), 0);
    EXPECT_EQ(register_name("echo"), -1) << "its path is bound already";
    EXPECT_EQ(register_name("echo2"), 0);
    // The whole name must match: "ech" is a prefix of a registered name and still finds nothing.
    EXPECT_EQ(qvrpc_unregister_rpc(rpc_, "ech"), -1);
    EXPECT_EQ(qvrpc_unregister_rpc(rpc_, "echo"), 0);
    EXPECT_FALSE(path_bound("/.rpc.echo"));
    // Removing "echo" must not touch the longer name that starts with it.
    EXPECT_TRUE(path_bound("/.rpc.echo2"));
    EXPECT_EQ(qvrpc_unregister_rpc(rpc_, "echo"), -1);
    // echo2 goes with the base.
}

TEST_F(RpcBaseFixture, a_record_whose_path_is_taken_stays_the_callers)
{
    // Binds the path directly on the HTTP server, so the RPC base knows nothing of it and its
    // registration fails at the binding step.
    ASSERT_EQ(qvhttp_set_cb(server_, "/.rpc.taken", ignore_request, nullptr), 0);
    qvrpc_record *rec = qvrpc_register_object("taken", rpctest::msg_new, nullptr, rpctest::msg_free,
                                              rpctest::msg_unmarshal, rpctest::msg_new, nullptr,
                                              rpctest::msg_free, rpctest::msg_complete, rpctest::msg_marshal);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(qvrpc_register_rpc(rpc_, rec, ignore_state, nullptr), -1);
    EXPECT_EQ(qvrpc_unregister_rpc(rpc_, "taken"), -1) << "the record was not listed";
    // Besides proving that the binding survived, this frees the path for the next registration.
    EXPECT_EQ(qvhttp_del_cb(server_, "/.rpc.taken"), 0) << "the program's callback stays bound";
    // The same record is accepted now, and from here on it goes with the base, so the test does
    // not free it.
    ASSERT_EQ(qvrpc_register_rpc(rpc_, rec, ignore_state, nullptr), 0) << "and the record can be used";
}

TEST(RpcPath, is_the_prefix_and_the_name)
{
    char *path = qvrpc_construct_uri("calc.add");
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "/.rpc.calc.add");
    // The path comes from the library's allocator and has to go back through it, not through free.
    event_mm_free_(path);
}

// Hooks that record their runs and answer from a script.
struct Script {
    std::vector<qvrpc_hook_result> answers;
    std::vector<int> ran;
};

// Notes the run before answering, so the hook that ends the run is in the list too. The index must
// be below the number of answers.
int scripted(int index, void *arg)
{
    auto *s = static_cast<Script *>(arg);
    s->ran.push_back(index);
    return s->answers[index];
}

// ran holds the indexes of the hooks expected to run, in order.
struct HookCase {
    std::vector<qvrpc_hook_result> answers;
    qvrpc_hook_result result;
    std::vector<int> ran;
};

class RpcHookOrder : public ::testing::TestWithParam<HookCase> {};

TEST_P(RpcHookOrder, the_first_answer_that_does_not_continue_ends_the_run)
{
    const HookCase &hc = GetParam();
    qvrpc_pool *pool = qvrpc_pool_new(nullptr);
    ASSERT_NE(pool, nullptr);
    Script script{hc.answers, {}};
    // A plain function pointer cannot capture its index, so there is one lambda for each. The
    // table may therefore script three answers at most.
    qvrpc_hook_fn hooks[] = {
        [](void *, qvhttp_request *, qvbuffer *, void *a) -> int { return scripted(0, a); },
        [](void *, qvhttp_request *, qvbuffer *, void *a) -> int { return scripted(1, a); },
        [](void *, qvhttp_request *, qvbuffer *, void *a) -> int { return scripted(2, a); },
    };
    // Adds as many hooks as the row has answers, so scripted never reads past the end of the
    // script.
    for (size_t i = 0; i < hc.answers.size(); ++i)
        qvrpc_add_hook(pool, QVRPC_OUTPUT, hooks[i], &script);
    // Input hooks are a list of their own.
    qvrpc_add_hook(pool, QVRPC_INPUT, hooks[0], &script);
    void *meta = nullptr;  // a context is a meta pointer first
    // Runs the output list directly, without a call. The hooks ignore the request and the buffer,
    // so null will do. In the empty row the input hook must stay out of it, since there is no
    // answers[0].
    EXPECT_EQ(qvrpc_process_hooks(&pool->common.output_hooks, &meta, nullptr, nullptr), hc.result);
    EXPECT_EQ(script.ran, hc.ran);
    qvrpc_pool_free(pool);
}

// In the third row hook 0 continues and hook 1 pauses, so the run ends with {0, 1} and hook 2 is
// not asked.
INSTANTIATE_TEST_SUITE_P(
    Table, RpcHookOrder,
    ::testing::Values(HookCase{{}, QVRPC_CONTINUE, {}},
                      HookCase{{QVRPC_CONTINUE, QVRPC_CONTINUE, QVRPC_CONTINUE}, QVRPC_CONTINUE, {0, 1, 2}},
                      HookCase{{QVRPC_CONTINUE, QVRPC_PAUSE, QVRPC_CONTINUE}, QVRPC_PAUSE, {0, 1}},
                      HookCase{{QVRPC_TERMINATE, QVRPC_CONTINUE}, QVRPC_TERMINATE, {0}}));

TEST(RpcHookList, a_hook_is_removed_only_from_its_own_type_and_only_once)
{
    qvrpc_pool *pool = qvrpc_pool_new(nullptr);
    ASSERT_NE(pool, nullptr);
    auto pass = [](void *, qvhttp_request *, qvbuffer *, void *) -> int { return QVRPC_CONTINUE; };
    qvrpc_hook *in = qvrpc_add_hook(pool, QVRPC_INPUT, pass, nullptr);
    qvrpc_hook *out = qvrpc_add_hook(pool, QVRPC_OUTPUT, pass, nullptr);
    ASSERT_NE(in, out);
    // Removal returns 1 for a hook it found and 0 for none, unlike the calls here that return 0 or
    // -1.
    EXPECT_EQ(qvrpc_remove_hook(pool, QVRPC_OUTPUT, in), 0);
    EXPECT_EQ(qvrpc_remove_hook(pool, QVRPC_INPUT, in), 1);
    EXPECT_EQ(qvrpc_remove_hook(pool, QVRPC_INPUT, in), 0);
    qvrpc_pool_free(pool);  // frees out
}

// A continuation's record of what it was given.
struct Resumed {
    // Each context with the result it was resumed with, in the order of the resumes.
    std::vector<std::pair<void *, int>> calls;
    void *holder = nullptr;
    bool park_again = false;
};
// A continuation gets only the context and the result, with no argument of its own, so the record
// is reached through this pointer. A test sets it before resuming anything.
Resumed *resumed;

void note_resume(void *ctx, int result)
{
    resumed->calls.emplace_back(ctx, result);
    if (resumed->park_again) {
        // Cleared before parking, so the context is parked again once and the next resume ends it.
        resumed->park_again = false;
        qvrpc_pause_request(resumed->holder, ctx, note_resume);
    }
}

TEST(RpcPause, a_parked_context_is_resumed_once_with_the_programs_result)
{
    qvrpc_pool *pool = qvrpc_pool_new(nullptr);
    ASSERT_NE(pool, nullptr);
    Resumed r;
    r.holder = pool;
    resumed = &r;
    // Only the addresses matter: the contexts are keys here and are not read.
    int a = 0, b = 0;
    EXPECT_EQ(qvrpc_resume_request(pool, &a, QVRPC_CONTINUE), -1) << "nothing parked";
    ASSERT_EQ(qvrpc_pause_request(pool, &a, note_resume), 0);
    ASSERT_EQ(qvrpc_pause_request(pool, &b, note_resume), 0);
    // The context parked last is resumed first, so entries are found by context and not by their
    // order.
    EXPECT_EQ(qvrpc_resume_request(pool, &b, QVRPC_TERMINATE), 0);
    EXPECT_EQ(qvrpc_resume_request(pool, &b, QVRPC_CONTINUE), -1);
    // A continuation that parks its context again leaves one entry.
    r.park_again = true;
    // The value 7 is none of the named results; it must reach the continuation unchanged.
    EXPECT_EQ(qvrpc_resume_request(pool, &a, 7), 0);
    EXPECT_EQ(qvrpc_resume_request(pool, &a, QVRPC_CONTINUE), 0);
    EXPECT_EQ(qvrpc_resume_request(pool, &a, QVRPC_CONTINUE), -1);
    using Entry = std::pair<void *, int>;
    // Three successful resumes, three entries: QVRPC_TERMINATE arrives as -1 and QVRPC_CONTINUE as
    // 0. The refused resumes added none.
    EXPECT_EQ(r.calls, (std::vector<Entry>{{&b, -1}, {&a, 7}, {&a, 0}}));
    qvrpc_pool_free(pool);
}

TEST(RpcPause, entries_still_parked_go_with_their_holder)
{
    qvrpc_pool *pool = qvrpc_pool_new(nullptr);
    ASSERT_NE(pool, nullptr);
    Resumed r;
    resumed = &r;
    int a = 0;
    ASSERT_EQ(qvrpc_pause_request(pool, &a, note_resume), 0);
    qvrpc_pool_free(pool);  // ASan: the entry is freed, the continuation never runs
    EXPECT_TRUE(r.calls.empty());
}

TEST(RpcMeta, values_are_copies_found_by_key_with_the_first_one_winning)
{
    qvrpc_pool *pool = qvrpc_pool_new(nullptr);
    ASSERT_NE(pool, nullptr);
    // Built but never sent, so it has no connection; meta data needs nothing more than the
    // context.
    qvrpc_request_context *ctx =
        qvrpc_make_request_ctx(pool, nullptr, nullptr, "echo", nullptr, nullptr, nullptr, ignore_call, nullptr);
    ASSERT_NE(ctx, nullptr);
    void *data = nullptr;
    size_t size = 99;
    EXPECT_EQ(qvrpc_hook_find_meta(ctx, "k", &data, &size), -1) << "no meta record yet";
    EXPECT_EQ(qvrpc_hook_get_connection(ctx), nullptr);

    char value[] = "one";
    qvrpc_hook_add_meta(ctx, "k", value, sizeof value);
    // Changed after it was added: a lookup that gave "Xne" would show that the pointer was kept
    // and not the bytes. The size of 4 is three letters and the terminating zero.
    value[0] = 'X';
    qvrpc_hook_add_meta(ctx, "k", "two", 4);
    qvrpc_hook_add_meta(ctx, "empty", "", 0);
    ASSERT_EQ(qvrpc_hook_find_meta(ctx, "k", &data, &size), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_STREQ(static_cast<const char *>(data), "one");
    // An empty value is still found, with size 0, which tells it from a missing key and its -1.
    ASSERT_EQ(qvrpc_hook_find_meta(ctx, "empty", &data, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(qvrpc_hook_find_meta(ctx, "K", &data, &size), -1) << "keys match byte for byte";
    EXPECT_EQ(qvrpc_hook_get_connection(ctx), nullptr) << "no hook ran for a connection";

    // A context that never went out is freed as a waiting one.
    pool->requests.push_back(ctx);
    qvrpc_pool_free(pool);
}

TEST(RpcPoolConnections, take_the_pool_base_and_timeout_unless_they_have_their_own)
{
    event_base *base = event_base_new();
    ASSERT_NE(base, nullptr);
    qvrpc_pool *pool = qvrpc_pool_new(base);
    ASSERT_NE(pool, nullptr);
    qvrpc_pool_set_timeout(pool, 7);
    // Made without an event base, so it has to take the pool's. None of the three connections is
    // ever opened.
    qvhttp_connection *loose = qvhttp_connection_new("127.0.0.1", 1);
    qvhttp_connection *on_base = qvhttp_connection_base_new(base, nullptr, "127.0.0.1", 1);
    qvhttp_connection *own_timeout = qvhttp_connection_base_new(base, nullptr, "127.0.0.1", 1);
    ASSERT_TRUE(loose && on_base && own_timeout);
    qvhttp_connection_set_timeout(own_timeout, 30);
    qvrpc_pool_add_connection(pool, loose);
    qvrpc_pool_add_connection(pool, on_base);  // already there: not moved again
    qvrpc_pool_add_connection(pool, own_timeout);
    EXPECT_EQ(qvhttp_connection_get_base(loose), base);
    EXPECT_EQ(loose->timeout_read.tv_sec, 7);
    EXPECT_EQ(on_base->timeout_read.tv_sec, 7);
    EXPECT_EQ(own_timeout->timeout_read.tv_sec, 30);
    // No connection is busy, so the first one added is returned.
    EXPECT_EQ(qvrpc_pool_find_connection(pool), loose);

    qvrpc_pool_set_timeout(pool, 3);  // every connection, its own timeout or not
    EXPECT_EQ(loose->timeout_read.tv_sec, 3);
    EXPECT_EQ(own_timeout->timeout_read.tv_sec, 3);

    // Removing hands the connection back to the caller, which is why loose is freed by hand below
    // while the other two go with the pool. The event base must outlive all of them.
    qvrpc_pool_remove_connection(pool, loose);
    EXPECT_EQ(qvrpc_pool_find_connection(pool), on_base);
    qvrpc_pool_free(pool);  // frees on_base and own_timeout
    qvhttp_connection_free(loose);
    event_base_free(base);
}

TEST(RpcAssertions, misuse_ends_the_process_with_the_condition_named)
{
    // In this style the child process runs the test program afresh up to the death statement,
    // instead of going on from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto pass = [](void *, qvhttp_request *, qvbuffer *, void *) -> int { return QVRPC_CONTINUE; };
    // The pool is made inside the statement, so it exists only in the child that dies. The bars in
    // the expected text are escaped because it is matched as a regular expression.
    EXPECT_DEATH(
        {
            qvrpc_pool *pool = qvrpc_pool_new(nullptr);
            qvrpc_add_hook(pool, static_cast<qvrpc_hook_type>(2), pass, nullptr);
        },
        "hook_type == QVRPC_INPUT \\|\\| hook_type == QVRPC_OUTPUT");
    // The pool has no connection, so making the request must stop before it looks for one to use.
    EXPECT_DEATH(
        {
            qvrpc_pool *pool = qvrpc_pool_new(nullptr);
            qvrpc_request_context *ctx = qvrpc_make_request_ctx(pool, nullptr, nullptr, "echo", nullptr,
                                                                nullptr, nullptr, ignore_call, nullptr);
            qvrpc_make_request(ctx);
        },
        "TAILQ_FIRST\\(&pool->connections\\) != NULL");
    EXPECT_DEATH(qvrpc_request_done(nullptr), "rpc_state");
}

}  // namespace
