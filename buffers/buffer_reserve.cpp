// Making free room at the end of a buffer, handing it out as extents and
// accounting for what was written into it.
#include <cstring>

#include "buffer-internal.h"
#include "core/thread-internal.h"

// ---- Expansion -------------------------------------------------------------------

// Replaces a small chain by a larger copy in the same place of the list.
static qvbuffer_chain *grow_by_copy(qvbuffer *buf, qvbuffer_chain **chainp, size_t datlen)
{
    qvbuffer_chain *chain = *chainp;
    qvbuffer_chain *tmp = qvbuffer_chain_alloc_rounded(chain->off + datlen);
    if (!tmp)
        return nullptr;
    memcpy(tmp->buffer, qvbuffer_chain_data(chain), chain->off);
    tmp->off = chain->off;
    QV_ASSERT(*chainp == chain);
    *chainp = tmp;
    if (buf->last == chain)
        buf->last = tmp;
    tmp->next = chain->next;
    qvbuffer_chain_free(chain);
    return tmp;
}

// Cheapest first: the room as it is, a realignment (at most 2048 bytes
// moved), a copy of a small chain into a larger one (at most 4096 bytes),
// the next empty chain, and only then a new chain.
static qvbuffer_chain *find_single_chain_room(qvbuffer *buf, size_t datlen)
{
    qvbuffer_chain **chainp = buf->last_with_datap;
    if (*chainp && CHAIN_SPACE_LEN(*chainp) == 0)
        chainp = &(*chainp)->next;
    qvbuffer_chain *chain = *chainp;
    if (!chain || (chain->flags & (QVBUFFER_IMMUTABLE | QVBUFFER_MEM_PINNED_ANY)))
        return qvbuffer_chain_insert_new(buf, datlen);
    if (CHAIN_SPACE_LEN(chain) >= datlen)
        return chain;
    if (chain->off == 0)
        return qvbuffer_chain_insert_new(buf, datlen);
    if (qvbuffer_chain_should_realign(chain, datlen)) {
        qvbuffer_chain_align(chain);
        return chain;
    }
    if (CHAIN_SPACE_LEN(chain) >= chain->buffer_len / 8 && chain->off <= 4096 &&
        datlen < QVBUFFER_CHAIN_MAX - chain->off)
        return grow_by_copy(buf, chainp, datlen);
    if (chain->next && CHAIN_SPACE_LEN(chain->next) >= datlen)
        return chain->next;
    return qvbuffer_chain_insert_new(buf, datlen);
}

qvbuffer_chain *qvbuffer_expand_singlechain(qvbuffer *buf, size_t datlen)
{
    qvbuffer_chain *chain = find_single_chain_room(buf, datlen);
    if (chain)
        QV_ASSERT(CHAIN_SPACE_LEN(chain) >= datlen);
    return chain;
}

// The walk of the multi-chain expansion: counts the room in at most n
// chains from the last one holding data. Empty chains lose their
// misalignment so that all of their area counts.
static bool room_within_chains(qvbuffer *buf, size_t datlen, int n, size_t *avail_out,
                               int *used_out)
{
    size_t avail = 0;
    int used = 0;
    for (qvbuffer_chain *chain = *buf->last_with_datap; chain; chain = chain->next) {
        if (chain->off) {
            size_t space = CHAIN_SPACE_LEN(chain);
            QV_ASSERT(chain == *buf->last_with_datap);
            if (space) {
                avail += space;
                ++used;
            }
        } else {
            chain->misalign = 0;
            avail += chain->buffer_len;
            ++used;
        }
        if (avail >= datlen)
            return true;
        if (used == n)
            break;
    }
    *avail_out = avail;
    *used_out = used;
    return false;
}

