// Names on the wire: packing with and without the compression table and
// unpacking of hostile input. Packets and output buffers sit at the very
// end of a page followed by an inaccessible one, and every case is replayed
// cut short at each byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dns-internal.h"
#include "support/counting_mm.h"
#include "support/guarded_text.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qvtest::GuardedBytes;

// The wire form of plain labels, written independently of the packer.
Bytes labels(const std::vector<std::string> &parts)
{
    // No limit is checked here: the length goes into one byte as it is, so callers keep labels
    // within 63 bytes. The parts {"a", "b"} become 1 a 1 b 0.
    Bytes out;
    for (const std::string &p : parts) {
        out.push_back(static_cast<uint8_t>(p.size()));
        out.insert(out.end(), p.begin(), p.end());
    }
    // The zero-length root label ends the name, so an empty list still gives one byte.
    out.push_back(0);
    return out;
}

std::string dotted(const std::vector<std::string> &parts)
{
    // A dot goes in front of a part once there is text before it, so the result has neither a
    // leading nor a final dot.
    std::string out;
    for (const std::string &p : parts)
        out += (out.empty() ? "" : ".") + p;
    return out;
}

// Labels of the given lengths, each filled with its own letter.
std::vector<std::string> labels_of(const std::vector<size_t> &lengths)
{
    // The lengths {2, 1} would give "aa" and "b". Different letters make a label that is lost or
    // out of place show up in the comparison.
    std::vector<std::string> parts;
    for (size_t i = 0; i < lengths.size(); ++i)
        parts.emplace_back(lengths[i], static_cast<char>('a' + i));
    return parts;
}

// Packs into a guarded buffer of exactly buf_len bytes.
int64_t pack_guarded(const std::string &name, size_t buf_len, Bytes *out)
{
    Bytes zeros(buf_len, 0);
    GuardedBytes buf(zeros.data(), zeros.size());
    const int64_t r = dns_name_pack(buf.data(), buf_len, 0, name.data(), name.size(), nullptr);
    // The name starts at offset 0, so the returned end offset is also its length. On a refusal
    // *out keeps what it held before.
    if (r > 0)
        out->assign(buf.data(), buf.data() + r);
    return r;
}

// One name and its expected result. A nonzero error is the exact return value wanted, and wire
// then stays empty and is not looked at.
struct PackCase {
    const char *what;
    std::string name;
    int64_t error;  // 0: packs to wire
    Bytes wire;
};

// The top two bits of a length byte mark pointers, which leaves six bits and a longest label of 63
// bytes.
const std::string l63(63, 'x');
const std::string l64(64, 'x');
// 253 text bytes are the longest name: 255 bytes on the wire.
const std::vector<std::string> longest = labels_of({63, 63, 63, 61});
// One byte too many: 63 + 63 + 63 + 62 = 251 bytes of labels, plus four length bytes and the
// terminator, make 256.
const std::vector<std::string> too_long = labels_of({63, 63, 63, 62});

// Refusals come in two kinds: -1 for a bad label, -2 for a name that is too long or does not fit.
// The 256-byte text has both troubles, since its last label grows to 62 + 2 = 64 bytes, and the
// expected -2 means that the length limit wins. The name with a zero byte is built with an
// explicit length, because a plain literal would end at that byte.
const PackCase kPackCases[] = {
    {"two labels", "a.b", 0, {1, 'a', 1, 'b', 0}},
    {"a final dot changes nothing", "a.b.", 0, {1, 'a', 1, 'b', 0}},
    {"the empty name is the root", "", 0, {0}},
    {"a lone dot is the root", ".", 0, {0}},
    {"a 63-byte label", l63, 0, labels({l63})},
    {"a 64-byte label", l64, -1, {}},
    {"a 64-byte label after others", "a.b." + l64, -1, {}},
    {"255 bytes on the wire", dotted(longest), 0, labels(longest)},
    {"255 bytes on the wire with a final dot", dotted(longest) + ".", 0, labels(longest)},
    {"256 bytes on the wire", dotted(too_long), -2, {}},
    {"a 255-byte text", dotted(too_long) + "x", -2, {}},
    {"a 256-byte text", dotted(too_long) + "xx", -2, {}},
    {"an empty inner label", "a..b", -1, {}},
    {"an empty first label", ".a", -1, {}},
    {"an empty label before the final dot", "a..", -1, {}},
    {"two dots", "..", -1, {}},
    {"a label ending in a zero byte keeps its terminator", std::string("ab\0", 3), 0,
     {3, 'a', 'b', 0, 0}},
};

