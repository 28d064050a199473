// Parser input placed at the very end of a page followed by an
// inaccessible one, so that a read past the terminating NUL faults.
#ifndef CORVANE_TESTS_GUARDED_TEXT_H_
#define CORVANE_TESTS_GUARDED_TEXT_H_

#include <cstddef>
#include <string>

namespace qvtest {

class GuardedText {
public:
    explicit GuardedText(const std::string &text);
    ~GuardedText();
    GuardedText(const GuardedText &) = delete;
    GuardedText &operator=(const GuardedText &) = delete;
    const char *c_str() const { return str_; }

private:
    size_t page_;
    char *base_;
    char *str_;
};

}  // namespace qvtest

#endif