// n chains are not enough: keep only the last-with-data chain (when it
// holds data) and put one chain with all the missing room after it.
static int replace_empty_tail(qvbuffer *buf, size_t datlen)
{
    qvbuffer_chain *chain = *buf->last_with_datap;
    bool emptied = chain->off == 0;
    size_t avail = 0;
    if (emptied) {
        QV_ASSERT(chain == buf->first);
    } else {
        avail = CHAIN_SPACE_LEN(chain);
        chain = chain->next;
    }
    for (qvbuffer_chain *next; chain; chain = next) {
        next = chain->next;
        QV_ASSERT(chain->off == 0);
        qvbuffer_chain_free(chain);
    }
    QV_ASSERT(datlen >= avail);
    qvbuffer_chain *tmp = qvbuffer_chain_alloc_rounded(datlen - avail);
    if (emptied) {
        ZERO_CHAIN(buf);
        if (!tmp)
            return -1;
        buf->first = buf->last = tmp;
        return 0;
    }
    buf->last = *buf->last_with_datap;
    buf->last->next = tmp;
    if (!tmp)
        return -1;
    buf->last = tmp;
    return 0;
}

int qvbuffer_expand_fast_(qvbuffer *buf, size_t datlen, int n)
{
    QV_ASSERT(n >= 2);
    if (!buf->last || (buf->last->flags & QVBUFFER_IMMUTABLE))
        return qvbuffer_chain_insert_new(buf, datlen) ? 0 : -1;
    size_t avail;
    int used;
    if (room_within_chains(buf, datlen, n, &avail, &used))
        return 0;
    if (used < n) {
        qvbuffer_chain *tmp = qvbuffer_chain_alloc_rounded(datlen - avail);
        if (!tmp)
            return -1;
        buf->last->next = tmp;
        buf->last = tmp;
        return 0;
    }
    return replace_empty_tail(buf, datlen);
}

int qvbuffer_read_setup_vecs_(qvbuffer *buf, ssize_t howmuch, qvbuffer_extent *vecs,
                              int n_vecs_avail, qvbuffer_chain ***chainp_out, int exact)
{
    if (howmuch < 0)
        return -1;
    qvbuffer_chain **firstchainp = buf->last_with_datap;
    QV_ASSERT(*firstchainp);
    if (CHAIN_SPACE_LEN(*firstchainp) == 0)
        firstchainp = &(*firstchainp)->next;
    qvbuffer_chain *chain = *firstchainp;
    size_t want = static_cast<size_t>(howmuch);
    size_t so_far = 0;
    int i = 0;
    for (; i < n_vecs_avail && so_far < want; ++i, chain = chain->next) {
        QV_ASSERT(chain != NULL);
        size_t avail = CHAIN_SPACE_LEN(chain);
        if (exact && avail > want - so_far)
            avail = want - so_far;
        vecs[i].iov_base = qvbuffer_chain_free_start(chain);
        vecs[i].iov_len = avail;
        so_far += avail;
    }
    *chainp_out = firstchainp;
    return i;
}

int qvbuffer_expand(qvbuffer *buf, size_t datlen)
{
    qv::LockGuard g(buf->lock);
    return qvbuffer_expand_singlechain(buf, datlen) ? 0 : -1;
}

// ---- Reserve and commit --------------------------------------------------------------

static int reserve_nolock(qvbuffer *buf, ssize_t size, qvbuffer_extent *vec, int n_vec)
{
    if (buf->freeze_end || n_vec < 1 || size < 0)
        return -1;
    if (n_vec == 1) {
        qvbuffer_chain *chain = qvbuffer_expand_singlechain(buf, static_cast<size_t>(size));
        if (!chain)
            return -1;
        vec[0].iov_base = qvbuffer_chain_free_start(chain);
        vec[0].iov_len = CHAIN_SPACE_LEN(chain);
        return 1;
    }
    if (qvbuffer_expand_fast_(buf, static_cast<size_t>(size), n_vec) < 0)
        return -1;
    qvbuffer_chain **chainp;
    return qvbuffer_read_setup_vecs_(buf, size, vec, n_vec, &chainp, 0);
}

