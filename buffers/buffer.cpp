// The chain buffer's core: lifecycle, the chain primitives, adding at either
// end, draining, copying out and pulling bytes together.
#include <bit>
#include <cstring>

#include "buffer-internal.h"
#include "core/mm-internal.h"
#include "core/thread-internal.h"

namespace {

// A zero count skips memcpy, so a null src or dst is acceptable when there is nothing to copy.
void copy_bytes(unsigned char *dst, const void *src, size_t n)
{
    if (n)
        memcpy(dst, src, n);
}

}  // namespace

// ---- Lifecycle ---------------------------------------------------------------

qvbuffer *qvbuffer_new(void)
{
    // The buffer starts with no lock of its own; qvbuffer_enable_locking installs one.
    auto *buf = mm_calloc_record<qvbuffer>();
    if (!buf)
        return nullptr;
    buf->callbacks.init();
    buf->refcnt = 1;
    // last_with_datap is the address of the link that leads to the last chain with data, not the
    // chain itself. While no chain has data it must be &buf->first, and whoever frees the chain
    // that contains the link must move it.
    buf->last_with_datap = &buf->first;
    buf->max_read = QVBUFFER_MAX_READ_DEFAULT;
    return buf;
}

void qvbuffer_incref_(qvbuffer *buf)
{
    qv::LockGuard g(buf->lock);
    ++buf->refcnt;
}

// Returns with the lock held; qvbuffer_decref_and_unlock_ is the matching release.
void qvbuffer_incref_and_lock_(qvbuffer *buf)
{
    qvthread_acquire_lock_(buf->lock);
    ++buf->refcnt;
}

// The caller must hold the lock, and it is released on both paths. On the last reference the
// chains, callbacks and any pending deferred run go first, while the lock is still held. The lock
// is released before it is destroyed, and the record that stores its handle is freed last.
void qvbuffer_decref_and_unlock_(qvbuffer *buf)
{
    QV_ASSERT(buf->refcnt > 0);
    if (--buf->refcnt > 0) {
        qvthread_release_lock_(buf->lock);
        return;
    }
    qvbuffer_free_all_chains(buf->first);
    qvbuffer_remove_all_callbacks(buf);
    if (buf->deferred_cbs)
        event_deferred_cancel(buf->cb_queue, &buf->deferred);
    qvthread_release_lock_(buf->lock);
    if (buf->own_lock)
        qvthread_free_lock_(buf->lock, QVTHREAD_LOCK_RECURSIVE);
    event_mm_free_(buf);
}

// Gives up one reference only: a scheduled deferred run or a multicast chain in another buffer may
// keep the buffer alive after this returns.
void qvbuffer_free(qvbuffer *buf)
{
    qvthread_acquire_lock_(buf->lock);
    qvbuffer_decref_and_unlock_(buf);
}

size_t qvbuffer_get_length(const qvbuffer *buf)
{
    qv::LockGuard g(buf->lock);
    return buf->total_len;
}

// Reports the bytes stored in the first chain, not free room. For a sendfile chain they are still
// in the file, so a nonzero result does not promise readable memory.
size_t qvbuffer_get_contiguous_space(const qvbuffer *buf)
{
    qv::LockGuard g(buf->lock);
    return buf->first ? buf->first->off : 0;
}

// ---- Chain allocation and release ----------------------------------------------

qvbuffer_chain *qvbuffer_chain_alloc(size_t size)
{
    // Checked by subtraction, so that the sum in the allocation below cannot wrap.
    if (size > QVBUFFER_CHAIN_MAX - QVBUFFER_CHAIN_SIZE)
        return nullptr;
    auto *chain = static_cast<qvbuffer_chain *>(event_mm_malloc_(QVBUFFER_CHAIN_SIZE + size));
    if (!chain)
        return nullptr;
    // Only the record is zeroed; the data area after it stays uninitialised, and off tells how
    // much of it is valid.
    memset(chain, 0, QVBUFFER_CHAIN_SIZE);
    chain->buffer_len = size;
    chain->buffer = qvbuffer_chain_extra<unsigned char>(chain);
    chain->refcnt = 1;
    return chain;
}

