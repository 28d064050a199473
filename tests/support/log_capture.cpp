/*
 * Routes the library's log callback into a capture through a file-level pointer, since the
 * callback carries no object of its own; so only one capture can receive lines at a time.
 */
#include "log_capture.h"

#include "corvane/event.h"

namespace qvtest {

static LogCapture *active_capture;

LogCapture::LogCapture()
{
    active_capture = this;
    event_set_log_callback(&LogCapture::record);
}

LogCapture::~LogCapture()
{
    event_set_log_callback(nullptr);
    active_capture = nullptr;
}

void LogCapture::record(int severity, const char *msg)
{
    if (active_capture)
        active_capture->lines_.push_back({severity, msg});
}

bool LogCapture::contains(int severity, const std::string &text) const
{
    for (const auto &l : lines_)
        if (l.severity == severity && l.msg.find(text) != std::string::npos)
            return true;
    return false;
}

}  // namespace qvtest
