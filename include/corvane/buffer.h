/*
 * Chain buffers: byte queues kept in a list of chains, so that bytes can be
 * appended, consumed from the front and moved between buffers without
 * copying. Every buffered stream carries its input and output in these.
 *
 * A buffer is reference counted and, once given a lock, safe to share
 * between threads: every operation below holds the lock for its duration.
 * Results follow the library's rule: 0 for success, -1 for failure, counts
 * as stated.
 */
#ifndef CORVANE_BUFFER_H_INCLUDED_
#define CORVANE_BUFFER_H_INCLUDED_

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "corvane/event.h"
#include "corvane/util.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qvbuffer;       /* the chain buffer */
struct qvbuffer_chain; /* one segment of it; opaque */

/* ---- Positions and pieces ---------------------------------------------- */

/* A position in a buffer: the absolute offset of a byte, the chain holding
 * it and its offset there. pos -1 (chain NULL) means not found. The position
 * just past the last byte is valid with chain NULL. A position stays valid
 * only while nothing changes in front of it or in its chain. */
struct qvbuffer_ptr {
    ssize_t pos;
    struct qvbuffer_chain *chain;
    size_t pos_in_chain;
};

/* One contiguous piece of a buffer; laid out like struct iovec. */
struct qvbuffer_extent {
    void *iov_base;
    size_t iov_len;
};

/* How qvbuffer_ptr_set moves a position. */
enum qvbuffer_ptr_how {
    QVBUFFER_PTR_SET = 0, /* to an absolute offset */
    QVBUFFER_PTR_ADD = 1  /* forward from where it is */
};

/* What ends a line for qvbuffer_readln and qvbuffer_search_eol. */
enum qvbuffer_eol_style {
    QVBUFFER_EOL_ANY = 0,         /* any run of CR and LF bytes */
    QVBUFFER_EOL_CRLF = 1,        /* LF, with one CR right before it if present */
    QVBUFFER_EOL_CRLF_STRICT = 2, /* exactly CR LF */
    QVBUFFER_EOL_LF = 3,          /* LF */
    QVBUFFER_EOL_NUL = 4          /* a NUL byte */
};

/* ---- Lifecycle, locking and flags -------------------------------------- */

/* A new empty buffer with one reference, or NULL when out of memory. */
struct qvbuffer *qvbuffer_new(void);
/* Drops the caller's reference; the buffer goes once no view, stream or
 * pending deferred run holds one. Only for buffers from qvbuffer_new: a
 * stream's input and output are the stream's. */
void qvbuffer_free(struct qvbuffer *buf);

/* Gives the buffer a lock: the caller's (which the caller keeps owning) or,
 * with lock NULL, a new recursive lock from the installed lock hooks (which
 * the buffer frees). -1 when it already has a lock, when no lock hooks are
 * installed, or when none can be made. */
int qvbuffer_enable_locking(struct qvbuffer *buf, void *lock);
/* Take or release the buffer's lock, when it has one, around a group of
 * operations that must see no change in between. */
void qvbuffer_lock(struct qvbuffer *buf);
void qvbuffer_unlock(struct qvbuffer *buf);

/* The contents go to a descriptor: file ranges stay in the file and are
 * written with sendfile. */
#define QVBUFFER_FLAG_DRAINS_TO_FD 1
/* OR flags into, or clear them from, the buffer's flags; 0. */
int qvbuffer_set_flags(struct qvbuffer *buf, uint32_t flags);
int qvbuffer_clear_flags(struct qvbuffer *buf, uint32_t flags);

/* Refuse changes at the front (at_front non-zero: drain, remove, copy out,
 * prepend) or at the end (add of any kind); 0. */
int qvbuffer_freeze(struct qvbuffer *buf, int at_front);
int qvbuffer_unfreeze(struct qvbuffer *buf, int at_front);

/* The most bytes one qvbuffer_read takes (4096 initially). Setting it
 * refuses 0 and anything above INT_MAX with -1. */
int qvbuffer_set_max_read(struct qvbuffer *buf, size_t max);
size_t qvbuffer_get_max_read(struct qvbuffer *buf);

/* ---- Size ---------------------------------------------------------------- */