// Record and data together take one power-of-two block of at least 1024
// bytes, so that small appends do not fragment the heap.
qvbuffer_chain *qvbuffer_chain_alloc_rounded(size_t size)
{
    if (size > QVBUFFER_CHAIN_MAX - QVBUFFER_CHAIN_SIZE)
        return nullptr;
    size_t total = size + QVBUFFER_CHAIN_SIZE;
    size_t to_alloc = total;
    // A total of 1024 stays 1024 and 1025 becomes 2048. From half of the maximum upward the exact
    // size is used, so rounding cannot pass the limit.
    if (total < QVBUFFER_CHAIN_MAX / 2)
        to_alloc = total <= 1024 ? 1024 : std::bit_ceil(total);
    return qvbuffer_chain_alloc(to_alloc - QVBUFFER_CHAIN_SIZE);
}

void qvbuffer_chain_incref(qvbuffer_chain *chain)
{
    ++chain->refcnt;
}

// Releases what a special chain holds beyond its own block. The details sit in the space right
// behind the record, where ordinary chains keep their data, so the flags must be tested before
// reading them.
static void release_chain_trailer(qvbuffer_chain *chain)
{
    if (!(chain->flags & (QVBUFFER_REFERENCE | QVBUFFER_FILE_SEGMENT | QVBUFFER_MULTICAST)))
        return;
    if (chain->flags & QVBUFFER_REFERENCE) {
        auto *info = qvbuffer_chain_extra<qvbuffer_chain_reference>(chain);
        // Draining moves misalign and off but leaves buffer and buffer_len alone, so the cleanup
        // function gets the whole area originally referenced.
        if (info->cleanupfn)
            info->cleanupfn(chain->buffer, chain->buffer_len, info->extra);
    }
    if (chain->flags & QVBUFFER_FILE_SEGMENT) {
        auto *info = qvbuffer_chain_extra<qvbuffer_chain_file_segment>(chain);
        if (info->segment)
            qvbuffer_file_segment_free(info->segment);
    }
    if (chain->flags & QVBUFFER_MULTICAST) {
        auto *info = qvbuffer_chain_extra<qvbuffer_multicast_parent>(chain);
        QV_ASSERT(info->source != NULL);
        QV_ASSERT(info->parent != NULL);
        // The parent chain belongs to the source buffer, so its count is changed under that
        // buffer's lock. The parent is released before the reference to the source, since dropping
        // the latter may free the source with all its chains.
        qvthread_acquire_lock_(info->source->lock);
        qvbuffer_chain_free(info->parent);
        qvbuffer_decref_and_unlock_(info->source);
    }
}

// Drops one reference; the block is freed only when none is left and no pin is set.
void qvbuffer_chain_free(qvbuffer_chain *chain)
{
    QV_ASSERT(chain->refcnt > 0);
    if (--chain->refcnt > 0)
        return;
    if (CHAIN_PINNED(chain)) {
        // Someone still holds the memory: it goes when the pin does.
        ++chain->refcnt;
        chain->flags |= QVBUFFER_FREE_WHEN_UNPINNED;
        return;
    }
    release_chain_trailer(chain);
    event_mm_free_(chain);
}

// Each flag stands for one holder at a time, so setting a flag that is already set is an error;
// different flags may overlap.
void qvbuffer_chain_pin_(qvbuffer_chain *chain, uint32_t flag)
{
    QV_ASSERT((chain->flags & flag) == 0);
    chain->flags |= flag;
}

// May free the chain, so the caller must not touch it afterwards unless it knows that another
// reference remains.
void qvbuffer_chain_unpin_(qvbuffer_chain *chain, uint32_t flag)
{
    QV_ASSERT((chain->flags & flag) != 0);
    chain->flags &= ~flag;
    if (chain->flags & QVBUFFER_FREE_WHEN_UNPINNED)
        qvbuffer_chain_free(chain);
}

