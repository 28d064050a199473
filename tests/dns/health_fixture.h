// A resolver base on its own loop with scripted nameservers, and plain
// views of a server's health: what the nameserver health tests share.
#ifndef CORVANE_TESTS_DNS_HEALTH_FIXTURE_H_
#define CORVANE_TESTS_DNS_HEALTH_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dns-internal.h"
#include "nameserver_health.h"
#include "scripted_responder.h"
#include "server_test_util.h"

namespace qvtest {

// What one lookup delivered to its callback.
struct LookupOutcome {
    int calls = 0;
    int result = -1;
    int type = 0;
    int count = 0;
};

class HealthFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A base with flags and options ("timeout:", "0.05", ...) in order.
    void make_base(int flags, const std::vector<std::pair<std::string, std::string>> &options);
    // Adds the responder as a nameserver and returns its record.
    nameserver *add(const ScriptedResponder &r);
    // Starts an A lookup without search; its outcome lives as long as the
    // fixture.
    LookupOutcome *lookup(const std::string &name, qvdns_lookup **handle = nullptr);
    // Runs the loop until the lookup called back (bounded).
    bool finish(const LookupOutcome *outcome, int ms = 3000);

    // Marks the server down as the transport would.
    void fail(nameserver *ns, const char *why = "request timed out.", int err = 0);
    // Seconds until the probe timer fires, or -1 when it is not armed.
    double armed_probe_delay(const nameserver *ns) const;
    // Makes the armed probe timer fire now, as if its delay had passed,
    // and runs it: the probe has been sent.
    void fire_probe(nameserver *ns);

    event_base *loop = nullptr;
    qvdns_base *base = nullptr;
    DnsLogCapture log;

private:
    std::vector<std::unique_ptr<LookupOutcome>> outcomes_;
};

// "Nameserver 127.0.0.1:port has failed: why" and its siblings.
std::string failed_line(const ScriptedResponder &r, const std::string &why);
std::string back_up_line(const ScriptedResponder &r);

}  // namespace qvtest

#endif
