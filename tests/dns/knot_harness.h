// knotd as a real nameserver on loopback: a generated zone, a temporary
// configuration and run directory, one process started and stopped by its
// process id. No gtest inside, so benchmarks can use it too.
#ifndef CORVANE_TESTS_DNS_KNOT_HARNESS_H_
#define CORVANE_TESTS_DNS_KNOT_HARNESS_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qvtest {

// What the zone corvane.test holds (TTL 300 everywhere, SOA minimum 300):
//   www    A 192.0.2.1, AAAA 2001:db8::1
//   v4only A 192.0.2.2 (no AAAA: an empty answer for AAAA)
//   alias  CNAME www.corvane.test.
//   big    40 A records 192.0.2.101 to 192.0.2.140 (about 700 bytes: TC over UDP)
//   h0 ... h<hosts-1>  A 10.x.y.z, the number n as 10.(n>>16).(n>>8).(n&255)
// and the reverse zones: 1.2.0.192.in-addr.arpa and the ip6.arpa name of
// 2001:db8::1 both PTR www.corvane.test. Any other name is NXDOMAIN.
class KnotServer {
public:
    // Starts knotd and waits (bounded) until it answers; hosts numbered
    // names are added for benchmarks.
    explicit KnotServer(int hosts = 0);
    ~KnotServer();
    KnotServer(const KnotServer &) = delete;
    KnotServer &operator=(const KnotServer &) = delete;

    // True once knotd answers; otherwise error() says why.
    bool ready() const { return ready_; }
    const std::string &error() const { return error_; }
    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // "127.0.0.1:port", as a nameserver is given.
    std::string address_text() const;
    // Stops knotd (SIGTERM, then SIGKILL after a bounded wait) and reaps
    // it; the destructor calls it. True when the process is gone.
    bool stop();

    static constexpr const char *kZone = "corvane.test";

private:
    bool write_files(int hosts);
    bool start_once();
    bool answers_within(int ms);

    std::string dir_;
    std::string error_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Names of the zone as a lookup gives them.
std::string knot_name(const char *label);

}  // namespace qvtest

#endif