bool qvbuffer_chains_all_empty(const qvbuffer_chain *chain)
{
    for (; chain; chain = chain->next) {
        if (chain->off)
            return false;
    }
    return true;
}

void qvbuffer_free_all_chains(qvbuffer_chain *chain)
{
    for (qvbuffer_chain *next; chain; chain = next) {
        // The successor is read first because freeing the chain may release the memory that holds
        // the link.
        next = chain->next;
        qvbuffer_chain_free(chain);
    }
}

// ---- Linking chains --------------------------------------------------------------

qvbuffer_chain **qvbuffer_free_trailing_empty_chains(qvbuffer *buf)
{
    qvbuffer_chain **ch = buf->last_with_datap;
    // Pinned chains stay even when empty: their memory is in use.
    while (*ch && ((*ch)->off != 0 || CHAIN_PINNED(*ch)))
        ch = &(*ch)->next;
    if (*ch) {
        // Everything from here on is freed, so data behind this point would be lost.
        QV_ASSERT(qvbuffer_chains_all_empty(*ch));
        qvbuffer_free_all_chains(*ch);
        *ch = nullptr;
    }
    return ch;
}

// Takes over the chain and adds its bytes to total_len, but not to n_add_for_cb: callers that
// insert a chain with data count that themselves.
void qvbuffer_chain_insert(qvbuffer *buf, qvbuffer_chain *chain)
{
    if (*buf->last_with_datap == nullptr) {
        QV_ASSERT(buf->last_with_datap == &buf->first);
        QV_ASSERT(buf->first == NULL);
        buf->first = buf->last = chain;
    } else {
        qvbuffer_chain **chp = qvbuffer_free_trailing_empty_chains(buf);
        *chp = chain;
        // An empty chain becomes last without moving last_with_datap, so the next add still fills
        // the chain before it.
        if (chain->off)
            buf->last_with_datap = chp;
        buf->last = chain;
    }
    buf->total_len += chain->off;
}

qvbuffer_chain *qvbuffer_chain_insert_new(qvbuffer *buf, size_t datlen)
{
    qvbuffer_chain *chain = qvbuffer_chain_alloc_rounded(datlen);
    if (!chain)
        return nullptr;
    qvbuffer_chain_insert(buf, chain);
    return chain;
}

// Slides the data to the start of the area, turning the gap in front into free space at the tail.
// Pointers into the chain go stale, hence the ban on pinned chains.
void qvbuffer_chain_align(qvbuffer_chain *chain)
{
    QV_ASSERT(!(chain->flags & QVBUFFER_IMMUTABLE));
    QV_ASSERT(!(chain->flags & QVBUFFER_MEM_PINNED_ANY));
    if (chain->off)
        memmove(chain->buffer, qvbuffer_chain_data(chain), chain->off);
    chain->misalign = 0;
}

// Used after bytes were placed in chains beyond the last one with data. It walks to the end,
// because an empty chain may lie between full ones, and returns how many chains followed the old
// position. With sizes 5, 0, 7, 0 and the link at the first, it moves to the third and returns 3.
size_t advance_last_with_data(qvbuffer *buf)
{
    if (!*buf->last_with_datap)
        return 0;
    size_t steps = 0;
    for (qvbuffer_chain **link = &(*buf->last_with_datap)->next; *link; link = &(*link)->next) {
        ++steps;
        if ((*link)->off)
            buf->last_with_datap = link;
    }
    return steps;
}

// ---- Adding ------------------------------------------------------------------------

// Copies into the free tail of chain and counts the bytes as added.
static void append_to_chain(qvbuffer *buf, qvbuffer_chain *chain, const void *data, size_t n)
{
    // The copy precedes the change of off, since the free start is found from it.
    copy_bytes(qvbuffer_chain_free_start(chain), data, n);
    chain->off += n;
    buf->total_len += n;
    buf->n_add_for_cb += n;
}

