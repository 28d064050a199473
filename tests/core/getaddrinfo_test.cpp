// The name-lookup front end: the numeric core, library-made and
// platform-made lists and their freeing, the platform-list repairs, the
// result texts and the asynchronous entry point.
#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "addrinfo-internal.h"
#include "address-internal.h"
#include "mm-internal.h"
#include "support/counting_mm.h"

using qvtest::CountingMemory;

namespace {

// Types without a name here are printed as numbers, so an unset type appears as "0" in a failure
// message.
std::string socktype_name(int t)
{
    switch (t) {
    case SOCK_STREAM: return "stream";
    case SOCK_DGRAM: return "dgram";
    case SOCK_RAW: return "raw";
    default: return std::to_string(t);
    }
}

// Protocol 0 has no name and prints as a number, which is why a raw socket entry reads "raw/0".
std::string protocol_name(int p)
{
    switch (p) {
    case IPPROTO_TCP: return "tcp";
    case IPPROTO_UDP: return "udp";
    default: return std::to_string(p);
    }
}

// One line per entry: "127.0.0.1:80 stream/tcp".
std::vector<std::string> describe(const addrinfo *ai)
{
    // The list order is kept, so comparing vectors also checks the order of the entries. A null
    // list gives an empty vector, which lets callers describe a failed lookup.
    std::vector<std::string> out;
    for (; ai; ai = ai->ai_next) {
        char buf[128];
        // The text leaves out an IPv6 scope index: "fe80::1%3" with port 65535 reads
        // "[fe80::1]:65535". The scope therefore needs a check of its own.
        qvutil_format_sockaddr_port_(ai->ai_addr, buf, sizeof(buf));
        out.push_back(std::string(buf) + " " + socktype_name(ai->ai_socktype) + "/" +
                      protocol_name(ai->ai_protocol));
    }
    return out;
}

// Value initialisation zeroes the length and the pointers as well, which getaddrinfo requires of
// the hint fields it does not use.
addrinfo make_hints(int family, int flags, int socktype = 0, int protocol = 0)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_flags = flags;
    hints.ai_socktype = socktype;
    hints.ai_protocol = protocol;
    return hints;
}

// The platform's own list for a numeric host, without the library.
addrinfo *platform_list(const char *host, int flags = AI_NUMERICHOST)
{
    addrinfo hints = make_hints(AF_UNSPEC, flags);
    addrinfo *ai = nullptr;
    // EXPECT is used because ASSERT can only return from a void function. The caller owns the
    // resulting list.
    EXPECT_EQ(getaddrinfo(host, nullptr, &hints, &ai), 0) << host;
    return ai;
}

// A null list has length 0.
size_t length(const addrinfo *ai)
{
    size_t n = 0;
    for (; ai; ai = ai->ai_next)
        ++n;
    return n;
}

// n may be at most the length of the list: n equal to the length yields null, and anything larger
// would step through a null pointer.
addrinfo *nth(addrinfo *ai, size_t n)
{
    while (n-- > 0)
        ai = ai->ai_next;
    return ai;
}

int port_of(const addrinfo *ai)
{
    // Every family other than AF_INET is read as IPv6, so only entries of these two families may
    // be passed in.
    if (ai->ai_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr)->sin6_port);
}

// One row feeds two tests: the list comparison uses the entries themselves, and the allocation
// sweep uses their number as the expected count of failures.
struct CoreCase {
    const char *host;
    const char *service;
    addrinfo hints;
    int result;
    std::vector<std::string> entries;
};

