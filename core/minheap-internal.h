// A binary min-heap of records that remember their own index, so that any
// element can be removed in logarithmic time. The loop keeps its timers in
// one, ordered by deadline.
//
// Each slot holds a copy of its element's key beside the pointer: the
// sifts then compare within the array instead of loading every record they
// pass, which is most of the cost of a large heap. An element's key must
// not change while it is in the heap.
//
// Traits supplies
//   using Key = ...;
//   static Key key(const T *e);
//   static bool later(const Key &a, const Key &b);  // a strictly after b
//   static size_t &index(T *e);                     // the element's heap index
#ifndef CORVANE_CORE_MINHEAP_INTERNAL_H_
#define CORVANE_CORE_MINHEAP_INTERNAL_H_

#include <cstddef>
#include <cstdint>

#include "mm-internal.h"

namespace qv {

template <class T, class Traits>
struct MinHeap {
    static constexpr size_t kNotInHeap = SIZE_MAX;

    struct Slot {
        typename Traits::Key key;
        T *e;
    };

    Slot *p;   // the elements, p[0] the earliest
    size_t n;  // number of elements
    size_t a;  // capacity of p

    void init()
    {
        p = nullptr;
        n = 0;
        a = 0;
    }
    void release()
    {
        event_mm_free_(p);
        init();
    }
    static void elem_reset(T *e) { Traits::index(e) = kNotInHeap; }
    bool empty() const { return n == 0; }
    size_t count() const { return n; }
    T *at(size_t i) const { return p[i].e; }
    T *peek() const { return n ? p[0].e : nullptr; }
    // The first element's key; the heap must not be empty.
    const typename Traits::Key &top_key() const { return p[0].key; }
    static bool is_top(T *e) { return Traits::index(e) == 0; }

    // Room for want elements; the array only grows. 0, or -1 with the heap
    // unchanged.
    int reserve(size_t want)
    {
        if (a >= want)
            return 0;
        size_t grown = a ? a * 2 : 8;
        if (grown < want)
            grown = want;
        if (grown > SIZE_MAX / sizeof(Slot))
            return -1;
        auto *np = static_cast<Slot *>(event_mm_realloc_(p, grown * sizeof(Slot)));
        if (!np)
            return -1;
        p = np;
        a = grown;
        return 0;
    }

    int insert(T *e)
    {
        if (reserve(n + 1))
            return -1;
        sift_up(n++, {Traits::key(e), e});
        return 0;
    }

    // Fills the removed element's place with the last one, moved whichever
    // way restores the order. -1 for an element not in the heap.
    int remove(T *e)
    {
        size_t idx = Traits::index(e);
        if (idx == kNotInHeap)
            return -1;
        Slot last = p[--n];
        if (idx > 0 && Traits::later(p[(idx - 1) / 2].key, last.key))
            sift_up_always(idx, last);
        else
            sift_down(idx, last);
        Traits::index(e) = kNotInHeap;
        return 0;
    }

    // The movers below work on local copies of p and n: each move writes an
    // element's index through a pointer the compiler cannot tell apart from
    // the heap's own fields, which it would otherwise load again.

    // Moves s up from hole while its parent is later; equal keys stay put.
    void sift_up(size_t hole, const Slot &s)
    {
        Slot *const a = p;
        while (hole && Traits::later(a[(hole - 1) / 2].key, s.key))
            hole = move_parent_down(a, hole);
        place(a, hole, s);
    }

    // The same, with the first move made without comparing.
    void sift_up_always(size_t hole, const Slot &s)
    {
        Slot *const a = p;
        do
            hole = move_parent_down(a, hole);
        while (hole && Traits::later(a[(hole - 1) / 2].key, s.key));
        place(a, hole, s);
    }

    // Moves s down from hole below every child that is earlier; on equal
    // children the right one is taken.
    void sift_down(size_t hole, const Slot &s)
    {
        Slot *const a = p;
        const size_t count = n;
        size_t child = 2 * (hole + 1);
        while (child <= count) {
            // The four children of the next level lie side by side: ask for
            // them while this level is compared.
            if (2 * child + 2 < count) {
                __builtin_prefetch(&a[2 * child - 1]);
                __builtin_prefetch(&a[2 * child + 2]);
            }
            if (child == count || Traits::later(a[child].key, a[child - 1].key))
                --child;
            if (!Traits::later(s.key, a[child].key))
                break;
            place(a, hole, a[child]);
            hole = child;
            child = 2 * (hole + 1);
        }
        place(a, hole, s);
    }

private:
    static void place(Slot *a, size_t hole, const Slot &s)
    {
        a[hole] = s;
        Traits::index(s.e) = hole;
    }
    static size_t move_parent_down(Slot *a, size_t hole)
    {
        size_t parent = (hole - 1) / 2;
        place(a, hole, a[parent]);
        return parent;
    }
};

}  // namespace qv

#endif
