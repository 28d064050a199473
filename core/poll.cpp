// The poll backend: one dense pollfd array, each watched descriptor finding
// its slot again through the idxplus1 word the descriptor map keeps for it.
#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "event-internal.h"
#include "log-internal.h"
#include "signal-internal.h"

namespace {

struct poll_state {
    int capacity;           // allocated entries of pollfds
    int nfds;               // entries in use, packed at the front
    int copy_needs_resize;  // pollfds was reallocated since the copy was sized
    pollfd *pollfds;
    pollfd *pollfds_copy;   // what poll() reads while other threads may change pollfds
};

constexpr int kInitialCapacity = 32;

poll_state *state_of(event_base *base)
{
    return static_cast<poll_state *>(base->backend_data);
}

void *poll_init(event_base *base)
{
    auto *pop = mm_calloc_record<poll_state>();
    if (!pop)
        return nullptr;
    qvsig_init_(base);
    qvutil_weak_random_seed_(&base->weak_random_seed, 0);
    return pop;
}

int grow_pollfds(poll_state *pop)
{
    int capacity = pop->capacity < kInitialCapacity ? kInitialCapacity : pop->capacity * 2;
    auto *fds = static_cast<pollfd *>(
        event_mm_realloc_(pop->pollfds, static_cast<size_t>(capacity) * sizeof(pollfd)));
    if (!fds) {
        event_warn("realloc");
        return -1;
    }
    pop->pollfds = fds;
    pop->capacity = capacity;
    pop->copy_needs_resize = 1;
    return 0;
}

int poll_add(event_base *base, qvutil_socket_t fd, short /*old*/, short events, void *fdinfo)
{
    poll_state *pop = state_of(base);
    auto *idx = static_cast<event_changelist_fdinfo *>(fdinfo);
    QV_ASSERT((events & QV_SIGNAL) == 0);
    if (!(events & (QV_READ | QV_WRITE | QV_CLOSED)))
        return 0;
    if (pop->nfds + 1 >= pop->capacity && grow_pollfds(pop) == -1)
        return -1;

    pollfd *od;
    if (idx->idxplus1) {
        od = &pop->pollfds[idx->idxplus1 - 1];
    } else {
        od = &pop->pollfds[pop->nfds++];
        od->fd = fd;
        od->events = 0;
        idx->idxplus1 = pop->nfds;
    }
    od->revents = 0;
    if (events & QV_WRITE)
        od->events |= POLLOUT;
    if (events & QV_READ)
        od->events |= POLLIN;
    if (events & QV_CLOSED)
        od->events |= POLLRDHUP;
    return 0;
}

int poll_del(event_base *base, qvutil_socket_t /*fd*/, short /*old*/, short events, void *fdinfo)
{
    poll_state *pop = state_of(base);
    auto *idx = static_cast<event_changelist_fdinfo *>(fdinfo);
    QV_ASSERT((events & QV_SIGNAL) == 0);
    if (!(events & (QV_READ | QV_WRITE | QV_CLOSED)))
        return 0;
    int i = idx->idxplus1 - 1;
    if (i < 0)
        return -1;

    pollfd *pfd = &pop->pollfds[i];
    if (events & QV_READ)
        pfd->events &= ~POLLIN;
    if (events & QV_WRITE)
        pfd->events &= ~POLLOUT;
    if (events & QV_CLOSED)
        pfd->events &= ~POLLRDHUP;
    if (pfd->events)
        return 0;

    // Keep the array dense: the last entry moves into the hole.
    idx->idxplus1 = 0;
    --pop->nfds;
    if (i != pop->nfds) {
        pop->pollfds[i] = pop->pollfds[pop->nfds];
        auto *moved = static_cast<event_changelist_fdinfo *>(
            qvmap_io_get_fdinfo_(&base->io, pop->pollfds[i].fd));
        QV_ASSERT(moved);
        QV_ASSERT(moved->idxplus1 == pop->nfds + 1);
        moved->idxplus1 = i + 1;
    }
    return 0;
}

// With a base lock, other threads may add and delete while poll() waits, so
// it gets a private copy. 0 and the array to poll, or -1.
int fds_to_poll(event_base *base, poll_state *pop, pollfd **fds)
{
    if (!base->th_base_lock) {
        *fds = pop->pollfds;
        return 0;
    }
    if (pop->copy_needs_resize) {
        auto *copy = static_cast<pollfd *>(event_mm_realloc_(
            pop->pollfds_copy, static_cast<size_t>(pop->capacity) * sizeof(pollfd)));
        if (!copy) {
            event_warn("realloc");
            return -1;
        }
        pop->pollfds_copy = copy;
        pop->copy_needs_resize = 0;
    }
    if (pop->nfds)
        memcpy(pop->pollfds_copy, pop->pollfds, static_cast<size_t>(pop->nfds) * sizeof(pollfd));
    *fds = pop->pollfds_copy;
    return 0;
}

short poll_result_events(short what)
{
    // A hang-up or an error is news for readers and writers alike.
    if (what & (POLLHUP | POLLERR | POLLNVAL))
        what |= POLLIN | POLLOUT;
    short res = 0;
    if (what & POLLIN)
        res |= QV_READ;
    if (what & POLLOUT)
        res |= QV_WRITE;
    if (what & POLLRDHUP)
        res |= QV_CLOSED;
    return res;
}

int poll_dispatch(event_base *base, timeval *tv)
{
    poll_state *pop = state_of(base);
    int nfds = pop->nfds;
    pollfd *fds;
    if (fds_to_poll(base, pop, &fds) == -1)
        return -1;
    int msec = -1;
    if (tv) {
        int64_t ms = qvutil_tv_to_msec_(tv);
        msec = (ms < 0 || ms > INT_MAX) ? INT_MAX : static_cast<int>(ms);
    }

    qvthread_release_lock_(base->th_base_lock);
    int res = poll(fds, static_cast<nfds_t>(nfds), msec);
    qvthread_acquire_lock_(base->th_base_lock);

    if (res == -1) {
        if (errno != EINTR) {
            event_warn("poll");
            return -1;
        }
        return 0;
    }
    if (res == 0 || nfds == 0)
        return 0;

    // A random start, so that no descriptor is always served first; the
    // scan stops once every ready entry was seen.
    int i = qvutil_weak_random_range_(&base->weak_random_seed, nfds);
    for (int j = 0; j < nfds && res > 0; ++j) {
        if (++i == nfds)
            i = 0;
        if (!fds[i].revents)
            continue;
        --res;
        short events = poll_result_events(fds[i].revents);
        if (events)
            qvmap_io_active_(base, fds[i].fd, events);
    }
    return 0;
}

void poll_dealloc(event_base *base)
{
    poll_state *pop = state_of(base);
    qvsig_dealloc_(base);
    event_mm_free_(pop->pollfds);
    event_mm_free_(pop->pollfds_copy);
    memset(pop, 0, sizeof(*pop));
    event_mm_free_(pop);
}

}  // namespace

const event_backend_ops pollops = {
    "poll",
    poll_init,
    poll_add,
    poll_del,
    poll_dispatch,
    poll_dealloc,
    1,
    QV_FEATURE_ANY_FD | QV_FEATURE_EARLY_CLOSE,
    sizeof(event_changelist_fdinfo),
};
