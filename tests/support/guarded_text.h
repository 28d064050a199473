// Parser input placed at the very end of a page followed by an
// inaccessible one, so that a read past its last byte faults.
#ifndef CORVANE_TESTS_GUARDED_TEXT_H_
#define CORVANE_TESTS_GUARDED_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace qvtest {

// Bytes with nothing after them, for binary input read by length.
class GuardedBytes {
public:
    explicit GuardedBytes(std::string_view bytes);
    GuardedBytes(const void *bytes, size_t len)
        : GuardedBytes(std::string_view(static_cast<const char *>(bytes), len))
    {
    }
    ~GuardedBytes();
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;
    // Writable: output buffers may be guarded too.
    unsigned char *data() const { return data_; }
    size_t size() const { return size_; }

private:
    size_t page_;
    unsigned char *base_;
    unsigned char *data_;
    size_t size_;
};

// A text whose terminating NUL is the last readable byte.
class GuardedText {
public:
    explicit GuardedText(const std::string &text) : bytes_(std::string_view(text.c_str(), text.size() + 1)) {}
    const char *c_str() const { return reinterpret_cast<const char *>(bytes_.data()); }

private:
    GuardedBytes bytes_;
};

}  // namespace qvtest

#endif
