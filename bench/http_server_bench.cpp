// The HTTP server for http_server_bench.sh and http_server_soak.sh: "/"
// answers a 13-byte body, "/file" the file FILE (sent from the file, not
// copied), anything else 404. Usage: http-server-bench PORT FILE. Serves
// 127.0.0.1:PORT until SIGTERM or SIGINT.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "corvane/buffer.h"
#include "corvane/bufferevent.h"
#include "corvane/event.h"
#include "corvane/http.h"

namespace {

constexpr char kHello[] = "Hello, World!";

struct Content {
    qvbuffer *reply;  // emptied by each reply, refilled before the next
    qvbuffer_file_segment *file;
};

void hello(qvhttp_request *req, void *arg)
{
    auto *content = static_cast<Content *>(arg);
    qvbuffer_add(content->reply, kHello, sizeof(kHello) - 1);
    qvhttp_send_reply(req, 200, "OK", content->reply);
}

void file(qvhttp_request *req, void *arg)
{
    auto *content = static_cast<Content *>(arg);
    if (qvbuffer_add_file_segment(content->reply, content->file, 0, -1) < 0) {
        qvhttp_send_error(req, 500, nullptr);
        return;
    }
    qvhttp_add_header(qvhttp_request_get_output_headers(req), "Content-Type", "application/octet-stream");
    qvhttp_send_reply(req, 200, "OK", content->reply);
}

// A socket stream that writes up to a whole file reply per pass, as
// nginx's sendfile does, instead of the default 16 KiB.
bufferevent *make_stream(event_base *base, void *)
{
    bufferevent *bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    if (bev)
        bufferevent_set_max_single_write(bev, 1 << 20);
    return bev;
}

void on_signal(qvutil_socket_t, short, void *arg)
{
    event_base_loopbreak(static_cast<event_base *>(arg));
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s PORT FILE\n", argv[0]);
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    Content content = {qvbuffer_new(), fd >= 0 ? qvbuffer_file_segment_new(fd, 0, -1, QVBUFFER_SEGMENT_CLOSE_ON_FREE)
                                               : nullptr};
    event_base *base = event_base_new();
    qvhttp *http = base ? qvhttp_new(base) : nullptr;
    event *term = base ? event_new(base, SIGTERM, QV_SIGNAL | QV_PERSIST, on_signal, base) : nullptr;
    event *intr = base ? event_new(base, SIGINT, QV_SIGNAL | QV_PERSIST, on_signal, base) : nullptr;
    if (!content.reply || !content.file || !http || !term || !intr ||
        qvhttp_bind_socket(http, "127.0.0.1", static_cast<uint16_t>(atoi(argv[1]))) < 0 ||
        event_add(term, nullptr) < 0 || event_add(intr, nullptr) < 0) {
        fprintf(stderr, "cannot set up the server\n");
        return 1;
    }
    qvhttp_set_cb(http, "/", hello, &content);
    qvhttp_set_cb(http, "/file", file, &content);
    qvhttp_set_default_content_type(http, "text/plain");
    qvhttp_set_bevcb(http, make_stream, nullptr);
    event_base_dispatch(base);
    event_free(term);
    event_free(intr);
    qvhttp_free(http);
    qvbuffer_file_segment_free(content.file);
    qvbuffer_free(content.reply);
    event_base_free(base);
    return 0;
}
