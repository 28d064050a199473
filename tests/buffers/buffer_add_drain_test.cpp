// Adding at either end, draining, copying out and pulling up: contents,
// chain layout and the allocation sizes the memory hooks see.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "buffer_test_util.h"
#include "support/counting_mm.h"

using qvtest::Buffer;
using qvtest::chains_ok;
using qvtest::contents;
using qvtest::CountingMemory;
using qvtest::new_buffer;

namespace {

// Sizes of the allocations op makes, as the hooks see them.
template <class Op>
std::vector<size_t> allocation_sizes(CountingMemory &mm, Op op)
{
    // Only last_size() is read per call of note, so op has to call note after each step that may
    // allocate. Two allocations between calls would leave one entry, the size of the later one.
    std::vector<size_t> sizes;
    size_t before = mm.allocations();
    op([&] {
        if (mm.allocations() != before) {
            sizes.push_back(mm.last_size());
            before = mm.allocations();
        }
    });
    return sizes;
}

}  // namespace

// Adding nothing still succeeds and still allocates: the buffer ends up with a single chain whose
// off is 0, not with first left null.
TEST(BufferAdd, ZeroBytesToEmptyBufferLeavesOneEmptyChainOf1024)
{
    CountingMemory mm;
    Buffer buf = new_buffer();
    // The count is taken after new_buffer(), so what the buffer itself allocated stays out of the
    // difference.
    size_t before = mm.allocations();
    EXPECT_EQ(qvbuffer_add(buf.get(), "", 0), 0);
    EXPECT_EQ(mm.allocations(), before + 1);
    EXPECT_EQ(mm.last_size(), 1024u);
    ASSERT_NE(buf->first, nullptr);
    EXPECT_EQ(buf->first, buf->last);
    EXPECT_EQ(buf->first->off, 0u);
    EXPECT_TRUE(chains_ok(buf.get()));
}

// The 2000 pieces of 10 bytes make 20000 bytes, far more than the first two blocks (1024 + 2048)
// can hold. Several 4096-byte blocks must follow, which shows that doubling stops there for small
// appends.
TEST(BufferAdd, SmallAppendsGrowChainsTo4096AndStay)
{
    CountingMemory mm;
    Buffer buf = new_buffer();
    std::string expect;
    auto sizes = allocation_sizes(mm, [&](auto note) {
        for (int i = 0; i < 2000; ++i) {
            std::string piece = "0123456789";
            piece[0] = static_cast<char>('a' + i % 26);
            // A failed ASSERT here returns from the lambda alone, so the size checks below would
            // still run, on whatever had been recorded by then.
            ASSERT_EQ(qvbuffer_add(buf.get(), piece.data(), piece.size()), 0);
            expect += piece;
            note();
        }
    });
    // At least four entries are needed for the loop below to see 4096 twice, which is what shows
    // that the size stays put.
    ASSERT_GE(sizes.size(), 4u);
    EXPECT_EQ(sizes[0], 1024u);
    EXPECT_EQ(sizes[1], 2048u);
    for (size_t i = 2; i < sizes.size(); ++i)
        EXPECT_EQ(sizes[i], 4096u) << "allocation " << i;
    EXPECT_EQ(contents(buf.get()), expect);
    EXPECT_TRUE(chains_ok(buf.get()));
}

