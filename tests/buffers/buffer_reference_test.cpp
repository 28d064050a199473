// Caller memory appended by reference, and read-only views of another
// buffer that outlive it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "buffer_test_util.h"
#include "support/counting_mm.h"
#include "support/log_capture.h"

using qvtest::Buffer;
using qvtest::chains_ok;
using qvtest::contents;
using qvtest::new_buffer;

namespace {

// Records what a cleanup callback receives, so that the tests can check when memory appended by
// reference is given back and with which arguments. A test passes the address of a Cleanup along
// with its text, and record_cleanup fills it in when the buffer lets go of that text. The Cleanup
// is declared before the buffer because locals are destroyed in reverse order, and the callback
// may still run while the buffer is destroyed. The remaining tests make views of another buffer's
// chains and check that source and view don't disturb each other.
struct Cleanup {
    // A count instead of a flag, so that a second call would show.
    int calls = 0;
    const void *data = nullptr;
    size_t len = 0;
};

void record_cleanup(const void *data, size_t len, void *arg)
{
    auto *c = static_cast<Cleanup *>(arg);
    ++c->calls;
    c->data = data;
    c->len = len;
}

}  // namespace

TEST(BufferAddReference, CleanupRunsOnceWithWhatWasHandedOver)
{
    static const char text[] = "referenced bytes";
    Cleanup c;
    Buffer buf = new_buffer();
    // 16 leaves out the terminating null: "referenced" is 10 bytes, the space 1 and "bytes" 5.
    ASSERT_EQ(qvbuffer_add_reference(buf.get(), text, 16, record_cleanup, &c), 0);
    EXPECT_EQ(contents(buf.get()), "referenced bytes");
    // The chain points straight at the caller's text, so nothing was copied.
    EXPECT_EQ(qvbuffer_chain_data(buf->first), reinterpret_cast<const unsigned char *>(text));
    ASSERT_EQ(qvbuffer_drain(buf.get(), 5), 0);
    EXPECT_EQ(c.calls, 0);
    // After the first drain 11 bytes are left, and asking for 100 takes just those. Emptying the
    // chain is what triggers the cleanup.
    ASSERT_EQ(qvbuffer_drain(buf.get(), 100), 0);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.data, text);
    // The callback gets the pointer and length as first handed over, not the 11 bytes that were
    // left at the end.
    EXPECT_EQ(c.len, 16u);
}

TEST(BufferAddReference, CleanupRunsWhenTheBufferGoes)
{
    static const char text[] = "xyz";
    Cleanup c;
    Buffer buf = new_buffer();
    ASSERT_EQ(qvbuffer_add_reference(buf.get(), text, 3, record_cleanup, &c), 0);
    buf.reset();
    EXPECT_EQ(c.calls, 1);
}

// A refused append leaves the memory with the caller, so the cleanup must run neither at the
// refusal nor when the buffer goes.
TEST(BufferAddReference, FrozenEndRefusesWithoutCleanup)
{
    static const char text[] = "xyz";
    Cleanup c;
    Buffer buf = new_buffer();
    ASSERT_EQ(qvbuffer_freeze(buf.get(), 0), 0);
    EXPECT_EQ(qvbuffer_add_reference(buf.get(), text, 3, record_cleanup, &c), -1);
    buf.reset();
    EXPECT_EQ(c.calls, 0);
}

