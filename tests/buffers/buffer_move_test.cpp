// Moving whole buffers and prefixes between buffers by relinking chains.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "buffer_test_util.h"
#include "support/counting_mm.h"

using qvtest::Buffer;
using qvtest::buffer_of_chains;
using qvtest::chains_ok;
using qvtest::contents;
using qvtest::new_buffer;

// Moves data between buffers by append, prepend and prefix removal, then checks both sides:
// contents, chain structure, and often the very chain pointers. The tests take raw chain addresses
// before a call and compare them after it, which tells relinking from copying. Where allocations
// are counted or made to fail, the counting object is created after the buffers, so that building
// them doesn't disturb the count. The last tests pin a chain and check that it stays where it is
// until it is unpinned, which has to happen before the pointer is given up.
TEST(BufferAddBuffer, MovesChainsWithoutAllocating)
{
    Buffer src = buffer_of_chains({std::string(100000, 'a'), "b", std::string(3000, 'c')});
    Buffer dst = buffer_of_chains({"head:"});
    qvbuffer_chain *moved = src->first;
    qvtest::CountingMemory mm;
    ASSERT_EQ(qvbuffer_add_buffer(dst.get(), src.get()), 0);
    EXPECT_EQ(mm.allocations(), 0u);
    // The chain after "head:" is the same object that led the source, so it was linked over and
    // not rebuilt.
    EXPECT_EQ(dst->first->next, moved);
    EXPECT_EQ(contents(dst.get()), "head:" + std::string(100000, 'a') + "b" + std::string(3000, 'c'));
    EXPECT_EQ(src->first, nullptr);
    EXPECT_TRUE(chains_ok(dst.get()));
    EXPECT_TRUE(chains_ok(src.get()));
}

TEST(BufferAddBuffer, IntoAnEmptyBufferFreesItsReservedChain)
{
    Buffer src = buffer_of_chains({"abc"});
    Buffer dst = new_buffer();
    // The room leaves dst with a chain but no data. After the append, first and last must both be
    // the moved chain, so the reserved one can't linger in the list.
    ASSERT_EQ(qvbuffer_expand(dst.get(), 500), 0);
    qvbuffer_chain *moved = src->first;
    ASSERT_EQ(qvbuffer_add_buffer(dst.get(), src.get()), 0);
    EXPECT_EQ(dst->first, moved);
    EXPECT_EQ(dst->last, moved);
    EXPECT_EQ(src->first, nullptr);
    EXPECT_EQ(src->last, nullptr);
    EXPECT_TRUE(chains_ok(dst.get()));
    EXPECT_TRUE(chains_ok(src.get()));
}

// A source may end in an empty reserved chain. It moves along with the data, and dst must still
// know which chain holds the last data.
TEST(BufferAddBuffer, KeepsTheSourcesReservedRoomWithTheChains)
{
    Buffer src = new_buffer();
    qvtest::add(src.get(), "abc");
    qvbuffer_extent v[2];
    // The result of 2 means the free tail behind "abc" plus a second chain that is still empty.
    ASSERT_EQ(qvbuffer_reserve_space(src.get(), 5000, v, 2), 2);
    Buffer dst = buffer_of_chains({"x"});
    ASSERT_EQ(qvbuffer_add_buffer(dst.get(), src.get()), 0);
    EXPECT_TRUE(chains_ok(dst.get()));
    // The new byte has to land directly behind "abc", ahead of any room that stays unused, or the
    // contents would be out of order.
    qvtest::add(dst.get(), "y");
    EXPECT_EQ(contents(dst.get()), "xabcy");
    EXPECT_TRUE(chains_ok(dst.get()));
}

