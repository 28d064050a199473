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
    // The state is reached by a plain cast from an untyped pointer, so the order and types of
    // these fields must follow the backend's own; the compiler cannot notice a difference.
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

// Rules out epoll and the other of the two backends, so that only the wanted one is left, and then
// checks that the base really uses it.
event_base *base_on(const char *method)
{
    event_config *cfg = event_config_new();
    event_config_avoid_method(cfg, "epoll");
    event_config_avoid_method(cfg, strcmp(method, "poll") == 0 ? "select" : "poll");
    event_base *base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    EXPECT_STREQ(event_base_get_method(base), method);
    return base;
}

void noop(int, short, void *) {}

// The map stores a descriptor's slot in the poll array plus one, so 0 can mean that it has none.
int idxplus1(event_base *base, int fd)
{
    return static_cast<event_changelist_fdinfo *>(qvmap_io_get_fdinfo_(&base->io, fd))->idxplus1;
}

// The read end of pair i is at fds[2 * i] and its write end at fds[2 * i + 1].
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

// A base on one backend and the events a test watches with it.
class BackendTest : public testing::Test {
protected:
    // The events go first, as they belong to the base. One that was already deleted or has run
    // still needs its free.
    void TearDown() override
    {
        for (event *ev : evs)
            event_free(ev);
        if (base)
            event_base_free(base);
    }
    // Has to come first in a test, since state and watch both work on this base.
    void use(const char *method) { base = base_on(method); }
    template <class State>
    State *state()
    {
        return static_cast<State *>(base->backend_data);
    }
    // Creates an event, adds it without a timeout and keeps it in evs for TearDown. It fires only
    // once unless the caller passes QV_PERSIST.
    event *watch(int fd, short what, event_callback_fn cb = noop, void *arg = nullptr)
    {
        evs.push_back(event_new(base, fd, what, cb, arg));
        event_add(evs.back(), nullptr);
        return evs.back();
    }
    event_base *base = nullptr;
    std::vector<event *> evs;
};

void count_call(int, short, void *arg)
{
    ++*static_cast<int *>(arg);
}

}  // namespace

TEST_F(BackendTest, PollKeepsOneEntryPerDescriptorWithTheDirectionsOfItsEvents)
{
    use("poll");
    auto *pop = state<PollStateView>();
    Pipes p(1);
    int fd = p.fds[1];
    event *r = watch(fd, QV_READ);
    event *w = watch(fd, QV_WRITE);
    ASSERT_EQ(pop->nfds, 1);
    EXPECT_EQ(pop->pollfds[0].fd, fd);
    // Both events share one entry, whose mask joins their directions. Deleting one event removes
    // its direction, and the entry goes with the last.
    EXPECT_EQ(pop->pollfds[0].events, POLLIN | POLLOUT);
    event_del(r);
    EXPECT_EQ(pop->pollfds[0].events, POLLOUT);
    event_del(w);
    EXPECT_EQ(pop->nfds, 0);
    EXPECT_EQ(idxplus1(base, fd), 0);
}

TEST_F(BackendTest, PollMovesTheLastEntryIntoADeletedOnesPlace)
{
    use("poll");
    auto *pop = state<PollStateView>();
    Pipes p(2);
    for (int i = 0; i < 3; ++i) {
        watch(p.fds[i], QV_READ);
        EXPECT_EQ(idxplus1(base, p.fds[i]), i + 1);
    }
    // Slots 0, 1 and 2 are taken, and this frees the middle one. The entry in slot 2 moves down to
    // 1, so its map value must drop from 3 to 2, or later changes would reach the wrong entry.
    event_del(evs[1]);
    EXPECT_EQ(pop->nfds, 2);
    EXPECT_EQ(pop->pollfds[1].fd, p.fds[2]);
    EXPECT_EQ(idxplus1(base, p.fds[2]), 2);
    EXPECT_EQ(idxplus1(base, p.fds[1]), 0);
    event_base_check_integrity(base);
}

