// Helpers the chain-buffer tests share: ownership, contents and the chain
// invariant checker.
#ifndef CORVANE_TESTS_BUFFERS_BUFFER_TEST_UTIL_H_
#define CORVANE_TESTS_BUFFERS_BUFFER_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "buffer-internal.h"

namespace qvtest {

struct BufferDeleter {
    void operator()(qvbuffer *buf) const { qvbuffer_free(buf); }
};
using Buffer = std::unique_ptr<qvbuffer, BufferDeleter>;

inline Buffer new_buffer()
{
    return Buffer(qvbuffer_new());
}

// Every byte held, read chain by chain (file ranges not in memory read as
// '?').
std::string contents(const qvbuffer *buf);

// The invariants every operation keeps: the chain list from first to last,
// total_len as the sum of the chains, last_with_datap at the last chain
// holding data (at first when none does), sane chain sizes.
::testing::AssertionResult chains_ok(const qvbuffer *buf);

// Equal byte strings; a difference is reported by its first offset only,
// so that long contents do not flood the output.
::testing::AssertionResult same_bytes(const std::string &got, const std::string &want);

// off of each chain, in order.
std::vector<size_t> chain_offs(const qvbuffer *buf);

// Appends s, checking the result.
void add(qvbuffer *buf, const std::string &s);

// A buffer whose chains hold exactly these pieces, one chain each.
Buffer buffer_of_chains(const std::vector<std::string> &pieces);

// A temporary file of known bytes, unlinked at once; the descriptor stays.
class TempFile {
public:
    explicit TempFile(size_t size);
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    int fd() const { return fd_; }
    // The descriptor goes to a buffer that closes it.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    std::string bytes(size_t off, size_t len) const { return data_.substr(off, len); }

private:
    std::string data_;
    int fd_ = -1;
};

}  // namespace qvtest

#endif