// A block holds the chain record as well as the data. With 1024 - QVBUFFER_CHAIN_SIZE bytes the
// two fill 1024 exactly, and one byte more moves up to 2048. In the same way 65536 bytes don't fit
// a 65536-byte block once the record is counted, so they get 131072.
TEST(BufferAdd, LargeAppendIsOnePowerOfTwoBlockWithTheRecord)
{
    struct Case {
        size_t len;
        size_t block;
    } cases[] = {
        {1024 - QVBUFFER_CHAIN_SIZE, 1024},
        {1024 - QVBUFFER_CHAIN_SIZE + 1, 2048},
        {5000, 8192},
        {65536, 131072},
    };
    for (const Case &c : cases) {
        // Each case gets a fresh buffer, so no room left over from the case before can take the
        // data or affect the block size.
        CountingMemory mm;
        Buffer buf = new_buffer();
        std::string data(c.len, 'x');
        size_t before = mm.allocations();
        ASSERT_EQ(qvbuffer_add(buf.get(), data.data(), data.size()), 0);
        EXPECT_EQ(mm.allocations(), before + 1) << c.len;
        EXPECT_EQ(mm.last_size(), c.block) << c.len;
        EXPECT_EQ(qvbuffer_get_length(buf.get()), c.len);
    }
}

TEST(BufferAdd, AfterImmutableChainSizesNewChainFromTheData)
{
    CountingMemory mm;
    Buffer buf = new_buffer();
    // A huge reference chain: its capacity must not size the next chain.
    static const char marker = 'm';
    // The chain claims 2^30 bytes but only one byte stands behind it, so nothing in this test may
    // read its contents. That is why the length is checked first and contents() is called only
    // after the huge part is drained.
    const size_t huge = size_t{1} << 30;
    ASSERT_EQ(qvbuffer_add_reference(buf.get(), &marker, huge, nullptr, nullptr), 0);
    size_t before = mm.allocations();
    ASSERT_EQ(qvbuffer_add(buf.get(), "hi", 2), 0);
    EXPECT_EQ(mm.allocations(), before + 1);
    EXPECT_EQ(mm.last_size(), 1024u);
    // If the next chain were sized from the one before it, a request of a gigabyte or more would
    // show up here.
    EXPECT_LE(mm.largest_request(), 1024u);
    EXPECT_EQ(qvbuffer_get_length(buf.get()), huge + 2);
    ASSERT_NE(buf->first, buf->last);
    EXPECT_TRUE(chains_ok(buf.get()));
    // This takes off exactly the reference chain, leaving the two bytes that really exist in
    // memory.
    ASSERT_EQ(qvbuffer_drain(buf.get(), huge), 0);
    EXPECT_EQ(contents(buf.get()), "hi");
}

// The bytes of a reference chain belong to the caller, so the "+" can't be written behind them.
// The chain sizes {9, 1} show the split, and the string compare shows that the caller's array,
// with its terminating zero, is unchanged.
TEST(BufferAdd, ToReferenceChainAlwaysLinksANewChain)
{
    Buffer buf = new_buffer();
    static const char ref[] = "reference";
    ASSERT_EQ(qvbuffer_add_reference(buf.get(), ref, 9, nullptr, nullptr), 0);
    qvtest::add(buf.get(), "+");
    EXPECT_EQ(qvtest::chain_offs(buf.get()), (std::vector<size_t>{9, 1}));
    EXPECT_STREQ(ref, "reference");
    EXPECT_EQ(contents(buf.get()), "reference+");
}

// In a 1024-byte block, 900 bytes leave fewer than 124 free behind the data. The 500 new ones fit
// only once the 100 that survive the drain move to the front, since 100 + 500 = 600 fits the
// block.
TEST(BufferAdd, RealignsASmallChainInsteadOfLinkingAnother)
{
    Buffer buf = new_buffer();
    std::string big(900, 'a');
    qvtest::add(buf.get(), big);
    ASSERT_EQ(qvbuffer_drain(buf.get(), 800), 0);  // 100 bytes left, 800 misaligned
    qvbuffer_chain *chain = buf->first;
    std::string more(500, 'b');
    qvtest::add(buf.get(), more);
    EXPECT_EQ(buf->first, chain);
    EXPECT_EQ(buf->first, buf->last);
    // A misalign of 0 is the proof that the data was moved; the unchanged chain pointer shows that
    // no new block replaced the old one.
    EXPECT_EQ(chain->misalign, 0);
    EXPECT_EQ(contents(buf.get()), std::string(100, 'a') + more);
}

