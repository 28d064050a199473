// Requests: what a new one holds, the setters and accessors, who frees it
// (owned, deferred), its host, and allocation failures while it is made
// and filled.
#include <gtest/gtest.h>

#include <string>

#include "corvane/buffer.h"
#include "corvane/http.h"
#include "http-internal.h"
#include "mm-internal.h"
#include "support/counting_mm.h"
#include "support/log_capture.h"

namespace {

using qvtest::CountingMemory;

void on_done(qvhttp_request *, void *) {}
void on_chunk(qvhttp_request *, void *) {}
int on_header(qvhttp_request *, void *) { return 0; }
void on_error(qvhttp_request_error, void *) {}
void on_complete(qvhttp_request *, void *) {}

// An empty list is more than a null first: its last_link must point back at this list's own first
// pointer, because that is where the next append stores its element. A list that was merely zeroed
// has a null first too, and fails here.
bool empty_list(const qvhttp_header_list *headers)
{
    return headers && headers->first == nullptr && headers->last_link == &headers->first;
}

// Puts something into every part the request owns, so that freeing it has
// each of them to release. False when an allocation failed.
bool fill(qvhttp_request *req)
{
    // Using &= on the bool does not short-circuit, so the later steps run even after one has
    // failed. The out-of-memory sweep relies on this to get requests with a gap in the middle,
    // such as no peer_host but a reason_phrase.
    bool ok = qvhttp_add_header(req->input_headers, "Host", "example.org:8080") == 0;
    ok &= qvhttp_add_header(req->output_headers, "Accept", "*/*") == 0;
    ok &= qvbuffer_add(req->input_buffer, "in", 2) == 0;
    ok &= qvbuffer_add(req->output_buffer, "out", 3) == 0;
    // These strings are stored straight into the record, so they must come from the library's
    // allocator: qvhttp_request_free releases them, and CountingMemory counts them.
    ok &= (req->uri_text = event_mm_strdup_("/index.html")) != nullptr;
    ok &= (req->peer_host = event_mm_strdup_("127.0.0.1")) != nullptr;
    ok &= (req->reason_phrase = event_mm_strdup_("OK")) != nullptr;
    ok &= (req->parsed_uri = qvhttp_uri_parse("/index.html")) != nullptr;
    // This comes last because it depends on earlier steps. The parsed "/index.html" has no host,
    // so the name is taken from the Host header added first. If that header is missing the result
    // is null, which agrees with ok being false already.
    ok &= qvhttp_request_get_host(req) != nullptr;  // makes host_copy
    return ok;
}

TEST(Request, a_new_request_is_an_empty_response_record)
{
    // Left uninitialised on purpose of use: the tests compare its address and do not read its
    // value.
    int arg;
    qvhttp_request *req = qvhttp_request_new(on_done, &arg);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->kind, QVHTTP_RESPONSE);
    EXPECT_EQ(req->version_major, 0);
    EXPECT_EQ(req->version_minor, 0);
    EXPECT_EQ(req->flags, 0u);
    EXPECT_EQ(req->header_bytes_read, 0u);
    EXPECT_EQ(req->body_bytes_read, 0u);
    EXPECT_EQ(req->body_remaining, 0);
    EXPECT_EQ(req->chunked, 0u);
    EXPECT_EQ(req->user_finished, 0u);
    EXPECT_EQ(req->done_cb, on_done);
    EXPECT_EQ(req->cb_arg, &arg);
    EXPECT_EQ(req->chunk_cb, nullptr);
    EXPECT_EQ(req->header_cb, nullptr);
    EXPECT_EQ(req->error_cb, nullptr);
    EXPECT_EQ(req->on_complete_cb, nullptr);

    EXPECT_EQ(qvhttp_request_get_command(req), 0u);
    EXPECT_EQ(qvhttp_request_get_connection(req), nullptr);
    EXPECT_EQ(qvhttp_request_get_uri(req), nullptr);
    EXPECT_EQ(qvhttp_request_get_qvhttp_uri(req), nullptr);
    EXPECT_EQ(qvhttp_request_get_response_code(req), 0);
    EXPECT_EQ(qvhttp_request_get_response_code_line(req), nullptr);
    // With neither a parsed URI nor a Host header there is nothing to take a host from, so the
    // answer is null and not an empty string.
    EXPECT_EQ(qvhttp_request_get_host(req), nullptr);
    EXPECT_EQ(qvhttp_request_is_owned(req), 0);

