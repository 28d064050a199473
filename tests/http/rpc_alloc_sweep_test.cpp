// One whole call (server, base, pool, connection, procedure, request,
// reply) with each library allocation failing in turn: every run ends,
// calls back at most once, and leaves nothing allocated.
#include <gtest/gtest.h>

#include "rpc_test_util.h"
#include "support/counting_mm.h"
#include "support/log_capture.h"

namespace {

using rpctest::Call;
using rpctest::Msg;
using rpctest::RpcLoopback;

void run_call(qvtest::CountingMemory &mm)
{
    const size_t live_before = mm.live_blocks();
    const int msgs_before = Msg::live;
    {
        Call c;
        c.request.number = 41;
        c.request.text = "swept";
        RpcLoopback rig(1);
        if (rig.ready() && rig.register_echo() == 0) {
            rig.send(c);
            rig.pump_until([&] { return c.done > 0; }, 300);
        }
        EXPECT_LE(c.done, 1);
        if (!mm.injected()) {
            EXPECT_EQ(c.status, QVRPC_STATUS_NO_ERROR);
            EXPECT_EQ(c.reply.number, 42u);
        }
    }
    EXPECT_EQ(Msg::live, msgs_before);
    EXPECT_EQ(mm.live_blocks(), live_before) << "failing allocation " << mm.allocations();
}

TEST(RpcAllocSweep, every_failed_allocation_of_a_call_is_survived_without_leaks)
{
    qvtest::LogCapture quiet;  // every failure is reported on its way
    size_t failed = qvtest::CountingMemory::sweep(run_call);
    EXPECT_GT(failed, 20u) << "a call allocates";
}

}  // namespace
