// Every tagged-encoding reader over arbitrary bytes in a chain buffer,
// each on a fresh buffer built the same way, checked against a plain
// model of the forms read straight from the bytes:
// - results, stored values and the bytes removed (also when a reader
//   fails part-way) are the model's;
// - no allocation is larger than the input could describe;
// - whatever decodes re-encodes to the same bytes when its form was the
//   shortest one (a nibble form may differ only in its padding nibble),
//   and never to longer ones.
//
// Input: a layout byte (the chain length the data is cut into, 0 for one
// chain), a tag byte (whether the typed readers are asked for the tag the
// data holds or another), a length byte (the fixed reader's wanted length
// relative to the payload), then the data.
#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/buffer.h"
#include "corvane/event.h"
#include "corvane/tag.h"
#include "core/mm-internal.h"
#include "fuzz_check.h"

namespace {

// ---- Allocation bound --------------------------------------------------------------------

size_t g_largest_request = 0;

void note_request(size_t size)
{
    if (size > g_largest_request)
        g_largest_request = size;
}

void *noting_malloc(size_t size)
{
    note_request(size);
    return malloc(size);
}

void *noting_realloc(void *p, size_t size)
{
    note_request(size);
    return realloc(p, size);
}

// A chain for n bytes may be rounded up to twice that, plus its record.
bool allocation_fits(size_t input_size)
{
    return g_largest_request <= 2 * input_size + 4096;
}

// ---- Buffers -----------------------------------------------------------------------------

struct BufferFree {
    void operator()(qvbuffer *buf) const { qvbuffer_free(buf); }
};
using Buffer = std::unique_ptr<qvbuffer, BufferFree>;

// The data as references to the input itself, chain_len bytes a chain, so
// that a read past the input's end is one past its allocation.
Buffer chained(std::string_view data, size_t chain_len)
{
    Buffer buf(qvbuffer_new());
    FUZZ_CHECK(buf != nullptr);
    size_t step = chain_len ? chain_len : data.size();
    for (size_t at = 0; at < data.size(); at += step) {
        size_t n = std::min(step, data.size() - at);
        FUZZ_CHECK(qvbuffer_add_reference(buf.get(), data.data() + at, n, nullptr, nullptr) == 0);
    }
    return buf;
}

std::string contents(qvbuffer *buf)
{
    std::string out(qvbuffer_get_length(buf), '\0');
    FUZZ_CHECK(qvbuffer_copyout(buf, out.data(), out.size()) == static_cast<ssize_t>(out.size()));
    return out;
}

// ---- The model ------------------------------------------------------------------------------

struct Form {
    bool ok = false;
    uint64_t value = 0;
    size_t len = 0;
    size_t digits = 0;  // nibble forms only
};

Form model_tag(std::string_view b, size_t at)
{
    Form f;
    for (size_t i = 0; i < 5 && at + i < b.size(); ++i) {
        auto byte = static_cast<unsigned char>(b[at + i]);
        if (i == 4 && byte > 0x0f)
            return f;
        f.value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80)) {
            f.ok = true;
            f.len = i + 1;
            return f;
        }
    }
    return f;
}

Form model_nibbles(std::string_view b, size_t at, size_t max_digits)
{
    Form f;
    if (at >= b.size())
        return f;
    auto nibble = [&](size_t slot) {
        auto byte = static_cast<unsigned char>(b[at + slot / 2]);
        return slot % 2 ? byte & 0x0fu : byte >> 4;
    };
    f.digits = nibble(0) + 1;
    f.len = f.digits / 2 + 1;
    if (f.digits > max_digits || b.size() - at < f.len)
        return f;
    for (size_t slot = f.digits; slot >= 1; --slot)
        f.value = (f.value << 4) | nibble(slot);
    f.ok = true;
    return f;
}

// What an element reader gets to, and how much it has removed on the way.
struct Element {
    Form tag, length;
    size_t header = 0;
    bool whole = false;  // tag, length and payload all present
    size_t removed_on_failure = 0;
};

