// The resolver's single message path and its process-wide hook.
#include <cstdarg>

#include "dns-internal.h"

namespace {

// Process-wide, set without a lock like the core's own log callback.
qvdns_log_fn dns_log_hook = nullptr;

// The hook sees at most this much of a message, NUL included.
constexpr size_t DNS_LOG_BUF = 512;

}  // namespace

void qvdns_log_hook_set(qvdns_log_fn fn)
{
    dns_log_hook = fn;
}

void qvdns_log_msg(int severity, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (dns_log_hook) {
        char buf[DNS_LOG_BUF];
        qvutil_vsnprintf(buf, sizeof(buf), fmt, ap);
        dns_log_hook(severity == QV_LOG_WARN, buf);
    } else {
        event_log_va_list_(severity, nullptr, fmt, ap);
    }
    va_end(ap);
}
