// Header lists: whatever qvhttp_add_header accepts goes out as exactly one
// header line. The input is a name, a NUL byte and a value (the value ends
// at the next NUL). When the header is accepted, the line "name: value\r\n"
// is read back by a minimal strict parser: it must hold one line break, at
// its end, split at its first ':' into the same name and the value as a
// reader trims it (leading spaces, trailing spaces and tabs). Names of
// token characters with values free of CR and LF must be accepted.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "corvane/http.h"
#include "fuzz_check.h"
#include "http/http-internal.h"

namespace {

bool is_token(std::string_view name)
{
    static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    if (name.empty())
        return false;
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && kSymbols.find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    }
    return true;
}

std::string_view trim_value(std::string_view v)
{
    while (!v.empty() && v.front() == ' ')
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v;
}

struct Header {
    std::string_view name;
    std::string_view value;
};

// One complete header line: false unless the only line break is the final
// CR LF and the line has a ':' after a token name.
bool reparse(std::string_view line, Header *out)
{
    if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n")
        return false;
    line.remove_suffix(2);
    if (line.find_first_of("\r\n") != std::string_view::npos)
        return false;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
        return false;
    out->name = line.substr(0, colon);
    out->value = trim_value(line.substr(colon + 1));
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t nul = input.find('\0');
    std::string name = input.substr(0, nul);
    std::string value = nul == std::string::npos ? "" : input.substr(nul + 1);
    value.resize(strlen(value.c_str()));

    qvhttp_header_list list;
    qvhttp_header_list_init_(&list);
    int r = qvhttp_add_header(&list, name.c_str(), value.c_str());
    bool acceptable = is_token(name) && value.find_first_of("\r\n") == std::string::npos;
    FUZZ_CHECK(r == (acceptable ? 0 : -1));
    if (r != 0) {
        FUZZ_CHECK(list.first == nullptr && list.last_link == &list.first);
        return 0;
    }

    const qvhttp_header *h = list.first;
    FUZZ_CHECK(h && !h->link.next && list.last_link == &h->link.next);
    FUZZ_CHECK(h->key == name && h->value == value);

    std::string line = std::string(h->key) + ": " + h->value + "\r\n";
    Header parsed;
    FUZZ_CHECK(reparse(line, &parsed));
    FUZZ_CHECK(parsed.name == name);
    FUZZ_CHECK(parsed.value == trim_value(value));
    qvhttp_clear_headers(&list);
    return 0;
}
