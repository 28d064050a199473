// A server that stops answering is marked down after its timeouts, is
// probed on the backoff schedule while requests go elsewhere, and comes
// back when a probe of its own is answered.
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

#include "health_fixture.h"

namespace qvtest {
namespace {

using HealthFailover = HealthFixture;

TEST_F(HealthFailover, SilentServerGoesDownOnItsFourthTimeoutAndComesBackByProbe)
{
    // A generous timeout while both answer, so that a late answer on a
    // busy machine does not look like a timeout.
    make_base(0, {{"timeout:", "1"}});
    ScriptedResponder silent, good;
    good.add_record("www.corvane.test", ResponderRecord::a("192.0.2.1"));
    silent.add_record("www.corvane.test", ResponderRecord::a("192.0.2.1"));
    nameserver *a = add(silent);
    add(good);

    // New requests alternate over the servers that are up.
    for (int i = 0; i < 4; i++)
        ASSERT_TRUE(finish(lookup("www.corvane.test")));
    EXPECT_EQ(silent.query_count(), 2u);
    EXPECT_EQ(good.query_count(), 2u);

    // Each request first sent to the silent server times out there and is
    // answered by the other; the fourth such timeout in a row marks it
    // down.
    silent.set_default({.silent = true});
    ASSERT_EQ(qvdns_base_set_option(base, "timeout:", "0.1"), 0);
    const size_t answered = silent.query_count();
    int lookups = 0;
    while (a->up && lookups < 12) {
        LookupOutcome *out = lookup("www.corvane.test");
        ASSERT_TRUE(finish(out));
        EXPECT_EQ(out->result, QVDNS_E_OK);
        lookups++;
    }
    ASSERT_EQ(a->up, 0);
    EXPECT_EQ(silent.query_count() - answered, 4u);
    EXPECT_GE(lookups, 4);
    EXPECT_EQ(log.count(failed_line(silent, "request timed out.")), 1);
    EXPECT_EQ(log.count("All nameservers have failed"), 0);
    EXPECT_NEAR(armed_probe_delay(a), 10, 0.5);

    // While it is down, requests go to the other server alone.
    for (int i = 0; i < 4; i++) {
        LookupOutcome *out = lookup("www.corvane.test");
        ASSERT_TRUE(finish(out));
        EXPECT_EQ(out->result, QVDNS_E_OK);
    }
    EXPECT_EQ(silent.query_count() - answered, 4u);

    // Probes the silent server does not answer lengthen the wait: 30 s,
    // then 90 s.
    for (double next : {30.0, 90.0}) {
        const size_t before = silent.query_count();
        fire_probe(a);
        ASSERT_TRUE(run_loop_until(loop, [&] { return armed_probe_delay(a) > 0; }));
        EXPECT_EQ(silent.query_count(), before + 1);
        EXPECT_EQ(silent.count_for("www.google.com"), before - answered - 3);
        EXPECT_NEAR(armed_probe_delay(a), next, 0.5);
        EXPECT_EQ(a->up, 0);
    }

    // Answering again, the next probe brings it back.
    silent.set_default({});
    fire_probe(a);
    ASSERT_TRUE(run_loop_until(loop, [&] { return a->up == 1; }));
    EXPECT_EQ(log.count(back_up_line(silent)), 1);
    EXPECT_EQ(base->global_good_nameservers, 2);
    EXPECT_EQ(a->probe_lookup, nullptr);
    run_loop_for(loop, 20);
    EXPECT_EQ(armed_probe_delay(a), -1);
    const size_t before = silent.query_count();
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(finish(lookup("www.corvane.test")));
    EXPECT_EQ(silent.query_count(), before + 1);
}

TEST_F(HealthFailover, LastServerDownLogsBothLinesAndRequestsStillRotate)
{
    make_base(0, {{"timeout:", "0.05"}, {"attempts:", "1"}});
    ScriptedResponder only;
    only.set_default({.silent = true});
    nameserver *ns = add(only);
    LookupOutcome *out = lookup("www.corvane.test");
    ASSERT_TRUE(finish(out));
    EXPECT_EQ(out->result, QVDNS_E_TIMEOUT);
    EXPECT_EQ(ns->up, 0);
    EXPECT_EQ(log.count(failed_line(only, "request timed out.")), 1);
    EXPECT_EQ(log.count("All nameservers have failed"), 1);

    // Requests still go to the down server, and its answer brings it up.
    ASSERT_EQ(qvdns_base_set_option(base, "attempts:", "3"), 0);
    only.set_default({});
    only.add_record("www.corvane.test", ResponderRecord::a("192.0.2.1"));
    out = lookup("www.corvane.test");
    ASSERT_TRUE(finish(out));
    EXPECT_EQ(out->result, QVDNS_E_OK);
    EXPECT_EQ(ns->up, 1);
    EXPECT_EQ(log.count(back_up_line(only)), 1);
}

struct UnsentCase {
    const char *what;
    bool second_server;
};

TEST_F(HealthFailover, NeverSentRequestsMoveToAServerThatIsUp)
{
    const UnsentCase cases[] = {{"another server is up", true}, {"it was the only server", false}};
    for (const UnsentCase &c : cases) {
        SCOPED_TRACE(c.what);
        make_base(0, {{"timeout:", "0.05"}});
        ScriptedResponder first, second;
        for (ScriptedResponder *r : {&first, &second})
            r->add_record("www.corvane.test", ResponderRecord::a("192.0.2.1"));
        nameserver *a = add(first);
        if (c.second_server)
            add(second);
        // The send would block: the request is in flight on the first
        // server but has never gone out when that server is marked down.
        fail_next_send(1, EAGAIN);
        LookupOutcome *out = lookup("www.corvane.test");
        ASSERT_EQ(a->send_blocked, 1);
        fail(a);
        ASSERT_TRUE(finish(out));
        EXPECT_EQ(out->result, QVDNS_E_OK);
        EXPECT_EQ(first.query_count(), c.second_server ? 0u : 1u);
        EXPECT_EQ(second.query_count(), c.second_server ? 1u : 0u);
        qvdns_base_destroy(base, 0);
        base = nullptr;
    }
}

// The inode of a socket tells a replacement from the old one even when
// the kernel hands out the same descriptor number again.
ino_t socket_inode(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

struct SendErrorCase {
    const char *what;
    int err;
    int flags;
    bool replaced;
};

TEST_F(HealthFailover, NotConnectedSendReplacesTheSocketAndRepliesAreStillRead)
{
    const SendErrorCase cases[] = {
        {"ENOTCONN", ENOTCONN, 0, true},
        {"ENOTCONN under idle suspend", ENOTCONN, QVDNS_BASE_IDLE_SUSPEND, true},
        {"ENETUNREACH", ENETUNREACH, 0, false},
    };
    for (const SendErrorCase &c : cases) {
        SCOPED_TRACE(c.what);
        make_base(c.flags, {{"timeout:", "0.05"}});
        ScriptedResponder r;
        r.add_record("www.corvane.test", ResponderRecord::a("192.0.2.1"));
        nameserver *ns = add(r);
        const ino_t before = socket_inode(ns->socket);
        fail_next_send(1, c.err);
        // Two requests, so that the server never again has a single one in
        // flight, which would add its read event anew under idle suspend.
        LookupOutcome *first = lookup("www.corvane.test");
        LookupOutcome *second = lookup("www.corvane.test");
        // The failed send is retried by the timeout on the server's socket
        // as it is then, and the answer brings the server back.
        ASSERT_TRUE(finish(first));
        ASSERT_TRUE(finish(second));
        EXPECT_EQ(first->result, QVDNS_E_OK);
        EXPECT_EQ(second->result, QVDNS_E_OK);
        EXPECT_EQ(ns->up, 1);
        EXPECT_EQ(log.count(failed_line(r, strerror(c.err))), 1);
        EXPECT_EQ(socket_inode(ns->socket) != before, c.replaced);
        qvdns_base_destroy(base, 0);
        base = nullptr;
        log.lines.clear();
    }
}

}  // namespace
}  // namespace qvtest
