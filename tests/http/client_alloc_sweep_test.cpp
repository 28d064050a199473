// One whole client exchange (connection, request, connect, write, read of a
// chunked response, completion, release) with each library allocation
// failing in turn: every run ends, calls the request back at most once,
// and leaves nothing allocated.
#include <gtest/gtest.h>

#include "connection_test_util.h"
#include "support/counting_mm.h"

namespace {

using httptest::InProcessServer;
using httptest::Outcome;

// Runs the exchange as far as the failing allocation lets it go.
void run_exchange(qvtest::CountingMemory &mm, const std::string &reply)
{
    const size_t live_before = mm.live_blocks();
    InProcessServer server({reply});
    event_base *base = event_base_new();
    if (!base)
        return;
    Outcome o;
    qvhttp_connection *qvcon = qvhttp_connection_base_new(base, nullptr, "127.0.0.1", server.port());
    qvhttp_request *req = qvcon ? httptest::new_recorded_request(&o, true) : nullptr;
    if (req) {
        qvhttp_add_header(qvhttp_request_get_output_headers(req), "Host", "localhost");
        // -1 leaves the request with the caller.
        if (qvhttp_make_request(qvcon, req, QVHTTP_REQ_GET, "/swept") < 0)
            qvhttp_request_free(req);
        else
            httptest::pump_until(
                base,
                [&] {
                    server.serve();
                    return o.finished();
                },
                300);
    }
    EXPECT_LE(o.done_calls, 1);
    if (!mm.injected()) {
        EXPECT_EQ(o.code, 200);
        EXPECT_EQ(o.chunks, (std::vector<std::string>{"abc", "defg"}));
    }
    if (qvcon)
        qvhttp_connection_free(qvcon);
    event_base_free(base);
    EXPECT_EQ(mm.live_blocks(), live_before) << "failing allocation " << mm.allocations();
}

TEST(HttpClientAllocSweep, every_failed_allocation_of_an_exchange_is_survived_without_leaks)
{
    const std::string reply =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n";
    size_t failed = qvtest::CountingMemory::sweep([&](qvtest::CountingMemory &mm) { run_exchange(mm, reply); });
    EXPECT_GT(failed, 10u) << "the exchange allocates";
}

}  // namespace
