// The select backend, over descriptor sets of our own size: plain bit arrays
// grown to the highest descriptor, so there is no FD_SETSIZE limit.
#include <sys/select.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "event-internal.h"
#include "log-internal.h"
#include "signal-internal.h"

namespace {

// The platform's descriptor-set layout: bit fd % 64 of 64-bit word fd / 64.
using fd_word = unsigned long;
constexpr int kWordBits = 8 * sizeof(fd_word);
static_assert(sizeof(fd_word) == 8);

struct select_state {
    int max_fd;                // highest descriptor ever added; never shrinks
    int set_bytes;             // size of each set; a multiple of 8, at least 8
    int out_sets_need_resize;  // the input sets grew since the output sets
    fd_word *read_in;
    fd_word *write_in;
    fd_word *read_out;  // handed to select(), which overwrites them
    fd_word *write_out;
};

constexpr int kMinSetBytes = 8;

int set_bytes_for(int nfds)
{
    return ((nfds + kWordBits - 1) / kWordBits) * static_cast<int>(sizeof(fd_word));
}

void set_bit(fd_word *set, int fd)
{
    set[fd / kWordBits] |= fd_word{1} << (fd % kWordBits);
}

void clear_bit(fd_word *set, int fd)
{
    set[fd / kWordBits] &= ~(fd_word{1} << (fd % kWordBits));
}

bool test_bit(const fd_word *set, int fd)
{
    return (set[fd / kWordBits] >> (fd % kWordBits)) & 1;
}

select_state *state_of(event_base *base)
{
    return static_cast<select_state *>(base->backend_data);
}

void select_state_free(select_state *sop)
{
    event_mm_free_(sop->read_in);
    event_mm_free_(sop->write_in);
    event_mm_free_(sop->read_out);
    event_mm_free_(sop->write_out);
    memset(sop, 0, sizeof(*sop));
    event_mm_free_(sop);
}

// Reallocates set to bytes, zeroing what is new; false on failure, when
// set is left as it was.
bool resize_set(fd_word **set, int old_bytes, int bytes)
{
    auto *grown = static_cast<fd_word *>(event_mm_realloc_(*set, static_cast<size_t>(bytes)));
    if (!grown)
        return false;
    if (bytes > old_bytes)
        memset(reinterpret_cast<char *>(grown) + old_bytes, 0, static_cast<size_t>(bytes - old_bytes));
    *set = grown;
    return true;
}

int select_resize(select_state *sop, int bytes)
{
    if (!resize_set(&sop->read_in, sop->set_bytes, bytes) ||
        !resize_set(&sop->write_in, sop->set_bytes, bytes)) {
        event_warn("malloc");
        return -1;
    }
    sop->set_bytes = bytes;
    sop->out_sets_need_resize = 1;
    return 0;
}

void *select_init(event_base *base)
{
    auto *sop = mm_calloc_record<select_state>();
    if (!sop)
        return nullptr;
    if (select_resize(sop, kMinSetBytes) == -1) {
        select_state_free(sop);
        return nullptr;
    }
    qvsig_init_(base);
    qvutil_weak_random_seed_(&base->weak_random_seed, 0);
    return sop;
}

int select_add(event_base *base, qvutil_socket_t fd, short /*old*/, short events, void * /*fdinfo*/)
{
    select_state *sop = state_of(base);
    QV_ASSERT((events & QV_SIGNAL) == 0);
    if (sop->max_fd < fd) {
        int bytes = sop->set_bytes < kMinSetBytes ? kMinSetBytes : sop->set_bytes;
        while (bytes < set_bytes_for(fd + 1))
            bytes *= 2;
        if (bytes != sop->set_bytes && select_resize(sop, bytes) == -1)
            return -1;
        sop->max_fd = fd;
    }
    if (events & QV_READ)
        set_bit(sop->read_in, fd);
    if (events & QV_WRITE)
        set_bit(sop->write_in, fd);
    return 0;
}

int select_del(event_base *base, qvutil_socket_t fd, short /*old*/, short events, void * /*fdinfo*/)
{
    select_state *sop = state_of(base);
    QV_ASSERT((events & QV_SIGNAL) == 0);
    if (sop->max_fd < fd)
        return 0;
    if (events & QV_READ)
        clear_bit(sop->read_in, fd);
    if (events & QV_WRITE)
        clear_bit(sop->write_in, fd);
    return 0;
}

int prepare_out_sets(select_state *sop)
{
    if (sop->out_sets_need_resize) {
        if (!resize_set(&sop->read_out, 0, sop->set_bytes) ||
            !resize_set(&sop->write_out, 0, sop->set_bytes))
            return -1;
        sop->out_sets_need_resize = 0;
    }
    memcpy(sop->read_out, sop->read_in, static_cast<size_t>(sop->set_bytes));
    memcpy(sop->write_out, sop->write_in, static_cast<size_t>(sop->set_bytes));
    return 0;
}

int select_dispatch(event_base *base, timeval *tv)
{
    select_state *sop = state_of(base);
    if (prepare_out_sets(sop) == -1)
        return -1;
    int nfds = sop->max_fd + 1;

    qvthread_release_lock_(base->th_base_lock);
    int res = select(nfds, reinterpret_cast<fd_set *>(sop->read_out),
                     reinterpret_cast<fd_set *>(sop->write_out), nullptr, tv);
    qvthread_acquire_lock_(base->th_base_lock);

    if (res == -1) {
        if (errno != EINTR) {
            event_warn("select");
            return -1;
        }
        return 0;
    }

    // A random start, so that no descriptor is always served first; the
    // scan stops once every reported bit was seen.
    int i = qvutil_weak_random_range_(&base->weak_random_seed, nfds);
    for (int j = 0; j < nfds && res > 0; ++j) {
        if (++i >= nfds)
            i = 0;
        short events = 0;
        if (test_bit(sop->read_out, i)) {
            events |= QV_READ;
            --res;
        }
        if (test_bit(sop->write_out, i)) {
            events |= QV_WRITE;
            --res;
        }
        if (events)
            qvmap_io_active_(base, i, events);
    }
    return 0;
}

void select_dealloc(event_base *base)
{
    qvsig_dealloc_(base);
    select_state_free(state_of(base));
}

}  // namespace

const event_backend_ops selectops = {
    "select",
    select_init,
    select_add,
    select_del,
    select_dispatch,
    select_dealloc,
    1,
    QV_FEATURE_ANY_FD,
    0,
};
