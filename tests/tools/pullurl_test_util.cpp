/*
 * Runs pullurl as a child process and plays the HTTP peer it talks to. The peer's constructor
 * binds a loopback socket, and a thread started by start_listening() then accepts connections one
 * after another, gathers each request until its announced length has arrived, and acts on it. The
 * test's thread sees the received bytes through a list guarded by mu_, and stop_ is what ends the
 * serving loops.
 */
#include "pullurl_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace tooltest {
namespace {

using qvtest::sleep_ms;

// The length a request announces, once its headers are complete; -1 while
// they are not.
long long expected_request_size(const std::string &bytes)
{
    size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos)
        return -1;
    long long body = 0;
    // The final CRLF pair is cut off; other lines keep their "\r", where atoll stops.
    std::istringstream lines(bytes.substr(0, end));
    std::string line;
    while (std::getline(lines, line)) {
        const std::string name = "content-length:";
        if (line.size() > name.size()) {
            std::string head = line.substr(0, name.size());
            for (char &c : head)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (head == name)
                body = std::atoll(line.c_str() + name.size());
        }
    }
    // The 4 covers the blank line: "GET / HTTP/1.1" and CRLF CRLF give 14 + 4 + 0 = 18 bytes.
    // Without a Content-Length the body counts as empty.
    return static_cast<long long>(end + 4) + body;
}

}  // namespace

RunResult run_pullurl(const std::vector<std::string> &args, const std::string &cwd, int timeout_s)
{
    PullurlProcess process(args, cwd);
    return process.wait(timeout_s);
}

ScriptedServer::ScriptedServer(Act act, std::string reply, bool listen_now, uint16_t port)
    : act_(act), reply_(std::move(reply))
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    // A fixed port may still hold the closed connections of an earlier run.
    const int on = 1;
    if (fd_ >= 0)
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // getsockname replaces a requested port 0 with the one the kernel chose, which port() and
    // url() need.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(sin.sin_port);
    if (listen_now)
        start_listening();
}

ScriptedServer::~ScriptedServer()
{
    // The thread must be joined before fd_ is closed, since serve() polls and accepts on it.
    stop();
    if (fd_ >= 0)
        close(fd_);
}

std::string ScriptedServer::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ScriptedServer::start_listening()
{
    // A second call while the thread runs does nothing; assigning over a joinable std::thread
    // would terminate the process.
    if (fd_ < 0 || thread_.joinable() || listen(fd_, 8) != 0)
        return;
    thread_ = std::thread([this] { serve(); });
}

void ScriptedServer::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

std::vector<std::string> ScriptedServer::requests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

void ScriptedServer::serve()
{
    while (!stop_) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 20) != 1)
            continue;
        int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0)
            serve_one(conn);
    }
}

// Every wait is a short poll that looks at stop_, so stop() is prompt.
void ScriptedServer::serve_one(int conn)
{
    size_t index;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The entry exists from the accept on, so it is empty until the first bytes arrive.
        requests_.emplace_back();
        index = requests_.size() - 1;
    }
    std::string got;
    while (!stop_) {
        long long want = expected_request_size(got);
        if (want >= 0 && static_cast<long long>(got.size()) >= want)
            break;
        if (act_ == Act::ResetEarly && !got.empty())
            break;
        pollfd p = {conn, POLLIN, 0};
        if (poll(&p, 1, 20) != 1)
            continue;
        char buf[16384];
        ssize_t n = recv(conn, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
        std::lock_guard<std::mutex> lock(mu_);
        // Stored after every read, so a test can look at a request still in progress.
        requests_[index] = got;
    }
    switch (act_) {
    case Act::Reply:
        // If the tool has already gone, send fails instead of raising SIGPIPE in the test process.
        send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        break;
    case Act::ResetEarly: {
        // Lingering on with a time of zero makes close() send a reset rather than an orderly end.
        linger abort_on_close = {1, 0};
        setsockopt(conn, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
        break;
    }
    case Act::Hang:
        while (!stop_)
            sleep_ms(20);
        break;
    case Act::Close:
        break;
    }
    close(conn);
}

std::string http_reply(const std::string &body, const std::string &status)
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace tooltest