TEST(DnsNamePack, table_of_names_packs_to_wire_or_refuses)
{
    for (const PackCase &c : kPackCases) {
        SCOPED_TRACE(c.what);
        Bytes got;
        // Names to be refused get more room than the longest name needs, so the refusal must come
        // from the name itself. Good names get exactly their own size, which also shows that the
        // packer asks for no spare byte.
        const size_t room = c.error ? 300 : c.wire.size();
        const int64_t r = pack_guarded(c.name, room, &got);
        if (c.error) {
            EXPECT_EQ(r, c.error);
            continue;
        }
        // The cut loop below relies on this size, so a mismatch ends the test here.
        ASSERT_EQ(r, static_cast<int64_t>(c.wire.size()));
        EXPECT_EQ(got, c.wire);
        // Any smaller buffer runs out, and nothing is written past it.
        for (size_t cut = 0; cut < c.wire.size(); ++cut)
            EXPECT_EQ(pack_guarded(c.name, cut, &got), -2) << "buffer of " << cut;
    }
}

TEST(DnsNamePack, packs_at_the_offset_given_and_refuses_one_past_the_buffer)
{
    uint8_t buf[16] = {};
    // The result is the offset after the name and not its length: 10 + 1 + 2 + 1 = 14.
    EXPECT_EQ(dns_name_pack(buf, sizeof(buf), 10, "ab", 2, nullptr), 14);
    // The literal is split because "a" and "b" are hex digits and would otherwise join the escape.
    // Its own closing zero serves as the fourth byte, the name's terminator.
    EXPECT_EQ(0, memcmp(buf + 10, "\x02" "ab", 4));
    // Offset 17 lies beyond the 16 bytes. Offset 16 is still a valid end position, but even the
    // root needs one byte there.
    EXPECT_EQ(dns_name_pack(buf, sizeof(buf), 17, "", 0, nullptr), -2);
    EXPECT_EQ(dns_name_pack(buf, sizeof(buf), 16, "", 0, nullptr), -2);
}

TEST(DnsNamePack, every_packed_name_unpacks_to_its_text)
{
    for (const PackCase &c : kPackCases) {
        // Refused names have no wire form to read back. A name holding a zero byte is left out
        // because the text comes back as a C string, whose comparison would stop at that byte.
        if (c.error || memchr(c.name.data(), '\0', c.name.size()))
            continue;
        SCOPED_TRACE(c.what);
        // The wire form does not record a final dot, so "a.b." comes back as "a.b" and "." as the
        // empty text.
        std::string want = c.name;
        if (!want.empty() && want.back() == '.')
            want.pop_back();
        size_t off = 0;
        char text[DNS_NAME_TEXT_BUF];
        ASSERT_EQ(dns_name_unpack(c.wire.data(), c.wire.size(), &off, text, sizeof(text)), 0);
        EXPECT_EQ(text, want);
        EXPECT_EQ(off, c.wire.size());
    }
}

// A message written name after name through one table, as a reply is.
class CompressedMessage {
public:
    // The table has no initialiser of its own, so it must be reset before the first name is
    // packed. The destructor gives back the suffix copies it gathered.
    CompressedMessage() { label_table_reset(&table_); }
    ~CompressedMessage() { label_table_clear(&table_); }
    // A copy would share the suffix texts held by the table, and both destructors would then
    // release them.
    CompressedMessage(const CompressedMessage &) = delete;
    CompressedMessage &operator=(const CompressedMessage &) = delete;

