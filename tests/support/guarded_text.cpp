/*
 * Maps two pages, makes the second inaccessible and copies the input so that it ends exactly where
 * the first one ends.
 */
#include "guarded_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qvtest {

GuardedBytes::GuardedBytes(std::string_view bytes) : size_(bytes.size())
{
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED || size_ > page_)
        abort();
    base_ = static_cast<unsigned char *>(map);
    mprotect(base_ + page_, page_, PROT_NONE);
    // With no bytes this is the guard page's own start, so even a one-byte read faults.
    data_ = base_ + page_ - size_;
    if (size_ > 0)
        memcpy(data_, bytes.data(), size_);
}

GuardedBytes::~GuardedBytes()
{
    munmap(base_, 2 * page_);
}

}  // namespace qvtest
