// Socket streams against what they can at best be:
//   echo     1 GiB over loopback TCP in 16 KiB writes: a client stream sends,
//            a server stream sends everything back, the client counts it.
//            MiB/s, median of the rounds, beside a hand-written epoll echo
//            reading 16 KiB at a time, run in alternation. The client writes
//            with bufferevent_write (a copy into the output) and, as the
//            hand-written one does, from its own memory (by reference).
//   pairs    10,000 socket streams on 5,000 socket pairs, each stream
//            sending 100 small messages in ping-pong with its partner.
//            Messages per second.
// One line per figure, in the format of bench_util.h.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvane/bufferevent.h"
#include "corvane/event.h"

#include "bench_util.h"

using qvbench::median;
using qvbench::now_s;
using qvbench::print_figure;
using qvbench::print_figure_vs;

namespace {

// Measures echo throughput and message rate in one thread over local sockets. In the stream echo,
// client_feed queues data, server_read sends it back and client_read counts it, which makes room
// for client_feed to queue more, until all bytes have returned and the loop is broken.
// epoll_echo_mib_s keeps the same window with its own counters and buffer. main alternates the
// three echo variants and prints the hand-written median first, since the others are shown as
// ratios to it; the ping-pong over socket pairs runs once at the end.
constexpr size_t kChunk = 16384;
constexpr size_t kInFlight = 4u << 20;  // the client's bytes not yet echoed
constexpr int kRounds = 3;

void die(const char *what)
{
    perror(what);
    exit(1);
}

// A connected loopback TCP pair, both ends non-blocking.
void tcp_pair(int fd[2])
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The address has port 0, so bind picks a free port, and getsockname writes it into a for the
    // connect below.
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)) || listen(l, 1) ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len))
        die("listen");
    fd[0] = socket(AF_INET, SOCK_STREAM, 0);
    // The socket still blocks here, so the connection is complete on return. The listen queue
    // takes it before accept4 runs, which lets one thread set up both ends; fd[0] becomes
    // non-blocking only afterwards.
    if (connect(fd[0], reinterpret_cast<sockaddr *>(&a), sizeof(a)))
        die("connect");
    fd[1] = accept4(l, nullptr, nullptr, SOCK_NONBLOCK);
    if (fd[1] < 0)
        die("accept");
    close(l);
    int one = 1;
    for (int i = 0; i < 2; ++i)
        setsockopt(fd[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (qvutil_make_socket_nonblocking(fd[0]))
        die("nonblocking");
}

// ---- Echo through two socket streams -------------------------------------------------

struct StreamEcho {
    bufferevent *client;
    size_t total;
    bool by_reference;
    size_t sent = 0;
    size_t received = 0;
};

// Runs once to start the echo and then from both client callbacks. It stops at the in-flight limit
// or when more than one chunk waits in the output, so it fills the output to at most two chunks,
// 32,768 bytes. sent grows by whole chunks and meets total exactly only if total is a multiple of
// kChunk.
void client_feed(StreamEcho *e)
{
    // Static because the output may still refer to these bytes after the function returns; the
    // null cleanup arguments mean that nothing is released afterwards.
    static char chunk[kChunk];
    while (e->sent < e->total && e->sent - e->received < kInFlight &&
           qvbuffer_get_length(bufferevent_get_output(e->client)) <= kChunk) {
        if (e->by_reference)
            qvbuffer_add_reference(bufferevent_get_output(e->client), chunk, kChunk, nullptr,
                                   nullptr);
        else
            bufferevent_write(e->client, chunk, kChunk);
        e->sent += kChunk;
    }
}

void client_read(bufferevent *bev, void *arg)
{
    auto *e = static_cast<StreamEcho *>(arg);
    qvbuffer *in = bufferevent_get_input(bev);
    const size_t n = qvbuffer_get_length(in);
    qvbuffer_drain(in, n);
    e->received += n;
    client_feed(e);
    // Both streams stay enabled, so the loop would go on waiting for events; the last echoed byte
    // has to end it.
    if (e->received >= e->total)
        event_base_loopbreak(bufferevent_get_base(bev));
}

void client_write(bufferevent *, void *arg)
{
    client_feed(static_cast<StreamEcho *>(arg));
}

void server_read(bufferevent *bev, void *)
{
    bufferevent_write_buffer(bev, bufferevent_get_input(bev));
}

double stream_echo_mib_s(size_t total, bool by_reference)
{
    int fd[2];
    tcp_pair(fd);
    event_base *base = event_base_new();
    StreamEcho e{bufferevent_socket_new(base, fd[0], BEV_OPT_CLOSE_ON_FREE), total, by_reference};
    bufferevent *server = bufferevent_socket_new(base, fd[1], BEV_OPT_CLOSE_ON_FREE);
    bufferevent_setcb(e.client, client_read, client_write, nullptr, &e);
    bufferevent_setcb(server, server_read, nullptr, nullptr, nullptr);
    // The write callback comes once the output is down to one chunk, the level at which
    // client_feed accepts more, so the client can refill before it runs dry.
    bufferevent_setwatermark(e.client, QV_WRITE, kChunk, 0);
    bufferevent_enable(e.client, QV_READ | QV_WRITE);
    bufferevent_enable(server, QV_READ | QV_WRITE);
    const double t0 = now_s();
    client_feed(&e);
    event_base_dispatch(base);
    const double t = now_s() - t0;
    if (e.received != total)
        die("stream echo lost bytes");
    bufferevent_free(e.client);
    bufferevent_free(server);
    event_base_free(base);
    // Bytes per second scaled to MiB: 1 GiB in 0.5 s gives 2048.
    return total / t / (1 << 20);
}

// ---- The same echo by hand over epoll -------------------------------------------------

// Bytes read and not yet written back, with the read position.
struct Pending {
    std::vector<char> data = std::vector<char>(kInFlight + kChunk);
    size_t begin = 0;
    size_t end = 0;
};

double epoll_echo_mib_s(size_t total)
{
    static char chunk[kChunk];
    static char sink[kChunk];
    int fd[2];
    tcp_pair(fd);
    const int client = fd[0], server = fd[1];
    int ep = epoll_create1(0);
    epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.fd = client;
    epoll_ctl(ep, EPOLL_CTL_ADD, client, &ev);
    ev.events = EPOLLIN;
    ev.data.fd = server;
    epoll_ctl(ep, EPOLL_CTL_ADD, server, &ev);
    bool client_out = true, server_out = false;
    Pending p;
    size_t sent = 0, received = 0, chunk_off = 0;
    // Changes the registration only when the wanted state differs, which saves an epoll_ctl call
    // on the other passes. now refers to the caller's flag, which follows what was last requested
    // from epoll.
    auto set_out = [&](int sfd, bool &now, bool want) {
        if (now == want)
            return;
        now = want;
        epoll_event e = {};
        e.events = want ? EPOLLIN | EPOLLOUT : EPOLLIN;
        e.data.fd = sfd;
        epoll_ctl(ep, EPOLL_CTL_MOD, sfd, &e);
    };
    const double t0 = now_s();
    epoll_event events[8];
    while (received < total) {
        const int n = epoll_wait(ep, events, 8, -1);
        for (int i = 0; i < n; ++i) {
            const int sfd = events[i].data.fd;
            const uint32_t what = events[i].events;
            if (sfd == client && (what & EPOLLIN)) {
                ssize_t r = read(client, sink, kChunk);
                if (r > 0)
                    received += static_cast<size_t>(r);
            }
            if (sfd == client && (what & EPOLLOUT)) {
                while (sent < total && sent - received < kInFlight) {
                    ssize_t w = write(client, chunk + chunk_off, kChunk - chunk_off);
                    if (w <= 0)
                        break;
                    // A short write leaves the rest of the chunk for next time: after 10,000 bytes
                    // the next write offers 6,384, and then the offset wraps to 0. As total is a
                    // multiple of kChunk, the last write ends exactly on it.
                    chunk_off = (chunk_off + static_cast<size_t>(w)) % kChunk;
                    sent += static_cast<size_t>(w);
                }
            }
            // Reads only with room for a full chunk after end. Space at the front is not reused
            // until everything is written and both positions return to 0.
            if (sfd == server && (what & EPOLLIN) && p.end + kChunk <= p.data.size()) {
                ssize_t r = read(server, p.data.data() + p.end, kChunk);
                if (r > 0)
                    p.end += static_cast<size_t>(r);
            }
            // Tries to write right after the read without waiting for EPOLLOUT, which is requested
            // below only while bytes are left over.
            if (sfd == server && p.begin < p.end) {
                ssize_t w = write(server, p.data.data() + p.begin, p.end - p.begin);
                if (w > 0)
                    p.begin += static_cast<size_t>(w);
                if (p.begin == p.end)
                    p.begin = p.end = 0;
            }
        }
        // A level-triggered EPOLLOUT would wake the loop again and again with nothing to send, so
        // it is dropped while the client is at its limit or done, and while the server has nothing
        // pending.
        set_out(client, client_out, sent < total && sent - received < kInFlight);
        set_out(server, server_out, p.begin < p.end);
    }
    const double t = now_s() - t0;
    close(ep);
    close(client);
    close(server);
    return total / t / (1 << 20);
}

// ---- Many small streams ---------------------------------------------------------------

constexpr int kPairs = 5000;
constexpr int kMessages = 100;
constexpr size_t kMessageSize = 32;

struct PingPong {
    int left;  // messages this stream still sends
    int *streams_done;
    int *messages;
};

// Answers each whole message until this stream has used up its sends; a partial message stays in
// the input. The loop ends when all 10,000 streams have sent their share and 1,000,000 messages
// have arrived.
void pong_read(bufferevent *bev, void *arg)
{
    auto *pp = static_cast<PingPong *>(arg);
    qvbuffer *in = bufferevent_get_input(bev);
    char msg[kMessageSize];
    while (qvbuffer_get_length(in) >= kMessageSize) {
        bufferevent_read(bev, msg, kMessageSize);
        ++*pp->messages;
        if (pp->left > 0) {
            bufferevent_write(bev, msg, kMessageSize);
            if (--pp->left == 0)
                ++*pp->streams_done;
        }
    }
    if (*pp->streams_done == 2 * kPairs && *pp->messages == 2 * kPairs * kMessages)
        event_base_loopbreak(bufferevent_get_base(bev));
}

double pairs_messages_per_s()
{
    event_base *base = event_base_new();
    std::vector<bufferevent *> bevs;
    // Sized once, since each callback keeps a pointer to its element and growing the vector could
    // move them.
    std::vector<PingPong> state(2 * kPairs);
    int streams_done = 0, messages = 0;
    for (int i = 0; i < kPairs; ++i) {
        int fd[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd))
            die("socketpair");
        for (int j = 0; j < 2; ++j) {
            PingPong &pp = state[2 * i + j];
            pp = {kMessages, &streams_done, &messages};
            bufferevent *bev = bufferevent_socket_new(base, fd[j], BEV_OPT_CLOSE_ON_FREE);
            bufferevent_setcb(bev, pong_read, nullptr, nullptr, &pp);
            bufferevent_enable(bev, QV_READ | QV_WRITE);
            bevs.push_back(bev);
        }
    }
    const double t0 = now_s();
    char msg[kMessageSize] = "ping";
    // One side of each pair opens; its partner answers each message.
    for (int i = 0; i < kPairs; ++i) {
        bufferevent_write(bevs[2 * i], msg, kMessageSize);
        // The opening message counts as one of the 100, leaving 99. The partner answers every
        // message, and its hundredth reply finds the opener at 0, so the exchange stops with 100
        // sent and received on each side.
        --state[2 * i].left;
    }
    event_base_dispatch(base);
    const double t = now_s() - t0;
    for (bufferevent *bev : bevs)
        bufferevent_free(bev);
    event_base_free(base);
    return messages / t;
}

}  // namespace

