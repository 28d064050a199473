// Cases both TLS backends must answer alike, whatever library is below.
#ifndef CORVANE_TESTS_TLS_TLS_CASE_TABLES_H_
#define CORVANE_TESTS_TLS_TLS_CASE_TABLES_H_

#include <cstddef>

#include "corvane/bufferevent.h"

namespace tlstest {

// How the end of a session reaches the reading side. A socket-based stream
// sees it in its own read (with the direction bit); a filter that meets a
// transport end sees it from the underlying stream, which drops it.
struct SessionEndCase {
    const char *name;
    bool close_notify;  // else the peer drops TCP without one
    bool allow_dirty;
    short socket_event;
    short filter_event;
};

inline constexpr SessionEndCase kSessionEndCases[] = {
    {"close-notify", true, false, BEV_WHAT_READING | BEV_WHAT_EOF, BEV_WHAT_READING | BEV_WHAT_EOF},
    {"close-notify, dirty allowed", true, true, BEV_WHAT_READING | BEV_WHAT_EOF, BEV_WHAT_READING | BEV_WHAT_EOF},
    {"TCP close", false, false, BEV_WHAT_READING | BEV_WHAT_ERROR, BEV_WHAT_ERROR},
    {"TCP close, dirty allowed", false, true, BEV_WHAT_READING | BEV_WHAT_EOF, BEV_WHAT_EOF},
};

// A filter's transport write that would pass the underlying stream's write
// high watermark takes only the room below it, and none at all when there
// is no room: the library then retries the record later.
struct WatermarkCase {
    size_t high;
    size_t queued;
    int written;  // -1: retry later
};

inline constexpr WatermarkCase kWatermarkCases[] = {
    {0, 80, 50}, {200, 80, 50}, {130, 80, 50}, {100, 80, 20}, {100, 100, -1}, {100, 120, -1},
};
// What each case offers to write.
inline constexpr size_t kWatermarkWrite = 50;

}  // namespace tlstest

#endif