TEST(BufferAddBuffer, RefusesFrozenEndsAndIgnoresItselfAndEmptiness)
{
    Buffer a = buffer_of_chains({"aa"});
    Buffer b = buffer_of_chains({"bb"});
    // Appending a buffer to itself succeeds as a no-op and doesn't double or lose the data.
    EXPECT_EQ(qvbuffer_add_buffer(a.get(), a.get()), 0);
    EXPECT_EQ(contents(a.get()), "aa");
    // The argument 1 freezes the front. All three calls below take data off the front of b, so
    // each is refused.
    ASSERT_EQ(qvbuffer_freeze(b.get(), 1), 0);
    EXPECT_EQ(qvbuffer_add_buffer(a.get(), b.get()), -1);
    EXPECT_EQ(qvbuffer_prepend_buffer(a.get(), b.get()), -1);
    EXPECT_EQ(qvbuffer_remove_buffer(b.get(), a.get(), 1), -1);
    ASSERT_EQ(qvbuffer_unfreeze(b.get(), 1), 0);
    // The argument 0 freezes the end. Both append and remove_buffer add at the end of a and fail,
    // while a prepend doesn't touch that end.
    ASSERT_EQ(qvbuffer_freeze(a.get(), 0), 0);
    EXPECT_EQ(qvbuffer_add_buffer(a.get(), b.get()), -1);
    EXPECT_EQ(qvbuffer_remove_buffer(b.get(), a.get(), 1), -1);
    EXPECT_EQ(qvbuffer_prepend_buffer(a.get(), b.get()), 0);  // the front is open
    EXPECT_EQ(contents(a.get()), "bbaa");
    Buffer empty = new_buffer();
    EXPECT_EQ(qvbuffer_add_buffer(empty.get(), empty.get()), 0);
    // An empty source counts as success, with nothing to move.
    EXPECT_EQ(qvbuffer_add_buffer(b.get(), empty.get()), 0);
}

TEST(BufferPrependBuffer, MovedChainComesFirstAndLastWithDataFollows)
{
    Buffer src = buffer_of_chains({"front"});
    Buffer dst = buffer_of_chains({"back"});
    qvbuffer_chain *moved = src->first;
    qvbuffer_chain *old = dst->first;
    ASSERT_EQ(qvbuffer_prepend_buffer(dst.get(), src.get()), 0);
    EXPECT_EQ(dst->first, moved);
    // last_with_datap holds the address of the link that leads to the last chain with data. With
    // one chain in front, that link is now the next field of the moved chain and no longer the
    // head of the list.
    EXPECT_EQ(dst->last_with_datap, &moved->next);
    EXPECT_EQ(*dst->last_with_datap, old);
    EXPECT_EQ(contents(dst.get()), "frontback");
    EXPECT_TRUE(chains_ok(dst.get()));
    EXPECT_TRUE(chains_ok(src.get()));
}

TEST(BufferPrependBuffer, IntoAnEmptyBufferTakesTheList)
{
    Buffer src = buffer_of_chains({"a", "b"});
    Buffer dst = new_buffer();
    // A zero-byte append goes first, so the prepend has to treat dst as empty whatever that append
    // left in it.
    qvtest::add(dst.get(), "");
    ASSERT_EQ(qvbuffer_prepend_buffer(dst.get(), src.get()), 0);
    EXPECT_EQ(contents(dst.get()), "ab");
    EXPECT_TRUE(chains_ok(dst.get()));
}

TEST(BufferRemoveBuffer, MovesWholeChainsAndCopiesTheSplitOne)
{
    Buffer src = buffer_of_chains({"aaaaa", "bbbbb", "ccccc"});
    Buffer dst = new_buffer();
    qvbuffer_chain *first = src->first;
    // 7 is 5 + 2: the first chain is relinked whole, and "bb" is copied out of the second, which
    // stays in the source with 3 bytes.
    EXPECT_EQ(qvbuffer_remove_buffer(src.get(), dst.get(), 7), 7);
    EXPECT_EQ(dst->first, first);
    EXPECT_EQ(contents(dst.get()), "aaaaabb");
    EXPECT_EQ(contents(src.get()), "bbbccccc");
    // Only the split chain shrinks; the third keeps its 5 bytes.
    EXPECT_EQ(qvtest::chain_offs(src.get()), (std::vector<size_t>{3, 5}));
    EXPECT_TRUE(chains_ok(src.get()));
    EXPECT_TRUE(chains_ok(dst.get()));
}