const std::vector<CoreCase> &list_building_cases()
{
    // Expected entries stand in list order: IPv4 before IPv6 and, for each address, stream before
    // datagram. With no host, AI_PASSIVE selects the wildcard addresses instead of loopback. A
    // fixed socket type or protocol cuts each address down to one entry.
    static const std::vector<CoreCase> cases = {
        {nullptr, "80", make_hints(AF_UNSPEC, 0), 0,
         {"127.0.0.1:80 stream/tcp", "127.0.0.1:80 dgram/udp", "[::1]:80 stream/tcp",
          "[::1]:80 dgram/udp"}},
        {nullptr, "80", make_hints(AF_UNSPEC, AI_PASSIVE), 0,
         {"0.0.0.0:80 stream/tcp", "0.0.0.0:80 dgram/udp", "[::]:80 stream/tcp",
          "[::]:80 dgram/udp"}},
        {nullptr, "443", make_hints(AF_INET, 0, SOCK_STREAM), 0, {"127.0.0.1:443 stream/tcp"}},
        {nullptr, "53", make_hints(AF_INET6, AI_PASSIVE, 0, IPPROTO_UDP), 0, {"[::]:53 dgram/udp"}},
        {"1.2.3.4", nullptr, make_hints(AF_UNSPEC, 0), 0,
         {"1.2.3.4:0 stream/tcp", "1.2.3.4:0 dgram/udp"}},
        {"::1", "0", make_hints(AF_UNSPEC, 0, SOCK_DGRAM), 0, {"[::1]:0 dgram/udp"}},
        {"fe80::1%3", "65535", make_hints(AF_INET6, AI_NUMERICSERV, SOCK_STREAM), 0,
         {"[fe80::1]:65535 stream/tcp"}},
        {"10.0.0.1", "8080", make_hints(AF_INET, AI_NUMERICHOST, SOCK_RAW, 0), 0,
         {"10.0.0.1:8080 raw/0"}},
    };
    return cases;
}

}  // namespace

TEST(GetaddrinfoCore, BuildsListsForNoHostAndNumericHosts)
{
    for (const auto &c : list_building_cases()) {
        // The call can write inferred values into the hints, so it gets a copy and the shared
        // table stays unchanged for the next test.
        addrinfo hints = c.hints;
        addrinfo *ai = nullptr;
        ASSERT_EQ(qvutil_getaddrinfo_common_(c.host, c.service, &hints, &ai, nullptr), c.result)
            << (c.host ? c.host : "(none)") << " " << c.service;
        EXPECT_EQ(describe(ai), c.entries) << (c.host ? c.host : "(none)");
        for (addrinfo *e = ai; e; e = e->ai_next) {
            // The mark has to be on each entry of a library-made list; lists that come from the
            // platform do not carry it.
            EXPECT_EQ(e->ai_flags, QVUTIL_AI_OWN_CHAIN);
            EXPECT_EQ(e->ai_canonname, nullptr);
        }
        qvutil_freeaddrinfo(ai);
    }
}

TEST(GetaddrinfoCore, ScopeIndexAndInferredProtocolReachTheCaller)
{
    addrinfo hints = make_hints(AF_UNSPEC, 0, SOCK_STREAM);
    addrinfo *ai = nullptr;
    ASSERT_EQ(qvutil_getaddrinfo_common_("fe80::1%3", "80", &hints, &ai, nullptr), 0);
    // The protocol inferred from SOCK_STREAM is written back into the caller's own hints, not just
    // into the entries.
    EXPECT_EQ(hints.ai_protocol, IPPROTO_TCP);
    EXPECT_EQ(reinterpret_cast<sockaddr_in6 *>(ai->ai_addr)->sin6_scope_id, 3u);
    EXPECT_EQ(ai->ai_addrlen, sizeof(sockaddr_in6));
    qvutil_freeaddrinfo(ai);
}

