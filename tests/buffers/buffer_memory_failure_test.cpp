// Every allocation of the operations that allocate, failed in turn: each
// run must return the failure result, keep every byte, leak nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "buffer_test_util.h"
#include "core/mm-internal.h"
#include "support/counting_mm.h"
#include "support/log_capture.h"

using qvtest::Buffer;
using qvtest::buffer_of_chains;
using qvtest::chains_ok;
using qvtest::contents;
using qvtest::CountingMemory;
using qvtest::new_buffer;

namespace {

// Either buffer may be null; sweep skips a null one in its chain check.
struct Pair {
    Buffer a, b;
};

// Builds fresh buffers with the plain allocator, runs op with allocation
// n failing (n = 1, 2, ... until a run meets no failure), frees the
// buffers and checks that nothing op allocated is left. op checks its own
// result, asking mm.injected() whether its run met the failure.
void sweep(const std::function<Pair()> &setup,
           const std::function<void(Pair &, CountingMemory &)> &op)
{
    qvtest::LogCapture quiet;
    // An operation with two allocations fails at n = 1 and n = 2, meets no failure at n = 3 and
    // ends the sweep there. The bound of 500 stops one that keeps failing.
    for (size_t n = 1; n < 500; ++n) {
        Pair p = setup();
        bool injected;
        {
            // The scope limits the counting allocator to op and the frees below. Both buffers must
            // be reset inside it, or blocks that op left in them would count as leaks.
            CountingMemory mm;
            mm.fail_at(n);
            op(p, mm);
            injected = mm.injected();
            for (const Buffer *b : {&p.a, &p.b}) {
                if (*b) {
                    EXPECT_TRUE(chains_ok(b->get()));
                }
            }
            p.a.reset();
            p.b.reset();
            EXPECT_EQ(mm.live_blocks(), 0u) << "leak with allocation " << n << " failing";
        }
        if (!injected)
            return;
    }
    ADD_FAILURE() << "the operation never completed";
}

// Takes over the buffer and leaves b null, for operations on a single buffer.
Pair one(Buffer a)
{
    return Pair{std::move(a), nullptr};
}

Pair three_chains()
{
    return one(buffer_of_chains({"aaaaa", "bbbbb", "ccccc"}));
}

}  // namespace

TEST(BufferOutOfMemory, New)
{
    // Starts from two null buffers because creating one is the operation under test. Storing it in
    // p.a lets sweep free it before counting the live blocks.
    sweep([] { return Pair{}; },
          [](Pair &p, CountingMemory &mm) {
              p.a.reset(qvbuffer_new());
              EXPECT_EQ(p.a == nullptr, mm.injected());
          });
}

TEST(BufferOutOfMemory, AddAndPrepend)
{
    // Free room at both ends, too little for the new bytes: a prepend
    // that fails must not have put part of them in front.
    auto setup = [] {
        Buffer buf = buffer_of_chains({"0123456789aaaaa", "bbbbb", "ccccc"});
        // Leaves ten unused bytes ahead of aaaaa, which a prepend could fill before it finds that
        // it needs another chain.
        qvbuffer_drain(buf.get(), 10);
        return one(std::move(buf));
    };
    for (bool front : {false, true}) {
        sweep(setup, [front](Pair &p, CountingMemory &mm) {
            std::string big(5000, 'n');
            std::string before = contents(p.a.get());
            int r = front ? qvbuffer_prepend(p.a.get(), big.data(), big.size())
                          : qvbuffer_add(p.a.get(), big.data(), big.size());
            EXPECT_EQ(r, mm.injected() ? -1 : 0);
            std::string after = mm.injected() ? before : front ? big + before : before + big;
            EXPECT_EQ(contents(p.a.get()), after);
        });
    }
}

TEST(BufferOutOfMemory, Pullup)
{
    sweep(three_chains, [](Pair &p, CountingMemory &mm) {
        // Twelve bytes span all three chains (5 + 5 + 2), so a new contiguous block is needed.
        // Failing to get it returns null with the bytes still in their old chains.
        unsigned char *r = qvbuffer_pullup(p.a.get(), 12);
        EXPECT_EQ(r == nullptr, mm.injected());
        EXPECT_EQ(contents(p.a.get()), "aaaaabbbbbccccc");
    });
}