// The capacity of the chain that follows target when datlen do not fit.
// Small chains double so that streams of small appends settle on 4 KiB
// blocks; an immutable target (a file range, caller memory) says nothing
// about how much room the next data need, so only datlen counts then.
static size_t next_chain_size(const qvbuffer_chain *target, size_t datlen)
{
    size_t to_alloc = 0;
    if (!(target->flags & QVBUFFER_IMMUTABLE)) {
        to_alloc = target->buffer_len;
        // A target of 1000 bytes suggests 2000 and one of 3000 stays at 3000; a larger datlen
        // overrides either.
        if (to_alloc <= 2048)
            to_alloc <<= 1;
    }
    return to_alloc < datlen ? datlen : to_alloc;
}

// The caller holds the lock. Bytes are counted for the callbacks but none is run, so several quiet
// adds can be reported together.
int qvbuffer_add_quiet_nolock_(qvbuffer *buf, const void *data, size_t datlen)
{
    if (buf->freeze_end || datlen > SIZE_MAX - buf->total_len)
        return -1;
    // The last chain with data is preferred to the last chain, because bytes put further back
    // would leave its free tail unused.
    qvbuffer_chain *target = *buf->last_with_datap ? *buf->last_with_datap : buf->last;
    if (!target) {
        target = qvbuffer_chain_insert_new(buf, datlen);
        if (!target)
            return -1;
    }
    size_t remain = 0;
    if (!(target->flags & QVBUFFER_IMMUTABLE)) {
        remain = CHAIN_SPACE_LEN(target);
        // Moving the data is a fallback for when the tail is too short, and is ruled out for a
        // pinned chain, whose addresses are in use.
        if (remain < datlen && !CHAIN_PINNED(target) &&
            qvbuffer_chain_should_realign(target, datlen)) {
            qvbuffer_chain_align(target);
            remain = CHAIN_SPACE_LEN(target);
        }
        if (remain >= datlen) {
            append_to_chain(buf, target, data, datlen);
            return 0;
        }
    }
    // Allocated before any byte is copied, so a failure here adds no data.
    qvbuffer_chain *tmp = qvbuffer_chain_alloc_rounded(next_chain_size(target, datlen));
    if (!tmp)
        return -1;
    // Fills the target and sends the rest to the new chain: with 500 bytes and 200 free, 200 go
    // here and 300 into tmp. This call counts the 200 in total_len; inserting tmp counts the 300.
    append_to_chain(buf, target, data, remain);
    copy_bytes(tmp->buffer, static_cast<const unsigned char *>(data) + remain, datlen - remain);
    tmp->off = datlen - remain;
    qvbuffer_chain_insert(buf, tmp);
    buf->n_add_for_cb += tmp->off;
    return 0;
}

int qvbuffer_add(qvbuffer *buf, const void *data, size_t datlen)
{
    qv::LockGuard g(buf->lock);
    return qvbuffer_add_nolock_(buf, data, datlen);
}

// Copies datlen bytes to end just before chain's data.
static void prepend_to_chain(qvbuffer *buf, qvbuffer_chain *chain, const void *data, size_t n)
{
    // misalign moves back first, because the data start is computed from it.
    chain->misalign -= static_cast<ssize_t>(n);
    copy_bytes(qvbuffer_chain_data(chain), data, n);
    chain->off += n;
    buf->total_len += n;
    buf->n_add_for_cb += n;
}

// Puts a new chain in front; its bytes sit at the end of its area so that
// later prepends find room before them.
static void link_new_first(qvbuffer *buf, qvbuffer_chain *tmp, const void *data, size_t datlen)
{
    // The data start is placed at the very end and prepend_to_chain moves it back: in an area of
    // 1000 bytes, 300 bytes end up at offset 700, leaving 700 free in front.
    tmp->misalign = static_cast<ssize_t>(tmp->buffer_len);
    tmp->next = buf->first;
    // If the old first chain was the last with data, the link to it is now tmp->next. If it is
    // empty, &buf->first stays right, as tmp will be the last chain with data.
    if (buf->last_with_datap == &buf->first && buf->first->off)
        buf->last_with_datap = &tmp->next;
    buf->first = tmp;
    prepend_to_chain(buf, tmp, data, datlen);
}

