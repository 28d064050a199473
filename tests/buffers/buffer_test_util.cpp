/*
 * Builds buffers with a known chain layout, reads them back and checks their structure without
 * changing them. The readers walk from first along next, and chains_ok compares what that walk
 * finds with the buffer's own last, total_len and last_with_datap. Tests fill a buffer by the
 * ordinary append, or through buffer_of_chains when the chain boundaries matter. TempFile keeps a
 * copy of what it wrote, so that file-backed contents can be compared too.
 */
#include "buffer_test_util.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qvtest {

std::string contents(const qvbuffer *buf)
{
    std::string s;
    for (const qvbuffer_chain *c = buf->first; c; c = c->next) {
        // Such a chain has no bytes to read here; filler of the same length keeps later offsets
        // right.
        if (!qvbuffer_chain_in_memory(c))
            s.append(c->off, '?');
        else
            s.append(reinterpret_cast<const char *>(qvbuffer_chain_data(c)), c->off);
    }
    return s;
}

::testing::AssertionResult chains_ok(const qvbuffer *buf)
{
    if (!buf->first) {
        if (buf->last)
            return ::testing::AssertionFailure() << "last set without first";
        if (buf->last_with_datap != &buf->first)
            return ::testing::AssertionFailure() << "last_with_datap off first with no chains";
        if (buf->total_len)
            return ::testing::AssertionFailure() << "total_len " << buf->total_len << " without chains";
        return ::testing::AssertionSuccess();
    }
    size_t total = 0;
    const qvbuffer_chain *last_data = nullptr;
    const qvbuffer_chain *const *last_data_link = &buf->first;
    // The loop tests only the next links, so the link at first has to be matched here.
    bool link_found = buf->last_with_datap == &buf->first;
    const qvbuffer_chain *const *link = &buf->first;
    const qvbuffer_chain *c = buf->first;
    const qvbuffer_chain *prev = nullptr;
    size_t n = 0;
    // link trails c and holds the address of the pointer that led to it, the same form as
    // last_with_datap.
    for (; c; prev = c, link = &c->next, c = c->next, ++n) {
        if (n > 10000000)
            return ::testing::AssertionFailure() << "chain list loops";
        if (c->refcnt <= 0)
            return ::testing::AssertionFailure() << "chain " << n << " refcnt " << c->refcnt;
        if (c->misalign < 0)
            return ::testing::AssertionFailure() << "chain " << n << " negative misalign";
        // misalign is known not to be negative by now, so the cast cannot turn it into a huge
        // size.
        if (qvbuffer_chain_in_memory(c) &&
            static_cast<size_t>(c->misalign) + c->off > c->buffer_len)
            return ::testing::AssertionFailure()
                   << "chain " << n << " misalign " << c->misalign << " + off " << c->off
                   << " > buffer_len " << c->buffer_len;
        total += c->off;
        if (c->off) {
            last_data = c;
            last_data_link = link;
        }
        // The pointer is only compared, never followed, so a stale one is reported instead of
        // crashing the checker.
        if (buf->last_with_datap == &c->next)
            link_found = true;
    }
    if (prev != buf->last)
        return ::testing::AssertionFailure() << "last is not the end of the list";
    if (total != buf->total_len)
        return ::testing::AssertionFailure()
               << "total_len " << buf->total_len << " but chains hold " << total;
    if (!link_found)
        return ::testing::AssertionFailure() << "last_with_datap points outside the list";
    if (last_data) {
        if (buf->last_with_datap != last_data_link)
            return ::testing::AssertionFailure() << "last_with_datap not at the last chain with data";
    } else if (buf->last_with_datap != &buf->first) {
        return ::testing::AssertionFailure() << "no data but last_with_datap is not at first";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_bytes(const std::string &got, const std::string &want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    // When one string is a prefix of the other, at stops at the shorter length; substr still
    // accepts that position and yields an empty string.
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    return ::testing::AssertionFailure()
           << "lengths " << got.size() << " and " << want.size() << ", first difference at "
           << at << " (got " << ::testing::PrintToString(got.substr(at, 16)) << ", want "
           << ::testing::PrintToString(want.substr(at, 16)) << ")";
}

std::vector<size_t> chain_offs(const qvbuffer *buf)
{
    std::vector<size_t> v;
    for (const qvbuffer_chain *c = buf->first; c; c = c->next)
        v.push_back(c->off);
    return v;
}

void add(qvbuffer *buf, const std::string &s)
{
    ASSERT_EQ(qvbuffer_add(buf, s.data(), s.size()), 0);
}

// An empty piece becomes a chain with off 0, which lets tests place empty chains anywhere in the
// list.
Buffer buffer_of_chains(const std::vector<std::string> &pieces)
{
    Buffer buf = new_buffer();
    for (const std::string &p : pieces) {
        qvbuffer_chain *c = qvbuffer_chain_alloc(p.size());
        if (!p.empty())
            memcpy(c->buffer, p.data(), p.size());
        // The length is set before the insert, so that the chain joins the buffer already holding
        // its data.
        c->off = p.size();
        qvbuffer_chain_insert(buf.get(), c);
    }
    return buf;
}

TempFile::TempFile(size_t size)
{
    data_.resize(size);
    // i * 13 alone would alternate between 'a' and 'n'; i / 97 moves the pair on, so that from i =
    // 97 it is 'o' and 'b'.
    for (size_t i = 0; i < size; ++i)
        data_[i] = static_cast<char>('a' + (i * 13 + i / 97) % 26);
    char path[] = "/tmp/corvane-seg-XXXXXX";
    // mkstemp writes the final name into path, which must therefore be a writable array. Once
    // unlinked, the file lasts only as long as a descriptor to it is open.
    fd_ = mkstemp(path);
    unlink(path);
    EXPECT_EQ(write(fd_, data_.data(), size), static_cast<ssize_t>(size));
}

TempFile::~TempFile()
{
    // After release() fd_ is -1 and the new owner does the closing.
    if (fd_ >= 0)
        close(fd_);
}

}  // namespace qvtest
