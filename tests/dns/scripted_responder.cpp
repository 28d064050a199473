/*
 * Runs a small DNS server on its own thread, so that tests decide what a query gets back. A poll
 * loop reads UDP datagrams and length-prefixed TCP messages; handle records each one, picks an
 * action and has the reply built, which goes out at once or waits in a pending list. The zone, the
 * script and the received queries are shared with the test thread under mu_. Sockets, connections
 * and pending replies belong to the loop while it runs, and stop closes descriptors only after
 * joining it. Free helpers at the end send raw queries and run an event loop for a limited time.
 */
#include "scripted_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "dns-internal.h"

namespace qvtest {

namespace {

using Clock = std::chrono::steady_clock;

std::string lowercase(std::string s)
{
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

Bytes address_bytes(int family, const std::string &text)
{
    Bytes b(family == AF_INET ? 4 : 16);
    EXPECT_EQ(inet_pton(family, text.c_str(), b.data()), 1) << text;
    return b;
}

Bytes name_bytes(const std::string &name)
{
    Bytes b;
    put_name(b, name);
    return b;
}

void put32(Bytes &b, uint32_t v)
{
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}

socklen_t fill_address(int family, const std::string &text, uint16_t port, sockaddr_storage *ss)
{
    memset(ss, 0, sizeof(*ss));
    if (family == AF_INET) {
        auto *sin = reinterpret_cast<sockaddr_in *>(ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        inet_pton(AF_INET, text.c_str(), &sin->sin_addr);
        return sizeof(*sin);
    }
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    inet_pton(AF_INET6, text.c_str(), &sin6->sin6_addr);
    return sizeof(*sin6);
}

uint16_t port_of(const sockaddr_storage &ss)
{
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(ss).sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6 &>(ss).sin6_port);
}

// A socket of the family bound to text:port; -1 when that fails.
int bound_socket(int family, int type, const std::string &text, uint16_t port)
{
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // TCP only: it lets a port with old connections in TIME_WAIT be bound again. On a UDP socket
    // the same option could let two sockets share one port.
    if (type == SOCK_STREAM)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage ss;
    socklen_t len = fill_address(family, text, port, &ss);
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads back the port the kernel chose when the socket was bound to port 0.
uint16_t bound_port(int fd)
{
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    return port_of(ss);
}

// The header, question and answer section of one reply.
struct ReplyParts {
    uint16_t id;
    uint16_t flags;
    std::string qname;
    bool has_question;
    uint16_t qtype, qclass;
    std::vector<ResponderRecord> records;
    bool pointer_loop;
};

// Writes the wire form in order: six 16-bit header fields, the question, then the answers. The
// answer count includes the looping record, so two records plus the loop announce 3.
Bytes encode_reply(const ReplyParts &r)
{
    Bytes b;
    put16(b, r.id);
    put16(b, r.flags);
    put16(b, r.has_question ? 1 : 0);
    put16(b, static_cast<uint16_t>(r.records.size() + (r.pointer_loop ? 1 : 0)));
    put16(b, 0);
    put16(b, 0);
    if (r.has_question) {
        put_name(b, r.qname);
        put16(b, r.qtype);
        put16(b, r.qclass);
    }
    if (r.pointer_loop) {
        // The owner name is a compression pointer to its own offset.
        const size_t at = b.size();
        // The two top bits mark a pointer and the other 14 hold the offset. Without a question the
        // record starts right after the 12-byte header, so the bytes are c0 0c and the name points
        // at itself.
        b.push_back(static_cast<uint8_t>(0xc0 | (at >> 8)));
        b.push_back(static_cast<uint8_t>(at));
        put16(b, 1);
        put16(b, 1);
        put32(b, 300);
        put16(b, 4);
        b.insert(b.end(), {192, 0, 2, 1});
    }
    for (const ResponderRecord &rec : r.records) {
        // A record without a name of its own answers for the question name. The rdata goes out
        // unchanged, so it must already be in wire form.
        put_name(b, rec.name.empty() ? r.qname : rec.name);
        put16(b, rec.type);
        put16(b, 1);
        put32(b, rec.ttl);
        put16(b, static_cast<uint16_t>(rec.rdata.size()));
        b.insert(b.end(), rec.rdata.begin(), rec.rdata.end());
    }
    return b;
}

}  // namespace

ResponderRecord ResponderRecord::a(const std::string &address, const std::string &name)
{
    return {name, 1, 300, address_bytes(AF_INET, address)};
}

ResponderRecord ResponderRecord::aaaa(const std::string &address, const std::string &name)
{
    return {name, 28, 300, address_bytes(AF_INET6, address)};
}

ResponderRecord ResponderRecord::cname(const std::string &target, const std::string &name)
{
    // The target is stored as an encoded name, which lets zone_answer decode it from the rdata
    // alone when it follows the alias.
    return {name, 5, 300, name_bytes(target)};
}

ResponderRecord ResponderRecord::ptr(const std::string &target, const std::string &name)
{
    return {name, 12, 300, name_bytes(target)};
}

// A finished reply waiting for its due time. tcp_fd is just a number here, not ownership: the
// connection can close first, so send_reply looks it up again before writing.
struct ScriptedResponder::Pending {
    Clock::time_point due;
    Bytes reply;
    int tcp_fd;  // -1 for UDP
    sockaddr_storage to;
    socklen_t tolen;
    ReplySource source;
};

// An accepted connection. The buffer holds bytes not yet handled, since TCP may deliver one
// message in pieces or several in a single read.
struct ScriptedResponder::TcpClientConn {
    int fd;
    Bytes in;
};

// A colon in the address selects IPv6. The kernel picks a free UDP port, and the same number is
// then tried for TCP; if it is taken there, both sockets are closed and another port is drawn, up
// to 50 times. The thread starts last, once the descriptors it polls are in place.
ScriptedResponder::ScriptedResponder(const std::string &address)
    : address_(address), family_(address.find(':') == std::string::npos ? AF_INET : AF_INET6)
{
    // UDP and TCP must share the port, as a nameserver address names both.
    for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
        udp_fd_ = bound_socket(family_, SOCK_DGRAM, address_, 0);
        if (udp_fd_ < 0)
            break;
        const uint16_t port = bound_port(udp_fd_);
        tcp_fd_ = bound_socket(family_, SOCK_STREAM, address_, port);
        if (tcp_fd_ >= 0 && listen(tcp_fd_, 16) == 0) {
            port_ = port;
            break;
        }
        close(udp_fd_);
        udp_fd_ = -1;
        if (tcp_fd_ >= 0)
            close(tcp_fd_);
        tcp_fd_ = -1;
    }
    // The pipe is created only when a port was found. On failure no thread exists yet, so stop
    // merely closes what was opened, and the test is marked as failed.
    if (port_ == 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "scripted responder: no UDP and TCP port on " << address_;
        stop();
        return;
    }
    thread_ = std::thread([this] { run(); });
}

ScriptedResponder::~ScriptedResponder()
{
    stop();
}

std::string ScriptedResponder::address_text() const
{
    // IPv6 addresses need brackets, or the port could not be told from the last group.
    if (family_ == AF_INET6)
        return "[" + address_ + "]:" + std::to_string(port_);
    return address_ + ":" + std::to_string(port_);
}

void ScriptedResponder::add_record(const std::string &name, const ResponderRecord &record)
{
    std::lock_guard<std::mutex> lock(mu_);
    // Names are stored in lower case and looked up the same way, so the case a query uses does not
    // matter.
    zone_.emplace(lowercase(name), record);
}

// Queues the action for the next queries, whatever names they ask for. Each query that reaches the
// queue uses up one entry.
void ScriptedResponder::push_next(const ResponderAction &action, int times)
{
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = 0; i < times; ++i)
        next_.push_back(action);
}

void ScriptedResponder::on_name(const std::string &name, const ResponderAction &action)
{
    std::lock_guard<std::mutex> lock(mu_);
    by_name_[lowercase(name)] = action;
}

void ScriptedResponder::set_default(const ResponderAction &action)
{
    std::lock_guard<std::mutex> lock(mu_);
    default_ = action;
}

// A handler, once set, takes precedence over the queue, the per-name actions and the default. It
// runs on the responder thread with mu_ held, so calling query_count or another locking method
// from inside it would deadlock.
void ScriptedResponder::set_handler(std::function<ResponderAction(const ReceivedQuery &)> handler)
{
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(handler);
}

// Returns a copy made under the lock, so a test can inspect it while further queries arrive.
std::vector<ReceivedQuery> ScriptedResponder::received() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

size_t ScriptedResponder::query_count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return received_.size();
}

