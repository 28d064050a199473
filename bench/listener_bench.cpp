// Accepts per second through a connection listener, beside a hand-written
// epoll + accept4 loop on the same kind of socket. Client threads connect
// to loopback as fast as they can and reset each connection at once (no
// TIME_WAIT left behind); the server side accepts and closes. Each round
// uses a fresh listening socket; the two servers run in alternation.
// One line per figure, in the format of bench_util.h.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "corvane/event.h"
#include "corvane/listener.h"

#include "bench_util.h"

using qvbench::median;
using qvbench::now_s;
using qvbench::print_figure;
using qvbench::print_figure_vs;

namespace {

constexpr int kConnections = 20000;
constexpr int kClients = 4;
constexpr int kRounds = 5;

int listening_socket(sockaddr_in *addr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 || listen(fd, 1024) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) < 0) {
        perror("listening socket");
        exit(1);
    }
    *addr = a;
    return fd;
}

// Connects kConnections times from kClients threads. A reset instead of a
// close would be cheaper, but a connection reset while still queued may
// never reach accept(), and both servers count every one.
std::vector<std::thread> start_clients(const sockaddr_in &to)
{
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([to] {
            for (int i = 0; i < kConnections / kClients; ++i) {
                int fd = socket(AF_INET, SOCK_STREAM, 0);
                if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) < 0)
                    perror("connect");
                close(fd);
            }
        });
    return clients;
}

struct ListenerRun {
    event_base *base;
    int accepted;
};

void on_accept(qvconnlistener *, qvutil_socket_t fd, sockaddr *, int, void *arg)
{
    auto *run = static_cast<ListenerRun *>(arg);
    close(fd);
    if (++run->accepted == kConnections)
        event_base_loopbreak(run->base);
}

double listener_round()
{
    sockaddr_in addr;
    int fd = listening_socket(&addr);
    ListenerRun run = {event_base_new(), 0};
    qvconnlistener *lev = qvconnlistener_new(run.base, on_accept, &run, QVCONNLISTENER_OPT_CLOSE_ON_FREE, 0, fd);
    double start = now_s();
    auto clients = start_clients(addr);
    event_base_dispatch(run.base);
    double elapsed = now_s() - start;
    for (auto &t : clients)
        t.join();
    qvconnlistener_free(lev);
    event_base_free(run.base);
    return kConnections / elapsed;
}

double raw_round()
{
    sockaddr_in addr;
    int fd = listening_socket(&addr);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    int accepted = 0;
    double start = now_s();
    auto clients = start_clients(addr);
    while (accepted < kConnections) {
        epoll_event out[8];
        if (epoll_wait(ep, out, 8, -1) <= 0)
            continue;
        int c;
        while ((c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
            close(c);
            ++accepted;
        }
    }
    double elapsed = now_s() - start;
    for (auto &t : clients)
        t.join();
    close(ep);
    close(fd);
    return kConnections / elapsed;
}

}  // namespace

int main()
{
    std::vector<double> lib, raw;
    for (int r = 0; r < kRounds; ++r) {
        raw.push_back(raw_round());
        lib.push_back(listener_round());
    }
    const std::string params =
        "clients=" + std::to_string(kClients) + " conns=" + std::to_string(kConnections);
    const double by_hand = median(raw);
    print_figure("accept", params, "hand-written epoll and accept4", by_hand, "accepts/s");
    print_figure_vs("accept", params, "qvconnlistener", median(lib), "accepts/s",
                    "hand-written epoll and accept4", by_hand);
    return 0;
}
