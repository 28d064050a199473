/* Compiled as strict C11: the public headers must stand on their own. */
#include <corvane/corvane.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

static int messages;

static void count_message(int severity, const char *msg)
{
    (void)severity;
    (void)msg;
    ++messages;
}

static void ignore_dns_message(int is_warning, const char *msg)
{
    (void)is_warning;
    (void)msg;
}

static void on_timeout(qvutil_socket_t fd, short what, void *arg)
{
    (void)fd;
    /* An exact match, so a call carrying any further flag isn't counted. */
    if (what == QV_TIMEOUT)
        ++*(int *)arg;
}

/* A C program runs a timer on a base through the opaque records. */
static int run_one_timer(void)
{
    int fired = 0;
    struct timeval soon = {0, 1000};
    struct event_base *base = event_base_new();
    struct event *ev;
    if (!base)
        return 0;
    ev = event_new(base, -1, 0, on_timeout, &fired);
    /* Without QV_PERSIST the timer fires once after 1 ms and leaves nothing pending, so dispatch
       ends by itself with 1, its result for a base without events. */
    if (!ev || event_add(ev, &soon) != 0 || event_base_dispatch(base) != 1)
        return 0;
    event_free(ev);
    event_base_free(base);
    return fired == 1;
}

static void on_read(struct bufferevent *bev, void *arg)
{
    char got[8] = {0};
    /* At most 7 bytes are read into the zeroed 8, so the text stays terminated for strcmp. The six
       bytes of "stream" must all arrive in this one call. */
    bufferevent_read(bev, got, sizeof(got) - 1);
    *(int *)arg = strcmp(got, "stream") == 0;
    /* Stream b keeps waiting for input, so the loop has to be stopped by hand. */
    event_base_loopbreak(bufferevent_get_base(bev));
}

