// Helpers for the RPC tests: a message type with a tagged codec whose
// objects are counted, and an RPC server and pool joined over loopback on
// one loop, with an echo procedure that answers at once or is held.
#ifndef CORVANE_TESTS_HTTP_RPC_TEST_UTIL_H_
#define CORVANE_TESTS_HTTP_RPC_TEST_UTIL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "corvane/event.h"
#include "corvane/http.h"
#include "corvane/rpc.h"

namespace rpctest {

// A request or reply: a number and a text, tags 1 and 2.
struct Msg {
    Msg() { ++live; }
    ~Msg() { --live; }
    Msg(const Msg &) = delete;
    Msg &operator=(const Msg &) = delete;
    uint32_t number = 0;
    std::string text;
    int cleared = 0;  // reply_clear calls
    static int live;  // made and not yet freed
};

void *msg_new(void *arg);
void msg_free(void *msg);
int msg_unmarshal(void *msg, qvbuffer *body);
void msg_marshal(qvbuffer *body, void *msg);
int msg_complete(void *msg);  // -1 when the text is "incomplete"
void msg_clear(void *msg);

// What one client call saw.
struct Call {
    Msg request;
    Msg reply;
    int done = 0;
    int status = -1;
    bool had_http_request = false;
    int http_code = 0;
    std::string content_type;
};

class RpcLoopback {
public:
    // A server on 127.0.0.1 with an RPC base, and a pool on the same loop
    // with connections to it.
    explicit RpcLoopback(int connections = 1);
    ~RpcLoopback();
    RpcLoopback(const RpcLoopback &) = delete;
    RpcLoopback &operator=(const RpcLoopback &) = delete;

    bool ready() const { return pool_ != nullptr; }
    event_base *base() const { return base_; }
    qvhttp *server() const { return server_; }
    qvrpc_base *rpc() const { return rpc_; }
    qvrpc_pool *pool() const { return pool_; }
    uint16_t port() const { return port_; }

    // A connection to the server that the test owns.
    qvhttp_connection *new_connection() const;
    // Registers the echo procedure under name: the reply gets the request's
    // number plus one and its text. 0 or -1.
    int register_echo(const char *name = "echo");
    // Echo calls are kept in held() instead of answered.
    void hold_calls(bool hold) { hold_ = hold; }
    std::vector<qvrpc_state *> &held() { return held_; }
    // Answers a held call.
    void answer(qvrpc_state *state);
    int served() const { return served_; }

    // Sends c.request to name through the pool: the result of
    // qvrpc_send_request_generic.
    int send(Call &c, const char *name = "echo");
    // Pumps the loop until pred holds (bounded); whether it held.
    bool pump_until(const std::function<bool()> &pred, int timeout_ms = 3000);
    void pump_for(int ms);

    // Frees the pool now (the destructor then skips it).
    void free_pool();

private:
    static void echo(qvrpc_state *state, void *arg);
    event_base *base_ = nullptr;
    qvhttp *server_ = nullptr;
    qvrpc_base *rpc_ = nullptr;
    qvrpc_pool *pool_ = nullptr;
    uint16_t port_ = 0;
    bool hold_ = false;
    std::vector<qvrpc_state *> held_;
    int served_ = 0;
};

// A hook that parks the first `park` calls it sees and lets the rest pass.
struct Parker {
    int park = 1;
    int runs = 0;
    std::vector<void *> parked;
    static int process(void *ctx, qvhttp_request *req, qvbuffer *body, void *arg);
};

// A hook that counts its runs in the int its argument points at.
int count_runs(void *ctx, qvhttp_request *req, qvbuffer *body, void *arg);

// Completion callback of Call records.
void record_call(qvrpc_status *status, void *request, void *reply, void *arg);

// One raw HTTP exchange with the server: method, path and body; the code
// of the answer (0 when none came).
int raw_exchange(RpcLoopback &rig, qvhttp_cmd_type method, const char *path, const std::string &body);

}  // namespace rpctest

#endif
