// A DNS responder on loopback whose every answer a test scripts: it can
// answer from a small zone, stay silent, answer late, answer with another
// id, question name, source address or port, set TC, refuse or fail, send
// a compression pointer loop or raw bytes, and it records every query it
// received. UDP and TCP share one port. It runs on a thread of its own with
// plain sockets, so it never depends on the loop under test and never keeps
// that loop from ending.
#ifndef CORVANE_TESTS_DNS_SCRIPTED_RESPONDER_H_
#define CORVANE_TESTS_DNS_SCRIPTED_RESPONDER_H_

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/event.h"
#include "server_test_util.h"

struct nameserver;
struct qvdns_base;

namespace qvtest {

// One resource record of an answer; an empty name stands for the question
// name as it was asked.
struct ResponderRecord {
    std::string name;
    uint16_t type = 1;
    uint32_t ttl = 300;
    Bytes rdata;

    static ResponderRecord a(const std::string &address, const std::string &name = "");
    static ResponderRecord aaaa(const std::string &address, const std::string &name = "");
    // CNAME and PTR carry a name, written uncompressed.
    static ResponderRecord cname(const std::string &target, const std::string &name = "");
    static ResponderRecord ptr(const std::string &target, const std::string &name = "");
};

// Where a reply leaves from.
enum class ReplySource {
    same,           // the socket the query reached
    other_port,     // another port of the same address
    other_address,  // 127.0.0.2 (IPv4 only; IPv6 falls back to another port)
};

// What the responder does with one query. Left alone, every field keeps
// the zone's answer, so {.delay_ms = 80} is the zone's answer, late.
struct ResponderAction {
    bool silent = false;        // read the query, answer nothing
    bool close_tcp = false;     // TCP: close the connection instead of answering
    int delay_ms = 0;           // answer this much later
    std::optional<int> rcode = {};  // 2 SERVFAIL, 3 NXDOMAIN, 4 NOTIMP, 5 REFUSED, ...
    std::optional<std::vector<ResponderRecord>> records = {};  // the answer section
    uint16_t id_offset = 0;     // added to the query's id
    std::optional<std::string> question_name = {};  // echoed instead of the asked one
    bool truncate_udp = false;  // over UDP: TC set and no records; TCP answers in full
    bool pointer_loop = false;  // one answer whose owner name points at itself
    ReplySource source = ReplySource::same;
    // Sent instead of a built reply; its first two bytes, when it has them,
    // become the query's id (plus id_offset).
    std::optional<Bytes> raw = {};
};

// A query as the responder received it.
struct ReceivedQuery {
    bool tcp = false;
    Bytes message;
    uint16_t id = 0;
    uint16_t flags = 0;
    std::string qname;  // as received, case preserved
    uint16_t qtype = 0;
    uint16_t qclass = 0;
    uint16_t client_port = 0;
};

class ScriptedResponder {
public:
    // Binds UDP and TCP to one free port of address ("127.0.0.1" or "::1")
    // and starts answering.
    explicit ScriptedResponder(const std::string &address = "127.0.0.1");
    ~ScriptedResponder();
    ScriptedResponder(const ScriptedResponder &) = delete;
    ScriptedResponder &operator=(const ScriptedResponder &) = delete;

    uint16_t port() const { return port_; }
    // "127.0.0.1:port" or "[::1]:port", as a nameserver is given.
    std::string address_text() const;

    // The zone: records served for a name (case-insensitive). A name with a
    // CNAME answers other types with the CNAME and the target's records;
    // an unknown name gets NXDOMAIN, a known one without the type an empty
    // NOERROR answer.
    void add_record(const std::string &name, const ResponderRecord &record);

    // The script, first match wins: the handler, then the queue of next
    // actions (one used per query), then the action for the query's name,
    // then the default action (the zone's answer).
    void push_next(const ResponderAction &action, int times = 1);
    void on_name(const std::string &name, const ResponderAction &action);
    void set_default(const ResponderAction &action);
    // Runs on the responder's thread with its lock held: touch only what
    // the query gives and what the test reads after stop().
    void set_handler(std::function<ResponderAction(const ReceivedQuery &)> handler);

    // Every query received so far, in order.
    std::vector<ReceivedQuery> received() const;
    size_t query_count() const;
    // Queries for name (case-insensitive).
    size_t count_for(const std::string &name) const;

    // Stops the thread and closes the sockets; the destructor calls it.
    void stop();

private:
    struct Pending;
    struct TcpClientConn;
    void run();
    void serve_udp();
    void accept_tcp();
    bool serve_tcp(TcpClientConn &conn);
    // False when a TCP connection is to be closed.
    bool handle(bool tcp, const Bytes &msg, const sockaddr_storage &from, socklen_t fromlen,
                int tcp_fd);
    ResponderAction pick_action(const ReceivedQuery &q);
    Bytes build_reply(const ReceivedQuery &q, const ResponderAction &act, bool tcp) const;
    void zone_answer(const ReceivedQuery &q, int *rcode,
                     std::vector<ResponderRecord> *records) const;
    void send_reply(const Pending &p);
    void send_due();
    int poll_timeout_ms() const;
    int source_socket(ReplySource source);

    std::string address_;
    int family_ = AF_INET;
    int udp_fd_ = -1;
    int tcp_fd_ = -1;
    int other_port_fd_ = -1;
    int other_address_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;

    mutable std::mutex mu_;
    std::multimap<std::string, ResponderRecord> zone_;
    std::deque<ResponderAction> next_;
    std::map<std::string, ResponderAction> by_name_;
    ResponderAction default_;
    std::function<ResponderAction(const ReceivedQuery &)> handler_;
    std::vector<ReceivedQuery> received_;

    std::vector<Pending> pending_;
    std::vector<TcpClientConn> tcp_conns_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class ScriptedResponder;
// The record of the base's nameserver that is this responder, or none.
nameserver *nameserver_of(qvdns_base *base, const ScriptedResponder &r);

// A datagram and where it came from.
struct Datagram {
    Bytes bytes;  // empty when nothing came
    uint16_t from_port = 0;
    std::string from_address;
};
// Sends query from a fresh socket to 127.0.0.1:port and waits up to ms
// for one reply, without any loop.
Datagram ask_udp(uint16_t port, const Bytes &query, int ms = 1000);

// Runs base's loop until done() holds or about ms milliseconds passed;
// true when done() held. The loop runs in short slices, so done() is
// checked often and the loop never waits on events that are not there.
bool run_loop_until(event_base *base, const std::function<bool()> &done, int ms = 3000);
// Runs base's loop for about ms milliseconds.
void run_loop_for(event_base *base, int ms);

}  // namespace qvtest

#endif
