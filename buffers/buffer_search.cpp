// Positions, searching across chain boundaries, line reading and peeking.
// None of these copies data except line reading, which hands the line out;
// the scans stop at a file range that is not in memory.
#include <cstring>

#include "buffer-internal.h"
#include "core/mm-internal.h"
#include "core/thread-internal.h"

namespace {

void ptr_not_found(qvbuffer_ptr *ptr)
{
    ptr->pos = -1;
    ptr->chain = nullptr;
    ptr->pos_in_chain = 0;
}

qvbuffer_ptr ptr_at_start(const qvbuffer *buf, const qvbuffer_ptr *start)
{
    if (start)
        return *start;
    qvbuffer_ptr p;
    p.pos = 0;
    p.chain = buf->first;
    p.pos_in_chain = 0;
    return p;
}

// Moves ptr to the next chain's first byte, counting what was skipped.
void ptr_next_chain(qvbuffer_ptr *ptr)
{
    ptr->pos += static_cast<ssize_t>(ptr->chain->off - ptr->pos_in_chain);
    ptr->chain = ptr->chain->next;
    ptr->pos_in_chain = 0;
}

// Moves ptr onto found, a byte inside its chain.
void ptr_to_byte(qvbuffer_ptr *ptr, const unsigned char *found)
{
    size_t at = static_cast<size_t>(found - qvbuffer_chain_data(ptr->chain));
    ptr->pos += static_cast<ssize_t>(at - ptr->pos_in_chain);
    ptr->pos_in_chain = at;
}

// memchr over n bytes. An empty chain may have no memory behind it at all
// (an empty reference or file range), and memchr must not be handed its
// null pointer even for no bytes.
const unsigned char *find_byte(const unsigned char *from, unsigned char byte, size_t n)
{
    return n ? static_cast<const unsigned char *>(memchr(from, byte, n)) : nullptr;
}

// The bytes of ptr's chain from ptr on.
const unsigned char *ptr_bytes(const qvbuffer_ptr *ptr, size_t *len)
{
    *len = ptr->chain->off - ptr->pos_in_chain;
    return qvbuffer_chain_data(ptr->chain) + ptr->pos_in_chain;
}

}  // namespace

// ---- Positions -----------------------------------------------------------------

int qvbuffer_ptr_set_nolock_(qvbuffer *buf, qvbuffer_ptr *ptr, size_t position,
                             qvbuffer_ptr_how how)
{
    qvbuffer_chain *chain;
    size_t start;
    size_t left = position;
    if (how == QVBUFFER_PTR_SET) {
        chain = buf->first;
        start = 0;
        if (position > QVBUFFER_CHAIN_MAX) {
            ptr_not_found(ptr);
            return -1;
        }
        ptr->pos = static_cast<ssize_t>(position);
    } else if (how == QVBUFFER_PTR_ADD) {
        if (ptr->pos < 0 || position > static_cast<size_t>(SSIZE_MAX - ptr->pos)) {
            ptr_not_found(ptr);
            return -1;
        }
        chain = ptr->chain;
        start = ptr->pos_in_chain;
        ptr->pos += static_cast<ssize_t>(position);
    } else {
        ptr_not_found(ptr);
        return -1;
    }
    // A position exactly at a chain's end belongs to the next chain.
    while (chain && start + left >= chain->off) {
        left -= chain->off - start;
        chain = chain->next;
        start = 0;
    }
    if (chain) {
        ptr->chain = chain;
        ptr->pos_in_chain = start + left;
        return 0;
    }
    if (left == 0) {
        ptr->chain = nullptr;
        ptr->pos_in_chain = 0;
        return 0;
    }
    ptr_not_found(ptr);
    return -1;
}

int qvbuffer_ptr_set(qvbuffer *buf, qvbuffer_ptr *ptr, size_t position, qvbuffer_ptr_how how)
{
    qv::LockGuard g(buf->lock);
    return qvbuffer_ptr_set_nolock_(buf, ptr, position, how);
}

static int qvbuffer_ptr_subtract(qvbuffer *buf, qvbuffer_ptr *ptr, size_t n)
{
    if (ptr->pos < 0 || n > static_cast<size_t>(ptr->pos))
        return -1;
    if (ptr->chain && n <= ptr->pos_in_chain) {
        ptr->pos_in_chain -= n;
        ptr->pos -= static_cast<ssize_t>(n);
        return 0;
    }
    return qvbuffer_ptr_set_nolock_(buf, ptr, static_cast<size_t>(ptr->pos) - n,
                                    QVBUFFER_PTR_SET);
}

static int qvbuffer_get_char(const qvbuffer_ptr *ptr)
{
    if (!ptr->chain || !qvbuffer_chain_in_memory(ptr->chain))
        return -1;
    return qvbuffer_chain_data(ptr->chain)[ptr->pos_in_chain];
}

