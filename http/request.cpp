// Requests: the record of one exchange with its header lists and bodies,
// the host it is meant for, and the method vocabulary.
#include <cstring>
#include <string_view>

#include "core/log-internal.h"
#include "core/mm-internal.h"
#include "core/util-internal.h"
#include "http-internal.h"

namespace {

// Builds, lends out and frees the request record, and translates between method numbers and names.
// qvhttp_request_new either fills both header lists and both buffers or undoes its work through
// destroy, so a request that reaches a caller has all four. Freeing passes through layers:
// qvhttp_request_free_auto spares a request marked as owned, qvhttp_request_free puts off one
// whose freeing is deferred, and destroy releases the parts. The header, buffer and URI accessors
// lend pointers that die with the request. Method lookups share one table, with an optional hook
// asked about numbers the table lacks.
qvhttp_header_list *new_header_list()
{
    auto *headers = mm_calloc_record<qvhttp_header_list>();
    if (headers)
        qvhttp_header_list_init_(headers);
    return headers;
}

// Accepts null, which destroy passes when creation stopped early. The entries go first because the
// record is the way to reach them.
void free_header_list(qvhttp_header_list *headers)
{
    if (!headers)
        return;
    qvhttp_clear_headers(headers);
    event_mm_free_(headers);
}

void free_buffer(qvbuffer *buf)
{
    if (buf)
        qvbuffer_free(buf);
}

// Everything the request holds; a request whose creation failed half way
// has some of it still null.
void destroy(qvhttp_request *req)
{
    event_mm_free_(req->peer_host);
    event_mm_free_(req->uri_text);
    if (req->parsed_uri)
        qvhttp_uri_free(req->parsed_uri);
    event_mm_free_(req->reason_phrase);
    event_mm_free_(req->host_copy);
    free_header_list(req->input_headers);
    free_header_list(req->output_headers);
    free_buffer(req->input_buffer);
    free_buffer(req->output_buffer);
    event_mm_free_(req);
}

// The second list is tried only when the first one exists, so output_headers alone tells whether
// both were made. After a failure the first list may remain set, and destroy releases it.
bool make_header_lists(qvhttp_request *req)
{
    req->input_headers = new_header_list();
    req->output_headers = req->input_headers ? new_header_list() : nullptr;
    if (!req->output_headers)
        event_warn("%s: calloc", "qvhttp_request_new");
    return req->output_headers != nullptr;
}

bool make_buffers(qvhttp_request *req)
{
    req->input_buffer = qvbuffer_new();
    req->output_buffer = req->input_buffer ? qvbuffer_new() : nullptr;
    if (!req->output_buffer)
        event_warn("%s: qvbuffer_new", "qvhttp_request_new");
    return req->output_buffer != nullptr;
}

// Where ":port" begins in a "Host" value, or npos. The port needs at least
// one digit and the host at least one character, so ':8080', 'host:' and
// '[::1]' have none.
size_t port_separator(std::string_view host)
{
    // The shortest value with a port has three characters, such as 'a:1'. Stopping here also keeps
    // size() - 1 below from wrapping round on an empty value.
    if (host.size() < 3)
        return std::string_view::npos;
    size_t i = host.size() - 1;
    // Walks back over the trailing digits. For 'a.b:80' i starts at 5 and stops at 3, on the
    // colon, so 3 is returned; a value of digits alone runs down to 0 and has no port.
    while (i > 0 && QVUTIL_ISDIGIT_(static_cast<unsigned char>(host[i])))
        --i;
    if (i == host.size() - 1 || i == 0 || host[i] != ':')
        return std::string_view::npos;
    return i;
}

char *copy_prefix(std::string_view text, size_t len)
{
    auto *copy = static_cast<char *>(event_mm_malloc_(len + 1));
    if (!copy)
        return nullptr;
    memcpy(copy, text.data(), len);
    copy[len] = '\0';
    return copy;
}

struct KnownMethod {
    uint32_t type;
    const char *name;
    uint16_t flags;
};

// Searched by number in find_known_method and by name in qvhttp_known_method_, so a row added here
// serves both directions. HEAD and TRACE are the rows without the body flag.
constexpr KnownMethod kMethods[] = {
    {QVHTTP_REQ_GET, "GET", QVHTTP_METHOD_HAS_BODY},
    {QVHTTP_REQ_POST, "POST", QVHTTP_METHOD_HAS_BODY},
    {QVHTTP_REQ_HEAD, "HEAD", 0},
    {QVHTTP_REQ_PUT, "PUT", QVHTTP_METHOD_HAS_BODY},
    {QVHTTP_REQ_DELETE, "DELETE", QVHTTP_METHOD_HAS_BODY},
    {QVHTTP_REQ_OPTIONS, "OPTIONS", QVHTTP_METHOD_HAS_BODY},
    {QVHTTP_REQ_TRACE, "TRACE", 0},
    {QVHTTP_REQ_CONNECT, "CONNECT", QVHTTP_METHOD_HAS_BODY},
    {QVHTTP_REQ_PATCH, "PATCH", QVHTTP_METHOD_HAS_BODY},
    {QVHTTP_REQ_PROPFIND, "PROPFIND", QVHTTP_METHOD_HAS_BODY},
    {QVHTTP_REQ_PROPPATCH, "PROPPATCH", QVHTTP_METHOD_HAS_BODY},
    {QVHTTP_REQ_MKCOL, "MKCOL", QVHTTP_METHOD_HAS_BODY},
    {QVHTTP_REQ_LOCK, "LOCK", QVHTTP_METHOD_HAS_BODY},
    {QVHTTP_REQ_UNLOCK, "UNLOCK", QVHTTP_METHOD_HAS_BODY},
    {QVHTTP_REQ_COPY, "COPY", QVHTTP_METHOD_HAS_BODY},
    {QVHTTP_REQ_MOVE, "MOVE", QVHTTP_METHOD_HAS_BODY},
};

const KnownMethod *find_known_method(uint32_t method)
{
    for (const KnownMethod &m : kMethods)
        if (m.type == method)
            return &m;
    return nullptr;
}

}  // namespace

