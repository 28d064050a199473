// The maps against a recording backend: the backend hears only of a
// direction's first and last event, signals are mapped by number, and the
// change list folds a batch into one change per descriptor.
#include <vector>

#include "event-internal.h"
#include "support/log_capture.h"
#include <gtest/gtest.h>

using qvtest::LogCapture;

namespace {

// One call to the backend as it was seen: the directions watched before it and the ones it
// concerns. Tests compare whole lists of these, so a surplus call fails as surely as a missing
// one.
struct Call {
    char op;  // 'a' add, 'd' del
    int fd;
    short old;
    short events;
    bool operator==(const Call &o) const
    {
        return op == o.op && fd == o.fd && old == o.old && events == o.events;
    }
};

// Lets a failed comparison print the calls as readable text and not as raw bytes.
std::ostream &operator<<(std::ostream &os, const Call &c)
{
    return os << c.op << "(fd " << c.fd << ", old " << c.old << ", events " << c.events << ")";
}

// Shared by the whole file, because the backend functions receive no pointer to the test. SetUp
// clears it.
std::vector<Call> calls;
int fail_next = 0;

int record(char op, int fd, short old, short events)
{
    // Noted before the failure is decided, so a call that fails appears in the list too.
    calls.push_back({op, fd, old, events});
    if (fail_next) {
        // The failure is used up by one call, and the next call succeeds again.
        fail_next = 0;
        return -1;
    }
    return 0;
}

int mock_add(event_base *, qvutil_socket_t fd, short old, short events, void *)
{
    return record('a', fd, old, events);
}

int mock_del(event_base *, qvutil_socket_t fd, short old, short events, void *)
{
    return record('d', fd, old, events);
}

// The last field is the size of the record the backend keeps with each descriptor's map entry.
const event_backend_ops kMockOps = {"mock", nullptr, mock_add, mock_del, nullptr, nullptr, 0, 0, 4};
const event_backend_ops kMockSignalOps = {"mock signal", nullptr, mock_add, mock_del, nullptr,
                                          nullptr, 0, 0, 0};
// Here that record is an event_changelist_fdinfo, which change_of reads back to find a
// descriptor's place in the list.
const event_backend_ops kChangelistOps = {"mock changes", nullptr, event_changelist_add_,
                                          event_changelist_del_, nullptr, nullptr, 0, 0,
                                          sizeof(event_changelist_fdinfo)};

void nothing(int, short, void *) {}

// Swaps recording tables into a real base, so the maps can be driven without the kernel. Events
// made by make() belong to the fixture.
class MapTest : public testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        fail_next = 0;
        base = event_base_new();
        ASSERT_NE(base, nullptr);
        // Kept because the base was set up by this backend and has to be taken down by it as well.
        real_ops = base->backend_ops;
        base->backend_ops = &kMockOps;
        base->signal_backend_ops = &kMockSignalOps;
    }
    void TearDown() override
    {
        // The events are freed while the mock tables are still in place. Deleting one under the
        // real backend would ask it to drop a descriptor it was not told about.
        for (event *ev : events)
            event_free(ev);
        base->backend_ops = real_ops;
        base->signal_backend_ops = nullptr;
        event_base_free(base);
    }
    // The event is created but not added; the caller decides whether it goes through event_add or
    // straight into a map.
    event *make(int fd, short what)
    {
        events.push_back(event_new(base, fd, what, nothing, nullptr));
        return events.back();
    }
    event_base *base = nullptr;
    const event_backend_ops *real_ops = nullptr;
    std::vector<event *> events;
};

}  // namespace

TEST_F(MapTest, BackendHearsOnlyOfTheFirstAndLastEventOfADirection)
{
    event *r1 = make(5, QV_READ), *r2 = make(5, QV_READ), *w = make(5, QV_WRITE | QV_ET);
    // The map answers 1 when it had to call the backend and 0 when just its own list changed. The
    // second reader therefore gives 0, and so does removing one of two readers.
    EXPECT_EQ(qvmap_io_add_(base, 5, r1), 1);
    EXPECT_EQ(qvmap_io_add_(base, 5, r2), 0);
    EXPECT_EQ(qvmap_io_add_(base, 5, w), 1);
    EXPECT_EQ(qvmap_io_del_(base, 5, r1), 0);
    EXPECT_EQ(qvmap_io_del_(base, 5, r2), 1);
    EXPECT_EQ(qvmap_io_del_(base, 5, w), 1);
    // The old directions are those from before the call, without QV_ET. When the last reader
    // leaves, that is read and write, although read is the one being dropped.
    EXPECT_EQ(calls, (std::vector<Call>{{'a', 5, 0, QV_READ},
                                        {'a', 5, QV_READ, QV_WRITE | QV_ET},
                                        {'d', 5, QV_READ | QV_WRITE, QV_READ},
                                        {'d', 5, QV_WRITE, QV_WRITE | QV_ET}}));
}

