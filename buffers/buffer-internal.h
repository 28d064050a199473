// The chain buffer's records and the primitives its operations share.
// Everything here expects the buffer's lock to be held by the caller.
#ifndef CORVANE_BUFFERS_BUFFER_INTERNAL_H_
#define CORVANE_BUFFERS_BUFFER_INTERNAL_H_

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>

#include "core/event-internal.h"
#include "core/list-internal.h"
#include "core/log-internal.h"
#include "corvane/buffer.h"

struct bufferevent;

// ---- Chains ----------------------------------------------------------------

// Chain flags.
inline constexpr uint32_t QVBUFFER_FILE_SEGMENT = 0x01;  // trailer: a file segment
inline constexpr uint32_t QVBUFFER_SENDFILE = 0x02;      // a file range, not in memory
inline constexpr uint32_t QVBUFFER_REFERENCE = 0x04;     // caller memory, cleanup in trailer
inline constexpr uint32_t QVBUFFER_IMMUTABLE = 0x08;     // never write into the free tail
inline constexpr uint32_t QVBUFFER_MEM_PINNED_R = 0x10;
inline constexpr uint32_t QVBUFFER_MEM_PINNED_W = 0x20;
inline constexpr uint32_t QVBUFFER_MEM_PINNED_ANY = QVBUFFER_MEM_PINNED_R | QVBUFFER_MEM_PINNED_W;
inline constexpr uint32_t QVBUFFER_FREE_WHEN_UNPINNED = 0x40;
inline constexpr uint32_t QVBUFFER_MULTICAST = 0x80;  // view of another buffer's chain

// One segment. The record and its data area (or trailer) are one block.
// A sendfile chain keeps no bytes in memory: misalign is the file offset of
// its first unsent byte and buffer points at the trailer.
struct qvbuffer_chain {
    qvbuffer_chain *next;
    size_t buffer_len;
    ssize_t misalign;
    size_t off;
    uint32_t flags;
    int32_t refcnt;
    unsigned char *buffer;
};

inline constexpr size_t QVBUFFER_CHAIN_MAX = SSIZE_MAX;
inline constexpr size_t QVBUFFER_CHAIN_SIZE = sizeof(qvbuffer_chain);

// Trailers of the special chains, right after the record.
struct qvbuffer_chain_reference {
    qvbuffer_ref_cleanup_cb cleanupfn;
    void *extra;
};
struct qvbuffer_chain_file_segment {
    qvbuffer_file_segment *segment;
};
struct qvbuffer_multicast_parent {
    qvbuffer *source;        // holds one buffer reference
    qvbuffer_chain *parent;  // holds one chain reference
};

template <class T>
T *qvbuffer_chain_extra(qvbuffer_chain *chain)
{
    return reinterpret_cast<T *>(chain + 1);
}

inline unsigned char *qvbuffer_chain_data(const qvbuffer_chain *chain)
{
    return chain->buffer + chain->misalign;
}

// False for a sendfile chain, whose bytes are only in the file.
inline bool qvbuffer_chain_in_memory(const qvbuffer_chain *chain)
{
    return !(chain->flags & QVBUFFER_SENDFILE);
}

inline size_t CHAIN_SPACE_LEN(const qvbuffer_chain *chain)
{
    if (chain->flags & QVBUFFER_IMMUTABLE)
        return 0;
    return chain->buffer_len - (static_cast<size_t>(chain->misalign) + chain->off);
}

// Where appended bytes go; NULL for a chain that has no memory of its own.
inline unsigned char *qvbuffer_chain_free_start(const qvbuffer_chain *chain)
{
    return qvbuffer_chain_in_memory(chain) ? qvbuffer_chain_data(chain) + chain->off : nullptr;
}

inline bool CHAIN_PINNED(const qvbuffer_chain *chain)
{
    return (chain->flags & QVBUFFER_MEM_PINNED_ANY) != 0;
}

