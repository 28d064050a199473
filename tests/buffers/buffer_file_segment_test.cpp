// File segments against temporary files: mapping, the read fallback,
// sendfile chains over socket pairs, ranges, ownership of the descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "buffer_test_util.h"
#include "support/log_capture.h"

using qvtest::Buffer;
using qvtest::chains_ok;
using qvtest::contents;
using qvtest::new_buffer;
using qvtest::TempFile;

namespace {

// F_GETFD on a closed descriptor fails with EBADF, so any other outcome counts as open. errno is
// read only after a -1. The kernel may give the same number to the next file opened, so the tests
// ask right after the close they expect.
bool fd_is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Reset by the test that registers the callback, before its segment exists.
int g_segment_cleanups;

void count_segment_cleanup(qvbuffer_file_segment const *, int, void *)
{
    ++g_segment_cleanups;
}

}  // namespace

TEST(BufferFileSegment, RangeInMemoryMappedOrRead)
{
    for (unsigned flags : {0u, unsigned{QVBUFFER_SEGMENT_NO_MMAP}}) {
        TempFile f(100);
        // Position 5 lies outside the range 10 to 29 and is not the start of the file, so a read
        // that moved the shared descriptor position would show in the check below.
        ASSERT_EQ(lseek(f.fd(), 5, SEEK_SET), 5);
        qvbuffer_file_segment *seg = qvbuffer_file_segment_new(f.fd(), 10, 20, flags);
        ASSERT_NE(seg, nullptr);
        Buffer buf = new_buffer();
        ASSERT_EQ(qvbuffer_add_file_segment(buf.get(), seg, 0, -1), 0);
        EXPECT_EQ(contents(buf.get()), f.bytes(10, 20)) << flags;
        EXPECT_EQ(seg->is_mapping, flags ? 0u : 1u);
        EXPECT_EQ(buf->first->off, 20u);
        EXPECT_TRUE(buf->first->flags & QVBUFFER_IMMUTABLE);
        EXPECT_EQ(lseek(f.fd(), 0, SEEK_CUR), 5) << "descriptor position moved";
        // Gives up the caller's reference only. The chain holds its own, so the buffer still
        // passes the chain check afterwards.
        qvbuffer_file_segment_free(seg);
        EXPECT_TRUE(chains_ok(buf.get()));
    }
}

TEST(BufferFileSegment, MapsFromThePageHoldingAnUnalignedOffset)
{
    TempFile f(3 * 4096 + 123);
    // 5000 is not a multiple of the page size, while mmap takes page-aligned file offsets. With
    // 4096-byte pages the mapping has to start at 4096 and the data lies 904 bytes into it.
    qvbuffer_file_segment *seg = qvbuffer_file_segment_new(f.fd(), 5000, 7000, 0);
    ASSERT_NE(seg, nullptr);
    Buffer buf = new_buffer();
    ASSERT_EQ(qvbuffer_add_file_segment(buf.get(), seg, 100, 50), 0);
    // Offsets count from the start of the segment: 6990 is file offset 5000 + 6990 = 11990, and -1
    // takes the 10 bytes left of the 7000.
    ASSERT_EQ(qvbuffer_add_file_segment(buf.get(), seg, 6990, -1), 0);
    EXPECT_EQ(contents(buf.get()), f.bytes(5100, 50) + f.bytes(11990, 10));
    qvbuffer_file_segment_free(seg);
    // The caller's reference is already gone, so destroying the buffer drops the last ones and
    // releases the mapping.
    buf.reset();
}

