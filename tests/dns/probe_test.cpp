// Probes of a server that is down: what their answers decide, whose
// answer counts, and probes still outstanding when servers or the base go
// away.
#include "health_fixture.h"
#include "support/counting_mm.h"

namespace qvtest {
namespace {

using Probe = HealthFixture;

struct AnswerCase {
    const char *what;
    ResponderAction action;
    bool brings_up;
};

TEST_F(Probe, ItsOwnServersAnswerDecides)
{
    const AnswerCase cases[] = {
        {"name error", {}, true},
        {"empty answer", {.rcode = 0, .records = std::vector<ResponderRecord>{}}, true},
        {"address", {.records = std::vector<ResponderRecord>{ResponderRecord::a("192.0.2.9")}}, true},
        {"server failure", {.rcode = 2}, false},
        {"not implemented", {.rcode = 4}, false},
        {"refused", {.rcode = 5}, false},
        {"silence", {.silent = true}, false},
    };
    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.what);
        make_base(0, {{"timeout:", "0.05"}});
        ScriptedResponder r;
        nameserver *ns = add(r);
        fail(ns);
        r.set_default(c.action);
        fire_probe(ns);
        ASSERT_TRUE(run_loop_until(loop, [&] { return ns->up || armed_probe_delay(ns) > 0; }));
        EXPECT_GE(r.count_for("www.google.com"), 1u);
        EXPECT_EQ(ns->up, c.brings_up);
        EXPECT_EQ(log.count(back_up_line(r)), c.brings_up ? 1 : 0);
        if (c.brings_up) {
            run_loop_for(loop, 20);
            EXPECT_EQ(armed_probe_delay(ns), -1);
            EXPECT_EQ(ns->probe_failures, 0);
        } else {
            EXPECT_NEAR(armed_probe_delay(ns), 30, 0.5);
            EXPECT_EQ(ns->probe_failures, 2);
        }
        EXPECT_EQ(ns->probe_lookup, nullptr);
        qvdns_base_destroy(base, 0);
        base = nullptr;
        log.lines.clear();
    }
}

TEST_F(Probe, AnswerToAnotherRequestBringsTheServerUpAndCancelsTheProbe)
{
    make_base(0, {{"timeout:", "5"}});
    ScriptedResponder r;
    r.on_name("www.google.com", {.silent = true});
    r.add_record("www.corvane.test", ResponderRecord::a("192.0.2.1"));
    nameserver *ns = add(r);
    fail(ns);
    fire_probe(ns);
    ASSERT_NE(ns->probe_lookup, nullptr);

    // With no server up, requests still go to the down one; its answer
    // brings it up and cancels the probe, whose cancelled result then
    // changes nothing.
    LookupOutcome *out = lookup("www.corvane.test");
    ASSERT_TRUE(finish(out));
    EXPECT_EQ(out->result, QVDNS_E_OK);
    EXPECT_EQ(ns->up, 1);
    EXPECT_EQ(ns->probe_lookup, nullptr);
    run_loop_for(loop, 20);
    EXPECT_EQ(ns->up, 1);
    EXPECT_EQ(armed_probe_delay(ns), -1);
    EXPECT_EQ(log.count(back_up_line(r)), 1);
    EXPECT_EQ(base->inflight_count, 0);
}

TEST_F(Probe, AnswerFromAnotherServerLeavesTheProbedOneDown)
{
    make_base(0, {{"timeout:", "0.05"}});
    ScriptedResponder dead, other;
    dead.set_default({.silent = true});
    other.add_record("www.google.com", ResponderRecord::a("192.0.2.80"));
    nameserver *a = add(dead);
    nameserver *b = add(other);
    fail(a);

    // The probe times out at its server and is retransmitted to the other
    // one, whose address answer says nothing about the probed server.
    fire_probe(a);
    ASSERT_TRUE(run_loop_until(loop, [&] { return armed_probe_delay(a) > 0; }));
    EXPECT_EQ(dead.count_for("www.google.com"), 1u);
    EXPECT_EQ(other.count_for("www.google.com"), 1u);
    EXPECT_EQ(a->up, 0);
    EXPECT_EQ(b->up, 1);
    EXPECT_EQ(log.count(back_up_line(dead)), 0);
    EXPECT_NEAR(armed_probe_delay(a), 30, 0.5);
    EXPECT_EQ(base->global_good_nameservers, 1);
}

TEST_F(Probe, DestroyingTheBaseWithAProbeOutstandingTouchesNoServer)
{
    for (int fail_requests : {1, 0}) {
        SCOPED_TRACE(fail_requests);
        make_base(0, {{"timeout:", "5"}});
        ScriptedResponder dead;
        dead.set_default({.silent = true});
        nameserver *ns = add(dead);
        fail(ns);
        fire_probe(ns);
        ASSERT_TRUE(run_loop_until(loop, [&] { return dead.query_count() == 1; }));
        ASSERT_NE(ns->probe_lookup, nullptr);
        qvdns_base_destroy(base, fail_requests);
        base = nullptr;
        // The shut-down result of the probe runs from the loop, after its
        // server and base are gone.
        run_loop_for(loop, 20);
        EXPECT_EQ(log.count("is back up"), 0);
    }
}

