// Percent encoding and decoding, and HTML escaping. The input is taken as
// bytes (NULs included) for the encoder and as text for the decoders:
// - decoding an encoding gives the bytes back in every '+' mode that
//   matches how the spaces were encoded, and the encoding holds only
//   unreserved bytes, '+' for spaces when asked, and upper-case triples;
// - a decoding never grows, keeps a NUL only when its length is asked
//   for, and survives an encode-decode round of its own;
// - an HTML escape holds none of the five special characters and reads
//   back as the text.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/mm-internal.h"
#include "corvane/http.h"
#include "exact_text.h"
#include "fuzz_check.h"

namespace {

struct LibraryFree {
    void operator()(char *text) const { event_mm_free_(text); }
};
using Text = std::unique_ptr<char, LibraryFree>;

bool is_upper_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool is_unreserved(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

void check_encoding_form(std::string_view encoded, bool space_as_plus)
{
    for (size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c == '%') {
            FUZZ_CHECK(i + 2 < encoded.size() && is_upper_hex(encoded[i + 1]) &&
                       is_upper_hex(encoded[i + 2]));
            i += 2;
        } else {
            FUZZ_CHECK(is_unreserved(c) || (space_as_plus && c == '+'));
        }
    }
}

std::string decoded_with_length(const char *text, int decode_plus)
{
    size_t n = 0;
    Text decoded(qvhttp_uridecode(text, decode_plus, &n));
    FUZZ_CHECK(decoded != nullptr);
    return std::string(decoded.get(), n);
}

void check_encode_decode(std::string_view bytes)
{
    for (int space_as_plus = 0; space_as_plus <= 1; ++space_as_plus) {
        std::unique_ptr<char[]> input = exact_text(bytes);
        Text encoded(qvhttp_uriencode(input.get(), static_cast<ssize_t>(bytes.size()), space_as_plus));
        FUZZ_CHECK(encoded != nullptr);
        check_encoding_form(encoded.get(), space_as_plus);
        std::unique_ptr<char[]> copy = exact_text(encoded.get());
        FUZZ_CHECK(decoded_with_length(copy.get(), space_as_plus) == bytes);
        if (space_as_plus)
            continue;
        // No '?' or '+' survives encoding, so the query-aware mode agrees.
        Text decoded(qvhttp_decode_uri(copy.get()));
        bool has_nul = bytes.find('\0') != std::string_view::npos;
        FUZZ_CHECK(has_nul ? decoded == nullptr : decoded && bytes == decoded.get());
    }
}

void check_decode(const char *text)
{
    size_t length = std::strlen(text);
    for (int decode_plus = 0; decode_plus <= 1; ++decode_plus) {
        std::string decoded = decoded_with_length(text, decode_plus);
        FUZZ_CHECK(decoded.size() <= length);
        bool has_nul = decoded.find('\0') != std::string::npos;
        Text as_text(qvhttp_uridecode(text, decode_plus, nullptr));
        FUZZ_CHECK(has_nul ? as_text == nullptr : as_text && decoded == as_text.get());
        check_encode_decode(decoded);
    }
    Text query_aware(qvhttp_decode_uri(text));
    if (query_aware)
        FUZZ_CHECK(std::strlen(query_aware.get()) <= length);
}

std::string unescape(std::string_view html)
{
    static constexpr std::string_view kRefs[][2] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#039;", "'"}, {"&amp;", "&"}};
    std::string out;
    for (size_t i = 0; i < html.size();) {
        bool replaced = false;
        for (const auto &ref : kRefs) {
            if (html.substr(i, ref[0].size()) == ref[0]) {
                out += ref[1];
                i += ref[0].size();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out += html[i++];
    }
    return out;
}

void check_html(const char *text)
{
    Text escaped(qvhttp_htmlescape(text));
    FUZZ_CHECK(escaped != nullptr);
    std::string_view html = escaped.get();
    FUZZ_CHECK(html.find_first_of("<>\"'") == std::string_view::npos);
    FUZZ_CHECK(unescape(html) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    check_encode_decode(bytes);
    std::unique_ptr<char[]> text = exact_text(bytes.substr(0, bytes.find('\0')));
    check_decode(text.get());
    check_html(text.get());
    return 0;
}