TEST(BufferFileSegment, LengthMinusOneMeansToTheEndOfTheFile)
{
    TempFile f(1000);
    Buffer buf = new_buffer();
    qvbuffer_file_segment *seg = qvbuffer_file_segment_new(f.fd(), 900, -1, 0);
    ASSERT_NE(seg, nullptr);
    EXPECT_EQ(seg->length, 100);
    ASSERT_EQ(qvbuffer_add_file_segment(buf.get(), seg, 0, -1), 0);
    EXPECT_EQ(contents(buf.get()), f.bytes(900, 100));
    qvbuffer_file_segment_free(seg);
    // One byte past the end of the 1000-byte file is refused, since the length worked out for -1
    // would be negative.
    EXPECT_EQ(qvbuffer_file_segment_new(f.fd(), 1001, -1, 0), nullptr);
}

TEST(BufferFileSegment, BadRangesAreRefused)
{
    TempFile f(100);
    EXPECT_EQ(qvbuffer_file_segment_new(f.fd(), -1, 10, 0), nullptr);
    EXPECT_EQ(qvbuffer_file_segment_new(f.fd(), 0, -2, 0), nullptr);
    // Both this range and the next have an end, offset plus length, that does not fit in an
    // int64_t.
    EXPECT_EQ(qvbuffer_file_segment_new(f.fd(), INT64_MAX - 5, 10, 0), nullptr);
    EXPECT_EQ(qvbuffer_file_segment_new(f.fd(), 10, INT64_MAX, 0), nullptr);
    EXPECT_EQ(qvbuffer_file_segment_new(-1, 0, -1, 0), nullptr);  // fstat fails
    // Loading at creation fails for a range past the end of the file.
    EXPECT_EQ(qvbuffer_file_segment_new(f.fd(), 50, 100, QVBUFFER_SEGMENT_NO_SENDFILE), nullptr);
}

TEST(BufferFileSegment, RangeBeyondTheFileFailsInsteadOfFaulting)
{
    TempFile f(4096);
    Buffer buf = new_buffer();
    qvtest::LogCapture log;
    // Creating the segment succeeds although the file has 4096 of the 12288 bytes. The range is
    // held against the file when the add needs the bytes, because touching mapped pages past the
    // end would raise SIGBUS.
    qvbuffer_file_segment *seg = qvbuffer_file_segment_new(f.fd(), 0, 3 * 4096, 0);
    ASSERT_NE(seg, nullptr);
    EXPECT_EQ(qvbuffer_add_file_segment(buf.get(), seg, 0, -1), -1);
    EXPECT_EQ(qvbuffer_get_length(buf.get()), 0u);
    // The position is still at the end of the file, so the failed load did not leave it elsewhere.
    // The segment is not freed here because the failed add already took the caller's reference.
    EXPECT_EQ(lseek(f.fd(), 0, SEEK_CUR), 4096);
}

TEST(BufferFileSegment, AddingOutsideTheSegmentDropsTheCallersReference)
{
    TempFile f(100);
    g_segment_cleanups = 0;
    qvbuffer_file_segment *seg = qvbuffer_file_segment_new(f.fd(), 0, 50, 0);
    ASSERT_NE(seg, nullptr);
    qvbuffer_file_segment_add_cleanup_cb(seg, count_segment_cleanup, nullptr);
    Buffer buf = new_buffer();
    ASSERT_EQ(qvbuffer_add_file_segment(buf.get(), seg, 10, 10), 0);
    // One reference belongs to the caller and one to the chain just added.
    EXPECT_EQ(seg->refcnt, 2);
    // Offset 51 is past the 50-byte segment. The refused add uses up the caller's reference, so
    // calling qvbuffer_file_segment_free after it would drop one reference too many.
    EXPECT_EQ(qvbuffer_add_file_segment(buf.get(), seg, 51, -1), -1);
    EXPECT_EQ(seg->refcnt, 1);  // the chain's reference is all that is left
    EXPECT_EQ(g_segment_cleanups, 0);
    EXPECT_EQ(contents(buf.get()), f.bytes(10, 10));
    buf.reset();
    EXPECT_EQ(g_segment_cleanups, 1);
    // The segment was made with flags 0, so its end leaves the descriptor to the TempFile.
    EXPECT_TRUE(fd_is_open(f.fd()));
}

