// The records of buffered streams and what every stream kind (socket,
// filter, pair, TLS) builds on: the kind table, the common constructor,
// callback delivery, suspension, generic timeouts, references and rate
// limits.
#ifndef CORVANE_BUFFERS_BUFFEREVENT_INTERNAL_H_
#define CORVANE_BUFFERS_BUFFEREVENT_INTERNAL_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "buffers/buffer-internal.h"
#include "core/event-internal.h"
#include "core/list-internal.h"
#include "core/thread-internal.h"
#include "corvane/bufferevent.h"

struct gai_async_request;
struct bufferevent_ops;
struct bufferevent_private;
struct bufferevent_rate_limit;

// Suspension reasons: a direction runs only while enabled and unsuspended.
inline constexpr uint16_t BEV_SUSPEND_WATERMARK = 0x01;
inline constexpr uint16_t BEV_SUSPEND_BANDWIDTH = 0x02;
inline constexpr uint16_t BEV_SUSPEND_GROUP_BANDWIDTH = 0x04;
inline constexpr uint16_t BEV_SUSPEND_LOOKUP = 0x08;
inline constexpr uint16_t BEV_SUSPEND_FILTER_READ = 0x10;

// Control operations of a kind's ctrl slot.
enum bufferevent_ctrl_op {
    BEV_CTRL_SET_FD = 0,
    BEV_CTRL_GET_FD = 1,
    BEV_CTRL_GET_UNDERLYING = 2,
    BEV_CTRL_CANCEL_ALL = 3
};

union bufferevent_ctrl_data {
    void *ptr;
    qvutil_socket_t fd;
};

struct event_watermark {
    size_t low;
    size_t high;
};

// The public part of every stream record.
struct bufferevent {
    event_base *qv_base;
    const bufferevent_ops *be_ops;
    event qv_read;   // socket read event, or the generic read timeout
    event qv_write;  // socket write event, or the generic write timeout
    qvbuffer *input;
    qvbuffer *output;
    event_watermark wm_read;
    event_watermark wm_write;
    bufferevent_data_cb readcb;
    bufferevent_data_cb writecb;
    bufferevent_event_cb eventcb;
    void *cbarg;
    timeval timeout_read;   // all zero: none
    timeval timeout_write;
    short enabled;  // QV_READ / QV_WRITE as the program asked
};

// Every kind's record begins with this, so the conversions are casts.
struct bufferevent_private : bufferevent {
    qvbuffer_cb_entry *read_watermarks_cb;
    unsigned own_lock : 1;
    unsigned readcb_pending : 1;
    unsigned writecb_pending : 1;
    unsigned connecting : 1;
    unsigned connection_refused : 1;
    uint16_t eventcb_pending;
    uint16_t read_suspended;
    uint16_t write_suspended;
    int errno_pending;
    int dns_error;
    event_callback deferred;
    int options;
    int refcnt;
    void *lock;
    ssize_t max_single_read;
    ssize_t max_single_write;
    bufferevent_rate_limit *rate_limiting;
    // Any socket address fits: a local-socket peer has a path.
    sockaddr_storage conn_address;
    gai_async_request *addrinfo_request;
};

// A kind's table; the only thing the core knows of a kind.
struct bufferevent_ops {
    const char *type;
    size_t mem_offset;  // from the kind's record to its bufferevent
    int (*enable)(bufferevent *bev, short events);
    int (*disable)(bufferevent *bev, short events);
    void (*unlink)(bufferevent *bev);    // last reference gone; may be NULL
    void (*destruct)(bufferevent *bev);  // from the finalizer; may be NULL
    int (*adj_timeouts)(bufferevent *bev);
    int (*flush)(bufferevent *bev, short iotype, enum bufferevent_flush_mode mode);
    int (*ctrl)(bufferevent *bev, enum bufferevent_ctrl_op op, union bufferevent_ctrl_data *data);
};

extern const bufferevent_ops bufferevent_ops_socket;
extern const bufferevent_ops bufferevent_ops_filter;
extern const bufferevent_ops bufferevent_ops_pair;

inline bufferevent_private *BEV_UPCAST(bufferevent *bev)
{
    return static_cast<bufferevent_private *>(bev);
}
inline const bufferevent_private *BEV_UPCAST(const bufferevent *bev)
{
    return static_cast<const bufferevent_private *>(bev);
}

