// What both message-parsing fuzz targets check. The first input byte picks
// the limits (and, for a response, the method of the request it answers);
// the rest is the message. It is read whole, byte by byte and split at a
// point taken from the input: all three readings must agree, and what was
// read must respect the limits and the framing it announced.
#ifndef CORVANE_FUZZ_HTTP_PARSE_CHECK_H_
#define CORVANE_FUZZ_HTTP_PARSE_CHECK_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "tests/http/wire_reader.h"

inline void check_http_parse(const uint8_t *data, size_t size, qvhttp_request_kind kind)
{
    if (size == 0)
        return;
    const unsigned selector = data[0];
    std::string_view input(reinterpret_cast<const char *>(data + 1), size - 1);

    static const uint32_t kMethods[] = {QVHTTP_REQ_GET, QVHTTP_REQ_HEAD, QVHTTP_REQ_CONNECT,
                                        QVHTTP_REQ_POST};
    qvhttp_connection con{};
    con.max_headers_size = SIZE_MAX;
    con.max_body_size = SIZE_MAX;
    if (selector & 0x10)
        con.max_headers_size = 64 + (selector & 0x0f) * 8;
    if (selector & 0x20)
        con.max_body_size = (selector & 0x0f) * 4;
    uint32_t method = kind == QVHTTP_RESPONSE ? kMethods[(selector >> 6) & 3] : 0;
    auto setup = [&] { return qvtest::WireReader(kind, &con, method); };

    using qvtest::WireMessage;
    using qvtest::WireReader;
    WireMessage whole = WireReader::read_in_pieces(input, setup, {});
    std::vector<size_t> every;
    for (size_t cut = 1; cut < input.size(); ++cut)
        every.push_back(cut);
    FUZZ_CHECK(WireReader::read_in_pieces(input, setup, every) == whole);
    if (input.size() > 1) {
        size_t cut = 1 + (selector * 131u + input.size()) % (input.size() - 1);
        FUZZ_CHECK(WireReader::read_in_pieces(input, setup, {cut}) == whole);
    }

    if (whole.outcome == qvtest::Wire::incomplete)
        return;
    FUZZ_CHECK(whole.header_bytes <= con.max_headers_size || whole.outcome == qvtest::Wire::too_long);
    if (whole.outcome != qvtest::Wire::complete)
        return;
    // A body read until close is bounded by the connection as it arrives.
    if (whole.chunked || whole.announced >= 0)
        FUZZ_CHECK(whole.body.size() <= con.max_body_size);
    if (!whole.chunked && whole.announced >= 0)
        FUZZ_CHECK(whole.body.size() == static_cast<uint64_t>(whole.announced));
    if (kind == QVHTTP_REQUEST) {
        FUZZ_CHECK(!whole.uri.empty());
        FUZZ_CHECK(whole.announced >= 0 || whole.chunked);
    } else {
        FUZZ_CHECK(whole.code >= 1 && whole.code <= 999);
    }
}

#endif