// With 3 bytes held, 3 + (SIZE_MAX - 1) wraps round to 1, so a plain sum would look small enough.
// The refusal has to come before any copying, because "x" has nowhere near that many bytes to
// read.
TEST(BufferAdd, SizeOverflowIsRefused)
{
    Buffer buf = new_buffer();
    qvtest::add(buf.get(), "abc");
    EXPECT_EQ(qvbuffer_add(buf.get(), "x", SIZE_MAX - 1), -1);
    EXPECT_EQ(qvbuffer_prepend(buf.get(), "x", SIZE_MAX - 1), -1);
    EXPECT_EQ(contents(buf.get()), "abc");
}

TEST(BufferPrepend, IntoEmptyBufferPutsBytesAtTheEndOfTheArea)
{
    Buffer buf = new_buffer();
    ASSERT_EQ(qvbuffer_prepend(buf.get(), "world", 5), 0);
    qvbuffer_chain *c = buf->first;
    // Data that ends at the end of the area leaves all the free room in front, so the next prepend
    // can go into the same chain without moving anything.
    EXPECT_EQ(static_cast<size_t>(c->misalign) + c->off, c->buffer_len);
    ASSERT_EQ(qvbuffer_prepend(buf.get(), "hello ", 6), 0);
    EXPECT_EQ(buf->first, c);
    EXPECT_EQ(contents(buf.get()), "hello world");
    // A null pointer is accepted when the length is 0.
    EXPECT_EQ(qvbuffer_prepend(buf.get(), nullptr, 0), 0);
    EXPECT_EQ(contents(buf.get()), "hello world");
    EXPECT_TRUE(chains_ok(buf.get()));
}

// Draining 10 of 200 bytes leaves misalign at 10. Of the 3000 prepended bytes the last 10 fill
// that gap, bringing the old chain to 190 + 10 = 200, and the first 2990 go into a new chain
// linked before it.
TEST(BufferPrepend, FillsTheFrontRoomWithTheTailAndLinksANewFirstChain)
{
    Buffer buf = new_buffer();
    qvtest::add(buf.get(), std::string(200, 'z'));
    ASSERT_EQ(qvbuffer_drain(buf.get(), 10), 0);  // 10 bytes of front room
    std::string front(3000, 'p');
    for (size_t i = 0; i < front.size(); ++i)
        front[i] = static_cast<char>('a' + i % 26);
    qvbuffer_chain *old_first = buf->first;
    ASSERT_EQ(qvbuffer_prepend(buf.get(), front.data(), front.size()), 0);
    EXPECT_EQ(contents(buf.get()), front + std::string(190, 'z'));
    EXPECT_EQ(old_first->misalign, 0);
    EXPECT_EQ(old_first->off, 200u);
    ASSERT_EQ(buf->first->next, old_first);
    qvbuffer_chain *c = buf->first;
    // The new chain is also filled from its end, so later prepends find their room in front of the
    // data.
    EXPECT_EQ(static_cast<size_t>(c->misalign) + c->off, c->buffer_len);
    EXPECT_TRUE(chains_ok(buf.get()));
}

// The 5 bytes can't go into memory the caller owns, so they need a chain of their own in front.
// The array is compared afterwards to show it was not written.
TEST(BufferPrepend, BeforeAnImmutableChainLinksANewChain)
{
    Buffer buf = new_buffer();
    static const char ref[] = "tail";
    ASSERT_EQ(qvbuffer_add_reference(buf.get(), ref, 4, nullptr, nullptr), 0);
    ASSERT_EQ(qvbuffer_prepend(buf.get(), "head-", 5), 0);
    EXPECT_EQ(contents(buf.get()), "head-tail");
    EXPECT_STREQ(ref, "tail");
    EXPECT_TRUE(chains_ok(buf.get()));
}