inline bool BEV_IS_SOCKET(const bufferevent *bev) { return bev->be_ops == &bufferevent_ops_socket; }
inline bool BEV_IS_FILTER(const bufferevent *bev) { return bev->be_ops == &bufferevent_ops_filter; }
inline bool BEV_IS_PAIR(const bufferevent *bev) { return bev->be_ops == &bufferevent_ops_pair; }
inline bool BEV_IS_SSL(const bufferevent *bev)
{
    const char *t = bev->be_ops->type;
    return t[0] == 's' && t[1] == 's' && t[2] == 'l';
}

// The trigger options the public trigger calls keep.
inline constexpr int BEV_TRIGGER_OPTIONS_MASK = BEV_TRIGGER_IGNORE_WATERMARKS | BEV_OPT_DEFER_CALLBACKS;

// ---- Construction and locking (kinds) ------------------------------------------

// Fills a zeroed record: buffers, references, rate-limit defaults, the
// deferred callback, the lock. 0, or -1 with no buffers left (the caller
// frees its record).
int bufferevent_init_common_(bufferevent_private *bufev_private, event_base *base,
                             const bufferevent_ops *ops, int options);
// Gives the stream a lock: lock, or the underlying stream's, or a new one;
// the underlying stream gets it too when it has none. 0 or -1.
int bufferevent_enable_locking_(bufferevent *bufev, void *lock);

// A layered stream (filter, TLS filter) lost its last reference: with
// BEV_OPT_CLOSE_ON_FREE in options it frees underlying, else it takes its
// callbacks off underlying (while the event callback is still
// own_eventcb) and lets it read again.
void bufferevent_unlink_underlying_(bufferevent *underlying, int options,
                                    bufferevent_event_cb own_eventcb);

// Takes the lock, then a reference.
void bufferevent_incref_and_lock_(bufferevent *bufev);
// Drops a reference and releases the lock; 1 when it was the last.
int bufferevent_decref_and_unlock_(bufferevent *bufev);
int bufferevent_get_options_(bufferevent *bufev);

// ---- Callback delivery (lock held, reference held) -----------------------------

// options: BEV_OPT_DEFER_CALLBACKS defers even on a stream that does not.
void bufferevent_run_readcb_(bufferevent *bufev, int options);
void bufferevent_run_writecb_(bufferevent *bufev, int options);
void bufferevent_run_eventcb_(bufferevent *bufev, short what, int options);

// The read callback once the input reached the low mark, the write
// callback once the output is down to its low mark (or either regardless
// with BEV_TRIGGER_IGNORE_WATERMARKS).
inline void bufferevent_trigger_nolock_(bufferevent *bufev, short iotype, int options)
{
    const bool ignore = (options & BEV_TRIGGER_IGNORE_WATERMARKS) != 0;
    if ((iotype & QV_READ) && (ignore || qvbuffer_get_length(bufev->input) >= bufev->wm_read.low))
        bufferevent_run_readcb_(bufev, options);
    if ((iotype & QV_WRITE) &&
        (ignore || qvbuffer_get_length(bufev->output) <= bufev->wm_write.low))
        bufferevent_run_writecb_(bufev, options);
}

// ---- Directions ------------------------------------------------------------------

void bufferevent_suspend_read_(bufferevent *bufev, uint16_t what);
void bufferevent_unsuspend_read_(bufferevent *bufev, uint16_t what);
void bufferevent_suspend_write_(bufferevent *bufev, uint16_t what);
void bufferevent_unsuspend_write_(bufferevent *bufev, uint16_t what);
// bufferevent_disable that also abandons a connect in progress.
int bufferevent_disable_hard_(bufferevent *bufev, short event);
// Cancels what the kind still has pending (a host-name lookup).
void bufferevent_cancel_all_(bufferevent *bev);

// ---- Timeouts --------------------------------------------------------------------

// Adds ev with tv as its timeout, or with none when tv is all zero.
int bufferevent_add_event_(event *ev, const timeval *tv);
// For kinds without a descriptor: qv_read and qv_write become timers that
// report 0x41 and 0x42.
void bufferevent_init_generic_timeout_cbs_(bufferevent *bev);
// Arms each generic timer whose direction is enabled, unsuspended and
// timed (writing also needs output); removes the others. 0 or -1.
int bufferevent_generic_adj_timeouts_(bufferevent *bev);
// Gives the events that are pending their new timeout; 0 or -1.
int bufferevent_generic_adj_existing_timeouts_(bufferevent *bev);

