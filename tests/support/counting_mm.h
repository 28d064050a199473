// Memory hooks that count the library's allocations and can fail the Nth
// one, so a test can sweep every allocation of an operation in turn.
#ifndef CORVANE_TESTS_COUNTING_MM_H_
#define CORVANE_TESTS_COUNTING_MM_H_

#include <cstddef>
#include <functional>

namespace qvtest {

class CountingMemory {
public:
    CountingMemory();  // installs the hooks
    ~CountingMemory(); // restores the platform allocator
    CountingMemory(const CountingMemory &) = delete;
    CountingMemory &operator=(const CountingMemory &) = delete;

    // Fails allocation number n (1-based, malloc and realloc counted
    // together) and every one after it when sticky; 0 fails nothing.
    void fail_at(size_t n, bool sticky = false);

    size_t allocations() const;   // successful mallocs and reallocs
    size_t live_blocks() const;   // allocated and not yet freed
    size_t last_size() const;     // size asked by the latest malloc
    size_t largest_request() const;
    // Pointers freed or reallocated that these hooks never handed out
    // (NULL excluded); they are still passed on to the platform.
    size_t foreign_pointers() const;

    // Runs op with allocation 1, 2, ... failing (sticky: with every
    // allocation from there on failing) until a run completes with no
    // failure injected; returns how many runs failed. op can ask
    // injected() whether its run hit the failure.
    static size_t sweep(const std::function<void(CountingMemory &)> &op, bool sticky = false);
    bool injected() const;
};

}  // namespace qvtest

#endif
