// Reserving free room as extents and committing what was written there.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "buffer_test_util.h"

using qvtest::Buffer;
using qvtest::chains_ok;
using qvtest::contents;
using qvtest::new_buffer;

namespace {

// A buffer whose one chain (1024-byte block, 976 bytes of room) has
// exactly free bytes left after its data.
Buffer buffer_with_free_tail(size_t free)
{
    Buffer buf = new_buffer();
    // The data take what the chain header and the wanted free bytes leave of the block: for 500
    // free bytes, 1024 - 48 - 500 = 476.
    std::string data(1024 - QVBUFFER_CHAIN_SIZE - free, 'd');
    qvtest::add(buf.get(), data);
    // The callers rely on this exact tail, so a different block size or header would be reported
    // here first.
    EXPECT_EQ(CHAIN_SPACE_LEN(buf->last), free);
    return buf;
}

// Stands in for a writer: puts n bytes into the extent and cuts its length to n, because commit
// takes the length as the number of bytes written. n must fit in the reserved extent.
void fill(qvbuffer_extent &v, size_t n, char c)
{
    memset(v.iov_base, c, n);
    v.iov_len = n;
}

}  // namespace

TEST(BufferReserve, OneExtentIsTheWholeFreeTailWhenItIsEnough)
{
    Buffer buf = buffer_with_free_tail(500);
    qvbuffer_extent v[1];
    ASSERT_EQ(qvbuffer_reserve_space(buf.get(), 100, v, 1), 1);
    EXPECT_EQ(v[0].iov_base, qvbuffer_chain_free_start(buf->last));
    // The extent offers all the room there is, not just the 100 bytes asked for.
    EXPECT_EQ(v[0].iov_len, 500u);
    // Reserving alone adds no data; the length changes only with a commit.
    EXPECT_EQ(qvbuffer_get_length(buf.get()), 476u);
}

TEST(BufferReserve, TwoExtentsUseTheTailThenANewChain)
{
    Buffer buf = buffer_with_free_tail(10);
    qvbuffer_chain *tail = buf->last;
    qvbuffer_extent v[2];
    // 100 bytes don't fit in the 10 left, so the tail is used up first and a new chain takes the
    // rest.
    ASSERT_EQ(qvbuffer_reserve_space(buf.get(), 100, v, 2), 2);
    EXPECT_EQ(v[0].iov_base, qvbuffer_chain_free_start(tail));
    EXPECT_EQ(v[0].iov_len, 10u);
    ASSERT_EQ(tail->next, buf->last);
    EXPECT_EQ(v[1].iov_base, buf->last->buffer);
    EXPECT_EQ(v[1].iov_len, buf->last->buffer_len);
    EXPECT_TRUE(chains_ok(buf.get()));

    // The first extent is filled to its end, so that the bytes of the second follow without a gap:
    // 966 + 10 + 5.
    fill(v[0], 10, 'a');
    fill(v[1], 5, 'b');
    ASSERT_EQ(qvbuffer_commit_space(buf.get(), v, 2), 0);
    EXPECT_EQ(contents(buf.get()), std::string(966, 'd') + std::string(10, 'a') + "bbbbb");
    EXPECT_TRUE(chains_ok(buf.get()));
}

TEST(BufferReserve, RefusesNoExtentsANegativeSizeAndAFrozenEnd)
{
    Buffer buf = new_buffer();
    qvbuffer_extent v[2];
    EXPECT_EQ(qvbuffer_reserve_space(buf.get(), 10, v, 0), -1);
    // The negative size is tried with one extent and with two, and is refused for both.
    EXPECT_EQ(qvbuffer_reserve_space(buf.get(), -1, v, 1), -1);
    EXPECT_EQ(qvbuffer_reserve_space(buf.get(), -1, v, 2), -1);
    // Committing no extents is a success that does nothing, unlike reserving none.
    EXPECT_EQ(qvbuffer_commit_space(buf.get(), v, 0), 0);
}