// ---- Creation and release --------------------------------------------------

qvhttp_request *qvhttp_request_new(qvhttp_request_cb done_cb, void *arg)
{
    auto *req = mm_calloc_record<qvhttp_request>();
    if (!req) {
        event_warn("%s: calloc", __func__);
        return nullptr;
    }
    req->kind = QVHTTP_RESPONSE;
    req->done_cb = done_cb;
    req->cb_arg = arg;
    // The || skips the buffers when the header lists failed; destroy then copes with whichever
    // parts are still null.
    if (!make_header_lists(req) || !make_buffers(req)) {
        destroy(req);
        return nullptr;
    }
    return req;
}

void qvhttp_request_free(qvhttp_request *req)
{
    // A deferred request is only marked and stays whole, so code that is still working with it can
    // finish. Whoever set the deferral has to look for the mark afterwards.
    if (req->flags & QVHTTP_REQ_DEFER_FREE) {
        req->flags |= QVHTTP_REQ_NEEDS_FREE;
        return;
    }
    destroy(req);
}

void qvhttp_request_free_auto(qvhttp_request *req)
{
    if (!(req->flags & QVHTTP_USER_OWNED))
        qvhttp_request_free(req);
}

void qvhttp_request_own(qvhttp_request *req)
{
    req->flags |= QVHTTP_USER_OWNED;
}

int qvhttp_request_is_owned(const qvhttp_request *req)
{
    return (req->flags & QVHTTP_USER_OWNED) != 0;
}

// ---- Callbacks and accessors -----------------------------------------------

void qvhttp_request_set_chunked_cb(qvhttp_request *req, qvhttp_request_cb cb)
{
    req->chunk_cb = cb;
}

void qvhttp_request_set_header_cb(qvhttp_request *req, qvhttp_request_header_cb cb)
{
    req->header_cb = cb;
}

