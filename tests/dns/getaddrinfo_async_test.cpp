// The resolver's asynchronous getaddrinfo against a scripted responder:
// answers given before the call returns, the merge of the two families
// whichever finishes first, the skew timer, errors, canonical names,
// cancellation (also from inside callbacks) and running out of memory.
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "getaddrinfo_test_util.h"
#include "support/counting_mm.h"
#include "support/pthread_hooks.h"

namespace qvtest {
namespace {

using Options = std::vector<std::pair<const char *, const char *>>;

constexpr uint16_t QTYPE_A = 1;
constexpr uint16_t QTYPE_AAAA = 28;

const Strings V4 = {"192.0.2.1:80/tcp", "192.0.2.2:80/tcp"};
const Strings V6 = {"[2001:db8::1]:80/tcp"};

const ResponderAction ANSWER{};
// At 60 ms a late answer still arrives inside a skew of 0.5 or 3 seconds but would miss the 50 ms
// of SHORT_SKEW, so the tables below pair SHORT_SKEW with SILENT and not with this action.
const ResponderAction LATE{.delay_ms = 60};
const ResponderAction SILENT{.silent = true};
const ResponderAction NAME_ERROR{.rcode = 3};
const ResponderAction LATE_NAME_ERROR{.delay_ms = 60, .rcode = 3};
// The record list is set but empty, which differs from ANSWER, where the field is left alone and
// the records added to the responder are used.
const ResponderAction NO_RECORDS{.records = std::vector<ResponderRecord>{}};
const Options SHORT_SKEW = {{"getaddrinfo-allow-skew:", "0.05"}};

// The first list is taken by value, so joining V4 and V6 leaves the shared constants untouched.
Strings concat(Strings a, const Strings &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class GetaddrinfoAsync : public GaiFixture {
protected:
    void SetUp() override
    {
        GaiFixture::SetUp();
        ns.add_record("www.test", ResponderRecord::a("192.0.2.1"));
        ns.add_record("www.test", ResponderRecord::a("192.0.2.2"));
        ns.add_record("www.test", ResponderRecord::aaaa("2001:db8::1"));
    }

    // Each family's queries get their own action.
    void script_families(const ResponderAction &a, const ResponderAction &aaaa)
    {
        // Both actions are captured by copy because the handler goes on answering after this
        // function and its reference parameters are gone.
        ns.set_handler(
            [a, aaaa](const ReceivedQuery &q) { return q.qtype == QTYPE_AAAA ? aaaa : a; });
    }

    // Covers everything received since the fixture started, so a test that loops over cases has to
    // cut off the queries of earlier rounds. A type other than A or AAAA shows up as "?" and makes
    // the comparison fail instead of going unnoticed.
    Strings query_types()
    {
        Strings types;
        for (const ReceivedQuery &q : ns.received())
            types.push_back(q.qtype == QTYPE_A ? "A" : q.qtype == QTYPE_AAAA ? "AAAA" : "?");
        return types;
    }
};

// ---- Answers before the call returns ------------------------------------------

struct ImmediateCase {
    const char *what;
    const char *node;
    const char *service;
    int family;
    int socktype;
    int flags;
    int result;
    Strings entries;
};

// The printer.test, both.test and six.test rows depend on the hosts lines the test parses first. A
// socket type of 0 gives two entries per address, TCP before UDP. For both.test the IPv6 address
// leads because its line is parsed first, unlike DNS answers, which are merged with IPv4 first.
const ImmediateCase IMMEDIATE_CASES[] = {
    {"numeric IPv4 host", "127.0.0.1", "80", AF_UNSPEC, 0, 0, 0,
     {"127.0.0.1:80/tcp", "127.0.0.1:80/udp"}},
    {"numeric IPv6 host", "::1", "443", AF_UNSPEC, SOCK_STREAM, 0, 0, {"[::1]:443/tcp"}},
    {"no host", nullptr, "53", AF_INET, SOCK_DGRAM, 0, 0, {"127.0.0.1:53/udp"}},
    {"neither host nor service", nullptr, nullptr, AF_UNSPEC, 0, 0, EAI_NONAME, {}},
    {"family the library does not know", "127.0.0.1", "80", AF_UNIX, 0, 0, EAI_FAMILY, {}},
    {"service that is no number or known name", "127.0.0.1", "80x", AF_UNSPEC, 0, 0, EAI_NONAME,
     {}},
    {"AI_NUMERICHOST with a name skips the hosts entries", "printer.test", "80", AF_UNSPEC,
     SOCK_STREAM, AI_NUMERICHOST, EAI_NONAME, {}},
    {"AI_NUMERICHOST with an address", "192.0.2.1", "80", AF_UNSPEC, SOCK_STREAM, AI_NUMERICHOST,
     0, {"192.0.2.1:80/tcp"}},
    {"hosts entry with an IPv4 address only", "printer.test", "631", AF_UNSPEC, SOCK_STREAM, 0, 0,
     {"192.0.2.7:631/tcp"}},
    {"hosts names match ignoring case", "PRINTER.Test", "631", AF_UNSPEC, SOCK_STREAM, 0, 0,
     {"192.0.2.7:631/tcp"}},
    {"hosts entries of both families in file order", "both.test", "80", AF_UNSPEC, SOCK_STREAM, 0,
     0, {"[2001:db8::5]:80/tcp", "192.0.2.5:80/tcp"}},
    {"hosts entries of the other family are skipped", "both.test", "80", AF_INET, SOCK_STREAM, 0, 0,
     {"192.0.2.5:80/tcp"}},
    {"hosts entry without socket type gives TCP and UDP", "six.test", "80", AF_INET6, 0, 0, 0,
     {"[2001:db8::6]:80/tcp", "[2001:db8::6]:80/udp"}},
};

TEST_F(GetaddrinfoAsync, answers_that_need_no_lookup_come_before_the_call_returns)
{
    for (const char *line : {"192.0.2.7 printer.test", "2001:db8::5 both.test",
                             "192.0.2.5 both.test", "2001:db8::6 six.test"})
        ASSERT_EQ(qvdns_base_parse_hosts_line(base, line), 0);
    for (const ImmediateCase &c : IMMEDIATE_CASES) {
        SCOPED_TRACE(c.what);
        GaiOutcome out;
        // A null return means that there is no request left to cancel, because the callback has
        // already run. The same holds for errors: they too go through the callback.
        EXPECT_EQ(start(&out, c.node, c.service, c.family, c.socktype, c.flags), nullptr);
        EXPECT_EQ(out.calls, 1);
        // The call count alone would not tell a report made inside the call from one made later;
        // this flag does.
        EXPECT_TRUE(out.during_start);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.entries, c.entries);
    }
    // Gives a query sent by mistake time to reach the responder before the count is checked.
    run_loop_for(loop, 20);
    EXPECT_EQ(ns.query_count(), 0u);
}

TEST_F(GetaddrinfoAsync, without_any_base_fails_at_once_with_a_warning)
{
    // A null base makes the call fall back on the default base, so one left over from elsewhere
    // would turn this into a real lookup.
    ASSERT_EQ(qvdns_default_base_get(), nullptr);
    DnsLogLines log;
    GaiOutcome out;
    const addrinfo hints = make_hints(AF_UNSPEC);
    EXPECT_EQ(qvdns_getaddrinfo_async(nullptr, "www.test", "80", &hints, record_gai_outcome, &out),
              nullptr);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.result, EAI_FAIL);
    EXPECT_TRUE(log.contains(true, "Call to getaddrinfo_async with no qvdns_base configured."));
}

// The default base has no loop of its own: its lookups and the skew timer
// run on the event_init loop.
TEST_F(GetaddrinfoAsync, without_a_base_the_default_one_answers_on_the_event_init_loop)
{
    // The loop has to exist before the default base is set up by adding a nameserver, since that
    // base runs on it.
    event_base *global_loop = event_init();
    ASSERT_EQ(qvdns_nameserver_add_text(ns.address_text().c_str()), 0);
    qvdns_base *default_base = qvdns_default_base_get();
    ASSERT_NE(default_base, nullptr);
    ASSERT_EQ(qvdns_base_set_option(default_base, "getaddrinfo-allow-skew:", "0.05"), 0);
    // AAAA stays unanswered, so the IPv4 list by itself comes out when the 50 ms skew timer fires.
    // As global_loop is the loop being run here, that shows where the timer lives.
    script_families(ANSWER, SILENT);
    const addrinfo hints = make_hints(AF_UNSPEC);
    GaiOutcome out;
    EXPECT_NE(qvdns_getaddrinfo_async(nullptr, "www.test", "80", &hints, record_gai_outcome, &out),
              nullptr);
    EXPECT_TRUE(run_loop_until(global_loop, [&] { return out.calls > 0; }));
    // Another skew period passes so that a second report, if there were one, would be counted.
    run_loop_for(global_loop, 50);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.entries, V4);
    // The default base goes before the loop it has its events on.
    qvdns_default_base_shutdown(0);
    event_base_free(global_loop);
}

