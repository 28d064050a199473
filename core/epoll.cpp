// The epoll backend, as two tables sharing init, dispatch and dealloc:
// "epoll" tells the kernel of every add and delete at once; "epoll (with
// changelist)" records them in the base's change list and makes at most one
// epoll_ctl call per descriptor at the start of the next dispatch, so an add
// undone before the loop goes round costs the kernel nothing.
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "epoll-internal.h"
#include "log-internal.h"
#include "mm-internal.h"
#include "signal-internal.h"

namespace {

constexpr int kInitialEvents = 32;
constexpr int kMaxEvents = 4096;
// Without a timer descriptor a wait is cut at 35 minutes: some kernels took
// much longer waits for waits without limit, and the loop simply goes round.
constexpr int kMaxTimeoutMsec = 35 * 60 * 1000;

epoll_state *state_of(event_base *base)
{
    return static_cast<epoll_state *>(base->backend_data);
}

void epoll_close_fd(int fd)
{
    close(fd);
}

const char *change_name(int change)
{
    switch (change & 3) {
    case 0: return "none";
    case QV_CHANGE_ADD: return "add";
    case QV_CHANGE_DEL: return "del";
    default: return "???";
    }
}

const char *epoll_op_name(int op)
{
    switch (op) {
    case EPOLL_CTL_ADD: return "ADD";
    case EPOLL_CTL_DEL: return "DEL";
    case EPOLL_CTL_MOD: return "MOD";
    default: return "???";
    }
}

// ---- Initialisation ------------------------------------------------------------

int create_epoll_fd()
{
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd != -1)
        return epfd;
    epfd = epoll_create(32000);
    if (epfd == -1) {
        if (errno != ENOSYS)
            event_warn("epoll_create");
        return -1;
    }
    qvutil_make_socket_close_on_exec(epfd);
    return epfd;
}

bool wants_changelist(const event_base *base)
{
    if (base->flags & EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST)
        return true;
    return !(base->flags & EVENT_BASE_FLAG_IGNORE_ENV) &&
           qvutil_getenv_("EVENT_EPOLL_USE_CHANGELIST") != nullptr;
}

// A timer descriptor registered in epfd, which lets waits end with the
// clock's precision rather than epoll_wait's milliseconds; -1 for none.
int make_precise_timer(const event_base *base, int epfd)
{
    if (!(base->flags & EVENT_BASE_FLAG_PRECISE_TIMER) ||
        (base->flags & EVENT_BASE_FLAG_EPOLL_DISALLOW_TIMERFD) ||
        base->monotonic_timer.monotonic_clock != CLOCK_MONOTONIC)
        return -1;
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) {
        if (errno != EINVAL && errno != ENOSYS)
            event_warn("timerfd_create");
        return -1;
    }
    epoll_event epev;
    memset(&epev, 0, sizeof(epev));
    epev.data.fd = fd;
    epev.events = EPOLLIN;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &epev) < 0) {
        event_warn("epoll_ctl(timerfd)");
        epoll_close_fd(fd);
        return -1;
    }
    return fd;
}

void *epoll_init(event_base *base)
{
    int epfd = create_epoll_fd();
    if (epfd == -1)
        return nullptr;
    auto *epollop = mm_calloc_record<epoll_state>();
    if (!epollop) {
        epoll_close_fd(epfd);
        return nullptr;
    }
    epollop->epfd = epfd;
    epollop->event_array = mm_calloc_array<epoll_event>(kInitialEvents);
    if (!epollop->event_array) {
        event_mm_free_(epollop);
        epoll_close_fd(epfd);
        return nullptr;
    }
    epollop->nevents = kInitialEvents;
    if (wants_changelist(base))
        base->backend_ops = &epollops_changelist;
    epollop->timerfd = make_precise_timer(base, epfd);
    qvsig_init_(base);
    return epollop;
}

// ---- Changes -------------------------------------------------------------------