    // Two lists and two buffers, each its own.
    EXPECT_TRUE(empty_list(qvhttp_request_get_input_headers(req)));
    EXPECT_TRUE(empty_list(qvhttp_request_get_output_headers(req)));
    EXPECT_NE(qvhttp_request_get_input_headers(req), qvhttp_request_get_output_headers(req));
    ASSERT_NE(qvhttp_request_get_input_buffer(req), nullptr);
    ASSERT_NE(qvhttp_request_get_output_buffer(req), nullptr);
    EXPECT_NE(qvhttp_request_get_input_buffer(req), qvhttp_request_get_output_buffer(req));
    EXPECT_EQ(qvbuffer_get_length(qvhttp_request_get_input_buffer(req)), 0u);
    EXPECT_EQ(qvbuffer_get_length(qvhttp_request_get_output_buffer(req)), 0u);
    qvhttp_request_free(req);
}

TEST(Request, setters_and_accessors_reach_the_fields)
{
    int arg, complete_arg;
    qvhttp_request *req = qvhttp_request_new(nullptr, &arg);
    ASSERT_NE(req, nullptr);
    qvhttp_request_set_chunked_cb(req, on_chunk);
    qvhttp_request_set_header_cb(req, on_header);
    qvhttp_request_set_error_cb(req, on_error);
    qvhttp_request_set_on_complete_cb(req, on_complete, &complete_arg);
    EXPECT_EQ(req->chunk_cb, on_chunk);
    EXPECT_EQ(req->header_cb, on_header);
    EXPECT_EQ(req->error_cb, on_error);
    EXPECT_EQ(req->on_complete_cb, on_complete);
    EXPECT_EQ(req->on_complete_arg, &complete_arg);
    EXPECT_EQ(req->cb_arg, &arg);

    req->method = QVHTTP_REQ_PUT;
    req->response_code = 404;
    // The request takes over both strings and the parsed URI below. The free at the end releases
    // them, so the test must not.
    req->reason_phrase = event_mm_strdup_("Not Found");
    req->uri_text = event_mm_strdup_("/a?b");
    req->parsed_uri = qvhttp_uri_parse("/a?b");
    ASSERT_NE(req->parsed_uri, nullptr);
    EXPECT_EQ(qvhttp_request_get_command(req), uint32_t{QVHTTP_REQ_PUT});
    EXPECT_EQ(qvhttp_request_get_response_code(req), 404);
    EXPECT_STREQ(qvhttp_request_get_response_code_line(req), "Not Found");
    EXPECT_STREQ(qvhttp_request_get_uri(req), "/a?b");
    // This compares pointers: the accessor hands out the request's own parsed URI, not a copy, so
    // the result dies with the request and the caller must not free it.
    EXPECT_EQ(qvhttp_request_get_qvhttp_uri(req), req->parsed_uri);
    qvhttp_request_free(req);
}

TEST(Request, freeing_releases_everything_it_owns)
{
    // Set up before the request, so that each block the request takes is counted and zero live
    // blocks at the end means nothing was left behind.
    CountingMemory mm;
    qvhttp_request *req = qvhttp_request_new(on_done, nullptr);
    ASSERT_NE(req, nullptr);
    ASSERT_TRUE(fill(req));
    qvhttp_request_free(req);
    EXPECT_EQ(mm.live_blocks(), 0u);
}

