// The replaceable memory hooks.
#include "mm-internal.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "corvane/event.h"

// Allocation calls go to three replaceable function pointers, and a null pointer selects the C
// library's function instead. Each wrapper tests its pointer at call time, so a block must be
// freed under the same allocator that made it. Hooks therefore belong in place before the first
// allocation.
void *(*mm_malloc_fn_)(size_t sz) = nullptr;
void *(*mm_realloc_fn_)(void *p, size_t sz) = nullptr;
void (*mm_free_fn_)(void *p) = nullptr;

void *event_mm_malloc_(size_t sz)
{
    if (sz == 0)
        return nullptr;
    if (!mm_malloc_fn_)
        return malloc(sz);
    // Like the platform's allocator, so callers can tell a failed
    // allocation by errno whatever hook is installed.
    void *p = mm_malloc_fn_(sz);
    if (!p)
        errno = ENOMEM;
    return p;
}

void *event_mm_calloc_(size_t count, size_t size)
{
    // Returns null with errno untouched, and keeps the division below from dividing by zero.
    if (count == 0 || size == 0)
        return nullptr;
    if (!mm_malloc_fn_)
        return calloc(count, size);
    // With a 64-bit size_t, count 2^60 and size 16 would wrap to 0; the limit here is 2^60 - 1, so
    // it is refused.
    if (count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t sz = count * size;
    void *p = mm_malloc_fn_(sz);
    if (!p) {
        errno = ENOMEM;
        return nullptr;
    }
    return memset(p, 0, sz);
}

char *event_mm_strdup_(const char *s)
{
    if (!s) {
        errno = EINVAL;
        return nullptr;
    }
    if (!mm_malloc_fn_)
        return strdup(s);
    size_t len = strlen(s);
    if (len == SIZE_MAX) {
        errno = ENOMEM;
        return nullptr;
    }
    auto *p = static_cast<char *>(mm_malloc_fn_(len + 1));
    if (!p) {
        errno = ENOMEM;
        return nullptr;
    }
    return static_cast<char *>(memcpy(p, s, len + 1));
}

void *event_mm_realloc_(void *p, size_t sz)
{
    // Unlike the allocators above, this passes a zero size through and leaves errno to the hook.
    return mm_realloc_fn_ ? mm_realloc_fn_(p, sz) : realloc(p, sz);
}

void event_mm_free_(void *p)
{
    if (mm_free_fn_)
        mm_free_fn_(p);
    else
        free(p);
}

extern "C" void event_set_memory_hooks(void *(*malloc_fn)(size_t sz),
                                       void *(*realloc_fn)(void *ptr, size_t sz),
                                       void (*free_fn)(void *ptr))
{
    mm_malloc_fn_ = malloc_fn;
    mm_realloc_fn_ = realloc_fn;
    mm_free_fn_ = free_fn;
}
