// The conformance suite of the loop runs every TEST_P(LoopTest, ...) once
// per backend of kLoopBackends (instantiated in loop_backends_test.cpp).
#ifndef CORVANE_TESTS_CORE_LOOP_FIXTURE_H_
#define CORVANE_TESTS_CORE_LOOP_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "corvane/event.h"
#include "corvane/watch.h"

namespace qvtest {

// One backend under test: its name as the base reports it, the method the
// configuration keeps (every other supported one is avoided) and the base
// flags that select a variant of it.
struct LoopBackend {
    const char *name;
    const char *method;
    int flags;
};

// Adding a backend to the suite is one line here.
inline const LoopBackend kLoopBackends[] = {
    {"epoll", "epoll", 0},
    {"epoll (with changelist)", "epoll", EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST},
    {"poll", "poll", 0},
    {"select", "select", 0},
};

void PrintTo(const LoopBackend &backend, std::ostream *os);
// The test-name suffix of a backend: its name with every other character
// than letters and digits made '_'.
std::string backend_param_name(const testing::TestParamInfo<LoopBackend> &info);

// A base on exactly that backend, with npriorities priorities; cfg_extra
// may adjust the configuration further. Fails the test when the backend
// is not the one chosen.
event_base *new_base_on(const LoopBackend &backend, int npriorities = 1,
                        void (*cfg_extra)(event_config *) = nullptr);

// A connected, non-blocking local stream socket pair, closed at the end.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
    void close_end(int i);
    void send_byte(int end = 0);  // one byte written at end, readable at the other
    int drain(int end = 1);       // bytes read until none are left
};

// Counts the passes of the loop through a check watcher: pass() is the
// number of the pass whose callbacks run now (1 for the first).
class PassCounter {
public:
    explicit PassCounter(event_base *base);
    ~PassCounter();
    int pass() const { return passes_; }

private:
    static void on_check(qvwatch *, const qvwatch_check_info *, void *arg);
    qvwatch *watch_;
    int passes_ = 0;
};

// Records which callbacks ran, in order, with the pass each ran in.
struct CallLog {
    struct Call {
        std::string name;
        int pass;
        short what;
    };
    std::vector<Call> calls;
    const PassCounter *passes = nullptr;
    std::vector<std::string> names() const;
    void add(const std::string &name, short what);
};

// An event whose callback appends its name to a CallLog.
struct LoggedEvent {
    CallLog *log;
    std::string name;
    event *ev = nullptr;
    LoggedEvent(event_base *base, CallLog *log, std::string name, int fd, short what);
    ~LoggedEvent();
    LoggedEvent(const LoggedEvent &) = delete;
    LoggedEvent &operator=(const LoggedEvent &) = delete;
    static void cb(int fd, short what, void *arg);
};

}  // namespace qvtest

class LoopTest : public testing::TestWithParam<qvtest::LoopBackend> {
protected:
    void SetUp() override { base = qvtest::new_base_on(GetParam()); }
    void TearDown() override
    {
        if (base)
            event_base_free(base);
    }
    // Replaces the fixture's base by one with these priorities and limits.
    void rebuild(int npriorities, void (*cfg_extra)(event_config *) = nullptr)
    {
        event_base_free(base);
        base = qvtest::new_base_on(GetParam(), npriorities, cfg_extra);
    }
    event_base *base = nullptr;
};

#endif
