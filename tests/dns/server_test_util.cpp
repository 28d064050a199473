/*
 * Builds DNS queries byte by byte, decodes replies, and runs a UDP and a TCP server port on
 * loopback together with their clients in one thread. The server advances only while the event
 * loop turns, so the receiving calls and run_kdig wait by running that loop in short slices
 * instead of blocking. Requests from both ports go through on_request to the test's handler.
 * sendto and sendmmsg are defined here as well, so that sends can be made to fail on demand. The
 * failure counter and the active log capture are plain globals without locking.
 */
#include "server_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "corvane/listener.h"
#include "corvane/util.h"

// POSIX leaves this declaration to the program. run_kdig passes it on so that the child gets the
// test's environment.
extern char **environ;

namespace qvtest {

// ---- Building queries ----------------------------------------------------------

void put16(Bytes &b, uint16_t v)
{
    // Network byte order, high byte first: 0x0100 becomes 01 00.
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Writes each label behind its length and ends with a zero byte: "a.example" becomes 1 a 7 example
// 0, and "" just the 0. Labels must stay within 63 bytes, since larger lengths run into the bits
// that mark a pointer.
void put_name(Bytes &b, const std::string &name)
{
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        b.push_back(static_cast<uint8_t>(dot - start));
        b.insert(b.end(), name.begin() + static_cast<long>(start),
                 name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b.push_back(0);
}

Bytes build_query(const QuerySpec &spec)
{
    Bytes b;
    put16(b, spec.id);
    put16(b, spec.flags);
    put16(b, static_cast<uint16_t>(spec.names.size()));
    put16(b, 0);
    put16(b, 0);
    // Must agree with the block at the end, which appends the OPT record under the same condition.
    put16(b, spec.opt_size ? 1 : 0);
    for (const std::string &name : spec.names) {
        put_name(b, name);
        put16(b, spec.qtype);
        put16(b, 1);
    }
    if (spec.opt_size) {
        b.push_back(0);
        put16(b, 41);
        put16(b, static_cast<uint16_t>(spec.opt_size));
        // Four zero bytes for the TTL field and two for an RDLENGTH of 0.
        b.insert(b.end(), {0, 0, 0, 0, 0, 0});
    }
    return b;
}

// ---- Reading replies ----------------------------------------------------------------

namespace {

// On failure neither the offset nor the value changes.
bool get16(const Bytes &msg, size_t *off, uint16_t *v)
{
    if (*off + 2 > msg.size())
        return false;
    *v = static_cast<uint16_t>(msg[*off] << 8 | msg[*off + 1]);
    *off += 2;
    return true;
}

}  // namespace

// Returns the dotted name and moves *offset past it. A malformed name gives "" and leaves *offset
// alone; the root name gives "" too, but moves it by at least one byte.
std::string read_name(const Bytes &msg, size_t *offset)
{
    std::string out;
    size_t off = *offset;
    size_t resume = 0;
    // Only pointers count as hops, which ends a pointer loop after 64 of them. Labels need no
    // limit, because each moves forward and is checked against the end.
    for (int hops = 0; hops < 64;) {
        if (off >= msg.size())
            return "";
        uint8_t len = msg[off];
        if (len == 0) {
            *offset = resume ? resume : off + 1;
            return out;
        }
        if ((len & 0xC0) == 0xC0) {
            if (off + 1 >= msg.size())
                return "";
            // Parsing resumes after the first pointer, however many follow. Zero can mean "no
            // pointer yet" because a real value is at least 2.
            if (!resume)
                resume = off + 2;
            // The low 14 bits are an offset from the start of the message: C0 0C gives 12.
            off = static_cast<size_t>((len & 0x3F) << 8 | msg[off + 1]);
            ++hops;
            continue;
        }
        if (off + 1 + len > msg.size())
            return "";
        if (!out.empty())
            out += '.';
        out.append(reinterpret_cast<const char *>(&msg[off + 1]), len);
        off += 1 + len;
    }
    return "";
}

// Reads as far as the message allows. An early return keeps what was decoded so far but skips the
// assignment to complete, which requires every counted record to be read and no bytes to be left
// over.
Reply read_reply(const Bytes &msg)
{
    Reply r;
    size_t off = 0;
    if (!get16(msg, &off, &r.id) || !get16(msg, &off, &r.flags) ||
        !get16(msg, &off, &r.qdcount) || !get16(msg, &off, &r.ancount) ||
        !get16(msg, &off, &r.nscount) || !get16(msg, &off, &r.arcount))
        return r;
    for (int i = 0; i < r.qdcount; ++i) {
        r.questions.push_back(read_name(msg, &off));
        uint16_t skip;
        if (!get16(msg, &off, &skip) || !get16(msg, &off, &skip))
            return r;
    }
    // All three sections go into one list in message order; the counts tell where each begins.
    int total = r.ancount + r.nscount + r.arcount;
    for (int i = 0; i < total; ++i) {
        ReplyRecord rec;
        uint16_t ttl_hi, ttl_lo, rdlength;
        rec.name = read_name(msg, &off);
        // The order matters: each read moves off, and the last test needs both the rdlength just
        // read and the offset behind it.
        if (!get16(msg, &off, &rec.type) || !get16(msg, &off, &rec.rclass) ||
            !get16(msg, &off, &ttl_hi) || !get16(msg, &off, &ttl_lo) ||
            !get16(msg, &off, &rdlength) || off + rdlength > msg.size())
            return r;
        rec.ttl = static_cast<uint32_t>(ttl_hi) << 16 | ttl_lo;
        // Compression pointers count from the start of the message, so a name inside the data has
        // to be read with read_name from this offset, not from the copied rdata.
        rec.rdata_at = off;
        rec.rdata.assign(msg.begin() + static_cast<long>(off),
                         msg.begin() + static_cast<long>(off + rdlength));
        off += rdlength;
        r.records.push_back(rec);
    }
    r.complete = off == msg.size();
    return r;
}

// ---- Ports on loopback -----------------------------------------------------------------

namespace {

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

uint16_t bound_port(int fd)
{
    sockaddr_in a = {};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// Binds to port 0 so that the kernel picks a free port, which bound_port then asks for. Tests thus
// need no fixed port numbers.
int bound_socket(int type)
{
    int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0)
        ADD_FAILURE() << "bind: " << strerror(errno);
    return fd;
}

}  // namespace

ServerFixture::ServerFixture()
{
    base = event_base_new();
    int ufd = bound_socket(SOCK_DGRAM);
    udp_port = bound_port(ufd);
    udp = qvdns_server_port_open_udp(base, ufd, 0, on_request, this);
    int tfd = bound_socket(SOCK_STREAM);
    tcp_port = bound_port(tfd);
    // CLOSE_ON_FREE hands tfd to the listener, which closes it when freed.
    qvconnlistener *lev =
        qvconnlistener_new(base, nullptr, nullptr, QVCONNLISTENER_OPT_CLOSE_ON_FREE, 16, tfd);
    tcp = qvdns_server_port_open_tcp(base, lev, 0, on_request, this);
    EXPECT_TRUE(udp && tcp);
}

ServerFixture::~ServerFixture()
{
    // The ports go before the event base they were opened on. Both calls do nothing for a port the
    // test has already closed.
    close_udp();
    close_tcp();
    event_base_free(base);
}

void ServerFixture::close_udp()
{
    if (udp)
        qvdns_server_port_close(udp);
    udp = nullptr;
}

void ServerFixture::close_tcp()
{
    if (tcp)
        qvdns_server_port_close(tcp);
    tcp = nullptr;
}

void ServerFixture::on_request(qvdns_server_request *req, void *arg)
{
    // arg is the fixture itself, given as this when the ports were opened.
    auto *fx = static_cast<ServerFixture *>(arg);
    if (fx->handler)
        fx->handler(req);
    else
        qvdns_server_request_discard(req);
}

void ServerFixture::run_for(int ms)
{
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000.
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    event_base_loopexit(base, &tv);
    // The flag keeps the loop running for the whole time even when no event is pending.
    event_base_loop(base, QVLOOP_NO_EXIT_ON_EMPTY);
}

bool ServerFixture::run_until(const std::function<bool()> &done, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the clock, so one that already holds succeeds without running
    // the loop. It is called again after each slice and may have side effects; the receive
    // functions do their reading in it.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        run_for(5);
    }
    return true;
}

UdpClient::UdpClient(uint16_t server_port) : server(loopback(server_port))
{
    fd = bound_socket(SOCK_DGRAM);
}

UdpClient::~UdpClient()
{
    close(fd);
}

void UdpClient::send(const Bytes &msg)
{
    ASSERT_EQ(sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&server),
                     sizeof(server)),
              static_cast<ssize_t>(msg.size()));
}

