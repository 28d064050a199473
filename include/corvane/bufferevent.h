/*
 * Buffered streams: an input and an output chain buffer joined to a socket
 * (or to another stream, or to a partner in memory) by a read and a write
 * event on one event_base. The program reads from the input, writes to the
 * output and is called back when enough has arrived, when the output has
 * drained far enough, and on connect, end of file, errors and timeouts.
 *
 * A stream is reference counted and starts with one reference, which
 * bufferevent_free drops. The record goes once no reference is left and
 * the loop (or event_base_free) has run its finalizer, so freeing a stream
 * inside its own callback is safe. struct bufferevent is opaque.
 *
 * Freeing drops whatever output is still unsent. To close after the output
 * has gone: stop reading, then free at once if the output is empty, else
 * set a write callback that frees the stream; with the write low watermark
 * at 0 (the default) it runs once the output is empty. Free every stream
 * before its event_base: event_base_free runs the finalizers of streams
 * already freed, but a stream still alive then is left on a freed base.
 *
 * Threads: with lock hooks installed (thread.h) and BEV_OPT_WITH_LOCK, any
 * function here may be called from any thread; each takes the stream's
 * lock, which its two buffers share. Callbacks run in the loop's thread
 * with that lock held (released around them with BEV_OPT_UNLOCK_CALLBACKS).
 * Without the option, a stream is for one thread at a time.
 *
 * Rate limits: token buckets per stream and shared by groups of streams.
 */
#ifndef CORVANE_BUFFEREVENT_H_INCLUDED_
#define CORVANE_BUFFEREVENT_H_INCLUDED_

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#include "corvane/buffer.h"
#include "corvane/event.h"
#include "corvane/util.h"