// The kernel keeps descriptors it was told of until they are closed, so
// after a close and a reopen under the same number our idea of what it
// watches can be wrong in both directions: an ADD may find the descriptor
// known, a MOD may find it forgotten. Retrying as the other fixes both.
int retry_as(int epfd, int op, int fd, epoll_event *epev, const char *failure)
{
    if (epoll_ctl(epfd, op, fd, epev) == -1) {
        event_warn(failure, static_cast<int>(epev->events), fd);
        return -1;
    }
    return 0;
}

int epoll_apply_one_change(event_base * /*base*/, epoll_state *epollop, const event_change *ch)
{
    const epoll_change_op &entry = epoll_change_ops[epoll_change_index(*ch)];
    const int op = entry.op;
    if (!entry.events) {
        QV_ASSERT(op == 0);
        return 0;
    }
    epoll_event epev;
    memset(&epev, 0, sizeof(epev));
    epev.data.fd = ch->fd;
    epev.events = entry.events;
    if ((ch->read_change | ch->write_change | ch->close_change) & QV_ET)
        epev.events |= EPOLLET;
    if (epoll_ctl(epollop->epfd, op, ch->fd, &epev) == 0)
        return 0;

    switch (op) {
    case EPOLL_CTL_MOD:
        if (errno == ENOENT)
            return retry_as(epollop->epfd, EPOLL_CTL_ADD, ch->fd, &epev,
                            "Epoll MOD(%d) on %d retried as ADD; that failed too");
        break;
    case EPOLL_CTL_ADD:
        if (errno == EEXIST)
            return retry_as(epollop->epfd, EPOLL_CTL_MOD, ch->fd, &epev,
                            "Epoll ADD(%d) on %d retried as MOD; that failed too");
        break;
    case EPOLL_CTL_DEL:
        // Closed before the delete, or never registered: nothing to undo.
        if (errno == ENOENT || errno == EBADF || errno == EPERM)
            return 0;
        break;
    default:
        break;
    }
    event_warn("Epoll %s(%d) on fd %d failed. Old events were %d; read change was %d (%s); write "
               "change was %d (%s); close change was %d (%s)",
               epoll_op_name(op), static_cast<int>(epev.events), ch->fd, ch->old_events,
               ch->read_change, change_name(ch->read_change), ch->write_change,
               change_name(ch->write_change), ch->close_change, change_name(ch->close_change));
    return -1;
}

// Applies every change of the batch; one failure does not stop the rest.
int epoll_apply_changes(event_base *base)
{
    event_changelist *changelist = &base->changelist;
    epoll_state *epollop = state_of(base);
    int r = 0;
    for (int i = 0; i < changelist->n_changes; ++i)
        if (epoll_apply_one_change(base, epollop, &changelist->changes[i]) < 0)
            r = -1;
    return r;
}

int epoll_apply_at_once(event_base *base, qvutil_socket_t fd, short old, short events,
                        uint8_t operation)
{
    event_change ch;
    memset(&ch, 0, sizeof(ch));
    ch.fd = fd;
    ch.old_events = static_cast<uint16_t>(old);
    const auto change = static_cast<uint8_t>(operation | (events & QV_ET));
    if (events & QV_READ)
        ch.read_change = change;
    if (events & QV_WRITE)
        ch.write_change = change;
    if (events & QV_CLOSED)
        ch.close_change = change;
    return epoll_apply_one_change(base, state_of(base), &ch);
}

int epoll_nochangelist_add(event_base *base, qvutil_socket_t fd, short old, short events,
                           void * /*fdinfo*/)
{
    return epoll_apply_at_once(base, fd, old, events, QV_CHANGE_ADD);
}

int epoll_nochangelist_del(event_base *base, qvutil_socket_t fd, short old, short events,
                           void * /*fdinfo*/)
{
    return epoll_apply_at_once(base, fd, old, events, QV_CHANGE_DEL);
}

// ---- Dispatch --------------------------------------------------------------------