int main(int argc, char **argv)
{
    size_t total = size_t{1} << 30;
    if (argc > 1)
        total = static_cast<size_t>(atol(argv[1])) << 20;
    // Both echo versions need a multiple of kChunk to finish on exactly total. A whole MiB is 64
    // chunks, so sizes given in MiB lose nothing here.
    total -= total % kChunk;

    std::vector<double> by_hand, copying, referencing;
    for (int r = 0; r < kRounds; ++r) {
        by_hand.push_back(epoll_echo_mib_s(total));
        copying.push_back(stream_echo_mib_s(total, false));
        referencing.push_back(stream_echo_mib_s(total, true));
    }
    const std::string params = std::to_string(total >> 20) + " MiB in 16 KiB writes";
    const std::string method = event_get_supported_methods()[0];
    const double hand = median(by_hand);
    print_figure("echo", params, "hand-written epoll", hand, "MiB/s");
    print_figure_vs("echo", params, "socket streams (" + method + ") writing copies",
                    median(copying), "MiB/s", "hand-written epoll", hand);
    print_figure_vs("echo", params, "socket streams (" + method + ") writing by reference",
                    median(referencing), "MiB/s", "hand-written epoll", hand);

    print_figure("pairs",
                 std::to_string(2 * kPairs) + " streams x " + std::to_string(kMessages) +
                     " messages of " + std::to_string(kMessageSize) + " bytes",
                 "socket streams (" + method + ")", pairs_messages_per_s(), "messages/s");
    return 0;
}
