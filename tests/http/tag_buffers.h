// Buffers for the tagged-encoding tests: bytes written as hex, and input
// laid out as chains of guarded memory so that the readers meet every
// chain boundary and any read past a chain's end faults.
#ifndef CORVANE_TESTS_HTTP_TAG_BUFFERS_H_
#define CORVANE_TESTS_HTTP_TAG_BUFFERS_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/buffer.h"
#include "support/guarded_text.h"

namespace qvtest::tag {

struct BufferFree {
    void operator()(qvbuffer *buf) const { qvbuffer_free(buf); }
};
using Buffer = std::unique_ptr<qvbuffer, BufferFree>;

Buffer new_buffer();
// "03 02 12 10" as four bytes; blanks are ignored.
std::string from_hex(std::string_view hex);
// The bytes as "03 02 12 10", for failure messages.
std::string to_hex(std::string_view bytes);
// Every byte the buffer holds, left in place.
std::string contents(qvbuffer *buf);

// A buffer holding bytes as one reference chain per piece, cut at the
// given offsets; each piece ends right before an inaccessible page.
class ChainedInput {
public:
    ChainedInput(std::string_view bytes, const std::vector<size_t> &cuts);
    qvbuffer *get() const { return buf_.get(); }

private:
    std::vector<std::unique_ptr<GuardedBytes>> pieces_;  // outlive buf_
    Buffer buf_;
};

// The ways to cut n bytes: not at all, at each single offset, and at
// every byte.
std::vector<std::vector<size_t>> every_cut(size_t n);

// An inaccessible, unbacked region of len bytes: a payload that a buffer
// can count but nobody may read.
class Unreadable {
public:
    explicit Unreadable(size_t len);
    ~Unreadable();
    Unreadable(const Unreadable &) = delete;
    Unreadable &operator=(const Unreadable &) = delete;
    const void *data() const { return base_; }
    size_t size() const { return len_; }

private:
    void *base_;
    size_t len_;
};

// A text longer than 4 GiB without 4 GiB of memory: one small file of
// 'a' mapped over and over, then a page of zeros ending it.
class HugeText {
public:
    explicit HugeText(size_t min_len);
    ~HugeText();
    HugeText(const HugeText &) = delete;
    HugeText &operator=(const HugeText &) = delete;
    const char *c_str() const { return static_cast<const char *>(base_); }
    size_t size() const { return len_; }

private:
    void *base_;
    size_t len_;
    size_t mapped_;
};

}  // namespace qvtest::tag

#endif