/* Bytes held. */
size_t qvbuffer_get_length(const struct qvbuffer *buf);
/* Bytes held contiguously at the front (the first chain), 0 when empty. */
size_t qvbuffer_get_contiguous_space(const struct qvbuffer *buf);

/* ---- Adding and removing ----------------------------------------------- */

/* Append a copy of datlen bytes; 0, or -1 (frozen end, out of memory). */
int qvbuffer_add(struct qvbuffer *buf, const void *data, size_t datlen);
/* Insert a copy of datlen bytes in front; 0, or -1 with nothing added. */
int qvbuffer_prepend(struct qvbuffer *buf, const void *data, size_t datlen);
/* Discard up to len bytes from the front; 0, or -1 on a frozen front. */
int qvbuffer_drain(struct qvbuffer *buf, size_t len);
/* Copy up to datlen bytes to data_out and drain them; the count, or -1. */
int qvbuffer_remove(struct qvbuffer *buf, void *data_out, size_t datlen);
/* Copy up to datlen bytes without removing them; the count, or -1. */
ssize_t qvbuffer_copyout(struct qvbuffer *buf, void *data_out, size_t datlen);
/* The same from a position (from the start when pos is NULL); -1 also for
 * a not-found position. */
ssize_t qvbuffer_copyout_from(struct qvbuffer *buf, const struct qvbuffer_ptr *pos,
                              void *data_out, size_t datlen);
/* Make the first size bytes (all with a negative size) contiguous; a
 * pointer to the first byte, valid until the buffer changes, or NULL when
 * size is 0 or more than the buffer holds, or on failure. */
unsigned char *qvbuffer_pullup(struct qvbuffer *buf, ssize_t size);

/* Append n_vec pieces after making room for all of them; the bytes added. */
size_t qvbuffer_add_iovec(struct qvbuffer *buf, struct qvbuffer_extent *vec, int n_vec);

/* Append formatted text (no NUL); the bytes added, or -1. */
int qvbuffer_add_printf(struct qvbuffer *buf, const char *fmt, ...) QVUTIL_CHECK_FMT(2, 3);
int qvbuffer_add_vprintf(struct qvbuffer *buf, const char *fmt, va_list ap)
    QVUTIL_CHECK_FMT(2, 0);

/* ---- Reserving room ------------------------------------------------------ */

/* Make one chain with at least datlen free bytes at the end; 0 or -1. */
int qvbuffer_expand(struct qvbuffer *buf, size_t datlen);
/* Reserve at least size bytes of free room as up to n_vec extents; the
 * number of extents filled, or -1. Write into them, then commit. */
int qvbuffer_reserve_space(struct qvbuffer *buf, ssize_t size, struct qvbuffer_extent *vec,
                           int n_vec);
/* Turn the first bytes of reserved extents into data: pass the extents in
 * order with iov_base unchanged and iov_len set to the bytes written. 0, or
 * -1 with nothing changed when they no longer match the buffer. */
int qvbuffer_commit_space(struct qvbuffer *buf, struct qvbuffer_extent *vec, int n_vecs);

/* ---- Moving between buffers -------------------------------------------- */

/* Move all of inbuf to the end of outbuf without copying; 0 or -1. */
int qvbuffer_add_buffer(struct qvbuffer *outbuf, struct qvbuffer *inbuf);
/* Move all of inbuf in front of outbuf without copying; 0 or -1. */
int qvbuffer_prepend_buffer(struct qvbuffer *outbuf, struct qvbuffer *inbuf);
/* Move up to datlen bytes from the front of src to the end of dst; the
 * count moved, or -1. Only a chain split by the limit is copied. */
int qvbuffer_remove_buffer(struct qvbuffer *src, struct qvbuffer *dst, size_t datlen);

/* ---- Memory and files by reference -------------------------------------- */

/* Releases memory handed over with qvbuffer_add_reference: called with the
 * pointer and length given there, once no chain uses them any more. */
typedef void (*qvbuffer_ref_cleanup_cb)(const void *data, size_t datalen, void *extra);
/* Append datlen bytes at data without copying; the memory must stay valid
 * and unchanged until cleanupfn (which may be NULL) is called. 0, or -1 and
 * cleanupfn not called. */
int qvbuffer_add_reference(struct qvbuffer *buf, const void *data, size_t datlen,
                           qvbuffer_ref_cleanup_cb cleanupfn, void *cleanup_arg);