TEST_F(GetaddrinfoAsync, a_name_no_lookup_can_carry_fails_at_once)
{
    // A DNS name is limited to 255 octets and one label to 63, so a single label of 300 characters
    // cannot be put into a query. The failure is reported inside the call, as the null return
    // shows.
    const std::string too_long(300, 'x');
    GaiOutcome out;
    EXPECT_EQ(start(&out, too_long.c_str(), "80", AF_UNSPEC), nullptr);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.result, EAI_FAIL);
}

// ---- Families --------------------------------------------------------------------

struct FamilyHintCase {
    const char *what;
    int family;
    Strings queries;
    Strings entries;
};

const FamilyHintCase FAMILY_HINT_CASES[] = {
    {"AF_UNSPEC asks for both", AF_UNSPEC, {"A", "AAAA"}, concat(V4, V6)},
    {"AF_INET asks for A only", AF_INET, {"A"}, V4},
    {"AF_INET6 asks for AAAA only", AF_INET6, {"AAAA"}, V6},
};

TEST_F(GetaddrinfoAsync, the_family_of_the_hints_picks_the_lookups)
{
    for (const FamilyHintCase &c : FAMILY_HINT_CASES) {
        SCOPED_TRACE(c.what);
        // The responder's log keeps growing over the rounds; this count marks where the round's
        // own queries begin.
        const size_t before = ns.query_count();
        GaiOutcome out;
        ASSERT_NE(start(&out, "www.test", "80", c.family), nullptr);
        // A returned request has not reported yet. Its callback comes from the loop, which has not
        // run since the call.
        EXPECT_EQ(out.calls, 0);
        ASSERT_TRUE(wait_for(out));
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.entries, c.entries);
        Strings types = query_types();
        types.erase(types.begin(), types.begin() + static_cast<long>(before));
        // The two queries may arrive in either order. Sorting puts "A" before "AAAA", the order
        // the table uses.
        std::sort(types.begin(), types.end());
        EXPECT_EQ(types, c.queries);
    }
}

