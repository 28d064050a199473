// Positions, searches across chain boundaries, end-of-line styles, line
// reading and peeking. Each line case also runs split at every byte.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "buffer_test_util.h"
#include "support/counting_mm.h"
#include "support/log_capture.h"

using qvtest::Buffer;
using qvtest::buffer_of_chains;
using qvtest::chains_ok;
using qvtest::contents;
using qvtest::new_buffer;

namespace {

// Every way of cutting s into two chains, and s whole.
std::vector<Buffer> every_split(const std::string &s)
{
    std::vector<Buffer> out;
    out.push_back(buffer_of_chains({s}));
    // k runs from 1 to size - 1, so neither half is empty: "abc" gives "abc", "a|bc" and "ab|c".
    // An input of one byte is kept whole only.
    for (size_t k = 1; k < s.size(); ++k)
        out.push_back(buffer_of_chains({s.substr(0, k), s.substr(k)}));
    return out;
}

// One read of a single line: what is in the buffer, the style, and what must come back. When found
// is false, line is empty and rest repeats the input, since a failed read removes nothing.
struct LineCase {
    const char *name;
    std::string input;
    qvbuffer_eol_style style;
    bool found;
    std::string line;
    std::string rest;
};

// The styles differ in what ends a line. ANY takes a whole run of CR and LF as one end, CRLF takes
// an LF with at most one CR before it, and CRLF_STRICT needs both. The input for NUL is given with
// its length of 5, because a plain literal would stop at the embedded null.
const LineCase kLineCases[] = {
    {"any: CR LF CR LF is one end", std::string("ab\r\n\r\ncd"), QVBUFFER_EOL_ANY, true, "ab", "cd"},
    {"any: unterminated rest", "cd", QVBUFFER_EOL_ANY, false, "", "cd"},
    {"any: lone CR ends the line", "ab\rcd\n", QVBUFFER_EOL_ANY, true, "ab", "cd\n"},
    {"any: CR run", "a\r\r\rb\n", QVBUFFER_EOL_ANY, true, "a", "b\n"},
    {"any: mixed run to the end", "x\n\r\n\r", QVBUFFER_EOL_ANY, true, "x", ""},
    {"crlf: lone CR stays in the line", "ab\rcd\n", QVBUFFER_EOL_CRLF, true, "ab\rcd", ""},
    {"crlf: CR LF", "x\r\ny", QVBUFFER_EOL_CRLF, true, "x", "y"},
    {"crlf: bare LF", "x\ny", QVBUFFER_EOL_CRLF, true, "x", "y"},
    {"crlf: leading LF is an empty line", "\nabc", QVBUFFER_EOL_CRLF, true, "", "abc"},
    {"crlf: CR run before LF keeps all but one", "a\r\r\nb", QVBUFFER_EOL_CRLF, true, "a\r", "b"},
    {"crlf: CR alone is no end", "a\rb", QVBUFFER_EOL_CRLF, false, "", "a\rb"},
    {"strict: lone CR and LF are no end", "ab\rcd\n", QVBUFFER_EOL_CRLF_STRICT, false, "", "ab\rcd\n"},
    {"strict: CR LF", "ab\ncd\r\nef", QVBUFFER_EOL_CRLF_STRICT, true, "ab\ncd", "ef"},
    {"strict: CR CR LF", "a\r\r\nb", QVBUFFER_EOL_CRLF_STRICT, true, "a\r", "b"},
    {"lf: CR stays", "ab\r\ncd", QVBUFFER_EOL_LF, true, "ab\r", "cd"},
    {"lf: none", "ab\rcd", QVBUFFER_EOL_LF, false, "", "ab\rcd"},
    {"nul", std::string("ab\0cd", 5), QVBUFFER_EOL_NUL, true, "ab", "cd"},
    {"nul: none", "ab\ncd", QVBUFFER_EOL_NUL, false, "", "ab\ncd"},
    {"unknown style", "ab\ncd", static_cast<qvbuffer_eol_style>(7), false, "", "ab\ncd"},
};

}  // namespace