TEST(BufferRemoveBuffer, Table)
{
    // The chains end at 5, 10 and 15, so the sizes cover nothing, a cut inside the first and last
    // chains, exact boundaries, and a request of 99 that is cut down to the 15 bytes present.
    struct Case {
        size_t n;
        int result;
        std::string moved, left;
    } cases[] = {
        {0, 0, "", "aaaaabbbbbccccc"},     {1, 1, "a", "aaaabbbbbccccc"},
        {5, 5, "aaaaa", "bbbbbccccc"},     {10, 10, "aaaaabbbbb", "ccccc"},
        {14, 14, "aaaaabbbbbcccc", "c"},   {15, 15, "aaaaabbbbbccccc", ""},
        {99, 15, "aaaaabbbbbccccc", ""},
    };
    for (const Case &c : cases) {
        Buffer src = buffer_of_chains({"aaaaa", "bbbbb", "ccccc"});
        // The destination starts with "d", so the moved bytes must go behind existing data.
        Buffer dst = buffer_of_chains({"d"});
        EXPECT_EQ(qvbuffer_remove_buffer(src.get(), dst.get(), c.n), c.result) << c.n;
        EXPECT_EQ(contents(dst.get()), "d" + c.moved) << c.n;
        EXPECT_EQ(contents(src.get()), c.left) << c.n;
        EXPECT_TRUE(chains_ok(src.get())) << c.n;
        EXPECT_TRUE(chains_ok(dst.get())) << c.n;
    }
}

TEST(BufferRemoveBuffer, NeverMovesMoreThanItsResultCanCount)
{
    // Two chains of INT_MAX bytes each; their memory is never read.
    static const char byte = 'r';
    Buffer src = new_buffer();
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(qvbuffer_add_reference(src.get(), &byte, INT_MAX, nullptr, nullptr), 0);
    Buffer dst = new_buffer();
    // The result is an int, so the request is capped at INT_MAX. That is exactly the first chain,
    // which leaves the second one whole in the source.
    EXPECT_EQ(qvbuffer_remove_buffer(src.get(), dst.get(), SIZE_MAX), INT_MAX);
    EXPECT_EQ(qvbuffer_get_length(dst.get()), size_t{INT_MAX});
    EXPECT_EQ(qvbuffer_get_length(src.get()), size_t{INT_MAX});
    EXPECT_TRUE(chains_ok(src.get()));
    EXPECT_TRUE(chains_ok(dst.get()));
}

TEST(BufferRemoveBuffer, FailedCopyOfTheSplitChainLosesNothing)
{
    Buffer src = buffer_of_chains({"aaaaa", "bbbbb", "ccccc"});
    Buffer dst = buffer_of_chains({"d"});
    qvtest::CountingMemory mm;
    // The second argument keeps allocations failing after the first, which the later call for 2
    // bytes depends on.
    mm.fail_at(1, true);
    // The whole chain moves; the split copy needs a chain and fails.
    EXPECT_EQ(qvbuffer_remove_buffer(src.get(), dst.get(), 7), 5);
    EXPECT_EQ(contents(dst.get()), "daaaaa");
    EXPECT_EQ(contents(src.get()), "bbbbbccccc");
    // Here the split chain comes first, so nothing has moved when the copy fails. The result is
    // then -1, where the call before could still report its 5 moved bytes.
    EXPECT_EQ(qvbuffer_remove_buffer(src.get(), dst.get(), 2), -1);
    EXPECT_EQ(contents(src.get()), "bbbbbccccc");
    EXPECT_TRUE(chains_ok(src.get()));
    EXPECT_TRUE(chains_ok(dst.get()));
}