TEST_F(GetaddrinfoAsync, a_hosts_entry_of_the_other_family_leaves_the_name_to_dns)
{
    // With AF_UNSPEC this IPv4 entry would settle the name without a query. Asked for IPv6 it has
    // nothing to offer, and the lookup goes on to the nameserver, for AAAA alone.
    ASSERT_EQ(qvdns_base_parse_hosts_line(base, "192.0.2.7 printer.test"), 0);
    ns.add_record("printer.test", ResponderRecord::aaaa("2001:db8::7"));
    GaiOutcome out;
    ASSERT_NE(start(&out, "printer.test", "80", AF_INET6), nullptr);
    ASSERT_TRUE(wait_for(out));
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.entries, Strings{"[2001:db8::7]:80/tcp"});
    EXPECT_EQ(query_types(), Strings{"AAAA"});
}

struct FamilyOutcomeCase {
    const char *what;
    ResponderAction a;
    ResponderAction aaaa;
    Options options;
    int result;
    Strings entries;
};


// The last two rows differ in what ends the wait. With SHORT_SKEW the timer fires after 50 ms and
// reports the held name error, EAI_NONAME. With a 50 ms timeout and one attempt, the skew stays at
// 3 seconds, so the AAAA lookup finishes first by timing out, and the error of the family that
// finishes last is reported, EAI_FAIL.
const FamilyOutcomeCase FAMILY_OUTCOME_CASES[] = {
    {"both answer, A first", ANSWER, LATE, {}, 0, concat(V4, V6)},
    {"both answer, AAAA first", LATE, ANSWER, {}, 0, concat(V4, V6)},
    {"AAAA silent past the skew: the IPv4 list alone", ANSWER, SILENT, SHORT_SKEW, 0, V4},
    {"A silent past the skew: the IPv6 list alone", SILENT, ANSWER, SHORT_SKEW, 0, V6},
    {"A answers, AAAA fails later: the held list", ANSWER, LATE_NAME_ERROR, {}, 0, V4},
    {"A fails, AAAA answers later", NAME_ERROR, LATE, {}, 0, V6},
    {"name error on both", NAME_ERROR, NAME_ERROR, {}, EAI_NONAME, {}},
    {"no records on both", NO_RECORDS, NO_RECORDS, {}, EAI_FAIL, {}},
    {"name error held when the skew timer fires first", NAME_ERROR, SILENT, SHORT_SKEW, EAI_NONAME,
     {}},
    {"name error, then a timeout that finishes last", NAME_ERROR, SILENT,
     {{"timeout:", "0.05"}, {"attempts:", "1"}}, EAI_FAIL, {}},
};