static int qvbuffer_prepend_nolock_(qvbuffer *buf, const void *data, size_t datlen)
{
    if (datlen == 0)
        return 0;
    if (buf->freeze_start || datlen > SIZE_MAX - buf->total_len)
        return -1;
    qvbuffer_chain *chain = buf->first;
    if (!chain) {
        chain = qvbuffer_chain_insert_new(buf, datlen);
        if (!chain)
            return -1;
    }
    size_t room = 0;
    if (!(chain->flags & QVBUFFER_IMMUTABLE)) {
        // An empty chain has no data to keep in place, so its whole area can count as room in
        // front.
        if (chain->off == 0)
            chain->misalign = static_cast<ssize_t>(chain->buffer_len);
        room = static_cast<size_t>(chain->misalign);
        if (room >= datlen) {
            prepend_to_chain(buf, chain, data, datlen);
            qvbuffer_invoke_callbacks_(buf);
            return 0;
        }
    }
    // The new chain comes first, before any byte is placed, so that a
    // failure leaves the buffer exactly as it was.
    qvbuffer_chain *tmp = qvbuffer_chain_alloc_rounded(datlen - room);
    if (!tmp)
        return -1;
    const auto *bytes = static_cast<const unsigned char *>(data);
    // The end of the data goes in front of the old first chain and the beginning into tmp. With
    // 500 bytes and room for 200, bytes 300 to 499 land here and 0 to 299 in tmp.
    prepend_to_chain(buf, chain, bytes + datlen - room, room);
    link_new_first(buf, tmp, bytes, datlen - room);
    qvbuffer_invoke_callbacks_(buf);
    return 0;
}

int qvbuffer_prepend(qvbuffer *buf, const void *data, size_t datlen)
{
    qv::LockGuard g(buf->lock);
    return qvbuffer_prepend_nolock_(buf, data, datlen);
}

// ---- Draining and copying out ------------------------------------------------------------

static void drain_all_chains(qvbuffer *buf)
{
    qvbuffer_free_all_chains(buf->first);
    ZERO_CHAIN(buf);
}

// Frees the chains that len covers wholly and eats into the next one.
static void drain_front_chains(qvbuffer *buf, size_t len)
{
    buf->total_len -= len;
    size_t remaining = len;
    qvbuffer_chain *chain = buf->first;
    // With remaining at 0 the loop still goes on over empty chains, so they are dropped from the
    // front too.
    while (remaining >= chain->off) {
        qvbuffer_chain *next = chain->next;
        remaining -= chain->off;
        bool held_last_data = chain == *buf->last_with_datap;
        if (CHAIN_PINNED_R(chain)) {
            // Its memory is in use: empty it in place and keep it. It
            // stays first, so a link in it to the last data stays valid.
            QV_ASSERT(remaining == 0);
            if (held_last_data)
                buf->last_with_datap = &buf->first;
            chain->misalign += static_cast<ssize_t>(chain->off);
            chain->off = 0;
            break;
        }
        // Either the last data are gone or the link to them lies in the chain about to be freed.
        // In both cases &buf->first is right once first is set below.
        if (held_last_data || &chain->next == buf->last_with_datap)
            buf->last_with_datap = &buf->first;
        qvbuffer_chain_free(chain);
        chain = next;
        QV_ASSERT(chain != NULL);
    }
    buf->first = chain;
    QV_ASSERT(remaining <= chain->off);
    chain->misalign += static_cast<ssize_t>(remaining);
    chain->off -= remaining;
}

int qvbuffer_drain_nolock_(qvbuffer *buf, size_t len)
{
    // An empty buffer reports success even when its front is frozen.
    if (buf->total_len == 0)
        return 0;
    if (buf->freeze_start)
        return -1;
    // Without a read pin on the last chain everything can be dropped at once; otherwise the chain
    // walk must run, as it empties a pinned chain in place.
    if (len >= buf->total_len && !LAST_CHAIN_READ_PINNED(buf)) {
        len = buf->total_len;
        drain_all_chains(buf);
    } else {
        if (len > buf->total_len)
            len = buf->total_len;
        drain_front_chains(buf, len);
    }
    // len has been cut to what was present, so callbacks see the true count.
    buf->n_del_for_cb += len;
    qvbuffer_invoke_callbacks_(buf);
    return 0;
}