TEST_F(BackendTest, PollArrayStartsAt32AndGrowsBeforeTheLastSlotIsTaken)
{
    use("poll");
    auto *pop = state<PollStateView>();
    // Sixteen pairs give 32 descriptors, of which 31 are watched.
    Pipes p(16);
    for (int i = 0; i < 31; ++i)
        watch(p.fds[i], QV_READ);
    EXPECT_EQ(pop->capacity, 32);
    // Even more interest in a watched descriptor makes it grow.
    watch(p.fds[0], QV_WRITE);
    // The room check comes before the lookup of an existing entry: with 31 of 32 slots taken the
    // array doubles, although this add needs no new slot.
    EXPECT_EQ(pop->capacity, 64);
    EXPECT_EQ(pop->nfds, 31);
}

TEST_F(BackendTest, PollWakesReadersAndWritersOfAClosedDescriptor)
{
    use("poll");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int calls[2] = {0, 0};
    watch(p[0], QV_READ, count_call, &calls[0]);
    watch(p[0], QV_WRITE, count_call, &calls[1]);
    close(p[0]);  // POLLNVAL
    // The closed descriptor wakes both events, whatever direction they wait for. Neither persists,
    // so each runs once and the dispatch ends with no events left.
    EXPECT_EQ(event_base_dispatch(base), 1);
    EXPECT_EQ(calls[0], 1);
    EXPECT_EQ(calls[1], 1);
    close(p[1]);
}

TEST_F(BackendTest, SelectSetsGrowWithTheHighestDescriptorAndNeverShrink)
{
    use("select");
    auto *sop = state<SelectStateView>();
    // Eight bytes hold one bit each for descriptors 0 to 63.
    EXPECT_EQ(sop->set_bytes, 8);
    Pipes p(1);
    // F_DUPFD_CLOEXEC returns the lowest free descriptor from 200 up, so the next check also makes
    // sure that 200 was free.
    int high = fcntl(p.fds[0], F_DUPFD_CLOEXEC, 200);
    ASSERT_EQ(high, 200);
    event *ev = watch(high, QV_READ);
    // Descriptor 200 needs 201 bits. 16 bytes hold only 128, while 32 bytes hold 256.
    EXPECT_EQ(sop->set_bytes, 32);
    EXPECT_EQ(sop->max_fd, 200);
    event_del(ev);
    // Deleting the event does not lower the maximum, though nothing is watched any more.
    EXPECT_EQ(sop->max_fd, 200);
    EXPECT_EQ(sop->set_bytes, 32);
    close(high);
}

TEST_F(BackendTest, SelectWatchesDescriptorsAboveFdSetSize)
{
    use("select");
    Pipes p(1);
    // Past the end of a fixed fd_set, so this works only with sets the backend allocates itself.
    // The call fails if the process's descriptor limit is too low, and the next check then prints
    // the reason.
    int high = fcntl(p.fds[0], F_DUPFD_CLOEXEC, FD_SETSIZE + 500);
    ASSERT_GE(high, FD_SETSIZE + 500) << strerror(errno);
    int calls = 0;
    watch(high, QV_READ, count_call, &calls);
    // The high descriptor is a duplicate of the pipe's read end, so the byte is readable there.
    ASSERT_EQ(write(p.fds[1], "x", 1), 1);
    EXPECT_EQ(event_base_dispatch(base), 1);
    EXPECT_EQ(calls, 1);
    close(high);
}

// Poll marks just the one bad entry, but select fails as a whole for a closed descriptor, so the
// loop has no event to wake and returns the error.
TEST_F(BackendTest, SelectFailsTheDispatchOnAClosedDescriptor)
{
    use("select");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    event *ev = watch(p[0], QV_READ);
    close(p[0]);
    LogCapture cap;
    EXPECT_EQ(event_base_dispatch(base), -1);
    EXPECT_TRUE(cap.contains(QV_LOG_WARN, "select: "));
    event_del(ev);  // the base stays usable
    // With the bad descriptor gone nothing is left to wait for, hence 1 and not another failure.
    EXPECT_EQ(event_base_dispatch(base), 1);
    close(p[1]);
}
