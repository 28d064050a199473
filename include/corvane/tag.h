/*
 * Tagged encoding: integers, strings, buffers and times marshalled into a
 * chain buffer as tagged elements, and read back.
 *
 * An element is a tag (an unsigned 32-bit number in base-128 form, 1 to 5
 * bytes), the payload length L (an unsigned 32-bit number in nibble form,
 * 1 to 5 bytes) and L payload bytes. The nibble form of an integer is a
 * count nibble followed by the value's hexadecimal digits, least
 * significant first: 1 to 5 bytes for 32-bit values, 1 to 9 for 64-bit
 * ones. Writers append at the end of the buffer, readers read from its
 * front; nothing keeps state between calls.
 *
 * Readers return -1 on failure. A failed read may already have removed
 * part of the element (the tag, or tag and length) and a reader that gets
 * -1 should give up on the whole message. Each step is one operation under
 * the buffer's own lock; a sequence of steps is not atomic.
 */
#ifndef CORVANE_TAG_H_INCLUDED_
#define CORVANE_TAG_H_INCLUDED_

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#include "corvane/buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Does nothing; kept for programs (and the RPC base) that call it first. */
void qvtag_init(void);

/* ---- Writing: each appends to the end of buf -------------------------------- */

/* The tag's base-128 form (1 to 5 bytes), appended when buf is not NULL.
 * The byte count, also without a buffer; -1 when the append fails. */
int qvtag_encode_tag(struct qvbuffer *buf, uint32_t tag);
/* Append the nibble form of a 32-bit (1 to 5 bytes) or 64-bit (1 to 9
 * bytes) value, without tag or length; 0, or -1 when the append fails. */
int qvtag_encode_int(struct qvbuffer *buf, uint32_t number);
int qvtag_encode_int64(struct qvbuffer *buf, uint64_t number);

/* Append the element tag, len, then len bytes of data; 0, or -1 with
 * nothing appended. */
int qvtag_marshal(struct qvbuffer *buf, uint32_t tag, const void *data, uint32_t len);
/* Append an element holding every byte of source, which is moved (not
 * copied) and so left empty. -1 with nothing written when source is buf
 * itself or holds more than UINT32_MAX bytes; -1 also when an append
 * fails, which may leave an incomplete element behind. */
int qvtag_marshal_buffer(struct qvbuffer *buf, uint32_t tag, struct qvbuffer *source);
/* Append an element whose payload is the value's nibble form; 0 or -1. */
int qvtag_marshal_int(struct qvbuffer *buf, uint32_t tag, uint32_t integer);
int qvtag_marshal_int64(struct qvbuffer *buf, uint32_t tag, uint64_t integer);
/* Append an element holding the text without its terminator; 0, or -1
 * with nothing appended (also for a text longer than UINT32_MAX bytes). */
int qvtag_marshal_string(struct qvbuffer *buf, uint32_t tag, const char *string);
/* Append an element holding the nibble forms of the low 32 bits of the
 * seconds, then of the microseconds, each taken as unsigned; 0 or -1. */
int qvtag_marshal_timeval(struct qvbuffer *buf, uint32_t tag, const struct timeval *tv);

/* ---- Reading without removing anything ----------------------------------- */

/* The byte count of the tag at the front (1 to 5), storing the tag in
 * *ptag when ptag is not NULL; -1 when no whole tag is there. */
int qvtag_peek(struct qvbuffer *buf, uint32_t *ptag);
/* 0, storing the size of the whole element at the front (tag, length and
 * payload bytes) in *plength; the payload need not be buffered yet. */
int qvtag_peek_length(struct qvbuffer *buf, size_t *plength);
/* 0, storing the payload length of the element at the front in *plength;
 * the payload need not be buffered yet. */
int qvtag_payload_length(struct qvbuffer *buf, uint32_t *plength);

/* ---- Reading and removing from the front ------------------------------------ */

/* The byte count of the tag, which is removed and stored in *ptag when
 * ptag is not NULL; -1 with nothing removed. */
int qvtag_decode_tag(uint32_t *ptag, struct qvbuffer *buf);
/* 0, removing one nibble-form integer (no tag, no length) and storing it;
 * -1 with nothing removed. The 32-bit reader refuses more than 8 digits. */
int qvtag_decode_int(uint32_t *pnumber, struct qvbuffer *buf);
int qvtag_decode_int64(uint64_t *pnumber, struct qvbuffer *buf);

/* Removes tag and length and leaves the payload at the front; the payload
 * length (0 to UINT32_MAX), or -1 when the tag or length is unreadable or
 * the payload is not wholly buffered. */
ssize_t qvtag_unmarshal_header(struct qvbuffer *buf, uint32_t *ptag);
/* Removes one whole element; 0 or -1 (failures as for the header). */
int qvtag_consume(struct qvbuffer *buf);
/* Removes one element and appends its payload to dst; the payload length,
 * or -1. When dst refuses the bytes, tag and length are gone and the
 * payload stays at the front of src. */
ssize_t qvtag_unmarshal(struct qvbuffer *src, uint32_t *ptag, struct qvbuffer *dst);

/* The following read one element under need_tag and remove it. */

/* The bytes the integer's nibble form took (1 to 5, or 1 to 9 for 64-bit
 * values), storing the value; bytes after the form in the payload are
 * discarded with it. -1 for another tag (only the tag is removed), or
 * when the form is unreadable or runs past the payload (all removed). */
int qvtag_unmarshal_int(struct qvbuffer *buf, uint32_t need_tag, uint32_t *pinteger);
int qvtag_unmarshal_int64(struct qvbuffer *buf, uint32_t need_tag, uint64_t *pinteger);
/* 0, copying a payload of exactly len bytes to data; -1 for another tag or
 * length, which leaves the payload at the front. */
int qvtag_unmarshal_fixed(struct qvbuffer *buf, uint32_t need_tag, void *data, size_t len);
/* 0, storing in *pstring a new NUL-terminated copy of the payload (zero
 * bytes inside it are kept), which the caller frees with the library's
 * free hook. -1 for another tag or when out of memory (*pstring is then
 * NULL), which leaves the payload at the front. */
int qvtag_unmarshal_string(struct qvbuffer *buf, uint32_t need_tag, char **pstring);
/* 0, storing seconds and microseconds, each zero-extended from 32 bits;
 * -1 for another tag, an unreadable number or numbers running past the
 * payload (a number read before the failure stays stored). The whole
 * element is removed in every case once its header was read. */
int qvtag_unmarshal_timeval(struct qvbuffer *buf, uint32_t need_tag, struct timeval *ptv);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_TAG_H_INCLUDED_ */
