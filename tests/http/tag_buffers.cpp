/*
 * Builds test inputs in memory where a stray read faults, and turns bytes into hex and back. A
 * test usually takes bytes from from_hex, goes through the layouts of every_cut and builds a
 * ChainedInput for each, then compares what is left using contents. The mapped regions offer huge
 * sizes at little cost in memory. A failed setup aborts, so callers needn't check for one.
 */
#include "tag_buffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvtest::tag {

Buffer new_buffer()
{
    Buffer buf(qvbuffer_new());
    if (!buf)
        abort();
    return buf;
}

std::string from_hex(std::string_view hex)
{
    std::string out;
    std::string digits;
    for (char c : hex) {
        if (c == ' ')
            continue;
        digits += c;
        if (digits.size() == 2) {
            out += static_cast<char>(std::stoi(digits, nullptr, 16));
            digits.clear();
        }
    }
    // An odd number of digits is a typing error in the test.
    if (!digits.empty())
        abort();
    return out;
}

std::string to_hex(std::string_view bytes)
{
    std::string out;
    // Room for a blank, two digits and the ending NUL.
    char two[4];
    // Unsigned, as a negative char would be widened and print as FFFFFFEE instead of EE.
    for (unsigned char c : bytes) {
        snprintf(two, sizeof(two), out.empty() ? "%02X" : " %02X", c);
        out += two;
    }
    return out;
}

std::string contents(qvbuffer *buf)
{
    std::string out(qvbuffer_get_length(buf), '\0');
    if (qvbuffer_copyout(buf, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
        abort();
    return out;
}

ChainedInput::ChainedInput(std::string_view bytes, const std::vector<size_t> &cuts)
    : buf_(new_buffer())
{
    size_t from = 0;
    // Cuts must ascend. One at or before the last is skipped, so no chain is empty: 5 bytes cut at
    // 2 give pieces of 2 and 3.
    auto add_piece = [&](size_t to) {
        if (to <= from)
            return;
        pieces_.push_back(std::make_unique<GuardedBytes>(bytes.substr(from, to - from)));
        const GuardedBytes &piece = *pieces_.back();
        // The buffer only refers to the bytes; without a cleanup callback, they remain the piece's
        // to free.
        if (qvbuffer_add_reference(buf_.get(), piece.data(), piece.size(), nullptr, nullptr) != 0)
            abort();
        from = to;
    };
    for (size_t cut : cuts)
        add_piece(cut);
    add_piece(bytes.size());
}

// For n = 3 this gives {}, {1}, {2} and {1, 2}. The finest cut comes last, which callers rely on.
std::vector<std::vector<size_t>> every_cut(size_t n)
{
    std::vector<std::vector<size_t>> ways{{}};
    std::vector<size_t> all;
    for (size_t i = 1; i < n; ++i) {
        ways.push_back({i});
        all.push_back(i);
    }
    // With a single offset, cutting everywhere would repeat the case already added.
    if (all.size() > 1)
        ways.push_back(all);
    return ways;
}

Unreadable::Unreadable(size_t len) : len_(len)
{
    base_ = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base_ == MAP_FAILED)
        abort();
}

Unreadable::~Unreadable()
{
    munmap(base_, len_);
}

HugeText::HugeText(size_t min_len)
{
    const size_t chunk = size_t{16} << 20;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up: 4 GiB + 1 byte takes 257 copies of 16 MiB.
    size_t copies = (min_len + chunk - 1) / chunk;
    len_ = copies * chunk;
    mapped_ = len_ + page;
    // Reserves the whole range first, so that the MAP_FIXED calls below replace only pages of this
    // mapping.
    base_ = mmap(nullptr, mapped_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    int fd = memfd_create("huge-text", 0);
    if (base_ == MAP_FAILED || fd < 0 || ftruncate(fd, static_cast<off_t>(chunk)) != 0)
        abort();
    void *fill = mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fill == MAP_FAILED)
        abort();
    memset(fill, 'a', chunk);
    munmap(fill, chunk);
    char *at = static_cast<char *>(base_);
    for (size_t i = 0; i < copies; ++i, at += chunk) {
        if (mmap(at, chunk, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED)
            abort();
    }
    // The mappings keep the file alive without its descriptor.
    close(fd);
    // at is now just past the last copy, and the zeros there end the string.
    if (mmap(at, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
        abort();
}

HugeText::~HugeText()
{
    munmap(base_, mapped_);
}

}  // namespace qvtest::tag
