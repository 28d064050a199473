// Tagged elements in a chain buffer: base-128 tags, nibble-form integers
// and the elements (tag, length, payload) built from them.
//
// Readers never make the buffer contiguous: the few bytes a tag or an
// integer can span are copied out into a small scratch area and read
// there through a bounds-checked cursor, so a short buffer is a clean
// failure and a read changes nothing in the buffer's chains.
#include <cstdint>
#include <cstring>

#include "corvane/tag.h"
#include "core/log-internal.h"
#include "core/mm-internal.h"

namespace {

constexpr size_t kMaxTagBytes = 5;
constexpr size_t kMaxInt32Bytes = 5;
constexpr size_t kMaxInt64Bytes = 9;
// Tag and length in front of a payload.
constexpr size_t kMaxHeaderBytes = kMaxTagBytes + kMaxInt32Bytes;

// The bytes copied out of a buffer, handed out only within their count.
class ByteCursor {
public:
    ByteCursor(const unsigned char *bytes, size_t len) : bytes_(bytes), len_(len) {}

    bool next(unsigned char &out)
    {
        if (pos_ >= len_)
            return false;
        out = bytes_[pos_++];
        return true;
    }
    bool at(size_t i, unsigned char &out) const
    {
        if (i >= len_)
            return false;
        out = bytes_[i];
        return true;
    }
    size_t consumed() const { return pos_; }

private:
    const unsigned char *bytes_;
    size_t len_;
    size_t pos_ = 0;
};

// Copies up to want bytes from offset into out, under one hold of the
// buffer's lock; the count copied (0 when the buffer ends before offset).
size_t copy_from_offset(qvbuffer *buf, size_t offset, unsigned char *out, size_t want)
{
    qvbuffer_lock(buf);
    size_t copied = 0;
    qvbuffer_ptr at;
    if (offset < qvbuffer_get_length(buf) &&
        qvbuffer_ptr_set(buf, &at, offset, QVBUFFER_PTR_SET) == 0) {
        ssize_t n = qvbuffer_copyout_from(buf, &at, out, want);
        copied = n > 0 ? static_cast<size_t>(n) : 0;
    }
    qvbuffer_unlock(buf);
    return copied;
}

// ---- Nibble form ------------------------------------------------------------------------

// Slot k of the nibble form lies in byte k / 2: its high half for even k,
// its low half for odd k.
void put_nibble(unsigned char *form, size_t slot, unsigned nibble)
{
    unsigned char &byte = form[slot / 2];
    if (slot % 2)
        byte = static_cast<unsigned char>((byte & 0xf0) | nibble);
    else
        byte = static_cast<unsigned char>((byte & 0x0f) | (nibble << 4));
}

unsigned get_nibble(unsigned char byte, size_t slot)
{
    return slot % 2 ? byte & 0x0fu : byte >> 4;
}

// Writes the nibble form of value into form (zeroed here, 5 or 9 bytes);
// its length.
template <class T>
size_t encode_nibbles(unsigned char *form, size_t form_size, T value)
{
    memset(form, 0, form_size);
    size_t slot = 1;
    for (; value != 0; value >>= 4, ++slot)
        put_nibble(form, slot, static_cast<unsigned>(value & 0xf));
    put_nibble(form, 0, slot > 2 ? static_cast<unsigned>(slot - 2) : 0);
    return (slot + 1) / 2;
}

// Reads a nibble form starting offset bytes into buf without removing it:
// its byte count, or -1 when it is not wholly buffered or has more digits
// than T holds. *out is set only on success.
template <class T>
int decode_nibbles(T *out, qvbuffer *buf, size_t offset)
{
    constexpr size_t kMaxDigits = 2 * sizeof(T);
    unsigned char form[kMaxDigits / 2 + 1];
    size_t have = copy_from_offset(buf, offset, form, sizeof(form));
    ByteCursor cursor(form, have);
    unsigned char first;
    if (!cursor.at(0, first))
        return -1;
    size_t count = get_nibble(first, 0);
    size_t digits = count + 1;
    if (digits > kMaxDigits)
        return -1;
    size_t form_len = digits / 2 + 1;
    unsigned char last;
    if (!cursor.at(form_len - 1, last))
        return -1;
    T value = 0;
    for (size_t slot = digits; slot >= 1; --slot) {
        unsigned char byte = 0;
        cursor.at(slot / 2, byte);  // within form_len, checked above
        value = static_cast<T>((value << 4) | get_nibble(byte, slot));
    }
    *out = value;
    return static_cast<int>(form_len);
}

}  // namespace

