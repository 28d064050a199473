// A UDP DNS server port answering every A question with one fixed record,
// for dns_server_bench.sh to measure with dnsperf. Usage:
// dns-server-bench PORT. Serves 127.0.0.1:PORT until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include "corvane/dns.h"
#include "corvane/event.h"

namespace {

// Runs one UDP socket and an event loop in a single thread: the server port calls answer for each
// request, and the two signal events call on_signal, which ends the loop. main then releases the
// events and the port before the base they were made on.
const uint8_t kAddress[4] = {192, 0, 2, 1};

void answer(qvdns_server_request *req, void *)
{
    int rcode = 0;
    // Only a lone question of type 1 gets the record; several questions, or another type, get a
    // reply with rcode 5 and no record.
    if (req->nquestions == 1 && req->questions[0]->type == 1)
        qvdns_server_request_append_a(req, req->questions[0]->name, 1, kAddress, 300);
    else
        rcode = 5;
    qvdns_server_request_flags_set(req, 0x0400);
    // A request whose reply could not be sent is discarded here, as no later code gets to see it.
    if (qvdns_server_request_send_reply(req, rcode) < 0)
        qvdns_server_request_discard(req);
}

void on_signal(qvutil_socket_t, short, void *arg)
{
    event_base_loopbreak(static_cast<event_base *>(arg));
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        perror("bind");
        return 1;
    }
    event_base *base = event_base_new();
    qvdns_port *port = qvdns_server_port_open_udp(base, fd, 0, answer, nullptr);
    // Signals arrive as ordinary events of the loop, so on_signal does not run inside a signal
    // handler and can call the library.
    event *term = event_new(base, SIGTERM, QV_SIGNAL | QV_PERSIST, on_signal, base);
    event *intr = event_new(base, SIGINT, QV_SIGNAL | QV_PERSIST, on_signal, base);
    if (!port || !term || !intr || event_add(term, nullptr) < 0 || event_add(intr, nullptr) < 0) {
        fprintf(stderr, "cannot set up the server port\n");
        return 1;
    }
    event_base_dispatch(base);
    event_free(term);
    event_free(intr);
    qvdns_server_port_close(port);
    event_base_free(base);
    return 0;
}
