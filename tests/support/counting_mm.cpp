/*
 * Replaces the library's allocator with wrappers that record each block in one process-wide table
 * and can refuse a chosen request. The hooks carry no context argument, so every CountingMemory
 * object reads and resets the same State under its mutex, and only one should be in use at a time.
 * fail_at arms a failure, the hooks consult it before calling the platform, and sweep repeats an
 * operation with the failure moved one allocation further each time.
 */
#include "counting_mm.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "corvane/event.h"

namespace qvtest {
namespace {

// Blocks are tracked by address so that realloc and free keep the live
// count exact; a header in front of each block would hide overruns from
// the sanitizers.
struct State {
    std::mutex mu;
    std::unordered_map<void *, size_t> live;
    size_t count = 0;
    size_t fail_n = 0;
    bool sticky = false;
    bool injected = false;
    size_t last = 0;
    size_t largest = 0;
    size_t foreign = 0;
};

State &state()
{
    static State s;
    return s;
}

bool should_fail(State &s)
{
    // A failed allocation is not counted, so without this the next one
    // would carry the same number and fail as well.
    size_t n = s.count + 1;
    if (s.fail_n != 0 && (n == s.fail_n || (s.sticky && n > s.fail_n))) {
        s.injected = true;
        if (!s.sticky)
            s.fail_n = 0;
        return true;
    }
    return false;
}

void *counting_malloc(size_t sz)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.mu);
    // Sizes are recorded before the failure check, so refused requests show up in them too.
    s.last = sz;
    if (sz > s.largest)
        s.largest = sz;
    if (should_fail(s))
        return nullptr;
    void *p = malloc(sz);
    if (p) {
        ++s.count;
        s.live[p] = sz;
    }
    return p;
}

// Counts a pointer the hooks did not hand out; the caller holds s.mu.
void note_if_foreign(State &s, void *p)
{
    if (p && s.live.find(p) == s.live.end())
        ++s.foreign;
}

void *counting_realloc(void *old, size_t sz)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.mu);
    note_if_foreign(s, old);
    if (sz > s.largest)
        s.largest = sz;
    if (should_fail(s))
        return nullptr;
    void *p = realloc(old, sz);
    // A null result for size 0 is not a failure, so the old block is dropped from the table. On a
    // real failure the old block is still valid and keeps its entry.
    if (p || sz == 0) {
        ++s.count;
        // Erase before inserting: realloc may return the same address, and the reverse order would
        // lose the new entry.
        if (old)
            s.live.erase(old);
        if (p)
            s.live[p] = sz;
    }
    return p;
}

void counting_free(void *p)
{
    if (!p)
        return;
    State &s = state();
    {
        std::lock_guard<std::mutex> g(s.mu);
        note_if_foreign(s, p);
        // The entry goes before the memory does, since another thread could be handed this address
        // as soon as it is freed.
        s.live.erase(p);
    }
    free(p);
}

}  // namespace

CountingMemory::CountingMemory()
{
    State &s = state();
    {
        std::lock_guard<std::mutex> g(s.mu);
        // Blocks handed out before this reset count as foreign if they are released through the
        // hooks later.
        s.live.clear();
        s.count = s.fail_n = s.last = s.largest = s.foreign = 0;
        s.sticky = s.injected = false;
    }
    event_set_memory_hooks(counting_malloc, counting_realloc, counting_free);
}

CountingMemory::~CountingMemory()
{
    event_set_memory_hooks(nullptr, nullptr, nullptr);
}

void CountingMemory::fail_at(size_t n, bool sticky)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.mu);
    // The number is relative to now: after 5 allocations, fail_at(2) stores 7, so the sixth
    // succeeds and the seventh fails.
    s.fail_n = n == 0 ? 0 : s.count + n;
    s.sticky = sticky;
    s.injected = false;
}

size_t CountingMemory::allocations() const
{
    std::lock_guard<std::mutex> g(state().mu);
    return state().count;
}

size_t CountingMemory::live_blocks() const
{
    std::lock_guard<std::mutex> g(state().mu);
    return state().live.size();
}

size_t CountingMemory::last_size() const
{
    std::lock_guard<std::mutex> g(state().mu);
    return state().last;
}

size_t CountingMemory::largest_request() const
{
    std::lock_guard<std::mutex> g(state().mu);
    return state().largest;
}

size_t CountingMemory::foreign_pointers() const
{
    std::lock_guard<std::mutex> g(state().mu);
    return state().foreign;
}

bool CountingMemory::injected() const
{
    std::lock_guard<std::mutex> g(state().mu);
    return state().injected;
}

size_t CountingMemory::sweep(const std::function<void(CountingMemory &)> &op, bool sticky)
{
    size_t failed_runs = 0;
    for (size_t n = 1;; ++n) {
        // A new object per run restarts the count at zero. An operation with three allocations
        // fails at n = 1, 2 and 3, completes at n = 4, and the result is 3.
        CountingMemory mm;
        mm.fail_at(n, sticky);
        op(mm);
        if (!mm.injected())
            return failed_runs;
        ++failed_runs;
    }
}

}  // namespace qvtest