/* Append read-only views of all of inbuf's data to outbuf; inbuf is not
 * changed, and lives (with the viewed memory) until the last view goes.
 * -1 for the same buffer, a frozen end, or file or view chains in inbuf. */
int qvbuffer_add_buffer_reference(struct qvbuffer *outbuf, struct qvbuffer *inbuf);

struct qvbuffer_file_segment; /* a shared, reference-counted file range */

/* Segment flags. */
#define QVBUFFER_SEGMENT_CLOSE_ON_FREE 0x01 /* close the descriptor at release */
#define QVBUFFER_SEGMENT_NO_MMAP 0x02       /* read instead of mapping */
#define QVBUFFER_SEGMENT_NO_SENDFILE 0x04   /* load into memory at creation */
#define QVBUFFER_SEGMENT_NO_LOCK 0x08       /* never lock, even with lock hooks */

/* Called once when a segment is released: (segment, its flags, argument). */
typedef void (*qvbuffer_file_segment_cleanup_cb)(struct qvbuffer_file_segment const *seg,
                                                 int flags, void *arg);
/* A segment of length bytes of fd from offset (length -1: to the end of
 * the file), with one reference for the caller; NULL for a bad range, a
 * failed fstat or load, or no memory. The descriptor stays the caller's
 * unless QVBUFFER_SEGMENT_CLOSE_ON_FREE is given. */
struct qvbuffer_file_segment *qvbuffer_file_segment_new(int fd, int64_t offset, int64_t length,
                                                        unsigned flags);
/* Drops one reference; the last one unmaps or frees the bytes, closes the
 * descriptor when asked, then calls the cleanup callback. */
void qvbuffer_file_segment_free(struct qvbuffer_file_segment *seg);
/* Sets the callback run at release. */
void qvbuffer_file_segment_add_cleanup_cb(struct qvbuffer_file_segment *seg,
                                          qvbuffer_file_segment_cleanup_cb cb, void *arg);
/* Append length bytes (-1: to the end) of seg from offset; 0 or -1. The
 * chain takes its own reference; on failure one reference (the caller's)
 * is dropped. */
int qvbuffer_add_file_segment(struct qvbuffer *buf, struct qvbuffer_file_segment *seg,
                              int64_t offset, int64_t length);
/* Append length bytes (-1: to the end) of fd from offset; the buffer takes
 * the descriptor over and closes it once the bytes are gone, or at once
 * when it fails. 0 or -1. */
int qvbuffer_add_file(struct qvbuffer *buf, int fd, int64_t offset, int64_t length);

/* ---- Searching and lines -------------------------------------------------- */

/* Set ptr to position (QVBUFFER_PTR_SET) or move it forward by position
 * (QVBUFFER_PTR_ADD); 0, or -1 with ptr set to not found. */
int qvbuffer_ptr_set(struct qvbuffer *buf, struct qvbuffer_ptr *ptr, size_t position,
                     enum qvbuffer_ptr_how how);
/* The first occurrence of len bytes at what, at or after start (the
 * beginning when NULL); pos -1 when there is none. */
struct qvbuffer_ptr qvbuffer_search(struct qvbuffer *buf, const char *what, size_t len,
                                    const struct qvbuffer_ptr *start);
/* The same, but the occurrence must end at or before end (when given). */
struct qvbuffer_ptr qvbuffer_search_range(struct qvbuffer *buf, const char *what, size_t len,
                                          const struct qvbuffer_ptr *start,
                                          const struct qvbuffer_ptr *end);
/* The next end of line at or after start; its length goes to eol_len_out
 * (when given; 0 when none). */
struct qvbuffer_ptr qvbuffer_search_eol(struct qvbuffer *buf, struct qvbuffer_ptr *start,
                                        size_t *eol_len_out, enum qvbuffer_eol_style eol_style);
/* Remove the next line and its end of line; the line without it as a new
 * NUL-terminated string that the caller frees with the library's free hook
 * (free() unless memory hooks are installed), or NULL when no whole line
 * is there. n_read_out (when given) gets the line length, 0 for none. */
