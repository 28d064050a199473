/*
 * Remote procedure calls over HTTP.
 *
 * A server side (struct qvrpc_base) serves each registered procedure at
 * the path "/.rpc." followed by its name on an HTTP server; a client side
 * (struct qvrpc_pool) sends each call as a POST of that path over one of
 * its connections. The library never looks inside a body: every procedure
 * brings the program's constructors and marshal and unmarshal callbacks
 * for its request and reply objects (corvane/tag.h offers an encoding for
 * writing them).
 *
 * Hooks see every body on its way in or out, and may stop a call or park
 * it until the program resumes it. Hook, pause and resume functions take
 * either a base or a pool as their holder; meta data functions take either
 * a server call (struct qvrpc_state) or a client call (struct
 * qvrpc_request_context) as their context.
 *
 * Nothing here takes a lock: use it on the thread of the loop that runs
 * the server and the pool's connections.
 */
#ifndef CORVANE_RPC_H_INCLUDED_
#define CORVANE_RPC_H_INCLUDED_

#include <stddef.h>
#include <stdint.h>

#include "corvane/buffer.h"
#include "corvane/http.h"

#ifdef __cplusplus
extern "C" {
#endif

struct event_base;
struct qvrpc_base;            /* the server side */
struct qvrpc_pool;            /* the client side */
struct qvrpc_record;          /* one procedure */
struct qvrpc_state;           /* one call being served */
struct qvrpc_request_context; /* one outgoing call */
struct qvrpc_hook;            /* one installed hook */

/* Which bodies a hook sees. */
enum qvrpc_hook_type {
    QVRPC_INPUT = 0, /* received: requests on a server, replies on a client */
    QVRPC_OUTPUT = 1 /* about to be sent: replies on a server, requests on a client */
};

/* What a hook answers, and what a parked call is resumed with. */
enum qvrpc_hook_result {
    QVRPC_TERMINATE = -1, /* stop the call; it fails */
    QVRPC_CONTINUE = 0,   /* go on with the next hook */
    QVRPC_PAUSE = 1       /* park the call until qvrpc_resume_request */
};

/* How a client call ended. */
enum qvrpc_status_code {
    QVRPC_STATUS_NO_ERROR = 0,    /* the reply was received and unmarshalled */
    QVRPC_STATUS_TIMEOUT = 1,     /* no reply: the exchange failed, timed out, or the
                                     server answered with a status other than 200 */
    QVRPC_STATUS_BAD_PAYLOAD = 2, /* the reply body did not unmarshal */
    QVRPC_STATUS_UNSTARTED = 3,   /* starting or sending the call failed */
    QVRPC_STATUS_HOOK_ABORTED = 4 /* an input hook stopped the reply */
};

/* Handed to a client call's completion callback; valid only during it. */
struct qvrpc_status {
    int32_t error;                      /* enum qvrpc_status_code */
    struct qvhttp_request *http_request; /* the reply that came back, or NULL */
};

/* Callbacks of a procedure's objects. */
typedef void *(*qvrpc_new_fn)(void *arg);
typedef void (*qvrpc_free_fn)(void *object);
/* Fill object from the body: 0, or -1 when the body does not decode. */
typedef int (*qvrpc_unmarshal_fn)(void *object, struct qvbuffer *body);
/* Write object into body. */
typedef void (*qvrpc_marshal_fn)(struct qvbuffer *body, void *object);
/* 0, or -1 when a reply object lacks parts it needs. */
typedef int (*qvrpc_complete_fn)(void *object);
/* Reset a reply object after a failed call. */
typedef void (*qvrpc_clear_fn)(void *object);

/* The program's procedure; it answers with qvrpc_request_done, now or later. */
typedef void (*qvrpc_cb_fn)(struct qvrpc_state *state, void *arg);
/* A client call's completion, with its request and reply objects. */
typedef void (*qvrpc_done_fn)(struct qvrpc_status *status, void *request, void *reply, void *arg);

/* A hook sees the call's context, its HTTP request and the body, and
 * answers with an enum qvrpc_hook_result value. */
typedef int (*qvrpc_hook_fn)(void *context, struct qvhttp_request *req, struct qvbuffer *body,
                             void *arg);
/* The step that goes on with a parked call, given the program's result:
 * QVRPC_TERMINATE fails the call, any other value continues it. */
typedef void (*qvrpc_continuation_fn)(void *context, int result);

/* ---- Server side ------------------------------------------------------- */

/* A new base serving procedures on server (which stays the caller's), or
 * NULL when memory runs out. */
struct qvrpc_base *qvrpc_init(struct qvhttp *server);
/* Unregisters every procedure, drops parked calls without answering them,
 * removes every hook and frees the base. The server is not freed. */
void qvrpc_free(struct qvrpc_base *base);

/* A new procedure record holding a copy of name, for qvrpc_register_rpc.
 * NULL when memory runs out or when name holds a character other than a
 * letter, a digit or one of "-._~", which would change meaning in a path. */
struct qvrpc_record *qvrpc_register_object(const char *name, qvrpc_new_fn request_new,
                                           void *request_new_arg, qvrpc_free_fn request_free,
                                           qvrpc_unmarshal_fn request_unmarshal,
                                           qvrpc_new_fn reply_new, void *reply_new_arg,
                                           qvrpc_free_fn reply_free,
                                           qvrpc_complete_fn reply_complete,
                                           qvrpc_marshal_fn reply_marshal);
/* Serves record on base with cb(state, cb_arg): 0, and base owns record.
 * -1 when its path cannot be bound (a procedure of that name is served
 * already, or memory ran out); record stays the caller's then. */
int qvrpc_register_rpc(struct qvrpc_base *base, struct qvrpc_record *record, qvrpc_cb_fn cb,
                       void *cb_arg);
/* qvrpc_register_object and qvrpc_register_rpc in one: 0 or -1. */
int qvrpc_register_generic(struct qvrpc_base *base, const char *name, qvrpc_cb_fn cb,
                           void *cb_arg, qvrpc_new_fn request_new, void *request_new_arg,
                           qvrpc_free_fn request_free, qvrpc_unmarshal_fn request_unmarshal,
                           qvrpc_new_fn reply_new, void *reply_new_arg,
                           qvrpc_free_fn reply_free, qvrpc_complete_fn reply_complete,
                           qvrpc_marshal_fn reply_marshal);
/* Stops serving name and frees its record: 0, or -1 when it is not
 * registered. */
int qvrpc_unregister_rpc(struct qvrpc_base *base, const char *name);

/* Answers the call once the procedure has filled its reply object; the
 * state is freed, whether the answer is the reply or a 503. */
void qvrpc_request_done(struct qvrpc_state *state);
/* The call's objects; they belong to the state. */
void *qvrpc_get_request(struct qvrpc_state *state);
void *qvrpc_get_reply(struct qvrpc_state *state);

/* ---- Client side ------------------------------------------------------- */

/* A new pool whose connections and call timers run on base, or NULL. */
struct qvrpc_pool *qvrpc_pool_new(struct event_base *base);
/* Frees the pool with its connections. Calls waiting for a connection or
 * under way on one are dropped without their callback. */
void qvrpc_pool_free(struct qvrpc_pool *pool);
/* The pool takes over connection, an outgoing one, gives it the pool's
 * timeout unless the program set its timeouts itself, and starts the
 * first waiting call on it. */
void qvrpc_pool_add_connection(struct qvrpc_pool *pool, struct qvhttp_connection *connection);
/* Hands connection back to the program; the pool no longer uses it. */
void qvrpc_pool_remove_connection(struct qvrpc_pool *pool, struct qvhttp_connection *connection);
/* Read and write timeout of every connection of the pool, and the time a
 * call may take before it fails; 0 or -1: no time limit on calls. */
void qvrpc_pool_set_timeout(struct qvrpc_pool *pool, int seconds);

/* A new call of procedure name (copied) on pool, or NULL when memory runs
 * out. The request and reply objects stay the caller's. */
struct qvrpc_request_context *qvrpc_make_request_ctx(struct qvrpc_pool *pool, void *request,
                                                     void *reply, const char *name,
                                                     qvrpc_marshal_fn request_marshal,
                                                     qvrpc_clear_fn reply_clear,
                                                     qvrpc_unmarshal_fn reply_unmarshal,
                                                     qvrpc_done_fn cb, void *cb_arg);
/* Queues the call, which completes once through its callback and is freed
 * after it: 0. The pool must hold a connection. */
int qvrpc_make_request(struct qvrpc_request_context *ctx);
/* qvrpc_make_request_ctx and qvrpc_make_request in one. -1 when the call
 * cannot be made; cb has then run with QVRPC_STATUS_UNSTARTED. */
int qvrpc_send_request_generic(struct qvrpc_pool *pool, void *request, void *reply,
                               qvrpc_done_fn cb, void *cb_arg, const char *name,
                               qvrpc_marshal_fn request_marshal, qvrpc_clear_fn reply_clear,
                               qvrpc_unmarshal_fn reply_unmarshal);

struct qvrpc_pool *qvrpc_request_get_pool(struct qvrpc_request_context *ctx);
void qvrpc_request_set_pool(struct qvrpc_request_context *ctx, struct qvrpc_pool *pool);
void qvrpc_request_set_cb(struct qvrpc_request_context *ctx, qvrpc_done_fn cb, void *cb_arg);

/* ---- Hooks, parked calls and meta data ---------------------------------- */

/* Appends a hook of type to holder (a base or a pool); it belongs to the
 * holder. A type other than the two, or no memory, is fatal. */
struct qvrpc_hook *qvrpc_add_hook(void *holder, enum qvrpc_hook_type type, qvrpc_hook_fn process,
                                  void *process_arg);
/* 1 when hook was one of holder's hooks of type (it is freed), else 0. */
int qvrpc_remove_hook(void *holder, enum qvrpc_hook_type type, struct qvrpc_hook *hook);

/* Parks context on holder until qvrpc_resume_request: 0, or -1 when
 * memory runs out. */
int qvrpc_pause_request(void *holder, void *context, qvrpc_continuation_fn continuation);
/* Goes on with a parked context: 0, or -1 when holder has not parked it. */
int qvrpc_resume_request(void *holder, void *context, int result);

/* Attaches a copy of key and of data_size bytes of data to the call; no
 * memory is fatal. */
void qvrpc_hook_add_meta(void *context, const char *key, const void *data, size_t data_size);
/* 0 with the first value added under key (it stays the call's), or -1. */
int qvrpc_hook_find_meta(void *context, const char *key, void **data, size_t *data_size);
/* The connection the call's hooks ran for, or NULL when no hook ran yet or
 * (on a server) the client has gone away. */
struct qvhttp_connection *qvrpc_hook_get_connection(void *context);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_RPC_H_INCLUDED_ */
