// Change callbacks run from a loop: one deferred run per pass reports the
// totals, no-defer entries still run at once, and a pending run keeps the
// buffer alive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "buffer_test_util.h"

using qvtest::Buffer;
using qvtest::new_buffer;

namespace {

struct Calls {
    std::vector<std::string> seen;
};

// Gives text such as "0+15-3": size before, bytes added, bytes deleted. The expected values in the
// tests below are written in this form.
std::string summary(const qvbuffer_cb_info *i)
{
    return std::to_string(i->orig_size) + "+" + std::to_string(i->n_added) + "-" +
           std::to_string(i->n_deleted);
}

void record(qvbuffer *, const qvbuffer_cb_info *info, void *arg)
{
    static_cast<Calls *>(arg)->seen.push_back(summary(info));
}

class DeferredCallbacks : public ::testing::Test {
protected:
    void SetUp() override
    {
        base_ = event_base_new();
        ASSERT_NE(base_, nullptr);
    }
    // The buffers are locals of the test body and are gone by now, so the base outlives any buffer
    // that defers to it.
    void TearDown() override { event_base_free(base_); }
    // Runs what is ready and returns without waiting, so a test with nothing pending doesn't hang.
    void run_loop() { ASSERT_GE(event_base_loop(base_, QVLOOP_NONBLOCK), 0); }

    event_base *base_ = nullptr;
};

}  // namespace

TEST_F(DeferredCallbacks, OneRunPerPassReportsTheTotals)
{
    Buffer buf = new_buffer();
    Calls c;
    qvbuffer_add_cb(buf.get(), record, &c);
    ASSERT_EQ(qvbuffer_defer_callbacks(buf.get(), base_), 0);
    // The three changes add 10 + 5 bytes and remove 3, which the one run reports as "0+15-3".
    qvtest::add(buf.get(), "0123456789");
    qvtest::add(buf.get(), "abcde");
    ASSERT_EQ(qvbuffer_drain(buf.get(), 3), 0);
    EXPECT_TRUE(c.seen.empty());
    EXPECT_EQ(buf->refcnt, 2);  // the pending run's reference, taken once
    run_loop();
    EXPECT_EQ(c.seen, std::vector<std::string>{"0+15-3"});
    EXPECT_EQ(buf->refcnt, 1);
    run_loop();
    EXPECT_EQ(c.seen.size(), 1u);  // nothing new: no second run
    qvtest::add(buf.get(), "z");
    run_loop();
    // The totals start again after a run, so the next report begins at 15 - 3 = 12.
    EXPECT_EQ(c.seen, (std::vector<std::string>{"0+15-3", "12+1-0"}));
}

TEST_F(DeferredCallbacks, NoDeferEntriesRunAtOnceWithTheRunningTotals)
{
    Buffer buf = new_buffer();
    Calls deferred, now;
    qvbuffer_add_cb(buf.get(), record, &deferred);
    qvbuffer_cb_entry *e = qvbuffer_add_cb(buf.get(), record, &now);
    qvbuffer_cb_set_flags(buf.get(), e, QVBUFFER_CB_NODEFER);
    ASSERT_EQ(qvbuffer_defer_callbacks(buf.get(), base_), 0);
    qvtest::add(buf.get(), "0123456789");
    qvtest::add(buf.get(), "abcde");
    ASSERT_EQ(qvbuffer_drain(buf.get(), 3), 0);
    // The starting size stays 0 and the counts grow from call to call, because the totals are
    // cleared by the deferred run and not by an immediate one. Adding up n_added over these calls
    // would count bytes twice.
    EXPECT_EQ(now.seen, (std::vector<std::string>{"0+10-0", "0+15-0", "0+15-3"}));
    EXPECT_TRUE(deferred.seen.empty());
    run_loop();
    EXPECT_EQ(deferred.seen, std::vector<std::string>{"0+15-3"});
    EXPECT_EQ(now.seen.size(), 3u);  // the deferred run leaves no-defer entries out
    qvtest::add(buf.get(), "!");
    EXPECT_EQ(now.seen.back(), "12+1-0");  // counted afresh after the run
    // A pending run holds the buffer until the loop runs it.
    run_loop();
    EXPECT_EQ(deferred.seen.back(), "12+1-0");
}

