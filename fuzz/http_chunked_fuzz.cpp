// The chunked-body decoder on its own. The first byte picks a body limit
// and a chunk after which the callback frees the request; the rest is the
// body as it follows the headers. Read whole and split at every byte, the
// decoder must deliver the same chunks with the same outcome, never more
// than the limit, and never hold more than one size line or one chunk of
// input while it waits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/buffer.h"
#include "fuzz_check.h"
#include "http/http-internal.h"

namespace {

// The longest chunk size line the decoder waits for, plus a CR that may
// start its line ending.
constexpr size_t kLongestPendingLine = 1024 + 1;

struct Decoded {
    int result = QVHTTP_MORE_DATA_EXPECTED;
    std::vector<std::string> chunks;
    size_t body_bytes = 0;
    size_t free_after = 0;  // 0: never

    bool operator==(const Decoded &o) const
    {
        return result == o.result && chunks == o.chunks && body_bytes == o.body_bytes;
    }
};

void on_chunk(qvhttp_request *req, void *arg)
{
    auto *d = static_cast<Decoded *>(arg);
    qvbuffer *in = qvhttp_request_get_input_buffer(req);
    std::string chunk(qvbuffer_get_length(in), '\0');
    qvbuffer_copyout(in, chunk.data(), chunk.size());
    d->chunks.push_back(chunk);
    if (d->chunks.size() == d->free_after)
        qvhttp_request_free(req);
}

void check_waiting_input(const qvhttp_request *req, qvbuffer *buf)
{
    size_t held = qvbuffer_get_length(buf);
    if (req->body_remaining < 0)
        FUZZ_CHECK(held <= kLongestPendingLine);
    else
        FUZZ_CHECK(held < static_cast<uint64_t>(req->body_remaining) + 2);
}

Decoded decode(std::string_view input, size_t max_body, size_t free_after, size_t step)
{
    qvhttp_connection con{};
    con.max_headers_size = SIZE_MAX;
    con.max_body_size = max_body;
    Decoded d;
    d.free_after = free_after;
    qvhttp_request *req = qvhttp_request_new(nullptr, &d);
    qvbuffer *buf = qvbuffer_new();
    req->qvcon = &con;
    req->kind = QVHTTP_RESPONSE;
    req->chunked = 1;
    req->body_remaining = -1;
    qvhttp_request_set_chunked_cb(req, on_chunk);
    for (size_t at = 0; at < input.size() && d.result == QVHTTP_MORE_DATA_EXPECTED; at += step) {
        std::string_view piece = input.substr(at, step);
        qvbuffer_add(buf, piece.data(), piece.size());
        d.result = qvhttp_handle_chunked_read(req, buf);
        if (d.result == QVHTTP_MORE_DATA_EXPECTED)
            check_waiting_input(req, buf);
    }
    d.body_bytes = req->body_bytes_read;
    FUZZ_CHECK(d.body_bytes <= max_body || d.result != QVHTTP_ALL_DATA_READ);
    size_t delivered = 0;
    for (const std::string &c : d.chunks)
        delivered += c.size();
    FUZZ_CHECK(delivered <= d.body_bytes);
    if (d.result == QVHTTP_ALL_DATA_READ)
        FUZZ_CHECK(delivered == d.body_bytes);
    FUZZ_CHECK((d.result == QVHTTP_REQUEST_CANCELED) == (free_after > 0 && d.chunks.size() >= free_after));
    // A free from the callback was only recorded; it happens here.
    qvhttp_request_free(req);
    qvbuffer_free(buf);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned selector = data[0];
    std::string_view input(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t max_body = (selector & 0x08) ? (selector & 0x07) * 16 : SIZE_MAX;
    const size_t free_after = (selector >> 4) & 0x03;
    Decoded whole = decode(input, max_body, free_after, input.size() + 1);
    FUZZ_CHECK(decode(input, max_body, free_after, 1) == whole);
    if (input.size() > 2)
        FUZZ_CHECK(decode(input, max_body, free_after, 1 + selector % (input.size() - 1)) == whole);
    return 0;
}
