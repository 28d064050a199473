// AI_ADDRCONFIG emulation over a chosen set of interface addresses. This
// program defines getifaddrs and freeifaddrs itself so that a test can hand
// the library a made-up interface list or a failure; otherwise they pass to
// the platform. The interface check runs once per process, so every case
// runs in a child.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "addrinfo-internal.h"
#include "corvane/event.h"
#include "support/log_capture.h"

namespace {

enum class Interfaces { kPlatform, kFail, kMadeUp };
Interfaces interfaces = Interfaces::kPlatform;
std::vector<std::string> made_up_addresses;  // "" stands for an entry without address

struct MadeUpList {
    std::vector<ifaddrs> nodes;
    std::vector<sockaddr_storage> addrs;
};
MadeUpList made_up;

ifaddrs *build_made_up_list()
{
    size_t n = made_up_addresses.size();
    made_up.nodes.assign(n, ifaddrs{});
    made_up.addrs.assign(n, sockaddr_storage{});
    for (size_t i = 0; i < n; ++i) {
        ifaddrs &node = made_up.nodes[i];
        node.ifa_name = const_cast<char *>("test0");
        node.ifa_next = i + 1 < n ? &made_up.nodes[i + 1] : nullptr;
        const std::string &text = made_up_addresses[i];
        if (text.empty())
            continue;
        auto *ss = &made_up.addrs[i];
        if (text.find(':') == std::string::npos) {
            auto *sin = reinterpret_cast<sockaddr_in *>(ss);
            sin->sin_family = AF_INET;
            inet_pton(AF_INET, text.c_str(), &sin->sin_addr);
        } else {
            auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ss);
            sin6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, text.c_str(), &sin6->sin6_addr);
        }
        node.ifa_addr = reinterpret_cast<sockaddr *>(ss);
    }
    return n ? &made_up.nodes[0] : nullptr;
}

// Runs in a child: the family that AI_ADDRCONFIG leaves in the hints, as
// the exit code.
[[noreturn]] void exit_with_adjusted_family(std::vector<std::string> addresses, int family,
                                            int flags = AI_ADDRCONFIG)
{
    interfaces = Interfaces::kMadeUp;
    made_up_addresses = std::move(addresses);
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_flags = flags;
    qvutil_adjust_hints_for_addrconfig_(&hints);
    exit(hints.ai_family);
}

}  // namespace

extern "C" int getifaddrs(ifaddrs **out) noexcept
{
    switch (interfaces) {
    case Interfaces::kFail: errno = EACCES; return -1;
    case Interfaces::kMadeUp: *out = build_made_up_list(); return 0;
    case Interfaces::kPlatform: break;
    }
    using Fn = int (*)(ifaddrs **);
    static auto platform = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getifaddrs"));
    return platform(out);
}

extern "C" void freeifaddrs(ifaddrs *list) noexcept
{
    if (interfaces == Interfaces::kMadeUp)
        return;  // owned by made_up
    using Fn = void (*)(ifaddrs *);
    static auto platform = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "freeifaddrs"));
    platform(list);
}

TEST(AddrconfigDeathTest, FamilyFollowsTheNonLocalAddressesOfTheHost)
{
    using testing::ExitedWithCode;
    // Loopback, link-local and unique-local addresses say nothing about
    // outside connectivity.
    EXPECT_EXIT(exit_with_adjusted_family({"10.0.0.1", "::1", "fe80::1", ""}, AF_UNSPEC),
                ExitedWithCode(AF_INET), "");
    EXPECT_EXIT(exit_with_adjusted_family({"127.0.0.1", "169.254.1.1", "", "2001:db8::1"}, AF_UNSPEC),
                ExitedWithCode(AF_INET6), "");
    EXPECT_EXIT(exit_with_adjusted_family({"192.0.2.2", "2001:db8::1"}, AF_UNSPEC),
                ExitedWithCode(AF_UNSPEC), "");
    EXPECT_EXIT(exit_with_adjusted_family({"127.0.0.1", "::1", "fd00::2", "ff02::1"}, AF_UNSPEC),
                ExitedWithCode(AF_UNSPEC), "");
}

TEST(AddrconfigDeathTest, OnlyAnUnspecifiedFamilyWithTheFlagIsAdjusted)
{
    using testing::ExitedWithCode;
    EXPECT_EXIT(exit_with_adjusted_family({"10.0.0.1"}, AF_INET6), ExitedWithCode(AF_INET6), "");
    EXPECT_EXIT(exit_with_adjusted_family({"10.0.0.1"}, AF_UNSPEC, 0), ExitedWithCode(AF_UNSPEC), "");
}

TEST(AddrconfigDeathTest, FailedInterfaceListWarnsOnceAndIsNotRetried)
{
    EXPECT_EXIT(
        {
            qvtest::LogCapture cap;
            interfaces = Interfaces::kFail;
            for (int i = 0; i < 2; ++i) {
                addrinfo hints{};
                hints.ai_flags = AI_ADDRCONFIG;
                qvutil_adjust_hints_for_addrconfig_(&hints);
            }
            std::string want = std::string("Unable to call getifaddrs(): ") + strerror(EACCES);
            bool ok = cap.lines().size() == 1 && cap.lines()[0].msg == want &&
                      cap.lines()[0].severity == QV_LOG_WARN;
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
