// Tags and nibble-form integers on their own: the byte forms, what the
// readers accept and refuse (with nothing removed), and random round
// trips, all read over buffers cut into chains at every boundary.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "corvane/tag.h"
#include "tag_buffers.h"

using namespace qvtest::tag;

namespace {

// A tag and the shortest byte form of it, which is what the encoder must write.
struct TagForm {
    uint32_t tag;
    const char *hex;
};

// Each byte holds 7 bits, lowest first, and its high bit says that another follows. 300 is 2 * 128
// + 44, so it gives 2C with the high bit set, AC, and then 02. The neighbouring values around 128,
// 16384 and 0x10000000 sit on either side of a change in length.
const TagForm kTagForms[] = {
    {0, "00"},
    {1, "01"},
    {127, "7F"},
    {128, "80 01"},
    {300, "AC 02"},
    {16383, "FF 7F"},
    {16384, "80 80 01"},
    {0x0FFFFFFF, "FF FF FF 7F"},
    {0x10000000, "80 80 80 80 01"},
    {0xFFFFFFFF, "FF FF FF FF 0F"},
};

TEST(TagForm, encodes_to_base128_bytes_and_counts_them_without_a_buffer)
{
    for (const TagForm &f : kTagForms) {
        std::string want = from_hex(f.hex);
        Buffer buf = new_buffer();
        EXPECT_EQ(qvtag_encode_tag(buf.get(), f.tag), static_cast<int>(want.size())) << f.hex;
        EXPECT_EQ(to_hex(contents(buf.get())), f.hex);
        // Without a buffer, the encoder must still return the same count.
        EXPECT_EQ(qvtag_encode_tag(nullptr, f.tag), static_cast<int>(want.size())) << f.hex;
    }
}

TEST(TagForm, peek_and_decode_read_it_back_across_every_chain_cut)
{
    for (const TagForm &f : kTagForms) {
        // One byte more than the tag, to show that the reader stops at the tag's end and leaves
        // what follows. len leaves it out.
        std::string bytes = from_hex(f.hex) + "\xEE";
        int len = static_cast<int>(bytes.size() - 1);
        for (const auto &cuts : every_cut(bytes.size())) {
            ChainedInput in(bytes, cuts);
            uint32_t tag = 0;
            ASSERT_EQ(qvtag_peek(in.get(), &tag), len) << f.hex;
            EXPECT_EQ(tag, f.tag);
            EXPECT_EQ(qvtag_peek(in.get(), nullptr), len);
            EXPECT_EQ(contents(in.get()), bytes) << "peeking removes nothing";
            // Cleared so that the value can't be left over from the peek.
            tag = 0;
            ASSERT_EQ(qvtag_decode_tag(&tag, in.get()), len) << f.hex;
            EXPECT_EQ(tag, f.tag);
            EXPECT_EQ(contents(in.get()), "\xEE") << f.hex;
        }
    }
}

// Readers take forms that are longer than needed; what they refuse they
// leave in the buffer.
struct TagRead {
    const char *hex;
    int want;  // byte count, or -1
    uint32_t tag;
};

// Four bytes carry 28 bits, so the fifth may add only 4: 0F is the largest it can be, and 10 would
// set bit 32. A last byte of 00 adds nothing but is accepted, so "80 00" reads as 0 in two bytes.
const TagRead kTagReads[] = {
    {"80 00", 2, 0},
    {"FF FF FF FF 00", 5, 0x0FFFFFFF},
    {"", -1, 0},
    {"80", -1, 0},                // ends inside the tag
    {"FF FF FF FF", -1, 0},       // four bytes, all continued
    {"FF FF FF FF 10", -1, 0},    // a fifth byte above the 32 bits
    {"FF FF FF FF 7F", -1, 0},
    {"80 80 80 80 80 00", -1, 0}, // a sixth byte
    {"80 80 80 80 8F 00", -1, 0},
};

TEST(TagForm, readers_accept_long_forms_and_refuse_broken_ones_removing_nothing)
{
    for (const TagRead &r : kTagReads) {
        std::string bytes = from_hex(r.hex);
        for (const auto &cuts : every_cut(bytes.size())) {
            ChainedInput in(bytes, cuts);
            // A marker that no row expects, so it shows whether the reader wrote to the output.
            uint32_t tag = 0xdeadbeef;
            EXPECT_EQ(qvtag_peek(in.get(), &tag), r.want) << r.hex;
            if (r.want >= 0) {
                EXPECT_EQ(tag, r.tag) << r.hex;
            }
            tag = 0xdeadbeef;
            EXPECT_EQ(qvtag_decode_tag(&tag, in.get()), r.want) << r.hex;
            if (r.want < 0) {
                // A refused decode must leave the caller's variable alone as well as the buffer.
                // For the peek above, only the return value is checked on refusal.
                EXPECT_EQ(tag, 0xdeadbeef) << r.hex;
                EXPECT_EQ(contents(in.get()), bytes) << r.hex;
            } else {
                EXPECT_EQ(tag, r.tag) << r.hex;
                EXPECT_EQ(qvbuffer_get_length(in.get()), bytes.size() - r.want) << r.hex;
            }
        }
    }
}

struct IntForm {
    uint64_t value;
    const char *hex;
    bool fits_32;
};

// The first nibble is the count of hex digits less one; the digits follow, lowest first, and a
// zero nibble fills the last byte if needed. 500000 is 0x7A120, five digits: 4, then 0 2 1 A 7,
// packed as "40 21 A7". 0x12 has two digits: 1, then 2 1 and the filler, "12 10".
const IntForm kIntForms[] = {
    {0, "00", true},
    {5, "05", true},
    {0xF, "0F", true},
    {0x10, "10 10", true},
    {0x12, "12 10", true},
    {0xFF, "1F F0", true},
    {0x123, "23 21", true},
    {0xABCD, "3D CB A0", true},
    {500000, "40 21 A7", true},
    {0x12345678, "78 76 54 32 10", true},
    {0xFFFFFFFF, "7F FF FF FF F0", true},
    {uint64_t{1} << 32, "80 00 00 00 01", false},
    {0x123456789ABCDEF0, "F0 FE DC BA 98 76 54 32 10", false},
    {UINT64_MAX, "FF FF FF FF FF FF FF FF F0", false},
};

TEST(IntForm, encodes_to_nibble_bytes_in_both_widths)
{
    for (const IntForm &f : kIntForms) {
        Buffer buf = new_buffer();
        if (f.fits_32) {
            ASSERT_EQ(qvtag_encode_int(buf.get(), static_cast<uint32_t>(f.value)), 0);
            EXPECT_EQ(to_hex(contents(buf.get())), f.hex);
            // Emptied so that the 64-bit form can be compared by itself; for values that fit, both
            // widths must write the same bytes.
            ASSERT_EQ(qvbuffer_drain(buf.get(), SIZE_MAX), 0);
        }
        ASSERT_EQ(qvtag_encode_int64(buf.get(), f.value), 0);
        EXPECT_EQ(to_hex(contents(buf.get())), f.hex);
    }
}

// What each reader makes of a form: the 32-bit one refuses nine digits or
// more, both accept leading zero digits, and a refused or short form stays
// in the buffer.
struct IntRead {
    const char *hex;
    int len;  // bytes of the form, or -1 when neither width reads it
    uint64_t value;
    // Goes by the count of digits and not by the value: the form with sixteen digits and value 1
    // is still refused by the 32-bit reader. Also false where neither width reads the form.
    bool fits_32;
};

// The refused rows promise more digits than they hold: "10" announces two and has one, and "7F FF
// FF FF" announces eight, which take five bytes, in four.
const IntRead kIntReads[] = {
    {"10 00", 2, 0, true},
    {"70 00 00 00 00", 5, 0, true},
    {"75 00 00 00 00", 5, 5, true},
    {"F1 00 00 00 00 00 00 00 00", 9, 1, false},
    {"80 00 00 00 01", 5, uint64_t{1} << 32, false},
    {"", -1, 0, false},
    {"10", -1, 0, false},
    {"7F FF FF FF", -1, 0, false},
    {"FF FF FF FF FF FF FF FF", -1, 0, false},
};

TEST(IntForm, readers_accept_leading_zeros_and_refuse_short_or_wide_forms_removing_nothing)
{
    for (const IntRead &r : kIntReads) {
        std::string bytes = from_hex(r.hex);
        for (const auto &cuts : every_cut(bytes.size())) {
            // Each width gets its own input, since a successful decode removes the form.
            ChainedInput in32(bytes, cuts);
            uint32_t v32 = 0xdeadbeef;
            int got32 = qvtag_decode_int(&v32, in32.get());
            if (r.fits_32) {
                ASSERT_EQ(got32, 0) << r.hex;
                EXPECT_EQ(v32, r.value) << r.hex;
                EXPECT_EQ(qvbuffer_get_length(in32.get()), bytes.size() - r.len);
            } else {
                EXPECT_EQ(got32, -1) << r.hex;
                EXPECT_EQ(v32, 0xdeadbeef) << r.hex;
                EXPECT_EQ(contents(in32.get()), bytes) << r.hex;
            }
            ChainedInput in64(bytes, cuts);
            uint64_t v64 = 0xdeadbeef;
            int got64 = qvtag_decode_int64(&v64, in64.get());
            EXPECT_EQ(got64, r.len < 0 ? -1 : 0) << r.hex;
            // On refusal the output keeps its marker, as with the 32-bit reader.
            EXPECT_EQ(v64, r.len < 0 ? 0xdeadbeef : r.value) << r.hex;
            EXPECT_EQ(qvbuffer_get_length(in64.get()), bytes.size() - (r.len < 0 ? 0 : r.len));
        }
    }
}

TEST(IntForm, every_truncated_form_is_refused_with_nothing_removed)
{
    for (const IntForm &f : kIntForms) {
        std::string bytes = from_hex(f.hex);
        // Starts at 0, so the empty buffer is tried too, and stops short of the whole form. The
        // first nibble fixes the length, so no proper prefix can pass as a shorter form.
        for (size_t prefix = 0; prefix < bytes.size(); ++prefix) {
            std::string cut = bytes.substr(0, prefix);
            // The last entry of every_cut is the finest, which puts each byte in its own chain.
            ChainedInput in(cut, every_cut(cut.size()).back());
            uint32_t v32;
            uint64_t v64;
            EXPECT_EQ(qvtag_decode_int(&v32, in.get()), -1) << f.hex << " / " << prefix;
            EXPECT_EQ(qvtag_decode_int64(&v64, in.get()), -1) << f.hex << " / " << prefix;
            // Both readers were given the same input, so this one check shows that neither removed
            // anything.
            EXPECT_EQ(contents(in.get()), cut);
        }
    }
}

// Values of every digit count, from a fixed seed.
template <class T>
std::vector<T> random_values(uint64_t seed, size_t count)
{
    std::mt19937_64 gen(seed);
    std::vector<T> values;
    for (size_t i = 0; i < count; ++i) {
        // Without the shift, about fifteen of sixteen values would have the full count of digits.
        // The shift stays below the width of T, as shifting by the whole width is undefined.
        unsigned drop = static_cast<unsigned>(gen() % (8 * sizeof(T)));
        values.push_back(static_cast<T>(static_cast<T>(gen()) >> drop));
    }
    return values;
}

// Writes every value into one buffer, then reads them back from a copy
// cut into 7-byte chains, so that forms straddle chain boundaries.
template <class T, class Encode, class Decode>
void expect_round_trip(const std::vector<T> &values, Encode encode, Decode decode)
{
    Buffer out = new_buffer();
    for (T v : values)
        ASSERT_EQ(encode(out.get(), v), 0);
    std::string bytes = contents(out.get());
    std::vector<size_t> cuts;
    // 20 bytes are cut at 7 and 14, giving chains of 7, 7 and 6.
    for (size_t at = 7; at < bytes.size(); at += 7)
        cuts.push_back(at);
    ChainedInput in(bytes, cuts);
    for (T v : values) {
        T got = 0;
        ASSERT_EQ(decode(&got, in.get()), 0);
        ASSERT_EQ(got, v);
    }
    // Nothing left over: the readers took exactly the bytes that the writers produced.
    EXPECT_EQ(qvbuffer_get_length(in.get()), 0u);
}

TEST(IntForm, random_values_round_trip_in_both_widths)
{
    expect_round_trip(random_values<uint32_t>(0x7a95u, 4000), qvtag_encode_int, qvtag_decode_int);
    expect_round_trip(random_values<uint64_t>(0x7a96u, 4000), qvtag_encode_int64,
                      qvtag_decode_int64);
    // The tag functions return a byte count, while expect_round_trip wants 0 for success, so these
    // two wrappers translate.
    auto encode_tag = [](qvbuffer *buf, uint32_t tag) {
        return qvtag_encode_tag(buf, tag) > 0 ? 0 : -1;
    };
    auto decode_tag = [](uint32_t *tag, qvbuffer *buf) {
        return qvtag_decode_tag(tag, buf) > 0 ? 0 : -1;
    };
    expect_round_trip(random_values<uint32_t>(0x7a97u, 4000), encode_tag, decode_tag);
}

}  // namespace