TEST(BufferAddBufferReference, ViewsReplaceAReservedEmptyChain)
{
    Buffer src = new_buffer();
    qvtest::add(src.get(), "viewed ");
    Buffer tail = new_buffer();
    qvtest::add(tail.get(), "bytes");
    ASSERT_EQ(qvbuffer_add_buffer(src.get(), tail.get()), 0);  // two chains
    Buffer dst = new_buffer();
    ASSERT_EQ(qvbuffer_expand(dst.get(), 100), 0);
    ASSERT_NE(dst->first, nullptr);
    ASSERT_EQ(qvbuffer_add_buffer_reference(dst.get(), src.get()), 0);
    EXPECT_EQ(contents(dst.get()), "viewed bytes");
    // With the multicast flag on each chain in dst, the empty chain from the expand can't be among
    // them.
    for (qvbuffer_chain *c = dst->first; c; c = c->next)
        EXPECT_TRUE(c->flags & QVBUFFER_MULTICAST);
    EXPECT_EQ(contents(src.get()), "viewed bytes");
    EXPECT_TRUE(chains_ok(dst.get()));

    // The source goes on, without touching what the views show.
    qvtest::add(src.get(), " and more");
    ASSERT_EQ(qvbuffer_prepend(src.get(), ">", 1), 0);
    // Three bytes are ">vi", so the source goes on from "ewed" while the view still starts at
    // "viewed".
    ASSERT_EQ(qvbuffer_drain(src.get(), 3), 0);
    EXPECT_EQ(contents(dst.get()), "viewed bytes");
    // The byte added to the view must not appear in the source, whose memory the view shares.
    qvtest::add(dst.get(), "!");
    EXPECT_EQ(contents(dst.get()), "viewed bytes!");
    EXPECT_EQ(contents(src.get()), "ewed bytes and more");
}

TEST(BufferAddBufferReference, ViewsOutliveTheirSource)
{
    Buffer dst = new_buffer();
    {
        // The source goes out of scope at the end of this block, so the views must keep its bytes
        // alive by themselves.
        Buffer src = new_buffer();
        qvtest::add(src.get(), std::string(5000, 's'));
        ASSERT_EQ(qvbuffer_add_buffer_reference(dst.get(), src.get()), 0);
    }
    EXPECT_EQ(contents(dst.get()), std::string(5000, 's'));
    ASSERT_EQ(qvbuffer_drain(dst.get(), 10), 0);
    // -1 asks for all the data in one piece, here 5000 - 10 = 4990 bytes.
    unsigned char *p = qvbuffer_pullup(dst.get(), -1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p), 4990), std::string(4990, 's'));
}

TEST(BufferAddBufferReference, RefusesItselfFrozenEndsFilesAndViews)
{
    Buffer src = new_buffer();
    qvtest::add(src.get(), "abc");
    EXPECT_EQ(qvbuffer_add_buffer_reference(src.get(), src.get()), -1);
    Buffer view = new_buffer();
    ASSERT_EQ(qvbuffer_add_buffer_reference(view.get(), src.get()), 0);
    Buffer dst = new_buffer();
    // A view can't itself be the source of further views.
    EXPECT_EQ(qvbuffer_add_buffer_reference(dst.get(), view.get()), -1);
    ASSERT_EQ(qvbuffer_freeze(dst.get(), 0), 0);
    EXPECT_EQ(qvbuffer_add_buffer_reference(dst.get(), src.get()), -1);
    Buffer empty = new_buffer();
    // dst is still frozen at its end, yet an empty source succeeds: with nothing to add, the
    // freeze doesn't matter.
    EXPECT_EQ(qvbuffer_add_buffer_reference(dst.get(), empty.get()), 0);
    EXPECT_EQ(qvbuffer_get_length(dst.get()), 0u);
}

TEST(BufferAddBufferReference, OutOfMemoryPartWayChangesNothing)
{
    Buffer src = qvtest::buffer_of_chains({"one ", "two ", "three"});
    Buffer dst = new_buffer();
    qvtest::add(dst.get(), "dst:");
    qvtest::LogCapture log;
    qvtest::CountingMemory mm;
    // The first allocation succeeds and the second fails, so the call stops part way through three
    // chains and has to undo its work.
    mm.fail_at(2);
    EXPECT_EQ(qvbuffer_add_buffer_reference(dst.get(), src.get()), -1);
    EXPECT_TRUE(log.contains(QV_LOG_WARN, "APPEND_CHAIN_MULTICAST: out of memory"));
    EXPECT_EQ(contents(dst.get()), "dst:");
    // A failed call may leave neither an extra reference on the source nor a chain marked
    // immutable.
    EXPECT_EQ(src->refcnt, 1);
    for (qvbuffer_chain *c = src->first; c; c = c->next)
        EXPECT_FALSE(c->flags & QVBUFFER_IMMUTABLE);
    EXPECT_TRUE(chains_ok(dst.get()));
}