TEST(BufferReadln, EveryStyleAtEverySplit)
{
    for (const LineCase &c : kLineCases) {
        // Matches the order from every_split: 0 is the uncut input, and k means a cut after k
        // bytes.
        size_t split = 0;
        for (Buffer &buf : every_split(c.input)) {
            SCOPED_TRACE(std::string(c.name) + ", split " + std::to_string(split++));
            // A value that no case expects, so a read that fails without setting the length to 0
            // is noticed.
            size_t n = 77;
            char *line = qvbuffer_readln(buf.get(), &n, c.style);
            ASSERT_EQ(line != nullptr, c.found);
            if (line) {
                // Compared by the returned length; the terminating null stands behind it and isn't
                // counted.
                EXPECT_EQ(std::string(line, n), c.line);
                EXPECT_EQ(line[n], '\0');
                // The caller owns the returned line and frees it.
                free(line);
            } else {
                EXPECT_EQ(n, 0u);
            }
            EXPECT_EQ(contents(buf.get()), c.rest);
            EXPECT_TRUE(chains_ok(buf.get()));
        }
    }
}

TEST(BufferReadln, ReadsLinesUntilOnlyAnUnterminatedOneIsLeft)
{
    // The cut falls inside "Host", so the second line has to be put together from two chains.
    Buffer buf = buffer_of_chains({"GET / HTTP/1.1\r\nHo", "st: x\r\n\r\npartial"});
    std::vector<std::string> lines;
    // The length pointer may be null. The loop ends on a null line and not on an empty one,
    // because the blank line is returned as "".
    while (char *l = qvbuffer_readln(buf.get(), nullptr, QVBUFFER_EOL_CRLF)) {
        lines.emplace_back(l);
        free(l);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"GET / HTTP/1.1", "Host: x", ""}));
    EXPECT_EQ(contents(buf.get()), "partial");
    // The rest has no line end, so readline returns null too.
    char *l = qvbuffer_readline(buf.get());
    EXPECT_EQ(l, nullptr);
}

TEST(BufferReadln, OutOfMemoryWarnsAndLeavesTheLine)
{
    Buffer buf = buffer_of_chains({"line\n"});
    qvtest::LogCapture log;
    qvtest::CountingMemory mm;
    // The failing allocation is the one for the line to be returned. The data may be removed only
    // once that has succeeded, which the unchanged contents show.
    mm.fail_at(1);
    EXPECT_EQ(qvbuffer_readln(buf.get(), nullptr, QVBUFFER_EOL_LF), nullptr);
    EXPECT_TRUE(log.contains(QV_LOG_WARN, "qvbuffer_readln: out of memory"));
    EXPECT_EQ(contents(buf.get()), "line\n");
}

TEST(BufferSearchEol, ReportsPositionAndLength)
{
    // pos is where the line end starts and len how many bytes it takes; when none is found they
    // are -1 and 0. In "ab\ncd\r\n" the strict style passes over the LF at 2 and reports the CR at
    // 5.
    struct Case {
        std::string input;
        qvbuffer_eol_style style;
        ssize_t pos;
        size_t len;
    } cases[] = {
        {"ab\r\n\r\ncd", QVBUFFER_EOL_ANY, 2, 4},
        {"ab\r\ncd", QVBUFFER_EOL_CRLF, 2, 2},
        {"\r\n", QVBUFFER_EOL_CRLF, 0, 2},
        {"abc", QVBUFFER_EOL_LF, -1, 0},
        {"ab\ncd\r\n", QVBUFFER_EOL_CRLF_STRICT, 5, 2},
    };
    for (const Case &c : cases) {
        for (Buffer &buf : every_split(c.input)) {
            // Starts out wrong on purpose, so the search has to write it even when it finds
            // nothing.
            size_t len = 99;
            qvbuffer_ptr p = qvbuffer_search_eol(buf.get(), nullptr, &len, c.style);
            EXPECT_EQ(p.pos, c.pos) << c.input;
            EXPECT_EQ(len, c.len) << c.input;
        }
    }
}

