/*
 * Lets a test act as both ends of an HTTP connection on one thread: pump_until alternates a
 * non-blocking pass of the event loop with the test's own predicate, which may accept, read or
 * write as the peer. Request callbacks copy what they are given into an Outcome, which has to
 * outlive its request. The peer is either the far end of a socket pair, with the connect or accept
 * steps set up by hand, or a loopback listener that takes real connects. scripted_server_args
 * instead builds the arguments for a Python server in a process of its own.
 */
#include "connection_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "corvane/bufferevent.h"

namespace httptest {

namespace {

void sleep_ms(int ms)
{
    timespec ts{0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

std::string buffer_text(qvbuffer *buf)
{
    std::string text(qvbuffer_get_length(buf), '\0');
    qvbuffer_copyout(buf, text.data(), text.size());
    return text;
}

void on_done(qvhttp_request *req, void *arg)
{
    auto *o = static_cast<Outcome *>(arg);
    ++o->done_calls;
    if (!req) {
        o->done_with_null = true;
        return;
    }
    o->done_with_itself = true;
    o->code = qvhttp_request_get_response_code(req);
    const char *reason = qvhttp_request_get_response_code_line(req);
    o->reason = reason ? reason : "";
    o->body += buffer_text(qvhttp_request_get_input_buffer(req));
    // Headers are copied in order with duplicates kept, so the Outcome stays usable after the
    // request is gone.
    for (const qvhttp_header *h = qvhttp_request_get_input_headers(req)->first; h; h = h->link.next)
        o->headers.emplace_back(h->key, h->value);
}

void on_chunk(qvhttp_request *req, void *arg)
{
    static_cast<Outcome *>(arg)->chunks.push_back(buffer_text(qvhttp_request_get_input_buffer(req)));
}

void on_error(qvhttp_request_error error, void *arg)
{
    static_cast<Outcome *>(arg)->errors.push_back(error);
}

}  // namespace

void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the test
        // process. EAGAIN is retried; other errors drop the rest. The loop is not pumped
        // meanwhile, so bytes for a client on this thread should fit the socket buffer.
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN) {
            sleep_ms(1);
            continue;
        }
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

std::string read_available(int fd)
{
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        // No data yet, end of file and errors all end the read alike, so an empty result does not
        // mean the peer has closed. The descriptor must be non-blocking, or the recv after the
        // last bytes would hang.
        if (n <= 0)
            return text;
        text.append(chunk, static_cast<size_t>(n));
    }
}

bool pump_until(event_base *base, const std::function<bool()> &done, int timeout_ms)
{
    // done() is asked once per pass: it may accept or read as it goes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        event_base_loop(base, QVLOOP_NONBLOCK);
        // The predicate is asked before the clock, so a condition met on the last pass still
        // counts as success.
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        sleep_ms(1);
    }
}

void pump_for(event_base *base, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    pump_until(base, [&] { return std::chrono::steady_clock::now() > deadline; }, ms + 1000);
}

std::string Outcome::header(const std::string &name) const
{
    for (const auto &[key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    return {};
}

void count_closes(qvhttp_connection *qvcon, int *closes)
{
    // The callback writes through a raw pointer, so the counter must still exist whenever the
    // connection can close.
    qvhttp_connection_set_closecb(qvcon, [](qvhttp_connection *, void *arg) { ++*static_cast<int *>(arg); },
                                  closes);
}

qvhttp_request *new_recorded_request(Outcome *outcome, bool chunked)
{
    qvhttp_request *req = qvhttp_request_new(on_done, outcome);
    if (!req)
        return nullptr;
    qvhttp_request_set_error_cb(req, on_error);
    if (chunked)
        qvhttp_request_set_chunked_cb(req, on_chunk);
    return req;
}

// ---- Paired connections ---------------------------------------------------------

PairedConnection::PairedConnection(event_base *base, const char *address, uint16_t port)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) < 0)
        return;
    peer_ = fds[1];
    // BEV_OPT_CLOSE_ON_FREE gives fds[0] to the stream, which leaves peer_ as the one descriptor
    // for the destructor to close.
    bufferevent *stream = bufferevent_socket_new(base, fds[0], BEV_OPT_CLOSE_ON_FREE);
    qvcon_ = qvhttp_connection_base_bufferevent_new(base, nullptr, stream, address, port);
}

PairedConnection::~PairedConnection()
{
    if (qvcon_)
        qvhttp_connection_free(qvcon_);
    if (peer_ >= 0)
        close(peer_);
}

std::string PairedConnection::read_peer()
{
    return read_available(peer_);
}

void PairedConnection::write_peer(std::string_view bytes)
{
    write_all(peer_, bytes);
}

void PairedConnection::close_peer()
{
    close(peer_);
    // -1 keeps the destructor from closing this number again, when it may already belong to
    // another descriptor.
    peer_ = -1;
}

PairedClient::PairedClient(event_base *base) : PairedConnection(base, "127.0.0.1", 80)
{
    // What a successful connect leaves behind.
    qvcon_->flags |= QVHTTP_CON_OUTGOING;
    // With the state idle, the next request is written over the socket pair and no connect is
    // tried.
    qvcon_->state = QVCON_IDLE;
    bufferevent_setcb(qvcon_->stream, qvhttp_read_cb, qvhttp_write_cb, qvhttp_error_cb, qvcon_);
}

