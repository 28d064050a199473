// Descriptor events on every backend: persistence, what is pending inside a
// callback, several events per descriptor, hang-ups, forced activation.
#include <unistd.h>

#include <algorithm>

#include "event-internal.h"
#include "loop_fixture.h"

using qvtest::CallLog;
using qvtest::LoggedEvent;
using qvtest::SocketPair;

namespace {

// Links a test with read_one_byte. The test must store the event in ev before the loop runs,
// because the callback queries that same event. pending_inside starts at -1, so a callback that
// never ran cannot pass for one that found its event not pending, which gives 0.
struct ByteReader {
    event *ev = nullptr;
    int calls = 0;
    int pending_inside = -1;
};

// Reads one byte per call, so that the descriptor stays readable until the
// last one is gone.
void read_one_byte(int fd, short, void *arg)
{
    auto *r = static_cast<ByteReader *>(arg);
    char c;
    // An empty or failed read is not counted, so calls equals the number of bytes taken from the
    // socket.
    if (read(fd, &c, 1) == 1)
        ++r->calls;
    // Asked while the callback is still running: QV_READ for a persistent event, 0 for a one-shot
    // event, which is taken off before its callback starts.
    r->pending_inside = event_pending(r->ev, QV_READ, nullptr);
}

// Fills the socket's send buffer so that it stops being writable.
void fill_send_buffer(int fd)
{
    char buf[4096] = {};
    // Relies on fd being non-blocking: once the buffer is full, write returns -1 and the loop
    // ends, where a blocking descriptor would hang here. A partial write is still positive and
    // leads to another try.
    while (write(fd, buf, sizeof(buf)) > 0) {
    }
}

}  // namespace

TEST_P(LoopTest, PersistentReadEventFiresUntilDrainedAndStaysAdded)
{
    SocketPair sp;
    ByteReader r;
    r.ev = event_new(base, sp.fd[1], QV_READ | QV_PERSIST, read_one_byte, &r);
    event_add(r.ev, nullptr);
    for (int i = 0; i < 3; ++i)
        sp.send_byte(0);
    // Three bytes take three passes of one call each. NONBLOCK goes on until a pass finds nothing
    // to run, and the result is 0 because the event is still added.
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 0);
    EXPECT_EQ(r.calls, 3);
    EXPECT_EQ(r.pending_inside, QV_READ);
    EXPECT_EQ(event_pending(r.ev, QV_READ, nullptr), QV_READ);
    event_free(r.ev);
}

TEST_P(LoopTest, NonPersistentEventIsNotPendingInsideItsCallback)
{
    SocketPair sp;
    ByteReader r;
    r.ev = event_new(base, sp.fd[1], QV_READ, read_one_byte, &r);
    event_add(r.ev, nullptr);
    // Two bytes, of which the callback reads one. The descriptor stays readable, so an event that
    // wrongly stayed added would be called again and make calls 2.
    sp.send_byte(0);
    sp.send_byte(0);
    EXPECT_EQ(event_base_dispatch(base), 1);  // nothing left once it ran
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.pending_inside, 0);
    event_free(r.ev);
}

TEST_P(LoopTest, ReadAndWriteEventsOnOneDescriptorEachSeeTheirDirection)
{
    SocketPair sp;
    CallLog log;
    LoggedEvent reader(base, &log, "r", sp.fd[1], QV_READ), writer(base, &log, "w", sp.fd[1], QV_WRITE);
    event_add(reader.ev, nullptr);
    event_add(writer.ev, nullptr);
    // Nothing has been sent yet, but the empty send buffer makes the socket writable at once, so
    // this pass runs the writer alone. Being one-shot, the writer is then gone and cannot show up
    // in the second run.
    EXPECT_EQ(event_base_loop(base, QVLOOP_ONCE), 0);
    ASSERT_EQ(log.names(), (std::vector<std::string>{"w"}));
    EXPECT_EQ(log.calls[0].what, QV_WRITE);
    sp.send_byte(0);
    EXPECT_EQ(event_base_loop(base, QVLOOP_ONCE), 0);
    ASSERT_EQ(log.names(), (std::vector<std::string>{"w", "r"}));
    EXPECT_EQ(log.calls[1].what, QV_READ);
    event_base_check_integrity(base);
}

TEST_P(LoopTest, HangUpWakesReadersAndWriters)
{
    SocketPair sp;
    // Without this the writer would fire in the first run. The peer never reads, so the buffer
    // stays full until the close.
    fill_send_buffer(sp.fd[1]);
    CallLog log;
    LoggedEvent reader(base, &log, "r", sp.fd[1], QV_READ), writer(base, &log, "w", sp.fd[1], QV_WRITE);
    event_add(reader.ev, nullptr);
    event_add(writer.ev, nullptr);
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 0);
    EXPECT_TRUE(log.calls.empty());  // nothing to read, no room to write
    sp.close_end(0);
    EXPECT_EQ(event_base_dispatch(base), 1);
    // Both callbacks run, but in which order is up to the backend, so the names are sorted before
    // the comparison.
    auto names = log.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"r", "w"}));
}