TEST(BufferSearchEol, FromAStartAndFromTheEnd)
{
    Buffer buf = buffer_of_chains({"a\nb", "c\nd"});
    qvbuffer_ptr start;
    // Position 2 is just past the LF at 1, so the next one found is at 4, in the second chain.
    ASSERT_EQ(qvbuffer_ptr_set(buf.get(), &start, 2, QVBUFFER_PTR_SET), 0);
    size_t len;
    qvbuffer_ptr p = qvbuffer_search_eol(buf.get(), &start, &len, QVBUFFER_EOL_LF);
    EXPECT_EQ(p.pos, 4);
    // 6 is the length of the data. That is a valid position, but with no chain behind it, and a
    // search from there must cope with the null chain.
    ASSERT_EQ(qvbuffer_ptr_set(buf.get(), &start, 6, QVBUFFER_PTR_SET), 0);
    EXPECT_EQ(start.chain, nullptr);
    p = qvbuffer_search_eol(buf.get(), &start, &len, QVBUFFER_EOL_LF);
    EXPECT_EQ(p.pos, -1);
    EXPECT_EQ(len, 0u);
}

TEST(BufferPtr, SetAndAddAcrossChains)
{
    Buffer buf = buffer_of_chains({"abc", "de", "fgh"});
    qvbuffer_ptr p;
    ASSERT_EQ(qvbuffer_ptr_set(buf.get(), &p, 3, QVBUFFER_PTR_SET), 0);
    EXPECT_EQ(p.chain, buf->first->next);  // a chain's end is the next one's start
    EXPECT_EQ(p.pos_in_chain, 0u);
    // 3 + 3 = 6, and the last chain starts at 5, which makes 1 the offset within it.
    ASSERT_EQ(qvbuffer_ptr_set(buf.get(), &p, 3, QVBUFFER_PTR_ADD), 0);
    EXPECT_EQ(p.pos, 6);
    EXPECT_EQ(p.chain, buf->last);
    EXPECT_EQ(p.pos_in_chain, 1u);
    ASSERT_EQ(qvbuffer_ptr_set(buf.get(), &p, 2, QVBUFFER_PTR_ADD), 0);
    EXPECT_EQ(p.pos, 8);
    EXPECT_EQ(p.chain, nullptr);  // the end of the data
    // One step past the end fails and makes the pointer invalid, and adding to an invalid pointer
    // fails again.
    EXPECT_EQ(qvbuffer_ptr_set(buf.get(), &p, 1, QVBUFFER_PTR_ADD), -1);
    EXPECT_EQ(p.pos, -1);
    EXPECT_EQ(qvbuffer_ptr_set(buf.get(), &p, 1, QVBUFFER_PTR_ADD), -1);
    // 9 is past the 8 bytes of data, while 8 itself is still allowed.
    EXPECT_EQ(qvbuffer_ptr_set(buf.get(), &p, 9, QVBUFFER_PTR_SET), -1);
    EXPECT_EQ(p.pos, -1);
    EXPECT_EQ(p.chain, nullptr);
    EXPECT_EQ(p.pos_in_chain, 0u);
}

TEST(BufferPtr, MemcmpAcrossChainsAndOutside)
{
    Buffer buf = buffer_of_chains({"abc", "de", "fgh"});
    qvbuffer_ptr p;
    ASSERT_EQ(qvbuffer_ptr_set(buf.get(), &p, 2, QVBUFFER_PTR_SET), 0);
    // From position 2 these four bytes touch all three chains: "c", "de" and "f".
    EXPECT_EQ(qvbuffer_ptr_memcmp(buf.get(), &p, "cdef", 4), 0);
    EXPECT_NE(qvbuffer_ptr_memcmp(buf.get(), &p, "cdeX", 4), 0);
    EXPECT_EQ(qvbuffer_ptr_memcmp(buf.get(), &p, "cdefgh", 6), 0);
    // 2 + 7 = 9 runs past the 8 bytes held, so the answer is -1 although the bytes present all
    // match.
    EXPECT_EQ(qvbuffer_ptr_memcmp(buf.get(), &p, "cdefghi", 7), -1);
    // Set by hand to the value that a failed search leaves in pos.
    p.pos = -1;
    EXPECT_EQ(qvbuffer_ptr_memcmp(buf.get(), &p, "c", 1), -1);
}

