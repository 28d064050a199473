/* Built against an installed copy through pkg-config. */
#include <corvane/corvane.h>

#include <stdio.h>

int main(void)
{
    char buf[16];
    qvutil_snprintf(buf, sizeof(buf), "%d-%s", 2, "ok");
    puts(buf);
    return qvutil_ascii_strcasecmp(buf, "2-OK") == 0 ? 0 : 1;
}