TEST_F(MapTest, EventsReachTheMapThroughAddAndDelete)
{
    event *r = make(7, QV_READ | QV_CLOSED);
    ASSERT_EQ(event_add(r, nullptr), 0);
    EXPECT_TRUE(r->qvcb_flags & QVLIST_INSERTED);
    event_base_check_integrity(base);
    ASSERT_EQ(event_del(r), 0);
    // One event with two directions leads to one backend call that carries both, not to two calls.
    EXPECT_EQ(calls, (std::vector<Call>{{'a', 7, 0, QV_READ | QV_CLOSED},
                                        {'d', 7, QV_READ | QV_CLOSED, QV_READ | QV_CLOSED}}));
}

TEST_F(MapTest, ReadinessReachesTheEventsThatAskedForIt)
{
    event *plain = make(3, QV_READ), *edge = make(3, QV_READ | QV_ET), *writer = make(3, QV_WRITE);
    for (event *ev : {plain, edge, writer})
        event_add(ev, nullptr);
    qvmap_io_active_(base, 3, QV_READ | QV_ET);
    // QV_ET was reported too, but is left out for an event that did not ask for it.
    EXPECT_EQ(plain->qv_result_events, QV_READ);
    EXPECT_EQ(edge->qv_result_events, QV_READ | QV_ET);
    EXPECT_FALSE(writer->qvcb_flags & QVLIST_ACTIVE);
    qvmap_io_active_(base, 99, QV_READ);  // no entry: ignored
    qvmap_io_active_(base, -1, QV_READ);
    // The two calls for descriptors without an entry changed nothing, so the plain and the
    // edge-triggered reader are the active ones.
    EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_ACTIVE), 2);
}

TEST_F(MapTest, NegativeDescriptorIsAcceptedWithoutAnEntry)
{
    event *ev = make(-1, QV_READ);
    EXPECT_EQ(qvmap_io_add_(base, -1, ev), 0);
    EXPECT_EQ(qvmap_io_del_(base, -1, ev), 0);
    EXPECT_TRUE(calls.empty());
    // The slot table was not even allocated, so a negative number cannot have been used as an
    // index.
    EXPECT_EQ(base->io.n_slots, 0);
}

TEST_F(MapTest, BackendAddFailureLeavesNothingBehind)
{
    event *ev = make(4, QV_READ);
    fail_next = 1;
    EXPECT_EQ(event_add(ev, nullptr), -1);
    EXPECT_FALSE(ev->qvcb_flags & QVLIST_INSERTED);
    EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_ADDED), 0);
    event_base_check_integrity(base);
    EXPECT_EQ(event_add(ev, nullptr), 0);
    // Had the failed attempt left the reader count at 1, this add would have counted as a second
    // reader and not reached the backend.
    EXPECT_EQ(calls.back(), (Call{'a', 4, 0, QV_READ}));  // still the first reader
}

TEST_F(MapTest, BackendDeleteFailureStillUnlinksTheEvent)
{
    event *ev = make(4, QV_READ);
    event_add(ev, nullptr);
    fail_next = 1;
    // The caller is told of the failure, but the event is out of the map all the same, so its
    // memory can be freed without leaving a link behind.
    EXPECT_EQ(event_del(ev), -1);
    EXPECT_FALSE(ev->qvcb_flags & QVLIST_INSERTED);
    EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_ADDED), 0);
    event_base_check_integrity(base);
}

