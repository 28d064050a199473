/*
 * HTTP records: header lists, requests and the method vocabulary, and the
 * URI, percent-encoding, query-string and HTML-escaping helpers.
 *
 * None of these records takes a lock: use a request and its header lists
 * on the thread that runs its connection's loop.
 */
#ifndef CORVANE_HTTP_H_INCLUDED_
#define CORVANE_HTTP_H_INCLUDED_

#include <stddef.h>
#include <stdint.h>

#include "corvane/buffer.h"
#include "corvane/util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Header lists ------------------------------------------------------ */

/* One name/value pair; both strings are the list's own copies. */
struct qvhttp_header {
    struct {
        struct qvhttp_header *next;
        struct qvhttp_header **prev; /* the pointer that points at this entry */
    } link;
    char *key;   /* the name, case preserved */
    char *value;
};

/* Entries in insertion order, duplicates allowed. Walk it from first along
 * link.next; change it only through the functions below. */
struct qvhttp_header_list {
    struct qvhttp_header *first;
    struct qvhttp_header **last_link; /* the last entry's link.next, or &first */
};

/* The value of the first entry named name (ASCII case ignored), or NULL.
 * The text belongs to the list. */
const char *qvhttp_find_header(const struct qvhttp_header_list *headers, const char *name);

/* ---- URIs, encoding and escaping --------------------------------------- */

/* ------------------------------------------------------------------------ */

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_HTTP_H_INCLUDED_ */
