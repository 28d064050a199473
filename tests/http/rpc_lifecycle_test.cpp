// Who frees what: a pool freed with calls in every phase drops them all
// without their callbacks, and every context and state goes exactly once
// (the counting hooks see every block returned; ASan sees no block freed
// twice).
#include <gtest/gtest.h>

#include "rpc_test_util.h"
#include "support/counting_mm.h"

namespace {

using rpctest::Call;
using rpctest::Msg;
using rpctest::Parker;
using rpctest::RpcLoopback;

TEST(RpcLifecycle, a_freed_pool_drops_parked_sent_and_waiting_calls_and_leaks_nothing)
{
    qvtest::CountingMemory mm;
    const size_t live_before = mm.live_blocks();
    const int msgs_before = Msg::live;
    {
        Call parked_reply, parked_request, on_the_wire, waiting;
        RpcLoopback rig(2);
        ASSERT_TRUE(rig.ready());
        ASSERT_EQ(rig.register_echo(), 0);

        Parker in;
        qvrpc_add_hook(rig.pool(), QVRPC_INPUT, Parker::process, &in);
        ASSERT_EQ(rig.send(parked_reply), 0);
        ASSERT_TRUE(rig.pump_until([&] { return in.parked.size() == 1; }));

        Parker out;
        qvrpc_add_hook(rig.pool(), QVRPC_OUTPUT, Parker::process, &out);
        rig.hold_calls(true);
        ASSERT_EQ(rig.send(parked_request), 0);
        ASSERT_EQ(out.parked.size(), 1u);
        ASSERT_EQ(rig.send(on_the_wire), 0);
        ASSERT_TRUE(rig.pump_until([&] { return rig.held().size() == 1; }));
        ASSERT_EQ(rig.send(waiting), 0);
        rig.pump_for(50);

        rig.free_pool();
        for (const Call *c : {&parked_reply, &parked_request, &on_the_wire, &waiting})
            EXPECT_EQ(c->done, 0);
        rig.pump_for(50);
    }
    EXPECT_EQ(Msg::live, msgs_before);
    EXPECT_EQ(mm.live_blocks(), live_before);
}

TEST(RpcLifecycle, calls_that_complete_leave_no_context_or_state_behind)
{
    qvtest::CountingMemory mm;
    const size_t live_before = mm.live_blocks();
    {
        RpcLoopback rig(1);
        ASSERT_TRUE(rig.ready());
        ASSERT_EQ(rig.register_echo(), 0);
        // Meta data on both sides, so each call has a meta record to free.
        auto tag = [](void *ctx, qvhttp_request *, qvbuffer *, void *) -> int {
            qvrpc_hook_add_meta(ctx, "seen", "1", 1);
            return QVRPC_CONTINUE;
        };
        qvrpc_add_hook(rig.rpc(), QVRPC_INPUT, tag, nullptr);
        qvrpc_add_hook(rig.pool(), QVRPC_OUTPUT, tag, nullptr);
        Call calls[3];
        for (Call &c : calls)
            ASSERT_EQ(rig.send(c), 0);
        ASSERT_TRUE(rig.pump_until([&] { return calls[0].done && calls[1].done && calls[2].done; }));
        for (const Call &c : calls)
            EXPECT_EQ(c.status, QVRPC_STATUS_NO_ERROR);
    }
    EXPECT_EQ(mm.live_blocks(), live_before);
}

}  // namespace