int qvbuffer_reserve_space(qvbuffer *buf, ssize_t size, qvbuffer_extent *vec, int n_vec)
{
    qv::LockGuard g(buf->lock);
    return reserve_nolock(buf, size, vec, n_vec);
}

// The link of the chain whose free room the commit starts in. Several
// extents start at the first chain with room from the last one holding
// data; one extent may also lie in a later empty chain, which is where a
// single-extent reservation can put it.
static qvbuffer_chain **commit_start_link(qvbuffer *buf, const qvbuffer_extent *vec, int n_vecs)
{
    qvbuffer_chain **firstchainp = buf->last_with_datap;
    if (CHAIN_SPACE_LEN(*firstchainp) == 0)
        firstchainp = &(*firstchainp)->next;
    if (n_vecs == 1) {
        for (qvbuffer_chain **p = firstchainp; *p; p = &(*p)->next) {
            if (qvbuffer_chain_free_start(*p) == vec[0].iov_base)
                return p;
        }
    }
    return firstchainp;
}

static bool extents_match_chains(qvbuffer_chain *chain, const qvbuffer_extent *vec, int n_vecs)
{
    for (int i = 0; i < n_vecs; ++i, chain = chain->next) {
        if (!chain)
            return false;
        if (vec[i].iov_base != qvbuffer_chain_free_start(chain) ||
            vec[i].iov_len > CHAIN_SPACE_LEN(chain))
            return false;
    }
    return true;
}

static int commit_nolock(qvbuffer *buf, const qvbuffer_extent *vec, int n_vecs)
{
    if (buf->freeze_end)
        return -1;
    if (n_vecs == 0)
        return 0;
    if (n_vecs < 0)
        return -1;
    size_t added = 0;
    qvbuffer_chain *last = buf->last;
    if (n_vecs == 1 && last && vec[0].iov_base == qvbuffer_chain_free_start(last)) {
        if (vec[0].iov_len > CHAIN_SPACE_LEN(last))
            return -1;
        last->off += vec[0].iov_len;
        added = vec[0].iov_len;
        if (added)
            advance_last_with_data(buf);
    } else {
        if (!*buf->last_with_datap)
            return -1;
        qvbuffer_chain **chainp = commit_start_link(buf, vec, n_vecs);
        if (!extents_match_chains(*chainp, vec, n_vecs))
            return -1;
        for (int i = 0; i < n_vecs; ++i, chainp = &(*chainp)->next) {
            (*chainp)->off += vec[i].iov_len;
            added += vec[i].iov_len;
            if (vec[i].iov_len)
                buf->last_with_datap = chainp;
        }
    }
    buf->total_len += added;
    buf->n_add_for_cb += added;
    qvbuffer_invoke_callbacks_(buf);
    return 0;
}

int qvbuffer_commit_space(qvbuffer *buf, qvbuffer_extent *vec, int n_vecs)
{
    qv::LockGuard g(buf->lock);
    return commit_nolock(buf, vec, n_vecs);
}

// ---- Appending several pieces ---------------------------------------------------------

size_t qvbuffer_add_iovec(qvbuffer *buf, qvbuffer_extent *vec, int n_vec)
{
    qv::LockGuard g(buf->lock);
    size_t to_alloc = 0;
    for (int i = 0; i < n_vec; ++i) {
        if (vec[i].iov_len > SIZE_MAX - to_alloc)
            return 0;
        to_alloc += vec[i].iov_len;
    }
    if (qvbuffer_expand_fast_(buf, to_alloc, 2) < 0)
        return 0;
    size_t added = 0;
    for (int i = 0; i < n_vec; ++i) {
        if (qvbuffer_add_nolock_(buf, vec[i].iov_base, vec[i].iov_len) < 0)
            break;
        added += vec[i].iov_len;
    }
    return added;
}