TEST(Request, an_owned_request_is_left_to_the_program)
{
    CountingMemory mm;
    qvhttp_request *req = qvhttp_request_new(on_done, nullptr);
    ASSERT_NE(req, nullptr);
    // Ownership affects qvhttp_request_free_auto, which then leaves the request alone. The plain
    // qvhttp_request_free further down releases an owned request all the same.
    qvhttp_request_own(req);
    EXPECT_EQ(qvhttp_request_is_owned(req), 1);
    qvhttp_request_free_auto(req);
    EXPECT_GT(mm.live_blocks(), 0u);
    EXPECT_TRUE(empty_list(req->input_headers));  // still whole
    qvhttp_request_free(req);
    EXPECT_EQ(mm.live_blocks(), 0u);

    // The same steps without the own call: here free_auto does release the request, so its
    // survival above came from ownership alone.
    req = qvhttp_request_new(on_done, nullptr);
    ASSERT_NE(req, nullptr);
    qvhttp_request_free_auto(req);
    EXPECT_EQ(mm.live_blocks(), 0u);
}

TEST(Request, a_free_during_a_chunk_callback_only_marks_the_request)
{
    CountingMemory mm;
    qvhttp_request *req = qvhttp_request_new(on_done, nullptr);
    ASSERT_NE(req, nullptr);
    // Setting the flag by hand puts the request in the state it has during a chunk callback,
    // without needing a connection.
    req->flags |= QVHTTP_REQ_DEFER_FREE;
    qvhttp_request_free(req);
    // The flags are compared as a whole: the free added NEEDS_FREE and changed nothing else. The
    // record is still readable because its release was put off.
    EXPECT_EQ(req->flags, QVHTTP_REQ_DEFER_FREE | QVHTTP_REQ_NEEDS_FREE);
    qvhttp_request_free_auto(req);
    EXPECT_EQ(req->flags, QVHTTP_REQ_DEFER_FREE | QVHTTP_REQ_NEEDS_FREE);
    EXPECT_EQ(qvbuffer_add(req->input_buffer, "x", 1), 0);  // still whole

    // What the body reader does once the callback has returned.
    req->flags &= ~QVHTTP_REQ_DEFER_FREE;
    // DEFER_FREE has to be cleared first. NEEDS_FREE is still set from the earlier free, so this
    // call now releases the request; with both flags set it would change nothing, as seen above.
    qvhttp_request_free_auto(req);
    EXPECT_EQ(mm.live_blocks(), 0u);
}

TEST(RequestOutOfMemory, creation_fails_cleanly_at_every_allocation)
{
    qvtest::LogCapture log;
    const size_t failed = CountingMemory::sweep([&](CountingMemory &mm) {
        // The capture outlives the single run, so a warning left from an earlier failure could
        // otherwise satisfy the check below.
        log.clear();
        qvhttp_request *req = qvhttp_request_new(on_done, nullptr);
        bool made = req != nullptr;
        // A null request and an injected failure must go together: creation may neither hide a
        // failed allocation nor fail without one.
        EXPECT_EQ(made, !mm.injected());
        if (req) {
            qvhttp_request_free(req);
        } else {
            EXPECT_TRUE(log.contains(QV_LOG_WARN, "qvhttp_request_new: calloc") ||
                        log.contains(QV_LOG_WARN, "qvhttp_request_new: qvbuffer_new"));
        }
        // Checked on both paths. When the fifth allocation fails, for example, four blocks already
        // exist, and qvhttp_request_new has to release them itself since the caller gets only
        // null.
        EXPECT_EQ(mm.live_blocks(), 0u);
    });
    EXPECT_EQ(failed, 5u);  // the record, two lists and two buffers
}

TEST(RequestOutOfMemory, a_request_filled_half_way_frees_cleanly)
{
    qvtest::LogCapture quiet;
    const size_t failed = CountingMemory::sweep([](CountingMemory &mm) {
        if (qvhttp_request *req = qvhttp_request_new(on_done, nullptr)) {
            bool filled = fill(req);
            // Holds only if each failed allocation inside fill shows up in a return value; one
            // that was swallowed would make filled true in a run with an injected failure.
            EXPECT_EQ(filled, !mm.injected());
            qvhttp_request_free(req);
        }
        EXPECT_EQ(mm.live_blocks(), 0u);
    });
    // A lower bound, since the header, buffer and URI code may change how often it allocates.
    // Creation alone accounts for five.
    EXPECT_GT(failed, 10u);
}

