// Logging, fatal exits and the default sink.
#include "log-internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util-internal.h"

event_log_cb qv_log_fn = nullptr;
event_fatal_cb qv_fatal_fn = nullptr;

namespace {

constexpr size_t kMessageSize = 1024;
// Past this length there is no room left for ": " and any error text.
constexpr size_t kErrorTextLimit = kMessageSize - 3;

const char *severity_word(int severity)
{
    switch (severity) {
    case QV_LOG_DEBUG: return "debug";
    case QV_LOG_MSG: return "msg";
    case QV_LOG_WARN: return "warn";
    case QV_LOG_ERR: return "err";
    default: return "???";
    }
}

}  // namespace

// A message leaves errno as it found it: callers look at it after
// warning, and neither a log callback nor stdio may change what they see.
void event_log_emit(int severity, const char *msg)
{
    const int saved_errno = errno;
    if (qv_log_fn)
        qv_log_fn(severity, msg);
    else
        fprintf(stderr, "[%s] %s\n", severity_word(severity), msg);
    errno = saved_errno;
}

void event_log_va_list_(int severity, const char *errstr, const char *fmt, va_list ap)
{
    if (severity == QV_LOG_DEBUG)
        return;
    char buf[kMessageSize];
    if (fmt)
        qvutil_vsnprintf(buf, sizeof(buf), fmt, ap);
    else
        buf[0] = '\0';
    if (errstr) {
        size_t len = strlen(buf);
        if (len < kErrorTextLimit)
            qvutil_snprintf(buf + len, sizeof(buf) - len, ": %s", errstr);
    }
    event_log_emit(severity, buf);
}

void event_exit(int code)
{
    if (qv_fatal_fn) {
        qv_fatal_fn(code);
        exit(code);
    }
    if (code == QV_ASSERT_EXIT_CODE)
        abort();
    exit(code);
}

// The errno text is taken before formatting, so that a format argument
// with side effects on errno cannot change what is reported.
#define QV_LOG_WITH(severity, errstr, fmt)                 \
    do {                                                   \
        va_list ap;                                        \
        va_start(ap, fmt);                                 \
        event_log_va_list_(severity, errstr, fmt, ap);     \
        va_end(ap);                                        \
    } while (0)

void event_err(int code, const char *fmt, ...)
{
    const char *errstr = strerror(errno);
    QV_LOG_WITH(QV_LOG_ERR, errstr, fmt);
    event_exit(code);
}

void event_warn(const char *fmt, ...)
{
    const char *errstr = strerror(errno);
    QV_LOG_WITH(QV_LOG_WARN, errstr, fmt);
}

// The socket error of this platform is errno; the socket is not consulted.
void event_sock_err(int code, int /*sock*/, const char *fmt, ...)
{
    const char *errstr = strerror(errno);
    QV_LOG_WITH(QV_LOG_ERR, errstr, fmt);
    event_exit(code);
}

void event_sock_warn(int /*sock*/, const char *fmt, ...)
{
    const char *errstr = strerror(errno);
    QV_LOG_WITH(QV_LOG_WARN, errstr, fmt);
}

void event_errx(int code, const char *fmt, ...)
{
    QV_LOG_WITH(QV_LOG_ERR, nullptr, fmt);
    event_exit(code);
}

void event_warnx(const char *fmt, ...)
{
    QV_LOG_WITH(QV_LOG_WARN, nullptr, fmt);
}

void event_msgx(const char *fmt, ...)
{
    QV_LOG_WITH(QV_LOG_MSG, nullptr, fmt);
}

void event_debugx_(const char *fmt, ...)
{
    QV_LOG_WITH(QV_LOG_DEBUG, nullptr, fmt);
}

extern "C" {

void event_set_log_callback(event_log_cb cb)
{
    qv_log_fn = cb;
}

void event_set_fatal_callback(event_fatal_cb cb)
{
    qv_fatal_fn = cb;
}

void event_enable_debug_logging(uint32_t /*which*/)
{
}

}  // extern "C"
