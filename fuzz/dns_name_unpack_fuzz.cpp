// Unpacks a name from arbitrary bytes; whatever unpacks must pack again,
// plainly and through a compression table, and unpack to the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "dns/dns-internal.h"

namespace {

constexpr size_t kRoom = 600;

std::string unpack_at(const uint8_t *packet, size_t len, size_t off, size_t expect_end)
{
    char text[DNS_NAME_TEXT_BUF];
    FUZZ_CHECK(dns_name_unpack(packet, len, &off, text, sizeof(text)) == 0);
    FUZZ_CHECK(off == expect_end);
    return text;
}

// Packs the text twice into one message through a table: the second copy
// is a single pointer to the first.
void check_repack(const std::string &text)
{
    uint8_t buf[kRoom];
    const int64_t plain = dns_name_pack(buf, sizeof(buf), 0, text.data(), text.size(), nullptr);
    if (plain < 0)
        return;  // a label held a dot: the text splits it into empty labels
    std::string want = text;
    if (!want.empty() && want.back() == '.')
        want.pop_back();
    FUZZ_CHECK(unpack_at(buf, static_cast<size_t>(plain), 0, static_cast<size_t>(plain)) == want);

    label_table table;
    label_table_reset(&table);
    const int64_t first = dns_name_pack(buf, sizeof(buf), 0, text.data(), text.size(), &table);
    const int64_t second = dns_name_pack(buf, sizeof(buf), first, text.data(), text.size(), &table);
    label_table_clear(&table);
    FUZZ_CHECK(first == plain);
    FUZZ_CHECK(second == first + (want.empty() ? 1 : 2));
    FUZZ_CHECK(unpack_at(buf, static_cast<size_t>(second), static_cast<size_t>(first),
                    static_cast<size_t>(second)) == want);
}

}  // namespace

// The first two bytes choose where the name starts in the rest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t len = size - 2;
    const uint8_t *packet = data + 2;
    size_t off = static_cast<size_t>(data[0] << 8 | data[1]) % (len + 1);
    const size_t start = off;
    char text[DNS_NAME_TEXT_BUF];
    if (dns_name_unpack(packet, len, &off, text, sizeof(text)) != 0)
        return 0;
    FUZZ_CHECK(off > start && off <= len);
    FUZZ_CHECK(strlen(text) <= DNS_NAME_WIRE_MAX - 2);
    check_repack(text);
    return 0;
}