// The epoll_wait timeout for tv (NULL: without limit). With a timer
// descriptor the timer carries the deadline and epoll_wait waits for it;
// only a zero timeout, which the timer cannot express, goes to epoll_wait.
int wait_timeout(epoll_state *epollop, const timeval *tv)
{
    if (epollop->timerfd >= 0) {
        itimerspec is;
        memset(&is, 0, sizeof(is));
        int timeout = -1;
        if (tv) {
            is.it_value.tv_sec = tv->tv_sec;
            is.it_value.tv_nsec = tv->tv_usec * 1000;
            if (!qvutil_timerisset(tv))
                timeout = 0;
        }
        if (timerfd_settime(epollop->timerfd, 0, &is, nullptr) < 0)
            event_warn("timerfd_settime");
        return timeout;
    }
    if (!tv)
        return -1;
    const int64_t ms = qvutil_tv_to_msec_(tv);
    return (ms < 0 || ms > kMaxTimeoutMsec) ? kMaxTimeoutMsec : static_cast<int>(ms);
}

short epoll_result_events(uint32_t what)
{
    // An error, or a hang-up the peer did not announce by closing its end
    // for writing, is news for readers and writers alike.
    if ((what & EPOLLERR) || ((what & EPOLLHUP) && !(what & EPOLLRDHUP)))
        return QV_READ | QV_WRITE;
    short ev = 0;
    if (what & EPOLLIN)
        ev |= QV_READ;
    if (what & EPOLLOUT)
        ev |= QV_WRITE;
    if (what & EPOLLRDHUP)
        ev |= QV_CLOSED;
    return ev;
}

// A wait that filled the array may have left ready descriptors behind: give
// the next one more room. A failed reallocation keeps the old array.
void grow_event_array(epoll_state *epollop)
{
    const int n = epollop->nevents * 2;
    auto *events = static_cast<epoll_event *>(
        event_mm_realloc_(epollop->event_array, static_cast<size_t>(n) * sizeof(epoll_event)));
    if (!events)
        return;
    epollop->event_array = events;
    epollop->nevents = n;
}

int epoll_dispatch(event_base *base, timeval *tv)
{
    epoll_state *epollop = state_of(base);
    const int timeout = wait_timeout(epollop, tv);
    // The kernel's set must match the maps before the lock goes.
    epoll_apply_changes(base);
    event_changelist_remove_all_(&base->changelist, base);

    qvthread_release_lock_(base->th_base_lock);
    const int res = epoll_wait(epollop->epfd, epollop->event_array, epollop->nevents, timeout);
    qvthread_acquire_lock_(base->th_base_lock);

    if (res == -1) {
        if (errno != EINTR) {
            event_warn("epoll_wait");
            return -1;
        }
        return 0;
    }
    QV_ASSERT(res <= epollop->nevents);
    for (int i = 0; i < res; ++i) {
        const int fd = epollop->event_array[i].data.fd;
        // The timer only ends the wait; it is re-armed, never read.
        if (fd == epollop->timerfd)
            continue;
        const short ev = epoll_result_events(epollop->event_array[i].events);
        if (ev)
            qvmap_io_active_(base, fd, ev | QV_ET);
    }
    if (res == epollop->nevents && epollop->nevents < kMaxEvents)
        grow_event_array(epollop);
    return 0;
}

void epoll_dealloc(event_base *base)
{
    epoll_state *epollop = state_of(base);
    qvsig_dealloc_(base);
    event_mm_free_(epollop->event_array);
    if (epollop->epfd >= 0)
        epoll_close_fd(epollop->epfd);
    if (epollop->timerfd >= 0)
        epoll_close_fd(epollop->timerfd);
    memset(epollop, 0, sizeof(*epollop));
    event_mm_free_(epollop);
}

}  // namespace

const event_backend_ops epollops = {
    "epoll",
    epoll_init,
    epoll_nochangelist_add,
    epoll_nochangelist_del,
    epoll_dispatch,
    epoll_dealloc,
    1,
    QV_FEATURE_EDGE | QV_FEATURE_CONSTANT_TIME | QV_FEATURE_EARLY_CLOSE,
    0,
};

const event_backend_ops epollops_changelist = {
    "epoll (with changelist)",
    epoll_init,
    event_changelist_add_,
    event_changelist_del_,
    epoll_dispatch,
    epoll_dealloc,
    1,
    QV_FEATURE_EDGE | QV_FEATURE_CONSTANT_TIME | QV_FEATURE_EARLY_CLOSE,
    sizeof(event_changelist_fdinfo),
};
