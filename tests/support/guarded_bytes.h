// Parser inputs placed at the very end of a page that is followed by an
// inaccessible one, so that any read past the input faults at once.
#ifndef CORVANE_TESTS_GUARDED_BYTES_H_
#define CORVANE_TESTS_GUARDED_BYTES_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace qvtest {

class GuardedBytes {
public:
    GuardedBytes(const void *bytes, size_t len)
    {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        base_ = static_cast<uint8_t *>(
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + page_, page_, PROT_NONE);
        data_ = base_ + page_ - len;
        if (len)
            memcpy(data_, bytes, len);
    }
    explicit GuardedBytes(const std::string &bytes) : GuardedBytes(bytes.data(), bytes.size()) {}
    ~GuardedBytes() { munmap(base_, 2 * page_); }
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;
    uint8_t *data() const { return data_; }

private:
    size_t page_;
    uint8_t *base_;
    uint8_t *data_;
};

// A NUL-terminated text whose terminator is the page's last byte.
class GuardedText {
public:
    explicit GuardedText(const std::string &text) : bytes_(text.c_str(), text.size() + 1) {}
    const char *c_str() const { return reinterpret_cast<const char *>(bytes_.data()); }

private:
    GuardedBytes bytes_;
};

}  // namespace qvtest

#endif