TEST(GetaddrinfoCore, RefusalsAndNamesThatNeedALookup)
{
    struct Case {
        const char *host;
        const char *service;
        addrinfo hints;
        int result;
    } cases[] = {
        {nullptr, nullptr, make_hints(AF_UNSPEC, 0), EAI_NONAME},
        {"1.2.3.4", "80", make_hints(AF_UNIX, 0), EAI_FAMILY},
        {"localhost", "80", make_hints(AF_UNSPEC, 0), QVUTIL_EAI_NEEDS_LOOKUP},
        {"localhost", "80", make_hints(AF_UNSPEC, AI_NUMERICHOST), EAI_NONAME},
        {"1.2.3.4", nullptr, make_hints(AF_INET6, 0), QVUTIL_EAI_NEEDS_LOOKUP},
        {"::1", nullptr, make_hints(AF_INET, AI_NUMERICHOST), EAI_NONAME},
        {"4294967297.2.3.4", nullptr, make_hints(AF_UNSPEC, AI_NUMERICHOST), EAI_NONAME},
        {"::1", "http", make_hints(AF_UNSPEC, AI_NUMERICSERV), EAI_NONAME},
        {"::1", "65536", make_hints(AF_UNSPEC, AI_NUMERICSERV), EAI_NONAME},
        {"::1", "", make_hints(AF_UNSPEC, AI_NUMERICSERV), EAI_NONAME},
        {"::1", "80x", make_hints(AF_UNSPEC, AI_NUMERICSERV), EAI_NONAME},
        {"::1", "-1", make_hints(AF_UNSPEC, AI_NUMERICSERV), EAI_NONAME},
        {"::1", "no-such-service-here", make_hints(AF_UNSPEC, 0), EAI_NONAME},
    };
    for (const auto &c : cases) {
        addrinfo hints = c.hints;
        addrinfo *ai = nullptr;
        // The start value is neither 0 nor 80, so the port check below cannot pass by accident.
        int port = -7;
        EXPECT_EQ(qvutil_getaddrinfo_common_(c.host, c.service, &hints, &ai, &port), c.result)
            << (c.host ? c.host : "(none)") << " " << (c.service ? c.service : "(none)");
        EXPECT_EQ(ai, nullptr);
        if (c.result == QVUTIL_EAI_NEEDS_LOOKUP) {
            // When a lookup is still needed, the parsed port is handed out for it: 80 for the
            // service "80", and 0 when no service was given.
            EXPECT_EQ(port, c.service ? 80 : 0);
        }
    }
}

TEST(GetaddrinfoCore, ServiceNameComesFromTheServicesDatabase)
{
    // The expected outcome depends on the machine: without an http entry in its services database,
    // the name must be refused instead of resolved.
    const servent *http = getservbyname("http", nullptr);
    addrinfo hints = make_hints(AF_UNSPEC, 0);
    addrinfo *ai = nullptr;
    int r = qvutil_getaddrinfo_common_("::1", "http", &hints, &ai, nullptr);
    if (!http) {
        EXPECT_EQ(r, EAI_NONAME);
        return;
    }
    ASSERT_EQ(r, 0);
    // s_port is an int holding a 16-bit value in network byte order, so it is narrowed before
    // ntohs swaps it.
    EXPECT_EQ(port_of(ai), ntohs(static_cast<uint16_t>(http->s_port)));
    qvutil_freeaddrinfo(ai);
}

