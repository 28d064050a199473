// URI parsing and joining. Input: one byte of parse flags, then the text.
// Whatever parses must join back to text that parses into the same
// fields, and join again to the same text; an authority-only parse must
// agree with the same authority parsed inside a URI.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/http.h"
#include "exact_text.h"
#include "fuzz_check.h"

namespace {

struct UriDeleter {
    void operator()(qvhttp_uri *uri) const { qvhttp_uri_free(uri); }
};
using Uri = std::unique_ptr<qvhttp_uri, UriDeleter>;

bool same_text(const char *a, const char *b)
{
    return (!a && !b) || (a && b && std::strcmp(a, b) == 0);
}

bool same_authority(const qvhttp_uri *a, const qvhttp_uri *b)
{
    return same_text(qvhttp_uri_get_userinfo(a), qvhttp_uri_get_userinfo(b)) &&
           same_text(qvhttp_uri_get_host(a), qvhttp_uri_get_host(b)) &&
           qvhttp_uri_get_port(a) == qvhttp_uri_get_port(b) &&
           same_text(qvhttp_uri_get_unixsocket(a), qvhttp_uri_get_unixsocket(b));
}

bool same_fields(const qvhttp_uri *a, const qvhttp_uri *b)
{
    return same_authority(a, b) && same_text(qvhttp_uri_get_scheme(a), qvhttp_uri_get_scheme(b)) &&
           same_text(qvhttp_uri_get_path(a), qvhttp_uri_get_path(b)) &&
           same_text(qvhttp_uri_get_query(a), qvhttp_uri_get_query(b)) &&
           same_text(qvhttp_uri_get_fragment(a), qvhttp_uri_get_fragment(b));
}

std::string join(const qvhttp_uri *uri, size_t text_size)
{
    // Joining adds at most "//", "@", brackets, ":" and five port digits.
    std::string buffer(text_size + 16, '\0');
    const char *joined = qvhttp_uri_join(uri, buffer.data(), buffer.size());
    FUZZ_CHECK(joined != nullptr);
    return joined;
}

void check_round_trip(const char *text, unsigned flags)
{
    Uri uri(qvhttp_uri_parse_with_flags(text, flags));
    if (!uri)
        return;
    FUZZ_CHECK(qvhttp_uri_get_path(uri.get()) != nullptr);
    int port = qvhttp_uri_get_port(uri.get());
    FUZZ_CHECK(port >= -1 && port <= 65535);
    std::string joined = join(uri.get(), std::strlen(text));
    Uri again(qvhttp_uri_parse_with_flags(exact_text(joined).get(), flags));
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(same_fields(uri.get(), again.get()));
    FUZZ_CHECK(join(again.get(), joined.size()) == joined);
}

void check_authority(const char *text, unsigned flags)
{
    std::string original = text;
    std::unique_ptr<char[]> in_place = exact_text(original);
    Uri authority(qvhttp_uri_parse_authority(in_place.get(), flags));
    if (!authority) {
        FUZZ_CHECK(original == in_place.get());
        return;
    }
    FUZZ_CHECK(same_text(qvhttp_uri_get_path(authority.get()), ""));
    Uri whole(qvhttp_uri_parse_with_flags(exact_text("s://" + original).get(), flags));
    FUZZ_CHECK(whole != nullptr);
    FUZZ_CHECK(same_authority(authority.get(), whole.get()));
    FUZZ_CHECK(same_text(qvhttp_uri_get_path(whole.get()), ""));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The bracket mark is the library's to set; a caller's mark would
    // bracket any host on joining.
    unsigned flags = data[0] & (QVHTTP_URI_LENIENT | QVHTTP_URI_STRIP_BRACKETS |
                                QVHTTP_URI_ALLOW_UNIX_SOCKET);
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::unique_ptr<char[]> text = exact_text(rest.substr(0, rest.find('\0')));
    check_round_trip(text.get(), flags);
    check_authority(text.get(), flags);
    return 0;
}