// The changes add 4, add 2 and remove 1. Without deferral the no-defer flag makes no difference
// and each report covers one change. With deferral an ordinary entry gets one total, and a
// no-defer entry gets the running totals at once.
TEST_F(DeferredCallbacks, SummaryTable)
{
    // The same three changes as seen by each kind of entry.
    struct Case {
        bool defer, nodefer;
        std::vector<std::string> before_loop, after_loop;
    } cases[] = {
        {false, false, {"0+4-0", "4+2-0", "6+0-1"}, {"0+4-0", "4+2-0", "6+0-1"}},
        {false, true, {"0+4-0", "4+2-0", "6+0-1"}, {"0+4-0", "4+2-0", "6+0-1"}},
        {true, false, {}, {"0+6-1"}},
        {true, true, {"0+4-0", "0+6-0", "0+6-1"}, {"0+4-0", "0+6-0", "0+6-1"}},
    };
    for (const Case &k : cases) {
        Buffer buf = new_buffer();
        Calls c;
        qvbuffer_cb_entry *e = qvbuffer_add_cb(buf.get(), record, &c);
        if (k.nodefer)
            qvbuffer_cb_set_flags(buf.get(), e, QVBUFFER_CB_NODEFER);
        if (k.defer)
            qvbuffer_defer_callbacks(buf.get(), base_);
        qvtest::add(buf.get(), "abcd");
        qvtest::add(buf.get(), "ef");
        qvbuffer_drain(buf.get(), 1);
        EXPECT_EQ(c.seen, k.before_loop) << k.defer << k.nodefer;
        // The loop is run in each case, so a no-defer or undeferred entry that was wrongly called
        // again would show as an extra report.
        run_loop();
        EXPECT_EQ(c.seen, k.after_loop) << k.defer << k.nodefer;
    }
}

TEST_F(DeferredCallbacks, APendingRunKeepsAFreedBufferUntilItHasRun)
{
    // A plain pointer is used because the test gives up its own reference while a run is pending.
    // Once the loop has run, buf must not be touched.
    qvbuffer *buf = qvbuffer_new();
    Calls c;
    qvbuffer_add_cb(buf, record, &c);
    qvbuffer_defer_callbacks(buf, base_);
    qvtest::add(buf, "last words");
    qvbuffer_free(buf);  // the run still holds it
    EXPECT_TRUE(c.seen.empty());
    run_loop();  // reports, then releases it (the sanitizers check)
    EXPECT_EQ(c.seen, std::vector<std::string>{"0+10-0"});
}

TEST_F(DeferredCallbacks, RunsAtTheMiddlePriorityAndIsHandedOut)
{
    // Set before the deferral, so that the three levels 0 to 2 exist when the middle one, 3 / 2 =
    // 1, is picked.
    ASSERT_EQ(event_base_priority_init(base_, 3), 0);
    Buffer buf = new_buffer();
    event_callback *out[1] = {nullptr};
    EXPECT_EQ(qvbuffer_get_callbacks_(buf.get(), out, 1), 0);
    ASSERT_EQ(qvbuffer_defer_callbacks(buf.get(), base_), 0);
    EXPECT_EQ(buf->deferred.qvcb_pri, 1);
    // With deferral on there is one callback to hand out, so an array with no room is an error.
    // Before deferral the answer was 0, as there was nothing to give.
    EXPECT_EQ(qvbuffer_get_callbacks_(buf.get(), out, 0), -1);
    EXPECT_EQ(qvbuffer_get_callbacks_(buf.get(), out, 1), 1);
    EXPECT_EQ(out[0], &buf->deferred);
}

// One move changes both buffers, and each has its own pending run. A single pass reports 5 bytes
// gained by one and the same 5 lost by the other.
TEST_F(DeferredCallbacks, MovesReportToBothBuffersFromTheLoop)
{
    Buffer a = new_buffer();
    Buffer b = qvtest::buffer_of_chains({"moved"});
    Calls ca, cb;
    qvbuffer_add_cb(a.get(), record, &ca);
    qvbuffer_add_cb(b.get(), record, &cb);
    qvbuffer_defer_callbacks(a.get(), base_);
    qvbuffer_defer_callbacks(b.get(), base_);
    ASSERT_EQ(qvbuffer_add_buffer(a.get(), b.get()), 0);
    run_loop();
    EXPECT_EQ(ca.seen, std::vector<std::string>{"0+5-0"});
    EXPECT_EQ(cb.seen, std::vector<std::string>{"5+0-5"});
}
