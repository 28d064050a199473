// The timer heap against a sorted list, with the heap invariant checked
// after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "minheap-internal.h"
#include "support/counting_mm.h"

namespace {

// The heap writes each item's slot into idx, so a removal can find the item without a search.
struct Item {
    int key;
    size_t idx;
};

// Tells the heap how to read and compare keys. Since later is a strict "greater than", the
// smallest key rises to the top and equal keys need no swap; index returns a reference because the
// heap updates it on every move.
struct ItemOrder {
    using Key = int;
    static int key(const Item *e) { return e->key; }
    static bool later(int a, int b) { return a > b; }
    static size_t &index(Item *e) { return e->idx; }
};

using Heap = qv::MinHeap<Item, ItemOrder>;

// Checks the slot numbers, the stored keys and the heap order. Slot 4, for example, has its parent
// in slot (4 - 1) / 2 = 1. A failed ASSERT leaves only this helper, so the caller has to ask
// whether it failed.
void expect_heap_ok(const Heap &h)
{
    for (size_t u = 0; u < h.n; ++u) {
        ASSERT_EQ(h.at(u)->idx, u);
        ASSERT_EQ(h.p[u].key, h.at(u)->key);
        if (u > 0) {
            ASSERT_LE(h.at((u - 1) / 2)->key, h.at(u)->key) << "at " << u;
        }
    }
}

std::vector<int> sorted_keys(std::vector<Item *> items)
{
    std::vector<int> keys;
    for (Item *i : items)
        keys.push_back(i->key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace

TEST(MinHeap, MatchesASortedListThroughRandomInsertsAndRemovals)
{
    // The fixed seed repeats the same steps in every run, so a reported step number can be
    // reproduced.
    std::mt19937 rng(7u);
    // The heap and both lists hold pointers into this vector, so it must not be resized.
    std::vector<Item> storage(500);
    std::vector<Item *> in_heap, outside;
    for (Item &i : storage) {
        i.key = static_cast<int>(rng() % 100);  // many equal keys
        Heap::elem_reset(&i);
        outside.push_back(&i);
    }
    Heap h;
    h.init();
    for (int step = 0; step < 5000; ++step) {
        // Inserts about two times in three while both lists have items, so the heap tends to fill
        // up. An empty list forces the other choice.
        const bool insert = !outside.empty() && (in_heap.empty() || rng() % 3 != 0);
        if (insert) {
            size_t k = rng() % outside.size();
            Item *e = outside[k];
            outside.erase(outside.begin() + static_cast<long>(k));
            ASSERT_EQ(h.insert(e), 0);
            in_heap.push_back(e);
        } else if (rng() % 2) {
            // Remove anywhere, the way a deleted timer leaves.
            size_t k = rng() % in_heap.size();
            Item *e = in_heap[k];
            in_heap.erase(in_heap.begin() + static_cast<long>(k));
            ASSERT_EQ(h.remove(e), 0);
            EXPECT_EQ(e->idx, Heap::kNotInHeap);
            outside.push_back(e);
        } else {
            // Take the earliest, the way the expiry does.
            Item *top = h.peek();
            ASSERT_NE(top, nullptr);
            EXPECT_TRUE(Heap::is_top(top));
            // Compares keys and not items, because any of several items with the smallest key may
            // be on top.
            EXPECT_EQ(top->key, sorted_keys(in_heap).front());
            ASSERT_EQ(h.remove(top), 0);
            in_heap.erase(std::find(in_heap.begin(), in_heap.end(), top));
            outside.push_back(top);
        }
        ASSERT_EQ(h.count(), in_heap.size());
        expect_heap_ok(h);
        // Ends the run at the first broken step, before later ones work on a damaged heap.
        if (HasFatalFailure())
            FAIL() << "at step " << step;
    }
    std::vector<int> drained;
    while (Item *top = h.peek()) {
        drained.push_back(top->key);
        h.remove(top);
        expect_heap_ok(h);
    }
    // The drain leaves in_heap untouched, so it still lists what the heap held before.
    EXPECT_EQ(drained, sorted_keys(in_heap));
    EXPECT_TRUE(h.empty());
    h.release();
}

TEST(MinHeap, CapacityDoublesFromEight)
{
    std::vector<Item> items(17);
    Heap h;
    h.init();
    std::vector<size_t> capacities;
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].key = static_cast<int>(i);
        h.insert(&items[i]);
        // These are the 1st, 9th and 17th inserts, the ones that find the array missing or full.
        if (i == 0 || i == 8 || i == 16)
            capacities.push_back(h.a);
    }
    EXPECT_EQ(capacities, (std::vector<size_t>{8, 16, 32}));
    h.release();
}

TEST(MinHeap, FailedGrowthLeavesTheHeapAsItWas)
{
    qvtest::CountingMemory mm;
    std::vector<Item> items(9);
    Heap h;
    h.init();
    for (int i = 0; i < 8; ++i) {
        // Keys run from 8 down to 1, so each new item has to climb to the top, and the eight of
        // them fill the first array exactly.
        items[i].key = 8 - i;
        ASSERT_EQ(h.insert(&items[i]), 0);
    }
    // The ninth insert needs a larger array, and this makes that allocation fail.
    mm.fail_at(1);
    items[8].key = 0;
    Heap::elem_reset(&items[8]);
    EXPECT_EQ(h.insert(&items[8]), -1);
    EXPECT_EQ(h.count(), 8u);
    EXPECT_EQ(h.a, 8u);
    EXPECT_EQ(items[8].idx, Heap::kNotInHeap);
    // Still the old minimum: the item with key 0 did not get in.
    EXPECT_EQ(h.peek()->key, 1);
    expect_heap_ok(h);
    EXPECT_EQ(h.remove(&items[8]), -1);  // not in the heap
    h.release();
}
