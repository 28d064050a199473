/* Compiled as strict C11: the public headers must stand on their own. */
#include <corvane/corvane.h>

#include <stdio.h>
#include <string.h>

static int messages;

static void count_message(int severity, const char *msg)
{
    (void)severity;
    (void)msg;
    ++messages;
}

static void on_timeout(qvutil_socket_t fd, short what, void *arg)
{
    (void)fd;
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
    if (!ev || event_add(ev, &soon) != 0 || event_base_dispatch(base) != 1)
        return 0;
    event_free(ev);
    event_base_free(base);
    return fired == 1;
}

int main(void)
{
    char buf[8];
    event_set_log_callback(count_message);
    if (qvutil_snprintf(buf, sizeof(buf), "%s", "corvane!") != 8 || strcmp(buf, "corvane") != 0)
        return 1;
    if (qvutil_ascii_strcasecmp("Corvane", "CORVANE") != 0)
        return 1;
    event_set_log_callback(NULL);
    if (!run_one_timer())
        return 1;
    puts("ok");
    return 0;
}