// ---- Host -------------------------------------------------------------------

struct Request {
    // Ties the request to the scope, so it is also freed when a failed ASSERT leaves the test
    // early.
    qvhttp_request *req = qvhttp_request_new(nullptr, nullptr);
    ~Request() { qvhttp_request_free(req); }
};

// The rule behind the table: the part after the last colon is dropped if it is one or more digits
// and something stands before that colon. "host:80:90" loses ":90" and keeps "host:80", while
// "[::1]" ends in a bracket and stays whole.
TEST(RequestHost, the_host_header_loses_only_a_numeric_port)
{
    struct Case {
        const char *header;
        const char *host;
    } cases[] = {
        {"host:8080", "host"},
        {"a:1", "a"},
        {"[::1]:80", "[::1]"},
        {"host:80:90", "host:80"},
        {"host::80", "host:"},
        {"host", "host"},
        {":8080", ":8080"},  // no host before the port
        {"host:", "host:"},  // no digit after the colon
        {"[::1]", "[::1]"},
        {"8080", "8080"},
        {"h:8a", "h:8a"},
        {"h:-1", "h:-1"},
        {":", ":"},
        {"", ""},
    };
    for (const Case &c : cases) {
        // A fresh request for each case, because the host is kept in the request after the first
        // call and would be returned again for the next header.
        Request r;
        ASSERT_NE(r.req, nullptr);
        ASSERT_EQ(qvhttp_add_header(r.req->input_headers, "host", c.header), 0);
        const char *host = qvhttp_request_get_host(r.req);
        ASSERT_NE(host, nullptr) << c.header;
        EXPECT_STREQ(host, c.host) << c.header;
        // Equal pointers show that the text is made once and kept by the request, so callers must
        // not free it.
        EXPECT_EQ(qvhttp_request_get_host(r.req), host) << "later calls give the same text";
    }
}

TEST(RequestHost, an_absolute_target_wins_over_the_header)
{
    Request r;
    ASSERT_NE(r.req, nullptr);
    ASSERT_EQ(qvhttp_add_header(r.req->input_headers, "Host", "header.example:80"), 0);
    r.req->parsed_uri = qvhttp_uri_parse("http://target.example:8080/path");
    ASSERT_NE(r.req->parsed_uri, nullptr);
    EXPECT_STREQ(qvhttp_request_get_host(r.req), "target.example");
}

TEST(RequestHost, a_target_without_host_falls_back_to_the_header)
{
    Request r;
    ASSERT_NE(r.req, nullptr);
    r.req->parsed_uri = qvhttp_uri_parse("/path");
    ASSERT_NE(r.req->parsed_uri, nullptr);
    // A null answer is not remembered: the header added next is found by the following call on the
    // same request.
    EXPECT_EQ(qvhttp_request_get_host(r.req), nullptr);
    ASSERT_EQ(qvhttp_add_header(r.req->input_headers, "Host", "header.example"), 0);
    EXPECT_STREQ(qvhttp_request_get_host(r.req), "header.example");
}

TEST(RequestHostOutOfMemory, a_failed_copy_gives_null_and_a_warning)
{
    qvtest::LogCapture log;
    // Declared before the request, so it is destroyed after it and the request's blocks are
    // released while the counting is still in place.
    CountingMemory mm;
    Request r;
    ASSERT_NE(r.req, nullptr);
    ASSERT_EQ(qvhttp_add_header(r.req->input_headers, "Host", "host:8080"), 0);
    // Armed only once the request and its header exist, so the allocation that fails is the copy
    // of the host.
    mm.fail_at(1);
    EXPECT_EQ(qvhttp_request_get_host(r.req), nullptr);
    EXPECT_TRUE(log.contains(QV_LOG_WARN, "qvhttp_request_get_host: malloc"));
    // Turns the failure off again. The second call then succeeds, so the failed attempt left
    // nothing behind that blocks a retry.
    mm.fail_at(0);
    EXPECT_STREQ(qvhttp_request_get_host(r.req), "host");
}

}  // namespace
