// The records of RPC over HTTP: hook holders, procedures, calls on both
// sides and their meta data.
#ifndef CORVANE_HTTP_RPC_INTERNAL_H_
#define CORVANE_HTTP_RPC_INTERNAL_H_

#include <cstddef>
#include <cstdint>

#include "core/event-internal.h"
#include "core/list-internal.h"
#include "corvane/rpc.h"
#include "http-internal.h"

struct qvrpc_hook {
    qv::Link<qvrpc_hook> link;
    qvrpc_hook_fn process;
    void *process_arg;
};

struct qvrpc_paused_entry {
    qv::Link<qvrpc_paused_entry> link;
    void *context;  // a qvrpc_state or a qvrpc_request_context
    qvrpc_continuation_fn continuation;
};

using qvrpc_hook_list = qv::TailQueue<qvrpc_hook, &qvrpc_hook::link>;
using qvrpc_paused_list = qv::TailQueue<qvrpc_paused_entry, &qvrpc_paused_entry::link>;

// The first part of both a base and a pool, so that hook, pause and resume
// functions take either.
struct qvrpc_hooks {
    qvrpc_hook_list input_hooks;
    qvrpc_hook_list output_hooks;
    qvrpc_paused_list paused_requests;
};

struct qvrpc_record {
    qv::Link<qvrpc_record> link;
    char *name;  // owned; the end of the path
    // Owned; made with the record, so that taking a procedure away (and
    // freeing a base) never needs memory.
    char *path;
    qvrpc_new_fn request_new;
    void *request_new_arg;
    qvrpc_free_fn request_free;
    qvrpc_unmarshal_fn request_unmarshal;
    qvrpc_new_fn reply_new;
    void *reply_new_arg;
    qvrpc_free_fn reply_free;
    qvrpc_complete_fn reply_complete;
    qvrpc_marshal_fn reply_marshal;
    qvrpc_cb_fn cb;
    void *cb_arg;
    qvrpc_base *base;
};

using qvrpc_record_list = qv::TailQueue<qvrpc_record, &qvrpc_record::link>;

struct qvrpc_base {
    qvrpc_hooks common;
    qvhttp *server;  // not owned
    qvrpc_record_list registered_rpcs;
};

struct qvrpc_meta {
    qv::Link<qvrpc_meta> link;
    char *key;   // owned
    void *data;  // owned copy
    size_t data_size;
};

using qvrpc_meta_list = qv::TailQueue<qvrpc_meta, &qvrpc_meta::link>;

struct qvrpc_hook_meta {
    qvrpc_meta_list entries;
    qvhttp_connection *connection;  // of a client call, recorded before its hooks run
    // Of a served call: the request being answered. Its connection is read
    // when asked for, because the HTTP code detaches a request the program
    // still holds once its connection is freed.
    qvhttp_request *served_request;
};

// Both call contexts begin with their meta pointer.
struct qvrpc_state {
    qvrpc_hook_meta *meta;
    void *request;
    void *reply;
    qvrpc_record *rpc;
    qvhttp_request *http_request;  // the connection's
    qvbuffer *reply_buffer;
};

struct qvrpc_request_context {
    qvrpc_hook_meta *meta;
    qv::Link<qvrpc_request_context> link;  // in its pool's requests or active calls
    qvrpc_pool *pool;
    qvhttp_connection *connection;  // set when the call is started on it
    qvhttp_request *http_request;
    event timeout_event;
    char *name;  // owned
    qvrpc_done_fn cb;
    void *cb_arg;
    void *request;  // the program's
    void *reply;    // the program's
    qvrpc_marshal_fn request_marshal;
    qvrpc_clear_fn reply_clear;
    qvrpc_unmarshal_fn reply_unmarshal;
};

using qvrpc_request_list = qv::TailQueue<qvrpc_request_context, &qvrpc_request_context::link>;
// The pool's connections are outgoing ones, which have no server list to
// be on, so the pool links them through that same link.
using qvrpc_connection_list = qv::TailQueue<qvhttp_connection, &qvhttp_connection::server_link>;

struct qvrpc_pool {
    qvrpc_hooks common;
    event_base *base;  // may be null
    qvrpc_connection_list connections;  // owned
    int32_t timeout;                    // seconds; -1: unset
    qvrpc_request_list requests;        // waiting for a connection
    // Started and not yet answered: each holds its connection, also while
    // its output hooks keep it parked before anything is queued there.
    qvrpc_request_list active;
};

// The path of a procedure, "/.rpc." and the name, freed by the caller; null
// when memory runs out.
char *qvrpc_construct_uri(const char *name);
// 1 when name may stand in a path as it is: letters, digits and "-._~".
int qvrpc_name_is_valid(const char *name);

// The first hook result of list that is not QVRPC_CONTINUE, else that.
int qvrpc_process_hooks(qvrpc_hook_list *list, void *ctx, qvhttp_request *req, qvbuffer *body);
// The context's meta record (made when missing) with connection recorded.
void qvrpc_hook_associate_meta(void *ctx, qvhttp_connection *connection);
void qvrpc_meta_data_free(qvrpc_hook_meta *meta);

// The first connection of the pool with nothing queued and no call held.
qvhttp_connection *qvrpc_pool_find_connection(qvrpc_pool *pool);

#endif