PairedServer::PairedServer(event_base *base, std::function<void(qvhttp_request *)> on_request)
    : PairedConnection(base, "peer", 1), on_request_(std::move(on_request))
{
    qvcon_->flags |= QVHTTP_CON_INCOMING;
    qvhttp_request *req = qvhttp_request_new(handle, this);
    req->kind = QVHTTP_REQUEST;
    req->flags |= QVHTTP_REQ_OWN_CONNECTION;
    req->user_finished = 1;
    req->qvcon = qvcon_;
    // The request goes into the list before reading starts, so there is one to fill when bytes
    // arrive.
    qvcon_->requests.push_back(req);
    qvhttp_start_read_(qvcon_);
}

void PairedServer::handle(qvhttp_request *req, void *arg)
{
    static_cast<PairedServer *>(arg)->on_request_(req);
}

// ---- Sockets --------------------------------------------------------------------

LoopbackListener::LoopbackListener(uint16_t port)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    // Lets the listener bind a port that was in use a moment ago, as when a test listens on one
    // from refused_port.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    // With port 0 the kernel picks the port and getsockname writes it back into sin. port_ is set
    // after all three calls succeed.
    if (bind(fd_, reinterpret_cast<sockaddr *>(&sin), len) < 0 || listen(fd_, 16) < 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &len) < 0)
        return;
    port_ = ntohs(sin.sin_port);
}

LoopbackListener::~LoopbackListener()
{
    if (fd_ >= 0)
        close(fd_);
}

int LoopbackListener::accept_one()
{
    return accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

InProcessServer::InProcessServer(std::vector<std::string> replies) : replies_(std::move(replies)) {}

InProcessServer::~InProcessServer()
{
    for (const Conn &c : conns_)
        close(c.fd);
}

void InProcessServer::serve()
{
    for (int fd; (fd = listener_.accept_one()) >= 0;)
        conns_.push_back({fd, {}});
    // Bytes are kept per connection because a head may arrive over several reads, and one read may
    // hold several heads: each pass of the inner loop cuts off one head with its blank line and
    // leaves the rest pending.
    for (Conn &c : conns_) {
        std::string more = read_available(c.fd);
        seen_ += more;
        c.pending += more;
        for (size_t end; (end = c.pending.find("\r\n\r\n")) != std::string::npos;) {
            c.pending.erase(0, end + 4);
            // Replies are used up in order across all connections. Requests beyond the last reply
            // are counted but get no answer.
            if (answered_ < replies_.size())
                write_all(c.fd, replies_[answered_]);
            ++answered_;
        }
    }
}

uint16_t refused_port()
{
    LoopbackListener listener;
    return listener.port();  // closed again when the listener goes
}

// ---- Peer processes -------------------------------------------------------------

std::vector<std::string> scripted_server_args(uint16_t port, const std::vector<ScriptedReply> &replies)
{
    // One connection at a time; a request is its head plus a body of its
    // Content-Length.
    static const char kScript[] = R"PY(
import socket, sys
replies = []
args = sys.argv[2:]
for i in range(0, len(args), 2):
    replies.append((bytes.fromhex(args[i]), args[i + 1]))
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1])))
srv.listen(8)
conns = 0
reqs = 0
held = []
while True:
    c, _ = srv.accept()
    conns += 1
    print("conn %d" % conns, flush=True)
    data = b""
    while True:
        while b"\r\n\r\n" not in data:
            more = c.recv(65536)
            if not more:
                break
            data += more
        if b"\r\n\r\n" not in data:
            break
        head, _, data = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v.strip())
        while len(data) < length:
            more = c.recv(65536)
            if not more:
                break
            data += more
        data = data[length:]
        reqs += 1
        print("req %d %s" % (reqs, head.split(b"\r\n")[0].decode()), flush=True)
        if reqs > len(replies):
            break
        reply, mode = replies[reqs - 1]
        if mode == "hold":
            held.append(c)
            break
        c.sendall(reply)
        if mode == "close":
            break
    if not held or held[-1] is not c:
        c.close()
)PY";
    // With -c, sys.argv[1] is the port, and the rest come in pairs of hex reply and mode.
    std::vector<std::string> argv = {"-u", "-c", kScript, std::to_string(port)};
    static const char kHex[] = "0123456789abcdef";
    for (const ScriptedReply &r : replies) {
        std::string hex;
        // unsigned char keeps bytes above 127 from indexing the table with a negative number. A
        // newline, 0x0a, becomes "0a"; hex also carries NUL bytes, which an argument cannot.
        for (unsigned char c : r.bytes) {
            hex += kHex[c >> 4];
            hex += kHex[c & 15];
        }
        argv.push_back(hex);
        // hold wins over close_after: the script then reads the request, sends nothing and keeps
        // the socket open.
        argv.push_back(r.hold ? "hold" : r.close_after ? "close" : "keep");
    }
    return argv;
}

}  // namespace httptest
