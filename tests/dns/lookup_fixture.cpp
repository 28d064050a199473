#include "lookup_fixture.h"

#include <arpa/inet.h>

#include <cctype>

namespace qvtest {

namespace {

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string addresses_text(char type, int count, const void *addresses)
{
    const int family = type == DNS_IPv4_A ? AF_INET : AF_INET6;
    const size_t size = type == DNS_IPv4_A ? 4 : 16;
    std::string text = type == DNS_IPv4_A ? "A " : "AAAA ";
    char buf[INET6_ADDRSTRLEN];
    for (int i = 0; i < count; i++) {
        inet_ntop(family, static_cast<const uint8_t *>(addresses) + i * size, buf, sizeof(buf));
        text += (i ? "," : "") + std::string(buf);
    }
    return text;
}

qvdns_lookup *started(qvdns_lookup *lookup, LookupLog *log)
{
    log->starting = false;
    return lookup;
}

}  // namespace

void lookup_log_record(int result, char type, int count, int ttl, void *addresses, void *arg)
{
    auto *log = static_cast<LookupLog *>(arg);
    if (log->starting)
        log->calls_while_starting++;
    std::string text;
    if (result != QVDNS_E_OK)
        text = "error " + std::to_string(result) + " ttl " + std::to_string(ttl);
    else if (type == DNS_IPv4_A || type == DNS_IPv6_AAAA)
        text = addresses_text(type, count, addresses);
    else if (type == DNS_NAME_CNAME)
        text = "CNAME " + lower(static_cast<const char *>(addresses));
    else if (type == DNS_NAME_PTR)
        text = "PTR " + lower(*static_cast<char **>(addresses));
    else
        text = "type " + std::to_string(type);
    log->calls.push_back(text);
}

void LookupTest::SetUp()
{
    loop = event_base_new();
    ASSERT_NE(loop, nullptr);
    base = qvdns_base_new(loop, base_flags());
    ASSERT_NE(base, nullptr);
    add_server(ns);
}

void LookupTest::TearDown()
{
    if (base)
        qvdns_base_destroy(base, 0);
    // Results of a destroyed base still run from the loop.
    run_loop_for(loop, 5);
    event_base_free(loop);
}

void LookupTest::set_option(const char *option, const char *value)
{
    ASSERT_EQ(qvdns_base_set_option(base, option, value), 0) << option;
}

void LookupTest::fail_fast()
{
    set_option("timeout:", "0.05");
    set_option("attempts:", "1");
}

void LookupTest::add_server(const ScriptedResponder &server)
{
    ASSERT_EQ(qvdns_base_nameserver_add_text(base, server.address_text().c_str()), 0);
}

qvdns_lookup *LookupTest::lookup_a(const char *name, int flags, LookupLog *log)
{
    log->starting = true;
    return started(qvdns_base_lookup_ipv4(base, name, flags, lookup_log_record, log), log);
}

qvdns_lookup *LookupTest::lookup_aaaa(const char *name, int flags, LookupLog *log)
{
    log->starting = true;
    return started(qvdns_base_lookup_ipv6(base, name, flags, lookup_log_record, log), log);
}

qvdns_lookup *LookupTest::reverse_v4(const char *address, LookupLog *log)
{
    in_addr in;
    EXPECT_EQ(inet_pton(AF_INET, address, &in), 1);
    log->starting = true;
    return started(qvdns_base_resolve_reverse(base, &in, 0, lookup_log_record, log), log);
}

qvdns_lookup *LookupTest::reverse_v6(const char *address, LookupLog *log)
{
    in6_addr in;
    EXPECT_EQ(inet_pton(AF_INET6, address, &in), 1);
    log->starting = true;
    return started(qvdns_base_resolve_reverse_ipv6(base, &in, 0, lookup_log_record, log), log);
}

// The loop in slices of at most 5 ms, woken by a timer of its own: this
// allocates nothing, so it keeps working while a test fails allocations.
bool LookupTest::run_until_calls(const LookupLog &log, size_t n, int ms)
{
    event tick;
    event_assign(&tick, loop, -1, 0, [](qvutil_socket_t, short, void *) {}, nullptr);
    const timeval slice = {0, 5000};
    const int extra_slices = 4;
    int slices = ms / 5, after = extra_slices;
    while (slices-- > 0 && (log.calls.size() < n || after-- > 0)) {
        event_add(&tick, &slice);
        event_base_loop(loop, QVLOOP_ONCE);
    }
    event_del(&tick);
    return log.calls.size() >= n;
}

std::vector<std::string> LookupTest::asked(const ScriptedResponder &server) const
{
    std::vector<std::string> names;
    for (const ReceivedQuery &q : server.received())
        names.push_back(lower(q.qname));
    return names;
}

}  // namespace qvtest