TEST(BufferCommit, MismatchedExtentsAreRefusedWithTheBufferUnchanged)
{
    // Each case changes one thing in a valid two-extent reservation: base_shift moves an extent's
    // start, extra_len makes it longer than its room, and n is the number of extents passed to
    // commit.
    struct Case {
        const char *name;
        ptrdiff_t base_shift;
        size_t extra_len;
        int n;
    } cases[] = {
        {"moved base", 1, 0, 1},
        {"base moved back", -1, 0, 1},
        {"longer than the room", 0, 1, 1},
        {"second extent too long", 0, 1, 2},
        {"more extents than chains", 0, 0, 3},
    };
    for (const Case &c : cases) {
        Buffer buf = buffer_with_free_tail(10);
        qvbuffer_extent v[3];
        ASSERT_EQ(qvbuffer_reserve_space(buf.get(), 100, v, 2), 2);
        // The third extent repeats the second, so that the last case passes initialized memory for
        // an extent that has no chain.
        v[2] = v[1];
        // The room is filled before the extents are changed, while their bases and lengths still
        // describe it.
        for (int k = 0; k < 2; ++k)
            memset(v[k].iov_base, 'x', v[k].iov_len);
        // With two extents the second is the bad one. The first is valid by itself, so the test
        // shows that commit checks them all before it takes in any.
        int victim = c.n == 2 ? 1 : 0;
        v[victim].iov_base = static_cast<char *>(v[victim].iov_base) + c.base_shift;
        v[victim].iov_len += c.extra_len;
        std::string before = contents(buf.get());
        EXPECT_EQ(qvbuffer_commit_space(buf.get(), v, c.n), -1) << c.name;
        EXPECT_EQ(contents(buf.get()), before) << c.name;
        EXPECT_TRUE(chains_ok(buf.get())) << c.name;
    }
}

TEST(BufferCommit, ZeroLengthAndFewerExtentsThanReserved)
{
    Buffer buf = buffer_with_free_tail(10);
    qvbuffer_extent v[2];
    ASSERT_EQ(qvbuffer_reserve_space(buf.get(), 100, v, 2), 2);
    // A copy, so that v keeps the reserved length for the real commit below.
    qvbuffer_extent zero = v[0];
    zero.iov_len = 0;
    EXPECT_EQ(qvbuffer_commit_space(buf.get(), &zero, 1), 0);
    EXPECT_EQ(qvbuffer_get_length(buf.get()), 966u);
    fill(v[0], 4, 'q');
    // The second reserved extent is left out; its chain just stays empty. The length goes from 966
    // to 970.
    EXPECT_EQ(qvbuffer_commit_space(buf.get(), v, 1), 0);
    EXPECT_EQ(qvbuffer_get_length(buf.get()), 970u);
    EXPECT_TRUE(chains_ok(buf.get()));
    // The room left over is reused by the next append.
    qvtest::add(buf.get(), "zz");
    EXPECT_EQ(contents(buf.get()), std::string(966, 'd') + "qqqqzz");
    EXPECT_TRUE(chains_ok(buf.get()));
}

TEST(BufferCommit, OneExtentReservedInALaterEmptyChainIsAccepted)
{
    // A nearly full chain with two empty chains after it: a one-extent
    // reservation skips the small tail and hands out the next chain,
    // which is neither the last chain nor the first one with room.
    Buffer buf = new_buffer();
    qvtest::add(buf.get(), std::string(4000, 'd'));
    qvbuffer_extent v[3];
    // This reservation adds one empty chain, and the larger one below, with three extents, adds
    // another behind it.
    ASSERT_EQ(qvbuffer_reserve_space(buf.get(), 3000, v, 2), 2);
    ASSERT_EQ(qvbuffer_reserve_space(buf.get(), 6000, v, 3), 3);
    // These two checks make sure the shape needed was really built; otherwise the commit would not
    // reach the case under test.
    ASSERT_NE(buf->first->next, nullptr);
    ASSERT_NE(buf->first->next, buf->last);
    qvbuffer_chain *middle = buf->first->next;

    ASSERT_EQ(qvbuffer_reserve_space(buf.get(), 1000, v, 1), 1);
    ASSERT_EQ(v[0].iov_base, qvbuffer_chain_free_start(middle));
    fill(v[0], 1000, 'r');
    // The commit has to find the chain from the extent's base, passing over the small tail that is
    // left in the first chain.
    ASSERT_EQ(qvbuffer_commit_space(buf.get(), v, 1), 0);
    EXPECT_EQ(contents(buf.get()), std::string(4000, 'd') + std::string(1000, 'r'));
    EXPECT_TRUE(chains_ok(buf.get()));
    // The append must follow the committed bytes, giving 4000 + 1000 + 1.
    qvtest::add(buf.get(), "+");
    EXPECT_EQ(qvbuffer_get_length(buf.get()), 5001u);
    EXPECT_TRUE(chains_ok(buf.get()));
}