/* A C program echoes through two socket streams on a socket pair. */
static int run_one_stream(void)
{
    int ok = 0;
    int fd[2];
    struct event_base *base = event_base_new();
    struct bufferevent *a, *b;
    if (!base || socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0)
        return 0;
    a = bufferevent_socket_new(base, fd[0], BEV_OPT_CLOSE_ON_FREE);
    /* Each stream owns its end of the pair, which is why no descriptor is closed below. Deferral
       makes b's callback run from the loop. */
    b = bufferevent_socket_new(base, fd[1], BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
    if (!a || !b)
        return 0;
    bufferevent_setcb(b, on_read, NULL, NULL, &ok);
    bufferevent_enable(b, QV_READ);
    /* Data goes one way, from a to b. A result of 0 means that on_read broke the loop, where 1
       would mean that it ran out of events. */
    if (bufferevent_write(a, "stream", 6) != 0 || event_base_dispatch(base) != 0)
        return 0;
    bufferevent_free(a);
    bufferevent_free(b);
    event_base_free(base);
    return ok;
}

/* A C program builds a request and walks its header list directly. */
static int run_one_request(void)
{
    int ok;
    const struct qvhttp_header *h;
    struct qvhttp_request *req = qvhttp_request_new(NULL, NULL);
    struct qvhttp_header_list *headers;
    if (!req)
        return 0;
    headers = qvhttp_request_get_output_headers(req);
    /* A value with a line break would start a new header line, so it must be refused with -1 and
       leave the list as it was. */
    ok = qvhttp_add_header(headers, "Host", "example.org") == 0 &&
         qvhttp_add_header(headers, "Bad", "a\r\nb") == -1;
    h = headers->first;
    /* The missing next link shows that "Bad" was not added, and the lookup of "host" shows that
       names match in any case. These reads come before the request is freed, since h points into
       its list. */
    ok = ok && h && strcmp(h->key, "Host") == 0 && !h->link.next &&
         strcmp(qvhttp_find_header(headers, "host"), "example.org") == 0;
    qvhttp_request_free(req);
    return ok;
}

/* A C program parses a URL, joins it back and decodes its query. */
static int run_one_uri(void)
{
    char joined[64];
    struct qvhttp_header_list query;
    int ok;
    struct qvhttp_uri *uri = qvhttp_uri_parse("http://[::1]:8080/a%20b?k=v+w");
    if (!uri)
        return 0;
    /* The list needs no set-up before this call and is cleared only after success; on failure just
       the URI is freed. */
    if (qvhttp_parse_query_str(qvhttp_uri_get_query(uri), &query) != 0) {
        qvhttp_uri_free(uri);
        return 0;
    }
    /* The host keeps its brackets, and joining gives back %20 and + unchanged. Only the parsed
       query is decoded, turning "v+w" into "v w". */
    ok = qvhttp_uri_get_port(uri) == 8080 && strcmp(qvhttp_uri_get_host(uri), "[::1]") == 0 &&
         qvhttp_uri_join(uri, joined, sizeof(joined)) == joined &&
         strcmp(joined, "http://[::1]:8080/a%20b?k=v+w") == 0 &&
         strcmp(qvhttp_find_header(&query, "k"), "v w") == 0;
    qvhttp_clear_headers(&query);
    qvhttp_uri_free(uri);
    return ok;
}

static int pass_body(void *ctx, struct qvhttp_request *req, struct qvbuffer *body, void *arg)
{
    (void)ctx;
    (void)req;
    (void)body;
    (void)arg;
    return QVRPC_CONTINUE;
}

/* A C program installs and removes a hook on a pool; a procedure name that
 * would change meaning in a path is refused. */
static int run_one_rpc_pool(void)
{
    struct qvrpc_hook *hook;
    int ok;
    struct qvrpc_pool *pool = qvrpc_pool_new(NULL);
    if (!pool)
        return 0;
    hook = qvrpc_add_hook(pool, QVRPC_OUTPUT, pass_body, NULL);
    /* Removal under the wrong direction comes first, while the hook is still installed, and must
       find nothing (0); the right direction then removes it (1). */
    ok = qvrpc_remove_hook(pool, QVRPC_INPUT, hook) == 0 &&
         qvrpc_remove_hook(pool, QVRPC_OUTPUT, hook) == 1 &&
         qvrpc_register_object("a/b", NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL) == NULL;
    qvrpc_pool_free(pool);
    return ok;
}

int main(void)
{
    char buf[8];
    unsigned char addr[4];
    char text[16];
    event_set_log_callback(count_message);
    /* "corvane!" needs 9 bytes with its terminator. The result is the full length 8, while buf
       holds the first 7 characters and a null. */
    if (qvutil_snprintf(buf, sizeof(buf), "%s", "corvane!") != 8 || strcmp(buf, "corvane") != 0)
        return 1;
    if (qvutil_ascii_strcasecmp("Corvane", "CORVANE") != 0)
        return 1;
    /* The address takes 4 bytes; 16 characters hold the longest dotted form, 15 plus the
       terminator. */
    if (qvutil_inet_pton(AF_INET, "10.0.0.1", addr) != 1 ||
        !qvutil_inet_ntop(AF_INET, addr, text, sizeof(text)) || strcmp(text, "10.0.0.1") != 0)
        return 1;
    if (strcmp(qvutil_gai_strerror(0), "No error") != 0)
        return 1;
    {
        struct qvbuffer *qb = qvbuffer_new();
        char *line;
        /* "2-ok\r\n" is 6 bytes. Reading the line must take the ending out too, which leaves the
           buffer empty. */
        if (!qb || qvbuffer_add_printf(qb, "%d-%s\r\n", 2, "ok") != 6)
            return 1;
        line = qvbuffer_readln(qb, NULL, QVBUFFER_EOL_CRLF);
        if (!line || strcmp(line, "2-ok") != 0 || qvbuffer_get_length(qb) != 0)
            return 1;
        /* The returned line is a separate allocation that the caller frees; it does not belong to
           the buffer. */
        free(line);
        qvbuffer_free(qb);
    }
    event_set_log_callback(NULL);
    qvdns_log_hook_set(ignore_dns_message);
    qvdns_log_hook_set(NULL);
    /* Stops at the first check that returns 0, so "ok" is printed only when all five passed. */
    if (!run_one_timer() || !run_one_stream() || !run_one_request() || !run_one_uri() ||
        !run_one_rpc_pool())
        return 1;
    puts("ok");
    return 0;
}
