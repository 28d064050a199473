// Tagged elements: what each writer appends, each reader over every chain
// layout, every truncated prefix failing with exactly the bytes its
// reader is allowed to have removed, and the failures that remove part of
// an element or refuse a length that does not fit.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "corvane/event.h"
#include "corvane/tag.h"
#include "mm-internal.h"
#include "support/counting_mm.h"
#include "support/log_capture.h"
#include "tag_buffers.h"

using namespace qvtest::tag;

namespace {

// Three hundred bytes is the smallest round size whose length no longer fits the one-byte form:
// 300 is 0x12C, three hex digits, written 2C 21. The same number serves as a tag, where it takes
// AC 02, so the header of this element has two bytes on both sides.
const std::string kLong(300, 'q');

using Write = std::function<int(qvbuffer *)>;

// One call of a writer and the exact bytes it has to append. Both write tests run the same rows,
// one against a buffer that accepts them and one against a frozen buffer.
struct WriteCase {
    const char *name;
    // Returns the writer's own result, 0 for success and -1 for failure, so the caller decides
    // which one it wants.
    Write write;
    std::string want;
};

std::vector<WriteCase> write_cases()
{
    // Tags go out seven bits to a byte, lowest first, with the high bit set while more follow: 128
    // is 80 01 and 300 is AC 02. Numbers and lengths start with a hex digit one less than their
    // digit count, then the digits from the lowest up, padded with 0 to a whole byte. So 0x12
    // gives 1, 2, 1 and a 0, which is 12 10, and 2^32 has nine digits and gives 80 00 00 00 01.
    return {
        {"int", [](qvbuffer *b) { return qvtag_marshal_int(b, 3, 0x12); }, from_hex("03 02 12 10")},
        {"int64 2^32", [](qvbuffer *b) { return qvtag_marshal_int64(b, 128, uint64_t{1} << 32); },
         from_hex("80 01 05 80 00 00 00 01")},
        {"string", [](qvbuffer *b) { return qvtag_marshal_string(b, 1, "abc"); },
         from_hex("01 03 61 62 63")},
        {"long string",
         [](qvbuffer *b) { return qvtag_marshal_string(b, 300, kLong.c_str()); },
         from_hex("AC 02 2C 21") + kLong},
        {"timeval",
         [](qvbuffer *b) {
             // Two numbers back to back form the payload. One second is 01; 500000 is 0x7A120,
             // five digits, so a 4 is followed by 0 2 1 A 7, giving 40 21 A7. Together that is the
             // length 4.
             timeval tv{1, 500000};
             return qvtag_marshal_timeval(b, 2, &tv);
         },
         from_hex("02 04 01 40 21 A7")},
        {"timeval max seconds",
         [](qvbuffer *b) {
             // Eight digits of F behind a 7 need nine hex digits, padded to five bytes. The zero
             // microseconds add one byte, 00, for a length of 6.
             timeval tv{0xFFFFFFFF, 0};
             return qvtag_marshal_timeval(b, 2, &tv);
         },
         from_hex("02 06 7F FF FF FF F0 00")},
        {"timeval negative seconds as their low 32 bits",
         [](qvbuffer *b) {
             // The low 32 bits of -1 are 0xFFFFFFFF, so these bytes equal those of the row above.
             // A reader cannot tell the two apart and gives 4294967295 seconds back.
             timeval tv{-1, 0};
             return qvtag_marshal_timeval(b, 2, &tv);
         },
         from_hex("02 06 7F FF FF FF F0 00")},
        {"empty under tag 0", [](qvbuffer *b) { return qvtag_marshal(b, 0, nullptr, 0); },
         from_hex("00 00")},
        {"raw under the largest tag",
         [](qvbuffer *b) { return qvtag_marshal(b, 0xFFFFFFFF, "xy", 2); },
         from_hex("FF FF FF FF 0F 02 78 79")},
        {"buffer",
         [](qvbuffer *b) {
             // The source is built inside the call, so each run of the row starts with a full one
             // even though a successful writer empties it.
             Buffer source = new_buffer();
             qvbuffer_add(source.get(), "hello", 5);
             int r = qvtag_marshal_buffer(b, 7, source.get());
             // The check holds for success alone; the frozen-end test runs this same row and gets
             // -1 here.
             if (r == 0) {
                 EXPECT_EQ(qvbuffer_get_length(source.get()), 0u) << "the source is moved";
             }
             return r;
         },
         from_hex("07 05 68 65 6C 6C 6F")},
    };
}

TEST(TagWrite, each_writer_appends_its_element_after_what_is_there)
{
    for (const WriteCase &c : write_cases()) {
        Buffer buf = new_buffer();
        // A byte already in the buffer shows that the writer appends after it and neither replaces
        // nor moves it.
        qvbuffer_add(buf.get(), "\xEE", 1);
        ASSERT_EQ(c.write(buf.get()), 0) << c.name;
        EXPECT_EQ(to_hex(contents(buf.get())), to_hex("\xEE" + c.want)) << c.name;
    }
}

TEST(TagWrite, a_frozen_end_fails_every_writer_with_nothing_appended)
{
    for (const WriteCase &c : write_cases()) {
        Buffer buf = new_buffer();
        // The 0 selects the end where data is added, which is the end the writers need.
        qvbuffer_freeze(buf.get(), 0);
        EXPECT_EQ(c.write(buf.get()), -1) << c.name;
        EXPECT_EQ(qvbuffer_get_length(buf.get()), 0u) << c.name;
    }
    // The bare encoders have no row in the table, so they are tried here. In both forms 300 takes
    // two bytes, AC 02 as a tag and 2C 21 as a number.
    Buffer buf = new_buffer();
    qvbuffer_freeze(buf.get(), 0);
    EXPECT_EQ(qvtag_encode_tag(buf.get(), 300), -1);
    EXPECT_EQ(qvtag_encode_int(buf.get(), 300), -1);
    EXPECT_EQ(qvtag_encode_int64(buf.get(), 300), -1);
}

TEST(TagWrite, a_buffer_is_not_marshalled_into_itself)
{
    Buffer buf = new_buffer();
    qvbuffer_add(buf.get(), "abc", 3);
    EXPECT_EQ(qvtag_marshal_buffer(buf.get(), 1, buf.get()), -1);
    // The refusal has to come before the header is written, or a tag and a length would now follow
    // the text.
    EXPECT_EQ(contents(buf.get()), "abc");
}

TEST(TagWrite, a_source_above_32_bits_of_length_is_refused_not_truncated)
{
    // Truncated, 2^32 + 1 bytes would be announced as one.
    Unreadable huge((size_t{1} << 32) + 1);
    Buffer source = new_buffer();
    // Adding by reference makes the buffer count more than 4 GiB without copying it. No cleanup
    // function is given, so the memory has to outlive the buffer; huge is declared first and is
    // therefore destroyed last.
    ASSERT_EQ(qvbuffer_add_reference(source.get(), huge.data(), huge.size(), nullptr, nullptr), 0);
    Buffer buf = new_buffer();
    EXPECT_EQ(qvtag_marshal_buffer(buf.get(), 1, source.get()), -1);
    EXPECT_EQ(qvbuffer_get_length(buf.get()), 0u);
    // A refused source keeps its data, in contrast to the successful move checked in the buffer
    // row of write_cases.
    EXPECT_EQ(qvbuffer_get_length(source.get()), huge.size());
}

TEST(TagWrite, a_text_above_32_bits_of_length_is_refused_not_truncated)
{
    // The string writer takes no length and measures the text itself. Kept in 32 bits, 2^32 + 1
    // would come out as 1 and the element would announce a single byte.
    HugeText text((size_t{1} << 32) + 1);
    Buffer buf = new_buffer();
    EXPECT_EQ(qvtag_marshal_string(buf.get(), 1, text.c_str()), -1);
    EXPECT_EQ(qvbuffer_get_length(buf.get()), 0u);
}

// ---- Reading whole elements -----------------------------------------------------------

// A reader over one element: its result, with its own checks of what it
// stored when it succeeds.
using Read = std::function<int(qvbuffer *)>;

// A reader with the result it has to give on a whole element. The truncation test reuses the
// reader but ignores want, as it expects -1 throughout.
struct NamedRead {
    const char *name;
    Read read;
    int want;
};

// One well-formed element with the places where its parts end. The two lengths let the truncation
// test work out how much a failing reader may have removed.
struct ElementCase {
    const char *name;
    std::string bytes;
    // The tag alone, in bytes: 1 for small tags, 2 for 300 and 5 for 0xFFFFFFFF.
    size_t tag_len;
    size_t header_len;  // tag and length
    // Readers that fit the type of this element; readers_of puts the general ones in front of
    // them.
    std::vector<NamedRead> typed;
};

// T is deduced from the function pointer and from want, and the two must agree. The wrappers below
// fix the type of want, so a plain literal at the call site still selects the right width.
template <class T>
Read read_integer(int (*unmarshal)(qvbuffer *, uint32_t, T *), uint32_t tag, T want)
{
    // Captures by value, because the returned reader is stored in a table and runs long after
    // these parameters are gone.
    return [=](qvbuffer *b) {
        T v = 0;
        int r = unmarshal(b, tag, &v);
        // The value is compared on success alone, so rows that expect a failure can pass a dummy
        // want such as 0.
        if (r >= 0) {
            EXPECT_EQ(v, want);
        }
        return r;
    };
}

Read read_int(uint32_t tag, uint32_t want)
{
    return read_integer(qvtag_unmarshal_int, tag, want);
}

Read read_int64(uint32_t tag, uint64_t want)
{
    return read_integer(qvtag_unmarshal_int64, tag, want);
}

Read read_string(uint32_t tag, std::string want)
{
    return [=](qvbuffer *b) {
        char *s = nullptr;
        int r = qvtag_unmarshal_string(b, tag, &s);
        if (r >= 0) {
            // Built from an explicit size, since the payload may hold a zero byte: "a\0b" would
            // otherwise compare as "a".
            EXPECT_EQ(std::string(s, want.size()), want);
            // The terminator is not part of the payload, so the copy must be one byte longer than
            // what was read.
            EXPECT_EQ(s[want.size()], '\0');
            // The copy belongs to the caller and goes back through the library's own free
            // function.
            event_mm_free_(s);
        }
        return r;
    };
}

Read read_fixed(uint32_t tag, std::string want)
{
    return [=](qvbuffer *b) {
        // The size of the expected text doubles as the wanted length. An empty want asks for zero
        // bytes, which the empty element under tag 0 must satisfy.
        std::string got(want.size(), '\0');
        int r = qvtag_unmarshal_fixed(b, tag, got.data(), got.size());
        if (r >= 0) {
            EXPECT_EQ(got, want);
        }
        return r;
    };
}

Read read_timeval(uint32_t tag, time_t sec, suseconds_t usec)
{
    return [=](qvbuffer *b) {
        // Starts at a value that no row expects. With 0, a reader that forgot to store the
        // microseconds would still pass where 0 is wanted.
        timeval tv{-5, -5};
        int r = qvtag_unmarshal_timeval(b, tag, &tv);
        if (r >= 0) {
            EXPECT_EQ(tv.tv_sec, sec);
            EXPECT_EQ(tv.tv_usec, usec);
        }
        return r;
    };
}

std::vector<ElementCase> element_cases()
{
    // The integer readers return the size of the encoded number, 2 for 12 10 and 9 for UINT64_MAX
    // (a count digit and sixteen digits, padded). The string, fixed and timeval readers return 0.
    // One element may be read in several ways: the int row is also valid as a 64-bit number and as
    // two raw bytes.
    return {
        {"int", from_hex("03 02 12 10"), 1, 2,
         {{"int", read_int(3, 0x12), 2},
          {"int64", read_int64(3, 0x12), 2},
          {"fixed", read_fixed(3, from_hex("12 10")), 0}}},
        {"int64 max under the largest tag",
         from_hex("FF FF FF FF 0F 09 FF FF FF FF FF FF FF FF F0"), 5, 6,
         {{"int64", read_int64(0xFFFFFFFF, UINT64_MAX), 9}}},
        {"string", from_hex("01 03 61 62 63"), 1, 2,
         {{"string", read_string(1, "abc"), 0}, {"fixed", read_fixed(1, "abc"), 0}}},
        {"long string", from_hex("AC 02 2C 21") + kLong, 2, 4,
         {{"string", read_string(300, kLong), 0}}},
        {"string with a zero byte", from_hex("05 03 61 00 62"), 1, 2,
         {{"string", read_string(5, std::string("a\0b", 3)), 0}}},
        {"timeval", from_hex("02 04 01 40 21 A7"), 1, 2,
         {{"timeval", read_timeval(2, 1, 500000), 0}}},
        {"timeval max seconds", from_hex("02 06 7F FF FF FF F0 00"), 1, 2,
         {{"timeval", read_timeval(2, 4294967295, 0), 0}}},
        {"empty under tag 0", from_hex("00 00"), 1, 2,
         {{"string", read_string(0, ""), 0}, {"fixed", read_fixed(0, ""), 0}}},
    };
}

// The readers that take any element, then the element's own.
std::vector<NamedRead> readers_of(const ElementCase &e)
{
    // What remains after the header; unmarshal_header and unmarshal both return this number.
    int payload = static_cast<int>(e.bytes.size() - e.header_len);
    std::string want_payload = e.bytes.substr(e.header_len);
    std::vector<NamedRead> all = {
        {"unmarshal_header",
         [want_payload](qvbuffer *b) {
             // No tag is wanted, so null is passed for it. The size comes back as the result, with
             // -1 for failure.
             int r = static_cast<int>(qvtag_unmarshal_header(b, nullptr));
             if (r >= 0) {
                 EXPECT_EQ(contents(b).substr(0, r), want_payload) << "the payload stays";
                 // This reader leaves the payload in place, unlike the others. Draining it here
                 // brings the buffer to the same state, so the tests can check what is left in one
                 // way for every reader.
                 qvbuffer_drain(b, static_cast<size_t>(r));
             }
             return r;
         },
         payload},
        {"consume", qvtag_consume, 0},
        {"unmarshal",
         [want_payload](qvbuffer *b) {
             Buffer dst = new_buffer();
             // The marker shows that the payload is appended to the destination, and that a failed
             // read leaves the destination as it was.
             qvbuffer_add(dst.get(), "<", 1);
             int r = static_cast<int>(qvtag_unmarshal(b, nullptr, dst.get()));
             EXPECT_EQ(contents(dst.get()), r < 0 ? "<" : "<" + want_payload);
             return r;
         },
         payload},
    };
    all.insert(all.end(), e.typed.begin(), e.typed.end());
    return all;
}

TEST(TagRead, each_reader_takes_exactly_its_element_over_every_chain_layout)
{
    for (const ElementCase &e : element_cases()) {
        // A byte of a following element, which has to be the one thing left. A reader that took
        // too much or too little would show up here.
        std::string bytes = e.bytes + "\xEE";
        for (const NamedRead &r : readers_of(e)) {
            for (const auto &cuts : every_cut(bytes.size())) {
                // Reading consumes the input, so each reader and layout gets a fresh one.
                ChainedInput in(bytes, cuts);
                ASSERT_EQ(r.read(in.get()), r.want) << e.name << ": " << r.name;
                ASSERT_EQ(contents(in.get()), "\xEE") << e.name << ": " << r.name;
            }
        }
    }
}

TEST(TagRead, peeks_report_tag_and_sizes_and_remove_nothing)
{
    for (const ElementCase &e : element_cases()) {
        ChainedInput in(e.bytes, every_cut(e.bytes.size()).back());
        uint32_t tag, payload;
        size_t total;
        // The result of the peek is the size of the tag in bytes, not its value, which goes to the
        // output argument.
        EXPECT_EQ(qvtag_peek(in.get(), &tag), static_cast<int>(e.tag_len)) << e.name;
        ASSERT_EQ(qvtag_peek_length(in.get(), &total), 0) << e.name;
        // The total covers tag, length and payload: 1 + 1 + 2 = 4 for the int element. The payload
        // length below leaves the header out and gives 2.
        EXPECT_EQ(total, e.bytes.size()) << e.name;
        ASSERT_EQ(qvtag_payload_length(in.get(), &payload), 0) << e.name;
        EXPECT_EQ(payload, e.bytes.size() - e.header_len) << e.name;
        EXPECT_EQ(contents(in.get()), e.bytes) << e.name;
    }
}

// Chains of one byte through the header, then the rest in one piece.
std::vector<size_t> header_cuts(size_t n)
{
    // With n = 4 the cuts are 1, 2 and 3; with n = 304 they are 1 to 12, and the other 292 bytes
    // stay together. Twelve exceeds the longest header in the tables. No cut falls on the end, so
    // an n of 0 or 1 gives none.
    std::vector<size_t> cuts;
    for (size_t at = 1; at < n && at <= 12; ++at)
        cuts.push_back(at);
    return cuts;
}

// A reader that fails part-way has removed the tag once it was read, and
// tag and length once both were read; peeks fail without a whole header
// and never remove anything.
TEST(TagRead, every_truncated_prefix_fails_having_removed_only_what_was_read)
{
    for (const ElementCase &e : element_cases()) {
        // Starts with the empty input and stops one byte short of the whole element, which would
        // succeed.
        for (size_t prefix = 0; prefix < e.bytes.size(); ++prefix) {
            std::string cut = e.bytes.substr(0, prefix);
            // For 03 02 12 10 the prefixes of 0, 1, 2 and 3 bytes lose 0, 1, 2 and 2 bytes. A
            // half-read tag or length is left in place, as are the payload bytes that did arrive.
            size_t removed = prefix < e.tag_len ? 0 : prefix < e.header_len ? e.tag_len : e.header_len;
            for (const NamedRead &r : readers_of(e)) {
                // Both in one piece and cut through the header, since a field that spans chains
                // must be judged incomplete at the same point.
                for (const auto &cuts : {std::vector<size_t>{}, header_cuts(cut.size())}) {
                    ChainedInput in(cut, cuts);
                    ASSERT_EQ(r.read(in.get()), -1) << e.name << ": " << r.name << " / " << prefix;
                    ASSERT_EQ(contents(in.get()), cut.substr(removed))
                        << e.name << ": " << r.name << " / " << prefix;
                }
            }
            // A fresh input for the peeks, because the readers above took theirs apart. All three
            // run on it in turn, as none may change it.
            ChainedInput in(cut, header_cuts(cut.size()));
            uint32_t tag, payload;
            size_t total;
            EXPECT_EQ(qvtag_peek(in.get(), &tag), prefix < e.tag_len ? -1 : int(e.tag_len));
            // Sizes come from the length field, so a missing payload does not make these peeks
            // fail.
            bool header = prefix >= e.header_len;
            EXPECT_EQ(qvtag_peek_length(in.get(), &total), header ? 0 : -1) << e.name << prefix;
            EXPECT_EQ(qvtag_payload_length(in.get(), &payload), header ? 0 : -1);
            EXPECT_EQ(contents(in.get()), cut);
        }
    }
}

// ---- Failures that remove part of an element ----------------------------------------

struct FailureCase {
    const char *name;
    const char *hex;
    Read read;
    // For an integer that succeeds this is the size of the number, not of the payload: 2 in the
    // row whose payload is 3 bytes long.
    int want;
    const char *left;  // what stays in the buffer, as hex
};

// Unlike read_timeval it checks the seconds whatever the result is, because a failure at the
// second number comes after the first was stored.
Read read_timeval_failing_after(uint32_t tag, time_t stored_sec)
{
    return [=](qvbuffer *b) {
        // If nothing were stored, the seconds would still be -5 and the check below would fail.
        timeval tv{-5, -5};
        int r = qvtag_unmarshal_timeval(b, tag, &tv);
        EXPECT_EQ(tv.tv_sec, stored_sec) << "seconds read stay stored";
        return r;
    };
}

// Passes a length that need not match a payload, and looks at the result alone. The rows that use
// it expect a refusal, so the contents of out are not compared.
Read read_fixed_len(uint32_t tag, size_t len)
{
    return [=](qvbuffer *b) {
        char out[8];
        return qvtag_unmarshal_fixed(b, tag, out, len);
    };
}

Read read_header()
{
    return [](qvbuffer *b) { return static_cast<int>(qvtag_unmarshal_header(b, nullptr)); };
}

// What a failure removes depends on the reader. Under a wrong tag the integer readers drop the
// tag, string and fixed drop the header, and timeval drops the whole element. A number that does
// not fit its payload takes the element with it: in 03 01 12 10 EE the payload is the single byte
// 12, which announces two digits and so needs a second byte, and 10 EE is left. Asking for 2^32 +
// 3 bytes must fail although its low 32 bits equal the payload's 3.
const FailureCase kFailures[] = {
    {"int under another tag: only the tag goes", "03 02 12 10", read_int(4, 0), -1, "02 12 10"},
    {"int64 under another tag", "03 02 12 10", read_int64(4, 0), -1, "02 12 10"},
    {"int: bytes after the form go with the payload", "03 03 12 10 FF EE", read_int(3, 0x12), 2,
     "EE"},
    {"int: a form running past the payload removes the element", "03 01 12 10 EE",
     read_int(3, 0), -1, "10 EE"},
    {"int: an empty payload holds no form", "03 00 05", read_int(3, 0), -1, "05"},
    {"int: nine digits removes the element", "03 05 80 00 00 00 01 EE", read_int(3, 0), -1, "EE"},
    {"int64: nine digits are 2^32", "03 05 80 00 00 00 01 EE", read_int64(3, uint64_t{1} << 32),
     5, "EE"},
    {"header: a length of nine digits leaves all but the tag", "03 80 00 00 00 01", read_header(),
     -1, "80 00 00 00 01"},
    {"fixed: a longer wanted length leaves the payload", "01 03 61 62 63", read_fixed_len(1, 4),
     -1, "61 62 63"},
    {"fixed: a wanted length equal in its low 32 bits only", "01 03 61 62 63",
     read_fixed_len(1, (size_t{1} << 32) + 3), -1, "61 62 63"},
    {"fixed under another tag", "01 03 61 62 63", read_fixed(2, "abc"), -1, "61 62 63"},
    {"string under another tag leaves the payload", "01 03 61 62 63", read_string(2, ""), -1,
     "61 62 63"},
    {"timeval under another tag removes the element", "02 04 01 40 21 A7 EE",
     read_timeval(3, 0, 0), -1, "EE"},
    {"timeval: numbers running past the payload", "02 01 01 40 21 A7",
     read_timeval_failing_after(2, 1), -1, "40 21 A7"},
    {"timeval: microseconds missing", "02 01 01", read_timeval_failing_after(2, 1), -1, ""},
    {"timeval: a payload longer than both numbers", "02 03 01 05 FF EE", read_timeval(2, 1, 5), 0,
     "EE"},
};

TEST(TagRead, failures_remove_what_the_reader_had_consumed)
{
    for (const FailureCase &c : kFailures) {
        std::string bytes = from_hex(c.hex);
        // The bytes left must not depend on how the input is split, so both layouts share one
        // expected value.
        for (const auto &cuts : {std::vector<size_t>{}, header_cuts(bytes.size())}) {
            ChainedInput in(bytes, cuts);
            EXPECT_EQ(c.read(in.get()), c.want) << c.name;
            EXPECT_EQ(to_hex(contents(in.get())), c.left) << c.name;
        }
    }
}

TEST(TagRead, the_whole_size_of_the_largest_element_does_not_wrap)
{
    // Tag 5 bytes, length 5 bytes, payload UINT32_MAX: the sum needs 33 bits.
    ChainedInput in(from_hex("FF FF FF FF 0F 7F FF FF FF F0"), {});
    size_t total = 0;
    uint32_t payload = 0;
    // The input holds just the ten header bytes, which is enough for a peek to work out both
    // sizes.
    ASSERT_EQ(qvtag_peek_length(in.get(), &total), 0);
    // 5 + 5 + 4294967295 is 4294967305. In 32 bits the sum would wrap to 9, less than the header
    // itself.
    EXPECT_EQ(total, size_t{0xFFFFFFFF} + 10);
    ASSERT_EQ(qvtag_payload_length(in.get(), &payload), 0);
    EXPECT_EQ(payload, 0xFFFFFFFFu);
    EXPECT_EQ(qvbuffer_get_length(in.get()), 10u);
}

TEST(TagRead, unmarshal_keeps_the_payload_when_the_destination_refuses_it)
{
    // The cut lies between header and payload, so the payload begins in a chain of its own.
    ChainedInput in(from_hex("01 03 61 62 63"), {2});
    Buffer dst = new_buffer();
    qvbuffer_freeze(dst.get(), 0);
    EXPECT_EQ(qvtag_unmarshal(in.get(), nullptr, dst.get()), -1);
    // The header was read before the move was tried and is gone. The payload is still there for
    // the caller.
    EXPECT_EQ(contents(in.get()), "abc");
    EXPECT_EQ(qvbuffer_get_length(dst.get()), 0u);
}

TEST(TagRead, unmarshal_into_its_own_source_is_refused_with_nothing_removed)
{
    Buffer buf = new_buffer();
    // The temporary lives until the end of this statement, long enough for the call to take its
    // bytes.
    qvbuffer_add(buf.get(), from_hex("01 03 61 62 63").data(), 5);
    EXPECT_EQ(qvtag_unmarshal(buf.get(), nullptr, buf.get()), -1);
    // Here the header stays as well, so the two buffers must be compared before the first byte is
    // consumed.
    EXPECT_EQ(to_hex(contents(buf.get())), "01 03 61 62 63");
}

TEST(TagRead, a_string_copy_that_cannot_be_allocated_warns_and_leaves_the_payload)
{
    qvtest::LogCapture log;
    ChainedInput in(from_hex("01 03 61 62 63"), {});
    // Set up after the input, so that the first request it sees is the reader's copy and not the
    // memory behind the input.
    qvtest::CountingMemory mm;
    mm.fail_at(1, true);
    // Any non-null pointer will do, since it is not followed. It lets the check below prove that a
    // failing reader sets the output to null.
    char *s = reinterpret_cast<char *>(&mm);
    EXPECT_EQ(qvtag_unmarshal_string(in.get(), 1, &s), -1);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(contents(in.get()), "abc");
    EXPECT_TRUE(log.contains(QV_LOG_WARN, "qvtag_unmarshal_string: malloc"));
}

TEST(TagRead, the_string_copy_of_the_longest_payload_is_sized_without_wrapping)
{
    // UINT32_MAX + 1 in 32 bits would be a zero-byte copy of 4 GiB. The
    // payload is counted but never readable; the allocation is refused.
    Unreadable payload(0xFFFFFFFF);
    ChainedInput in(from_hex("01 7F FF FF FF F0"), {});
    // The whole payload has to be buffered, or the reader would give up before asking for memory,
    // as the next test shows. The memory is declared before the input that refers to it and so
    // outlives it.
    ASSERT_EQ(qvbuffer_add_reference(in.get(), payload.data(), payload.size(), nullptr, nullptr),
              0);
    qvtest::LogCapture log;
    qvtest::CountingMemory mm;
    // Refusing the request also keeps the reader from starting to copy out of memory that cannot
    // be read.
    mm.fail_at(1, true);
    char *s = nullptr;
    EXPECT_EQ(qvtag_unmarshal_string(in.get(), 1, &s), -1);
    // The payload and its terminator: 4294967295 + 1 = 4294967296, which needs 33 bits.
    EXPECT_EQ(mm.largest_request(), size_t{0xFFFFFFFF} + 1);
    EXPECT_EQ(qvbuffer_get_length(in.get()), payload.size());
}

TEST(TagRead, a_declared_payload_not_yet_buffered_allocates_nothing)
{
    // The header announces 4294967295 bytes, but a single one, the letter a, follows.
    ChainedInput in(from_hex("01 7F FF FF FF F0 61"), {});
    qvtest::CountingMemory mm;
    char *s = nullptr;
    EXPECT_EQ(qvtag_unmarshal_string(in.get(), 1, &s), -1);
    // The announced length is held against what is buffered before memory is requested, so a large
    // claim alone costs nothing.
    EXPECT_EQ(mm.largest_request(), 0u);
    EXPECT_EQ(contents(in.get()), "a");
}

// ---- Random elements ----------------------------------------------------------------

TEST(TagRead, random_integer_elements_round_trip_under_random_tags)
{
    // A fixed seed gives the same elements in each run, so a failure can be repeated.
    std::mt19937_64 gen(0x7a98);
    struct Element {
        uint32_t tag;
        uint64_t value;
        // Selects the 64-bit writer, and later the matching reader, for this element.
        bool wide;
    };
    std::vector<Element> elements;
    Buffer out = new_buffer();
    for (int i = 0; i < 2000; ++i) {
        // Shifting by 0 to 63 spreads the values over all sizes, so short encodings occur as well
        // as long ones; unshifted numbers would nearly all have the full digit count. The tag
        // keeps its low 32 bits. The braces evaluate from left to right, which keeps the sequence
        // of draws fixed.
        Element e{static_cast<uint32_t>(gen() >> (gen() % 64)), gen() >> (gen() % 64),
                  (gen() & 1) != 0};
        // The 32-bit writer would drop the upper half, so it is cut off here to keep the value
        // comparable after reading.
        if (!e.wide)
            e.value &= 0xFFFFFFFF;
        elements.push_back(e);
        ASSERT_EQ(e.wide ? qvtag_marshal_int64(out.get(), e.tag, e.value)
                         : qvtag_marshal_int(out.get(), e.tag, static_cast<uint32_t>(e.value)),
                  0);
    }
    std::string bytes = contents(out.get());
    std::vector<size_t> cuts;
    // Pieces of five bytes fall at changing places in the elements, through tags, lengths and
    // numbers alike.
    for (size_t at = 5; at < bytes.size(); at += 5)
        cuts.push_back(at);
    ChainedInput in(bytes, cuts);
    // Elements are read in the order they were written. Nothing marks their starts, so one wrong
    // size would shift the rest, and the assertions stop at the first mismatch.
    for (const Element &e : elements) {
        uint64_t got = 0;
        uint32_t got32 = 0;
        int r = e.wide ? qvtag_unmarshal_int64(in.get(), e.tag, &got)
                       : qvtag_unmarshal_int(in.get(), e.tag, &got32);
        ASSERT_GT(r, 0);
        ASSERT_EQ(e.wide ? got : got32, e.value);
    }
    // The sizes removed have to add up to exactly what the writers appended.
    EXPECT_EQ(qvbuffer_get_length(in.get()), 0u);
}

}  // namespace