Element model_element(std::string_view b)
{
    Element e;
    e.tag = model_tag(b, 0);
    if (!e.tag.ok)
        return e;
    e.removed_on_failure = e.tag.len;
    e.length = model_nibbles(b, e.tag.len, 8);
    if (!e.length.ok)
        return e;
    e.header = e.tag.len + e.length.len;
    e.removed_on_failure = e.header;
    e.whole = b.size() - e.header >= e.length.value;
    return e;
}

// ---- Re-encoding -------------------------------------------------------------------------------

void check_tag_reencodes(std::string_view form, uint32_t tag)
{
    Buffer out(qvbuffer_new());
    int n = qvtag_encode_tag(out.get(), tag);
    FUZZ_CHECK(n > 0 && static_cast<size_t>(n) <= form.size());
    if (static_cast<size_t>(n) == form.size())
        FUZZ_CHECK(contents(out.get()) == form);
}

// A form with the writer's digit count (no leading zero digits) is the
// writer's, but for the padding nibble after an even number of digits,
// which readers ignore; any other form is longer or as long.
void check_nibbles_reencode(std::string_view form, size_t digits, std::string_view again)
{
    FUZZ_CHECK(!again.empty() && again.size() <= form.size());
    auto count = [](std::string_view f) { return static_cast<unsigned char>(f[0]) >> 4; };
    if (count(again) != count(form))
        return;
    FUZZ_CHECK(again.size() == form.size());
    size_t last = form.size() - 1;
    FUZZ_CHECK(again.substr(0, last) == form.substr(0, last));
    unsigned mask = digits % 2 ? 0xff : 0xf0;
    FUZZ_CHECK(((static_cast<unsigned char>(again[last]) ^ static_cast<unsigned char>(form[last])) &
                mask) == 0);
}

template <class T>
void check_int_reencodes(std::string_view form, size_t digits, T value)
{
    Buffer out(qvbuffer_new());
    if constexpr (sizeof(T) == 8)
        FUZZ_CHECK(qvtag_encode_int64(out.get(), value) == 0);
    else
        FUZZ_CHECK(qvtag_encode_int(out.get(), value) == 0);
    check_nibbles_reencode(form, digits, contents(out.get()));
}

// ---- The readers --------------------------------------------------------------------------------

struct Input {
    std::string_view data;
    size_t chain_len;
    bool other_tag;
    int fixed_delta;
};

Buffer fresh(const Input &in)
{
    return chained(in.data, in.chain_len);
}

size_t removed(const Input &in, qvbuffer *buf)
{
    return in.data.size() - qvbuffer_get_length(buf);
}

void fuzz_tag(const Input &in)
{
    Form want = model_tag(in.data, 0);
    Buffer peeked = fresh(in);
    uint32_t tag = 0;
    int n = qvtag_peek(peeked.get(), &tag);
    FUZZ_CHECK(removed(in, peeked.get()) == 0);
    Buffer decoded = fresh(in);
    uint32_t tag2 = 0;
    int n2 = qvtag_decode_tag(&tag2, decoded.get());
    if (!want.ok) {
        FUZZ_CHECK(n == -1 && n2 == -1 && removed(in, decoded.get()) == 0);
        return;
    }
    FUZZ_CHECK(n == static_cast<int>(want.len) && tag == want.value);
    FUZZ_CHECK(n2 == n && tag2 == tag && removed(in, decoded.get()) == want.len);
    check_tag_reencodes(in.data.substr(0, want.len), tag);
}

template <class T>
void fuzz_int(const Input &in)
{
    Form want = model_nibbles(in.data, 0, 2 * sizeof(T));
    Buffer buf = fresh(in);
    T value = 0;
    int r;
    if constexpr (sizeof(T) == 8)
        r = qvtag_decode_int64(&value, buf.get());
    else
        r = qvtag_decode_int(&value, buf.get());
    if (!want.ok) {
        FUZZ_CHECK(r == -1 && removed(in, buf.get()) == 0);
        return;
    }
    FUZZ_CHECK(r == 0 && value == want.value && removed(in, buf.get()) == want.len);
    check_int_reencodes(in.data.substr(0, want.len), want.digits, value);
}