size_t ScriptedResponder::count_for(const std::string &name) const
{
    std::lock_guard<std::mutex> lock(mu_);
    const std::string want = lowercase(name);
    return static_cast<size_t>(std::count_if(received_.begin(), received_.end(),
                                             [&](const ReceivedQuery &q) {
                                                 return lowercase(q.qname) == want;
                                             }));
}

// The order matters: set the flag, wake poll through the pipe, join, and only then close the
// descriptors the thread was using. Repeated calls do no harm, as the thread is no longer joinable
// and each descriptor is reset to -1 after closing.
void ScriptedResponder::stop()
{
    if (thread_.joinable()) {
        stopping_ = true;
        const char byte = 0;
        ssize_t n = write(wake_[1], &byte, 1);
        (void)n;
        thread_.join();
    }
    for (TcpClientConn &conn : tcp_conns_)
        close(conn.fd);
    tcp_conns_.clear();
    for (int *fd : {&udp_fd_, &tcp_fd_, &other_port_fd_, &other_address_fd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void ScriptedResponder::run()
{
    while (!stopping_) {
        // Rebuilt every round with fixed places: 0 is the wake pipe, 1 is UDP, 2 is TCP accept,
        // and client connections start at 3.
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {udp_fd_, POLLIN, 0}, {tcp_fd_, POLLIN, 0}};
        for (const TcpClientConn &conn : tcp_conns_)
            fds.push_back({conn.fd, POLLIN, 0});
        // An interrupted poll leaves revents at zero, so the round just falls through to the
        // replies that are due.
        if (poll(fds.data(), fds.size(), poll_timeout_ms()) < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN)
            serve_udp();
        if (fds[2].revents & POLLIN)
            accept_tcp();
        // Connections accepted just now are polled on the next round.
        std::vector<int> done;
        for (size_t i = 3; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            auto it = std::find_if(tcp_conns_.begin(), tcp_conns_.end(),
                                   [&](const TcpClientConn &c) { return c.fd == fds[i].fd; });
            if (it != tcp_conns_.end() && !serve_tcp(*it))
                done.push_back(it->fd);
        }
        // The entry goes together with its descriptor, before the next accept can be handed the
        // same number and make two entries look alike.
        for (int fd : done) {
            close(fd);
            tcp_conns_.erase(std::remove_if(tcp_conns_.begin(), tcp_conns_.end(),
                                            [&](const TcpClientConn &c) { return c.fd == fd; }),
                             tcp_conns_.end());
        }
        // Runs after a timeout as well, which is how a delayed reply gets out when no new traffic
        // arrives.
        send_due();
    }
}

void ScriptedResponder::serve_udp()
{
    // Bounded: a flood never starves the TCP side or the stop request.
    for (int i = 0; i < 256; ++i) {
        uint8_t buf[65536];
        sockaddr_storage from;
        socklen_t fromlen = sizeof(from);
        ssize_t n = recvfrom(udp_fd_, buf, sizeof(buf), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from), &fromlen);
        // Negative mostly means the socket is drained, as the read does not wait. An empty
        // datagram gives 0 and is still handled and recorded.
        if (n < 0)
            return;
        handle(false, Bytes(buf, buf + n), from, fromlen, -1);
    }
}

void ScriptedResponder::accept_tcp()
{
    int fd = accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // Replies are small and loopback buffers large; the timeout only keeps
    // a client that never reads from stalling the responder for good.
    timeval tv = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    tcp_conns_.push_back({fd, {}});
}

// Returns false when the connection is finished, which tells run to close it. A read of 0 means
// the peer closed its side, while EAGAIN and EINTR keep the connection open.
bool ScriptedResponder::serve_tcp(TcpClientConn &conn)
{
    uint8_t buf[65536];
    ssize_t n = recv(conn.fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n <= 0)
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    conn.in.insert(conn.in.end(), buf, buf + n);
    sockaddr_storage peer;
    socklen_t peerlen = sizeof(peer);
    getpeername(conn.fd, reinterpret_cast<sockaddr *>(&peer), &peerlen);
    while (conn.in.size() >= 2) {
        // The length prefix is big-endian: bytes 01 2c announce 300, so 302 bytes must be buffered
        // before the message is cut out. An incomplete one stays for the next read.
        const size_t len = static_cast<size_t>(conn.in[0] << 8 | conn.in[1]);
        if (conn.in.size() < 2 + len)
            break;
        Bytes msg(conn.in.begin() + 2, conn.in.begin() + 2 + static_cast<long>(len));
        conn.in.erase(conn.in.begin(), conn.in.begin() + 2 + static_cast<long>(len));
        if (!handle(true, msg, peer, peerlen, conn.fd))
            return false;
    }
    return true;
}

// False asks the caller to drop the TCP connection; a silent action still returns true and leaves
// it open. Messages under 12 bytes have no full header, so their parsed fields keep their
// defaults, but they are recorded too.
bool ScriptedResponder::handle(bool tcp, const Bytes &msg, const sockaddr_storage &from,
                               socklen_t fromlen, int tcp_fd)
{
    ReceivedQuery q;
    q.tcp = tcp;
    q.message = msg;
    q.client_port = port_of(from);
    if (msg.size() >= 12) {
        q.id = static_cast<uint16_t>(msg[0] << 8 | msg[1]);
        q.flags = static_cast<uint16_t>(msg[2] << 8 | msg[3]);
        size_t off = 12;
        if ((msg[4] | msg[5]) != 0) {
            q.qname = read_name(msg, &off);
            if (off + 4 <= msg.size()) {
                q.qtype = static_cast<uint16_t>(msg[off] << 8 | msg[off + 1]);
                q.qclass = static_cast<uint16_t>(msg[off + 2] << 8 | msg[off + 3]);
            }
        }
    }
    Pending p;
    {
        // One lock covers recording, choosing and building, so a reply comes from one consistent
        // state of the script and zone. It ends before sending, because a TCP send may block for
        // up to a second.
        std::lock_guard<std::mutex> lock(mu_);
        received_.push_back(q);
        const ResponderAction act = pick_action(q);
        if (act.silent)
            return true;
        if (tcp && act.close_tcp)
            return false;
        p = {Clock::now() + std::chrono::milliseconds(act.delay_ms), build_reply(q, act, tcp),
             tcp_fd, from, fromlen, act.source};
    }
    // A zero delay is already due and skips the list. A query delayed by 200 ms can therefore be
    // overtaken by a later one without delay.
    if (p.due <= Clock::now())
        send_reply(p);
    else
        pending_.push_back(p);
    return true;
}

// The first match wins: handler, queue, action for the name, default. The caller must hold mu_,
// since the queue is changed here.
ResponderAction ScriptedResponder::pick_action(const ReceivedQuery &q)
{
    if (handler_)
        return handler_(q);
    if (!next_.empty()) {
        ResponderAction act = next_.front();
        next_.pop_front();
        return act;
    }
    auto it = by_name_.find(lowercase(q.qname));
    return it != by_name_.end() ? it->second : default_;
}

void ScriptedResponder::zone_answer(const ReceivedQuery &q, int *rcode,
                                    std::vector<ResponderRecord> *records) const
{
    std::string owner = lowercase(q.qname);
    if (zone_.count(owner) == 0) {
        *rcode = 3;
        return;
    }
    *rcode = 0;
    // Follows CNAMEs a bounded number of hops: a zone may hold a loop.
    for (int hop = 0; hop < 8; ++hop) {
        std::string next;
        auto [first, last] = zone_.equal_range(owner);
        for (auto it = first; it != last; ++it) {
            ResponderRecord rec = it->second;
            // An empty name would be encoded as the question name, which is right only for the
            // first hop; later records need the alias target as owner.
            if (rec.name.empty() && hop > 0)
                rec.name = owner;
            // This test comes first, so a query for CNAME itself or for type 255 gets the alias
            // record without following it.
            if (rec.type == q.qtype || q.qtype == 255) {
                records->push_back(rec);
            } else if (rec.type == 5) {
                records->push_back(rec);
                size_t off = 0;
                next = lowercase(read_name(rec.rdata, &off));
            }
        }
        if (next.empty())
            return;
        owner = next;
    }
}

// A raw action bypasses everything but the ID. Otherwise the zone answer is the base, and the
// action's rcode and records each replace their part separately: an action giving only records for
// a name outside the zone still carries rcode 3.
Bytes ScriptedResponder::build_reply(const ReceivedQuery &q, const ResponderAction &act,
                                     bool tcp) const
{
    // The cast wraps the sum to 16 bits, so ID 0xffff with an offset of 1 becomes 0.
    const uint16_t id = static_cast<uint16_t>(q.id + act.id_offset);
    if (act.raw) {
        Bytes b = *act.raw;
        if (b.size() >= 2) {
            b[0] = static_cast<uint8_t>(id >> 8);
            b[1] = static_cast<uint8_t>(id);
        }
        return b;
    }
    ReplyParts r;
    r.id = id;
    // The question count is checked as well, so that a question whose name decodes as empty is
    // still echoed.
    r.has_question = !q.qname.empty() || (q.message.size() >= 12 && (q.message[4] | q.message[5]));
    r.qname = act.question_name.value_or(q.qname);
    r.qtype = q.qtype;
    r.qclass = q.qclass;
    r.pointer_loop = act.pointer_loop;
    int rcode = 0;
    zone_answer(q, &rcode, &r.records);
    if (act.rcode)
        rcode = *act.rcode;
    if (act.records)
        r.records = *act.records;
    bool tc = false;
    // Over TCP the same action yields the full records, so a client that retries after truncation
    // gets its answer.
    if (act.truncate_udp && !tcp) {
        tc = true;
        r.records.clear();
    }
    // QR and RA set; the opcode and RD echoed; AA as an authority would.
    r.flags = static_cast<uint16_t>(0x8000 | (q.flags & 0x7900) | 0x0400 | 0x0080 |
                                    (tc ? 0x0200 : 0) | (rcode & 0xf));
    // For example, a query with flags 0x0100 answered with rcode 3 goes out with 0x8583.
    return encode_reply(r);
}

// The extra sockets are opened at first use and then kept, so later replies come from the same odd
// port. With IPv6, other_address falls back to another port on the same address.
int ScriptedResponder::source_socket(ReplySource source)
{
    if (source == ReplySource::other_address && family_ == AF_INET) {
        if (other_address_fd_ < 0)
            other_address_fd_ = bound_socket(AF_INET, SOCK_DGRAM, "127.0.0.2", 0);
        return other_address_fd_;
    }
    if (source != ReplySource::same) {
        if (other_port_fd_ < 0)
            other_port_fd_ = bound_socket(family_, SOCK_DGRAM, address_, 0);
        return other_port_fd_;
    }
    return udp_fd_;
}

void ScriptedResponder::send_reply(const Pending &p)
{
    if (p.tcp_fd < 0) {
        sendto(source_socket(p.source), p.reply.data(), p.reply.size(), 0,
               reinterpret_cast<const sockaddr *>(&p.to), p.tolen);
        return;
    }
    // The connection may have gone while the reply waited.
    if (std::none_of(tcp_conns_.begin(), tcp_conns_.end(),
                     [&](const TcpClientConn &c) { return c.fd == p.tcp_fd; }))
        return;
    const Bytes frame = framed(p.reply);
    size_t off = 0;
    // send may take only part of the frame, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test process.
    while (off < frame.size()) {
        ssize_t n = send(p.tcp_fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

void ScriptedResponder::send_due()
{
    const Clock::time_point now = Clock::now();
    std::vector<Pending> later;
    for (const Pending &p : pending_) {
        if (p.due <= now)
            send_reply(p);
        else
            later.push_back(p);
    }
    pending_.swap(later);
}

// Waits until the earliest due time, capped at one second. The cast drops fractions, so 1 ms is
// added: with 4.6 ms left it waits 5, where 4 would wake too early and spin.
int ScriptedResponder::poll_timeout_ms() const
{
    if (pending_.empty())
        return 1000;
    Clock::time_point first = pending_.front().due;
    for (const Pending &p : pending_)
        first = std::min(first, p.due);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms + 1, 0, 1000));
}

// Walks the circular server list once and matches by port alone, not by address. The result points
// into the base's own list and is null when no server matches.
nameserver *nameserver_of(qvdns_base *base, const ScriptedResponder &r)
{
    nameserver *ns = base->server_ring;
    if (!ns)
        return nullptr;
    do {
        if (sockaddr_port_get(reinterpret_cast<const sockaddr *>(&ns->address)) == r.port())
            return ns;
        ns = ns->next;
    } while (ns != base->server_ring);
    return nullptr;
}

Datagram ask_udp(uint16_t port, const Bytes &query, int ms)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage to;
    const socklen_t tolen = fill_address(AF_INET, "127.0.0.1", port, &to);
    sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&to), tolen);
    Datagram d;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) == 1) {
        uint8_t buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n > 0) {
            d.bytes.assign(buf, buf + n);
            d.from_port = ntohs(from.sin_port);
            char text[INET_ADDRSTRLEN];
            d.from_address = inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        }
    }
    close(fd);
    return d;
}

void run_loop_for(event_base *base, int ms)
{
    // Splits the time into seconds and microseconds: 1500 ms becomes 1 and 500000.
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    if (event_base_loopexit(base, &tv) == 0) {
        event_base_loop(base, QVLOOP_NO_EXIT_ON_EMPTY);
        return;
    }
    // The exit timer could not be allocated (a test failing allocations on
    // purpose): passes that never wait, as long as the time lasts.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        event_base_loop(base, QVLOOP_NONBLOCK);
        usleep(1000);
    }
}

// Tests the condition before running anything, then between slices of 5 ms. The deadline is
// checked only there too, so the wait can overrun ms by about one slice.
bool run_loop_until(event_base *base, const std::function<bool()> &done, int ms)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        run_loop_for(base, 5);
    }
    return true;
}

}  // namespace qvtest