Bytes UdpClient::receive(ServerFixture &fx, int ms)
{
    Bytes got;
    fx.run_until(
        [&] {
            // Larger than any UDP payload, so a datagram is never cut. An empty datagram ends the
            // wait, but returns the same empty result as a timeout.
            uint8_t buf[70000];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n < 0)
                return false;
            got.assign(buf, buf + n);
            return true;
        },
        ms);
    return got;
}

TcpClient::TcpClient(uint16_t server_port)
{
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(server_port);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    // Only now non-blocking: the connect above may block, as the kernel completes it from the
    // listen queue without the server's loop running.
    fcntl(fd, F_SETFL, O_NONBLOCK);
}

TcpClient::~TcpClient()
{
    close(fd);
}

void TcpClient::send(const Bytes &bytes)
{
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

Bytes TcpClient::receive_frame(ServerFixture &fx, int ms)
{
    Bytes frame;
    auto have_frame = [&] {
        uint8_t buf[4096];
        ssize_t n;
        // Takes all that has arrived, which may be part of a frame or several. What lies beyond
        // the first frame stays in pending_ for the next call, so two replies in one segment are
        // returned one by one.
        while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
            pending_.insert(pending_.end(), buf, buf + n);
        if (pending_.size() < 2)
            return false;
        size_t len = static_cast<size_t>(pending_[0] << 8 | pending_[1]);
        if (pending_.size() < 2 + len)
            return false;
        frame.assign(pending_.begin() + 2, pending_.begin() + 2 + static_cast<long>(len));
        pending_.erase(pending_.begin(), pending_.begin() + 2 + static_cast<long>(len));
        return true;
    };
    fx.run_until(have_frame, ms);
    return frame;
}

bool TcpClient::closed_by_server(ServerFixture &fx, int ms)
{
    return fx.run_until(
        [&] {
            uint8_t buf[4096];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            // Zero is an orderly close, and an error other than EAGAIN, such as a reset, counts as
            // closed too. Data read here is thrown away, so replies still wanted must be received
            // first.
            return n == 0 || (n < 0 && errno != EAGAIN);
        },
        ms);
}

Bytes framed(const Bytes &msg)
{
    Bytes b;
    put16(b, static_cast<uint16_t>(msg.size()));
    b.insert(b.end(), msg.begin(), msg.end());
    return b;
}

// ---- Faults and messages ------------------------------------------------------------------

namespace {

// Set by fail_next_send and used up by send_fails.
int sendto_failures;
int sendto_errno;
// The log hook has no argument for user data, so the capture is reached through this pointer. Only
// one can be active at a time.
DnsLogCapture *active_dns_capture;

void record_dns_message(int is_warning, const char *msg)
{
    if (active_dns_capture)
        active_dns_capture->lines.emplace_back(is_warning != 0, msg);
}

}  // namespace

void fail_next_send(int count, int err)
{
    // One count covers sendto and sendmmsg together.
    sendto_failures = count;
    sendto_errno = err;
}

DnsLogCapture::DnsLogCapture()
{
    active_dns_capture = this;
    qvdns_log_hook_set(record_dns_message);
}

DnsLogCapture::~DnsLogCapture()
{
    // Takes the hook out before clearing the pointer, the reverse of the constructor.
    qvdns_log_hook_set(nullptr);
    active_dns_capture = nullptr;
}

int DnsLogCapture::count(const std::string &text) const
{
    int n = 0;
    // Counts matching lines, not occurrences: a line containing the text twice adds 1.
    for (const auto &line : lines)
        n += line.second.find(text) != std::string::npos;
    return n;
}

// ---- kdig -----------------------------------------------------------------------------

std::string run_kdig(event_base *base, uint16_t port, const std::vector<std::string> &args)
{
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes as its
    // standard output does not inherit the flag.
    if (pipe2(out, O_CLOEXEC) < 0)
        return "";
    std::vector<std::string> argv_s = {"kdig", "@127.0.0.1", "-p", std::to_string(port),
                                       "+retry=0", "+timeout=2"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers refer to the strings in argv_s, which must not change or grow from here until
    // the spawn.
    for (std::string &s : argv_s)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid;
    int rc = posix_spawnp(&pid, "kdig", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent held a write end, read would never report the end of the output.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        ADD_FAILURE() << "cannot start kdig";
        return "";
    }
    // The server kdig is asking runs in this same thread, so a blocking read would keep it from
    // answering.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::string text;
    bool eof = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!eof && std::chrono::steady_clock::now() < deadline) {
        timeval tv = {0, 5000};
        event_base_loopexit(base, &tv);
        event_base_loop(base, QVLOOP_NO_EXIT_ON_EMPTY);
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof(buf))) > 0)
            text.append(buf, static_cast<size_t>(n));
        // Zero means that kdig closed its output; -1 only that nothing is there yet.
        eof = n == 0;
    }
    close(out[0]);
    // Without the end of output in time the child may still be running, and the wait below would
    // hang on it. Waiting in either case leaves no zombie.
    if (!eof)
        kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    return text;
}

}  // namespace qvtest

namespace qvtest {
namespace {

// With a count of 2, the next two sends fail with the chosen errno and the third goes through.
bool send_fails()
{
    if (sendto_failures <= 0)
        return false;
    --sendto_failures;
    errno = sendto_errno;
    return true;
}

}  // namespace
}  // namespace qvtest

// Takes the place of the C library's function for calls from this program. UdpClient::send comes
// through here too, so a failure meant for the server must be armed after the client has sent.
extern "C" ssize_t sendto(int fd, const void *buf, size_t len, int flags, const sockaddr *addr,
                          socklen_t addrlen)
{
    if (qvtest::send_fails())
        return -1;
    // The raw system call is needed because calling sendto by name would come back here.
    return syscall(SYS_sendto, fd, buf, len, flags, addr, addrlen);
}

extern "C" int sendmmsg(int fd, mmsghdr *msgs, unsigned n, int flags)
{
    // A failed batch uses up one count however many messages it holds, and none of them is sent.
    if (qvtest::send_fails())
        return -1;
    return static_cast<int>(syscall(SYS_sendmmsg, fd, msgs, n, flags));
}