int qvbuffer_drain(qvbuffer *buf, size_t len)
{
    qv::LockGuard g(buf->lock);
    return qvbuffer_drain_nolock_(buf, len);
}

// Copies without draining and returns the number of bytes copied, which is less than datlen when
// the buffer holds less. On -1 from a file range, data_out may already contain the bytes of
// earlier chains.
ssize_t qvbuffer_copyout_from_nolock_(qvbuffer *buf, const qvbuffer_ptr *pos, void *data_out,
                                      size_t datlen)
{
    qvbuffer_chain *chain = buf->first;
    size_t pos_in_chain = 0;
    if (pos) {
        // Keeps the sum of position and length within SSIZE_MAX, so the addition below cannot
        // overflow.
        if (pos->pos < 0 || datlen > static_cast<size_t>(SSIZE_MAX - pos->pos))
            return -1;
        chain = pos->chain;
        pos_in_chain = pos->pos_in_chain;
        if (static_cast<size_t>(pos->pos) + datlen > buf->total_len)
            datlen = buf->total_len - static_cast<size_t>(pos->pos);
    } else if (datlen > buf->total_len) {
        datlen = buf->total_len;
    }
    if (datlen == 0)
        return 0;
    if (buf->freeze_start)
        return -1;
    auto *out = static_cast<unsigned char *>(data_out);
    size_t left = datlen;
    // Only the first chain is entered at an offset; the later ones are read from their start.
    for (; left; chain = chain->next, pos_in_chain = 0) {
        QV_ASSERT(chain != NULL);
        // A file range sent with sendfile has no bytes to copy here.
        if (!qvbuffer_chain_in_memory(chain))
            return -1;
        size_t n = chain->off - pos_in_chain;
        if (n > left)
            n = left;
        copy_bytes(out, qvbuffer_chain_data(chain) + pos_in_chain, n);
        out += n;
        left -= n;
    }
    return static_cast<ssize_t>(datlen);
}

ssize_t qvbuffer_copyout_from(qvbuffer *buf, const qvbuffer_ptr *pos, void *data_out,
                              size_t datlen)
{
    qv::LockGuard g(buf->lock);
    return qvbuffer_copyout_from_nolock_(buf, pos, data_out, datlen);
}

ssize_t qvbuffer_copyout(qvbuffer *buf, void *data_out, size_t datlen)
{
    return qvbuffer_copyout_from(buf, nullptr, data_out, datlen);
}

int qvbuffer_remove_nolock_(qvbuffer *buf, void *data_out, size_t datlen)
{
    // The count comes back as an int: take no more than one can tell.
    if (datlen > INT_MAX)
        datlen = INT_MAX;
    ssize_t n = qvbuffer_copyout_from_nolock_(buf, nullptr, data_out, datlen);
    // The copy has already refused a frozen front, so bytes are not handed out and then left in
    // the buffer.
    if (n > 0 && qvbuffer_drain_nolock_(buf, static_cast<size_t>(n)) < 0)
        return -1;
    return static_cast<int>(n);
}

int qvbuffer_remove(qvbuffer *buf, void *data_out, size_t datlen)
{
    qv::LockGuard g(buf->lock);
    return qvbuffer_remove_nolock_(buf, data_out, datlen);
}

// ---- Pulling up -----------------------------------------------------------------------------

// True when the chains after the first can be copied together: no pinned
// chain and no file range among the ones holding the first size bytes.
static bool pullup_can_gather(const qvbuffer_chain *first, size_t size)
{
    if (!qvbuffer_chain_in_memory(first))
        return false;
    // The caller has made sure that the first chain holds fewer than size bytes, so this cannot
    // wrap.
    size_t remaining = size - first->off;
    for (const qvbuffer_chain *tmp = first->next; tmp; tmp = tmp->next) {
        if (CHAIN_PINNED(tmp) || !qvbuffer_chain_in_memory(tmp))
            return false;
        if (tmp->off >= remaining)
            break;
        remaining -= tmp->off;
    }
    return true;
}