TEST(BufferFileSegment, RangesPastTheSegmentEndAreRefused)
{
    TempFile f(100);
    Buffer buf = new_buffer();
    // In turn: 41 + 10 = 51 is one byte past the end, a length of 51 is one too many, the offset
    // is negative, the sum overflows, and -1 is asked for from beyond the end.
    struct Case {
        int64_t off, len;
    } cases[] = {{41, 10}, {0, 51}, {-1, 5}, {10, INT64_MAX}, {51, -1}};
    for (const Case &c : cases) {
        // A new segment for each case, as the refused add consumes the reference it is given.
        qvbuffer_file_segment *seg = qvbuffer_file_segment_new(f.fd(), 0, 50, 0);
        ASSERT_NE(seg, nullptr);
        EXPECT_EQ(qvbuffer_add_file_segment(buf.get(), seg, c.off, c.len), -1) << c.off;
    }
    EXPECT_EQ(qvbuffer_get_length(buf.get()), 0u);
}

TEST(BufferAddFile, TakesTheDescriptorAndClosesItWhenTheBytesAreGone)
{
    TempFile f(300);
    std::string expect = f.bytes(100, 150);
    // Takes the descriptor away from the TempFile, leaving the buffer as its one owner.
    int fd = f.release();
    Buffer buf = new_buffer();
    ASSERT_EQ(qvbuffer_add_file(buf.get(), fd, 100, 150), 0);
    EXPECT_TRUE(fd_is_open(fd));
    EXPECT_EQ(contents(buf.get()), expect);
    // Draining all 150 bytes frees the chain, which held the last reference to the segment, and
    // the descriptor closes with it.
    ASSERT_EQ(qvbuffer_drain(buf.get(), 150), 0);
    EXPECT_FALSE(fd_is_open(fd));
}

// The result -1 does not tell the caller how far the call got, so ownership has to pass in every
// case, even when the range is refused or the buffer is frozen.
TEST(BufferAddFile, ClosesTheDescriptorOnEveryFailure)
{
    struct Case {
        const char *name;
        int64_t off, len;
        bool freeze;
    } cases[] = {
        {"negative offset", -5, 10, false},
        {"offset plus length overflows", INT64_MAX - 1, 10, false},
        {"frozen end", 0, 10, true},
        {"past the end with -1", 500, -1, false},
    };
    for (const Case &c : cases) {
        TempFile f(300);
        int fd = f.release();
        Buffer buf = new_buffer();
        if (c.freeze) {
            ASSERT_EQ(qvbuffer_freeze(buf.get(), 0), 0);
        }
        EXPECT_EQ(qvbuffer_add_file(buf.get(), fd, c.off, c.len), -1) << c.name;
        EXPECT_FALSE(fd_is_open(fd)) << c.name;
    }
}

TEST(BufferAddFile, AnEmptyFileAddsNothing)
{
    TempFile f(0);
    Buffer buf = new_buffer();
    qvtest::LogCapture log;
    // mmap rejects a length of zero, so an empty file must succeed without that error showing up
    // in the log.
    EXPECT_EQ(qvbuffer_add_file(buf.get(), f.release(), 0, -1), 0);
    EXPECT_EQ(qvbuffer_get_length(buf.get()), 0u);
    EXPECT_TRUE(log.lines().empty());
}