TEST(GetaddrinfoCore, NumericServiceTexts)
{
    // Port 0 is a valid result, so failure needs a value outside the port range, here -1. 65535 is
    // the last number accepted, and trailing characters, a sign or an empty text all count as
    // failure.
    struct Case {
        const char *text;
        int port;
    } cases[] = {
        {"0", 0}, {"80", 80}, {"65535", 65535}, {"65536", -1}, {"", -1},
        {"80x", -1}, {"-1", -1}, {"http", -1}, {"99999999999999999999", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qvutil_parse_numeric_servname(c.text), c.port) << c.text;
}

TEST(GetaddrinfoCore, ProtocolInference)
{
    // Whichever of the two fields is 0 is filled in from the other. When both are set they stay as
    // given, even for the odd pair of datagram and TCP. Raw sockets and ICMP imply nothing, so
    // their zero remains.
    struct Case {
        int socktype, protocol, want_socktype, want_protocol;
    } cases[] = {
        {SOCK_STREAM, 0, SOCK_STREAM, IPPROTO_TCP}, {SOCK_DGRAM, 0, SOCK_DGRAM, IPPROTO_UDP},
        {SOCK_RAW, 0, SOCK_RAW, 0},                 {0, IPPROTO_TCP, SOCK_STREAM, IPPROTO_TCP},
        {0, IPPROTO_UDP, SOCK_DGRAM, IPPROTO_UDP},  {0, IPPROTO_SCTP, SOCK_STREAM, IPPROTO_SCTP},
        {0, IPPROTO_ICMP, 0, IPPROTO_ICMP},         {0, 0, 0, 0},
        {SOCK_DGRAM, IPPROTO_TCP, SOCK_DGRAM, IPPROTO_TCP},
    };
    for (const auto &c : cases) {
        addrinfo hints = make_hints(AF_UNSPEC, 0, c.socktype, c.protocol);
        qvutil_getaddrinfo_infer_protocols(&hints);
        EXPECT_EQ(hints.ai_socktype, c.want_socktype) << c.socktype << "/" << c.protocol;
        EXPECT_EQ(hints.ai_protocol, c.want_protocol) << c.socktype << "/" << c.protocol;
    }
}

TEST(GetaddrinfoCore, EveryAllocationFailureGivesEaiMemoryAndLeaksNothing)
{
    for (const auto &c : list_building_cases()) {
        // The body runs repeatedly, with and without an injected allocation failure, so it must
        // build fresh hints and a fresh list pointer each time and accept either outcome.
        size_t failed = CountingMemory::sweep([&](CountingMemory &mm) {
            addrinfo hints = c.hints;
            addrinfo *ai = nullptr;
            int r = qvutil_getaddrinfo_common_(c.host, c.service, &hints, &ai, nullptr);
            if (mm.injected()) {
                EXPECT_EQ(r, EAI_MEMORY);
                EXPECT_EQ(ai, nullptr);
            } else {
                EXPECT_EQ(r, 0);
                qvutil_freeaddrinfo(ai);
            }
            // This holds on both paths: a failed call must release the entries it had already
            // built, and a successful one is emptied by the free above.
            EXPECT_EQ(mm.live_blocks(), 0u);
        });
        // Each entry costs a single allocation that holds its address too, so the four-entry list
        // for a null host and port 80 can fail at four points.
        EXPECT_EQ(failed, c.entries.size()) << (c.host ? c.host : "(none)");
    }
}

TEST(AddrinfoLists, NewAddrinfoSweepAndAppend)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    auto *sa = reinterpret_cast<const sockaddr *>(&sin);
    addrinfo hints = make_hints(AF_UNSPEC, 0);
    // With neither socket type nor protocol in the hints, one address becomes a stream and a
    // datagram entry, hence length 2 and two possible allocation failures.
    size_t failed = CountingMemory::sweep([&](CountingMemory &mm) {
        addrinfo *ai = qvutil_new_addrinfo_(sa, sizeof(sin), &hints);
        EXPECT_EQ(ai == nullptr, mm.injected());
        if (ai) {
            EXPECT_EQ(length(ai), 2u);
            qvutil_freeaddrinfo(ai);
        }
        EXPECT_EQ(mm.live_blocks(), 0u);
    });
    EXPECT_EQ(failed, 2u);

    // a and b have two entries each. Appending to null just returns the second list; appending b
    // to a gives four entries with b at index 2. From then on b belongs to a, so one free releases
    // everything.
    addrinfo *a = qvutil_new_addrinfo_(sa, sizeof(sin), &hints);
    addrinfo *b = qvutil_new_addrinfo_(sa, sizeof(sin), &hints);
    EXPECT_EQ(qvutil_addrinfo_append_(nullptr, b), b);
    EXPECT_EQ(qvutil_addrinfo_append_(a, b), a);
    EXPECT_EQ(length(a), 4u);
    EXPECT_EQ(nth(a, 2), b);
    qvutil_freeaddrinfo(a);
}

// EXPECT_DEATH runs the call in a child process and matches the text against its error output, so
// the abort does not end the test run.
TEST(AddrinfoListsDeathTest, NewAddrinfoRequiresHints)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    EXPECT_DEATH(qvutil_new_addrinfo_(reinterpret_cast<sockaddr *>(&sin), sizeof(sin), nullptr),
                 "Assertion hints failed in qvutil_new_addrinfo_");
}

TEST(AddrinfoLists, FreeReleasesOwnChainsWithCanonicalNamesThroughTheHooks)
{
    // The counter has to exist before the first allocation, so that each block is both obtained
    // and released under its watch.
    CountingMemory mm;
    addrinfo hints = make_hints(AF_UNSPEC, 0);
    addrinfo *ai = nullptr;
    ASSERT_EQ(qvutil_getaddrinfo_common_(nullptr, "80", &hints, &ai, nullptr), 0);
    // The names are duplicated with the library's own allocator because freeing a marked chain
    // releases them through the same hooks.
    ai->ai_canonname = event_mm_strdup_("localhost");
    nth(ai, 3)->ai_canonname = event_mm_strdup_("ip6-localhost");
    // Four entries at one block each plus two names make six. The names sit on the first and the
    // last entry, so the free has to look at both ends of the chain.
    EXPECT_EQ(mm.live_blocks(), 6u);
    qvutil_freeaddrinfo(ai);
    EXPECT_EQ(mm.live_blocks(), 0u);
    // Freeing a null list is allowed and does nothing.
    qvutil_freeaddrinfo(nullptr);
}