void qvhttp_request_set_error_cb(qvhttp_request *req, qvhttp_request_error_cb cb)
{
    req->error_cb = cb;
}

void qvhttp_request_set_on_complete_cb(qvhttp_request *req, qvhttp_request_cb cb, void *arg)
{
    req->on_complete_cb = cb;
    req->on_complete_arg = arg;
}

qvhttp_connection *qvhttp_request_get_connection(const qvhttp_request *req)
{
    return req->qvcon;
}

const char *qvhttp_request_get_uri(const qvhttp_request *req)
{
    return req->uri_text;
}

const qvhttp_uri *qvhttp_request_get_qvhttp_uri(const qvhttp_request *req)
{
    return req->parsed_uri;
}

uint32_t qvhttp_request_get_command(const qvhttp_request *req)
{
    return req->method;
}

int qvhttp_request_get_response_code(const qvhttp_request *req)
{
    return req->response_code;
}

const char *qvhttp_request_get_response_code_line(const qvhttp_request *req)
{
    return req->reason_phrase;
}

qvhttp_header_list *qvhttp_request_get_input_headers(qvhttp_request *req)
{
    return req->input_headers;
}

qvhttp_header_list *qvhttp_request_get_output_headers(qvhttp_request *req)
{
    return req->output_headers;
}

qvbuffer *qvhttp_request_get_input_buffer(qvhttp_request *req)
{
    return req->input_buffer;
}

qvbuffer *qvhttp_request_get_output_buffer(qvhttp_request *req)
{
    return req->output_buffer;
}

// An absolute request target wins over the "Host" header; the copy without
// the port is made once and kept, so later calls return the same text.
const char *qvhttp_request_get_host(qvhttp_request *req)
{
    // Only a "Host" value with a port is ever copied; the other results point into the parsed URI
    // or the header list, and none of them is the caller's to free.
    if (req->host_copy)
        return req->host_copy;
    if (req->parsed_uri) {
        if (const char *host = qvhttp_uri_get_host(req->parsed_uri))
            return host;
    }
    const char *value = qvhttp_find_header(req->input_headers, "Host");
    if (!value)
        return nullptr;
    size_t colon = port_separator(value);
    if (colon == std::string_view::npos)
        return value;
    // For 'example.org:8080' colon is 11 and the copy is 'example.org'. If memory runs out
    // host_copy stays null, so this call returns null and a later one tries again.
    req->host_copy = copy_prefix(value, colon);
    if (!req->host_copy)
        event_warn("%s: malloc", __func__);
    return req->host_copy;
}

// ---- Methods ---------------------------------------------------------------

const char *qvhttp_method_(qvhttp_ext_method_cb ext_method_cmp, uint32_t method, uint16_t *flags_out)
{
    const char *name = nullptr;
    uint16_t flags = 0;
    if (const KnownMethod *known = find_known_method(method)) {
        name = known->name;
        flags = known->flags;
    } else if (ext_method_cmp) {
        // The hook gets just the number and fills in name and flags. It is asked only after the
        // table, so it cannot rename a built-in method.
        qvhttp_ext_method ext{nullptr, method, 0};
        // A hook that answers with another value has not named this one.
        if (ext_method_cmp(&ext) == 0 && ext.type == method) {
            name = ext.method;
            flags = ext.flags;
        }
    }
    if (flags_out)
        *flags_out = flags;
    return name;
}

// Compares exactly, so 'GET' is found and 'get' gives 0, the answer for any name outside the
// table. Extension methods are not looked up here.
uint32_t qvhttp_known_method_(std::string_view name)
{
    for (const KnownMethod &m : kMethods)
        if (name == m.name)
            return m.type;
    return 0;
}

int qvhttp_method_may_have_body(qvhttp_ext_method_cb ext_method_cmp, uint32_t method)
{
    uint16_t flags = 0;
    qvhttp_method_(ext_method_cmp, method, &flags);
    return (flags & QVHTTP_METHOD_HAS_BODY) != 0;
}
