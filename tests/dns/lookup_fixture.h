// The lookup tests' common ground: a base on a loop of its own with a
// scripted responder as its nameserver, and a log of every result call.
#ifndef CORVANE_TESTS_DNS_LOOKUP_FIXTURE_H_
#define CORVANE_TESTS_DNS_LOOKUP_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns-internal.h"
#include "scripted_responder.h"

namespace qvtest {

// Every result call of one lookup as text: "A 192.0.2.1,192.0.2.2",
// "AAAA 2001:db8::1", "CNAME www.example.com", "PTR www.example.com" or
// "error 3 ttl 300"; names in lower case. A call made while the lookup
// was still being started is marked, as that must never happen.
struct LookupLog {
    std::vector<std::string> calls;
    bool starting = false;
    int calls_while_starting = 0;
};

void lookup_log_record(int result, char type, int count, int ttl, void *addresses, void *arg);

class LookupTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // The base's flags; the fixture adds ns as the only nameserver.
    virtual int base_flags() const { return 0; }

    void set_option(const char *option, const char *value);
    // One transmission with a short timeout: a lookup left unanswered
    // ends soon with QVDNS_E_TIMEOUT.
    void fail_fast();
    void add_server(const ScriptedResponder &server);
    // Starts an A (AAAA, PTR) lookup logged into log, marking the start.
    qvdns_lookup *lookup_a(const char *name, int flags, LookupLog *log);
    qvdns_lookup *lookup_aaaa(const char *name, int flags, LookupLog *log);
    qvdns_lookup *reverse_v4(const char *address, LookupLog *log);
    qvdns_lookup *reverse_v6(const char *address, LookupLog *log);
    // Runs the loop until log holds n calls (bounded); then a little more,
    // so that a call too many would show.
    bool run_until_calls(const LookupLog &log, size_t n, int ms = 3000);
    // The names the responder was asked, lower case, in order.
    std::vector<std::string> asked(const ScriptedResponder &server) const;

    event_base *loop = nullptr;
    qvdns_base *base = nullptr;
    ScriptedResponder ns;
};

}  // namespace qvtest

#endif