char *qvbuffer_readln(struct qvbuffer *buf, size_t *n_read_out, enum qvbuffer_eol_style eol_style);
/* qvbuffer_readln with QVBUFFER_EOL_ANY. */
char *qvbuffer_readline(struct qvbuffer *buf);
/* The first occurrence of len bytes, made contiguous in memory; a pointer
 * to it valid until the buffer changes, or NULL. */
unsigned char *qvbuffer_find(struct qvbuffer *buf, const unsigned char *what, size_t len);
/* Compare len bytes at ptr with mem: 0 when equal, non-zero when not, -1
 * when the range leaves the buffer. The caller holds the lock of a shared
 * buffer. */
int qvbuffer_ptr_memcmp(const struct qvbuffer *buf, const struct qvbuffer_ptr *ptr,
                        const void *mem, size_t len);
/* Describe the data from start (or the beginning) as extents pointing into
 * the buffer, filling at most n_vec; returns how many extents cover len
 * bytes (all data with a negative len), which may exceed n_vec. */
int qvbuffer_peek(struct qvbuffer *buf, ssize_t len, struct qvbuffer_ptr *start,
                  struct qvbuffer_extent *vec, int n_vec);

/* ---- Descriptors ---------------------------------------------------------- */

/* Read up to howmuch bytes (negative: as much as allowed, at most
 * max_read) from fd into the end of buf; the count, 0 at end of file, -1 on
 * error with errno from the system. */
int qvbuffer_read(struct qvbuffer *buf, qvutil_socket_t fd, int howmuch);
/* Write up to howmuch bytes (negative: all) from the front of buf to fd
 * and drain them; the count written, or -1 (errno from the system; also for
 * an empty buffer). A peer that went away gives -1 with EPIPE and never
 * raises SIGPIPE. */
int qvbuffer_write_at_most(struct qvbuffer *buf, qvutil_socket_t fd, ssize_t howmuch);
/* qvbuffer_write_at_most with howmuch -1. */
int qvbuffer_write(struct qvbuffer *buf, qvutil_socket_t fd);

/* ---- Change callbacks ------------------------------------------------------ */

/* What changed since a callback was last told. */
struct qvbuffer_cb_info {
    size_t orig_size; /* length before these changes */
    size_t n_added;
    size_t n_deleted;
};

struct qvbuffer_cb_entry; /* a registered callback */

/* Called as (buffer, change summary, argument) after the buffer changed. */
typedef void (*qvbuffer_cb_func)(struct qvbuffer *buffer, const struct qvbuffer_cb_info *info,
                                 void *arg);
/* The old form: (buffer, old length, new length, argument). */
typedef void (*qvbuffer_cb)(struct qvbuffer *buffer, size_t old_len, size_t new_len, void *arg);

/* Entry flags a caller may set and clear. */
#define QVBUFFER_CB_ENABLED 1 /* the callback runs (set at registration) */
#define QVBUFFER_CB_NODEFER 2 /* runs at once even on a deferring buffer */

/* Register cb at the head of the list; its entry, or NULL. */
struct qvbuffer_cb_entry *qvbuffer_add_cb(struct qvbuffer *buf, qvbuffer_cb_func cb, void *cbarg);
/* Remove and free an entry; 0. */
int qvbuffer_remove_cb_entry(struct qvbuffer *buf, struct qvbuffer_cb_entry *ent);
/* Remove the newest entry with this function and argument; 0, or -1. */
int qvbuffer_remove_cb(struct qvbuffer *buf, qvbuffer_cb_func cb, void *cbarg);
/* Set or clear entry flags (only the two above take effect); 0. */
int qvbuffer_cb_set_flags(struct qvbuffer *buf, struct qvbuffer_cb_entry *ent, uint32_t flags);
int qvbuffer_cb_clear_flags(struct qvbuffer *buf, struct qvbuffer_cb_entry *ent, uint32_t flags);
/* Replace every entry by cb in the old form (none when cb is NULL); 0, or
 * -1 when out of memory. */
int qvbuffer_setcb(struct qvbuffer *buf, qvbuffer_cb cb, void *cbarg);
/* Run the callbacks from base's loop, once per pass, instead of at every
 * change (entries with QVBUFFER_CB_NODEFER still run at once); 0. The
 * buffer must then be freed before base. */
int qvbuffer_defer_callbacks(struct qvbuffer *buf, struct event_base *base);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_BUFFER_H_INCLUDED_ */
