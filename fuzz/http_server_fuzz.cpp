// Whole requests sent to a server over a socket pair, the input cut into
// separate writes at each "|~|", so that the reading states resume at
// arbitrary places. Whatever arrives, every reply begins with a status
// line, and once the client closes the connection is gone.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "corvane/bufferevent.h"
#include "corvane/event.h"
#include "fuzz_check.h"
#include "http/server-internal.h"

namespace {

constexpr std::string_view kSplit = "|~|";
constexpr int kPasses = 8;

void echo(qvhttp_request *req, void *)
{
    qvhttp_send_reply(req, 200, nullptr, qvhttp_request_get_input_buffer(req));
}

void stream(qvhttp_request *req, void *)
{
    qvhttp_send_reply_start(req, 200, nullptr);
    qvhttp_send_reply_chunk(req, qvhttp_request_get_input_buffer(req));
    qvhttp_send_reply_end(req);
}

void other(qvhttp_request *req, void *)
{
    qvhttp_send_error(req, 418, qvhttp_request_get_uri(req));
}

void quiet(int, const char *) {}

qvhttp *fuzz_server()
{
    static qvhttp *server = [] {
        event_set_log_callback(quiet);
        qvhttp *http = qvhttp_new(event_base_new());
        qvhttp_set_cb(http, "/echo", echo, nullptr);
        qvhttp_set_cb(http, "/stream", stream, nullptr);
        qvhttp_set_generic_cb(http, other, nullptr);
        qvhttp_set_max_headers_size(http, 2048);
        qvhttp_set_max_body_size(http, 4096);
        qvhttp *vhost = qvhttp_new(nullptr);
        qvhttp_add_virtual_host(http, "*.example", vhost);
        qvhttp_set_cb(vhost, "/echo", stream, nullptr);
        return http;
    }();
    return server;
}

void run(event_base *base)
{
    for (int i = 0; i < kPasses; ++i)
        event_base_loop(base, QVLOOP_NONBLOCK);
}

void collect(int fd, std::string *out)
{
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
        out->append(buf, static_cast<size_t>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qvhttp *server = fuzz_server();
    event_base *base = server->base;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
        return 0;
    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    qvhttp_get_request(server, fds[0], reinterpret_cast<sockaddr *>(&peer), sizeof(sa_family_t));

    std::string out;
    std::string_view input(reinterpret_cast<const char *>(data), size);
    for (;;) {
        const size_t cut = input.find(kSplit);
        const std::string_view piece = input.substr(0, cut);
        if (!piece.empty() && send(fds[1], piece.data(), piece.size(), MSG_NOSIGNAL) < 0)
            break;
        run(base);
        collect(fds[1], &out);
        if (cut == std::string_view::npos)
            break;
        input.remove_prefix(cut + kSplit.size());
    }
    shutdown(fds[1], SHUT_WR);
    run(base);
    collect(fds[1], &out);
    close(fds[1]);
    run(base);

    // A reply carries the request's version, "HTTP/0.1" for a request
    // that claims it.
    FUZZ_CHECK(out.empty() || out.compare(0, 5, "HTTP/") == 0);
    FUZZ_CHECK(qvhttp_get_connection_count(server) == 0);
    return 0;
}
