// The memory hooks: what reaches the installed allocator, and what does not.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "corvane/event.h"
#include "mm-internal.h"
#include "support/counting_mm.h"

using qvtest::CountingMemory;

namespace {

// A hook has no user argument, so the count is a global; a test that checks it has to reset it
// first.
int dirty_calls;

// Hands out blocks full of garbage, to prove calloc clears them itself.
void *dirty_malloc(size_t sz)
{
    ++dirty_calls;
    void *p = malloc(sz);
    if (p)
        memset(p, 0xa5, sz);
    return p;
}

// Puts the default allocator back on every way out of a test, including the early return of a
// failed ASSERT.
struct HookReset {
    ~HookReset() { event_set_memory_hooks(nullptr, nullptr, nullptr); }
};

}  // namespace

TEST(MemoryHooks, ZeroSizesYieldNullWithoutCallingHooks)
{
    CountingMemory mm;
    // Cleared first so that the check below can tell a null for size zero, which is no error, from
    // a failed allocation.
    errno = 0;
    EXPECT_EQ(event_mm_malloc_(0), nullptr);
    EXPECT_EQ(event_mm_calloc_(0, 8), nullptr);
    EXPECT_EQ(event_mm_calloc_(8, 0), nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(mm.allocations(), 0u);
}

TEST(MemoryHooks, CallocOverflowFailsWithEnomemBeforeTheHook)
{
    HookReset reset;
    dirty_calls = 0;
    event_set_memory_hooks(dirty_malloc, nullptr, nullptr);
    errno = 0;
    // Three times SIZE_MAX / 2 does not fit in size_t. A wrapped product would ask the hook for
    // fewer bytes than the caller expects.
    EXPECT_EQ(event_mm_calloc_(SIZE_MAX / 2, 3), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(dirty_calls, 0);
}

TEST(MemoryHooks, CallocClearsWhatTheHookReturns)
{
    HookReset reset;
    event_set_memory_hooks(dirty_malloc, nullptr, nullptr);
    // 16 elements of 4 bytes make the 64 bytes checked below, each of which the hook had filled
    // with 0xa5.
    auto *p = static_cast<unsigned char *>(event_mm_calloc_(16, 4));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(p[i], 0) << i;
    event_set_memory_hooks(nullptr, nullptr, nullptr);
    // The block came from plain malloc inside the hook, so plain free releases it.
    free(p);
}

TEST(MemoryHooks, StrdupOfNullIsEinval)
{
    errno = 0;
    EXPECT_EQ(event_mm_strdup_(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(MemoryHooks, StrdupCopiesThroughTheHookAndFailsWithEnomem)
{
    CountingMemory mm;
    char *s = event_mm_strdup_("corvane");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "corvane");
    // Seven characters and the terminating zero.
    EXPECT_EQ(mm.last_size(), 8u);
    event_mm_free_(s);
    EXPECT_EQ(mm.live_blocks(), 0u);

    // Makes the next allocation fail.
    mm.fail_at(1);
    errno = 0;
    EXPECT_EQ(event_mm_strdup_("x"), nullptr);
    EXPECT_EQ(errno, ENOMEM);
}

TEST(MemoryHooks, ReallocAndFreeGoThroughTheHooks)
{
    CountingMemory mm;
    void *p = event_mm_malloc_(10);
    p = event_mm_realloc_(p, 100);
    ASSERT_NE(p, nullptr);
    // The first allocation and the realloc count as one each, but only one block is alive
    // afterwards.
    EXPECT_EQ(mm.allocations(), 2u);
    EXPECT_EQ(mm.live_blocks(), 1u);
    event_mm_free_(p);
    // Freeing null must not change the number of live blocks.
    event_mm_free_(nullptr);
    EXPECT_EQ(mm.live_blocks(), 0u);
}