// The lengths cover each way a drain can end: at once, inside the first chain (3), exactly on a
// chain boundary (5), inside a later chain (7 = 5 + 2), on the last byte (15), and past the end
// (1000), which empties the buffer and still returns 0.
TEST(BufferDrain, TableOfLengths)
{
    struct Case {
        size_t len;
        std::string left;
    } cases[] = {
        {0, "aaaaabbbbbccccc"}, {3, "aabbbbbccccc"}, {5, "bbbbbccccc"},
        {7, "bbbccccc"},        {15, ""},           {1000, ""},
    };
    for (const Case &c : cases) {
        Buffer buf = qvtest::buffer_of_chains({"aaaaa", "bbbbb", "ccccc"});
        ASSERT_EQ(qvbuffer_drain(buf.get(), c.len), 0);
        EXPECT_EQ(contents(buf.get()), c.left) << c.len;
        EXPECT_EQ(qvbuffer_get_length(buf.get()), c.left.size());
        EXPECT_TRUE(chains_ok(buf.get())) << c.len;
    }
}

TEST(BufferDrain, EmptiesTheBufferAndFreesEveryChain)
{
    Buffer buf = qvtest::buffer_of_chains({"ab", "cd"});
    // SIZE_MAX is cut down to the 4 bytes held, so a caller can empty a buffer without asking for
    // its length.
    ASSERT_EQ(qvbuffer_drain(buf.get(), SIZE_MAX), 0);
    EXPECT_EQ(buf->first, nullptr);
    EXPECT_TRUE(chains_ok(buf.get()));
    // Draining a buffer that is already empty counts as success, not as an error.
    EXPECT_EQ(qvbuffer_drain(buf.get(), 5), 0);
}

TEST(BufferCopyout, ClampsAndLeavesTheBufferUnchanged)
{
    Buffer buf = qvtest::buffer_of_chains({"hello ", "chain ", "world"});
    char out[64] = {};
    // The chains hold 6 + 6 + 5 = 17 bytes, so asking for 64 gives 17. The 8 bytes asked for next
    // cross from the first chain into the second.
    EXPECT_EQ(qvbuffer_copyout(buf.get(), out, sizeof(out)), 17);
    EXPECT_EQ(std::string(out, 17), "hello chain world");
    EXPECT_EQ(qvbuffer_copyout(buf.get(), out, 8), 8);
    EXPECT_EQ(std::string(out, 8), "hello ch");
    EXPECT_EQ(qvbuffer_copyout(buf.get(), out, 0), 0);
    EXPECT_EQ(contents(buf.get()), "hello chain world");
}

TEST(BufferCopyout, FromAPosition)
{
    Buffer buf = qvtest::buffer_of_chains({"hello ", "chain ", "world"});
    qvbuffer_ptr p;
    // Offset 4 is the "o" of "hello ", so five bytes from there span two chains. Asking for 100 is
    // cut to 17 - 4 = 13.
    ASSERT_EQ(qvbuffer_ptr_set(buf.get(), &p, 4, QVBUFFER_PTR_SET), 0);
    char out[32];
    EXPECT_EQ(qvbuffer_copyout_from(buf.get(), &p, out, 5), 5);
    EXPECT_EQ(std::string(out, 5), "o cha");
    EXPECT_EQ(qvbuffer_copyout_from(buf.get(), &p, out, 100), 13);
    EXPECT_EQ(std::string(out, 13), "o chain world");
    // The end of the data is a valid position: nothing can be copied from it, and the answer is 0
    // rather than -1.
    ASSERT_EQ(qvbuffer_ptr_set(buf.get(), &p, 17, QVBUFFER_PTR_SET), 0);
    EXPECT_EQ(qvbuffer_copyout_from(buf.get(), &p, out, 5), 0);
}