static size_t qvtag_encode_int_internal(unsigned char form[kMaxInt32Bytes], uint32_t number)
{
    return encode_nibbles(form, kMaxInt32Bytes, number);
}

static size_t qvtag_encode_int64_internal(unsigned char form[kMaxInt64Bytes], uint64_t number)
{
    return encode_nibbles(form, kMaxInt64Bytes, number);
}

static int qvtag_decode_int_internal(uint32_t *pnumber, qvbuffer *buf, size_t offset)
{
    return decode_nibbles(pnumber, buf, offset);
}

static int qvtag_decode_int64_internal(uint64_t *pnumber, qvbuffer *buf, size_t offset)
{
    return decode_nibbles(pnumber, buf, offset);
}

// The reader for T's width, for the operations written once for both.
template <class T>
static int decode_at(T *pnumber, qvbuffer *buf, size_t offset)
{
    if constexpr (sizeof(T) == sizeof(uint64_t))
        return qvtag_decode_int64_internal(pnumber, buf, offset);
    else
        return qvtag_decode_int_internal(pnumber, buf, offset);
}

// ---- Tags -------------------------------------------------------------------------------

// The base-128 form of tag in out (5 bytes); its length.
static size_t encode_tag_bytes(unsigned char out[kMaxTagBytes], uint32_t tag)
{
    size_t n = 0;
    do {
        unsigned char byte = tag & 0x7f;
        tag >>= 7;
        if (tag)
            byte |= 0x80;
        out[n++] = byte;
    } while (tag);
    return n;
}

// Reads the tag at the front; its byte count, or -1. Removes it when
// drain is set and it was read.
static int qvtag_decode_tag_internal(uint32_t *ptag, qvbuffer *buf, bool drain)
{
    unsigned char bytes[kMaxTagBytes];
    ByteCursor cursor(bytes, copy_from_offset(buf, 0, bytes, sizeof(bytes)));
    uint32_t tag = 0;
    unsigned char byte;
    for (unsigned shift = 0; cursor.next(byte); shift += 7) {
        unsigned group = byte & 0x7fu;
        // The fifth byte carries only the top 4 of the 32 bits, and ends
        // the tag: a sixth would never fit.
        if (shift == 28 && (group > 0x0f || (byte & 0x80)))
            return -1;
        tag |= static_cast<uint32_t>(group) << shift;
        if (!(byte & 0x80)) {
            int len = static_cast<int>(cursor.consumed());
            if (drain && qvbuffer_drain(buf, static_cast<size_t>(len)) < 0)
                return -1;
            if (ptag)
                *ptag = tag;
            return len;
        }
    }
    return -1;
}

// ---- Writing ----------------------------------------------------------------------------

void qvtag_init(void) {}

int qvtag_encode_tag(qvbuffer *buf, uint32_t tag)
{
    unsigned char bytes[kMaxTagBytes];
    size_t len = encode_tag_bytes(bytes, tag);
    if (buf && qvbuffer_add(buf, bytes, len) < 0)
        return -1;
    return static_cast<int>(len);
}

int qvtag_encode_int(qvbuffer *buf, uint32_t number)
{
    unsigned char form[kMaxInt32Bytes];
    return qvbuffer_add(buf, form, qvtag_encode_int_internal(form, number));
}

int qvtag_encode_int64(qvbuffer *buf, uint64_t number)
{
    unsigned char form[kMaxInt64Bytes];
    return qvbuffer_add(buf, form, qvtag_encode_int64_internal(form, number));
}

// Tag and payload length of an element in out; their byte count.
static size_t encode_header(unsigned char out[kMaxHeaderBytes], uint32_t tag, uint32_t len)
{
    size_t n = encode_tag_bytes(out, tag);
    return n + qvtag_encode_int_internal(out + n, len);
}

// Appends header and payload in one append, so that a failure leaves
// nothing behind.
static int marshal_sized(qvbuffer *buf, uint32_t tag, const void *data, size_t len)
{
    if (len > UINT32_MAX)
        return -1;
    unsigned char header[kMaxHeaderBytes];
    qvbuffer_extent vec[2] = {
        {header, encode_header(header, tag, static_cast<uint32_t>(len))},
        {const_cast<void *>(data), len},
    };
    int n_vec = len ? 2 : 1;
    return qvbuffer_add_iovec(buf, vec, n_vec) == vec[0].iov_len + len ? 0 : -1;
}

int qvtag_marshal(qvbuffer *buf, uint32_t tag, const void *data, uint32_t len)
{
    return marshal_sized(buf, tag, data, len);
}