int qvbuffer_ptr_memcmp(const qvbuffer *buf, const qvbuffer_ptr *ptr, const void *mem, size_t len)
{
    if (ptr->pos < 0 || len > static_cast<size_t>(SSIZE_MAX - ptr->pos) ||
        static_cast<size_t>(ptr->pos) + len > buf->total_len)
        return -1;
    const auto *m = static_cast<const unsigned char *>(mem);
    size_t position = ptr->pos_in_chain;
    for (const qvbuffer_chain *chain = ptr->chain; len && chain; chain = chain->next) {
        if (!qvbuffer_chain_in_memory(chain))
            return -1;
        size_t n = chain->off - position;
        if (n > len)
            n = len;
        int r = memcmp(qvbuffer_chain_data(chain) + position, m, n);
        if (r)
            return r;
        m += n;
        len -= n;
        position = 0;
    }
    return 0;
}

// ---- Searching -------------------------------------------------------------------

qvbuffer_ptr qvbuffer_search_range_nolock_(qvbuffer *buf, const char *what, size_t len,
                                           const qvbuffer_ptr *start, const qvbuffer_ptr *end)
{
    qvbuffer_ptr pos = ptr_at_start(buf, start);
    if (len == 0)
        return pos;
    const qvbuffer_chain *end_chain = end ? end->chain : nullptr;
    const auto first = static_cast<unsigned char>(what[0]);
    while (pos.chain && qvbuffer_chain_in_memory(pos.chain)) {
        size_t n;
        const unsigned char *from = ptr_bytes(&pos, &n);
        const unsigned char *p = find_byte(from, first, n);
        if (!p) {
            if (pos.chain == end_chain)
                break;
            ptr_next_chain(&pos);
            continue;
        }
        ptr_to_byte(&pos, p);
        // Later candidates end later still, so the first one past end
        // settles it.
        if (end && static_cast<size_t>(pos.pos) + len > static_cast<size_t>(end->pos))
            break;
        if (qvbuffer_ptr_memcmp(buf, &pos, what, len) == 0)
            return pos;
        ++pos.pos;
        if (++pos.pos_in_chain == pos.chain->off) {
            pos.chain = pos.chain->next;
            pos.pos_in_chain = 0;
        }
    }
    ptr_not_found(&pos);
    return pos;
}

qvbuffer_ptr qvbuffer_search_range(qvbuffer *buf, const char *what, size_t len,
                                   const qvbuffer_ptr *start, const qvbuffer_ptr *end)
{
    qv::LockGuard g(buf->lock);
    return qvbuffer_search_range_nolock_(buf, what, len, start, end);
}

qvbuffer_ptr qvbuffer_search(qvbuffer *buf, const char *what, size_t len,
                             const qvbuffer_ptr *start)
{
    return qvbuffer_search_range(buf, what, len, start, nullptr);
}

// ---- End-of-line scans ---------------------------------------------------------------

// The first CR or LF. Looks at 128 bytes at a time for both, so that a
// distant CR does not make it scan a whole chain for LF first.
static const unsigned char *scan_eol_byte(const unsigned char *data, size_t len)
{
    while (len) {
        size_t step = len < 128 ? len : 128;
        const auto *cr = static_cast<const unsigned char *>(memchr(data, '\r', step));
        const auto *lf = static_cast<const unsigned char *>(memchr(data, '\n', step));
        if (cr || lf) {
            if (cr && lf)
                return cr < lf ? cr : lf;
            return cr ? cr : lf;
        }
        data += step;
        len -= step;
    }
    return nullptr;
}

// Moves it to the next CR or LF; its pos, or -1.
static ssize_t qvbuffer_find_eol_char(qvbuffer_ptr *it)
{
    while (it->chain && qvbuffer_chain_in_memory(it->chain)) {
        size_t n;
        const unsigned char *from = ptr_bytes(it, &n);
        if (const unsigned char *p = scan_eol_byte(from, n)) {
            ptr_to_byte(it, p);
            return it->pos;
        }
        ptr_next_chain(it);
    }
    return -1;
}

// Moves it to the next occurrence of byte; its pos, or -1.
static ssize_t qvbuffer_strchr(qvbuffer_ptr *it, unsigned char byte)
{
    while (it->chain && qvbuffer_chain_in_memory(it->chain)) {
        size_t n;
        const unsigned char *from = ptr_bytes(it, &n);
        if (const unsigned char *p = find_byte(from, byte, n)) {
            ptr_to_byte(it, p);
            return it->pos;
        }
        ptr_next_chain(it);
    }
    return -1;
}

