// Query-string parsing. Input: one byte of query flags, then the query.
// A parse that succeeds gives keys without '&' or '=' and values without
// NUL bytes, unique keys (ASCII case ignored) under last-value-wins, and
// entries that, written back as key=encoded value pairs, parse into the
// same list; a strict success is also a lenient one with the same list.
// The same text read as a URI gives the entries of its query.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mm-internal.h"
#include "corvane/http.h"
#include "corvane/util.h"
#include "exact_text.h"
#include "fuzz_check.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The entries of a parse, or false when it failed (its list then empty).
bool parse(std::string_view query, int flags, Pairs *pairs)
{
    qvhttp_header_list headers;
    int rc = qvhttp_parse_query_str_flags(exact_text(query).get(), &headers, flags);
    FUZZ_CHECK(rc == 0 || headers.first == nullptr);
    pairs->clear();
    for (const qvhttp_header *h = headers.first; h; h = h->link.next)
        pairs->emplace_back(h->key, h->value);
    qvhttp_clear_headers(&headers);
    return rc == 0;
}

void check_as_uri(std::string_view text)
{
    std::unique_ptr<char[]> copy = exact_text(text);
    qvhttp_uri *uri = qvhttp_uri_parse(copy.get());
    qvhttp_header_list headers;
    int rc = qvhttp_parse_query(copy.get(), &headers);
    FUZZ_CHECK((rc == 0 || headers.first == nullptr) && (uri || rc == -1));
    Pairs from_uri, from_query;
    for (const qvhttp_header *h = headers.first; h; h = h->link.next)
        from_uri.emplace_back(h->key, h->value);
    qvhttp_clear_headers(&headers);
    if (uri) {
        const char *query = qvhttp_uri_get_query(uri);
        bool ok = !query || parse(query, 0, &from_query);
        FUZZ_CHECK(ok == (rc == 0) && from_uri == from_query);
        qvhttp_uri_free(uri);
    }
}

std::string encode(const std::string &value)
{
    char *encoded = qvhttp_uriencode(value.c_str(), -1, 1);
    FUZZ_CHECK(encoded != nullptr);
    std::string text = encoded;
    event_mm_free_(encoded);
    return text;
}

void check_entries(const Pairs &pairs, int flags)
{
    for (size_t i = 0; i < pairs.size(); ++i) {
        const auto &[key, value] = pairs[i];
        FUZZ_CHECK(!key.empty() && key.find_first_of("&=") == std::string::npos);
        FUZZ_CHECK(value.find('\0') == std::string::npos);
        if (flags & QVHTTP_QUERY_LAST_VALUE_WINS)
            for (size_t j = 0; j < i; ++j)
                FUZZ_CHECK(qvutil_ascii_strcasecmp(pairs[j].first.c_str(), key.c_str()) != 0);
    }
}

std::string written_back(const Pairs &pairs)
{
    std::string query;
    for (const auto &[key, value] : pairs)
        query += (query.empty() ? "" : "&") + key + "=" + encode(value);
    return query;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    int flags = data[0] & (QVHTTP_QUERY_LENIENT | QVHTTP_QUERY_LAST_VALUE_WINS);
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string_view query = rest.substr(0, rest.find('\0'));

    check_as_uri(query);
    Pairs pairs;
    if (!parse(query, flags, &pairs))
        return 0;
    check_entries(pairs, flags);
    Pairs again;
    FUZZ_CHECK(parse(written_back(pairs), flags, &again));
    FUZZ_CHECK(again == pairs);
    if (!(flags & QVHTTP_QUERY_LENIENT)) {
        FUZZ_CHECK(parse(query, flags | QVHTTP_QUERY_LENIENT, &again));
        FUZZ_CHECK(again == pairs);
    }
    return 0;
}
