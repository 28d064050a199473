/*
 * Records what asynchronous getaddrinfo calls report, so that a test can compare it as plain text.
 * GaiFixture::start passes record_gai_outcome as the callback with the test's GaiOutcome as its
 * argument, and wait_for runs the loop until that outcome counts a call. The file-wide flag
 * starting links start to the callback, which copies it to tell an immediate answer from one the
 * loop delivered.
 */
#include "getaddrinfo_test_util.h"

#include "core/address-internal.h"

namespace qvtest {

namespace {

// Set while GaiFixture::start runs, to tell answers given at once.
bool starting = false;

}  // namespace

std::string addrinfo_text(const addrinfo *ai)
{
    char text[128];
    std::string s = qvutil_format_sockaddr_port_(ai->ai_addr, text, sizeof(text));
    // A protocol other than these two, such as 0, leaves the text without a suffix.
    if (ai->ai_protocol == IPPROTO_TCP)
        s += "/tcp";
    else if (ai->ai_protocol == IPPROTO_UDP)
        s += "/udp";
    return s;
}

addrinfo make_hints(int family, int socktype, int flags)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    hints.ai_flags = flags;
    return hints;
}

void GaiFixture::SetUp()
{
    ResolverFixture::SetUp();
    ASSERT_EQ(qvdns_base_nameserver_add_text(base, ns.address_text().c_str()), 0);
}

void GaiFixture::set_options(const std::vector<std::pair<const char *, const char *>> &options)
{
    for (const auto &[name, value] : options)
        ASSERT_EQ(qvdns_base_set_option(base, name, value), 0) << name;
}

void record_gai_outcome(int result, addrinfo *res, void *arg)
{
    auto *out = static_cast<GaiOutcome *>(arg);
    // calls adds up over reports while the other fields are overwritten, so a second report shows
    // as calls == 2 with the later result.
    out->calls++;
    out->result = result;
    out->during_start = starting;
    out->entries.clear();
    for (const addrinfo *ai = res; ai; ai = ai->ai_next)
        out->entries.push_back(addrinfo_text(ai));
    // The name is copied into a std::string before the list that owns it is freed.
    out->canon_name = res && res->ai_canonname ? res->ai_canonname : "";
    if (res)
        qvutil_freeaddrinfo(res);
}

gai_async_request *GaiFixture::start(GaiOutcome *out, const char *node, const char *service,
                                     int family, int socktype, int flags)
{
    const addrinfo hints = make_hints(family, socktype, flags);
    starting = true;
    gai_async_request *req =
        qvdns_getaddrinfo_async(base, node, service, &hints, record_gai_outcome, out);
    starting = false;
    return req;
}

bool GaiFixture::wait_for(const GaiOutcome &out, int ms)
{
    const bool reported = run_loop_until(loop, [&] { return out.calls > 0; }, ms);
    // These 80 ms run after a timeout too, but reported is already fixed: a report arriving now
    // raises calls and still returns false.
    run_loop_for(loop, 80);
    return reported;
}

}  // namespace qvtest
