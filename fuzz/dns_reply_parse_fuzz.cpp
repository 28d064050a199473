// Parses arbitrary bytes as the reply to a query for the name the reply's
// own first question carries, so that the records behind the question are
// reached too.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/mm-internal.h"
#include "fuzz_check.h"
#include "dns/dns-internal.h"

namespace {

constexpr uint16_t kTypes[] = {TYPE_A, TYPE_AAAA, TYPE_PTR};

// The query as the resolver would have sent it for the reply's question
// name, or for a fixed name when that one does not pack.
int32_t sent_query(const uint8_t *packet, size_t len, uint16_t type, uint8_t *buf, size_t buf_len)
{
    qvdns_base base{};
    base.udp_size_max = DNS_UDP_SIZE_DEFAULT;
    char qname[DNS_NAME_TEXT_BUF] = "www.example.com";
    size_t off = DNS_HEADER_LEN;
    if (dns_name_unpack(packet, len, &off, qname, sizeof(qname)) != 0)
        strcpy(qname, "www.example.com");
    int32_t n = query_build(&base, qname, strlen(qname), 0, type, CLASS_INET, buf, buf_len);
    if (n < 0)
        n = query_build(&base, "www.example.com", 15, 0, type, CLASS_INET, buf, buf_len);
    return n;
}

}  // namespace

// The first byte picks the request type and its options.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t opts = data[0];
    const uint8_t *packet = data + 1;
    const size_t len = size - 1;
    const uint16_t type = kTypes[opts % 3];
    uint8_t query[512];
    const int32_t query_len = sent_query(packet, len, type, query, sizeof(query));
    FUZZ_CHECK(query_len > 0);
    char *canon = nullptr;
    const reply_request req{type,          query,           static_cast<size_t>(query_len),
                            (opts & 4) != 0, (opts & 8) != 0, (opts & 16) ? &canon : nullptr};
    parsed_reply reply;
    uint32_t ttl = 0;
    if (reply_parse_records(&req, packet, len, &reply, &ttl) == 0) {
        FUZZ_CHECK(reply.data != nullptr && reply.type == type);
        if (type == TYPE_PTR && reply.has_answer)
            FUZZ_CHECK(strlen(reinterpret_cast<char *>(reply.data)) <= DNS_NAME_WIRE_MAX);
        if (type != TYPE_PTR)
            FUZZ_CHECK((reply.addr_count > 0) == (reply.has_answer != 0));
        FUZZ_CHECK(!reply.cname || req.report_cname);
    } else {
        FUZZ_CHECK(reply.data == nullptr && reply.cname == nullptr);
    }
    parsed_reply_release(&reply);
    event_mm_free_(canon);
    return 0;
}
