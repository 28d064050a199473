// Queries as the resolver sends them: header, one question, and the OPT
// record once the base offers more than 512 bytes over UDP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns-internal.h"
#include "support/guarded_text.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Twelve bytes: the id 0xBEEF, flags with just "recursion desired" set, a question count of 1 and
// three counts of zero.
const Bytes kHeaderNoOpt = {0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
const Bytes kQuestion = {3, 'w', 'w', 'w', 2, 'e', 'x', 0, 0, 28, 0, 1};
const std::string kName = "www.ex";

int32_t build_guarded(uint16_t udp_size, size_t buf_len, Bytes *out)
{
    // The base is zeroed and gets just the UDP size, the one setting these tests vary.
    qvdns_base base{};
    base.udp_size_max = udp_size;
    Bytes zeros(buf_len, 0);
    qvtest::GuardedBytes buf(zeros.data(), zeros.size());
    const int32_t r = query_build(&base, kName.data(), kName.size(), 0xBEEF, TYPE_AAAA, CLASS_INET,
                                  buf.data(), buf_len);
    // A failed build returns a negative value and leaves *out as it was.
    if (r > 0)
        out->assign(buf.data(), buf.data() + r);
    return r;
}

TEST(DnsQueryBuild, plain_and_edns_queries_byte_for_byte)
{
    struct Case {
        uint16_t udp_size;
        Bytes want;
    };
    Bytes plain = kHeaderNoOpt;
    plain.insert(plain.end(), kQuestion.begin(), kQuestion.end());
    Bytes edns = plain;
    // Byte 11 is the low byte of the additional count, which has to cover the OPT record added
    // below.
    edns[11] = 1;
    // The root as owner, type 41, the offered size 0x1000 = 4096 in the class field, four zero
    // bytes in the TTL field and no data.
    const Bytes opt = {0, 0, 41, 0x10, 0x00, 0, 0, 0, 0, 0, 0};
    edns.insert(edns.end(), opt.begin(), opt.end());
    Bytes edns_513 = edns;
    // The size follows one owner byte and two type bytes. 0x0201 is 513, the smallest value above
    // the default and so the first that adds the record.
    edns_513[plain.size() + 3] = 0x02;
    edns_513[plain.size() + 4] = 0x01;
    const Case cases[] = {{DNS_UDP_SIZE_DEFAULT, plain}, {4096, edns}, {513, edns_513}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.udp_size);
        Bytes got;
        ASSERT_EQ(build_guarded(c.udp_size, c.want.size(), &got), static_cast<int32_t>(c.want.size()));
        EXPECT_EQ(got, c.want);
        qvdns_base base{};
        base.udp_size_max = c.udp_size;
        // The size to reserve may be generous but must never be below what the query takes.
        EXPECT_GE(query_max_len(&base, kName.size()), c.want.size());
        // Every shorter buffer fails: the header and the fixed fields with
        // -1, the name with the packer's -2.
        for (size_t cut = 0; cut < c.want.size(); ++cut) {
            // The name fills bytes 12 to 19: six characters, one more length byte than there are
            // dots, and the terminator. From a cut of 20 on it fits, and the type, class or OPT
            // record runs out instead.
            const bool in_name = cut >= 12 && cut < 12 + kName.size() + 2;
            EXPECT_EQ(build_guarded(c.udp_size, cut, &got), in_name ? -2 : -1) << "buffer of " << cut;
        }
    }
}

TEST(DnsQueryBuild, room_to_reserve_grows_with_the_opt_record)
{
    qvdns_base base{};
    base.udp_size_max = DNS_UDP_SIZE_DEFAULT;
    // The two results differ by 11 bytes, the size of an OPT record without data.
    EXPECT_EQ(query_max_len(&base, 20), 122u);
    base.udp_size_max = 1232;
    EXPECT_EQ(query_max_len(&base, 20), 133u);
}

TEST(DnsQueryBuild, name_failures_pass_through)
{
    qvdns_base base{};
    base.udp_size_max = DNS_UDP_SIZE_DEFAULT;
    // There is room to spare, so each failure below comes from the name.
    uint8_t buf[600];
    const std::string long_label(64, 'a');
    // This is also a label over 63 bytes, but the limit on the whole name decides and gives -2
    // instead of -1.
    const std::string long_name(260, 'a');
    EXPECT_EQ(query_build(&base, long_label.data(), long_label.size(), 1, TYPE_A, CLASS_INET, buf,
                          sizeof(buf)),
              -1);
    EXPECT_EQ(query_build(&base, long_name.data(), long_name.size(), 1, TYPE_A, CLASS_INET, buf,
                          sizeof(buf)),
              -2);
    EXPECT_EQ(query_build(&base, "a..b", 4, 1, TYPE_A, CLASS_INET, buf, sizeof(buf)), -1);
}

}  // namespace