TEST(BufferSearch, Table)
{
    // The pieces become one chain each, from is where the search starts, and expect is the
    // position of the match in the whole buffer, or -1.
    struct Case {
        std::vector<std::string> pieces;
        std::string what;
        size_t from;
        ssize_t expect;
    } cases[] = {
        {{"xab", "cy"}, "abc", 0, 1},         // first two bytes end a chain
        {{"xa", "b", "c"}, "abc", 0, 1},      // over three chains
        {{"aab", "aabc"}, "aabc", 0, 3},      // a false start just before
        {{"abcabc"}, "abc", 1, 3},            // from a start
        {{"abcabc"}, "abd", 0, -1},
        {{"ab"}, "abc", 0, -1},               // runs off the end
        {{"abc"}, "", 2, 2},                  // empty pattern: the start
    };
    for (const Case &c : cases) {
        Buffer buf = buffer_of_chains(c.pieces);
        qvbuffer_ptr start;
        ASSERT_EQ(qvbuffer_ptr_set(buf.get(), &start, c.from, QVBUFFER_PTR_SET), 0);
        qvbuffer_ptr p = qvbuffer_search(buf.get(), c.what.data(), c.what.size(), &start);
        EXPECT_EQ(p.pos, c.expect) << c.what;
        // Copying from the returned pointer also checks its chain and offset, which pos alone
        // doesn't. The empty pattern has nothing to copy, and the longest one fits in out.
        if (c.expect >= 0 && !c.what.empty()) {
            char out[8];
            ASSERT_EQ(qvbuffer_copyout_from(buf.get(), &p, out, c.what.size()),
                      static_cast<ssize_t>(c.what.size()));
            EXPECT_EQ(std::string(out, c.what.size()), c.what);
        }
    }
}

TEST(BufferSearch, RangeEndsTheMatchAtEnd)
{
    Buffer buf = buffer_of_chains({"hello ", "world"});
    qvbuffer_ptr end;
    // "o w" covers positions 4 to 6, so the match counts only once the end is at 7 or later; the
    // match must lie wholly before the end. 11 is the end of the data.
    for (size_t e = 0; e <= 11; ++e) {
        ASSERT_EQ(qvbuffer_ptr_set(buf.get(), &end, e, QVBUFFER_PTR_SET), 0);
        qvbuffer_ptr p = qvbuffer_search_range(buf.get(), "o w", 3, nullptr, &end);
        EXPECT_EQ(p.pos, e >= 7 ? 4 : -1) << e;
    }
}

TEST(BufferFind, MakesTheMatchContiguous)
{
    Buffer buf = buffer_of_chains({"xxa", "bc", "yy"});
    // The match begins in the first chain and ends in the second, so those bytes must be joined
    // before one pointer can show them all.
    unsigned char *p = qvbuffer_find(buf.get(), reinterpret_cast<const unsigned char *>("abc"), 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p), 3), "abc");
    EXPECT_EQ(contents(buf.get()), "xxabcyy");
    EXPECT_EQ(qvbuffer_find(buf.get(), reinterpret_cast<const unsigned char *>("zz"), 2), nullptr);
}