TEST(BufferOutOfMemory, ReserveAndPrintf)
{
    // One extent asks for 9000 bytes in one piece, three allow them to be spread over chains.
    // Nothing is committed, so the contents stay the same even on success.
    for (int n_vec : {1, 3}) {
        sweep(three_chains, [n_vec](Pair &p, CountingMemory &mm) {
            qvbuffer_extent v[3];
            int r = qvbuffer_reserve_space(p.a.get(), 9000, v, n_vec);
            EXPECT_EQ(r < 0, mm.injected());
            EXPECT_EQ(contents(p.a.get()), "aaaaabbbbbccccc");
        });
    }
    sweep(three_chains, [](Pair &p, CountingMemory &mm) {
        std::string text(3000, 't');
        int r = qvbuffer_add_printf(p.a.get(), "<%s>", text.c_str());
        // The 3000 characters and the two brackets make 3002. A failure must not leave a partly
        // formatted string behind.
        EXPECT_EQ(r, mm.injected() ? -1 : 3002);
        EXPECT_EQ(contents(p.a.get()), "aaaaabbbbbccccc" + (mm.injected() ? "" : "<" + text + ">"));
    });
}

TEST(BufferOutOfMemory, AddIovecKeepsWholePiecesInOrder)
{
    sweep(three_chains, [](Pair &p, CountingMemory &) {
        std::string x(3000, 'x'), y(5000, 'y');
        qvbuffer_extent v[2] = {{x.data(), x.size()}, {y.data(), y.size()}};
        // The result is the number of bytes added: 0, 3000 for x alone or 8000 for both. 5000
        // would mean that y went in without x, which the check below rules out.
        size_t r = qvbuffer_add_iovec(p.a.get(), v, 2);
        std::string expect = "aaaaabbbbbccccc";
        if (r >= x.size())
            expect += x;
        if (r == x.size() + y.size())
            expect += y;
        EXPECT_TRUE(r == 0 || r == x.size() || r == x.size() + y.size());
        EXPECT_EQ(contents(p.a.get()), expect);
    });
}

TEST(BufferOutOfMemory, Readln)
{
    // The line crosses a chain border, so the 8 bytes "first li" and the 2 bytes "ne" have to be
    // joined in an allocated copy.
    sweep([] { return one(buffer_of_chains({"first li", "ne\r\nrest"})); },
          [](Pair &p, CountingMemory &mm) {
              size_t n;
              char *line = qvbuffer_readln(p.a.get(), &n, QVBUFFER_EOL_CRLF);
              EXPECT_EQ(line == nullptr, mm.injected());
              if (line) {
                  EXPECT_STREQ(line, "first line");
                  // The line came from the library's allocator and has to go back through it while
                  // mm is in place, or it would be counted as a leak.
                  event_mm_free_(line);
                  EXPECT_EQ(contents(p.a.get()), "rest");
              } else {
                  // The copy is allocated before anything is drained, so a failure keeps the line
                  // and its end in the buffer.
                  EXPECT_EQ(contents(p.a.get()), "first line\r\nrest");
              }
          });
}

TEST(BufferOutOfMemory, CallbackRegistration)
{
    sweep(three_chains, [](Pair &p, CountingMemory &mm) {
        auto cb = [](qvbuffer *, const qvbuffer_cb_info *, void *) {};
        // The entry is not removed here. Freeing the buffer has to release it, which the live
        // block count in sweep confirms.
        qvbuffer_cb_entry *e = qvbuffer_add_cb(p.a.get(), cb, nullptr);
        EXPECT_EQ(e == nullptr, mm.injected());
    });
    sweep(three_chains, [](Pair &p, CountingMemory &mm) {
        auto cb = [](qvbuffer *, size_t, size_t, void *) {};
        int r = qvbuffer_setcb(p.a.get(), cb, nullptr);
        EXPECT_EQ(r, mm.injected() ? -1 : 0);
    });
}

TEST(BufferOutOfMemory, AddReference)
{
    // Static so that the lambda below can reach it without a capture, which it needs to convert to
    // a plain function pointer.
    static int cleanups;
    cleanups = 0;
    sweep(three_chains, [](Pair &p, CountingMemory &mm) {
        static const char ref[] = "ref";
        auto cb = [](const void *, size_t, void *) { ++cleanups; };
        // Earlier runs may have raised the count when sweep freed their buffers, so this run
        // compares with the value at its own start.
        int before = cleanups;
        int r = qvbuffer_add_reference(p.a.get(), ref, 3, cb, nullptr);
        EXPECT_EQ(r, mm.injected() ? -1 : 0);
        // After a failure the memory still belongs to the caller, so the cleanup must not run.
        // After a success it runs later, when the buffer is freed.
        EXPECT_EQ(cleanups, before);
        EXPECT_EQ(contents(p.a.get()), mm.injected() ? "aaaaabbbbbccccc" : "aaaaabbbbbcccccref");
    });
}