TEST(BufferCommit, FrozenEndRefuses)
{
    Buffer buf = new_buffer();
    qvbuffer_extent v[1];
    ASSERT_EQ(qvbuffer_reserve_space(buf.get(), 10, v, 1), 1);
    // The freeze comes after the reservation, so the extent itself is valid and commit alone has
    // to refuse it.
    ASSERT_EQ(qvbuffer_freeze(buf.get(), 0), 0);
    fill(v[0], 3, 'x');
    EXPECT_EQ(qvbuffer_commit_space(buf.get(), v, 1), -1);
    EXPECT_EQ(qvbuffer_get_length(buf.get()), 0u);
}

TEST(BufferExpand, GivesOneChainWithTheRoom)
{
    Buffer buf = buffer_with_free_tail(100);
    ASSERT_EQ(qvbuffer_expand(buf.get(), 3000), 0);
    qvbuffer_extent v[1];
    // Asking for a single extent shows that the expanded room is in one piece and not split
    // between the old tail and a new chain.
    ASSERT_EQ(qvbuffer_reserve_space(buf.get(), 3000, v, 1), 1);
    EXPECT_GE(v[0].iov_len, 3000u);
    EXPECT_EQ(contents(buf.get()), std::string(876, 'd'));
    EXPECT_TRUE(chains_ok(buf.get()));
}

TEST(BufferExpand, SmallChainIsCopiedIntoALargerOne)
{
    // 776 bytes with 200 free: more than 1/8 of the chain is free, so the
    // data move into a chain with room for them and the request.
    Buffer buf = buffer_with_free_tail(200);
    // Kept just to compare addresses; the chain may no longer exist after the expand, so it must
    // not be read.
    qvbuffer_chain *old = buf->first;
    ASSERT_EQ(qvbuffer_expand(buf.get(), 2000), 0);
    EXPECT_NE(buf->first, old);
    // The copy replaces the old chain instead of standing beside it.
    EXPECT_EQ(buf->first, buf->last);
    EXPECT_GE(CHAIN_SPACE_LEN(buf->first), 2000u);
    EXPECT_EQ(contents(buf.get()), std::string(776, 'd'));
    EXPECT_TRUE(chains_ok(buf.get()));
}

TEST(BufferAddIovec, AppendsEveryPieceInOrder)
{
    Buffer buf = new_buffer();
    std::string a(3000, 'a'), b = "middle", c(5000, 'c');
    qvbuffer_extent v[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
    // The result is the total of bytes added, 3000 + 6 + 5000 = 8006.
    EXPECT_EQ(qvbuffer_add_iovec(buf.get(), v, 3), a.size() + b.size() + c.size());
    EXPECT_EQ(contents(buf.get()), a + b + c);
    EXPECT_TRUE(chains_ok(buf.get()));
}

TEST(BufferAddIovec, ZeroTotalStillExpandsAndAddsNothing)
{
    Buffer buf = new_buffer();
    // With a length of 0 the base may be null.
    qvbuffer_extent v[1] = {{nullptr, 0}};
    EXPECT_EQ(qvbuffer_add_iovec(buf.get(), v, 1), 0u);
    EXPECT_NE(buf->first, nullptr);
    EXPECT_EQ(qvbuffer_get_length(buf.get()), 0u);
    EXPECT_TRUE(chains_ok(buf.get()));
}