TEST(BufferSendfile, DrainsToFdKeepsTheRangeInTheFile)
{
    TempFile f(200000);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The sockets block and nothing is read until everything is written. The buffers must hold all
    // 7 + 150000 + 8 = 150015 bytes, or a write would wait forever.
    int size = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    Buffer buf = new_buffer();
    ASSERT_EQ(qvbuffer_set_flags(buf.get(), QVBUFFER_FLAG_DRAINS_TO_FD), 0);
    qvtest::add(buf.get(), "HEADER\n");
    ASSERT_EQ(lseek(f.fd(), 7, SEEK_SET), 7);
    qvbuffer_file_segment *seg = qvbuffer_file_segment_new(f.fd(), 1000, 150000, 0);
    ASSERT_NE(seg, nullptr);
    ASSERT_EQ(qvbuffer_add_file_segment(buf.get(), seg, 0, -1), 0);
    EXPECT_EQ(seg->contents, nullptr);  // nothing was read or mapped
    ASSERT_TRUE(buf->last->flags & QVBUFFER_SENDFILE);
    qvtest::add(buf.get(), "TRAILER\n");
    EXPECT_EQ(qvbuffer_get_length(buf.get()), 7u + 150000u + 8u);
    EXPECT_TRUE(chains_ok(buf.get()));

    // The memory chain first, then the file range in slices, then the rest.
    EXPECT_EQ(qvbuffer_write(buf.get(), sv[0]), 7);
    EXPECT_EQ(qvbuffer_write_at_most(buf.get(), sv[0], 1000), 1000);
    int n;
    // The loop also stops on a failed write, which is why the length is checked again after it.
    while (qvbuffer_get_length(buf.get()) > 0 && (n = qvbuffer_write(buf.get(), sv[0])) > 0) {
    }
    EXPECT_EQ(qvbuffer_get_length(buf.get()), 0u);
    // Gives the reading side an end of file, without which the read loop below would block after
    // the last byte.
    shutdown(sv[0], SHUT_WR);
    std::string got;
    char tmp[65536];
    ssize_t r;
    while ((r = read(sv[1], tmp, sizeof(tmp))) > 0)
        got.append(tmp, static_cast<size_t>(r));
    EXPECT_TRUE(qvtest::same_bytes(got, "HEADER\n" + f.bytes(1000, 150000) + "TRAILER\n"));
    // The file bytes were sent by explicit offset, leaving the descriptor where the lseek put it.
    EXPECT_EQ(lseek(f.fd(), 0, SEEK_CUR), 7);
    qvbuffer_file_segment_free(seg);
    close(sv[0]);
    close(sv[1]);
}

TEST(BufferSendfile, ReadersOfTheBufferNeverTouchTheFileRange)
{
    TempFile f(100);
    Buffer buf = new_buffer();
    ASSERT_EQ(qvbuffer_set_flags(buf.get(), QVBUFFER_FLAG_DRAINS_TO_FD), 0);
    qvtest::add(buf.get(), "ab\n");
    ASSERT_EQ(qvbuffer_add_file(buf.get(), f.release(), 0, 50), 0);
    char out[100];
    // Ten bytes reach past the 3 in memory into the file range. The call fails as a whole instead
    // of returning the 3.
    EXPECT_EQ(qvbuffer_copyout(buf.get(), out, 10), -1);
    EXPECT_EQ(qvbuffer_pullup(buf.get(), 10), nullptr);
    EXPECT_EQ(qvbuffer_search(buf.get(), "zz", 2, nullptr).pos, -1);
    // Counts the memory chain alone; the file range has no address to hand out.
    EXPECT_EQ(qvbuffer_peek(buf.get(), -1, nullptr, nullptr, 0), 1);
    char *line = qvbuffer_readln(buf.get(), nullptr, QVBUFFER_EOL_LF);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "ab");
    free(line);
    EXPECT_EQ(qvbuffer_readln(buf.get(), nullptr, QVBUFFER_EOL_LF), nullptr);
    Buffer other = new_buffer();
    EXPECT_EQ(qvbuffer_add_buffer_reference(other.get(), buf.get()), -1);
    EXPECT_EQ(qvbuffer_remove_buffer(buf.get(), other.get(), 10), -1);
    EXPECT_EQ(qvbuffer_get_length(buf.get()), 50u);
    // Moving whole chains needs no access to their bytes, so this works where the reference and
    // the partial move above are refused.
    EXPECT_EQ(qvbuffer_add_buffer(other.get(), buf.get()), 0);
    EXPECT_EQ(qvbuffer_get_length(other.get()), 50u);
}