    // The bytes the name took.
    Bytes add(const std::string &name)
    {
        // The start is kept because the next line moves end_ past the new name.
        const size_t start = static_cast<size_t>(end_);
        // The whole buffer is passed with an offset, not a pointer to the free part, because
        // compression pointers count from the start of the message.
        end_ = dns_name_pack(buf_.data(), buf_.size(), end_, name.data(), name.size(), &table_);
        EXPECT_GT(end_, 0) << name;
        return Bytes(buf_.begin() + static_cast<long>(start), buf_.begin() + end_);
    }
    // Moves the write position without writing, which brings a test near the pointer limit without
    // thousands of names before it.
    void skip_to(int64_t offset) { end_ = offset; }
    std::string unpack_at(size_t off) const
    {
        // The offset is a by-value parameter, so the advance made by unpacking is dropped and the
        // message can be read again from anywhere.
        char text[DNS_NAME_TEXT_BUF];
        EXPECT_EQ(dns_name_unpack(buf_.data(), static_cast<size_t>(end_), &off, text, sizeof(text)), 0);
        return text;
    }
    const label_table &table() const { return table_; }

private:
    label_table table_;
    // Large enough to go on writing beyond offset 16383, the last one a pointer can name.
    std::vector<uint8_t> buf_ = std::vector<uint8_t>(20000);
    int64_t end_ = 0;
};

TEST(DnsNamePack, shared_suffixes_become_pointers)
{
    // The names start at offsets 0, 5, 9 and 11. "a.b.c" at 5 writes its new label and points to
    // "b.c" at 0; its repeat at 9 is nothing but a pointer to 5; "c" is found at 2, inside the
    // first name.
    CompressedMessage m;
    EXPECT_EQ(m.add("b.c"), (Bytes{1, 'b', 1, 'c', 0}));
    EXPECT_EQ(m.add("a.b.c"), (Bytes{1, 'a', 0xC0, 0x00}));
    EXPECT_EQ(m.add("a.b.c"), (Bytes{0xC0, 0x05}));
    EXPECT_EQ(m.add("c"), (Bytes{0xC0, 0x02}));
    // Suffixes compare byte for byte: letter case and a final dot count.
    EXPECT_EQ(m.add("B.c"), (Bytes{1, 'B', 0xC0, 0x02}));
    // Neither "b.c." nor its suffix "c." equals a remembered text, so the name is written in full
    // although its wire form is already there.
    EXPECT_EQ(m.add("b.c."), (Bytes{1, 'b', 1, 'c', 0}));
    // Offset 5 is read through one pointer, offset 9 through two: 9 to 5, then 5 to 0.
    EXPECT_EQ(m.unpack_at(5), "a.b.c");
    EXPECT_EQ(m.unpack_at(9), "a.b.c");
}

