// Reads arbitrary bytes as a datagram received by a UDP server port and
// answers what parses: every question gets an A, a CNAME and a PTR record
// back, and the reply must echo the query and its questions.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "corvane/event.h"
#include "fuzz_check.h"
#include "dns/server-internal.h"

namespace {

uint16_t get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The text a name reads back as once written: a label holding a dot or a
// zero byte has no text of its own, so the text, not the wire form, is
// what must survive.
void written_text(const char *name, char *out, size_t out_size)
{
    uint8_t wire[DNS_NAME_WIRE_MAX + 2];
    size_t off = 0;
    FUZZ_CHECK(dns_name_pack(wire, sizeof(wire), 0, name, strlen(name), nullptr) > 0);
    FUZZ_CHECK(dns_name_unpack(wire, sizeof(wire), &off, out, out_size) == 0);
}

// The questions of a whole reply come back as they were received.
void check_questions(const port_request *req)
{
    size_t off = DNS_HEADER_LEN;
    for (int i = 0; i < req->pub.nquestions; ++i) {
        char name[DNS_NAME_TEXT_BUF], expected[DNS_NAME_TEXT_BUF];
        FUZZ_CHECK(dns_name_unpack(req->response, req->response_len, &off, name, sizeof(name)) == 0);
        written_text(req->pub.questions[i]->name, expected, sizeof(expected));
        FUZZ_CHECK(strcmp(name, expected) == 0);
        FUZZ_CHECK(off + 4 <= req->response_len);
        FUZZ_CHECK(get16(req->response + off) == req->pub.questions[i]->type);
        off += 4;
    }
}

void answer(qvdns_server_request *pub, void *)
{
    static const uint8_t addr[4] = {192, 0, 2, 1};
    for (int i = 0; i < pub->nquestions; ++i) {
        const char *name = pub->questions[i]->name;
        qvdns_server_request_append_a(pub, name, 1, addr, 60);
        qvdns_server_request_append_cname(pub, name, name, 60);
        qvdns_server_request_append_ptr(pub, nullptr, name, "host.example", 60);
    }
    port_request *req = port_request_of(pub);
    if (qvdns_server_request_format_response(pub, 0) == 0) {
        FUZZ_CHECK(req->response_len >= DNS_HEADER_LEN);
        FUZZ_CHECK(req->response_len <= req->max_udp_reply_size);
        FUZZ_CHECK(get16(req->response) == req->trans_id);
        FUZZ_CHECK(get16(req->response + 2) & DNS_FLAG_QR);
        FUZZ_CHECK(get16(req->response + 4) == pub->nquestions);
        if (!(get16(req->response + 2) & DNS_FLAG_TC))
            check_questions(req);
    }
    qvdns_server_request_discard(pub);
}

void quiet(int, const char *) {}

qvdns_port *fuzz_port()
{
    static qvdns_port *port = [] {
        qvdns_log_hook_set(quiet);
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        return qvdns_server_port_open_udp(event_base_new(), fd, 0, answer, nullptr);
    }();
    return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qvdns_port *port = fuzz_port();
    request_parse(data, size, port, nullptr, 0, nullptr);
    // Every request was answered or discarded: only the port's own
    // reference is left.
    FUZZ_CHECK(port->refcnt == 1);
    return 0;
}
