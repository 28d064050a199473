/*
 * The records a case runner walks and the functions it supplies to the
 * TLS stream scenarios (tlsstream-cases). The module fills the records
 * and calls the four runner functions by name; the runner that executes
 * it lives with the tests.
 */
#ifndef CORVANE_SCENARIOS_SCENARIO_CASE_H_INCLUDED_
#define CORVANE_SCENARIOS_SCENARIO_CASE_H_INCLUDED_

#include <stdint.h>

#include <openssl/ssl.h>

#ifdef __cplusplus
extern "C" {
#endif

struct event_base;
struct scenario_case;

/* Runner flags of a row. */
#define SCENARIO_FORK 0x01             /* run the row in a child process of its own */
#define SCENARIO_NEED_SOCKETPAIR 0x20  /* the data record holds a connected socket pair */
#define SCENARIO_NEED_BASE 0x40        /* the data record holds an event base */

/* A row's set-up: setup_fn answers the data record handed to the row's
 * function (NULL on failure); cleanup_fn releases it and answers non-zero
 * on success. */
struct scenario_setup {
    void *(*setup_fn)(const struct scenario_case *row);
    int (*cleanup_fn)(const struct scenario_case *row, void *data);
};

/* One row of a table; a table ends with an all-zero row. */
struct scenario_case {
    const char *name;
    void (*fn)(void *data);
    uint64_t flags;
    const struct scenario_setup *setup;
    void *data; /* handed on in the data record's setup_data */
};

/* What the basic set-up makes for a row; the row's function gets it. */
struct scenario_data {
    struct event_base *base;
    int pair[2]; /* -1 when the row asked for none */
    void *setup_data;
};

/* Supplied by the runner. */
int tinytest_get_verbosity_(void);
void tinytest_set_test_failed_(void);
void *basic_test_setup(const struct scenario_case *row);
int basic_test_cleanup(const struct scenario_case *row, void *data);

/* Exported by tlsstream-cases. */
extern struct scenario_case openssl_testcases[];
extern EVP_PKEY *the_key;
SSL_CTX *get_ssl_ctx(void);
void init_ssl(void);
EVP_PKEY *ssl_getkey(void);
X509 *ssl_getcert(EVP_PKEY *key);

#ifdef __cplusplus
}
#endif

#endif
