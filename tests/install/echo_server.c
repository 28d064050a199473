/* An echo server on 127.0.0.1: every byte a client sends comes back.
 * Usage: echo_server [port]   (none or 0: a free port, printed at start)
 * Ctrl-C (SIGINT) stops it. */
#define _POSIX_C_SOURCE 200809L

#include <corvane/corvane.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Frees a stream once its output has gone: with the write low watermark
 * at 0 (the default) this runs when the output is empty. */
static void free_when_written(struct bufferevent *bev, void *arg)
{
    (void)arg;
    bufferevent_free(bev);
}

static void echo_read(struct bufferevent *bev, void *arg)
{
    (void)arg;
    /* Moves what arrived to the output without copying it. */
    bufferevent_write_buffer(bev, bufferevent_get_input(bev));
}

static void echo_event(struct bufferevent *bev, short what, void *arg)
{
    if (what & BEV_WHAT_ERROR) {
        bufferevent_free(bev);
    } else if (what & BEV_WHAT_EOF) {
        /* Freeing drops unwritten output: send the rest first. */
        if (qvbuffer_get_length(bufferevent_get_output(bev)) == 0)
            bufferevent_free(bev);
        else
            bufferevent_setcb(bev, NULL, free_when_written, echo_event, arg);
    }
}

static void on_accept(struct qvconnlistener *listener, qvutil_socket_t fd, struct sockaddr *peer,
                      int peerlen, void *arg)
{
    struct event_base *base = qvconnlistener_get_base(listener);
    struct bufferevent *bev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
    (void)peer;
    (void)peerlen;
    (void)arg;
    if (!bev) {
        qvutil_closesocket(fd);
        return;
    }
    bufferevent_setcb(bev, echo_read, NULL, echo_event, NULL);
    bufferevent_enable(bev, QV_READ | QV_WRITE);
}

/* The listener stays enabled after this returns: without a stop it would
 * be called again at once while accept keeps failing (say at EMFILE). */
static void on_accept_error(struct qvconnlistener *listener, void *arg)
{
    (void)arg;
    fprintf(stderr, "echo_server: accept: %s\n", strerror(errno));
    event_base_loopexit(qvconnlistener_get_base(listener), NULL);
}

static void on_sigint(qvutil_socket_t sig, short events, void *arg)
{
    (void)sig;
    (void)events;
    event_base_loopbreak(arg);
}

int main(int argc, char **argv)
{
    struct sockaddr_in sin;
    socklen_t len = sizeof(sin);
    struct event_base *base;
    struct qvconnlistener *listener;
    struct event *stop;
    int status = 1;

    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons((unsigned short)(argc > 1 ? atoi(argv[1]) : 0));

    base = event_base_new();
    if (!base)
        return 1;
    listener = qvconnlistener_new_bind(base, on_accept, NULL,
                                       QVCONNLISTENER_OPT_CLOSE_ON_FREE |
                                           QVCONNLISTENER_OPT_REUSE_ADDRESS,
                                       -1, (struct sockaddr *)&sin, sizeof(sin));
    if (!listener) {
        perror("echo_server: bind");
        event_base_free(base);
        return 1;
    }
    qvconnlistener_set_error_cb(listener, on_accept_error);

    /* A signal event takes the signal number where a descriptor goes. */
    stop = event_new(base, SIGINT, QV_SIGNAL | QV_PERSIST, on_sigint, base);
    if (stop && event_add(stop, NULL) == 0) {
        getsockname(qvconnlistener_get_fd(listener), (struct sockaddr *)&sin, &len);
        printf("echo server on 127.0.0.1:%d\n", ntohs(sin.sin_port));
        fflush(stdout);
        status = event_base_dispatch(base) < 0;
    }

    /* Everything that lives on the base goes before the base. */
    if (stop)
        event_free(stop);
    qvconnlistener_free(listener);
    event_base_free(base);
    return status;
}