TEST_F(Probe, ResetSuspendCancelsProbesBeforeAnyServerIsFreed)
{
    make_base(0, {{"timeout:", "5"}, {"max-inflight:", "1"}});
    ScriptedResponder dead, other;
    dead.set_default({.silent = true});
    other.set_default({.silent = true});
    nameserver *a = add(dead);
    add(other);
    fail(a);
    fire_probe(a);
    ASSERT_TRUE(run_loop_until(loop, [&] { return dead.query_count() == 1; }));
    // The probe holds the only in-flight slot, so this lookup waits; when
    // cancelling the probe frees the slot, no server may take it.
    LookupOutcome *waiting = lookup("www.corvane.test");
    EXPECT_EQ(base->waiting_count, 1);

    EXPECT_EQ(qvdns_base_nameservers_reset_suspend(base), 0);
    EXPECT_EQ(base->server_ring, nullptr);
    EXPECT_EQ(base->inflight_count, 0);
    EXPECT_EQ(base->waiting_count, 1);
    run_loop_for(loop, 20);
    EXPECT_EQ(waiting->calls, 0);
    EXPECT_EQ(other.query_count(), 0u);

    ScriptedResponder fresh;
    fresh.add_record("www.corvane.test", ResponderRecord::a("192.0.2.1"));
    add(fresh);
    EXPECT_EQ(qvdns_base_requests_resume(base), 0);
    ASSERT_TRUE(finish(waiting));
    EXPECT_EQ(waiting->result, QVDNS_E_OK);
}

TEST_F(Probe, IdleSuspendRearmsADownServersProbeOnceRequestsAreInFlight)
{
    make_base(QVDNS_BASE_IDLE_SUSPEND, {{"timeout:", "5"}});
    ScriptedResponder dead, good;
    dead.set_default({.silent = true});
    good.add_record("www.corvane.test", ResponderRecord::a("192.0.2.1"));
    nameserver *a = add(dead);
    add(good);

    // A request sent to the server before it went down is its last one in
    // flight: finishing it idles the server and deletes its probe timer.
    qvdns_lookup *handle = nullptr;
    LookupOutcome *stuck = lookup("www.corvane.test", &handle);
    ASSERT_TRUE(run_loop_until(loop, [&] { return dead.query_count() == 1; }));
    fail(a);
    EXPECT_NEAR(armed_probe_delay(a), 10, 0.5);
    qvdns_cancel_request(base, handle);
    ASSERT_TRUE(finish(stuck));
    EXPECT_EQ(stuck->result, QVDNS_E_CANCELED);
    EXPECT_EQ(armed_probe_delay(a), -1);

    // Requests in flight again: the down server is probed again.
    LookupOutcome *next = lookup("www.corvane.test");
    EXPECT_NEAR(armed_probe_delay(a), 10, 0.5);
    ASSERT_TRUE(finish(next));
    EXPECT_EQ(next->result, QVDNS_E_OK);
}

// A probe that cannot be sent leaves the server as it was; one that was
// sent always reports, so the server is probed again: no lost result, no
// probe left behind for a later recovery to cancel, nothing leaked.
TEST_F(Probe, EveryFailedAllocationLeavesTheServerProbedAgainOrUntouched)
{
    ScriptedResponder dead;
    dead.set_default({.silent = true});
    auto probe_once = [&] {
        base = qvdns_base_new(loop, 0);
        if (!base)
            return;
        nameserver *ns = nullptr;
        if (qvdns_base_set_option(base, "timeout:", "0.05") == 0 &&
            qvdns_base_set_option(base, "attempts:", "1") == 0 &&
            qvdns_base_nameserver_add_text(base, dead.address_text().c_str()) == 0)
            ns = nameserver_of(base, dead);
        if (ns) {
            fail(ns);
            if (armed_probe_delay(ns) > 0) {
                const int sent = log.count("Sending probe to");
                event_del(&ns->probe_timer);
                event_active(&ns->probe_timer, QV_TIMEOUT, 1);
                event_base_loop(loop, QVLOOP_NONBLOCK);
                if (log.count("Sending probe to") > sent && ns->probe_lookup) {
                    EXPECT_TRUE(run_loop_until(loop, [&] { return !ns->probe_lookup; }, 2000));
                    EXPECT_NEAR(armed_probe_delay(ns), 30, 0.5) << "not probed again";
                }
                EXPECT_EQ(ns->up, 0);
            }
        }
        qvdns_base_destroy(base, 0);
        base = nullptr;
        run_loop_for(loop, 5);
    };
    // Once without failures, so that the loop's own tables have grown to
    // what the probe needs before blocks are counted.
    probe_once();
    const size_t failed = CountingMemory::sweep([&](CountingMemory &mm) {
        const size_t before = mm.live_blocks();
        probe_once();
        EXPECT_EQ(mm.live_blocks(), before);
    });
    EXPECT_GE(failed, 3u);
}

}  // namespace
}  // namespace qvtest
