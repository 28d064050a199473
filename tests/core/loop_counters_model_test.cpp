// The base's counters against a small model, on every backend: a fixed-seed
// random sequence of adds, deletes, activations and loop runs, with the
// integrity check after every step.
#include <random>

#include "event-internal.h"
#include "loop_fixture.h"

using qvtest::SocketPair;

namespace {

// What the model knows of one event: which queues it is on.
struct ModelEvent {
    event *ev = nullptr;
    bool io = false;
    bool persist = false;
    bool inserted = false;
    bool timed = false;
    bool active = false;
    short result = 0;
    bool interval = false;  // a persistent event added with a timeout keeps it
};

void do_nothing(int, short, void *) {}

class CounterModel {
public:
    CounterModel(event_base *base, int fd) : base_(base)
    {
        for (int i = 0; i < 12; ++i) {
            ModelEvent m;
            m.io = i % 3 != 0;
            m.persist = i % 2 == 0;
            short what = static_cast<short>((m.io ? QV_READ : 0) | (m.persist ? QV_PERSIST : 0));
            m.ev = event_new(base, m.io ? fd : -1, what, do_nothing, nullptr);
            events_.push_back(m);
        }
    }
    ~CounterModel()
    {
        for (ModelEvent &m : events_)
            event_free(m.ev);
    }

    void add(ModelEvent &m, bool with_timeout)
    {
        timeval hour = {3600, 0};
        ASSERT_EQ(event_add(m.ev, with_timeout ? &hour : nullptr), 0);
        if (with_timeout && m.active && (m.result & QV_TIMEOUT))
            m.active = false;  // the stale expiry is dropped
        if (m.io && !m.inserted && !m.active)
            m.inserted = true;
        if (with_timeout) {
            m.timed = true;
            m.interval = m.persist;
        }
    }
    void del(ModelEvent &m)
    {
        ASSERT_EQ(event_del(m.ev), 0);
        m.inserted = m.timed = m.active = false;
    }
    void activate(ModelEvent &m, short what)
    {
        event_active(m.ev, what, 1);
        m.result = m.active ? static_cast<short>(m.result | what) : what;
        m.active = true;
    }
    // Nothing is ever ready and no timer is due, so only the active events
    // run; those that do not persist are deleted before they run, and those
    // with a persist interval are added again with it, deleted or not.
    void run()
    {
        ASSERT_GE(event_base_loop(base_, QVLOOP_NONBLOCK), 0);
        for (ModelEvent &m : events_) {
            if (m.active && !m.persist)
                m.inserted = m.timed = false;
            if (m.active && m.interval) {
                m.timed = true;
                m.inserted = m.io;
            }
            m.active = false;
        }
    }

    void expect_counters() const
    {
        int added = 0, active = 0;
        for (const ModelEvent &m : events_) {
            added += m.inserted + m.timed + m.active;
            active += m.active;
        }
        EXPECT_EQ(event_base_get_num_events(base_, EVENT_BASE_COUNT_ADDED), added);
        EXPECT_EQ(event_base_get_num_events(base_, EVENT_BASE_COUNT_ACTIVE), active);
        for (const ModelEvent &m : events_) {
            int pending = event_pending(m.ev, QV_READ | QV_TIMEOUT, nullptr);
            EXPECT_EQ((pending & QV_READ) != 0, m.inserted || (m.active && (m.result & QV_READ)));
            EXPECT_EQ((pending & QV_TIMEOUT) != 0,
                      m.timed || (m.active && (m.result & QV_TIMEOUT)));
        }
        event_base_check_integrity(base_);
    }

    std::vector<ModelEvent> &events() { return events_; }

private:
    event_base *base_;
    std::vector<ModelEvent> events_;
};

}  // namespace

TEST_P(LoopTest, CountersFollowARandomSequenceOfOperations)
{
    SocketPair sp;  // never written: the io events never become ready
    CounterModel model(base, sp.fd[1]);
    std::mt19937 rng(20240611u);
    int max_added = 0;
    for (int step = 0; step < 2000; ++step) {
        ModelEvent &m = model.events()[rng() % model.events().size()];
        switch (rng() % 6) {
        case 0: model.add(m, false); break;
        case 1: model.add(m, true); break;
        case 2: model.del(m); break;
        case 3: model.activate(m, QV_READ); break;
        case 4: model.activate(m, QV_TIMEOUT); break;
        case 5: model.run(); break;
        }
        max_added = std::max(max_added, event_base_get_num_events(base, EVENT_BASE_COUNT_ADDED));
        model.expect_counters();
        if (HasFailure())
            FAIL() << "at step " << step;
    }
    EXPECT_EQ(event_base_get_max_events(base, EVENT_BASE_COUNT_ADDED, 0), max_added);
}