TEST(BufferPeek, CountsAndFillsExtents)
{
    Buffer buf = buffer_of_chains({"abc", "de", "fgh"});
    // -1 asks for all the data, which takes one extent for each of the three chains.
    EXPECT_EQ(qvbuffer_peek(buf.get(), -1, nullptr, nullptr, 0), 3);
    EXPECT_EQ(qvbuffer_peek(buf.get(), 4, nullptr, nullptr, 0), 2);
    // Three bytes end exactly with the first chain, so the next one isn't counted; four bytes
    // above need both.
    EXPECT_EQ(qvbuffer_peek(buf.get(), 3, nullptr, nullptr, 0), 1);
    qvbuffer_extent v[2];
    // With a fixed length the result is the number of extents needed, even when the array is
    // smaller. The two that fit are filled.
    EXPECT_EQ(qvbuffer_peek(buf.get(), 8, nullptr, v, 2), 3);  // needs one more
    EXPECT_EQ(std::string(static_cast<char *>(v[1].iov_base), v[1].iov_len), "de");
    // With -1 the result is instead limited to the extents that the array can hold.
    EXPECT_EQ(qvbuffer_peek(buf.get(), -1, nullptr, v, 2), 2);

    qvbuffer_ptr start;
    // Position 4 is the "e" in the second chain, so the first extent starts there and not at the
    // start of the chain.
    ASSERT_EQ(qvbuffer_ptr_set(buf.get(), &start, 4, QVBUFFER_PTR_SET), 0);
    EXPECT_EQ(qvbuffer_peek(buf.get(), -1, &start, nullptr, 0), 2);
    ASSERT_EQ(qvbuffer_peek(buf.get(), 1, &start, v, 2), 1);
    EXPECT_EQ(std::string(static_cast<char *>(v[0].iov_base), v[0].iov_len), "e");
    // The end of the data is a valid start, with nothing to show.
    ASSERT_EQ(qvbuffer_ptr_set(buf.get(), &start, 8, QVBUFFER_PTR_SET), 0);
    EXPECT_EQ(qvbuffer_peek(buf.get(), -1, &start, v, 2), 0);
}

TEST(BufferPeek, EmptyBufferHasNoExtents)
{
    Buffer buf = new_buffer();
    EXPECT_EQ(qvbuffer_peek(buf.get(), -1, nullptr, nullptr, 0), 0);
    // A zero-byte append must not make a chain without data count as an extent.
    qvtest::add(buf.get(), "");
    EXPECT_EQ(qvbuffer_peek(buf.get(), -1, nullptr, nullptr, 0), 0);
}

// A chain that holds nothing may have no memory behind it at all (an empty
// reference to no memory, an empty range of a file); a scan that walks on
// into it must not hand its null pointer to the memory searches.
TEST(BufferSearch, WalksIntoAnEmptyChainWithoutMemory)
{
    auto empty_reference = [](qvbuffer *buf) {
        return qvbuffer_add_reference(buf, nullptr, 0, nullptr, nullptr);
    };
    auto empty_file_range = [](qvbuffer *buf) {
        int fd = memfd_create("corvane-test", 0);
        // The flag hands the descriptor to the segment, which closes it when freed, so it isn't
        // closed here.
        qvbuffer_file_segment *seg = qvbuffer_file_segment_new(fd, 0, 0, QVBUFFER_SEGMENT_CLOSE_ON_FREE);
        int r = qvbuffer_add_file_segment(buf, seg, 0, 0);
        // Gives up the local hold on the segment; the buffer goes on using what was added to it.
        qvbuffer_file_segment_free(seg);
        return r;
    };
    // The unary plus turns each lambda into a plain function pointer. Two lambdas have different
    // types, and the list needs one.
    for (auto add_empty_chain : {+empty_reference, +empty_file_range}) {
        Buffer buf = new_buffer();
        qvtest::add(buf.get(), "abc");
        ASSERT_EQ(add_empty_chain(buf.get()), 0);
        // "c" matches the last byte of the data, so the search has to go on into the empty chain
        // to look for "d".
        EXPECT_EQ(qvbuffer_search(buf.get(), "cd", 2, nullptr).pos, -1);
        EXPECT_EQ(qvbuffer_find(buf.get(), reinterpret_cast<const unsigned char *>("x"), 1), nullptr);
        // None of these styles finds an end in "abc", so each scan passes the data and reaches the
        // empty chain.
        for (qvbuffer_eol_style style : {QVBUFFER_EOL_ANY, QVBUFFER_EOL_CRLF, QVBUFFER_EOL_CRLF_STRICT,
                                         QVBUFFER_EOL_LF, QVBUFFER_EOL_NUL}) {
            size_t eol_len = 9;
            EXPECT_EQ(qvbuffer_search_eol(buf.get(), nullptr, &eol_len, style).pos, -1) << style;
            EXPECT_EQ(eol_len, 0u);
            EXPECT_EQ(qvbuffer_readln(buf.get(), nullptr, style), nullptr) << style;
        }
        // None of the failed searches or reads may have removed anything.
        EXPECT_EQ(contents(buf.get()), "abc");
    }
}