// Counts the bytes from it on that belong to set; advances it->pos only.
static size_t qvbuffer_strspn(qvbuffer_ptr *it, const char *set)
{
    size_t set_len = strlen(set);
    size_t count = 0;
    size_t i = it->pos_in_chain;
    for (const qvbuffer_chain *chain = it->chain; chain && qvbuffer_chain_in_memory(chain);
         chain = chain->next, i = 0) {
        const unsigned char *data = qvbuffer_chain_data(chain);
        for (; i < chain->off; ++i) {
            if (!memchr(set, data[i], set_len))
                goto done;
            ++count;
        }
    }
done:
    it->pos += static_cast<ssize_t>(count);
    return count;
}

// LF, with the CR right before it when the LF is not where the search
// began (so the CR lies inside the searched range).
static bool find_crlf_or_lf(qvbuffer *buf, qvbuffer_ptr *it, size_t *extra)
{
    ssize_t start_pos = it->pos;
    if (qvbuffer_strchr(it, '\n') < 0)
        return false;
    *extra = 1;
    if (it->pos > start_pos) {
        qvbuffer_ptr cr = *it;
        if (qvbuffer_ptr_subtract(buf, &cr, 1) == 0 && qvbuffer_get_char(&cr) == '\r') {
            *it = cr;
            *extra = 2;
        }
    }
    return true;
}

static bool find_eol(qvbuffer *buf, qvbuffer_ptr *it, size_t *extra, qvbuffer_eol_style style)
{
    switch (style) {
    case QVBUFFER_EOL_ANY: {
        if (qvbuffer_find_eol_char(it) < 0)
            return false;
        qvbuffer_ptr run = *it;
        *extra = qvbuffer_strspn(&run, "\r\n");
        return true;
    }
    case QVBUFFER_EOL_CRLF_STRICT:
        *it = qvbuffer_search_range_nolock_(buf, "\r\n", 2, it, nullptr);
        *extra = 2;
        return it->pos >= 0;
    case QVBUFFER_EOL_CRLF:
        return find_crlf_or_lf(buf, it, extra);
    case QVBUFFER_EOL_LF:
        *extra = 1;
        return qvbuffer_strchr(it, '\n') >= 0;
    case QVBUFFER_EOL_NUL:
        *extra = 1;
        return qvbuffer_strchr(it, '\0') >= 0;
    }
    return false;
}

static qvbuffer_ptr search_eol_nolock(qvbuffer *buf, const qvbuffer_ptr *start,
                                      size_t *eol_len_out, qvbuffer_eol_style style)
{
    qvbuffer_ptr it = ptr_at_start(buf, start);
    size_t extra = 0;
    if (!find_eol(buf, &it, &extra, style)) {
        ptr_not_found(&it);
        extra = 0;
    }
    if (eol_len_out)
        *eol_len_out = extra;
    return it;
}

qvbuffer_ptr qvbuffer_search_eol(qvbuffer *buf, qvbuffer_ptr *start, size_t *eol_len_out,
                                 qvbuffer_eol_style eol_style)
{
    if (start && !start->chain) {
        qvbuffer_ptr it;
        ptr_not_found(&it);
        if (eol_len_out)
            *eol_len_out = 0;
        return it;
    }
    qv::LockGuard g(buf->lock);
    return search_eol_nolock(buf, start, eol_len_out, eol_style);
}

// ---- Lines ------------------------------------------------------------------------

// The end of line within len bytes of memory: its offset and length. False
// when there is none, or when it might go on past the memory (a CR or a
// CR-LF run at the very end), which only the walk over the chains settles.
static bool eol_in_memory(const unsigned char *data, size_t len, qvbuffer_eol_style style,
                          size_t *at, size_t *eol_len)
{
    const unsigned char *p = nullptr;
    *eol_len = 1;
    switch (style) {
    case QVBUFFER_EOL_ANY: {
        p = scan_eol_byte(data, len);
        if (!p)
            return false;
        const unsigned char *end = p;
        while (end < data + len && (*end == '\r' || *end == '\n'))
            ++end;
        if (end == data + len)
            return false;
        *eol_len = static_cast<size_t>(end - p);
        break;
    }
    case QVBUFFER_EOL_CRLF:
        p = find_byte(data, '\n', len);
        if (p && p > data && p[-1] == '\r') {
            --p;
            *eol_len = 2;
        }
        break;
    case QVBUFFER_EOL_CRLF_STRICT:
        for (const unsigned char *from = data; from < data + len; from = p + 1) {
            p = static_cast<const unsigned char *>(memchr(from, '\r', len - (from - data)));
            if (!p || p + 1 == data + len)
                return false;
            if (p[1] == '\n')
                break;
        }
        *eol_len = 2;
        break;
    case QVBUFFER_EOL_LF:
        p = find_byte(data, '\n', len);
        break;
    case QVBUFFER_EOL_NUL:
        p = find_byte(data, '\0', len);
        break;
    }
    if (!p)
        return false;
    *at = static_cast<size_t>(p - data);
    return true;
}

