// Bytes appended by reference: caller memory with a cleanup function, and
// read-only views of another buffer's chains.
#include "buffer-internal.h"
#include "core/mm-internal.h"
#include "core/thread-internal.h"

int qvbuffer_add_reference(qvbuffer *buf, const void *data, size_t datlen,
                           qvbuffer_ref_cleanup_cb cleanupfn, void *cleanup_arg)
{
    qvbuffer_chain *chain = qvbuffer_chain_alloc(sizeof(qvbuffer_chain_reference));
    if (!chain)
        return -1;
    chain->flags |= QVBUFFER_REFERENCE | QVBUFFER_IMMUTABLE;
    chain->buffer = static_cast<unsigned char *>(const_cast<void *>(data));
    chain->buffer_len = datlen;
    chain->off = datlen;
    auto *info = qvbuffer_chain_extra<qvbuffer_chain_reference>(chain);
    info->cleanupfn = cleanupfn;
    info->extra = cleanup_arg;

    qv::LockGuard g(buf->lock);
    if (buf->freeze_end) {
        // Refused: the caller keeps its memory, so no cleanup runs.
        event_mm_free_(chain);
        return -1;
    }
    qvbuffer_chain_insert(buf, chain);
    buf->n_add_for_cb += datlen;
    qvbuffer_invoke_callbacks_(buf);
    return 0;
}

// ---- Views -------------------------------------------------------------------------

static bool holds_files_or_views(const qvbuffer *buf)
{
    for (const qvbuffer_chain *chain = buf->first; chain; chain = chain->next) {
        if (chain->flags & (QVBUFFER_FILE_SEGMENT | QVBUFFER_SENDFILE | QVBUFFER_MULTICAST))
            return true;
    }
    return false;
}

static bool is_viewed(const qvbuffer_chain *chain)
{
    return chain->off && !(chain->flags & QVBUFFER_FREE_WHEN_UNPINNED);
}

// One bare view record per chain to view, all made before anything is
// linked, so that running out of memory part-way changes nothing.
static qvbuffer_chain *alloc_views(const qvbuffer *inbuf)
{
    qvbuffer_chain *views = nullptr;
    qvbuffer_chain **tail = &views;
    for (const qvbuffer_chain *chain = inbuf->first; chain; chain = chain->next) {
        if (!is_viewed(chain))
            continue;
        *tail = qvbuffer_chain_alloc(sizeof(qvbuffer_multicast_parent));
        if (!*tail) {
            event_warnx("%s: out of memory", "APPEND_CHAIN_MULTICAST");
            qvbuffer_free_all_chains(views);
            return nullptr;
        }
        tail = &(*tail)->next;
    }
    return views;
}

// Each view holds a reference to inbuf and to the chain it shows, so both
// outlive it; the viewed chain turns immutable, so its owner never writes
// into the memory a view may show.
static size_t APPEND_CHAIN_MULTICAST(qvbuffer *dst, qvbuffer *src, qvbuffer_chain *views)
{
    size_t added = 0;
    for (qvbuffer_chain *chain = src->first; chain; chain = chain->next) {
        if (!is_viewed(chain))
            continue;
        qvbuffer_chain *view = views;
        views = views->next;
        auto *info = qvbuffer_chain_extra<qvbuffer_multicast_parent>(view);
        qvbuffer_incref_(src);
        info->source = src;
        qvbuffer_chain_incref(chain);
        info->parent = chain;
        chain->flags |= QVBUFFER_IMMUTABLE;
        view->next = nullptr;
        view->buffer_len = chain->buffer_len;
        view->misalign = chain->misalign;
        view->off = chain->off;
        view->buffer = chain->buffer;
        view->flags |= QVBUFFER_MULTICAST | QVBUFFER_IMMUTABLE;
        qvbuffer_chain_insert(dst, view);
        added += view->off;
    }
    return added;
}

static int add_buffer_reference_nolock(qvbuffer *outbuf, qvbuffer *inbuf)
{
    if (inbuf->total_len == 0)
        return 0;
    if (outbuf->freeze_end || outbuf == inbuf || holds_files_or_views(inbuf))
        return -1;
    qvbuffer_chain *views = alloc_views(inbuf);
    if (!views)
        return -1;
    if (outbuf->total_len == 0) {
        qvbuffer_free_all_chains(outbuf->first);
        ZERO_CHAIN(outbuf);
    }
    outbuf->n_add_for_cb += APPEND_CHAIN_MULTICAST(outbuf, inbuf, views);
    qvbuffer_invoke_callbacks_(outbuf);
    return 0;
}

int qvbuffer_add_buffer_reference(qvbuffer *outbuf, qvbuffer *inbuf)
{
    qv::DoubleLockGuard g(outbuf->lock, inbuf->lock);
    return add_buffer_reference_nolock(outbuf, inbuf);
}
