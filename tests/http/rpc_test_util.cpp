#include "rpc_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>

#include "connection_test_util.h"
#include "corvane/tag.h"
#include "mm-internal.h"

namespace rpctest {

// Shared by the whole process and counting the messages inside Call objects too, so tests compare
// it with an earlier value or allow for their own.
int Msg::live = 0;

void *msg_new(void *)
{
    return new Msg;
}

void msg_free(void *msg)
{
    delete static_cast<Msg *>(msg);
}

int msg_unmarshal(void *msg, qvbuffer *body)
{
    auto *m = static_cast<Msg *>(msg);
    char *text = nullptr;
    // Reads the tags in the order msg_marshal writes them. The text is allocated by the library,
    // so it is copied and then released through the library's allocator.
    if (qvtag_unmarshal_int(body, 1, &m->number) == -1 ||
        qvtag_unmarshal_string(body, 2, &text) == -1)
        return -1;
    m->text = text;
    event_mm_free_(text);
    return 0;
}

void msg_marshal(qvbuffer *body, void *msg)
{
    auto *m = static_cast<Msg *>(msg);
    qvtag_marshal_int(body, 1, m->number);
    qvtag_marshal_string(body, 2, m->text.c_str());
}

int msg_complete(void *msg)
{
    return static_cast<Msg *>(msg)->text == "incomplete" ? -1 : 0;
}

// The count of clears is kept, so a test can tell a cleared reply from one never filled.
void msg_clear(void *msg)
{
    auto *m = static_cast<Msg *>(msg);
    m->number = 0;
    m->text.clear();
    ++m->cleared;
}

int Parker::process(void *ctx, qvhttp_request *, qvbuffer *, void *arg)
{
    auto *p = static_cast<Parker *>(arg);
    ++p->runs;
    // park is the number of contexts still to be parked: with 1, the first call stops here and the
    // next passes.
    if (p->park == 0)
        return QVRPC_CONTINUE;
    --p->park;
    p->parked.push_back(ctx);
    return QVRPC_PAUSE;
}

int count_runs(void *, qvhttp_request *, qvbuffer *, void *arg)
{
    ++*static_cast<int *>(arg);
    return QVRPC_CONTINUE;
}

void record_call(qvrpc_status *status, void *request, void *reply, void *arg)
{
    auto *c = static_cast<Call *>(arg);
    // The callback must get back the very objects the call was sent with, not copies.
    EXPECT_EQ(request, &c->request);
    EXPECT_EQ(reply, &c->reply);
    ++c->done;
    c->status = status->error;
    c->had_http_request = status->http_request != nullptr;
    // A call that never started has no HTTP request, so the code and content type keep their
    // initial values.
    if (status->http_request) {
        c->http_code = qvhttp_request_get_response_code(status->http_request);
        const char *type =
            qvhttp_find_header(qvhttp_request_get_input_headers(status->http_request), "Content-Type");
        c->content_type = type ? type : "";
    }
}

namespace {

uint16_t bound_port(qvhttp_bound_socket *bound)
{
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    // Binding to port 0 lets the system choose a port, which is read back here. Returning 0 can
    // stand for failure, since no bound socket has that port.
    if (!bound || getsockname(qvhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr *>(&sin), &len) < 0)
        return 0;
    return ntohs(sin.sin_port);
}

}  // namespace

// Each step runs only if the one before it succeeded, so a failure leaves the later pointers null.
RpcLoopback::RpcLoopback(int connections)
{
    base_ = event_base_new();
    server_ = base_ ? qvhttp_new(base_) : nullptr;
    port_ = server_ ? bound_port(qvhttp_bind_socket_with_handle(server_, "127.0.0.1", 0)) : 0;
    rpc_ = port_ ? qvrpc_init(server_) : nullptr;
    qvrpc_pool *pool = rpc_ ? qvrpc_pool_new(base_) : nullptr;
    for (int i = 0; pool && i < connections; ++i) {
        qvhttp_connection *qvcon = new_connection();
        if (!qvcon) {
            // Takes the connections added so far with it.
            qvrpc_pool_free(pool);
            pool = nullptr;
            break;
        }
        qvrpc_pool_add_connection(pool, qvcon);
    }
    pool_ = pool;
}

// The order matters: the pool drops its calls first, held states finish while their base exists,
// and the event loop goes last.
RpcLoopback::~RpcLoopback()
{
    if (pool_)
        qvrpc_pool_free(pool_);
    // Held calls are answered so that their states go before their base.
    for (qvrpc_state *state : held_)
        qvrpc_request_done(state);
    if (rpc_)
        qvrpc_free(rpc_);
    if (server_)
        qvhttp_free(server_);
    if (base_)
        event_base_free(base_);
}

qvhttp_connection *RpcLoopback::new_connection() const
{
    return qvhttp_connection_base_new(base_, nullptr, "127.0.0.1", port_);
}

int RpcLoopback::register_echo(const char *name)
{
    return qvrpc_register_generic(rpc_, name, echo, this, msg_new, nullptr, msg_free, msg_unmarshal,
                                  msg_new, nullptr, msg_free, msg_complete, msg_marshal);
}

void RpcLoopback::echo(qvrpc_state *state, void *arg)
{
    auto *rig = static_cast<RpcLoopback *>(arg);
    ++rig->served_;
    auto *request = static_cast<Msg *>(qvrpc_get_request(state));
    auto *reply = static_cast<Msg *>(qvrpc_get_reply(state));
    reply->number = request->number + 1;
    reply->text = request->text;
    if (rig->hold_)
        rig->held_.push_back(state);
    else
        qvrpc_request_done(state);
}

void RpcLoopback::answer(qvrpc_state *state)
{
    // Forgotten before it is finished, or the destructor would finish it a second time.
    std::erase(held_, state);
    qvrpc_request_done(state);
}

// The call's address and those of its messages are handed over, so it must stay in place until it
// is done or the pool is freed.
int RpcLoopback::send(Call &c, const char *name)
{
    return qvrpc_send_request_generic(pool_, &c.request, &c.reply, record_call, &c, name, msg_marshal,
                                      msg_clear, msg_unmarshal);
}

bool RpcLoopback::pump_until(const std::function<bool()> &pred, int timeout_ms)
{
    return httptest::pump_until(base_, pred, timeout_ms);
}

void RpcLoopback::pump_for(int ms)
{
    httptest::pump_for(base_, ms);
}

void RpcLoopback::free_pool()
{
    qvrpc_pool_free(pool_);
    // Keeps the destructor from freeing the pool again.
    pool_ = nullptr;
}

// Sends a plain HTTP request past the pool, so a test can choose the method, path and body freely.
// Returns 0 if the request could not be created.
int raw_exchange(RpcLoopback &rig, qvhttp_cmd_type method, const char *path, const std::string &body)
{
    httptest::Outcome o;
    qvhttp_connection *qvcon = rig.new_connection();
    qvhttp_request *req = qvcon ? httptest::new_recorded_request(&o) : nullptr;
    if (!req) {
        if (qvcon)
            qvhttp_connection_free(qvcon);
        return 0;
    }
    qvhttp_add_header(qvhttp_request_get_output_headers(req), "Host", "localhost");
    qvbuffer_add(qvhttp_request_get_output_buffer(req), body.data(), body.size());
    // A request that was refused is still owned here and is freed; an accepted one is left to the
    // connection.
    if (qvhttp_make_request(qvcon, req, method, path) != 0)
        qvhttp_request_free(req);
    else
        rig.pump_until([&] { return o.finished(); });
    qvhttp_connection_free(qvcon);
    return o.code;
}

}  // namespace rpctest