TEST(AddrinfoLists, PlatformChainsGoBackToThePlatform)
{
    // Nothing from the memory hooks may end up in a platform list; the
    // sanitizer build checks that the platform really frees it all.
    CountingMemory mm;
    addrinfo hints = make_hints(AF_UNSPEC, AI_NUMERICHOST | AI_CANONNAME);
    addrinfo *ai = nullptr;
    // The host is numeric, but the request for a canonical name leads to a platform list, as the
    // absent mark below confirms.
    ASSERT_EQ(qvutil_getaddrinfo("127.0.0.1", "80", &hints, &ai), 0);
    ASSERT_NE(ai, nullptr);
    EXPECT_EQ(ai->ai_flags & QVUTIL_AI_OWN_CHAIN, 0);
    for (addrinfo *e = ai; e; e = e->ai_next)
        EXPECT_EQ(port_of(e), 80);
    qvutil_freeaddrinfo(ai);
    EXPECT_EQ(mm.allocations(), 0u);
}

TEST(PlatformListRepairs, NumericPortFixKeepsTheRestOfTheChain)
{
    // Two platform lists joined: glibc frees entry by entry, so the joined
    // chain is still one the platform can free.
    addrinfo *ai = qvutil_addrinfo_append_(platform_list("127.0.0.1"), platform_list("::1"));
    // The platform returns three entries per numeric address when the socket type is left open.
    // The second list therefore starts at index 3, and the indexes used below rely on that.
    ASSERT_EQ(length(ai), 6u);
    // Entries of another family must go; the first and a middle one here.
    ai->ai_family = AF_UNIX;
    nth(ai, 3)->ai_family = AF_UNIX;
    // The pointers are saved before the call because removing entries shifts the indexes.
    // Comparing them afterwards shows that the kept entries are the same objects in the same
    // order, not copies.
    addrinfo *survivors[] = {nth(ai, 1), nth(ai, 2), nth(ai, 4), nth(ai, 5)};

    // The list is passed by address because its first entry is among those removed, so the head
    // itself has to change.
    qvutil_apply_numeric_port_fix(8080, &ai);
    ASSERT_EQ(length(ai), 4u);
    for (size_t i = 0; i < 4; ++i) {
        addrinfo *e = nth(ai, i);
        EXPECT_EQ(e, survivors[i]);
        EXPECT_EQ(port_of(e), 8080);
    }
    qvutil_freeaddrinfo(ai);

    addrinfo *all_foreign = platform_list("127.0.0.1");
    for (addrinfo *e = all_foreign; e; e = e->ai_next)
        e->ai_family = AF_UNIX;
    qvutil_apply_numeric_port_fix(80, &all_foreign);
    // When no entry survives, the head becomes null and nothing is left to free.
    EXPECT_EQ(all_foreign, nullptr);
}

TEST(PlatformListRepairs, SocktypeFixSplicesCopiesThePlatformCanFree)
{
    CountingMemory mm;
    addrinfo *ai = platform_list("127.0.0.1", AI_NUMERICHOST | AI_CANONNAME);
    ASSERT_EQ(length(ai), 3u);
    ASSERT_NE(ai->ai_canonname, nullptr);
    // Pretend the platform left socket type and protocol out of two entries.
    for (addrinfo *e : {nth(ai, 0), nth(ai, 2)}) {
        // With both fields cleared, the entry no longer says what it is for, so the repair has to
        // turn it into a stream and a datagram entry.
        e->ai_socktype = 0;
        e->ai_protocol = 0;
    }
    // Here the datagram socket type stays, so only the protocol needs filling in and no copy is
    // made.
    nth(ai, 1)->ai_protocol = 0;

    ASSERT_EQ(qvutil_apply_socktype_protocol_fix(ai), 0);
    // Three entries become five: the first splits into stream and datagram, the second only gains
    // UDP, and the third, cleared of its original type, splits like the first.
    std::vector<std::string> want = {"127.0.0.1:0 stream/tcp", "127.0.0.1:0 dgram/udp",
                                     "127.0.0.1:0 dgram/udp", "127.0.0.1:0 stream/tcp",
                                     "127.0.0.1:0 dgram/udp"};
    EXPECT_EQ(describe(ai), want);
    // The canonical name stays on the original entry alone. Sharing the pointer with the copy
    // would have it freed twice.
    EXPECT_EQ(nth(ai, 1)->ai_canonname, nullptr);
    // The copy needs address storage of its own, since the platform frees the chain entry by
    // entry.
    EXPECT_NE(nth(ai, 1)->ai_addr, ai->ai_addr);
    qvutil_freeaddrinfo(ai);
    // The copies must not come from the memory hooks, because the platform's own free releases
    // them along with the rest of the chain.
    EXPECT_EQ(mm.allocations(), 0u);
}

