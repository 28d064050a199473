// Header lists: ordered name/value pairs with case-insensitive names.
#include "corvane/http.h"

const char *qvhttp_find_header(const qvhttp_header_list *headers, const char *name)
{
    for (const qvhttp_header *h = headers->first; h; h = h->link.next)
        if (qvutil_ascii_strcasecmp(h->key, name) == 0)
            return h->value;
    return nullptr;
}