// Makes the first want bytes contiguous and returns their start; a negative size asks for all. The
// content and total_len do not change, so no callback runs. Earlier pointers into the gathered
// chains may become stale.
unsigned char *qvbuffer_pullup_nolock_(qvbuffer *buf, ssize_t size)
{
    size_t want = size < 0 ? buf->total_len : static_cast<size_t>(size);
    if (want == 0 || want > buf->total_len)
        return nullptr;
    qvbuffer_chain *chain = buf->first;
    if (chain->off >= want)
        return qvbuffer_chain_in_memory(chain) ? qvbuffer_chain_data(chain) : nullptr;
    if (!pullup_can_gather(chain, want))
        return nullptr;

    // Grow the first chain in place when it has the room; never an
    // immutable one, whose tail may be another view's or the caller's.
    qvbuffer_chain *dst;
    // A pinned chain may only grow into its free tail, since its data cannot move. For an unpinned
    // one the area from misalign onward must hold all of want.
    bool in_place = CHAIN_PINNED(chain)
                        ? CHAIN_SPACE_LEN(chain) >= want - chain->off
                        : !(chain->flags & QVBUFFER_IMMUTABLE) &&
                              chain->buffer_len - static_cast<size_t>(chain->misalign) >= want;
    if (CHAIN_PINNED(chain) && !in_place)
        return nullptr;
    size_t left = want;
    unsigned char *out;
    if (in_place) {
        dst = chain;
        // Taken before dst->off is set to want, which would move the free start past the gathered
        // bytes.
        out = qvbuffer_chain_free_start(chain);
        left -= chain->off;
        chain = chain->next;
    } else {
        dst = qvbuffer_chain_alloc_rounded(want);
        if (!dst) {
            event_warnx("%s: out of memory", "qvbuffer_pullup");
            return nullptr;
        }
        out = dst->buffer;
        buf->first = dst;
    }
    dst->off = want;

    // The first chain held less than want, so data lie in a later chain and last_with_datap is not
    // &buf->first. Replacing buf->first above therefore did not change what it leads to.
    qvbuffer_chain *last_with_data = *buf->last_with_datap;
    bool removed_last_with_data = false;
    bool removed_last_with_datap = false;
    // Chains consumed whole are freed; one that is only partly needed stays and gives up its front
    // below. Gathering 250 bytes from 100, 200 and 50 leaves 250, 50 and 50.
    while (chain && left && chain->off <= left) {
        copy_bytes(out, qvbuffer_chain_data(chain), chain->off);
        if (chain == last_with_data)
            removed_last_with_data = true;
        if (&chain->next == buf->last_with_datap)
            removed_last_with_datap = true;
        out += chain->off;
        left -= chain->off;
        qvbuffer_chain *next = chain->next;
        qvbuffer_chain_free(chain);
        chain = next;
    }
    if (chain && left) {
        copy_bytes(out, qvbuffer_chain_data(chain), left);
        chain->misalign += static_cast<ssize_t>(left);
        chain->off -= left;
    }
    if (!chain)
        buf->last = dst;
    dst->next = chain;

    // All data are now in the first chain.
    if (removed_last_with_data) {
        buf->last_with_datap = &buf->first;
    } else if (removed_last_with_datap) {
        // The last chain with data survived but the link to it was freed with its predecessor, so
        // it now directly follows the first chain.
        if (buf->first->next && buf->first->next->off)
            buf->last_with_datap = &buf->first->next;
        else
            buf->last_with_datap = &buf->first;
    }
    return qvbuffer_chain_data(dst);
}

unsigned char *qvbuffer_pullup(qvbuffer *buf, ssize_t size)
{
    qv::LockGuard g(buf->lock);
    return qvbuffer_pullup_nolock_(buf, size);
}