void fuzz_peeks(const Input &in, const Element &e)
{
    Buffer buf = fresh(in);
    size_t total = 0;
    uint32_t payload = 0;
    bool header = e.tag.ok && e.length.ok;
    FUZZ_CHECK(qvtag_peek_length(buf.get(), &total) == (header ? 0 : -1));
    FUZZ_CHECK(qvtag_payload_length(buf.get(), &payload) == (header ? 0 : -1));
    if (header)
        FUZZ_CHECK(total == e.header + e.length.value && payload == e.length.value);
    FUZZ_CHECK(removed(in, buf.get()) == 0);
}

// The element rebuilt from what was read matches the bytes it came from,
// up to the length's padding nibble, when tag and length were shortest.
void check_element_reencodes(const Input &in, const Element &e, std::string_view payload)
{
    Buffer out(qvbuffer_new());
    FUZZ_CHECK(qvtag_marshal(out.get(), static_cast<uint32_t>(e.tag.value), payload.data(),
                             static_cast<uint32_t>(payload.size())) == 0);
    std::string again = contents(out.get());
    size_t tag_len = static_cast<size_t>(qvtag_encode_tag(nullptr, static_cast<uint32_t>(e.tag.value)));
    if (tag_len != e.tag.len)
        return;
    FUZZ_CHECK(again.substr(0, tag_len) == in.data.substr(0, tag_len));
    check_nibbles_reencode(in.data.substr(tag_len, e.length.len), e.length.digits,
                           std::string_view(again).substr(tag_len, again.size() - tag_len - payload.size()));
    FUZZ_CHECK(std::string_view(again).substr(again.size() - payload.size()) == payload);
}

void fuzz_untyped(const Input &in, const Element &e)
{
    size_t whole = e.header + (e.whole ? e.length.value : 0);
    std::string_view payload = e.whole ? in.data.substr(e.header, e.length.value) : "";

    Buffer header = fresh(in);
    uint32_t tag = 0;
    ssize_t len = qvtag_unmarshal_header(header.get(), &tag);
    FUZZ_CHECK(len == (e.whole ? static_cast<ssize_t>(e.length.value) : -1));
    FUZZ_CHECK(removed(in, header.get()) == (e.whole ? e.header : e.removed_on_failure));

    Buffer consumed = fresh(in);
    FUZZ_CHECK(qvtag_consume(consumed.get()) == (e.whole ? 0 : -1));
    FUZZ_CHECK(removed(in, consumed.get()) == (e.whole ? whole : e.removed_on_failure));

    Buffer src = fresh(in);
    Buffer dst(qvbuffer_new());
    uint32_t tag2 = 0;
    FUZZ_CHECK(qvtag_unmarshal(src.get(), &tag2, dst.get()) == len);
    FUZZ_CHECK(removed(in, src.get()) == (e.whole ? whole : e.removed_on_failure));
    FUZZ_CHECK(contents(dst.get()) == payload);
    if (!e.whole)
        return;
    FUZZ_CHECK(tag == e.tag.value && tag2 == tag);
    check_element_reencodes(in, e, payload);
}

uint32_t asked_tag(const Input &in, const Element &e)
{
    return static_cast<uint32_t>(e.tag.value) + (in.other_tag ? 1 : 0);
}

template <class T>
void fuzz_unmarshal_int(const Input &in, const Element &e)
{
    Buffer buf = fresh(in);
    T value = 0;
    uint32_t need = asked_tag(in, e);
    int r;
    if constexpr (sizeof(T) == 8)
        r = qvtag_unmarshal_int64(buf.get(), need, &value);
    else
        r = qvtag_unmarshal_int(buf.get(), need, &value);
    if (!e.tag.ok) {
        FUZZ_CHECK(r == -1 && removed(in, buf.get()) == 0);
        return;
    }
    if (in.other_tag || !e.whole) {
        FUZZ_CHECK(r == -1);
        FUZZ_CHECK(removed(in, buf.get()) == (in.other_tag ? e.tag.len : e.removed_on_failure));
        return;
    }
    FUZZ_CHECK(removed(in, buf.get()) == e.header + e.length.value);
    Form form = model_nibbles(in.data, e.header, 2 * sizeof(T));
    if (!form.ok || form.len > e.length.value) {
        FUZZ_CHECK(r == -1);
        return;
    }
    FUZZ_CHECK(r == static_cast<int>(form.len) && value == form.value);
    check_int_reencodes(in.data.substr(e.header, form.len), form.digits, value);
}

