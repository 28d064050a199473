// What the two halves of tlsstream-cases share: the way a check reports,
// the counting BIO and the module's key and certificate.
#ifndef CORVANE_SCENARIOS_REGRESS_INTERNAL_H_
#define CORVANE_SCENARIOS_REGRESS_INTERNAL_H_

#include <openssl/bio.h>

#include <cstdint>

#include "scenario_case.h"

// Status words of a report line.
#define REGRESS_FAIL_WORD "FAIL"
#define REGRESS_OK_WORD "  OK"
#define REGRESS_CMP_OK_WORD "\t OK"

// Prints one report line, "\n  <word> <file>:<line>: " and the text; a
// failure always prints and marks the running scenario failed, anything
// else prints only above verbosity 1.
void regress_report_(bool failed, const char *word, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// A failed check leaves the function through its `end:` label, where it
// releases what it holds.
#define REGRESS_CHECK(cond)                                                                        \
    do {                                                                                           \
        if (cond) {                                                                                \
            regress_report_(false, REGRESS_OK_WORD, __FILE__, __LINE__, "assert(%s)", #cond);      \
        } else {                                                                                   \
            regress_report_(true, REGRESS_FAIL_WORD, __FILE__, __LINE__, "assert(%s)", #cond);     \
            goto end;                                                                              \
        }                                                                                          \
    } while (0)

#define REGRESS_CHECK_INT(a, op, b)                                                                \
    do {                                                                                           \
        const long regress_a_ = static_cast<long>(a);                                              \
        const long regress_b_ = static_cast<long>(b);                                              \
        const bool regress_ok_ = regress_a_ op regress_b_;                                         \
        regress_report_(!regress_ok_, regress_ok_ ? REGRESS_CMP_OK_WORD : REGRESS_FAIL_WORD,       \
                        __FILE__, __LINE__, "assert(%s): %ld vs %ld", #a " " #op " " #b,           \
                        regress_a_, regress_b_);                                                   \
        if (!regress_ok_)                                                                          \
            goto end;                                                                              \
    } while (0)

#define REGRESS_CHECK_PTR(a, op, b)                                                                \
    do {                                                                                           \
        const void *regress_a_ = (a);                                                              \
        const void *regress_b_ = (b);                                                              \
        const bool regress_ok_ = regress_a_ op regress_b_;                                         \
        regress_report_(!regress_ok_, regress_ok_ ? REGRESS_CMP_OK_WORD : REGRESS_FAIL_WORD,       \
                        __FILE__, __LINE__, "assert(%s): %p vs %p", #a " " #op " " #b,             \
                        regress_a_, regress_b_);                                                   \
        if (!regress_ok_)                                                                          \
            goto end;                                                                              \
    } while (0)

// A progress note, shown above verbosity 1.
#define REGRESS_NOTE(...) regress_report_(false, REGRESS_OK_WORD, __FILE__, __LINE__, __VA_ARGS__)
// A failure note marks the scenario failed and lets the function go on.
#define REGRESS_FAIL_NOTE(...)                                                                     \
    regress_report_(true, REGRESS_FAIL_WORD, __FILE__, __LINE__, __VA_ARGS__)

// The counting BIO's state: the socket it reads and writes, and how often
// it did each.
struct bio_rwcount_data {
    int fd;
    int64_t read;
    int64_t write;
};

// The counting BIO method, made on first use and kept for the life of the
// process; NULL when OpenSSL could not make it.
BIO_METHOD *regress_rwcount_method();

#endif
