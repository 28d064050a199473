/* Compiled as strict C11: the TLS headers stand on their own beside the
 * umbrella header. */
#include <corvane/bufferevent_mbedtls.h>
#include <corvane/bufferevent_ssl.h>
#include <corvane/corvane.h>

#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

/* The TLS accessors answer their "not a TLS stream" results for a socket
 * stream. */
static int socket_stream_is_no_tls_stream(void)
{
    int ok;
    int fd[2];
    struct event_base *base = event_base_new();
    struct bufferevent *bev;
    if (!base || socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0)
        return 0;
    bev = bufferevent_socket_new(base, fd[0], BEV_OPT_CLOSE_ON_FREE);
    if (!bev)
        return 0;
    ok = bufferevent_get_ssl_error(bev) == 0 && bufferevent_ssl_get_flags(bev) == UINT64_MAX &&
         bufferevent_ssl_set_flags(bev, BUFFEREVENT_SSL_BATCH_WRITE) == UINT64_MAX &&
         bufferevent_ssl_get_allow_dirty_shutdown(bev) == -1 && BUFFEREVENT_SSL_OPEN == 0 &&
         BUFFEREVENT_SSL_CONNECTING == 1 && BUFFEREVENT_SSL_ACCEPTING == 2 &&
         bufferevent_mbedtls_get_ssl(bev) == NULL && bufferevent_get_mbedtls_error(bev) == 0 &&
         bufferevent_mbedtls_get_allow_dirty_shutdown(bev) == -1 && bufferevent_mbedtls_renegotiate(bev) == -1;
    bufferevent_free(bev);
    close(fd[1]);
    event_base_free(base);
    return ok;
}

int main(void)
{
    if (!socket_stream_is_no_tls_stream()) {
        fprintf(stderr, "TLS accessors misbehaved on a socket stream\n");
        return 1;
    }
    return 0;
}
