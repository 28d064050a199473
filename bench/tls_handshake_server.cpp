// A TLS server of TLS streams for tls_handshake_bench.sh: on 127.0.0.1:PORT
// every accepted connection becomes a socket-based TLS stream over OpenSSL
// that handshakes, drains what it reads and goes when the peer does.
// Usage: tls-handshake-server PORT CERT.pem KEY.pem
// Runs until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corvane/bufferevent.h"
#include "corvane/bufferevent_ssl.h"
#include "corvane/event.h"
#include "corvane/listener.h"

namespace {

void die(const char *what)
{
    fprintf(stderr, "tls-handshake-server: %s\n", what);
    ERR_print_errors_fp(stderr);
    exit(1);
}

void drain(bufferevent *bev, void *)
{
    qvbuffer *in = bufferevent_get_input(bev);
    qvbuffer_drain(in, qvbuffer_get_length(in));
}

void on_event(bufferevent *bev, short what, void *)
{
    if (what != BEV_WHAT_CONNECTED)
        bufferevent_free(bev);
}

void on_accept(qvconnlistener *listener, qvutil_socket_t fd, sockaddr *, int, void *arg)
{
    SSL *ssl = SSL_new(static_cast<SSL_CTX *>(arg));
    bufferevent *bev = ssl ? bufferevent_openssl_socket_new(qvconnlistener_get_base(listener), fd, ssl,
                                                            BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE)
                           : nullptr;
    // A failed constructor has freed the SSL; the socket is still ours.
    if (!bev) {
        close(fd);
        return;
    }
    bufferevent_setcb(bev, drain, nullptr, on_event, nullptr);
    bufferevent_enable(bev, QV_READ | QV_WRITE);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s PORT CERT.pem KEY.pem\n", argv[0]);
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_file(ctx, argv[2], SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, argv[3], SSL_FILETYPE_PEM) != 1)
        die("certificate and key");
    event_base *base = event_base_new();
    if (!base)
        die("event_base_new");
    sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    qvconnlistener *listener =
        qvconnlistener_new_bind(base, on_accept, ctx, QVCONNLISTENER_OPT_CLOSE_ON_FREE | QVCONNLISTENER_OPT_REUSE_ADDRESS,
                                -1, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
    if (!listener)
        die("listen");
    event_base_dispatch(base);
    qvconnlistener_free(listener);
    event_base_free(base);
    SSL_CTX_free(ctx);
    return 0;
}