TEST_F(GetaddrinfoAsync, the_two_families_merge_into_one_report_ipv4_first)
{
    for (const FamilyOutcomeCase &c : FAMILY_OUTCOME_CASES) {
        SCOPED_TRACE(c.what);
        // Options stay on the base between rounds, so the defaults are put back before a row's own
        // options override them. Without this, the rows after a SHORT_SKEW row would keep its 50
        // ms skew.
        set_options({{"getaddrinfo-allow-skew:", "3"}, {"timeout:", "5"}, {"attempts:", "3"}});
        set_options(c.options);
        script_families(c.a, c.aaaa);
        GaiOutcome out;
        ASSERT_NE(start(&out, "www.test", "80", AF_UNSPEC), nullptr);
        // The limit of 2 seconds lies below the default skew of 3, so in rows that do not shorten
        // the skew a report in time cannot be the timer's work.
        ASSERT_TRUE(wait_for(out, 2000));
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.entries, c.entries);
    }
}

// ---- Canonical names -------------------------------------------------------------

struct CanonCase {
    const char *what;
    const char *node;
    int flags;
    const char *canon_name;
};

// In the last row the bare name "alias" has no dot, so alias.corp.test is tried first and has no
// records. The plain name is then a later candidate: its CNAME still leads to the address, but the
// target is not kept as canonical name.
const CanonCase CANON_CASES[] = {
    {"AI_CANONNAME takes the CNAME target", "alias.test", AI_CANONNAME, "real.test"},
    {"without AI_CANONNAME no name is attached", "alias.test", 0, ""},
    {"a CNAME of a later search candidate is not recorded", "alias", AI_CANONNAME, ""},
};

TEST_F(GetaddrinfoAsync, the_first_entry_carries_the_first_cname_target)
{
    ns.add_record("alias.test", ResponderRecord::cname("real.test"));
    ns.add_record("alias", ResponderRecord::cname("real.test"));
    ns.add_record("real.test", ResponderRecord::a("192.0.2.9"));
    // The search domain gives "alias" a candidate that fails before the plain name is asked.
    qvdns_base_search_domain_add(base, "corp.test");
    for (const CanonCase &c : CANON_CASES) {
        SCOPED_TRACE(c.what);
        GaiOutcome out;
        ASSERT_NE(start(&out, c.node, "80", AF_UNSPEC, SOCK_STREAM, c.flags), nullptr);
        ASSERT_TRUE(wait_for(out));
        EXPECT_EQ(out.result, 0);
        // The address is the same in all rows, since it belongs to real.test and is reached
        // through the CNAME; the rows differ in the canonical name alone.
        EXPECT_EQ(out.entries, Strings{"192.0.2.9:80/tcp"});
        EXPECT_EQ(out.canon_name, c.canon_name);
    }
}

// ---- Cancellation ----------------------------------------------------------------

TEST_F(GetaddrinfoAsync, a_cancelled_request_reports_once_from_the_loop)
{
    struct Case {
        const char *what;
        ResponderAction a;
        bool wait_for_a;  // cancel once the A family is held
        int cancels;
    };
    const Case cases[] = {
        {"both families pending", SILENT, false, 1},
        {"IPv4 list held, skew timer running", ANSWER, true, 1},
        {"cancelled twice", SILENT, false, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // AAAA is silent in all cases, which keeps the request pending until it is cancelled.
        script_families(c.a, SILENT);
        GaiOutcome out;
        gai_async_request *req = start(&out, "www.test", "80", AF_UNSPEC);
        ASSERT_NE(req, nullptr);
        if (c.wait_for_a) {
            // A held result means that the A answer has been processed and the request now waits
            // for AAAA, so the cancel meets a finished list that must be dropped, not reported.
            ASSERT_TRUE(run_loop_until(loop, [&] { return req->held_result != nullptr; }));
        }
        // The request outlives the first cancel, because its report is still to come from the
        // loop. That is why the same pointer may be passed a second time here, before the loop
        // runs.
        for (int i = 0; i < c.cancels; i++)
            qvdns_getaddrinfo_async_cancel(req);
        EXPECT_EQ(out.calls, 0);
        ASSERT_TRUE(wait_for(out));
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.result, QVUTIL_EAI_CANCELED);
        EXPECT_TRUE(out.entries.empty());
    }
}