TEST_F(MapTest, TooManyEventsOfOneDirectionAreRefused)
{
    LogCapture cap;
    // 0xffff, or 65535, is the most events one direction of a descriptor can hold. The vector has
    // its full size from the start, because the map links to these elements and they must not
    // move.
    std::vector<event> many(0xffff);
    for (event &ev : many) {
        event_assign(&ev, base, 9, QV_WRITE, nothing, nullptr);
        // The first writer reaches the backend and gives 1; the other 65534 give 0.
        ASSERT_EQ(qvmap_io_add_(base, 9, &ev), &ev == &many[0] ? 1 : 0);
    }
    event *one_more = make(9, QV_WRITE);
    EXPECT_EQ(qvmap_io_add_(base, 9, one_more), -1);
    EXPECT_TRUE(cap.contains(QV_LOG_WARN, "Too many events reading or writing on fd 9"));
    // The map must let go of the events before the vector holding them is destroyed.
    for (event &ev : many)
        qvmap_io_del_(base, 9, &ev);
    // One add and one delete, for the first and the last writer. The refused event did not reach
    // the backend.
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(MapTest, SignalsUpTo64AreMappedAndTheTableHearsOfFirstAndLast)
{
    // 64 is the highest number accepted, and 65 is the first one refused.
    event *a = make(64, QV_SIGNAL), *b = make(64, QV_SIGNAL | QV_PERSIST), *bad = make(65, QV_SIGNAL);
    EXPECT_EQ(event_add(a, nullptr), 0);
    EXPECT_EQ(event_add(b, nullptr), 0);
    EXPECT_EQ(event_add(bad, nullptr), -1);
    event_base_check_integrity(base);
    qvmap_signal_active_(base, 64, 3);
    // The count goes to each event on the signal in full; the three arrivals are not shared out
    // between the two.
    EXPECT_EQ(a->qv_signal.qv_call_count, 3);
    EXPECT_EQ(b->qv_result_events, QV_SIGNAL);
    qvmap_signal_active_(base, 30, 1);  // nothing mapped: ignored
    EXPECT_EQ(event_del(a), 0);
    EXPECT_EQ(event_del(b), 0);
    // For signals the old directions are reported as 0, in the delete as well as in the add.
    EXPECT_EQ(calls, (std::vector<Call>{{'a', 64, 0, QV_SIGNAL}, {'d', 64, 0, QV_SIGNAL}}));
    EXPECT_EQ(qvmap_signal_del_(base, 65, bad), -1);
}

TEST_F(MapTest, ReinitRegistersEveryDescriptorAgainFromNothing)
{
    event *r = make(3, QV_READ | QV_ET), *w = make(3, QV_WRITE), *gone = make(6, QV_READ);
    event *sig = make(12, QV_SIGNAL);
    for (event *ev : {w, r, gone, sig})
        event_add(ev, nullptr);
    // The descriptor keeps its map entry after its last event is gone, which shows in the calls
    // below.
    event_del(gone);
    calls.clear();
    EXPECT_EQ(qvmap_reinit_(base), 0);
    // The old directions are 0, as if the backend knew nothing. Descriptor 3 is registered once
    // with the bits of both events, QV_ET included although the writer did not ask for it, and
    // descriptor 6 is offered with no directions.
    EXPECT_EQ(calls, (std::vector<Call>{{'a', 3, 0, QV_READ | QV_WRITE | QV_ET},
                                        {'a', 6, 0, 0},
                                        {'a', 12, 0, QV_SIGNAL}}));
    calls.clear();
    fail_next = 1;
    EXPECT_EQ(qvmap_reinit_(base), -1);  // a failed descriptor skips the signals
    // Descriptor 3 fails, descriptor 6 is still tried, and then the walk ends before signal 12.
    EXPECT_EQ(calls.size(), 2u);
}

namespace {

int collect(event_base *, event *ev, void *arg)
{
    static_cast<std::vector<event *> *>(arg)->push_back(ev);
    return 0;
}

// A nonzero result ends the walk and becomes the result of the walk itself, hence the 7 below.
int stop_at_second(event_base *, event *, void *arg)
{
    return ++*static_cast<int *>(arg) == 2 ? 7 : 0;
}

}  // namespace

TEST_F(MapTest, ForeachVisitsDescriptorsInOrderNewestFirstThenSignals)
{
    // The events are added in an order that differs from the expected one. Signal 2 comes last
    // although its number lies between the descriptors 1 and 9, since signals are walked
    // separately.
    event *sig = make(2, QV_SIGNAL), *high = make(9, QV_READ), *old_low = make(1, QV_READ),
          *new_low = make(1, QV_WRITE);
    for (event *ev : {sig, high, old_low, new_low})
        event_add(ev, nullptr);
    std::vector<event *> seen;
    EXPECT_EQ(qvmap_foreach_event_(base, collect, &seen), 0);
    EXPECT_EQ(seen, (std::vector<event *>{new_low, old_low, high, sig}));
    int n = 0;
    EXPECT_EQ(qvmap_foreach_event_(base, stop_at_second, &n), 7);
    EXPECT_EQ(n, 2);
}

// ---- The change list ------------------------------------------------------------

namespace {

// Same fixture, but descriptor changes now collect in the base's change list and do not reach the
// recording backend. Signals still go to the mock table.
class ChangelistTest : public MapTest {
protected:
    void SetUp() override
    {
        MapTest::SetUp();
        // Has to follow the base class's SetUp, which installs the plain mock table.
        base->backend_ops = &kChangelistOps;
    }
    void TearDown() override
    {
        // Deleting the events adds new changes to the list, so it is emptied before and after. By
        // the time the base class restores the real backend, neither events nor changes remain for
        // it to meet.
        event_changelist_remove_all_(&base->changelist, base);
        for (event *ev : events)
            event_del(ev);
        event_changelist_remove_all_(&base->changelist, base);
        MapTest::TearDown();
    }
    event_change *change_of(int fd)
    {
        // idxplus1 is the position plus one, so 0 can mean "no change": a value of 1 leads to
        // changes[0]. The returned pointer is good until the array grows or is emptied.
        auto *f = static_cast<event_changelist_fdinfo *>(qvmap_io_get_fdinfo_(&base->io, fd));
        return (f && f->idxplus1) ? &base->changelist.changes[f->idxplus1 - 1] : nullptr;
    }
};

}  // namespace

TEST_F(ChangelistTest, AddThenDeleteInOneBatchLeavesNothingToDo)
{
    event *ev = make(5, QV_READ | QV_ET);
    event_add(ev, nullptr);
    event_del(ev);
    event_change *c = change_of(5);
    // The entry is still in the list, but with no directions left to change. The descriptor was
    // not watched before the batch, so nothing has to be undone.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->old_events, 0);
    EXPECT_EQ(c->read_change, 0);
    EXPECT_EQ(c->write_change, 0);
    event_base_check_integrity(base);
}

TEST_F(ChangelistTest, DeleteThenAddOfAWatchedDirectionIsAnAddOnTopOfTheOldBits)
{
    event *ev = make(5, QV_READ | QV_PERSIST);
    event_add(ev, nullptr);
    event_changelist_remove_all_(&base->changelist, base);  // the batch was applied
    EXPECT_EQ(change_of(5), nullptr);
    EXPECT_EQ(base->changelist.n_changes, 0);

    event_del(ev);
    // The descriptor was watched when this batch began, so the deletion is a real change this
    // time.
    EXPECT_EQ(change_of(5)->read_change, QV_CHANGE_DEL);
    event_add(ev, nullptr);
    event_change *c = change_of(5);
    EXPECT_EQ(c->old_events, QV_READ);
    // The add replaces the deletion and does not cancel it to nothing. The number may have been
    // closed and reused in between, and epoll drops a closed descriptor on its own, so it must be
    // registered again.
    EXPECT_EQ(c->read_change, QV_CHANGE_ADD);
    EXPECT_EQ(base->changelist.n_changes, 1);
    event_base_check_integrity(base);
}

TEST_F(ChangelistTest, OneChangePerDescriptorAndTheArrayGrowsByDoubling)
{
    for (int fd = 0; fd < 70; ++fd)
        event_add(make(fd, QV_WRITE), nullptr);
    // Descriptor 3 already has a change for writing. Reading and closing join that change, so the
    // count stays at 70.
    event_add(make(3, QV_READ | QV_CLOSED), nullptr);
    EXPECT_EQ(base->changelist.n_changes, 70);
    // 64 places are too few for 70 changes, so doubling goes on to 128.
    EXPECT_EQ(base->changelist.changes_size, 128);
    // Looked up after the last add, because growing the array may move it.
    event_change *c = change_of(3);
    EXPECT_EQ(c->write_change, QV_CHANGE_ADD);
    EXPECT_EQ(c->read_change, QV_CHANGE_ADD);
    EXPECT_EQ(c->close_change, QV_CHANGE_ADD);
    event_base_check_integrity(base);
    event_changelist_remove_all_(&base->changelist, base);
    EXPECT_EQ(base->changelist.changes_size, 128);  // kept for the next batch
    event_base_check_integrity(base);
}
