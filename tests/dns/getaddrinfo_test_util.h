// Shared pieces of the asynchronous getaddrinfo tests: what a callback
// received, recorded as text, and a base that asks a scripted responder.
#ifndef CORVANE_TESTS_DNS_GETADDRINFO_TEST_UTIL_H_
#define CORVANE_TESTS_DNS_GETADDRINFO_TEST_UTIL_H_

#include <netdb.h>

#include <string>
#include <utility>
#include <vector>

#include "getaddrinfo-internal.h"
#include "resolver_test_util.h"
#include "scripted_responder.h"

namespace qvtest {

using Strings = std::vector<std::string>;

// Every report one request made, in order.
struct GaiOutcome {
    int calls = 0;
    int result = 1;  // no EAI_ code and not 0: nothing reported yet
    Strings entries;  // "address:port/tcp" per list entry
    std::string canon_name;  // of the first entry
    bool during_start = false;  // reported before the starting call returned
};

// "127.0.0.1:80/tcp", "[::1]:53/udp"
std::string addrinfo_text(const addrinfo *ai);

addrinfo make_hints(int family, int socktype = SOCK_STREAM, int flags = 0);

// A getaddrinfo callback recording into the GaiOutcome its argument is; it
// frees the list.
void record_gai_outcome(int result, addrinfo *res, void *arg);

// A resolver base asking one scripted responder, with the options given.
class GaiFixture : public ResolverFixture {
protected:
    void SetUp() override;
    void set_options(const std::vector<std::pair<const char *, const char *>> &options);

    // Starts a lookup whose report lands in out.
    gai_async_request *start(GaiOutcome *out, const char *node, const char *service, int family,
                             int socktype = SOCK_STREAM, int flags = 0);
    // Runs the loop until out has a report, then a little longer so that a
    // second report or a late family result would show.
    bool wait_for(const GaiOutcome &out, int ms = 3000);

    ScriptedResponder ns;
};

}  // namespace qvtest

#endif