TEST(BufferCopyout, FromANotFoundPositionIsRefused)
{
    Buffer buf = qvtest::buffer_of_chains({"abc"});
    // A failed search returns a position whose pos is -1. Copying from it is an error, unlike
    // copying from the end, so a caller can pass a search result on and still notice the miss.
    qvbuffer_ptr p = qvbuffer_search(buf.get(), "zz", 2, nullptr);
    ASSERT_EQ(p.pos, -1);
    char out[8];
    EXPECT_EQ(qvbuffer_copyout_from(buf.get(), &p, out, 3), -1);
}

TEST(BufferRemove, CopiesAndDrains)
{
    Buffer buf = qvtest::buffer_of_chains({"abc", "def"});
    char out[8];
    // Four bytes use up the first chain and one byte of the second. The next call gets the 2 that
    // are left, and a call on the empty buffer returns 0.
    EXPECT_EQ(qvbuffer_remove(buf.get(), out, 4), 4);
    EXPECT_EQ(std::string(out, 4), "abcd");
    EXPECT_EQ(contents(buf.get()), "ef");
    EXPECT_EQ(qvbuffer_remove(buf.get(), out, 8), 2);
    EXPECT_EQ(qvbuffer_remove(buf.get(), out, 8), 0);
    EXPECT_TRUE(chains_ok(buf.get()));
}

// Null covers three cases: -1 (everything) on an empty buffer, a size of 0, and a size larger than
// the 3 bytes held. An oversized request is not cut down, as it is for draining and copying out.
TEST(BufferPullup, EmptyAndOutOfRangeGiveNull)
{
    Buffer buf = new_buffer();
    EXPECT_EQ(qvbuffer_pullup(buf.get(), -1), nullptr);
    qvtest::add(buf.get(), "abc");
    EXPECT_EQ(qvbuffer_pullup(buf.get(), 0), nullptr);
    EXPECT_EQ(qvbuffer_pullup(buf.get(), 4), nullptr);
}

TEST(BufferPullup, OneChainIsReturnedWithoutCopying)
{
    CountingMemory mm;
    Buffer buf = new_buffer();
    qvtest::add(buf.get(), "abcdef");
    size_t before = mm.allocations();
    // The result points straight into the chain's own memory, so no block is needed and the
    // unchanged count proves it.
    unsigned char *p = qvbuffer_pullup(buf.get(), -1);
    EXPECT_EQ(p, qvbuffer_chain_data(buf->first));
    EXPECT_EQ(mm.allocations(), before);
}

// The sizes end in different places: 3 inside the second chain, 4 on a boundary, 5 inside the
// third. In the last case 2000 takes "a" and 1999 of the 3000 bytes, so the long chain must be
// split and its rest kept.
TEST(BufferPullup, GathersChainsInPlaceOrIntoANewChain)
{
    struct Case {
        std::vector<std::string> pieces;
        ssize_t size;
    } cases[] = {
        {{"ab", "cd", "ef"}, -1},
        {{"ab", "cd", "ef"}, 3},
        {{"ab", "cd", "ef"}, 4},
        {{"ab", "cd", "ef"}, 5},
        {{"a", std::string(3000, 'b'), "c"}, 2000},
    };
    for (const Case &c : cases) {
        Buffer buf = qvtest::buffer_of_chains(c.pieces);
        std::string all = contents(buf.get());
        size_t n = c.size < 0 ? all.size() : static_cast<size_t>(c.size);
        unsigned char *p = qvbuffer_pullup(buf.get(), c.size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(p), n), all.substr(0, n));
        // The first chain may hold more than was asked for; what counts is that the first n bytes
        // are contiguous.
        EXPECT_GE(buf->first->off, n);
        EXPECT_EQ(contents(buf.get()), all);
        EXPECT_TRUE(chains_ok(buf.get()));
    }
}

