// File segments: shared file ranges that buffers append without copying,
// either mapped, read into memory, or left in the file for sendfile.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "buffer-internal.h"
#include "core/mm-internal.h"
#include "core/thread-internal.h"

long system_page_size()
{
    return sysconf(_SC_PAGESIZE);
}

// ---- Creating and releasing ---------------------------------------------------

static bool segment_range_ok(int64_t offset, int64_t length)
{
    return offset >= 0 && length >= 0 && length <= SSIZE_MAX && offset <= SSIZE_MAX - length;
}

qvbuffer_file_segment *qvbuffer_file_segment_new(int fd, int64_t offset, int64_t length,
                                                 unsigned flags)
{
    auto *seg = mm_calloc_record<qvbuffer_file_segment>();
    if (!seg)
        return nullptr;
    seg->refcnt = 1;
    seg->fd = fd;
    seg->flags = flags;
    seg->file_offset = offset;
    if (length == -1) {
        // The rest of the file from offset; an offset past its end leaves a
        // negative length, refused below.
        struct stat st;
        if (fstat(fd, &st) < 0)
            goto err;
        length = st.st_size - offset;
    }
    seg->length = length;
    if (!segment_range_ok(offset, length))
        goto err;
    if (!(flags & QVBUFFER_SEGMENT_NO_SENDFILE))
        seg->can_sendfile = 1;
    else if (qvbuffer_file_segment_materialize(seg) < 0)
        goto err;
    if (!(flags & QVBUFFER_SEGMENT_NO_LOCK))
        seg->lock = qvthread_alloc_lock_(QVTHREAD_LOCKTYPE_PLAIN);
    return seg;
err:
    event_mm_free_(seg);
    return nullptr;
}

static int64_t page_leftover(int64_t file_offset)
{
    if (file_offset == 0)
        return 0;
    long page = system_page_size();
    return page > 0 ? file_offset % page : -1;
}

static void release_contents(qvbuffer_file_segment *seg)
{
    if (seg->is_mapping) {
        size_t len = static_cast<size_t>(seg->length + page_leftover(seg->file_offset));
        if (munmap(seg->mapping, len) == -1)
            event_warn("%s: munmap failed", "qvbuffer_file_segment_free");
    } else if (seg->contents) {
        event_mm_free_(seg->contents);
    }
}

void qvbuffer_file_segment_free(qvbuffer_file_segment *seg)
{
    {
        qv::LockGuard g(seg->lock);
        QV_ASSERT(seg->refcnt > 0);
        if (--seg->refcnt > 0)
            return;
    }
    release_contents(seg);
    if ((seg->flags & QVBUFFER_SEGMENT_CLOSE_ON_FREE) && seg->fd >= 0)
        close(seg->fd);
    if (seg->cleanup_cb) {
        seg->cleanup_cb(seg, static_cast<int>(seg->flags), seg->cleanup_cb_arg);
        seg->cleanup_cb = nullptr;
        seg->cleanup_cb_arg = nullptr;
    }
    qvthread_free_lock_(seg->lock, QVTHREAD_LOCKTYPE_PLAIN);
    event_mm_free_(seg);
}

void qvbuffer_file_segment_add_cleanup_cb(qvbuffer_file_segment *seg,
                                          qvbuffer_file_segment_cleanup_cb cb, void *arg)
{
    QV_ASSERT(seg->refcnt > 0);
    seg->cleanup_cb = cb;
    seg->cleanup_cb_arg = arg;
}

// ---- Bringing the bytes into memory ------------------------------------------------

// Touching a mapped page past the end of a file raises SIGBUS, so a range
// that the file does not cover is never mapped (reading it then fails).
static bool file_covers_range(const qvbuffer_file_segment *seg)
{
    struct stat st;
    if (fstat(seg->fd, &st) < 0 || !S_ISREG(st.st_mode))
        return true;
    return st.st_size >= seg->file_offset + seg->length;
}

// Maps from the page that holds file_offset; false (after a warning) when
// the mapping fails, so that the caller reads instead.
static bool map_segment(qvbuffer_file_segment *seg)
{
    int64_t leftover = page_leftover(seg->file_offset);
    if (leftover < 0 || !file_covers_range(seg))
        return false;
    size_t len = static_cast<size_t>(seg->length + leftover);
    void *mapped = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, seg->fd,
                        static_cast<off_t>(seg->file_offset - leftover));
    if (mapped == MAP_FAILED) {
        event_warn("%s: mmap(%d, %d, %zu) failed", "qvbuffer_file_segment_materialize", seg->fd,
                   0, static_cast<size_t>(seg->file_offset + seg->length));
        return false;
    }
    seg->mapping = mapped;
    seg->contents = static_cast<unsigned char *>(mapped) + leftover;
    seg->mmap_offset = 0;
    seg->is_mapping = 1;
    return true;
}