TEST(Getaddrinfo, PassesNamesAndFlagsToThePlatformWithoutTheOwnMark)
{
    // The caller's hints carry the library's private mark on purpose; the lookup must still
    // succeed.
    addrinfo hints = make_hints(AF_INET, QVUTIL_AI_OWN_CHAIN, SOCK_STREAM);
    addrinfo *ai = nullptr;
    ASSERT_EQ(qvutil_getaddrinfo("localhost", "80", &hints, &ai), 0);
    ASSERT_NE(ai, nullptr);
    EXPECT_EQ(ai->ai_family, AF_INET);
    EXPECT_EQ(port_of(ai), 80);
    qvutil_freeaddrinfo(ai);

    ai = nullptr;
    // Null hints are accepted as long as a host or a service is given.
    ASSERT_EQ(qvutil_getaddrinfo(nullptr, "8080", nullptr, &ai), 0);
    ASSERT_NE(ai, nullptr);
    EXPECT_EQ(port_of(ai), 8080);
    qvutil_freeaddrinfo(ai);

    hints = make_hints(AF_UNSPEC, AI_NUMERICHOST);
    // AI_NUMERICHOST keeps this from becoming a real name lookup, so the failure does not depend
    // on the network.
    EXPECT_NE(qvutil_getaddrinfo("not numeric", nullptr, &hints, &ai), 0);
}