// Where the first line ends and how long its end is; false for no line.
// Most lines lie in the first chain, which is scanned as plain memory.
static bool find_first_line(qvbuffer *buf, qvbuffer_eol_style style, size_t *n, size_t *extra)
{
    qvbuffer_chain *first = buf->first;
    if (first && qvbuffer_chain_in_memory(first) &&
        eol_in_memory(qvbuffer_chain_data(first), first->off, style, n, extra))
        return true;
    qvbuffer_ptr it = search_eol_nolock(buf, nullptr, extra, style);
    *n = static_cast<size_t>(it.pos);
    return it.pos >= 0;
}

// Copies the line out and drops it with its end of line in one change.
static void take_line(qvbuffer *buf, char *line, size_t n, size_t extra)
{
    qvbuffer_chain *first = buf->first;
    if (n + extra < first->off) {
        memcpy(line, qvbuffer_chain_data(first), n);
        first->misalign += static_cast<ssize_t>(n + extra);
        first->off -= n + extra;
        buf->total_len -= n + extra;
        buf->n_del_for_cb += n + extra;
        qvbuffer_invoke_callbacks_(buf);
    } else {
        qvbuffer_copyout_from_nolock_(buf, nullptr, line, n);
        qvbuffer_drain_nolock_(buf, n + extra);
    }
    line[n] = '\0';
}

static char *readln_nolock(qvbuffer *buf, size_t *n_read_out, qvbuffer_eol_style style)
{
    size_t n, extra;
    if (buf->freeze_start || !find_first_line(buf, style, &n, &extra))
        return nullptr;
    auto *line = static_cast<char *>(event_mm_malloc_(n + 1));
    if (!line) {
        event_warnx("%s: out of memory", "qvbuffer_readln");
        return nullptr;
    }
    take_line(buf, line, n, extra);
    if (n_read_out)
        *n_read_out = n;
    return line;
}

char *qvbuffer_readln(qvbuffer *buf, size_t *n_read_out, qvbuffer_eol_style eol_style)
{
    if (n_read_out)
        *n_read_out = 0;
    qv::LockGuard g(buf->lock);
    return readln_nolock(buf, n_read_out, eol_style);
}

char *qvbuffer_readline(qvbuffer *buf)
{
    return qvbuffer_readln(buf, nullptr, QVBUFFER_EOL_ANY);
}

unsigned char *qvbuffer_find(qvbuffer *buf, const unsigned char *what, size_t len)
{
    qv::LockGuard g(buf->lock);
    qvbuffer_ptr pos =
        qvbuffer_search_range_nolock_(buf, reinterpret_cast<const char *>(what), len, nullptr, nullptr);
    if (pos.pos < 0)
        return nullptr;
    unsigned char *p = qvbuffer_pullup_nolock_(buf, pos.pos + static_cast<ssize_t>(len));
    return p ? p + pos.pos : nullptr;
}

// ---- Peeking ------------------------------------------------------------------------

static int peek_nolock(qvbuffer *buf, ssize_t len, const qvbuffer_ptr *start,
                       qvbuffer_extent *vec, int n_vec)
{
    qvbuffer_chain *chain;
    int idx = 0;
    size_t so_far = 0;
    if (start) {
        chain = start->chain;
        if (!qvbuffer_chain_in_memory(chain))
            return 0;
        so_far = chain->off - start->pos_in_chain;
        if (n_vec > 0) {
            vec[0].iov_base = qvbuffer_chain_data(chain) + start->pos_in_chain;
            vec[0].iov_len = so_far;
        }
        idx = 1;
        chain = chain->next;
    } else {
        chain = buf->first;
    }
    if (n_vec == 0 && len < 0)
        len = static_cast<ssize_t>(buf->total_len) - (start ? start->pos : 0);
    for (; chain && qvbuffer_chain_in_memory(chain); chain = chain->next) {
        if (len >= 0 && so_far >= static_cast<size_t>(len))
            break;
        if (idx < n_vec) {
            vec[idx].iov_base = qvbuffer_chain_data(chain);
            vec[idx].iov_len = chain->off;
        } else if (len < 0) {
            break;
        }
        ++idx;
        so_far += chain->off;
    }
    return idx;
}

int qvbuffer_peek(qvbuffer *buf, ssize_t len, qvbuffer_ptr *start, qvbuffer_extent *vec,
                  int n_vec)
{
    if (start && !start->chain)
        return 0;
    qv::LockGuard g(buf->lock);
    return peek_nolock(buf, len, start, vec, n_vec);
}
