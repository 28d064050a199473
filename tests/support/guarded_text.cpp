#include "guarded_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qvtest {

GuardedText::GuardedText(const std::string &text)
{
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED || text.size() >= page_)
        abort();
    base_ = static_cast<char *>(map);
    mprotect(base_ + page_, page_, PROT_NONE);
    str_ = base_ + page_ - text.size() - 1;
    memcpy(str_, text.c_str(), text.size() + 1);
}

GuardedText::~GuardedText()
{
    munmap(base_, 2 * page_);
}

}  // namespace qvtest