TEST(BufferOutOfMemory, AddBufferReference)
{
    sweep([] { return Pair{buffer_of_chains({"dst"}), buffer_of_chains({"aa", "bb", "cc"})}; },
          [](Pair &p, CountingMemory &mm) {
              // There are three source chains to show, so an allocation can fail after some views
              // exist. Those have to be taken back, leaving exactly "dst".
              int r = qvbuffer_add_buffer_reference(p.a.get(), p.b.get());
              EXPECT_EQ(r, mm.injected() ? -1 : 0);
              EXPECT_EQ(contents(p.a.get()), mm.injected() ? "dst" : "dstaabbcc");
              EXPECT_EQ(contents(p.b.get()), "aabbcc");
          });
}

TEST(BufferOutOfMemory, RemoveBufferMovesOnlyWhatItCounts)
{
    sweep([] { return Pair{three_chains().a, buffer_of_chains({"d"})}; },
          [](Pair &p, CountingMemory &) {
              int r = qvbuffer_remove_buffer(p.a.get(), p.b.get(), 12);
              // Two whole chains, 10 bytes, move without copying. The last 2 bytes are part of
              // "ccccc" and may need new memory; if that fails the result is 10, and the bytes in
              // both buffers must agree with it.
              ASSERT_TRUE(r == 12 || r == 10) << r;
              std::string all = "aaaaabbbbbccccc";
              EXPECT_EQ(contents(p.b.get()), "d" + all.substr(0, static_cast<size_t>(r)));
              EXPECT_EQ(contents(p.a.get()), all.substr(static_cast<size_t>(r)));
          });
}

TEST(BufferOutOfMemory, AddBufferWithAPinnedLastChain)
{
    sweep(
        [] {
            Pair p{buffer_of_chains({"dst"}), buffer_of_chains({"moved", "pinned"})};
            // A pinned chain cannot simply change buffers, so moving its bytes takes an
            // allocation, which a move of unpinned chains would not show.
            qvbuffer_chain_pin_(p.b->last, QVBUFFER_MEM_PINNED_R);
            return p;
        },
        [](Pair &p, CountingMemory &mm) {
            // Remembered before the add, since p.b->last may no longer lead to this chain
            // afterwards.
            qvbuffer_chain *pinned = p.b->last;
            int r = qvbuffer_add_buffer(p.a.get(), p.b.get());
            EXPECT_EQ(r, mm.injected() ? -1 : 0);
            EXPECT_EQ(contents(p.a.get()), mm.injected() ? "dst" : "dstmovedpinned");
            EXPECT_EQ(contents(p.b.get()), mm.injected() ? "movedpinned" : "");
            // The pin is undone whether or not the add succeeded, before sweep frees the buffers.
            qvbuffer_chain_unpin_(pinned, QVBUFFER_MEM_PINNED_R);
        });
}

TEST(BufferOutOfMemory, FileSegments)
{
    char path[] = "/tmp/corvane-oom-XXXXXX";
    int fd = mkstemp(path);
    // The name goes at once; the file itself lasts until fd is closed.
    unlink(path);
    std::string data(10000, 'f');
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // The two flags cover different ways of getting the bytes, so the failure may come from
    // creating the segment or from adding it.
    for (unsigned flags : {unsigned{QVBUFFER_SEGMENT_NO_MMAP}, unsigned{QVBUFFER_SEGMENT_NO_SENDFILE}}) {
        sweep(three_chains, [fd, flags](Pair &p, CountingMemory &mm) {
            qvbuffer_file_segment *seg = qvbuffer_file_segment_new(fd, 100, 5000, flags);
            if (!seg) {
                EXPECT_TRUE(mm.injected());
                return;
            }
            int r = qvbuffer_add_file_segment(p.a.get(), seg, 0, -1);
            EXPECT_EQ(r, mm.injected() ? -1 : 0);
            // A failed add has already consumed the reference, so it is given back here only after
            // a success.
            if (r == 0)
                qvbuffer_file_segment_free(seg);
            EXPECT_EQ(qvbuffer_get_length(p.a.get()), r == 0 ? 5015u : 15u);
        });
    }
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 10000);
    close(fd);
}

TEST(BufferOutOfMemory, ReadFromASocket)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    sweep(three_chains, [&sv](Pair &p, CountingMemory &mm) {
        ASSERT_EQ(write(sv[0], "incoming", 8), 8);
        int r = qvbuffer_read(p.a.get(), sv[1], -1);
        EXPECT_EQ(r, mm.injected() ? -1 : 8);
        char tmp[16];
        if (r < 0) {
            // A failed read must leave the 8 bytes in the socket. They are taken out here, or the
            // next run would find 16 waiting.
            ASSERT_EQ(read(sv[1], tmp, sizeof(tmp)), 8);
        }
        EXPECT_EQ(contents(p.a.get()), mm.injected() ? "aaaaabbbbbccccc" : "aaaaabbbbbcccccincoming");
    });
    close(sv[0]);
    close(sv[1]);
}
