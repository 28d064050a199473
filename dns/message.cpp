// Names on the wire, the compression table of a reply being written, and
// the queries the resolver sends.
#include <cstring>

#include "core/mm-internal.h"
#include "dns-internal.h"

namespace {

constexpr size_t LABEL_MAX = 63;
// A compression pointer holds a 14-bit offset.
constexpr int64_t POINTER_OFFSET_LIMIT = 0x4000;
constexpr uint8_t POINTER_BITS = 0xC0;
// The OPT record after the question: root owner, TYPE, CLASS, TTL, RDLENGTH.
constexpr size_t OPT_RECORD_LEN = 11;
// The rest of a query besides its name, with slack kept for callers that
// size their block by it.
constexpr size_t QUERY_FIXED_ROOM = 102;

}  // namespace

void label_table_reset(label_table *table)
{
    table->count = 0;
}

int64_t label_table_lookup(const label_table *table, const char *text, size_t len)
{
    for (int i = 0; i < table->count; ++i) {
        const label_table_entry &e = table->entries[i];
        if (strlen(e.suffix) == len && memcmp(e.suffix, text, len) == 0)
            return e.offset;
    }
    return -1;
}

int label_table_insert(label_table *table, const char *text, size_t len, int64_t offset)
{
    if (table->count >= LABEL_TABLE_SIZE)
        return -1;
    char *copy = static_cast<char *>(event_mm_malloc_(len + 1));
    if (!copy)
        return -1;
    memcpy(copy, text, len);
    copy[len] = '\0';
    table->entries[table->count++] = {copy, offset};
    return 0;
}

void label_table_clear(label_table *table)
{
    for (int i = 0; i < table->count; ++i)
        event_mm_free_(table->entries[i].suffix);
    table->count = 0;
}

namespace {

// The length of name without its single optional final dot, or the
// packing failure of a name with an empty label ("a..b", ".a", "a..": -1)
// or one too long for the wire (-2), where a name takes a length byte per
// label and the root's zero byte.
int64_t name_text_len(const char *name, size_t len)
{
    if (len > 0 && name[len - 1] == '.')
        --len;
    if (len == 0)
        return 0;
    if (len + 2 > DNS_NAME_WIRE_MAX)
        return -2;
    if (name[0] == '.' || name[len - 1] == '.' || memmem(name, len, "..", 2))
        return -1;
    return static_cast<int64_t>(len);
}

}  // namespace

int64_t dns_name_pack(uint8_t *buf, size_t buf_len, int64_t offset, const char *name, size_t len,
                      label_table *table)
{
    if (len > DNS_NAME_WIRE_MAX || offset < 0 || static_cast<size_t>(offset) > buf_len)
        return -2;
    const int64_t text_len = name_text_len(name, len);
    if (text_len < 0)
        return text_len;
    dns_writer w{buf, buf_len, static_cast<size_t>(offset)};
    size_t pos = 0;
    while (pos < static_cast<size_t>(text_len)) {
        const char *rest = name + pos;
        const size_t rest_len = len - pos;
        if (table) {
            const int64_t target = label_table_lookup(table, rest, rest_len);
            if (target >= 0)
                return w.u16(static_cast<uint16_t>(POINTER_BITS << 8 | target))
                           ? static_cast<int64_t>(w.pos)
                           : -2;
        }
        const char *dot = static_cast<const char *>(memchr(rest, '.', text_len - pos));
        const size_t label_len = dot ? static_cast<size_t>(dot - rest) : text_len - pos;
        if (label_len > LABEL_MAX)
            return -1;
        if (label_len + 1 > w.left())
            return -2;
        if (table && static_cast<int64_t>(w.pos) < POINTER_OFFSET_LIMIT)
            label_table_insert(table, rest, rest_len, static_cast<int64_t>(w.pos));
        w.u8(static_cast<uint8_t>(label_len));
        w.bytes(rest, label_len);
        pos += label_len + 1;
    }
    return w.u8(0) ? static_cast<int64_t>(w.pos) : -2;
}

int dns_name_unpack(const uint8_t *packet, size_t len, size_t *offset, char *out, size_t out_size)
{
    if (*offset > len || out_size == 0)
        return -1;
    dns_cursor c{packet, len, *offset};
    // Where the labels being read began: a pointer must lead before it, so
    // every hop goes strictly backwards and no name can loop.
    size_t run_start = c.pos;
    size_t resume = 0;
    size_t text_len = 0;
    size_t wire_len = 1;
    for (;;) {
        uint8_t n;
        if (!c.u8(&n))
            return -1;
        if (n == 0)
            break;
        if ((n & POINTER_BITS) == POINTER_BITS) {
            uint8_t low;
            if (!c.u8(&low))
                return -1;
            const size_t target = static_cast<size_t>(n & ~POINTER_BITS) << 8 | low;
            if (target >= run_start)
                return -1;
            if (!resume)
                resume = c.pos;
            c.pos = run_start = target;
            continue;
        }
        if (n & POINTER_BITS)
            return -1;  // the reserved 01 and 10 label forms
        wire_len += n + 1u;
        if (wire_len > DNS_NAME_WIRE_MAX)
            return -1;
        const size_t dot = text_len ? 1 : 0;
        const uint8_t *label = c.bytes(n);
        if (!label || text_len + dot + n >= out_size)
            return -1;
        if (dot)
            out[text_len++] = '.';
        memcpy(out + text_len, label, n);
        text_len += n;
    }
    out[text_len] = '\0';
    *offset = resume ? resume : c.pos;
    return 0;
}

size_t query_max_len(const qvdns_base *base, size_t name_len)
{
    size_t room = name_len + QUERY_FIXED_ROOM;
    if (base->udp_size_max > DNS_UDP_SIZE_DEFAULT)
        room += OPT_RECORD_LEN;
    return room;
}

int32_t query_build(const qvdns_base *base, const char *name, size_t name_len, uint16_t trans_id,
                    uint16_t type, uint16_t qclass, uint8_t *buf, size_t buf_len)
{
    const bool edns = base->udp_size_max > DNS_UDP_SIZE_DEFAULT;
    dns_writer w{buf, buf_len, 0};
    if (!w.u16(trans_id) || !w.u16(DNS_FLAG_RD) || !w.u16(1) || !w.u16(0) || !w.u16(0) ||
        !w.u16(edns ? 1 : 0))
        return -1;
    const int64_t end = dns_name_pack(buf, buf_len, static_cast<int64_t>(w.pos), name, name_len, nullptr);
    if (end < 0)
        return static_cast<int32_t>(end);
    w.pos = static_cast<size_t>(end);
    if (!w.u16(type) || !w.u16(qclass))
        return -1;
    // The OPT record offers our UDP payload size in its CLASS field.
    if (edns && !(w.u8(0) && w.u16(TYPE_OPT) && w.u16(base->udp_size_max) && w.u32(0) && w.u16(0)))
        return -1;
    return static_cast<int32_t>(w.pos);
}
