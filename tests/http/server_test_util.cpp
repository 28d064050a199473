/*
 * Runs a server and its clients in one thread, so the server makes progress only while a pump
 * function turns its loop. A test registers handlers, connects a RawClient, sends bytes and then
 * calls one of the client's waiting methods, which pump the loop and drain the socket until their
 * condition holds. What the client reads piles up in one string, which parse_responses splits
 * afresh from its start each time. Handlers are held by the TestServer, because the server keeps
 * only raw pointers to them.
 */
#include "server_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "connection_test_util.h"
#include "corvane/buffer.h"

namespace httptest {

namespace {

// The server binds to port 0, so the real port has to be asked of the socket afterwards. Returns 0
// when there is no socket or it can't be queried.
uint16_t bound_port(qvhttp_bound_socket *bound)
{
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    if (!bound || getsockname(qvhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr *>(&sin), &len) != 0)
        return 0;
    return ntohs(sin.sin_port);
}

// Where the head of text ends (after its empty line), or npos.
size_t head_end(const std::string &text, size_t from)
{
    // The npos case is kept apart, since adding 4 to it would wrap round to a small, valid-looking
    // offset.
    size_t end = text.find("\r\n\r\n", from);
    return end == std::string::npos ? end : end + 4;
}

// Decodes the chunked body at text[from...]: the end of the last chunk's
// trailer, or npos while incomplete.
size_t dechunk(const std::string &text, size_t from, std::string *body)
{
    // With "3\r\nabc\r\n0\r\n\r\n" from offset 0, the size line ends at 1, the data starts at 3
    // and the next size line at 8. That one reads 0, and the result is 13, just past the final
    // empty line.
    for (;;) {
        size_t line_end = text.find("\r\n", from);
        if (line_end == std::string::npos)
            return line_end;
        // strtoul stops at the first character that is no hex digit, so an extension after the
        // size is ignored.
        size_t size = std::strtoul(text.substr(from, line_end - from).c_str(), nullptr, 16);
        from = line_end + 2;
        // Steps back over the size line's own CRLF: without trailer fields, that CRLF and the next
        // one together form the empty line head_end looks for.
        if (size == 0)
            return head_end(text, from - 2);
        // The 2 is for the CRLF after the data. Chunks already appended to body stay there, so a
        // caller must drop body when it gets npos.
        if (text.size() < from + size + 2)
            return std::string::npos;
        body->append(text, from, size);
        from += size + 2;
    }
}

}  // namespace

// ---- Server -----------------------------------------------------------------------

TestServer::TestServer()
{
    // Each step needs the one before it; after a failure port_ stays 0.
    base_ = event_base_new();
    http_ = base_ ? qvhttp_new(base_) : nullptr;
    if (http_)
        port_ = bound_port(qvhttp_bind_socket_with_handle(http_, "127.0.0.1", 0));
}

TestServer::~TestServer()
{
    // The server goes before the loop it was created on. handlers_ is destroyed after this body,
    // so the pointers given to the server stay valid until it is freed.
    if (http_)
        qvhttp_free(http_);
    if (base_)
        event_base_free(base_);
}

std::string TestServer::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Each handler gets its own heap object, so its address stays the same when the vector grows. None
// is dropped before the TestServer goes, even if it is replaced.
Handler *TestServer::keep(Handler handler)
{
    handlers_.push_back(std::make_unique<Handler>(std::move(handler)));
    return handlers_.back().get();
}

// The plain function that the C interface needs; arg is the Handler pointer that keep() returned.
void TestServer::call(qvhttp_request *req, void *arg)
{
    (*static_cast<Handler *>(arg))(req);
}

int TestServer::on(const std::string &path, Handler handler, qvhttp *server)
{
    return qvhttp_set_cb(server ? server : http_, path.c_str(), call, keep(std::move(handler)));
}

void TestServer::on_any(Handler handler, qvhttp *server)
{
    qvhttp_set_generic_cb(server ? server : http_, call, keep(std::move(handler)));
}

bool TestServer::pump_until(const std::function<bool()> &done, int timeout_ms)
{
    // The qualified name is needed: inside the class, the plain one would find this method and not
    // the free function.
    return httptest::pump_until(base_, done, timeout_ms);
}

void TestServer::pump_for(int ms)
{
    httptest::pump_for(base_, ms);
}

qvtest::RunResult TestServer::curl(const std::vector<std::string> &args, int timeout_ms)
{
    // curl's own limit is in whole seconds, rounded down. The loop below gets 2 seconds more, so
    // that curl can give up by itself and report it.
    std::vector<std::string> all = {"--silent", "--show-error", "--max-time", std::to_string(timeout_ms / 1000)};
    all.insert(all.end(), args.begin(), args.end());
    qvtest::ChildProcess child("curl", all);
    if (!child.started())
        return {};
    // curl talks to the server in this process, so waiting for it without turning the loop would
    // leave it unanswered.
    pump_until([&] { return !child.running(); }, timeout_ms + 2000);
    return child.wait(1);
}

void reply_text(qvhttp_request *req, std::string_view body)
{
    qvbuffer *buf = qvbuffer_new();
    qvbuffer_add(buf, body.data(), body.size());
    qvhttp_send_reply(req, 200, "OK", buf);
    // The buffer still belongs to this function after the reply call.
    qvbuffer_free(buf);
}

// ---- Responses ----------------------------------------------------------------------

std::string Response::header(const std::string &name) const
{
    // Names are compared without regard to case, and of repeated fields the first wins.
    for (const auto &[key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    return {};
}

// Tells an absent header from one with an empty value, which header() returns alike.
bool Response::has(const std::string &name) const
{
    for (const auto &[key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

std::vector<Response> parse_responses(const std::string &text, bool closed, std::string *rest)
{
    std::vector<Response> out;
    size_t at = 0;
    for (;;) {
        size_t end = head_end(text, at);
        if (end == std::string::npos)
            break;
        Response r;
        size_t line_end = text.find("\r\n", at);
        r.status_line = text.substr(at, line_end - at);
        // "HTTP/1.1 404 Not Found" gives 404: atoi starts after the first space and stops at the
        // next.
        r.code = std::atoi(r.status_line.substr(r.status_line.find(' ') + 1).c_str());
        // end lies past the empty line, which itself starts at end - 2, so the loop stops there
        // and doesn't take it for a header.
        for (size_t p = line_end + 2; p + 2 < end;) {
            size_t e = text.find("\r\n", p);
            std::string line = text.substr(p, e - p);
            size_t colon = line.find(':');
            size_t value = line.find_first_not_of(' ', colon + 1);
            r.headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
            p = e + 2;
        }
        size_t next;
        // Tested first, because a 304 may carry a Content-Length although no body follows it.
        const bool no_body = r.code == 100 || r.code == 204 || r.code == 304;
        if (no_body) {
            next = end;
        } else if (r.has("Content-Length")) {
            size_t length = std::strtoul(r.header("Content-Length").c_str(), nullptr, 10);
            // Every break for an incomplete response comes before the push, with at still on its
            // status line, so the partial response is left whole for *rest.
            if (text.size() < end + length)
                break;
            r.body = text.substr(end, length);
            next = end + length;
        } else if (r.header("Transfer-Encoding") == "chunked") {
            next = dechunk(text, end, &r.body);
            if (next == std::string::npos)
                break;
        } else {
            // Only the close marks the end of such a body, so until then it can't be known to be
            // complete.
            if (!closed)
                break;
            r.body = text.substr(end);
            next = text.size();
        }
        out.push_back(std::move(r));
        at = next;
    }
    if (rest)
        *rest = text.substr(at);
    return out;
}

std::string mask_date(std::string text)
{
    // The search goes on from at + 2, past the CRLF of this match; from at itself it would find
    // the same masked line for ever.
    for (size_t at = text.find("\r\nDate: "); at != std::string::npos; at = text.find("\r\nDate: ", at + 2)) {
        size_t value = at + 8;
        text.replace(value, text.find("\r\n", value) - value, "*");
    }
    return text;
}

// ---- Raw client -------------------------------------------------------------------------

RawClient::RawClient(uint16_t port)
{
    // If the socket or the connection fails, fd_ stays -1 and connected() is false. The connect
    // can block without a turning loop, as the kernel completes it for a listening socket.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0) {
        fd_ = fd;
        // Non-blocking once connected, so that reads never stall the loop.
        fcntl(fd_, F_SETFL, O_NONBLOCK);
    } else if (fd >= 0) {
        close(fd);
    }
}

RawClient::~RawClient()
{
    if (fd_ >= 0)
        close(fd_);
}

void RawClient::send(std::string_view bytes)
{
    write_all(fd_, bytes);
}

// Reads all that has arrived. EAGAIN and EINTR only end this round, while end of stream or another
// error, such as a reset, counts as closed.
void RawClient::drain()
{
    char chunk[16384];
    for (;;) {
        ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
        if (n > 0) {
            received_.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            closed_ = true;
        return;
    }
}

std::vector<Response> RawClient::read_responses(TestServer &server, size_t count, int timeout_ms)
{
    // The condition parses with closed false, so a response that runs to the close isn't counted
    // early. After a timeout the result may hold fewer than count, and it holds more if more
    // arrived.
    server.pump_until(
        [&] {
            drain();
            return closed_ || parse_responses(received_, false).size() >= count;
        },
        timeout_ms);
    return parse_responses(received_, closed_);
}

bool RawClient::wait_closed(TestServer &server, int timeout_ms)
{
    return server.pump_until(
        [&] {
            drain();
            return closed_;
        },
        timeout_ms);
}

bool RawClient::wait_for(TestServer &server, std::string_view text, int timeout_ms)
{
    return server.pump_until(
        [&] {
            drain();
            // Searches everything received since the connection was made, so text that came before
            // this call counts too.
            return received_.find(text) != std::string::npos;
        },
        timeout_ms);
}

}  // namespace httptest
