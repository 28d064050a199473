// Percent encoding and decoding, query strings split into header lists,
// and HTML escaping for the text of error pages.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/log-internal.h"
#include "core/mm-internal.h"
#include "corvane/http.h"
#include "http-internal.h"
#include "uri-internal.h"

namespace {

using qv::uri::Cursor;
using qv::uri::at_pct_encoded;
using qv::uri::is_unreserved;

constexpr char kHexDigits[] = "0123456789ABCDEF";

// ---- Encoding ---------------------------------------------------------------

bool stays(unsigned char c, bool space_as_plus)
{
    return is_unreserved(c) || (c == ' ' && space_as_plus);
}

size_t encoded_length(std::string_view text, bool space_as_plus)
{
    size_t length = 0;
    for (char c : text)
        length += stays(static_cast<unsigned char>(c), space_as_plus) ? 1 : 3;
    return length;
}

void encode_into(std::string_view text, bool space_as_plus, char *out)
{
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (!stays(c, space_as_plus)) {
            *out++ = '%';
            *out++ = kHexDigits[c >> 4];
            *out++ = kHexDigits[c & 0xf];
        } else {
            *out++ = c == ' ' ? '+' : ch;
        }
    }
    *out = '\0';
}

// The bytes to encode, or false when the length cannot describe a text
// in memory.
bool encode_input(const char *text, ssize_t length, std::string_view *input)
{
    if (length < 0) {
        *input = text;
        return true;
    }
    auto n = static_cast<size_t>(length);
    if (n >= static_cast<size_t>(INT64_MAX) || n > UINTPTR_MAX - reinterpret_cast<uintptr_t>(text))
        return false;
    *input = std::string_view(text, n);
    return true;
}

// ---- Decoding ---------------------------------------------------------------

// A new decoding of text, its length through length_out; NULL with a
// warning naming who when it cannot be allocated.
char *decode_copy(const char *text, int plus_mode, size_t *length_out, const char *who)
{
    size_t length = std::strlen(text);
    auto *out = static_cast<char *>(event_mm_malloc_(length + 1));
    if (!out) {
        event_warn("%s: malloc(%lu)", who, static_cast<unsigned long>(length + 1));
        return nullptr;
    }
    ssize_t n = qvhttp_decode_uri_internal(text, length, out, plus_mode);
    QV_ASSERT_TEXT(n >= 0, "n >= 0");
    *length_out = static_cast<size_t>(n);
    return out;
}

// A decoded "%00" would silently cut the decoding short wherever it is
// read as a NUL-terminated text.
bool holds_nul(const char *decoded, size_t length)
{
    return std::memchr(decoded, '\0', length) != nullptr;
}

char *whole_text_or_null(char *decoded, size_t length)
{
    if (holds_nul(decoded, length)) {
        event_mm_free_(decoded);
        return nullptr;
    }
    return decoded;
}

// ---- Query strings ----------------------------------------------------------

// A malformed piece fails the whole parse, unless the parse is lenient.
int malformed(int flags)
{
    return (flags & QVHTTP_QUERY_LENIENT) ? 0 : -1;
}

int add_decoded_pair(qvhttp_header_list *headers, const char *key, const char *value, int flags)
{
    if (flags & QVHTTP_QUERY_LAST_VALUE_WINS)
        qvhttp_remove_header(headers, key);
    return qvhttp_add_header_internal(headers, key, value);
}

// Adds one key=value piece: the key as it is, the value decoded with '+'
// as a space. Without '=' there is no value, which lenient parsing takes
// as "". A value that decodes to a NUL byte would be cut at it, so it is
// malformed too.
int add_query_pair(std::string_view piece, qvhttp_header_list *headers, int flags)
{
    const char *who = "qvhttp_parse_query_impl";
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    if (key.empty() || (eq == std::string_view::npos && !(flags & QVHTTP_QUERY_LENIENT)))
        return malformed(flags);
    std::string_view value = eq == std::string_view::npos ? "" : piece.substr(eq + 1);

    char *key_text = qvhttp_copy_text_(key);
    auto *value_text = static_cast<char *>(event_mm_malloc_(value.size() + 1));
    int rc = -1;
    if (!key_text)
        event_warn("%s: strdup", who);
    else if (!value_text)
        event_warn("%s: mm_malloc", who);
    else {
        auto n = static_cast<size_t>(
            qvhttp_decode_uri_internal(value.data(), value.size(), value_text, 1));
        rc = holds_nul(value_text, n) ? malformed(flags)
                                      : add_decoded_pair(headers, key_text, value_text, flags);
    }
    event_mm_free_(key_text);
    event_mm_free_(value_text);
    return rc;
}