#ifdef __cplusplus
extern "C" {
#endif

struct bufferevent;                    /* one buffered stream */
struct qvdns_base;                     /* an asynchronous resolver */
struct qv_token_bucket_config;         /* a rate limit's rates, bursts and tick */
struct bufferevent_rate_limit_group;   /* a token bucket shared by streams */

/* What happened, as given to the event callback. */
#define BEV_WHAT_READING 0x01   /* while reading */
#define BEV_WHAT_WRITING 0x02   /* while writing */
#define BEV_WHAT_EOF 0x10       /* end of file */
#define BEV_WHAT_ERROR 0x20     /* error: errno tells which, during the callback */
#define BEV_WHAT_TIMEOUT 0x40   /* a read or write timeout passed */
#define BEV_WHAT_CONNECTED 0x80 /* a connect or handshake finished */

/* Options at creation. */
#define BEV_OPT_CLOSE_ON_FREE 1    /* the stream owns its socket or underlying stream */
#define BEV_OPT_WITH_LOCK 2        /* give the stream a lock (needs lock hooks) */
#define BEV_OPT_DEFER_CALLBACKS 4  /* call back from the loop, never from inside a call */
#define BEV_OPT_UNLOCK_CALLBACKS 8 /* release the lock around callbacks (with 4 only) */

/* Trigger option: call back whatever the watermarks say. */
#define BEV_TRIGGER_IGNORE_WATERMARKS 0x10000

/* How far bufferevent_flush pushes data. */
enum bufferevent_flush_mode {
    BEV_MODE_NORMAL = 0,  /* ordinary processing */
    BEV_MODE_FLUSH = 1,   /* push everything through */
    BEV_MODE_FINISHED = 2 /* push everything and signal the end */
};

/* (stream, argument): data arrived (read callback) or left (write callback). */
typedef void (*bufferevent_data_cb)(struct bufferevent *bev, void *ctx);
/* (stream, BEV_WHAT_ bits, argument). */
typedef void (*bufferevent_event_cb)(struct bufferevent *bev, short what, void *ctx);

/* ---- Socket streams -------------------------------------------------- */

/* A stream over fd (-1: none yet, e.g. for bufferevent_socket_connect) on
 * base; NULL on failure. With BEV_OPT_CLOSE_ON_FREE the stream owns fd and
 * closes it when it is destroyed (when its finalizer runs, after
 * bufferevent_free); without, fd stays the caller's. The stream starts
 * with writing enabled, not reading; fd should be non-blocking. */
struct bufferevent *bufferevent_socket_new(struct event_base *base, qvutil_socket_t fd,
                                           int options);
/* The older form: a socket stream with no base and no options (so fd stays
 * the caller's), with these callbacks; bufferevent_base_set attaches it to
 * a base before it is used. NULL on failure. */
struct bufferevent *bufferevent_new(qvutil_socket_t fd, bufferevent_data_cb readcb,
                                    bufferevent_data_cb writecb, bufferevent_event_cb eventcb,
                                    void *cbarg);
/* Starts connecting to sa (the stream makes a non-blocking socket when it
 * has none; it closes that socket only with BEV_OPT_CLOSE_ON_FREE); with
 * sa NULL it only waits for its socket to finish an earlier connect. 0
 * when the connect is under way: the outcome arrives from the loop as
 * BEV_WHAT_CONNECTED or BEV_WHAT_ERROR (a refusal too, even one the kernel
 * reported at once). -1 when it failed at once: no socket and no address,
 * or making the socket, connect() or watching it failed. */
int bufferevent_socket_connect(struct bufferevent *bev, const struct sockaddr *sa, int socklen);
/* Resolves hostname (through dns_base, or the system resolver without one)
 * and connects to its first address with port. family is AF_INET,
 * AF_INET6 or AF_UNSPEC. 0 when the lookup started; -1 for a bad family
 * or port, with nothing changed. A failed lookup reports BEV_WHAT_ERROR
 * and leaves its code for bufferevent_socket_get_dns_error. Reading and
 * writing wait for the answer, and the stream stays alive until it came,
 * even when freed; bufferevent_setfd cancels the lookup.
 * The system resolver blocks and answers before this returns: then the
 * connect has started, and unless the stream defers its callbacks the
 * event callback may already have run (with BEV_WHAT_ERROR, for a failed
 * lookup or connect) by the time this returns 0. Set the callbacks first,
 * and expect them inside this call. */
int bufferevent_socket_connect_hostname(struct bufferevent *bev, struct qvdns_base *dns_base,
                                        int family, const char *hostname, int port);
/* The same with the caller's hints (family, flags, socket type, protocol). */
int bufferevent_socket_connect_hostname_hints(struct bufferevent *bev,
                                              struct qvdns_base *dns_base,
                                              const struct addrinfo *hints_in,
                                              const char *hostname, int port);
/* The getaddrinfo result of the latest host-name connect (an EAI_ code,
 * or QVUTIL_EAI_CANCELED); 0 when it worked or none was made. */
int bufferevent_socket_get_dns_error(struct bufferevent *bev);

/* ---- Every stream ---------------------------------------------------- */

/* Sets the three callbacks (each may be NULL) and their argument, which
 * stays the caller's. */
void bufferevent_setcb(struct bufferevent *bufev, bufferevent_data_cb readcb,
                       bufferevent_data_cb writecb, bufferevent_event_cb eventcb, void *cbarg);
/* Reads them back into the out-pointers that are not NULL. */
void bufferevent_getcb(struct bufferevent *bufev, bufferevent_data_cb *readcb_ptr,
                       bufferevent_data_cb *writecb_ptr, bufferevent_event_cb *eventcb_ptr,
                       void **cbarg_ptr);

/* The stream's input (what arrived) and output (what waits to be sent);
 * owned by the stream. Nothing may be added to a socket stream's input nor
 * drained from its output by the program. */
struct qvbuffer *bufferevent_get_input(struct bufferevent *bufev);
struct qvbuffer *bufferevent_get_output(struct bufferevent *bufev);
/* The loop the stream runs on (NULL for a bufferevent_new stream not yet
 * given one). */
struct event_base *bufferevent_get_base(struct bufferevent *bev);

/* Queues a copy of size bytes for sending; 0, or -1 (out of memory). */
int bufferevent_write(struct bufferevent *bufev, const void *data, size_t size);
/* Moves all of buf (which stays the caller's, emptied) to the output
 * without copying; 0 or -1. */
int bufferevent_write_buffer(struct bufferevent *bufev, struct qvbuffer *buf);
/* Takes up to size bytes of input into data; the count, 0 when none. */
size_t bufferevent_read(struct bufferevent *bufev, void *data, size_t size);
/* Moves all input to buf (the caller's) without copying; 0 or -1. */
int bufferevent_read_buffer(struct bufferevent *bufev, struct qvbuffer *buf);

/* Turns QV_READ and/or QV_WRITE on or off; 0 or -1 (the directions are
 * recorded even then). A direction that is suspended (watermark, rate
 * limit, lookup) starts once nothing holds it. A stream turns a direction
 * off itself on end of file, an error or a timeout in it. */
int bufferevent_enable(struct bufferevent *bufev, short event);
int bufferevent_disable(struct bufferevent *bufev, short event);
/* The directions the program enabled. */
short bufferevent_get_enabled(struct bufferevent *bufev);

/* Read and write timeouts (NULL: none). A timeout turns its direction off
 * and reports BEV_WHAT_TIMEOUT with the direction bit; 0 or -1. */
int bufferevent_set_timeouts(struct bufferevent *bufev, const struct timeval *timeout_read,
                             const struct timeval *timeout_write);
/* The same in whole seconds, 0 meaning none; nothing is returned. */
void bufferevent_settimeout(struct bufferevent *bufev, int timeout_read, int timeout_write);

/* Watermarks for QV_READ and/or QV_WRITE (0: none). The read callback runs
 * once the input holds at least the read low mark, and reading pauses
 * while it holds the read high mark; the write callback runs once the
 * output is down to the write low mark. Out of memory for a read high
 * mark, the read pair stays as it was (bufferevent_getwatermark tells). */
void bufferevent_setwatermark(struct bufferevent *bufev, short events, size_t lowmark,
                              size_t highmark);
/* The pair of exactly one direction; 0, or -1 for anything but QV_READ or
 * QV_WRITE alone. */
int bufferevent_getwatermark(struct bufferevent *bufev, short events, size_t *lowmark,
                             size_t *highmark);

/* Pushes data through a stream kind that holds some back (filters, pairs):
 * iotype QV_READ and/or QV_WRITE. The kind's result (1 when something was
 * processed, 0 when not), or -1 when the kind cannot flush. */
int bufferevent_flush(struct bufferevent *bufev, short iotype, enum bufferevent_flush_mode mode);
/* Runs the read or write callback (iotype) as if data had moved, and the
 * event callback with what: options BEV_TRIGGER_IGNORE_WATERMARKS and
 * BEV_OPT_DEFER_CALLBACKS. */
void bufferevent_trigger(struct bufferevent *bufev, short iotype, int options);
void bufferevent_trigger_event(struct bufferevent *bufev, short what, int options);

/* Clears the callbacks and drops the caller's reference; the stream must
 * not be used afterwards. Unsent output is dropped (see the top of this
 * file for closing after a flush). With BEV_OPT_CLOSE_ON_FREE the socket
 * or underlying stream goes when the finalizer runs: in the loop's next
 * pass, or in event_base_free. */
void bufferevent_free(struct bufferevent *bufev);
/* Adds or drops a reference, for code that keeps a stream across calls
 * that may free it; decref returns 1 when it dropped the last, else 0. */
void bufferevent_incref(struct bufferevent *bufev);
int bufferevent_decref(struct bufferevent *bufev);
/* Holds the stream's lock (and a reference) between the two calls, so a
 * group of calls from another thread sees no change in between. Nothing
 * without a lock but the reference. */
void bufferevent_lock(struct bufferevent *bufev);
void bufferevent_unlock(struct bufferevent *bufev);

/* Points the stream at another socket (the old one is not closed, and
 * with BEV_OPT_CLOSE_ON_FREE the new one becomes the stream's), re-adds
 * the enabled directions and cancels a pending host-name lookup; 0, or -1
 * for kinds without a descriptor. */
int bufferevent_setfd(struct bufferevent *bufev, qvutil_socket_t fd);
/* Closes the old socket (if any) and points the stream at fd as
 * bufferevent_setfd does; 0 or -1. */
int bufferevent_replacefd(struct bufferevent *bufev, qvutil_socket_t fd);
/* The socket, or -1 (none yet, or a kind without one); it stays the
 * stream's. */
qvutil_socket_t bufferevent_getfd(struct bufferevent *bufev);
/* The stream this one is layered on (filters), or NULL; no reference is
 * added. */
struct bufferevent *bufferevent_get_underlying(struct bufferevent *bufev);

/* Sets the priority of the stream's events and callbacks; 0, or -1
 * (filters and pairs have none of their own; a priority out of range or
 * an active event). get returns it (half the base's priorities by
 * default). */
int bufferevent_priority_set(struct bufferevent *bufev, int pri);
int bufferevent_get_priority(const struct bufferevent *bufev);
/* Attaches a socket stream made without a base (bufferevent_new) to base
 * before its events are first added; 0, or -1 for other kinds. */
int bufferevent_base_set(struct event_base *base, struct bufferevent *bufev);

/* ---- Filter streams --------------------------------------------------- */

/* What a filter function made of its call. */
enum bufferevent_filter_result {
    BEV_FILTER_OK = 0,        /* it made progress */
    BEV_FILTER_NEED_MORE = 1, /* it needs more input before it can produce output */
    BEV_FILTER_ERROR = 2      /* it failed; the processing stops */
};

/* Moves bytes from src to dst, transformed as the filter sees fit, putting
 * at most dst_limit bytes into dst (-1: no limit); mode says how far to go.
 * ctx is the filter's context. */
typedef enum bufferevent_filter_result (*bufferevent_filter_cb)(struct qvbuffer *src,
                                                                struct qvbuffer *dst,
                                                                ssize_t dst_limit,
                                                                enum bufferevent_flush_mode mode,
                                                                void *ctx);

/* A stream on top of underlying: what underlying reads passes through
 * input_filter into this stream's input; what the program writes passes
 * through output_filter into underlying's output. A NULL filter passes
 * bytes through unchanged. The filter takes over underlying's callbacks and
 * holds a reference to it; it reads only once its own reading is enabled.
 * With BEV_OPT_CLOSE_ON_FREE freeing the filter frees underlying too;
 * without, underlying gets its reading back and no callbacks, and stays
 * the caller's to free. When either has a lock (BEV_OPT_WITH_LOCK), both
 * share one. free_context (may be NULL) is called with ctx when the filter
 * is destroyed. NULL on failure, with underlying unchanged. */
struct bufferevent *bufferevent_filter_new(struct bufferevent *underlying,
                                           bufferevent_filter_cb input_filter,
                                           bufferevent_filter_cb output_filter, int options,
                                           void (*free_context)(void *), void *ctx);

/* ---- Stream pairs ------------------------------------------------------ */

/* Two streams joined in memory: what one writes arrives in the other's
 * input, as on a socket pair. Callbacks are always deferred. pair[0] and
 * pair[1] receive the two; each is freed on its own, and the survivor of a
 * freed partner reports BEV_WHAT_READING | BEV_WHAT_EOF. 0 or -1. */
int bufferevent_pair_new(struct event_base *base, int options, struct bufferevent *pair[2]);
/* The other stream of a pair, or NULL (not a pair, or the partner is
 * gone); no reference is added. */
struct bufferevent *bufferevent_pair_get_partner(struct bufferevent *bev);

/* ---- Rate limits ------------------------------------------------------- */

/* Rates and bursts in bytes per tick (tick NULL: one second); NULL when a
 * rate is 0, exceeds its burst, or a value exceeds SSIZE_MAX. A stream uses
 * the configuration in place: free it only once no stream uses it. */
struct qv_token_bucket_config *qv_token_bucket_config_new(size_t read_rate, size_t read_burst,
                                                          size_t write_rate,
                                                          size_t write_burst,
                                                          const struct timeval *tick_len);
/* Frees a configuration from qv_token_bucket_config_new. */
void qv_token_bucket_config_free(struct qv_token_bucket_config *cfg);

/* Limits the stream by cfg, which stays the caller's and must outlive the
 * use (NULL: removes the stream's own limit); 0, or -1 when out of
 * memory. */
int bufferevent_set_rate_limit(struct bufferevent *bev, struct qv_token_bucket_config *cfg);
/* The stream's own configuration, or NULL. */
const struct qv_token_bucket_config *bufferevent_get_token_bucket_config(struct bufferevent *bev);
/* Bytes the own bucket allows now (may be negative); SSIZE_MAX without one. */
ssize_t bufferevent_get_read_limit(struct bufferevent *bev);
ssize_t bufferevent_get_write_limit(struct bufferevent *bev);
/* Takes decr tokens from the own bucket (negative: gives them). 0, or -1
 * when the stream has no own limit or its refill timer cannot be armed. */
int bufferevent_decrement_read_limit(struct bufferevent *bev, ssize_t decr);
int bufferevent_decrement_write_limit(struct bufferevent *bev, ssize_t decr);
/* Largest single read and write (0 or negative: 16384); 0 or -1. */
int bufferevent_set_max_single_read(struct bufferevent *bev, size_t size);
int bufferevent_set_max_single_write(struct bufferevent *bev, size_t size);
ssize_t bufferevent_get_max_single_read(struct bufferevent *bev);
ssize_t bufferevent_get_max_single_write(struct bufferevent *bev);
/* What the stream may read or write right now under all its limits. */
ssize_t bufferevent_get_max_to_read(struct bufferevent *bev);
ssize_t bufferevent_get_max_to_write(struct bufferevent *bev);

/* A group on base sharing one bucket built from a copy of cfg (which stays
 * the caller's); NULL on failure. The caller frees it with
 * bufferevent_rate_limit_group_free, before base. */
struct bufferevent_rate_limit_group *bufferevent_rate_limit_group_new(
    struct event_base *base, const struct qv_token_bucket_config *cfg);
/* Replaces the group's configuration (copied); 0, or -1 for NULL. */
int bufferevent_rate_limit_group_set_cfg(struct bufferevent_rate_limit_group *group,
                                         const struct qv_token_bucket_config *cfg);
/* The least each member is allowed per step even when the shared bucket
 * divided by the members is less (64 at creation); 0, or -1 above
 * SSIZE_MAX. */
int bufferevent_rate_limit_group_set_min_share(struct bufferevent_rate_limit_group *group,
                                               size_t share);
/* Frees a group that has no members left; one with members ends the
 * process (failed assertion). */
void bufferevent_rate_limit_group_free(struct bufferevent_rate_limit_group *group);
/* Makes bev a member (leaving any other group); 0, or -1 when out of
 * memory. A member leaves by itself only when its finalizer runs, after
 * bufferevent_free: to free streams and their group together, remove each
 * stream first, then free the streams, the group and the base. */
int bufferevent_add_to_rate_limit_group(struct bufferevent *bev,
                                        struct bufferevent_rate_limit_group *group);
/* Leaves the group (if any) and lifts the group's hold on reading and
 * writing; 0. */
int bufferevent_remove_from_rate_limit_group(struct bufferevent *bev);
/* The shared bucket's levels. */
ssize_t bufferevent_rate_limit_group_get_read_limit(struct bufferevent_rate_limit_group *group);
ssize_t bufferevent_rate_limit_group_get_write_limit(struct bufferevent_rate_limit_group *group);
/* Takes decr tokens from the shared bucket; 0. */
int bufferevent_rate_limit_group_decrement_read(struct bufferevent_rate_limit_group *group,
                                                ssize_t decr);
int bufferevent_rate_limit_group_decrement_write(struct bufferevent_rate_limit_group *group,
                                                 ssize_t decr);
/* Bytes the members read and wrote since creation or the last reset. */
void bufferevent_rate_limit_group_get_totals(struct bufferevent_rate_limit_group *group,
                                             uint64_t *total_read_out,
                                             uint64_t *total_written_out);
void bufferevent_rate_limit_group_reset_totals(struct bufferevent_rate_limit_group *group);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_BUFFEREVENT_H_INCLUDED_ */