// Reads the range with the descriptor's position put back afterwards, in
// every outcome where it could be read at all.
static int read_segment(qvbuffer_file_segment *seg)
{
    off_t start_pos = lseek(seg->fd, 0, SEEK_CUR);
    auto len = static_cast<size_t>(seg->length);
    auto *mem = static_cast<unsigned char *>(event_mm_malloc_(len));
    if (!mem)
        return -1;
    if (start_pos < 0 || lseek(seg->fd, static_cast<off_t>(seg->file_offset), SEEK_SET) < 0) {
        event_mm_free_(mem);
        return -1;
    }
    size_t have = 0;
    ssize_t n = 0;
    while (have < len) {
        n = read(seg->fd, mem + have, len - have);
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
    }
    int saved_errno = errno;
    if (lseek(seg->fd, start_pos, SEEK_SET) < 0 || have < len) {
        event_mm_free_(mem);
        errno = saved_errno;
        return -1;
    }
    seg->contents = mem;
    return 0;
}

int qvbuffer_file_segment_materialize(qvbuffer_file_segment *seg)
{
    // An empty range has nothing to map or read.
    if (seg->contents || seg->is_mapping || seg->length == 0)
        return 0;
    if (!(seg->flags & QVBUFFER_SEGMENT_NO_MMAP) && map_segment(seg))
        return 0;
    return read_segment(seg);
}

// ---- Appending ---------------------------------------------------------------------

static bool materialize_for(qvbuffer *buf, qvbuffer_file_segment *seg, bool *use_sendfile)
{
    qv::LockGuard g(seg->lock);
    *use_sendfile = (buf->flags & QVBUFFER_FLAG_DRAINS_TO_FD) && seg->can_sendfile;
    return *use_sendfile || qvbuffer_file_segment_materialize(seg) == 0;
}

// The chain over length bytes of seg from offset; NULL for a range beyond
// the segment or no memory.
static qvbuffer_chain *segment_chain(qvbuffer_file_segment *seg, int64_t offset, int64_t length,
                                     bool use_sendfile)
{
    if (offset < 0 || offset > seg->length)
        return nullptr;
    if (length < 0)
        length = seg->length - offset;
    if (length > seg->length - offset)
        return nullptr;
    qvbuffer_chain *chain = qvbuffer_chain_alloc(sizeof(qvbuffer_chain_file_segment));
    if (!chain)
        return nullptr;
    chain->flags |= QVBUFFER_IMMUTABLE | QVBUFFER_FILE_SEGMENT;
    chain->off = static_cast<size_t>(length);
    if (use_sendfile) {
        chain->flags |= QVBUFFER_SENDFILE;
        chain->misalign = static_cast<ssize_t>(seg->file_offset + offset);
        chain->buffer_len = static_cast<size_t>(chain->misalign) + chain->off;
    } else {
        chain->buffer = seg->contents + offset;
        chain->buffer_len = chain->off;
    }
    {
        qv::LockGuard g(seg->lock);
        ++seg->refcnt;
    }
    qvbuffer_chain_extra<qvbuffer_chain_file_segment>(chain)->segment = seg;
    return chain;
}

static int add_file_segment_nolock(qvbuffer *buf, qvbuffer_file_segment *seg, int64_t offset,
                                   int64_t length)
{
    bool use_sendfile;
    if (!materialize_for(buf, seg, &use_sendfile) || buf->freeze_end)
        return -1;
    qvbuffer_chain *chain = segment_chain(seg, offset, length, use_sendfile);
    if (!chain)
        return -1;
    buf->n_add_for_cb += chain->off;
    qvbuffer_chain_insert(buf, chain);
    qvbuffer_invoke_callbacks_(buf);
    return 0;
}

int qvbuffer_add_file_segment(qvbuffer *buf, qvbuffer_file_segment *seg, int64_t offset,
                              int64_t length)
{
    int r;
    {
        qv::LockGuard g(buf->lock);
        r = add_file_segment_nolock(buf, seg, offset, length);
    }
    // A failure consumes the caller's reference; a success leaves it and
    // gives the chain one of its own.
    if (r < 0)
        qvbuffer_file_segment_free(seg);
    return r;
}

int qvbuffer_add_file(qvbuffer *buf, int fd, int64_t offset, int64_t length)
{
    qvbuffer_file_segment *seg =
        qvbuffer_file_segment_new(fd, offset, length, QVBUFFER_SEGMENT_CLOSE_ON_FREE);
    if (!seg) {
        close(fd);
        return -1;
    }
    if (qvbuffer_add_file_segment(buf, seg, 0, length) < 0)
        return -1;
    qvbuffer_file_segment_free(seg);
    return 0;
}