// The first chain has plenty of room behind "abc", so the referenced bytes are copied into it and
// their chain goes away. Pointers to the first chain stay valid.
TEST(BufferPullup, UsesTheFirstChainsRoomWhenItHasEnough)
{
    Buffer buf = new_buffer();
    qvtest::add(buf.get(), "abc");
    qvbuffer_chain *first = buf->first;
    static const char ref[] = "def";
    ASSERT_EQ(qvbuffer_add_reference(buf.get(), ref, 3, nullptr, nullptr), 0);
    unsigned char *p = qvbuffer_pullup(buf.get(), -1);
    EXPECT_EQ(buf->first, first);
    EXPECT_EQ(buf->first, buf->last);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p), 6), "abcdef");
}

// Both views show the same chain of src, which has free room behind "abc". If pulling up appended
// there, "XYZ" and "123" would land on the same bytes.
TEST(BufferPullup, NeverWritesIntoAViewOfAnotherBuffersChain)
{
    Buffer src = new_buffer();
    qvtest::add(src.get(), "abc");
    Buffer one = new_buffer();
    Buffer two = new_buffer();
    ASSERT_EQ(qvbuffer_add_buffer_reference(one.get(), src.get()), 0);
    ASSERT_EQ(qvbuffer_add_buffer_reference(two.get(), src.get()), 0);
    qvtest::add(one.get(), "XYZ");
    qvtest::add(two.get(), "123");
    unsigned char *p1 = qvbuffer_pullup(one.get(), -1);
    // Both results are compared after the second call, so that a write by the second buffer into
    // shared memory would show in p1.
    unsigned char *p2 = qvbuffer_pullup(two.get(), -1);
    ASSERT_NE(p1, nullptr);
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p1), 6), "abcXYZ");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p2), 6), "abc123");
    EXPECT_EQ(contents(src.get()), "abc");
}

// A second argument of 1 freezes the front, which stops everything that reads, removes or prepends
// there, while appending still works. With 0 it is the other way round: appending, reserving and
// reading in are refused and prepending works.
TEST(BufferFreeze, FrozenEndsRefuseAndLeaveContents)
{
    Buffer buf = new_buffer();
    qvtest::add(buf.get(), "data");
    char out[8];
    ASSERT_EQ(qvbuffer_freeze(buf.get(), 1), 0);
    EXPECT_EQ(qvbuffer_prepend(buf.get(), "x", 1), -1);
    EXPECT_EQ(qvbuffer_drain(buf.get(), 1), -1);
    EXPECT_EQ(qvbuffer_copyout(buf.get(), out, 1), -1);
    EXPECT_EQ(qvbuffer_remove(buf.get(), out, 1), -1);
    EXPECT_EQ(qvbuffer_readln(buf.get(), nullptr, QVBUFFER_EOL_ANY), nullptr);
    EXPECT_EQ(qvbuffer_write(buf.get(), -1), -1);
    EXPECT_EQ(qvbuffer_add(buf.get(), "x", 1), 0);
    ASSERT_EQ(qvbuffer_unfreeze(buf.get(), 1), 0);
    ASSERT_EQ(qvbuffer_freeze(buf.get(), 0), 0);
    qvbuffer_extent v[2];
    EXPECT_EQ(qvbuffer_add(buf.get(), "x", 1), -1);
    EXPECT_EQ(qvbuffer_add_printf(buf.get(), "%d", 1), -1);
    EXPECT_EQ(qvbuffer_reserve_space(buf.get(), 10, v, 2), -1);
    EXPECT_EQ(qvbuffer_commit_space(buf.get(), v, 0), -1);
    EXPECT_EQ(qvbuffer_add_reference(buf.get(), "r", 1, nullptr, nullptr), -1);
    EXPECT_EQ(qvbuffer_read(buf.get(), -1, 10), -1);
    EXPECT_EQ(qvbuffer_prepend(buf.get(), "<", 1), 0);
    ASSERT_EQ(qvbuffer_unfreeze(buf.get(), 0), 0);
    // The "x" was added while the front was frozen and the "<" while the end was. None of the
    // refused calls left a trace.
    EXPECT_EQ(contents(buf.get()), "<datax");
}