TEST_P(LoopTest, PeerCloseIsReportedAsClosedWhereSupported)
{
    if (!(event_base_get_features(base) & QV_FEATURE_EARLY_CLOSE))
        GTEST_SKIP() << "backend does not report QV_CLOSED";
    SocketPair sp;
    CallLog log;
    LoggedEvent closed(base, &log, "c", sp.fd[1], QV_CLOSED);
    event_add(closed.ev, nullptr);
    sp.send_byte(0);  // data alone is not a close
    // The result is 0 because the close event is still added: the unread byte neither fired nor
    // removed it.
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 0);
    EXPECT_TRUE(log.calls.empty());
    sp.close_end(0);
    EXPECT_EQ(event_base_dispatch(base), 1);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].what, QV_CLOSED);
}

TEST_P(LoopTest, ActivatingAnActiveEventMergesItsFlags)
{
    CallLog log;
    // With descriptor -1 and no event_add, the event can become active only through the calls
    // below.
    LoggedEvent e(base, &log, "e", -1, QV_READ | QV_WRITE);
    event_active(e.ev, QV_READ, 1);
    event_active(e.ev, QV_WRITE, 1);
    // The second activation finds the event already queued and adds its flag to the waiting
    // result. QV_READ followed by QV_WRITE thus gives one queue entry, one call, and both bits in
    // what.
    EXPECT_EQ(event_base_get_num_events(base, EVENT_BASE_COUNT_ACTIVE), 1);
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 1);  // all ran, none left
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].what, QV_READ | QV_WRITE);
}

TEST_P(LoopTest, ForcedActivationOfADescriptorReachesTheMatchingEvents)
{
    SocketPair sp;
    CallLog log;
    // The timer names the descriptor but asks for neither reading nor writing, so it is tied to it
    // by its timeout alone.
    LoggedEvent reader(base, &log, "r", sp.fd[1], QV_READ | QV_PERSIST),
        writer(base, &log, "w", sp.fd[1], QV_WRITE | QV_PERSIST), timer(base, &log, "t", sp.fd[1], 0);
    // With no room to write and no data to read, neither reader nor writer can fire by itself.
    // Every call logged below comes from a forced activation.
    fill_send_buffer(sp.fd[1]);
    timeval hour = {3600, 0};
    event_add(reader.ev, nullptr);
    event_add(writer.ev, nullptr);
    event_add(timer.ev, &hour);

    event_base_activate_fd(base, sp.fd[1], QV_READ);
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 0);
    ASSERT_EQ(log.names(), (std::vector<std::string>{"r"}));
    EXPECT_EQ(log.calls[0].what, QV_READ);

    // QV_TIMEOUT times out the timed events of the descriptor instead.
    event_base_activate_fd(base, sp.fd[1], QV_TIMEOUT | QV_WRITE);
    // QV_WRITE was passed as well, yet the writer stays silent. The timer runs an hour early, and
    // the result is still 0 because the two persistent events remain.
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 0);
    ASSERT_EQ(log.names(), (std::vector<std::string>{"r", "t"}));
    EXPECT_EQ(log.calls[1].what, QV_TIMEOUT);
}

namespace {

// Borrows the victim: the callback deletes the event but does not free it, so its LoggedEvent can
// still do so.
struct Deleter {
    event *victim;
    int calls = 0;
};

void delete_victim(int, short, void *arg)
{
    auto *d = static_cast<Deleter *>(arg);
    ++d->calls;
    event_del(d->victim);
}

void free_self(int, short, void *arg)
{
    event_free(static_cast<event *>(arg));
}

}  // namespace

TEST_P(LoopTest, EventDeletedByAnEarlierCallbackOfThePassDoesNotRun)
{
    CallLog log;
    LoggedEvent victim(base, &log, "v", -1, 0);
    Deleter d = {victim.ev};
    event *killer = event_new(base, -1, 0, delete_victim, &d);
    // Both events have the same priority and run in the order of activation, so the killer must be
    // activated first. The other way round, the victim would run before anything could delete it.
    event_active(killer, QV_TIMEOUT, 1);
    event_active(victim.ev, QV_TIMEOUT, 1);
    EXPECT_EQ(event_base_loop(base, QVLOOP_NONBLOCK), 1);  // all ran, none left
    EXPECT_EQ(d.calls, 1);
    EXPECT_TRUE(log.calls.empty());
    event_free(killer);
}

TEST_P(LoopTest, EventMayFreeItselfInItsCallback)
{
    SocketPair sp;
    // The event's address is not known before event_new returns, so a marker is passed and
    // replaced by the new event itself, as the check below confirms.
    event *once = event_new(base, sp.fd[1], QV_READ, free_self, event_self_callback_arg());
    event *persistent =
        event_new(base, sp.fd[1], QV_READ | QV_PERSIST, free_self, event_self_callback_arg());
    EXPECT_EQ(event_get_callback_arg(once), once);
    event_add(once, nullptr);
    event_add(persistent, nullptr);
    // One unread byte makes both events active. Each frees itself, the persistent one included, so
    // nothing is left and the run returns 1. Freeing them again here would be a double free.
    sp.send_byte(0);
    EXPECT_EQ(event_base_dispatch(base), 1);
    event_base_check_integrity(base);
}