inline bool CHAIN_PINNED_R(const qvbuffer_chain *chain)
{
    return (chain->flags & QVBUFFER_MEM_PINNED_R) != 0;
}

// ---- File segments -----------------------------------------------------------

struct qvbuffer_file_segment {
    void *lock;  // plain lock: guards refcnt and materialisation
    int32_t refcnt;
    uint32_t flags;
    unsigned can_sendfile : 1;
    unsigned is_mapping : 1;
    int fd;
    void *mapping;
    unsigned char *contents;
    int64_t file_offset;
    int64_t mmap_offset;
    int64_t length;
    qvbuffer_file_segment_cleanup_cb cleanup_cb;
    void *cleanup_cb_arg;
};

// Makes contents exist (mapped or read); the segment lock is held. 0 or -1.
int qvbuffer_file_segment_materialize(qvbuffer_file_segment *seg);
// The system page size, or -1 when the system cannot tell.
long system_page_size();

// ---- Change callbacks ----------------------------------------------------------

inline constexpr uint32_t QVBUFFER_CB_OLD_STYLE = 0x40000;
// The flag bits callers may set and clear; the rest are the library's.
inline constexpr uint32_t QVBUFFER_CB_USER_FLAGS = 0xffff;

struct qvbuffer_cb_entry {
    qv::Link<qvbuffer_cb_entry> link;
    union {
        qvbuffer_cb_func cb_func;
        qvbuffer_cb cb_obsolete;
    } cb;
    void *cbarg;
    uint32_t flags;
};

// ---- The buffer ------------------------------------------------------------------

struct qvbuffer {
    qvbuffer_chain *first;
    qvbuffer_chain *last;
    // The link (first, or some chain's next) pointing at the last chain
    // holding data; at first when no chain holds data.
    qvbuffer_chain **last_with_datap;
    size_t total_len;
    size_t max_read;
    size_t n_add_for_cb;
    size_t n_del_for_cb;
    void *lock;
    unsigned own_lock : 1;
    unsigned freeze_start : 1;
    unsigned freeze_end : 1;
    unsigned deferred_cbs : 1;
    uint32_t flags;
    event_base *cb_queue;
    int32_t refcnt;
    event_callback deferred;
    qv::List<qvbuffer_cb_entry, &qvbuffer_cb_entry::link> callbacks;  // newest first
    bufferevent *parent;
};

inline constexpr size_t QVBUFFER_MAX_READ_DEFAULT = 4096;

// Forgets every chain without freeing any.
inline void ZERO_CHAIN(qvbuffer *buf)
{
    buf->first = nullptr;
    buf->last = nullptr;
    buf->last_with_datap = &buf->first;
    buf->total_len = 0;
}

inline bool LAST_CHAIN_READ_PINNED(const qvbuffer *buf)
{
    return buf->last && CHAIN_PINNED_R(buf->last);
}

// ---- Reference counts and the owning stream ------------------------------------------

void qvbuffer_incref_(qvbuffer *buf);
void qvbuffer_incref_and_lock_(qvbuffer *buf);
// Drops one reference and releases the lock the caller holds; the last
// reference frees the buffer.
void qvbuffer_decref_and_unlock_(qvbuffer *buf);
void qvbuffer_set_parent_(qvbuffer *buf, bufferevent *bev);
// Hands out the deferred callback record (for finalisation by the owning
// stream): 1 with out[0] set, 0 when the buffer does not defer, -1 when
// max < 1.
int qvbuffer_get_callbacks_(qvbuffer *buf, event_callback **out, int max);

// ---- Chain primitives ----------------------------------------------------------------