// Reports that cancel a request from inside a callback: their own (which
// must change nothing) or another one still pending.
struct CancellingOutcome {
    GaiOutcome out;
    gai_async_request *self = nullptr;
    gai_async_request *other = nullptr;
};

void cancel_cb(int result, addrinfo *res, void *arg)
{
    auto *c = static_cast<CancellingOutcome *>(arg);
    // Records before cancelling, so a report made from within the cancel would appear as a second
    // call.
    record_gai_outcome(result, res, &c->out);
    if (c->self)
        qvdns_getaddrinfo_async_cancel(c->self);
    if (c->other)
        qvdns_getaddrinfo_async_cancel(c->other);
}

TEST_F(GetaddrinfoAsync, cancelling_from_inside_a_callback_reports_once)
{
    struct Case {
        const char *what;
        ResponderAction aaaa;
        Options options;
        int result;
    };
    const Case cases[] = {
        {"reported by the last family", LATE, {}, 0},
        {"reported by the skew timer", SILENT, SHORT_SKEW, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        set_options({{"getaddrinfo-allow-skew:", "3"}});
        set_options(c.options);
        // The handler gets its own copy, as it stays installed after this round. SILENT and ANSWER
        // have static storage and need no capture.
        const ResponderAction aaaa = c.aaaa;
        ns.set_handler([aaaa](const ReceivedQuery &q) {
            // DNS names are compared without regard to case, so the match holds whatever case the
            // query carries.
            if (strcasecmp(q.qname.c_str(), "never.test") == 0)
                return SILENT;
            return q.qtype == QTYPE_AAAA ? aaaa : ANSWER;
        });
        const addrinfo hints = make_hints(AF_UNSPEC);
        CancellingOutcome first, second;
        // The pointer is stored after the call returns, yet in time for cancel_cb: a request that
        // is returned non-null reports from the loop, which runs further down.
        first.self = qvdns_getaddrinfo_async(base, "www.test", "80", &hints, cancel_cb, &first);
        ASSERT_NE(first.self, nullptr);
        second.self = qvdns_getaddrinfo_async(base, "never.test", "80", &hints, cancel_cb, &second);
        ASSERT_NE(second.self, nullptr);
        // The second request gets no answer at all, so its end comes from the first one's
        // callback. It then cancels itself as well, from inside the callback that reports the
        // cancellation.
        first.other = second.self;
        ASSERT_TRUE(wait_for(first.out, 2000));
        ASSERT_TRUE(wait_for(second.out, 2000));
        EXPECT_EQ(first.out.calls, 1);
        EXPECT_EQ(first.out.result, c.result);
        EXPECT_EQ(second.out.calls, 1);
        EXPECT_EQ(second.out.result, QVUTIL_EAI_CANCELED);
    }
}

// The shutdown results arrive from the loop after the base is gone.
TEST_F(GetaddrinfoAsync, a_base_destroyed_under_a_pending_request_reports_once)
{
    struct Case {
        const char *what;
        ResponderAction a;
        int result;
        Strings entries;
    };
    const Case cases[] = {
        {"both families pending", SILENT, EAI_FAIL, {}},
        {"IPv4 list held", ANSWER, 0, V4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The previous round destroyed the base. The new one starts without nameservers, so the
        // responder has to be added again.
        if (!base) {
            base = qvdns_base_new(loop, 0);
            ASSERT_EQ(qvdns_base_nameserver_add_text(base, ns.address_text().c_str()), 0);
        }
        script_families(c.a, SILENT);
        const size_t before = ns.query_count();
        GaiOutcome out;
        gai_async_request *req = start(&out, "www.test", "80", AF_UNSPEC);
        ASSERT_NE(req, nullptr);
        // Waits until the A and AAAA queries have both reached the responder, so that the base is
        // destroyed with lookups really under way.
        ASSERT_TRUE(run_loop_until(loop, [&] { return ns.query_count() >= before + 2; }));
        // A list is held only where A gets an answer; in the silent case this wait could not
        // succeed.
        if (!c.a.silent) {
            ASSERT_TRUE(run_loop_until(loop, [&] { return req->held_result != nullptr; }));
        }
        // The 1 asks for pending requests to be failed. A list already held wins over the failure
        // of the other family, so the second case still reports success with V4.
        qvdns_base_destroy(base, 1);
        // Cleared so that nothing uses the destroyed base again, and so that the next round knows
        // to make a new one.
        base = nullptr;
        EXPECT_EQ(out.calls, 0);
        ASSERT_TRUE(wait_for(out));
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.entries, c.entries);
    }
}

// Destroyed without failing requests, the base takes its pending requests
// along: a skew timer already running never fires into the freed base, and
// nothing reports.
TEST_F(GetaddrinfoAsync, a_base_destroyed_without_failing_requests_leaves_nothing_running)
{
    set_options(SHORT_SKEW);
    script_families(ANSWER, SILENT);
    const size_t before = ns.query_count();
    GaiOutcome out;
    gai_async_request *req = start(&out, "www.test", "80", AF_UNSPEC);
    ASSERT_NE(req, nullptr);
    ASSERT_TRUE(run_loop_until(loop, [&] { return ns.query_count() >= before + 2; }));
    // The held list shows that the 50 ms skew timer has been started, which is the state the
    // destroy has to clean up.
    ASSERT_TRUE(run_loop_until(loop, [&] { return req->held_result != nullptr; }));
    // With 0 the pending request is dropped along with the base, so req must not be used from here
    // on.
    qvdns_base_destroy(base, 0);
    base = nullptr;
    run_loop_for(loop, 150);  // three skew periods
    EXPECT_EQ(out.calls, 0);
}

// Under checking locks every worker that runs without the base's lock
// ends the process: the hosts walk, the family results, the skew timer
// and a cancel all take it.
class GetaddrinfoLocked : public GetaddrinfoAsync {
protected:
    void SetUp() override
    {
        // The hooks and the checks have to be in place before the base is created, because that is
        // when its lock is made.
        ASSERT_EQ(install_pthread_hooks(), 0);
        qvthread_enable_lock_debugging();
        GetaddrinfoAsync::SetUp();
        // On a base without a lock the checks would have nothing to look at, and the test would
        // pass without proving anything.
        ASSERT_NE(base->lock, nullptr);
    }
};

TEST_F(GetaddrinfoLocked, every_path_runs_under_the_checked_base_lock)
{
    ASSERT_EQ(qvdns_base_parse_hosts_line(base, "192.0.2.7 printer.test"), 0);
    GaiOutcome at_once;
    // The null return shows that this answer came from the walk of the hosts entries, made inside
    // the call.
    EXPECT_EQ(start(&at_once, "printer.test", "80", AF_UNSPEC), nullptr);
    EXPECT_EQ(at_once.entries, Strings{"192.0.2.7:80/tcp"});

    set_options(SHORT_SKEW);
    ns.add_record("skew.test", ResponderRecord::a("192.0.2.1"));
    ns.set_handler([](const ReceivedQuery &q) {
        const bool silent = strcasecmp(q.qname.c_str(), "never.test") == 0 ||
                            (strcasecmp(q.qname.c_str(), "skew.test") == 0 && q.qtype == QTYPE_AAAA);
        return silent ? SILENT : ANSWER;
    });
    GaiOutcome merged, skewed, cancelled;
    ASSERT_NE(start(&merged, "www.test", "80", AF_UNSPEC), nullptr);
    ASSERT_NE(start(&skewed, "skew.test", "80", AF_UNSPEC), nullptr);
    gai_async_request *req = start(&cancelled, "never.test", "80", AF_UNSPEC);
    ASSERT_NE(req, nullptr);
    qvdns_getaddrinfo_async_cancel(req);
    ASSERT_TRUE(run_loop_until(
        loop, [&] { return merged.calls && skewed.calls && cancelled.calls; }));
    EXPECT_EQ(merged.entries, concat(V4, V6));
    EXPECT_EQ(skewed.entries, Strings{"192.0.2.1:80/tcp"});
    EXPECT_EQ(cancelled.result, QVUTIL_EAI_CANCELED);
}

// ---- Memory ------------------------------------------------------------------------

TEST_F(GetaddrinfoAsync, immediate_answers_survive_every_failed_allocation)
{
    // Three addresses make the answer a list of several blocks, so an allocation can also fail
    // when part of the list is already built and has to be released again.
    for (const char *line :
         {"192.0.2.7 many.test", "192.0.2.8 many.test", "2001:db8::9 many.test"})
        ASSERT_EQ(qvdns_base_parse_hosts_line(base, line), 0);
    ns.add_record("many.test", ResponderRecord::a("192.0.2.7"));
    const char *const nodes[] = {"many.test", "127.0.0.1", nullptr};
    for (const char *node : nodes) {
        for (bool sticky : {false, true}) {
            SCOPED_TRACE(std::string(node ? node : "no host") + (sticky ? ", sticky" : ""));
            // The sweep repeats the body with the failure moved on each time. The body therefore
            // sets up its own outcome and has to accept both a failed and an undisturbed run.
            const size_t failed = CountingMemory::sweep(
                [&](CountingMemory &mm) {
                    GaiOutcome out;
                    gai_async_request *req = start(&out, node, "80", AF_UNSPEC, 0);
                    // A hosts lookup that failed leaves the name to the
                    // responder, which knows it too; a single failure is
                    // spent by then, and a sticky one fails the request
                    // before it starts. The loop keeps what it grew for
                    // the lookups, so only an answer given at once must
                    // leave nothing behind.
                    if (req)
                        ASSERT_TRUE(wait_for(out));
                    else
                        EXPECT_EQ(mm.live_blocks(), 0u);
                    EXPECT_EQ(out.calls, 1);
                    if (!mm.injected()) {
                        EXPECT_EQ(out.result, 0);
                    } else {
                        // Success is allowed even after a failure, since the name may still be
                        // answered through the responder.
                        EXPECT_TRUE(out.result == 0 || out.result == EAI_MEMORY ||
                                    out.result == EAI_FAIL)
                            << out.result;
                    }
                },
                sticky);
            // A sweep in which no allocation failed would pass all the checks above without
            // testing anything.
            EXPECT_GT(failed, 0u);
        }
    }
}

// Runs the loop without allocating, so that a sweep's failures land only
// in the resolver: a persistent timer added before the sweep breaks the
// loop every few milliseconds.
class QuietLoop {
public:
    explicit QuietLoop(event_base *loop) : loop_(loop)
    {
        // The event is a member set up with event_assign, so it needs no allocation of its own.
        // The loop keeps its address, which is why the class cannot be copied.
        event_assign(&tick_, loop, -1, QV_PERSIST, break_loop, loop);
        const timeval every = {0, 5000};
        event_add(&tick_, &every);
    }
    // The timer has to leave the loop before its memory goes with this object, so the loop must
    // outlive the QuietLoop.
    ~QuietLoop() { event_del(&tick_); }
    QuietLoop(const QuietLoop &) = delete;
    QuietLoop &operator=(const QuietLoop &) = delete;

    // Until done() holds or ms passed: whether done() held.
    bool run_until(const std::function<bool()> &done, int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The condition is checked before each pass, so one that already holds returns without
        // running the loop. The deadline is looked at between passes, which end about every 5 ms,
        // so the wait can run over by roughly that much.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            event_base_loop(loop_, 0);
        }
        return true;
    }

private:
    static void break_loop(qvutil_socket_t, short, void *loop)
    {
        event_base_loopbreak(static_cast<event_base *>(loop));
    }
    event_base *loop_;
    event tick_;
};

