// What the poll and select backends keep: poll's dense pollfd array with
// each descriptor's slot in the map, select's sets grown past FD_SETSIZE,
// and how each reports a descriptor that was closed under it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "event-internal.h"
#include "support/log_capture.h"

using qvtest::LogCapture;

namespace {

// The backends' states, field by field as they are laid out.
struct PollStateView {
    int capacity;
    int nfds;
    int copy_needs_resize;
    pollfd *pollfds;
    pollfd *pollfds_copy;
};

struct SelectStateView {
    int max_fd;
    int set_bytes;
    int out_sets_need_resize;
    void *read_in;
    void *write_in;
};

event_base *base_on(const char *method)
{
    event_config *cfg = event_config_new();
    event_config_avoid_method(cfg, strcmp(method, "poll") == 0 ? "select" : "poll");
    event_base *base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    EXPECT_STREQ(event_base_get_method(base), method);
    return base;
}

void noop(int, short, void *) {}

int idxplus1(event_base *base, int fd)
{
    return static_cast<event_changelist_fdinfo *>(qvmap_io_get_fdinfo_(&base->io, fd))->idxplus1;
}

struct Pipes {
    std::vector<int> fds;
    explicit Pipes(int pairs)
    {
        for (int i = 0; i < pairs; ++i) {
            int p[2];
            EXPECT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
            fds.push_back(p[0]);
            fds.push_back(p[1]);
        }
    }
    ~Pipes()
    {
        for (int fd : fds)
            close(fd);
    }
};

}  // namespace

TEST(PollBackend, OneEntryPerDescriptorWithTheDirectionsOfItsEvents)
{
    event_base *base = base_on("poll");
    auto *pop = static_cast<PollStateView *>(base->backend_data);
    Pipes p(1);
    int fd = p.fds[1];
    event *r = event_new(base, fd, QV_READ, noop, nullptr);
    event *w = event_new(base, fd, QV_WRITE, noop, nullptr);
    event_add(r, nullptr);
    event_add(w, nullptr);
    ASSERT_EQ(pop->nfds, 1);
    EXPECT_EQ(pop->pollfds[0].fd, fd);
    EXPECT_EQ(pop->pollfds[0].events, POLLIN | POLLOUT);
    event_del(r);
    EXPECT_EQ(pop->pollfds[0].events, POLLOUT);
    event_del(w);
    EXPECT_EQ(pop->nfds, 0);
    EXPECT_EQ(idxplus1(base, fd), 0);
    event_free(r);
    event_free(w);
    event_base_free(base);
}

TEST(PollBackend, DeletingAMiddleEntryMovesTheLastIntoItsPlace)
{
    event_base *base = base_on("poll");
    auto *pop = static_cast<PollStateView *>(base->backend_data);
    Pipes p(2);
    std::vector<event *> evs;
    for (int i = 0; i < 3; ++i) {
        evs.push_back(event_new(base, p.fds[i], QV_READ, noop, nullptr));
        event_add(evs.back(), nullptr);
        EXPECT_EQ(idxplus1(base, p.fds[i]), i + 1);
    }
    event_del(evs[1]);
    EXPECT_EQ(pop->nfds, 2);
    EXPECT_EQ(pop->pollfds[1].fd, p.fds[2]);
    EXPECT_EQ(idxplus1(base, p.fds[2]), 2);
    EXPECT_EQ(idxplus1(base, p.fds[1]), 0);
    event_base_check_integrity(base);
    for (event *ev : evs)
        event_free(ev);
    event_base_free(base);
}

TEST(PollBackend, ArrayStartsAt32AndGrowsBeforeTheLastSlotIsTaken)
{
    event_base *base = base_on("poll");
    auto *pop = static_cast<PollStateView *>(base->backend_data);
    Pipes p(16);
    std::vector<event *> evs;
    for (int i = 0; i < 31; ++i) {
        evs.push_back(event_new(base, p.fds[i], QV_READ, noop, nullptr));
        event_add(evs.back(), nullptr);
        EXPECT_EQ(pop->capacity, 32);
    }
    // Even more interest in a watched descriptor makes it grow.
    evs.push_back(event_new(base, p.fds[0], QV_WRITE, noop, nullptr));
    event_add(evs.back(), nullptr);
    EXPECT_EQ(pop->capacity, 64);
    EXPECT_EQ(pop->nfds, 31);
    for (event *ev : evs)
        event_free(ev);
    event_base_free(base);
}

TEST(PollBackend, ClosedDescriptorWakesItsReadersAndWriters)
{
    event_base *base = base_on("poll");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int calls[2] = {0, 0};
    auto count = [](int, short, void *arg) { ++*static_cast<int *>(arg); };
    event *r = event_new(base, p[0], QV_READ, count, &calls[0]);
    event *w = event_new(base, p[0], QV_WRITE, count, &calls[1]);
    event_add(r, nullptr);
    event_add(w, nullptr);
    close(p[0]);  // POLLNVAL
    EXPECT_EQ(event_base_dispatch(base), 1);
    EXPECT_EQ(calls[0], 1);
    EXPECT_EQ(calls[1], 1);
    close(p[1]);
    event_free(r);
    event_free(w);
    event_base_free(base);
}

TEST(SelectBackend, SetsGrowWithTheHighestDescriptorAndNeverShrink)
{
    event_base *base = base_on("select");
    auto *sop = static_cast<SelectStateView *>(base->backend_data);
    EXPECT_EQ(sop->set_bytes, 8);
    Pipes p(1);
    int high = fcntl(p.fds[0], F_DUPFD_CLOEXEC, 200);
    ASSERT_EQ(high, 200);
    event *ev = event_new(base, high, QV_READ, noop, nullptr);
    event_add(ev, nullptr);
    EXPECT_EQ(sop->set_bytes, 32);
    EXPECT_EQ(sop->max_fd, 200);
    event_del(ev);
    EXPECT_EQ(sop->max_fd, 200);
    EXPECT_EQ(sop->set_bytes, 32);
    event_free(ev);
    close(high);
    event_base_free(base);
}

TEST(SelectBackend, WatchesDescriptorsAboveFdSetSize)
{
    event_base *base = base_on("select");
    Pipes p(1);
    int high = fcntl(p.fds[0], F_DUPFD_CLOEXEC, FD_SETSIZE + 500);
    ASSERT_GE(high, FD_SETSIZE + 500) << strerror(errno);
    int calls = 0;
    event *ev = event_new(base, high, QV_READ, [](int, short what, void *arg) {
        EXPECT_EQ(what, QV_READ);
        ++*static_cast<int *>(arg);
    }, &calls);
    event_add(ev, nullptr);
    ASSERT_EQ(write(p.fds[1], "x", 1), 1);
    EXPECT_EQ(event_base_dispatch(base), 1);
    EXPECT_EQ(calls, 1);
    event_free(ev);
    close(high);
    event_base_free(base);
}

TEST(SelectBackend, ClosedDescriptorFailsTheDispatch)
{
    event_base *base = base_on("select");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    event *ev = event_new(base, p[0], QV_READ, noop, nullptr);
    event_add(ev, nullptr);
    close(p[0]);
    LogCapture cap;
    EXPECT_EQ(event_base_dispatch(base), -1);
    EXPECT_TRUE(cap.contains(QV_LOG_WARN, "select: "));
    event_del(ev);  // the base stays usable
    EXPECT_EQ(event_base_dispatch(base), 1);
    close(p[1]);
    event_free(ev);
    event_base_free(base);
}
