// Collects what the library logs, for the duration of one test.
#ifndef CORVANE_TESTS_LOG_CAPTURE_H_
#define CORVANE_TESTS_LOG_CAPTURE_H_

#include <string>
#include <vector>

namespace qvtest {

struct LogLine {
    int severity;
    std::string msg;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<LogLine> &lines() const { return lines_; }
    // True when some line of this severity contains the text.
    bool contains(int severity, const std::string &text) const;
    void clear() { lines_.clear(); }

private:
    static void record(int severity, const char *msg);
    std::vector<LogLine> lines_;
};

}  // namespace qvtest

#endif