TEST(GaiStrerror, OwnTextsByNameOtherwiseThePlatforms)
{
    // These codes have fixed texts from the library. The two codes checked after the loop have
    // none and must give the same text as the platform's gai_strerror.
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {0, "No error"},
        {EAI_ADDRFAMILY, "address family for nodename not supported"},
        {EAI_AGAIN, "temporary failure in name resolution"},
        {EAI_BADFLAGS, "invalid value for ai_flags"},
        {EAI_FAIL, "non-recoverable failure in name resolution"},
        {EAI_FAMILY, "ai_family not supported"},
        {EAI_MEMORY, "memory allocation failure"},
        {EAI_NODATA, "no address associated with nodename"},
        {EAI_NONAME, "nodename nor servname provided, or not known"},
        {EAI_SERVICE, "servname not supported for ai_socktype"},
        {EAI_SOCKTYPE, "ai_socktype not supported"},
        {EAI_SYSTEM, "system error"},
        {QVUTIL_EAI_CANCELED, "Request canceled"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(qvutil_gai_strerror(c.code), c.text) << c.code;
    EXPECT_STREQ(qvutil_gai_strerror(QVUTIL_EAI_NEEDS_LOOKUP), gai_strerror(QVUTIL_EAI_NEEDS_LOOKUP));
    EXPECT_STREQ(qvutil_gai_strerror(EAI_OVERFLOW), gai_strerror(EAI_OVERFLOW));
}

namespace {

// The start values describe a callback that has not run: zero calls, and a result that differs
// from the 0 of success.
struct Answer {
    int calls = 0;
    int result = -1;
    std::vector<std::string> entries;
};

// The callback owns the list it receives, so it copies the entries out as text and then frees it.
// On failure ai may be null, which leaves the entries empty.
void record_answer(int result, addrinfo *ai, void *arg)
{
    auto *a = static_cast<Answer *>(arg);
    ++a->calls;
    a->result = result;
    a->entries = describe(ai);
    if (ai)
        qvutil_freeaddrinfo(ai);
}

// Made-up non-null addresses that are only passed along and compared. Nothing may dereference
// them.
auto *const kFakeBase = reinterpret_cast<qvdns_base *>(0x1000);
auto *const kFakeRequest = reinterpret_cast<gai_async_request *>(0x2000);
// The hooks' last parameter belongs to the caller's callback, so what the hooks observe is kept in
// globals. They start at zero and null.
int first_hook_calls;
gai_async_request *cancelled;

// It returns a handle without calling the callback, as a request still in progress would, so the
// answer must show no calls.
gai_async_request *first_hook(qvdns_base *, const char *, const char *, const addrinfo *,
                              qvutil_getaddrinfo_cb, void *)
{
    ++first_hook_calls;
    return kFakeRequest;
}

// It returns null and counts nothing, so if it ever replaced the first hook, both the handle check
// and the call count would fail.
gai_async_request *second_hook(qvdns_base *, const char *, const char *, const addrinfo *,
                               qvutil_getaddrinfo_cb, void *)
{
    return nullptr;
}

void first_cancel(gai_async_request *req)
{
    cancelled = req;
}

// It stores null, so a cancel that ended up here could not leave the expected request in the
// global.
void second_cancel(gai_async_request *)
{
    cancelled = nullptr;
}

}  // namespace

TEST(GetaddrinfoAsync, WithoutAHookAnswersBeforeReturning)
{
    addrinfo hints = make_hints(AF_INET, AI_NUMERICHOST, SOCK_STREAM);
    // Having a base is not enough to go asynchronous: with no hook registered, both rounds must
    // take the same direct path.
    for (qvdns_base *base : {static_cast<qvdns_base *>(nullptr), kFakeBase}) {
        Answer answer;
        // The null return says that no request is pending; the callback has already run by then,
        // so an answer on the stack can be its argument.
        EXPECT_EQ(qvutil_getaddrinfo_async_(base, "127.0.0.1", "80", &hints, record_answer, &answer),
                  nullptr);
        EXPECT_EQ(answer.calls, 1);
        EXPECT_EQ(answer.result, 0);
        EXPECT_EQ(answer.entries, std::vector<std::string>{"127.0.0.1:80 stream/tcp"});
    }
    Answer failed;
    // With neither host nor service the lookup fails, yet the error still arrives through the
    // callback, exactly once, not through the return value.
    EXPECT_EQ(qvutil_getaddrinfo_async_(nullptr, nullptr, nullptr, nullptr, record_answer, &failed),
              nullptr);
    EXPECT_EQ(failed.calls, 1);
    EXPECT_NE(failed.result, 0);
    EXPECT_TRUE(failed.entries.empty());
    qvutil_getaddrinfo_cancel_async_(kFakeRequest);  // no hook: nothing happens
}

// The hooks stay for the life of the process, so this runs in a child.
TEST(GetaddrinfoAsyncDeathTest, FirstRegisteredHooksStayAndServeOnlyCallsWithABase)
{
    // A failed EXPECT inside the child would not reach the parent, so the checks are gathered in
    // ok and sent back as the exit status. The call with a base goes to first_hook and leaves the
    // answer untouched; the call without one is answered directly, so the hook count stays at 1
    // while the answer count rises to 1. Cancelling null must leave the global null before the
    // real handle is cancelled.
    EXPECT_EXIT(
        {
            qvutil_set_async_getaddrinfo_hook_(first_hook);
            qvutil_set_async_getaddrinfo_cancel_hook_(first_cancel);
            qvutil_set_async_getaddrinfo_hook_(second_hook);
            qvutil_set_async_getaddrinfo_cancel_hook_(second_cancel);
            Answer answer;
            bool ok = qvutil_getaddrinfo_async_(kFakeBase, "example.invalid", "80", nullptr,
                                                record_answer, &answer) == kFakeRequest;
            ok = ok && first_hook_calls == 1 && answer.calls == 0;
            ok = ok && qvutil_getaddrinfo_async_(nullptr, "127.0.0.1", "80", nullptr,
                                                 record_answer, &answer) == nullptr;
            ok = ok && first_hook_calls == 1 && answer.calls == 1 && answer.result == 0;
            qvutil_getaddrinfo_cancel_async_(nullptr);
            ok = ok && cancelled == nullptr;
            qvutil_getaddrinfo_cancel_async_(kFakeRequest);
            ok = ok && cancelled == kFakeRequest;
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
