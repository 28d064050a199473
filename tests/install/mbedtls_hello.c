/* Links the TLS streams over mbed TLS through corvane-mbedtls.pc: a TLS
 * stream over a socket pair takes the context it is given and releases it
 * with the stream. */
#include <corvane/bufferevent_mbedtls.h>
#include <corvane/corvane.h>
#include <mbedtls/ssl.h>

#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void)
{
    int fd[2];
    int ok;
    struct event_base *base = event_base_new();
    struct bufferevent *bev;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_init(&ssl);
    if (!base || socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0 ||
        mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0 ||
        mbedtls_ssl_setup(&ssl, &conf) != 0)
        return 1;
    bev = bufferevent_mbedtls_socket_new(base, fd[0], &ssl, BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE);
    ok = bev && bufferevent_mbedtls_get_ssl(bev) == &ssl && bufferevent_getfd(bev) == fd[0];
    if (bev)
        bufferevent_free(bev);
    close(fd[1]);
    event_base_free(base);
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    printf("%s\n", ok ? "mbedtls-ok" : "mbedtls-failed");
    return !ok;
}
