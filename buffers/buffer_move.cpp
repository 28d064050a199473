// Moving data between buffers by relinking chains; only a chain split by a
// length limit, or one pinned at the end of the source, is copied.
#include <cstring>

#include "buffer-internal.h"
#include "core/thread-internal.h"

// ---- Splicing chain lists ------------------------------------------------------

// dst's link to the moved last-with-data chain: src's own link inside the
// moved chains, or at_link when src's pointed at src's first.
static qvbuffer_chain **moved_last_with_datap(const qvbuffer *src, qvbuffer_chain **at_link)
{
    return src->last_with_datap == &src->first ? at_link : src->last_with_datap;
}

// dst has no chains (or only freed ones): it takes src's list.
static void COPY_CHAIN(qvbuffer *dst, const qvbuffer *src)
{
    dst->first = src->first;
    dst->last_with_datap = moved_last_with_datap(src, &dst->first);
    dst->last = src->last;
    dst->total_len = src->total_len;
}

static void APPEND_CHAIN(qvbuffer *dst, const qvbuffer *src)
{
    qvbuffer_chain **chp = qvbuffer_free_trailing_empty_chains(dst);
    *chp = src->first;
    dst->last_with_datap = moved_last_with_datap(src, chp);
    dst->last = src->last;
    dst->total_len += src->total_len;
}

static void PREPEND_CHAIN(qvbuffer *dst, const qvbuffer *src)
{
    src->last->next = dst->first;
    dst->first = src->first;
    dst->total_len += src->total_len;
    if (*dst->last_with_datap == nullptr)
        dst->last_with_datap = moved_last_with_datap(src, &dst->first);
    else if (dst->last_with_datap == &dst->first)
        dst->last_with_datap = &src->last->next;
}

// A chain pinned for reading at the end of src must stay with src: detach
// it (with the empty chains after it) before src's list moves, leaving a
// copy of its data in its place. 0, or -1 when the copy cannot be made.
static int PRESERVE_PINNED(qvbuffer *src, qvbuffer_chain **first, qvbuffer_chain **last)
{
    if (!LAST_CHAIN_READ_PINNED(src)) {
        *first = *last = nullptr;
        return 0;
    }
    qvbuffer_chain **ch = src->last_with_datap;
    if (!CHAIN_PINNED_R(*ch))
        ch = &(*ch)->next;
    qvbuffer_chain *pinned = *ch;
    QV_ASSERT(CHAIN_PINNED_R(pinned));
    if (pinned->off) {
        QV_ASSERT(pinned == *src->last_with_datap);
        qvbuffer_chain *tmp = qvbuffer_chain_alloc_rounded(pinned->off);
        if (!tmp)
            return -1;
        memcpy(tmp->buffer, qvbuffer_chain_data(pinned), pinned->off);
        tmp->off = pinned->off;
        *first = pinned;
        *last = src->last;
        *src->last_with_datap = tmp;
        src->last = tmp;
        pinned->misalign += static_cast<ssize_t>(pinned->off);
        pinned->off = 0;
    } else {
        *first = pinned;
        *last = src->last;
        src->last = *src->last_with_datap;
        *ch = nullptr;
    }
    return 0;
}

static void RESTORE_PINNED(qvbuffer *src, qvbuffer_chain *pinned, qvbuffer_chain *last)
{
    if (!pinned) {
        ZERO_CHAIN(src);
        return;
    }
    src->first = pinned;
    src->last = last;
    src->last_with_datap = &src->first;
    src->total_len = 0;
}

// Both buffers' counters and callbacks after in_total bytes moved.
static void notify_moved(qvbuffer *outbuf, qvbuffer *inbuf, size_t in_total)
{
    inbuf->n_del_for_cb += in_total;
    outbuf->n_add_for_cb += in_total;
    qvbuffer_invoke_callbacks_(inbuf);
    qvbuffer_invoke_callbacks_(outbuf);
}

// ---- Whole buffers ----------------------------------------------------------------------