// Every allocation of a lookup through the nameserver failing in turn,
// once or from there on: the caller hears exactly once (with the full
// list when nothing failed) and nothing is left allocated.
TEST_F(GetaddrinfoAsync, lookups_survive_every_failed_allocation)
{
    // The times are chosen to nest: the AAAA answer after 60 ms beats the 100 ms timeout and the
    // 500 ms skew, so an undisturbed run gets the full list. Two attempts of 100 ms each stay well
    // inside the 3 second limit of lookup.
    set_options({{"timeout:", "0.1"}, {"attempts:", "2"}, {"getaddrinfo-allow-skew:", "0.5"}});
    script_families(ANSWER, LATE);
    QuietLoop quiet(loop);
    auto lookup = [&](GaiOutcome *out) {
        // A null return means that the request has already reported, so there is nothing to wait
        // for.
        if (start(out, "www.test", "80", AF_UNSPEC)) {
            EXPECT_TRUE(quiet.run_until([&] { return out->calls > 0; }, 3000));
        }
        // The condition stays false, so the loop runs the full 80 ms. That is longer than the 60
        // ms of LATE, so leftover work is finished before the caller counts live blocks.
        quiet.run_until([] { return false; }, 80);
    };
    // Whatever the loop grows on first use stays; grow it before counting.
    GaiOutcome warm_up;
    lookup(&warm_up);
    ASSERT_EQ(warm_up.result, 0);
    for (bool sticky : {false, true}) {
        SCOPED_TRACE(sticky ? "sticky" : "once");
        const size_t failed = CountingMemory::sweep(
            [&](CountingMemory &mm) {
                GaiOutcome out;
                lookup(&out);
                EXPECT_EQ(out.calls, 1);
                if (!mm.injected()) {
                    EXPECT_EQ(out.result, 0);
                    // The full list is demanded only of a run without a failure. A failed
                    // allocation can cost one family its answer and still leave a success with the
                    // other's entries.
                    EXPECT_EQ(out.entries, concat(V4, V6));
                } else if (out.result != 0) {
                    EXPECT_TRUE(out.result == EAI_MEMORY || out.result == EAI_FAIL)
                        << out.result;
                }
                EXPECT_EQ(mm.live_blocks(), 0u);
            },
            sticky);
        EXPECT_GT(failed, 0u);
    }
}

