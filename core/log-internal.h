// The library's one logger, its fatal exit and its invariant checks.
#ifndef CORVANE_CORE_LOG_INTERNAL_H_
#define CORVANE_CORE_LOG_INTERNAL_H_

#include <cstdarg>

#include "corvane/event.h"

#define QV_CHECK_FMT(a, b) __attribute__((format(printf, a, b)))

// The exit code of a failed invariant; without a fatal callback it aborts.
inline constexpr int QV_ASSERT_EXIT_CODE = static_cast<int>(0xdeaddeadu);

extern event_log_cb qv_log_fn;
extern event_fatal_cb qv_fatal_fn;

[[noreturn]] void event_err(int code, const char *fmt, ...) QV_CHECK_FMT(2, 3);
void event_warn(const char *fmt, ...) QV_CHECK_FMT(1, 2);
[[noreturn]] void event_sock_err(int code, int sock, const char *fmt, ...) QV_CHECK_FMT(3, 4);
void event_sock_warn(int sock, const char *fmt, ...) QV_CHECK_FMT(2, 3);
[[noreturn]] void event_errx(int code, const char *fmt, ...) QV_CHECK_FMT(2, 3);
void event_warnx(const char *fmt, ...) QV_CHECK_FMT(1, 2);
void event_msgx(const char *fmt, ...) QV_CHECK_FMT(1, 2);
void event_debugx_(const char *fmt, ...) QV_CHECK_FMT(1, 2);

// Formats one message (and ": errstr" when errstr is given) and emits it.
void event_log_va_list_(int severity, const char *errstr, const char *fmt, va_list ap)
    QV_CHECK_FMT(3, 0);
// Hands a finished message to the log callback or the default sink.
void event_log_emit(int severity, const char *msg);
[[noreturn]] void event_exit(int code);

// Debug output is compiled to nothing: such messages are dropped anyway.
#define event_debug(x) \
    do {               \
    } while (0)

// Invariant checks stay compiled in; a failure is fatal with 0xdeaddead.
#define QV_ASSERT(cond) QV_ASSERT_TEXT(cond, #cond)

// The same check printing text, for a condition that this code spells
// differently from the message the check is known by.
#define QV_ASSERT_TEXT(cond, text)                                                        \
    do {                                                                                  \
        if (__builtin_expect(!(cond), 0))                                                 \
            event_errx(QV_ASSERT_EXIT_CODE, "%s:%d: Assertion %s failed in %s", "", \
                       __LINE__, text, __func__);                                        \
    } while (0)

#endif