int qvtag_marshal_buffer(qvbuffer *buf, uint32_t tag, qvbuffer *source)
{
    // Moving a buffer into itself moves nothing: the element would claim
    // bytes that lie in front of it.
    if (source == buf)
        return -1;
    size_t len = qvbuffer_get_length(source);
    if (len > UINT32_MAX)
        return -1;
    unsigned char header[kMaxHeaderBytes];
    if (qvbuffer_add(buf, header, encode_header(header, tag, static_cast<uint32_t>(len))) < 0)
        return -1;
    return qvbuffer_add_buffer(buf, source);
}

int qvtag_marshal_int(qvbuffer *buf, uint32_t tag, uint32_t integer)
{
    unsigned char form[kMaxInt32Bytes];
    return marshal_sized(buf, tag, form, qvtag_encode_int_internal(form, integer));
}

int qvtag_marshal_int64(qvbuffer *buf, uint32_t tag, uint64_t integer)
{
    unsigned char form[kMaxInt64Bytes];
    return marshal_sized(buf, tag, form, qvtag_encode_int64_internal(form, integer));
}

int qvtag_marshal_string(qvbuffer *buf, uint32_t tag, const char *string)
{
    return marshal_sized(buf, tag, string, strlen(string));
}

int qvtag_marshal_timeval(qvbuffer *buf, uint32_t tag, const timeval *tv)
{
    unsigned char forms[2 * kMaxInt32Bytes];
    size_t len = qvtag_encode_int_internal(forms, static_cast<uint32_t>(tv->tv_sec));
    len += qvtag_encode_int_internal(forms + len, static_cast<uint32_t>(tv->tv_usec));
    return marshal_sized(buf, tag, forms, len);
}

// ---- Reading without removing -------------------------------------------------------------

int qvtag_peek(qvbuffer *buf, uint32_t *ptag)
{
    return qvtag_decode_tag_internal(ptag, buf, false);
}

// Tag and payload length of the element at the front, nothing removed;
// the header's byte count, or -1.
static int peek_header(qvbuffer *buf, uint32_t *plength)
{
    int tag_len = qvtag_decode_tag_internal(nullptr, buf, false);
    if (tag_len < 0)
        return -1;
    int len_len = qvtag_decode_int_internal(plength, buf, static_cast<size_t>(tag_len));
    return len_len < 0 ? -1 : tag_len + len_len;
}

int qvtag_peek_length(qvbuffer *buf, size_t *plength)
{
    uint32_t payload;
    int header = peek_header(buf, &payload);
    if (header < 0)
        return -1;
    // In size_t: a payload near UINT32_MAX plus its header does not wrap.
    *plength = static_cast<size_t>(header) + payload;
    return 0;
}

int qvtag_payload_length(qvbuffer *buf, uint32_t *plength)
{
    return peek_header(buf, plength) < 0 ? -1 : 0;
}

// ---- Reading and removing -------------------------------------------------------------------

int qvtag_decode_tag(uint32_t *ptag, qvbuffer *buf)
{
    return qvtag_decode_tag_internal(ptag, buf, true);
}

// Reads an integer at the front and removes it; its byte count, or -1.
template <class T>
static int decode_and_drain(T *pnumber, qvbuffer *buf)
{
    int len = decode_at(pnumber, buf, 0);
    if (len < 0 || qvbuffer_drain(buf, static_cast<size_t>(len)) < 0)
        return -1;
    return len;
}

int qvtag_decode_int(uint32_t *pnumber, qvbuffer *buf)
{
    return decode_and_drain(pnumber, buf) < 0 ? -1 : 0;
}

int qvtag_decode_int64(uint64_t *pnumber, qvbuffer *buf)
{
    return decode_and_drain(pnumber, buf) < 0 ? -1 : 0;
}

// Removes the length at the front and checks that the payload it counts
// is buffered; the length or -1.
static ssize_t unmarshal_length(qvbuffer *buf)
{
    uint32_t len;
    if (decode_and_drain(&len, buf) < 0 || qvbuffer_get_length(buf) < len)
        return -1;
    return static_cast<ssize_t>(len);
}

ssize_t qvtag_unmarshal_header(qvbuffer *buf, uint32_t *ptag)
{
    if (qvtag_decode_tag_internal(ptag, buf, true) < 0)
        return -1;
    return unmarshal_length(buf);
}

int qvtag_consume(qvbuffer *buf)
{
    ssize_t len = qvtag_unmarshal_header(buf, nullptr);
    if (len < 0 || qvbuffer_drain(buf, static_cast<size_t>(len)) < 0)
        return -1;
    return 0;
}