// Moves all of inbuf to the end of outbuf, or in front of it.
static int move_whole_buffer(qvbuffer *outbuf, qvbuffer *inbuf, bool in_front)
{
    size_t in_total = inbuf->total_len;
    if (in_total == 0 || outbuf == inbuf)
        return 0;
    bool out_frozen = in_front ? outbuf->freeze_start : outbuf->freeze_end;
    if (out_frozen || inbuf->freeze_start)
        return -1;
    qvbuffer_chain *pinned, *last;
    if (PRESERVE_PINNED(inbuf, &pinned, &last) < 0)
        return -1;
    if (outbuf->total_len == 0) {
        qvbuffer_free_all_chains(outbuf->first);
        COPY_CHAIN(outbuf, inbuf);
    } else if (in_front) {
        PREPEND_CHAIN(outbuf, inbuf);
    } else {
        APPEND_CHAIN(outbuf, inbuf);
    }
    RESTORE_PINNED(inbuf, pinned, last);
    notify_moved(outbuf, inbuf, in_total);
    return 0;
}

int qvbuffer_add_buffer_nolock_(qvbuffer *outbuf, qvbuffer *inbuf)
{
    return move_whole_buffer(outbuf, inbuf, false);
}

int qvbuffer_add_buffer(qvbuffer *outbuf, qvbuffer *inbuf)
{
    qv::DoubleLockGuard g(outbuf->lock, inbuf->lock);
    return move_whole_buffer(outbuf, inbuf, false);
}

int qvbuffer_prepend_buffer(qvbuffer *outbuf, qvbuffer *inbuf)
{
    qv::DoubleLockGuard g(outbuf->lock, inbuf->lock);
    return move_whole_buffer(outbuf, inbuf, true);
}

// ---- A prefix ----------------------------------------------------------------------------

// Moves the front chains that datlen covers wholly to the end of dst; the
// bytes moved. The last-with-data chain is never among them, as datlen is
// below src's length.
static size_t move_whole_chains(qvbuffer *src, qvbuffer *dst, size_t datlen)
{
    size_t nread = 0;
    qvbuffer_chain *chain = src->first;
    qvbuffer_chain *previous = nullptr;
    while (chain->off <= datlen) {
        QV_ASSERT(chain != *src->last_with_datap);
        nread += chain->off;
        datlen -= chain->off;
        previous = chain;
        if (src->last_with_datap == &chain->next)
            src->last_with_datap = &src->first;
        chain = chain->next;
    }
    if (!previous)
        return 0;
    qvbuffer_chain **chp = qvbuffer_free_trailing_empty_chains(dst);
    *chp = src->first;
    dst->last = previous;
    previous->next = nullptr;
    src->first = chain;
    advance_last_with_data(dst);
    dst->total_len += nread;
    dst->n_add_for_cb += nread;
    return nread;
}

// Copies the front datlen bytes of src's first chain to dst and drops them
// from src only when the copy worked: no byte is lost to a failed add. The
// callbacks wait until both buffers are consistent again.
static size_t copy_split_chain(qvbuffer *src, qvbuffer *dst, size_t datlen)
{
    qvbuffer_chain *chain = src->first;
    if (datlen == 0 || !qvbuffer_chain_in_memory(chain))
        return 0;
    if (qvbuffer_add_quiet_nolock_(dst, qvbuffer_chain_data(chain), datlen) < 0)
        return 0;
    chain->misalign += static_cast<ssize_t>(datlen);
    chain->off -= datlen;
    return datlen;
}

static int remove_buffer_nolock(qvbuffer *src, qvbuffer *dst, size_t datlen)
{
    if (datlen == 0 || src == dst)
        return 0;
    if (dst->freeze_end || src->freeze_start)
        return -1;
    // The count comes back as an int: move no more than one can tell.
    if (datlen > INT_MAX)
        datlen = INT_MAX;
    if (datlen >= src->total_len) {
        size_t all = src->total_len;
        if (qvbuffer_add_buffer_nolock_(dst, src) < 0)
            return -1;
        return static_cast<int>(all);
    }
    size_t whole = move_whole_chains(src, dst, datlen);
    size_t moved = whole + copy_split_chain(src, dst, datlen - whole);
    if (moved == 0)
        return -1;
    src->total_len -= moved;
    src->n_del_for_cb += moved;
    qvbuffer_invoke_callbacks_(dst);
    qvbuffer_invoke_callbacks_(src);
    return static_cast<int>(moved);
}

int qvbuffer_remove_buffer(qvbuffer *src, qvbuffer *dst, size_t datlen)
{
    qv::DoubleLockGuard g(src->lock, dst->lock);
    return remove_buffer_nolock(src, dst, datlen);
}