// Fails the first allocation of one size made while it is installed: the
// size of a library-made address entry picks out the list that one
// family's answer becomes, whatever the resolver allocates around it.
class FailEntryAllocation {
public:
    // The hooks are plain functions without an argument for the object, so the state is static.
    // Each construction resets it, and two instances must not exist at the same time.
    explicit FailEntryAllocation(size_t size)
    {
        target_ = size;
        failed_ = 0;
        event_set_memory_hooks(fail_once, realloc, free);
    }
    ~FailEntryAllocation() { event_set_memory_hooks(nullptr, nullptr, nullptr); }
    FailEntryAllocation(const FailEntryAllocation &) = delete;
    FailEntryAllocation &operator=(const FailEntryAllocation &) = delete;
    int failed() const { return failed_; }

private:
    static void *fail_once(size_t size)
    {
        // Only the first request of this size fails. Later ones succeed, so reporting the error
        // does not run into a second failure.
        if (size == target_ && failed_ == 0) {
            failed_++;
            return nullptr;
        }
        return malloc(size);
    }
    static size_t target_;
    static int failed_;
};
size_t FailEntryAllocation::target_;
int FailEntryAllocation::failed_;

// The list of one family's answer cannot be built: the caller hears
// EAI_MEMORY once, and nothing reaches it afterwards, whether the other
// family is still pending (and is cancelled), has its answer queued
// already (too late to cancel), or had finished first.
TEST_F(GetaddrinfoAsync, a_list_that_cannot_be_built_reports_eai_memory_once)
{
    ns.add_record("one.test", ResponderRecord::a("192.0.2.1"));
    ns.add_record("one.test", ResponderRecord::aaaa("2001:db8::1"));
    // An entry is one block holding the addrinfo and its socket address. On 64-bit Linux that is
    // 48 + 16 = 64 bytes for IPv4 and 48 + 28 = 76 for IPv6, so the size tells the families apart.
    const size_t v4_entry = sizeof(addrinfo) + sizeof(sockaddr_in);
    const size_t v6_entry = sizeof(addrinfo) + sizeof(sockaddr_in6);
    enum class Other { pending, queued, finished };
    struct Case {
        const char *what;
        Other other;
    };
    const Case cases[] = {
        {"the other family pending", Other::pending},
        {"the other family's answer queued in the same pass", Other::queued},
        {"the other family finished first", Other::finished},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // In the pending and finished cases AAAA comes 100 ms late. For pending, the A list fails
        // while AAAA is outstanding; for finished, A is the family that is done and the AAAA list
        // is the one that fails.
        script_families(ANSWER, c.other == Other::queued ? ANSWER : ResponderAction{.delay_ms = 100});
        GaiOutcome out;
        gai_async_request *req = start(&out, "one.test", "80", AF_UNSPEC);
        ASSERT_NE(req, nullptr);
        // Left empty until the request has reached the wanted state, so the failure cannot hit
        // anything earlier. It goes out of scope with the round, which takes the hooks out again.
        std::optional<FailEntryAllocation> fail;
        if (c.other == Other::finished) {
            // The IPv4 list must be complete and held before the hook goes in.
            ASSERT_TRUE(run_loop_until(loop, [&] { return req->held_result != nullptr; }));
            fail.emplace(v6_entry);
        } else {
            // Both queries went out with the call; both answers are read
            // in one pass when they are waiting before the loop runs.
            if (c.other == Other::queued)
                usleep(50 * 1000);
            fail.emplace(v4_entry);
        }
        ASSERT_TRUE(wait_for(out));
        // Runs past the 100 ms delay of the late AAAA answer, so a second report caused by it
        // would show in the call count.
        run_loop_for(loop, 150);
        // Confirms that the chosen size really was requested and refused; otherwise the error
        // below could have another cause.
        EXPECT_EQ(fail->failed(), 1);
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.result, EAI_MEMORY);
    }
}

}  // namespace
}  // namespace qvtest
