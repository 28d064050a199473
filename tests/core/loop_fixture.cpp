// The loop suite's helpers, which the stream suites share.
#include "loop_fixture.h"

#include <cerrno>
#include <cstring>

namespace qvtest {

// Holds what the loop tests share: bases held to one backend, a socket pair, and a record of which
// callback ran in which pass. PassCounter counts through a check watcher, CallLog stamps each call
// with that count, and LoggedEvent writes to its log from its callback. The links between them are
// plain pointers, so a log and its counter must outlive the events that may still fire.
event_base *new_base_on(const LoopBackend &backend, int npriorities,
                        void (*cfg_extra)(event_config *))
{
    event_config *cfg = event_config_new();
    for (const char **m = event_get_supported_methods(); m && *m; ++m)
        if (strcmp(*m, backend.method) != 0)
            event_config_avoid_method(cfg, *m);
    if (backend.flags)
        event_config_set_flag(cfg, backend.flags);
    // Comes after the settings above, so the caller's hook can add to them before the base is
    // made.
    if (cfg_extra)
        cfg_extra(cfg);
    event_base *base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    EXPECT_NE(base, nullptr);
    if (!base)
        return nullptr;
    EXPECT_STREQ(event_base_get_method(base), backend.name);
    if (npriorities != 1) {
        EXPECT_EQ(event_base_priority_init(base, npriorities), 0);
    }
    return base;
}

SocketPair::SocketPair()
{
    int r = socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd);
    EXPECT_EQ(r, 0) << strerror(errno);
}

SocketPair::~SocketPair()
{
    close_end(0);
    close_end(1);
}

void SocketPair::close_end(int i)
{
    // Closing an end twice does nothing the second time, so the destructor may follow an early
    // close.
    if (fd[i] >= 0)
        close(fd[i]);
    fd[i] = -1;
}

void SocketPair::send_byte(int end)
{
    char c = 'x';
    EXPECT_EQ(write(fd[end], &c, 1), 1);
}

int SocketPair::drain(int end)
{
    char buf[256];
    int total = 0;
    ssize_t n;
    // Needs the nonblocking mode set at creation; otherwise the last read would wait for more
    // data.
    while ((n = read(fd[end], buf, sizeof(buf))) > 0)
        total += static_cast<int>(n);
    return total;
}

// The watcher keeps this object's address, so the counter must stay where it was built.
PassCounter::PassCounter(event_base *base) : watch_(qvwatch_check_new(base, on_check, this)) {}

PassCounter::~PassCounter()
{
    qvwatch_free(watch_);
}

void PassCounter::on_check(qvwatch *, const qvwatch_check_info *, void *arg)
{
    ++static_cast<PassCounter *>(arg)->passes_;
}

std::vector<std::string> CallLog::names() const
{
    std::vector<std::string> out;
    for (const Call &c : calls)
        out.push_back(c.name);
    return out;
}

void CallLog::add(const std::string &name, short what)
{
    // Without a counter the pass is recorded as 0.
    calls.push_back({name, passes ? passes->pass() : 0, what});
}

LoggedEvent::LoggedEvent(event_base *base, CallLog *log_, std::string name_, int fd, short what)
    : log(log_), name(std::move(name_)), ev(event_new(base, fd, what, cb, this))
{
}

LoggedEvent::~LoggedEvent()
{
    event_free(ev);
}

void LoggedEvent::cb(int, short what, void *arg)
{
    auto *self = static_cast<LoggedEvent *>(arg);
    self->log->add(self->name, what);
}

void PrintTo(const LoopBackend &backend, std::ostream *os)
{
    *os << backend.name;
}

std::string backend_param_name(const testing::TestParamInfo<LoopBackend> &info)
{
    std::string name = info.param.name;
    // Test names may not hold characters such as '-', so these become '_'. The cast is needed
    // because isalnum is undefined for negative values.
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

}  // namespace qvtest
