// The epoll backend's state, and the table that turns the changes of one
// descriptor into one epoll_ctl call.
#ifndef CORVANE_CORE_EPOLL_INTERNAL_H_
#define CORVANE_CORE_EPOLL_INTERNAL_H_

#include <sys/epoll.h>

#include <array>
#include <cstdint>

#include "event-internal.h"

// The variant epoll_init switches a base to when asked; "epoll" itself
// is in the base's backend list.
extern const event_backend_ops epollops_changelist;

// The base's backend_data while epoll runs.
struct epoll_state {
    epoll_event *event_array;  // what epoll_wait fills
    int nevents;               // its length: 32, doubled after a full wait, at most 4096
    int epfd;
    int timerfd;  // registered in epfd for precise waits, or -1
};

// What to tell the kernel for one change: the full new mask and the
// operation (0: nothing to do).
struct epoll_change_op {
    uint32_t events;
    int op;
};

static_assert(EPOLL_CTL_ADD == 1 && EPOLL_CTL_DEL == 2 && EPOLL_CTL_MOD == 3);
// Marks the entries of change bytes whose operation bits are 3, which no
// caller produces; reaching one is a broken invariant.
inline constexpr int kEpollOpInvalid = 255;

// Bits 0-1 the close change, 2-3 the read change, 4-5 the write change,
// 6-8 whether READ, WRITE, CLOSED were already watched.
constexpr int epoll_change_index(const event_change &ch)
{
    return (ch.close_change & 3) | ((ch.read_change & 3) << 2) | ((ch.write_change & 3) << 4) |
           ((ch.old_events & QV_READ) ? 0x40 : 0) | ((ch.old_events & QV_WRITE) ? 0x80 : 0) |
           ((ch.old_events & QV_CLOSED) ? 0x100 : 0);
}

constexpr epoll_change_op derive_epoll_change_op(int index)
{
    const int close_change = index & 3;
    const int read_change = (index >> 2) & 3;
    const int write_change = (index >> 4) & 3;
    if (close_change == 3 || read_change == 3 || write_change == 3)
        return {0, kEpollOpInvalid};
    if (!close_change && !read_change && !write_change)
        return {0, 0};

    uint32_t old = 0;
    if (index & 0x40)
        old |= EPOLLIN;
    if (index & 0x80)
        old |= EPOLLOUT;
    if (index & 0x100)
        old |= EPOLLRDHUP;
    uint32_t added = 0, deleted = 0;
    auto note = [&](int change, uint32_t bit) {
        if (change == QV_CHANGE_ADD)
            added |= bit;
        else if (change == QV_CHANGE_DEL)
            deleted |= bit;
    };
    note(read_change, EPOLLIN);
    note(write_change, EPOLLOUT);
    note(close_change, EPOLLRDHUP);

    const uint32_t now = (old | added) & ~deleted;
    // A delete names every direction it may have to remove, including one
    // the kernel never had: the call only fails, harmlessly, with ENOENT.
    if (!now)
        return {old | deleted, EPOLL_CTL_DEL};
    if (!old)
        return {now, EPOLL_CTL_ADD};
    return {now, EPOLL_CTL_MOD};
}

constexpr std::array<epoll_change_op, 512> make_epoll_change_ops()
{
    std::array<epoll_change_op, 512> ops{};
    for (int i = 0; i < 512; ++i)
        ops[i] = derive_epoll_change_op(i);
    return ops;
}

inline constexpr std::array<epoll_change_op, 512> epoll_change_ops = make_epoll_change_ops();

#endif
