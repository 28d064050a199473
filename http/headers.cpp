// Header lists: name/value pairs in insertion order, names compared
// without regard to ASCII case.
#include <string_view>

#include "core/log-internal.h"
#include "core/mm-internal.h"
#include "core/util-internal.h"
#include "http-internal.h"

namespace {

// The token characters of a header name besides letters and digits.
constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";

bool is_token_char(unsigned char c)
{
    return QVUTIL_ISALNUM_(c) || kTokenSymbols.find(static_cast<char>(c)) != std::string_view::npos;
}

// A name is one or more token characters: no ':' that would end it early,
// no blanks a peer might strip or keep, no line break to start a new line.
bool is_valid_key(std::string_view key)
{
    if (key.empty())
        return false;
    for (char c : key)
        if (!is_token_char(static_cast<unsigned char>(c)))
            return false;
    return true;
}

void free_header(qvhttp_header *header)
{
    event_mm_free_(header->key);
    event_mm_free_(header->value);
    event_mm_free_(header);
}

void append(qvhttp_header_list *headers, qvhttp_header *header)
{
    header->link.next = nullptr;
    header->link.prev = headers->last_link;
    *headers->last_link = header;
    headers->last_link = &header->link.next;
}

void unlink(qvhttp_header_list *headers, qvhttp_header *header)
{
    if (header->link.next)
        header->link.next->link.prev = header->link.prev;
    else
        headers->last_link = header->link.prev;
    *header->link.prev = header->link.next;
}

qvhttp_header *find(const qvhttp_header_list *headers, const char *name)
{
    for (qvhttp_header *h = headers->first; h; h = h->link.next)
        if (qvutil_ascii_strcasecmp(h->key, name) == 0)
            return h;
    return nullptr;
}

}  // namespace

void qvhttp_header_list_init_(qvhttp_header_list *headers)
{
    headers->first = nullptr;
    headers->last_link = &headers->first;
}

const char *qvhttp_find_header(const qvhttp_header_list *headers, const char *name)
{
    const qvhttp_header *h = find(headers, name);
    return h ? h->value : nullptr;
}

int qvhttp_header_is_valid_value(const char *value)
{
    // An obsolete folded line ("a\r\n b") is refused too: whoever writes the
    // header would send the break as it is, and a peer that does not unfold
    // it reads the continuation as a header of its own.
    return std::string_view(value).find_first_of("\r\n") == std::string_view::npos;
}

int qvhttp_add_header(qvhttp_header_list *headers, const char *key, const char *value)
{
    if (!is_valid_key(key) || !qvhttp_header_is_valid_value(value))
        return -1;
    return qvhttp_add_header_internal(headers, key, value);
}

int qvhttp_add_header_internal(qvhttp_header_list *headers, const char *key, const char *value)
{
    auto *header = mm_calloc_record<qvhttp_header>();
    if (!header) {
        event_warn("%s: calloc", __func__);
        return -1;
    }
    header->key = event_mm_strdup_(key);
    header->value = header->key ? event_mm_strdup_(value) : nullptr;
    if (!header->value) {
        event_warn("%s: strdup", __func__);
        free_header(header);
        return -1;
    }
    append(headers, header);
    return 0;
}

int qvhttp_remove_header(qvhttp_header_list *headers, const char *name)
{
    qvhttp_header *header = find(headers, name);
    if (!header)
        return -1;
    unlink(headers, header);
    free_header(header);
    return 0;
}

void qvhttp_clear_headers(qvhttp_header_list *headers)
{
    for (qvhttp_header *h = headers->first, *next; h; h = next) {
        next = h->link.next;
        free_header(h);
    }
    qvhttp_header_list_init_(headers);
}
