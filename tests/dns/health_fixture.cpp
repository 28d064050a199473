/*
 * Drives a resolver base against scripted nameservers and lets tests move server health along
 * without waiting out real probe delays. A test calls make_base first, then add for each
 * responder, then lookup and finish; the callback writes into a LookupOutcome that finish polls.
 * Probe timing is read from and forced on the nameserver's own probe_timer.
 */
#include "health_fixture.h"

#include <sys/time.h>

namespace qvtest {

namespace {

void record_outcome(int result, char type, int count, int, void *, void *arg)
{
    auto *out = static_cast<LookupOutcome *>(arg);
    out->calls++;
    out->result = result;
    out->type = type;
    out->count = count;
}

}  // namespace

void HealthFixture::SetUp()
{
    loop = event_base_new();
    ASSERT_NE(loop, nullptr);
}

void HealthFixture::TearDown()
{
    // A test that destroys its base itself must set base to null, or it would be destroyed twice
    // here. The base goes before the loop it was created on.
    if (base)
        qvdns_base_destroy(base, 0);
    event_base_free(loop);
}

void HealthFixture::make_base(int flags,
                              const std::vector<std::pair<std::string, std::string>> &options)
{
    base = qvdns_base_new(loop, flags);
    ASSERT_NE(base, nullptr);
    for (const auto &[name, value] : options)
        ASSERT_EQ(qvdns_base_set_option(base, name.c_str(), value.c_str()), 0) << name;
}

nameserver *HealthFixture::add(const ScriptedResponder &r)
{
    EXPECT_EQ(qvdns_base_nameserver_add_text(base, r.address_text().c_str()), 0);
    nameserver *ns = nameserver_of(base, r);
    EXPECT_NE(ns, nullptr) << "no nameserver for " << r.address_text();
    return ns;
}

LookupOutcome *HealthFixture::lookup(const std::string &name, qvdns_lookup **handle)
{
    // Each outcome has its own allocation because the callback keeps a raw pointer to it, which
    // must survive the vector growing with later lookups.
    outcomes_.push_back(std::make_unique<LookupOutcome>());
    LookupOutcome *out = outcomes_.back().get();
    qvdns_lookup *h =
        qvdns_base_lookup_ipv4(base, name.c_str(), QVDNS_QUERY_NO_SEARCH, record_outcome, out);
    EXPECT_NE(h, nullptr);
    if (handle)
        *handle = h;
    return out;
}

bool HealthFixture::finish(const LookupOutcome *outcome, int ms)
{
    return run_loop_until(loop, [&] { return outcome->calls > 0; }, ms);
}

void HealthFixture::fail(nameserver *ns, const char *why, int err)
{
    // nameserver_failed is called with the base lock held; callers of fail must not take it
    // themselves.
    qv::LockGuard guard(base->lock);
    nameserver_failed(ns, why, err);
}

double HealthFixture::armed_probe_delay(const nameserver *ns) const
{
    timeval deadline;
    if (!event_pending(&ns->probe_timer, QV_TIMEOUT, &deadline))
        return -1;
    timeval now;
    gettimeofday(&now, nullptr);
    // The microsecond part may be negative and still sums correctly: deadline 20.1 s and now 10.6
    // s give 10 - 0.5 = 9.5.
    return static_cast<double>(deadline.tv_sec - now.tv_sec) +
           static_cast<double>(deadline.tv_usec - now.tv_usec) / 1e6;
}

void HealthFixture::fire_probe(nameserver *ns)
{
    ASSERT_GT(armed_probe_delay(ns), 0) << "no probe armed";
    // The log keeps earlier probes, so the check below compares with this count and expects
    // exactly one more.
    const int sent = log.count("Sending probe to");
    event_del(&ns->probe_timer);
    // Queues the timer's callback at once, whatever was left of the deadline that event_del just
    // took off.
    event_active(&ns->probe_timer, QV_TIMEOUT, 1);
    // An active timer still reports its old deadline as pending: run it
    // now, so that what the tests see afterwards is the probe's doing.
    // The same run may already read a quick answer to it.
    event_base_loop(loop, QVLOOP_NONBLOCK);
    ASSERT_EQ(log.count("Sending probe to"), sent + 1) << "no probe sent";
}

std::string failed_line(const ScriptedResponder &r, const std::string &why)
{
    return "Nameserver " + r.address_text() + " has failed: " + why;
}

std::string back_up_line(const ScriptedResponder &r)
{
    return "Nameserver " + r.address_text() + " is back up";
}

}  // namespace qvtest
