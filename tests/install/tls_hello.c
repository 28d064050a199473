/* Links the TLS streams through corvane-openssl.pc: a TLS stream over a
 * socket pair takes the SSL it is given and frees it with the stream. */
#include <corvane/bufferevent_ssl.h>
#include <corvane/corvane.h>
#include <openssl/ssl.h>

#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void)
{
    int fd[2];
    int ok;
    struct event_base *base = event_base_new();
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = ctx ? SSL_new(ctx) : NULL;
    struct bufferevent *bev;
    if (!base || !ssl || socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0)
        return 1;
    bev = bufferevent_openssl_socket_new(base, fd[0], ssl, BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE);
    ok = bev && bufferevent_openssl_get_ssl(bev) == ssl && bufferevent_getfd(bev) == fd[0];
    if (bev)
        bufferevent_free(bev);
    close(fd[1]);
    event_base_free(base);
    SSL_CTX_free(ctx);
    printf("%s\n", ok ? "tls-ok" : "tls-failed");
    return !ok;
}
