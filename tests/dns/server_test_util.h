// Shared pieces of the server port tests: hand-built queries, a small
// independent reader of replies, ports on loopback, and kdig as a peer.
#ifndef CORVANE_TESTS_DNS_SERVER_TEST_UTIL_H_
#define CORVANE_TESTS_DNS_SERVER_TEST_UTIL_H_

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "corvane/dns.h"
#include "corvane/event.h"

namespace qvtest {

using Bytes = std::vector<uint8_t>;

// ---- Building queries ----------------------------------------------------------

void put16(Bytes &b, uint16_t v);
// The name as uncompressed labels ("" is the root).
void put_name(Bytes &b, const std::string &name);

struct QuerySpec {
    uint16_t id = 0x1234;
    uint16_t flags = 0x0100;
    std::vector<std::string> names = {"example.com"};
    uint16_t qtype = 1;
    int opt_size = 0;  // an OPT record offering this size when non-zero
};
Bytes build_query(const QuerySpec &spec);

// ---- Reading replies ----------------------------------------------------------------

struct ReplyRecord {
    std::string name;
    uint16_t type, rclass;
    uint32_t ttl;
    Bytes rdata;
    size_t rdata_at;  // offset of RDATA in the message
};

struct Reply {
    uint16_t id = 0, flags = 0, qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
    std::vector<std::string> questions;
    std::vector<ReplyRecord> records;  // answer, authority, additional in order
    bool complete = false;             // every counted record was read
};
// Reads what the message holds; stops quietly at the first defect.
Reply read_reply(const Bytes &msg);
// The name at offset, following compression pointers; "" for a defect.
std::string read_name(const Bytes &msg, size_t *offset);

// ---- Ports on loopback -----------------------------------------------------------------

using RequestHandler = std::function<void(qvdns_server_request *)>;

// A base with one UDP and one TCP port on 127.0.0.1, both handing
// requests to handler (set it before traffic arrives).
class ServerFixture {
public:
    ServerFixture();
    ~ServerFixture();
    ServerFixture(const ServerFixture &) = delete;
    ServerFixture &operator=(const ServerFixture &) = delete;

    event_base *base = nullptr;
    qvdns_port *udp = nullptr;
    qvdns_port *tcp = nullptr;
    uint16_t udp_port = 0;
    uint16_t tcp_port = 0;
    RequestHandler handler;

    // Closes a port early; the destructor closes what is left.
    void close_udp();
    void close_tcp();
    // Runs the loop for about ms milliseconds.
    void run_for(int ms);
    // Runs the loop until done() holds or about ms milliseconds passed.
    bool run_until(const std::function<bool()> &done, int ms = 3000);

    static void on_request(qvdns_server_request *req, void *arg);
};

// A UDP socket on loopback that talks to the fixture's port.
class UdpClient {
public:
    explicit UdpClient(uint16_t server_port);
    ~UdpClient();
    void send(const Bytes &msg);
    // The next datagram, or nothing (empty) when none arrives in time
    // while the loop of fx runs.
    Bytes receive(ServerFixture &fx, int ms = 2000);
    int fd;
    sockaddr_in server;
};

// A TCP connection to the fixture's TCP port.
class TcpClient {
public:
    explicit TcpClient(uint16_t server_port);
    ~TcpClient();
    void send(const Bytes &bytes);
    // One framed message, or empty when none comes in time.
    Bytes receive_frame(ServerFixture &fx, int ms = 2000);
    // True when the server closed the connection within the time.
    bool closed_by_server(ServerFixture &fx, int ms = 2000);
    int fd;

private:
    Bytes pending_;
};

// The next count calls of sendto or sendmmsg in this program fail with
// err. The test program's own functions stand in for the system's, which
// is how a port meets a full socket buffer on loopback, where datagrams
// never wait.
void fail_next_send(int count, int err);

// Collects the DNS messages (debug ones included) for its lifetime.
class DnsLogCapture {
public:
    DnsLogCapture();
    ~DnsLogCapture();
    DnsLogCapture(const DnsLogCapture &) = delete;
    DnsLogCapture &operator=(const DnsLogCapture &) = delete;
    // How many messages contain text.
    int count(const std::string &text) const;
    std::vector<std::pair<bool, std::string>> lines;  // is_warning, text
};

// Frames a message for TCP.
Bytes framed(const Bytes &msg);

// kdig run against 127.0.0.1:port with the given arguments while the
// loop runs; its standard output. The child is killed after 10 seconds.
std::string run_kdig(event_base *base, uint16_t port, const std::vector<std::string> &args);

}  // namespace qvtest

#endif
