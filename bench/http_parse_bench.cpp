// HTTP message parsing on in-memory buffers: small requests, requests with
// 30 headers, a large chunked body, and the 30-header request and one with
// a 16 KiB header fed one byte at a time, which shows whatever a parser
// rescans when a line comes in pieces. One line per figure, in the format of bench_util.h; the median
// of five rounds counts.
#include <cstdint>
#include <string>
#include <vector>

#include "bench_util.h"
#include "corvane/buffer.h"
#include "corvane/http.h"
#include "http/http-internal.h"

namespace {

using qvbench::median;
using qvbench::now_s;
using qvbench::print_figure;
using qvbench::print_figure_vs;

constexpr int kRounds = 5;

std::string request_with_headers(int count)
{
    std::string text = "GET /index.html?user=someone&page=2 HTTP/1.1\r\nHost: www.example.com\r\n";
    for (int i = 1; i < count; ++i)
        text += "X-Header-" + std::to_string(i) + ": value number " + std::to_string(i) + " of the set\r\n";
    return text + "\r\n";
}

// Parses one request head from in, fed step bytes at a time (0: whole).
bool parse_request(qvbuffer *in, const std::string &wire, size_t step)
{
    qvhttp_request *req = qvhttp_request_new(nullptr, nullptr);
    req->kind = QVHTTP_REQUEST;
    bool first_line_done = false;
    qvhttp_parse_result r = QVHTTP_MORE_DATA_EXPECTED;
    if (step == 0)
        step = wire.size();
    for (size_t at = 0; at < wire.size() && r == QVHTTP_MORE_DATA_EXPECTED; at += step) {
        qvbuffer_add(in, wire.data() + at, std::min(step, wire.size() - at));
        if (!first_line_done) {
            r = qvhttp_parse_first_line_(req, in);
            if (r != QVHTTP_ALL_DATA_READ)
                continue;
            first_line_done = true;
        }
        r = qvhttp_parse_headers_(req, in);
    }
    qvhttp_request_free(req);
    return r == QVHTTP_ALL_DATA_READ;
}

// Requests per second over rounds of count requests.
double requests_per_second(const std::string &wire, size_t step, int count)
{
    qvbuffer *in = qvbuffer_new();
    std::vector<double> rates;
    for (int round = 0; round < kRounds; ++round) {
        double start = now_s();
        for (int i = 0; i < count; ++i)
            if (!parse_request(in, wire, step))
                return 0;
        rates.push_back(count / (now_s() - start));
    }
    qvbuffer_free(in);
    return median(rates);
}

std::string chunked_body(size_t total, size_t chunk)
{
    std::string body;
    char size_line[32];
    snprintf(size_line, sizeof(size_line), "%zx\r\n", chunk);
    std::string data(chunk, 'c');
    for (size_t n = 0; n < total; n += chunk)
        body += size_line + data + "\r\n";
    return body + "0\r\n\r\n";
}

// MiB of body per second through the chunk decoder.
double chunked_mib_per_second(const std::string &body, size_t payload)
{
    qvbuffer *in = qvbuffer_new();
    std::vector<double> rates;
    for (int round = 0; round < kRounds; ++round) {
        const int repeats = 20;
        double start = now_s();
        for (int i = 0; i < repeats; ++i) {
            qvhttp_request *req = qvhttp_request_new(nullptr, nullptr);
            req->chunked = 1;
            req->body_remaining = -1;
            qvbuffer_add(in, body.data(), body.size());
            if (qvhttp_handle_chunked_read(req, in) != QVHTTP_ALL_DATA_READ)
                return 0;
            qvbuffer_drain(req->input_buffer, qvbuffer_get_length(req->input_buffer));
            qvbuffer_drain(in, qvbuffer_get_length(in));  // the trailer's empty line
            qvhttp_request_free(req);
        }
        rates.push_back(repeats * payload / (1024.0 * 1024.0) / (now_s() - start));
    }
    qvbuffer_free(in);
    return median(rates);
}

}  // namespace

int main()
{
    const std::string small = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string big = request_with_headers(30);
    print_figure("parse request", std::to_string(small.size()) + " bytes", "whole", requests_per_second(small, 0, 200000),
                 "requests/s");
    const double whole = requests_per_second(big, 0, 50000);
    print_figure("parse request", "30 headers " + std::to_string(big.size()) + " bytes", "whole", whole, "requests/s");
    print_figure_vs("parse request", "30 headers " + std::to_string(big.size()) + " bytes", "one byte at a time",
                    requests_per_second(big, 1, 2000), "requests/s", "whole", whole);
    const std::string long_line = "GET / HTTP/1.1\r\nCookie: " + std::string(16384, 'c') + "\r\n\r\n";
    const double long_whole = requests_per_second(long_line, 0, 20000);
    print_figure("parse request", "one 16 KiB header", "whole", long_whole, "requests/s");
    print_figure_vs("parse request", "one 16 KiB header", "one byte at a time", requests_per_second(long_line, 1, 20),
                    "requests/s", "whole", long_whole);
    const size_t payload = 1 << 20;
    print_figure("chunked body", "1 MiB in 4 KiB chunks", "whole",
                 chunked_mib_per_second(chunked_body(payload, 4096), payload), "MiB/s");
    print_figure("chunked body", "1 MiB in 64 KiB chunks", "whole",
                 chunked_mib_per_second(chunked_body(payload, 65536), payload), "MiB/s");
    return 0;
}
