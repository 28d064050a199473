// The records of the loop: callbacks, events and what other subsystems may
// call on them. Streams, buffers, the resolver and HTTP embed these records.
#ifndef CORVANE_CORE_EVENT_INTERNAL_H_
#define CORVANE_CORE_EVENT_INTERNAL_H_

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "corvane/event.h"
#include "list-internal.h"

// State bits of qvcb_flags; no other bit may ever be set.
inline constexpr uint16_t QVLIST_TIMEOUT = 0x01;
inline constexpr uint16_t QVLIST_INSERTED = 0x02;
inline constexpr uint16_t QVLIST_SIGNAL = 0x04;
inline constexpr uint16_t QVLIST_ACTIVE = 0x08;
inline constexpr uint16_t QVLIST_INTERNAL = 0x10;
inline constexpr uint16_t QVLIST_ACTIVE_LATER = 0x20;
inline constexpr uint16_t QVLIST_FINALIZING = 0x40;
inline constexpr uint16_t QVLIST_INIT = 0x80;
inline constexpr uint16_t QVLIST_ALL = 0xff;

// How the loop calls a callback record (qvcb_closure).
inline constexpr uint8_t QV_CLOSURE_EVENT = 0;
inline constexpr uint8_t QV_CLOSURE_SIGNAL = 1;
inline constexpr uint8_t QV_CLOSURE_PERSIST = 2;
inline constexpr uint8_t QV_CLOSURE_CALLBACK = 3;
inline constexpr uint8_t QV_CLOSURE_CALLBACK_FINALIZE = 4;
inline constexpr uint8_t QV_CLOSURE_EVENT_FINALIZE = 5;
inline constexpr uint8_t QV_CLOSURE_EVENT_FINALIZE_FREE = 6;

// Deletion wait modes for a callback running in another thread.
inline constexpr int QV_DEL_NOWAIT = 0;
inline constexpr int QV_DEL_WAIT = 1;
inline constexpr int QV_DEL_AUTOWAIT = 2;
inline constexpr int QV_DEL_ALSO_FINALIZING = 3;
inline constexpr unsigned QV_FINALIZE_FREE = 0x10000;

struct event_callback;
typedef void (*event_callback_selfcb_fn)(event_callback *cb, void *arg);

// The part every event begins with; on its own, a deferred callback.
struct event_callback {
    qv::Link<event_callback> qvcb_active_next;
    uint16_t qvcb_flags;
    uint8_t qvcb_pri;
    uint8_t qvcb_closure;
    union {
        event_callback_fn qvcb_callback;
        event_callback_selfcb_fn qvcb_selfcb;
        event_finalize_callback_fn qvcb_evfinalize;
        event_callback_selfcb_fn qvcb_cbfinalize;
    } qvcb_cb_union;
    void *qvcb_arg;
};

struct event : event_callback {
    union {
        qv::Link<event> qv_next_with_common_timeout;
        size_t min_heap_idx;
    } qv_timeout_pos;
    qvutil_socket_t qv_fd;
    short qv_events;
    short qv_result_events;
    event_base *qv_base;
    union {
        struct {
            qv::Link<event> qv_io_next;
            timeval qv_io_timeout;  // persist interval, zero when none
        } qv_io;
        struct {
            qv::Link<event> qv_signal_next;
            short qv_call_count;
            short *qv_call_count_ptr;
        } qv_signal;
    };
    timeval qv_timeout;  // absolute monotonic deadline while queued
};

// ---- Deferred callbacks: what buffers, streams, DNS and HTTP schedule ------

void event_deferred_init(event_callback *cb, uint8_t priority, event_callback_selfcb_fn fn,
                         void *arg);
void event_deferred_set_priority(event_callback *cb, uint8_t priority);
// 1 when the callback was newly queued, else 0.
int event_deferred_schedule(event_base *base, event_callback *cb);
void event_deferred_cancel(event_base *base, event_callback *cb);
// Finalizes the records together: the finalizer runs exactly once, after
// whichever of them is running now has returned.
int event_callback_finalize_many(event_base *base, int n_cbs, event_callback **cbs,
                                 event_callback_selfcb_fn fn);

#endif