TEST(BufferAddBuffer, ReadPinnedLastChainStaysWithTheSource)
{
    // The pinned last chain is tried both holding the data itself and standing empty behind it.
    for (bool with_data : {true, false}) {
        Buffer src = new_buffer();
        qvtest::add(src.get(), "pinned data");
        qvbuffer_chain *pinned = src->last;
        if (!with_data) {
            // An empty pinned chain after the data.
            qvbuffer_chain *c = qvbuffer_chain_alloc_rounded(10);
            // The chain is linked in by hand, so next and last are set here. It holds no data, so
            // the record of the last chain with data stays as it was.
            c->next = nullptr;
            src->last->next = c;
            src->last = c;
            pinned = c;
        }
        qvbuffer_chain_pin_(pinned, QVBUFFER_MEM_PINNED_R);
        Buffer dst = buffer_of_chains({"dst:"});
        ASSERT_EQ(qvbuffer_add_buffer(dst.get(), src.get()), 0) << with_data;
        // The bytes arrive even when the pinned chain held them, though that chain itself may not
        // change buffers.
        EXPECT_EQ(contents(dst.get()), "dst:pinned data");
        EXPECT_EQ(src->first, pinned);
        EXPECT_EQ(src->last, pinned);
        EXPECT_EQ(pinned->off, 0u);
        EXPECT_EQ(qvbuffer_get_length(src.get()), 0u);
        // No chain of dst may be the pinned one, or two buffers would own it.
        for (qvbuffer_chain *c = dst->first; c; c = c->next)
            EXPECT_NE(c, pinned);
        EXPECT_TRUE(chains_ok(dst.get()));
        EXPECT_TRUE(chains_ok(src.get()));
        // Unpin while src still exists; a chain that is pinned when its buffer goes is only marked
        // for later freeing.
        qvbuffer_chain_unpin_(pinned, QVBUFFER_MEM_PINNED_R);
    }
}

TEST(BufferChain, PinnedChainIsFreedOnlyWhenUnpinned)
{
    Buffer buf = new_buffer();
    qvtest::add(buf.get(), "abc");
    qvbuffer_chain *c = buf->first;
    qvbuffer_chain_pin_(c, QVBUFFER_MEM_PINNED_R);
    ASSERT_EQ(qvbuffer_drain(buf.get(), 3), 0);
    EXPECT_EQ(buf->first, c);  // emptied in place
    EXPECT_EQ(c->off, 0u);
    EXPECT_TRUE(chains_ok(buf.get()));
    // The buffer goes while its chain is pinned. The chain must survive this, so c may still be
    // read below.
    buf.reset();
    EXPECT_TRUE(c->flags & QVBUFFER_FREE_WHEN_UNPINNED);
    qvbuffer_chain_unpin_(c, QVBUFFER_MEM_PINNED_R);  // frees it (ASan checks)
}

TEST(BufferChain, DrainingExactlyAPinnedFirstChainKeepsTheRest)
{
    Buffer buf = buffer_of_chains({"pinned", "rest"});
    qvbuffer_chain *c = buf->first;
    qvbuffer_chain_pin_(c, QVBUFFER_MEM_PINNED_R);
    // 6 bytes is exactly the length of "pinned", the boundary where the drain would otherwise drop
    // the first chain whole.
    ASSERT_EQ(qvbuffer_drain(buf.get(), 6), 0);
    EXPECT_EQ(buf->first, c);
    EXPECT_EQ(contents(buf.get()), "rest");
    EXPECT_TRUE(chains_ok(buf.get()));
    // The append must find "rest" as the last data even though an emptied chain still heads the
    // list.
    qvtest::add(buf.get(), "+");
    EXPECT_EQ(contents(buf.get()), "rest+");
    qvbuffer_chain_unpin_(c, QVBUFFER_MEM_PINNED_R);
}
