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

int main(void)
{
    char buf[8];
    event_set_log_callback(count_message);
    if (qvutil_snprintf(buf, sizeof(buf), "%s", "corvane!") != 8 || strcmp(buf, "corvane") != 0)
        return 1;
    if (qvutil_ascii_strcasecmp("Corvane", "CORVANE") != 0)
        return 1;
    event_set_log_callback(NULL);
    puts("ok");
    return 0;
}