// Kinds re-arm a generic timer when they make progress.
inline int bufferevent_reset_generic_read_timeout_(bufferevent *bev)
{
    return qvutil_timerisset(&bev->timeout_read) ? event_add(&bev->qv_read, &bev->timeout_read) : 0;
}
inline int bufferevent_reset_generic_write_timeout_(bufferevent *bev)
{
    return qvutil_timerisset(&bev->timeout_write) ? event_add(&bev->qv_write, &bev->timeout_write)
                                                  : 0;
}
inline int bufferevent_del_generic_read_timeout_(bufferevent *bev)
{
    return event_del(&bev->qv_read);
}
inline int bufferevent_del_generic_write_timeout_(bufferevent *bev)
{
    return event_del(&bev->qv_write);
}

// ---- Socket streams -------------------------------------------------------------

sockaddr *bufferevent_socket_get_conn_address_(bufferevent *bev);
void bufferevent_socket_set_conn_address_fd_(bufferevent *bev, qvutil_socket_t fd);
void bufferevent_socket_set_conn_address_(bufferevent *bev, const sockaddr *addr, size_t addrlen);

// ---- Rate limits ------------------------------------------------------------------

struct qv_token_bucket_config {
    size_t read_rate;
    size_t read_maximum;
    size_t write_rate;
    size_t write_maximum;
    timeval tick_timeout;
    uint32_t msec_per_tick;  // 0 for a tick under a millisecond: no refills by time
};

struct qv_token_bucket {
    ssize_t read_limit;  // may go negative: a debt paid back by refills
    ssize_t write_limit;
    uint32_t last_updated;  // tick number of the last refill
};

struct bufferevent_rate_limit_group;

struct bufferevent_rate_limit {
    qv::Link<bufferevent_private> next_in_group;
    bufferevent_rate_limit_group *group;
    qv_token_bucket limit;
    const qv_token_bucket_config *cfg;  // the own limit, or NULL
    event refill_bucket_event;  // armed only while the own bucket is exhausted
};

inline qv::Link<bufferevent_private> &rate_limit_group_link_(bufferevent_private *bev)
{
    return bev->rate_limiting->next_in_group;
}

struct bufferevent_rate_limit_group {
    qv::List<bufferevent_private, rate_limit_group_link_> members;  // newest first
    qv_token_bucket rate_limit;
    qv_token_bucket_config rate_limit_cfg;
    // Bools rather than bits: the two directions share their code
    // through member pointers.
    bool read_suspended;
    bool write_suspended;
    bool pending_unsuspend_read;  // a member was busy: retry at the next tick
    bool pending_unsuspend_write;
    uint64_t total_read;
    uint64_t total_written;
    int32_t n_members;
    ssize_t min_share;
    size_t configured_min_share;
    event master_refill_event;
    qvutil_weakrand_state weakrand_seed;
    void *lock;
};

int qv_token_bucket_init_(qv_token_bucket *bucket, const qv_token_bucket_config *cfg,
                          uint32_t current_tick, int reinitialize);
// 1 when ticks passed and the levels grew, else 0.
int qv_token_bucket_update_(qv_token_bucket *bucket, const qv_token_bucket_config *cfg,
                            uint32_t current_tick);
uint32_t qv_token_bucket_get_tick_(const timeval *tv, const qv_token_bucket_config *cfg);

// At creation: no limits, single reads and writes of 16384 bytes.
int bufferevent_rate_limit_init_(bufferevent *bev);
// Lock held: what may be read or written now.
ssize_t bufferevent_get_read_max_(bufferevent_private *bev);
ssize_t bufferevent_get_write_max_(bufferevent_private *bev);
// Lock held: accounts bytes just moved; 0, or -1 when a refill timer
// could not be armed.
int bufferevent_decrement_read_buckets_(bufferevent_private *bev, ssize_t bytes);
int bufferevent_decrement_write_buckets_(bufferevent_private *bev, ssize_t bytes);
// Lock held: refills the own bucket when the tick changed.
void bufferevent_update_buckets(bufferevent_private *bev);
int bufferevent_remove_from_rate_limit_group_internal_(bufferevent *bev, int unsuspend);
// A member picked with the group's weak generator, or NULL without one.
bufferevent_private *bev_group_random_element_(bufferevent_rate_limit_group *group);

// ---- Scoped holds ------------------------------------------------------------------

namespace qv {

// The stream's lock and one reference for the scope: what every handler
// holds so that a callback freeing the stream cannot pull it away.
class StreamHold {
public:
    explicit StreamHold(bufferevent *bev) : bev_(bev) { bufferevent_incref_and_lock_(bev_); }
    ~StreamHold() { bufferevent_decref_and_unlock_(bev_); }
    StreamHold(const StreamHold &) = delete;
    StreamHold &operator=(const StreamHold &) = delete;

private:
    bufferevent *bev_;
};

}  // namespace qv

#endif
