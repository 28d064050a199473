// Requests between the waiting queue and flight: the in-flight limit,
// parking on suspend and resuming, rebuilding the buckets, and the round
// robin over the nameservers.
#include <gtest/gtest.h>

#include <set>

#include "lookup_fixture.h"

namespace qvtest {
namespace {

// Gives each lookup one attempt with a half-second timeout, so a request that gets no reply fails
// soon instead of being sent again. The one address record on the fixture's responder answers the
// lookups, unless a test makes the responder silent or slow.
class RequestQueue : public LookupTest {
protected:
    void SetUp() override
    {
        LookupTest::SetUp();
        set_option("timeout:", "0.5");
        set_option("attempts:", "1");
        ns.add_record("www.example.com", ResponderRecord::a("192.0.2.1"));
    }
    qvdns_lookup *lookup(LookupLog *log)
    {
        return lookup_a("www.example.com", QVDNS_QUERY_NO_SEARCH, log);
    }
    // The set folds repeated ids together, so its size is the number of distinct transaction ids
    // the server saw.
    static std::set<uint16_t> ids(const ScriptedResponder &server)
    {
        std::set<uint16_t> seen;
        for (const ReceivedQuery &q : server.received())
            seen.insert(q.id);
        return seen;
    }
};

TEST_F(RequestQueue, ALookupBeyondTheLimitWaitsWithoutIdAndGoesOutWhenASlotFrees)
{
    set_option("max-inflight:", "1");
    LookupLog first, second;
    ASSERT_NE(lookup(&first), nullptr);
    qvdns_lookup *waiting = lookup(&second);
    ASSERT_NE(waiting, nullptr);
    ASSERT_EQ(base->inflight_count, 1);
    ASSERT_EQ(base->waiting_count, 1);
    // A request takes its id and its server only when it enters flight, so the waiting one must
    // still have neither.
    EXPECT_EQ(waiting->current_req->trans_id, TRANS_ID_NONE);
    EXPECT_EQ(waiting->current_req->ns, nullptr);

    EXPECT_TRUE(run_until_calls(second, 1));
    EXPECT_EQ(first.calls, std::vector<std::string>{"A 192.0.2.1"});
    EXPECT_EQ(second.calls, std::vector<std::string>{"A 192.0.2.1"});
    // Two distinct ids show that the second lookup got an id of its own on leaving the queue, and
    // not the "none" marker.
    EXPECT_EQ(ids(ns).size(), 2u);
    EXPECT_EQ(ids(ns).count(TRANS_ID_NONE), 0u);
}

TEST_F(RequestQueue, SuspendParksRequestsUntilServersAreBackAndResumed)
{
    ns.set_default({.silent = true});
    LookupLog a, b;
    ASSERT_NE(lookup(&a), nullptr);
    ASSERT_NE(lookup(&b), nullptr);
    // The suspend moves both requests from flight back to the waiting queue: in flight goes from 2
    // to 0, waiting from 0 to 2.
    ASSERT_EQ(qvdns_base_nameservers_reset_suspend(base), 0);
    EXPECT_EQ(base->inflight_count, 0);
    EXPECT_EQ(base->waiting_count, 2);
    EXPECT_EQ(base->req_waiting_head->trans_id, TRANS_ID_PARKED);

    ScriptedResponder next;
    next.add_record("www.example.com", ResponderRecord::a("192.0.2.2"));
    add_server(next);
    // Parked requests have no timer, and adding a server sends nothing.
    run_loop_for(loop, 600);
    // The 600 ms run outlasts the 0.5 s timeout. With one attempt, a request that still had its
    // timer would have failed by now.
    EXPECT_TRUE(a.calls.empty());
    EXPECT_EQ(next.query_count(), 0u);

    ASSERT_EQ(qvdns_base_requests_resume(base), 0);
    EXPECT_TRUE(run_until_calls(a, 1));
    EXPECT_TRUE(run_until_calls(b, 1));
    EXPECT_EQ(a.calls, std::vector<std::string>{"A 192.0.2.2"});
    EXPECT_EQ(b.calls, std::vector<std::string>{"A 192.0.2.2"});
    EXPECT_EQ(next.query_count(), 2u);
}

// Replies are found by id in the buckets; rebuilding them under requests
// in flight must move every request to its new bucket.
TEST_F(RequestQueue, ChangingTheLimitKeepsRequestsInFlightFindable)
{
    // The delay holds all twelve requests in flight while the limit changes below.
    ns.set_default({.delay_ms = 30});
    std::vector<LookupLog> logs(12);
    for (LookupLog &log : logs)
        ASSERT_NE(lookup(&log), nullptr);
    ASSERT_EQ(base->inflight_count, 12);
    set_option("max-inflight:", "2");
    // A limit of 2 needs one bucket, so all twelve requests now share it. The ten above the new
    // limit stay in flight and still get their answers.
    EXPECT_EQ(base->inflight_bucket_count, 1);
    for (LookupLog &log : logs) {
        EXPECT_TRUE(run_until_calls(log, 1));
        EXPECT_EQ(log.calls, std::vector<std::string>{"A 192.0.2.1"});
    }
}

TEST_F(RequestQueue, NewRequestsAlternateBetweenServersUpOrDown)
{
    ScriptedResponder other;
    add_server(other);
    const nameserver *first = base->server_ring;
    const nameserver *second = first->next;
    // The good-server count and the up flags are changed together, since both describe the same
    // state. The first pass has both servers up, the second both down.
    for (int down : {0, 2}) {
        base->global_good_nameservers = 2 - down;
        base->server_ring->up = base->server_ring->next->up = down ? 0 : 1;
        std::vector<const nameserver *> picked;
        for (int i = 0; i < 4; i++)
            picked.push_back(nameserver_pick(base));
        EXPECT_EQ(picked[0], picked[2]) << down << " down";
        EXPECT_EQ(picked[1], picked[3]) << down << " down";
        EXPECT_NE(picked[0], picked[1]) << down << " down";
        // Either server may come first, so only the alternation is fixed.
        EXPECT_TRUE((picked[0] == first && picked[1] == second) ||
                    (picked[0] == second && picked[1] == first));
    }
    base->global_good_nameservers = 2;
    base->server_ring->up = base->server_ring->next->up = 1;
}

}  // namespace
}  // namespace qvtest