// Pieces are split on '&'; a trailing '&' leaves nothing to split.
int split_query(std::string_view query, qvhttp_header_list *headers, int flags)
{
    Cursor cur(query);
    while (!cur.at_end()) {
        std::string_view piece = cur.take(cur.rest().find('&'));
        cur.consume('&');
        if (add_query_pair(piece, headers, flags) < 0)
            return -1;
    }
    return 0;
}

int qvhttp_parse_query_impl(const char *text, qvhttp_header_list *headers, bool is_uri, int flags)
{
    qvhttp_header_list_init_(headers);
    qvhttp_uri *uri = nullptr;
    const char *query = text;
    if (is_uri) {
        uri = qvhttp_uri_parse(text);
        if (!uri)
            return -1;
        query = qvhttp_uri_get_query(uri);
    }
    int rc = query ? split_query(query, headers, flags) : 0;
    if (uri)
        qvhttp_uri_free(uri);
    if (rc < 0)
        qvhttp_clear_headers(headers);
    return rc;
}

// ---- HTML escaping ----------------------------------------------------------

// What stands for c in HTML text: a character reference, or c itself.
std::string_view html_replace(const char &c)
{
    switch (c) {
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    case '\'':
        return "&#039;";
    case '&':
        return "&amp;";
    default:
        return std::string_view(&c, 1);
    }
}

}  // namespace

char *qvhttp_uriencode(const char *text, ssize_t length, int space_as_plus)
{
    std::string_view input;
    if (!encode_input(text, length, &input))
        return nullptr;
    // Every byte may take three: past this the size itself would wrap.
    if (input.size() > (SIZE_MAX - 1) / 3)
        return nullptr;
    auto *out = static_cast<char *>(event_mm_malloc_(encoded_length(input, space_as_plus) + 1));
    if (out)
        encode_into(input, space_as_plus, out);
    return out;
}

char *qvhttp_encode_uri(const char *text)
{
    return qvhttp_uriencode(text, -1, 0);
}

ssize_t qvhttp_decode_uri_internal(const char *text, size_t length, char *out, int plus_mode)
{
    bool plus_is_space = plus_mode > 0;
    size_t written = 0;
    Cursor cur(std::string_view(text, length));
    while (!cur.at_end()) {
        int c = cur.peek();
        if (c == '?' && plus_mode < 0)
            plus_is_space = true;
        if (c == '+' && plus_is_space) {
            out[written++] = ' ';
            cur.advance();
        } else if (at_pct_encoded(cur)) {
            out[written++] = static_cast<char>(qvutil_hex_char_to_int_(static_cast<char>(cur.peek(1))) << 4 |
                                               qvutil_hex_char_to_int_(static_cast<char>(cur.peek(2))));
            cur.advance(3);
        } else {
            out[written++] = static_cast<char>(c);
            cur.advance();
        }
    }
    out[written] = '\0';
    return static_cast<ssize_t>(written);
}

char *qvhttp_decode_uri(const char *text)
{
    size_t length = 0;
    char *decoded = decode_copy(text, -1, &length, __func__);
    return decoded ? whole_text_or_null(decoded, length) : nullptr;
}

char *qvhttp_uridecode(const char *text, int decode_plus, size_t *size_out)
{
    size_t length = 0;
    char *decoded = decode_copy(text, decode_plus ? 1 : 0, &length, __func__);
    if (!decoded)
        return nullptr;
    if (!size_out)
        return whole_text_or_null(decoded, length);
    *size_out = length;
    return decoded;
}

int qvhttp_parse_query(const char *uri_text, qvhttp_header_list *headers)
{
    return qvhttp_parse_query_impl(uri_text, headers, true, 0);
}

int qvhttp_parse_query_str(const char *query, qvhttp_header_list *headers)
{
    return qvhttp_parse_query_impl(query, headers, false, 0);
}

int qvhttp_parse_query_str_flags(const char *query, qvhttp_header_list *headers, int flags)
{
    return qvhttp_parse_query_impl(query, headers, false, flags);
}

char *qvhttp_htmlescape(const char *text)
{
    if (!text)
        return nullptr;
    std::string_view input(text);
    size_t length = 0;
    for (const char &c : input) {
        size_t n = html_replace(c).size();
        if (length > SIZE_MAX - 1 - n) {
            event_warn("%s: html_replace overflow", __func__);
            return nullptr;
        }
        length += n;
    }
    auto *out = static_cast<char *>(event_mm_malloc_(length + 1));
    if (!out) {
        event_warn("%s: malloc(%lu)", __func__, static_cast<unsigned long>(length + 1));
        return nullptr;
    }
    char *end = out;
    for (const char &c : input) {
        std::string_view replacement = html_replace(c);
        end += replacement.copy(end, replacement.size());
    }
    *end = '\0';
    return out;
}
