// Every block the library allocates goes through these hooks.
#ifndef CORVANE_CORE_MM_INTERNAL_H_
#define CORVANE_CORE_MM_INTERNAL_H_

#include <cstddef>

extern void *(*mm_malloc_fn_)(size_t sz);
extern void *(*mm_realloc_fn_)(void *p, size_t sz);
extern void (*mm_free_fn_)(void *p);

void *event_mm_malloc_(size_t sz);
void *event_mm_calloc_(size_t count, size_t size);
char *event_mm_strdup_(const char *s);
void *event_mm_realloc_(void *p, size_t sz);
void event_mm_free_(void *p);

// A zero-filled record of T from the hooks; T must be a plain record.
template <class T>
T *mm_calloc_record()
{
    return static_cast<T *>(event_mm_calloc_(1, sizeof(T)));
}

// A zero-filled array of n T from the hooks, with the size overflow checked.
template <class T>
T *mm_calloc_array(size_t n)
{
    return static_cast<T *>(event_mm_calloc_(n, sizeof(T)));
}

#endif