ssize_t qvtag_unmarshal(qvbuffer *src, uint32_t *ptag, qvbuffer *dst)
{
    // The payload would be appended from a pointer into the same buffer,
    // which the append may move.
    if (src == dst)
        return -1;
    ssize_t len = qvtag_unmarshal_header(src, ptag);
    if (len <= 0)
        return len;
    unsigned char *payload = qvbuffer_pullup(src, len);
    if (!payload || qvbuffer_add(dst, payload, static_cast<size_t>(len)) < 0)
        return -1;
    if (qvbuffer_drain(src, static_cast<size_t>(len)) < 0)
        return -1;
    return len;
}

// Removes the tag at the front and checks it; false when it is unreadable
// or another one.
static bool unmarshal_tag(qvbuffer *buf, uint32_t need_tag)
{
    uint32_t tag;
    return qvtag_decode_tag_internal(&tag, buf, true) >= 0 && tag == need_tag;
}

// The header under need_tag; the payload length, or -1 with only what the
// header read removed.
static ssize_t unmarshal_header_of(qvbuffer *buf, uint32_t need_tag)
{
    uint32_t tag;
    ssize_t len = qvtag_unmarshal_header(buf, &tag);
    return len >= 0 && tag == need_tag ? len : -1;
}

template <class T>
static int unmarshal_integer(qvbuffer *buf, uint32_t need_tag, T *pinteger)
{
    if (!unmarshal_tag(buf, need_tag))
        return -1;
    ssize_t len = unmarshal_length(buf);
    if (len < 0)
        return -1;
    T value;
    int form_len = decode_at(&value, buf, 0);
    if (qvbuffer_drain(buf, static_cast<size_t>(len)) < 0 || form_len < 0 || form_len > len)
        return -1;
    *pinteger = value;
    return form_len;
}

int qvtag_unmarshal_int(qvbuffer *buf, uint32_t need_tag, uint32_t *pinteger)
{
    return unmarshal_integer(buf, need_tag, pinteger);
}

int qvtag_unmarshal_int64(qvbuffer *buf, uint32_t need_tag, uint64_t *pinteger)
{
    return unmarshal_integer(buf, need_tag, pinteger);
}

// Copies len payload bytes to out and removes them; 0 or -1.
static int remove_payload(qvbuffer *buf, void *out, size_t len)
{
    if (len == 0)
        return 0;
    if (qvbuffer_copyout(buf, out, len) != static_cast<ssize_t>(len))
        return -1;
    return qvbuffer_drain(buf, len);
}

int qvtag_unmarshal_fixed(qvbuffer *buf, uint32_t need_tag, void *data, size_t len)
{
    ssize_t have = unmarshal_header_of(buf, need_tag);
    // Compared in full width: a wanted length above 4 GiB must not match
    // a short payload by its low 32 bits.
    if (have < 0 || static_cast<size_t>(have) != len)
        return -1;
    return remove_payload(buf, data, len);
}

int qvtag_unmarshal_string(qvbuffer *buf, uint32_t need_tag, char **pstring)
{
    ssize_t len = unmarshal_header_of(buf, need_tag);
    if (len < 0)
        return -1;
    // len is at most UINT32_MAX and wholly buffered, so len + 1 neither
    // wraps nor asks for more than the input holds.
    size_t size = static_cast<size_t>(len);
    char *string = static_cast<char *>(event_mm_malloc_(size + 1));
    if (!string) {
        event_warn("%s: malloc", __func__);
        *pstring = nullptr;
        return -1;
    }
    if (remove_payload(buf, string, size) < 0) {
        event_mm_free_(string);
        return -1;
    }
    string[size] = '\0';
    *pstring = string;
    return 0;
}

int qvtag_unmarshal_timeval(qvbuffer *buf, uint32_t need_tag, timeval *ptv)
{
    uint32_t tag;
    ssize_t len = qvtag_unmarshal_header(buf, &tag);
    if (len < 0)
        return -1;
    int result = -1;
    uint32_t seconds, microseconds;
    int sec_len = tag == need_tag ? qvtag_decode_int_internal(&seconds, buf, 0) : -1;
    if (sec_len >= 0) {
        ptv->tv_sec = static_cast<time_t>(seconds);
        int usec_len = qvtag_decode_int_internal(&microseconds, buf, static_cast<size_t>(sec_len));
        if (usec_len >= 0) {
            ptv->tv_usec = static_cast<suseconds_t>(microseconds);
            if (sec_len + usec_len <= len)
                result = 0;
        }
    }
    if (qvbuffer_drain(buf, static_cast<size_t>(len)) < 0)
        return -1;
    return result;
}