TEST(DnsNamePack, table_remembers_128_suffixes_and_only_below_offset_16384)
{
    // Each of these names is a single label and adds one suffix, so the loop fills the table
    // exactly.
    CompressedMessage m;
    for (int i = 0; i < LABEL_TABLE_SIZE; ++i)
        m.add("n" + std::to_string(i));
    EXPECT_EQ(m.table().count, LABEL_TABLE_SIZE);
    // A full table does not stop packing. The second "n128" is written out again, which shows that
    // the first was not remembered.
    EXPECT_EQ(m.add("n128"), (Bytes{4, 'n', '1', '2', '8', 0}));
    EXPECT_EQ(m.add("n128"), (Bytes{4, 'n', '1', '2', '8', 0}));
    // Entries made before the table filled up still work. "n0" to "n9" take four bytes each, so
    // "n5" starts at 20.
    EXPECT_EQ(m.add("n5"), (Bytes{0xC0, 5 * 4}));

    // A pointer has 14 bits for its offset, so 16383 is the last usable one. "q" starts right
    // there and its repeat becomes 0xC000 + 0x3FFF = 0xFFFF. "r" starts three bytes later and has
    // to be written again in full.
    CompressedMessage far;
    far.skip_to(16383);
    far.add("q");
    far.add("r");  // at 16386
    EXPECT_EQ(far.add("q"), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(far.add("r"), (Bytes{1, 'r', 0}));
}

TEST(DnsNamePack, a_suffix_that_cannot_be_copied_is_written_but_not_remembered)
{
    CompressedMessage m;
    {
        // The inner scope ends the injected failures before more names are added. Neither "a.b"
        // nor "b" may be remembered meanwhile, as the count of 0 below confirms.
        qvtest::CountingMemory mm;
        mm.fail_at(1, true);
        EXPECT_EQ(m.add("a.b"), (Bytes{1, 'a', 1, 'b', 0}));
    }
    EXPECT_EQ(m.table().count, 0);
    EXPECT_EQ(m.add("a.b"), (Bytes{1, 'a', 1, 'b', 0}));
    // The pointer goes to the second copy at offset 5, not to the first at 0, because the first
    // one never reached the table.
    EXPECT_EQ(m.add("a.b"), (Bytes{0xC0, 0x05}));
}

TEST(DnsNamePack, pointer_needs_two_bytes_of_room)
{
    label_table table;
    label_table_reset(&table);
    uint8_t buf[6];
    // "a" takes bytes 0 to 2, so its repeat starts at 3. A length of 4 leaves one byte for the
    // pointer and fails; a length of 5 is just enough.
    ASSERT_EQ(dns_name_pack(buf, sizeof(buf), 0, "a", 1, &table), 3);
    EXPECT_EQ(dns_name_pack(buf, 4, 3, "a", 1, &table), -2);
    EXPECT_EQ(dns_name_pack(buf, 5, 3, "a", 1, &table), 5);
    label_table_clear(&table);
    EXPECT_EQ(table.count, 0);
}

TEST(DnsLabelTable, lookup_matches_whole_texts_first_entry_first)
{
    label_table table;
    label_table_reset(&table);
    EXPECT_EQ(label_table_lookup(&table, "a", 1), -1);
    // Inserting does not look for duplicates: both entries are stored, and a lookup returns the
    // offset of the earlier one.
    EXPECT_EQ(label_table_insert(&table, "ab", 2, 7), 0);
    EXPECT_EQ(label_table_insert(&table, "ab", 2, 9), 0);
    EXPECT_EQ(label_table_lookup(&table, "ab", 2), 7);
    // The length given decides, not the end of the string: two bytes of "abc" are "ab". A mere
    // prefix of an entry, as in the next line, is no match.
    EXPECT_EQ(label_table_lookup(&table, "abc", 2), 7);
    EXPECT_EQ(label_table_lookup(&table, "a", 1), -1);
    EXPECT_EQ(label_table_lookup(&table, "AB", 2), -1);
    // Two places are already taken, so filling starts from the current count. The insertion after
    // the loop is refused and leaves no trace for the lookup.
    for (int i = table.count; i < LABEL_TABLE_SIZE; ++i)
        ASSERT_EQ(label_table_insert(&table, "x", 1, i), 0);
    EXPECT_EQ(label_table_insert(&table, "y", 1, 1), -1);
    EXPECT_EQ(label_table_lookup(&table, "y", 1), -1);
    label_table_clear(&table);
}

// One packet and the offset where reading starts. For a refused packet text and end are not looked
// at.
struct UnpackCase {
    const char *what;
    Bytes packet;
    size_t start;
    bool ok;
    std::string text;
    size_t end;  // the offset after the name
};

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A name of 200 bytes on the wire, then one that points to it from behind a
// label of len bytes.
Bytes long_suffix_then(size_t len)
{
    // The first name takes 3 * 64 + 8 + 1 = 201 bytes with its terminator, so the second starts at
    // 201. Written out, the second has 1 + len + 201 bytes: 255 for a len of 53, and 256, one too
    // many, for 54.
    const Bytes first = labels(labels_of({63, 63, 63, 7}));
    Bytes second = {static_cast<uint8_t>(len)};
    second.insert(second.end(), len, 'z');
    second.insert(second.end(), {0xC0, 0x00});
    return cat({first, second});
}

// The end offset lies behind the first pointer met, not where that pointer leads. In the chain,
// "a" at 7 points to "b" at 3, which points to "c" at 0, yet the end is 11. Pointers that lead
// forward or back into the name being read are refused, which rules out loops.
const UnpackCase kUnpackCases[] = {
    {"plain labels", labels({"a", "b"}), 0, true, "a.b", 5},
    {"the root", {0}, 0, true, "", 1},
    {"a 63-byte label", labels({l63}), 0, true, l63, 65},
    {"255 bytes on the wire", labels(longest), 0, true, dotted(longest), 255},
    {"256 bytes on the wire", labels(too_long), 0, false, "", 0},
    {"a pointer back", cat({labels({"b"}), {1, 'a', 0xC0, 0x00}}), 3, true, "a.b", 7},
    {"a lone pointer back", cat({labels({"b"}), {0xC0, 0x00}}), 3, true, "b", 5},
    {"a chain of pointers back", cat({labels({"c"}), {1, 'b', 0xC0, 0x00, 1, 'a', 0xC0, 0x03}}),
     7, true, "a.b.c", 11},
    {"255 bytes through a pointer", long_suffix_then(53), 201, true,
     dotted(labels_of({63, 63, 63, 7})).insert(0, std::string(53, 'z') + "."), 257},
    {"256 bytes through a pointer", long_suffix_then(54), 201, false, "", 0},
    {"a pointer to itself", {0xC0, 0x00}, 0, false, "", 0},
    {"a pointer to its own labels", {1, 'a', 0xC0, 0x00}, 0, false, "", 0},
    {"a forward pointer", {0xC0, 0x02, 1, 'a', 0}, 0, false, "", 0},
    {"two pointers to each other", {0xC0, 0x02, 0xC0, 0x00}, 2, false, "", 0},
    {"a pointer outside the packet", {1, 'a', 0xC0, 0x40}, 0, false, "", 0},
    {"a pointer in the last byte", {1, 'a', 0xC0}, 0, false, "", 0},
    {"the reserved 01 label form", {0x41, 'a', 0}, 0, false, "", 0},
    {"the reserved 10 label form", {0x81, 'a', 0}, 0, false, "", 0},
    {"a label past the end", {5, 'a', 'b'}, 0, false, "", 0},
    {"no terminator", {1, 'a'}, 0, false, "", 0},
    {"an offset at the end", {0}, 1, false, "", 0},
    {"an offset past the end", {0}, 2, false, "", 0},
};

int unpack_guarded(const Bytes &packet, size_t len, size_t *off, std::string *text)
{
    // Just the first len bytes are placed before the guard page, so reading one byte beyond a
    // shortened packet faults.
    GuardedBytes in(packet.data(), len);
    Bytes room(DNS_NAME_TEXT_BUF, 0);
    GuardedBytes out(room.data(), room.size());
    char *buf = reinterpret_cast<char *>(out.data());
    const int r = dns_name_unpack(in.data(), len, off, buf, room.size());
    // A refused name leaves *text alone, since the buffer need not hold a finished string then.
    if (r == 0)
        *text = buf;
    return r;
}

TEST(DnsNameUnpack, table_of_packets_unpacks_or_refuses)
{
    for (const UnpackCase &c : kUnpackCases) {
        SCOPED_TRACE(c.what);
        // The offset is both input and output, so every call needs its own start value.
        size_t off = c.start;
        std::string text;
        const int r = unpack_guarded(c.packet, c.packet.size(), &off, &text);
        if (!c.ok) {
            EXPECT_EQ(r, -1);
            continue;
        }
        ASSERT_EQ(r, 0);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(off, c.end);
        // The name's own bytes run to its end, so any shorter packet fails.
        for (size_t cut = 0; cut < c.end; ++cut) {
            // A call may have moved the offset, so it is set back before each cut.
            off = c.start;
            EXPECT_EQ(unpack_guarded(c.packet, cut, &off, &text), -1) << "cut at " << cut;
        }
    }
}

TEST(DnsNameUnpack, output_buffer_bounds_the_text)
{
    const Bytes packet = labels({"ab", "c"});
    char small[8];
    // "ab.c" has four characters and needs a fifth byte for its terminator, so sizes 0 to 4 fail.
    // The array itself is larger, and the size passed is what must hold the packer's counterpart
    // back.
    for (size_t size = 0; size <= 5; ++size) {
        size_t off = 0;
        EXPECT_EQ(dns_name_unpack(packet.data(), packet.size(), &off, small, size), size < 5 ? -1 : 0)
            << "buffer of " << size;
    }
    // The last round, with size 5, is the one that succeeded and left this text.
    EXPECT_STREQ(small, "ab.c");
}

}  // namespace
