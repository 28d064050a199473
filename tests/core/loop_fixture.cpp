// The loop suite's own helpers and its one instantiation over the backends.
#include "loop_fixture.h"


namespace qvtest {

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

}  // namespace qvtest

INSTANTIATE_TEST_SUITE_P(Backends, LoopTest, testing::ValuesIn(qvtest::kLoopBackends),
                         qvtest::backend_param_name);
