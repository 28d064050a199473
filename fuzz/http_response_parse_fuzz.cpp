// Responses as a client reads them: see http_parse_check.h.
#include <cstddef>
#include <cstdint>

#include "http_parse_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check_http_parse(data, size, QVHTTP_RESPONSE);
    return 0;
}