qvbuffer_chain *qvbuffer_chain_alloc(size_t size);
qvbuffer_chain *qvbuffer_chain_alloc_rounded(size_t size);
void qvbuffer_chain_incref(qvbuffer_chain *chain);
void qvbuffer_chain_free(qvbuffer_chain *chain);
void qvbuffer_chain_pin_(qvbuffer_chain *chain, uint32_t flag);
void qvbuffer_chain_unpin_(qvbuffer_chain *chain, uint32_t flag);
void qvbuffer_chain_insert(qvbuffer *buf, qvbuffer_chain *chain);
qvbuffer_chain *qvbuffer_chain_insert_new(qvbuffer *buf, size_t datlen);
// Worth moving the data to the front only when that is cheap (at most
// 2048 bytes) and frees at least half the chain.
inline bool qvbuffer_chain_should_realign(const qvbuffer_chain *chain, size_t datlen)
{
    return chain->buffer_len - chain->off >= datlen && chain->off < chain->buffer_len / 2 &&
           chain->off <= 2048;
}
void qvbuffer_chain_align(qvbuffer_chain *chain);
qvbuffer_chain **qvbuffer_free_trailing_empty_chains(qvbuffer *buf);
bool qvbuffer_chains_all_empty(const qvbuffer_chain *chain);
void qvbuffer_free_all_chains(qvbuffer_chain *chain);
size_t advance_last_with_data(qvbuffer *buf);

// ---- Workers the public operations share (lock held) ----------------------------------

// Appends without running the callbacks, for a caller that notifies once
// its own changes are complete.
int qvbuffer_add_quiet_nolock_(qvbuffer *buf, const void *data, size_t datlen);
int qvbuffer_drain_nolock_(qvbuffer *buf, size_t len);
ssize_t qvbuffer_copyout_from_nolock_(qvbuffer *buf, const qvbuffer_ptr *pos, void *data_out,
                                      size_t datlen);
int qvbuffer_remove_nolock_(qvbuffer *buf, void *data_out, size_t datlen);
unsigned char *qvbuffer_pullup_nolock_(qvbuffer *buf, ssize_t size);
int qvbuffer_add_buffer_nolock_(qvbuffer *outbuf, qvbuffer *inbuf);
qvbuffer_ptr qvbuffer_search_range_nolock_(qvbuffer *buf, const char *what, size_t len,
                                           const qvbuffer_ptr *start, const qvbuffer_ptr *end);
int qvbuffer_ptr_set_nolock_(qvbuffer *buf, qvbuffer_ptr *ptr, size_t position,
                             qvbuffer_ptr_how how);

// ---- Expansion -------------------------------------------------------------------------

// The chain that now has at least datlen free bytes, or NULL.
qvbuffer_chain *qvbuffer_expand_singlechain(qvbuffer *buf, size_t datlen);
// Room for datlen bytes within at most n (>= 2) chains from the last one
// holding data; 0 or -1.
int qvbuffer_expand_fast_(qvbuffer *buf, size_t datlen, int n);
// Describes the room as extents (cut to howmuch when exact); the count, or
// -1. chainp_out receives the link of the first chain used.
int qvbuffer_read_setup_vecs_(qvbuffer *buf, ssize_t howmuch, qvbuffer_extent *vecs,
                              int n_vecs_avail, qvbuffer_chain ***chainp_out, int exact);

// ---- Change notification ----------------------------------------------------------------

void qvbuffer_run_callbacks(qvbuffer *buf, int running_deferred);
// With callbacks registered: schedules the deferred run on a deferring
// buffer, then calls the callbacks that run at once.
void qvbuffer_run_listeners_(qvbuffer *buf);

// Every operation runs this after it changed the counters. Inline because
// it runs after every change and usually finds nobody listening, whose
// changes are not worth remembering.
inline void qvbuffer_invoke_callbacks_(qvbuffer *buf)
{
    if (buf->callbacks.empty()) {
        buf->n_add_for_cb = buf->n_del_for_cb = 0;
        return;
    }
    qvbuffer_run_listeners_(buf);
}

inline int qvbuffer_add_nolock_(qvbuffer *buf, const void *data, size_t datlen)
{
    if (qvbuffer_add_quiet_nolock_(buf, data, datlen) < 0)
        return -1;
    qvbuffer_invoke_callbacks_(buf);
    return 0;
}
void qvbuffer_remove_all_callbacks(qvbuffer *buf);

#endif