// The typed readers that read the header first: failures before the
// header is whole remove what the model says.
bool header_failed(const Input &in, qvbuffer *buf, const Element &e, int r)
{
    if (e.whole)
        return false;
    FUZZ_CHECK(r == -1 && removed(in, buf) == e.removed_on_failure);
    return true;
}

void fuzz_fixed(const Input &in, const Element &e)
{
    Buffer buf = fresh(in);
    size_t want_len = e.whole ? e.length.value + in.fixed_delta : 0;
    std::string out(want_len, '\0');
    int r = qvtag_unmarshal_fixed(buf.get(), asked_tag(in, e), out.data(), want_len);
    if (header_failed(in, buf.get(), e, r))
        return;
    bool match = !in.other_tag && in.fixed_delta == 0;
    FUZZ_CHECK(r == (match ? 0 : -1));
    FUZZ_CHECK(removed(in, buf.get()) == e.header + (match ? e.length.value : 0));
    if (match)
        FUZZ_CHECK(out == in.data.substr(e.header, e.length.value));
}

void fuzz_string(const Input &in, const Element &e)
{
    Buffer buf = fresh(in);
    char *s = nullptr;
    int r = qvtag_unmarshal_string(buf.get(), asked_tag(in, e), &s);
    if (header_failed(in, buf.get(), e, r))
        return;
    FUZZ_CHECK(r == (in.other_tag ? -1 : 0));
    FUZZ_CHECK(removed(in, buf.get()) == e.header + (in.other_tag ? 0 : e.length.value));
    if (in.other_tag)
        return;
    FUZZ_CHECK(std::string_view(s, e.length.value) == in.data.substr(e.header, e.length.value));
    FUZZ_CHECK(s[e.length.value] == '\0');
    event_mm_free_(s);
}

void fuzz_timeval(const Input &in, const Element &e)
{
    Buffer buf = fresh(in);
    timeval tv{-1, -1};
    int r = qvtag_unmarshal_timeval(buf.get(), asked_tag(in, e), &tv);
    if (header_failed(in, buf.get(), e, r))
        return;
    FUZZ_CHECK(removed(in, buf.get()) == e.header + e.length.value);
    Form sec = model_nibbles(in.data, e.header, 8);
    Form usec = sec.ok ? model_nibbles(in.data, e.header + sec.len, 8) : Form{};
    bool ok = !in.other_tag && sec.ok && usec.ok && sec.len + usec.len <= e.length.value;
    FUZZ_CHECK(r == (ok ? 0 : -1));
    if (!ok)
        return;
    FUZZ_CHECK(static_cast<uint64_t>(tv.tv_sec) == sec.value);
    FUZZ_CHECK(static_cast<uint64_t>(tv.tv_usec) == usec.value);
    Buffer out(qvbuffer_new());
    FUZZ_CHECK(qvtag_marshal_timeval(out.get(), static_cast<uint32_t>(e.tag.value), &tv) == 0);
    timeval again{-1, -1};
    FUZZ_CHECK(qvtag_unmarshal_timeval(out.get(), static_cast<uint32_t>(e.tag.value), &again) == 0);
    FUZZ_CHECK(again.tv_sec == tv.tv_sec && again.tv_usec == tv.tv_usec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool hooked = [] {
        event_set_memory_hooks(noting_malloc, noting_realloc, free);
        return true;
    }();
    (void)hooked;
    if (size < 3)
        return 0;
    Input in{std::string_view(reinterpret_cast<const char *>(data) + 3, size - 3),
             static_cast<size_t>(data[0] % 17), (data[1] & 1) != 0,
             static_cast<int>(data[2] % 3)};
    g_largest_request = 0;

    fuzz_tag(in);
    fuzz_int<uint32_t>(in);
    fuzz_int<uint64_t>(in);
    Element e = model_element(in.data);
    fuzz_peeks(in, e);
    fuzz_untyped(in, e);
    fuzz_unmarshal_int<uint32_t>(in, e);
    fuzz_unmarshal_int<uint64_t>(in, e);
    fuzz_fixed(in, e);
    fuzz_string(in, e);
    fuzz_timeval(in, e);

    FUZZ_CHECK(allocation_fits(size));
    return 0;
}
