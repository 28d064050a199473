// Remote procedure calls over HTTP: procedures served at "/.rpc.<name>"
// on an HTTP server, calls sent as POST requests over a pool of outgoing
// connections, the hooks that see each body, parked calls and meta data.
//
// Every call is a chain of steps; a hook may park the call between two of
// them, and the step that follows is then handed to the program as a
// continuation, so each step is a function of its own.
#include <cstring>

#include "core/log-internal.h"
#include "core/mm-internal.h"
#include "corvane/tag.h"
#include "rpc-internal.h"

namespace {

// Carries each call from step to step through run_hooks, which either goes on at once or parks the
// call. A served call gets a qvrpc_state in qvrpc_request_cb, reaches the program's callback after
// the input hooks, comes back through qvrpc_request_done and is freed once answered. A client call
// waits in its pool's requests, moves to active when a connection is free, and ends in
// end_unstarted_call or qvrpc_reply_done_closure, which both start the next waiting call. The step
// that ends a call also frees its context, so callers must not touch the context after handing it
// on.
constexpr char kPathPrefix[] = "/.rpc.";
// The one answer to every failure of a served call. The client side here takes any code but 200 as
// no reply at all and reports QVRPC_STATUS_TIMEOUT for it.
constexpr int kServerFailureCode = 503;

// Works for a base, a pool or the hooks record itself, which run_hooks passes, because all three
// share one address. Moving common away from the front of either holder would break this cast.
qvrpc_hooks *hooks_of(void *holder)
{
    return static_cast<qvrpc_hooks *>(holder);
}

// Both call contexts begin with their meta pointer.
qvrpc_hook_meta *&meta_of(void *ctx)
{
    // Given back by reference, so that callers can store a new record, or null, in the context.
    return *static_cast<qvrpc_hook_meta **>(ctx);
}

void init_hooks(qvrpc_hooks *hooks)
{
    hooks->input_hooks.init();
    hooks->output_hooks.init();
    hooks->paused_requests.init();
}

qvrpc_hook_list *hook_list(qvrpc_hooks *hooks, int type)
{
    QV_ASSERT_TEXT(type == QVRPC_INPUT || type == QVRPC_OUTPUT,
                   "hook_type == QVRPC_INPUT || hook_type == QVRPC_OUTPUT");
    return type == QVRPC_INPUT ? &hooks->input_hooks : &hooks->output_hooks;
}

// The link lies inside the hook, so it leaves the list before its memory goes. process_arg is not
// freed; it stays the program's.
void free_hooks(qvrpc_hook_list *list)
{
    while (qvrpc_hook *hook = list->first) {
        list->remove(hook);
        event_mm_free_(hook);
    }
}

// Leaves paused_requests alone: both holders empty that list with drop_paused before they get
// here.
void clear_hooks(qvrpc_hooks *hooks)
{
    free_hooks(&hooks->input_hooks);
    free_hooks(&hooks->output_hooks);
}

// Takes every parked entry off the holder; drop(context, continuation)
// decides what becomes of the call it held.
template <class Drop>
void drop_paused(qvrpc_hooks *hooks, Drop drop)
{
    while (qvrpc_paused_entry *entry = hooks->paused_requests.first) {
        hooks->paused_requests.remove(entry);
        // Copied out so that the entry is gone before drop runs. drop may then free the context,
        // and the loop reads the head of the list afresh each time.
        void *ctx = entry->context;
        qvrpc_continuation_fn continuation = entry->continuation;
        event_mm_free_(entry);
        drop(ctx, continuation);
    }
}

qvrpc_hook_meta *qvrpc_hook_meta_new_()
{
    auto *meta = mm_calloc_record<qvrpc_hook_meta>();
    if (meta)
        meta->entries.init();
    return meta;
}

// Makes the record on first need and never returns null, since running out of memory fails the
// assertion. Code that only wants to look uses meta_of instead and so makes nothing.
qvrpc_hook_meta *meta_record(void *ctx)
{
    QV_ASSERT_TEXT(ctx != nullptr, "ctx != NULL");
    qvrpc_hook_meta *&meta = meta_of(ctx);
    if (!meta)
        meta = qvrpc_hook_meta_new_();
    QV_ASSERT_TEXT(meta != nullptr, "ctx != NULL");
    return meta;
}

void qvrpc_hook_context_free(void *ctx)
{
    if (qvrpc_hook_meta *meta = meta_of(ctx))
        qvrpc_meta_data_free(meta);
    // Cleared so that the context holds no pointer to the freed record; a second call then finds
    // nothing to free.
    meta_of(ctx) = nullptr;
}

// One run of a holder's hooks over a body on its way in or out.
struct HookPass {
    qvrpc_hooks *holder;
    qvrpc_hook_list *list;
    void *ctx;
    qvhttp_request *req;
    qvbuffer *body;
    qvhttp_connection *connection;   // a client call's
    qvhttp_request *served_request;  // a served call's
    // True only for a client call's input pass, where req is the reply. qvrpc_reply_done_closure
    // frees a request owned this way.
    bool own_request_when_parked;
};

// Runs the hooks and goes on with next, unless one of them parks the call:
// next then waits for qvrpc_resume_request, and the result is true.
bool run_hooks(const HookPass &pass, qvrpc_continuation_fn next)
{
    // Without hooks no meta record is made. next may free the context, so nothing here reads it
    // after either call of next.
    if (pass.list->empty()) {
        next(pass.ctx, QVRPC_CONTINUE);
        return false;
    }
    // Recorded before the hooks run, so that they can ask qvrpc_hook_get_connection. This also
    // makes the meta record that the next line writes to.
    qvrpc_hook_associate_meta(pass.ctx, pass.connection);
    meta_of(pass.ctx)->served_request = pass.served_request;
    int res = qvrpc_process_hooks(pass.list, pass.ctx, pass.req, pass.body);
    QV_ASSERT_TEXT(res == QVRPC_TERMINATE || res == QVRPC_CONTINUE || res == QVRPC_PAUSE,
                   "hook_res == QVRPC_TERMINATE || hook_res == QVRPC_CONTINUE || hook_res == QVRPC_PAUSE");
    if (res == QVRPC_PAUSE) {
        // A reply must outlive the exchange that brought it while it waits.
        if (pass.own_request_when_parked)
            qvhttp_request_own(pass.req);
        // Pausing fails only when there is no memory for the entry. The call then goes on as
        // terminated, because without an entry nobody could resume it.
        if (qvrpc_pause_request(pass.holder, pass.ctx, next) == 0)
            return true;
        res = QVRPC_TERMINATE;
    }
    next(pass.ctx, res);
    return false;
}

// ---- Serving calls -----------------------------------------------------------

void qvrpc_request_cb_closure(void *ctx, int result);
void qvrpc_request_done_closure(void *ctx, int result);

// Used at every end of a served call, so request, reply and reply_buffer may each still be null.
// The record's free functions are needed here, so the record must outlive the state. The HTTP
// request is left alone, as it is answered separately.
void qvrpc_reqstate_free_(qvrpc_state *state)
{
    QV_ASSERT_TEXT(state != nullptr, "rpc_state != NULL");
    qvrpc_hook_context_free(state);
    qvrpc_record *rpc = state->rpc;
    if (state->request)
        rpc->request_free(state->request);
    if (state->reply)
        rpc->reply_free(state->reply);
    if (state->reply_buffer)
        qvbuffer_free(state->reply_buffer);
    event_mm_free_(state);
}

void fail_served_call(qvrpc_state *state)
{
    // Read first, because the state is gone by the time the error is sent.
    qvhttp_request *req = state->http_request;
    qvrpc_reqstate_free_(state);
    qvhttp_send_error(req, kServerFailureCode, nullptr);
}

// Sets served_request, so qvrpc_hook_get_connection asks the request for its connection each time
// instead of trusting the recorded one.
HookPass server_pass(qvrpc_state *state, int type, qvbuffer *body)
{
    qvrpc_hooks *holder = &state->rpc->base->common;
    qvhttp_request *req = state->http_request;
    return {holder, hook_list(holder, type), state, req, body, qvhttp_request_get_connection(req),
            req, false};
}

// Tells the steps of this server side from a continuation the program gave to qvrpc_pause_request
// itself. Only for the former is the context known to be a qvrpc_state.
bool is_server_step(qvrpc_continuation_fn continuation)
{
    return continuation == qvrpc_request_cb_closure || continuation == qvrpc_request_done_closure;
}

void qvrpc_request_cb(qvhttp_request *req, void *arg)
{
    auto *rpc = static_cast<qvrpc_record *>(arg);
    qvbuffer *body = qvhttp_request_get_input_buffer(req);
    // Refused before any state exists, so there is nothing to free. A call whose marshalled
    // request is zero bytes long is refused here as well.
    if (qvhttp_request_get_command(req) != QVHTTP_REQ_POST || qvbuffer_get_length(body) == 0) {
        qvhttp_send_error(req, kServerFailureCode, nullptr);
        return;
    }
    auto *state = mm_calloc_record<qvrpc_state>();
    if (!state) {
        qvhttp_send_error(req, kServerFailureCode, nullptr);
        return;
    }
    state->rpc = rpc;
    state->http_request = req;
    // The result is not needed: a parked call waits for qvrpc_resume_request, and otherwise the
    // state may already have been answered and freed.
    run_hooks(server_pass(state, QVRPC_INPUT, body), qvrpc_request_cb_closure);
}

// The request object read from the body and an empty reply object.
bool make_call_objects(qvrpc_state *state)
{
    // Objects made before a failure stay in the state, where qvrpc_reqstate_free_ finds them;
    // there is nothing to undo here.
    qvrpc_record *rpc = state->rpc;
    state->request = rpc->request_new(rpc->request_new_arg);
    if (!state->request ||
        rpc->request_unmarshal(state->request, qvhttp_request_get_input_buffer(state->http_request)) == -1)
        return false;
    state->reply = rpc->reply_new(rpc->reply_new_arg);
    return state->reply != nullptr;
}

void qvrpc_request_cb_closure(void *ctx, int result)
{
    auto *state = static_cast<qvrpc_state *>(ctx);
    if (result == QVRPC_TERMINATE || !make_call_objects(state)) {
        fail_served_call(state);
        return;
    }
    // From here the program holds the state until it calls qvrpc_request_done. It may do so inside
    // this callback, so the state is not touched afterwards.
    state->rpc->cb(state, state->rpc->cb_arg);
}

void qvrpc_request_done_closure(void *ctx, int result)
{
    auto *state = static_cast<qvrpc_state *>(ctx);
    qvhttp_header_list *headers = qvhttp_request_get_output_headers(state->http_request);
    // A type already set, by the program or an output hook, is kept. Failing to add the default
    // one fails the call.
    if (result == QVRPC_TERMINATE ||
        (!qvhttp_find_header(headers, "Content-Type") &&
         qvhttp_add_header(headers, "Content-Type", "application/octet-stream") != 0)) {
        fail_served_call(state);
        return;
    }
    // Sent before the state is freed, because the reply buffer belongs to the state.
    qvhttp_send_reply(state->http_request, 200, "OK", state->reply_buffer);
    qvrpc_reqstate_free_(state);
}

// ---- Registration -------------------------------------------------------------

void free_record(qvrpc_record *rpc)
{
    // After a failure in qvrpc_register_object the path, and perhaps the name too, is still null.
    event_mm_free_(rpc->name);
    event_mm_free_(rpc->path);
    event_mm_free_(rpc);
}

// At most one record can match, since qvrpc_register_rpc lists a record only once its path is
// bound, and the path follows from the name.
qvrpc_record *find_record(qvrpc_base *base, const char *name)
{
    for (qvrpc_record *rpc = base->registered_rpcs.first; rpc; rpc = qvrpc_record_list::next(rpc))
        if (std::strcmp(rpc->name, name) == 0)
            return rpc;
    return nullptr;
}

// ---- Sending calls --------------------------------------------------------------

void qvrpc_schedule_request(qvhttp_connection *qvcon, qvrpc_request_context *ctx);
void qvrpc_schedule_request_closure(void *ctx, int result);
void qvrpc_reply_done(qvhttp_request *req, void *arg);
void qvrpc_reply_done_closure(void *ctx, int result);

// Frees just what the call owns: meta data, name and the context. The request and reply objects
// are the program's, and the HTTP request is the caller's to settle. The context must be off its
// list and its timer stopped, as both the link and the event lie inside it.
void qvrpc_request_wrapper_free(qvrpc_request_context *ctx)
{
    qvrpc_hook_context_free(ctx);
    event_mm_free_(ctx->name);
    event_mm_free_(ctx);
}

// Runs the next waiting call when a connection is free for it.
void qvrpc_pool_schedule(qvrpc_pool *pool)
{
    if (pool->requests.empty())
        return;
    qvhttp_connection *qvcon = qvrpc_pool_find_connection(pool);
    if (!qvcon)
        return;
    // Oldest first. The call must leave requests before it is scheduled, because the waiting and
    // the active list use the same link and a call can be on only one of them.
    qvrpc_request_context *ctx = pool->requests.first;
    pool->requests.remove(ctx);
    qvrpc_schedule_request(qvcon, ctx);
}

// A call that never reached the wire. Its connection is free again, so the
// next waiting call may take it.
void end_unstarted_call(qvrpc_request_context *ctx)
{
    // Kept apart because the context is freed before the pool is used for the last time.
    qvrpc_pool *pool = ctx->pool;
    pool->active.remove(ctx);
    // Null when qvhttp_request_new itself failed.
    if (ctx->http_request)
        qvhttp_request_free(ctx->http_request);
    qvrpc_status status = {QVRPC_STATUS_UNSTARTED, nullptr};
    ctx->cb(&status, ctx->request, ctx->reply, ctx->cb_arg);
    qvrpc_request_wrapper_free(ctx);
    // Last, when the call is off the active list, so that its connection is found free.
    qvrpc_pool_schedule(pool);
}

HookPass client_pass(qvrpc_request_context *ctx, int type, qvbuffer *body)
{
    qvrpc_hooks *holder = &ctx->pool->common;
    return {holder, hook_list(holder, type), ctx, ctx->http_request, body, ctx->connection,
            nullptr, type == QVRPC_INPUT};
}

void qvrpc_schedule_request(qvhttp_connection *qvcon, qvrpc_request_context *ctx)
{
    // The call counts as active before its hooks run. If one parks it, nothing is queued on the
    // connection yet, and this entry alone keeps qvrpc_pool_find_connection from giving the
    // connection to another call.
    ctx->connection = qvcon;
    ctx->pool->active.push_back(ctx);
    ctx->http_request = qvhttp_request_new(qvrpc_reply_done, ctx);
    if (!ctx->http_request) {
        end_unstarted_call(ctx);
        return;
    }
    qvbuffer *body = qvhttp_request_get_output_buffer(ctx->http_request);
    // Marshalled before the hooks, so that they see the finished body and may change it before it
    // is sent.
    ctx->request_marshal(body, ctx->request);
    run_hooks(client_pass(ctx, QVRPC_OUTPUT, body), qvrpc_schedule_request_closure);
}

void qvrpc_schedule_request_closure(void *arg, int result)
{
    auto *ctx = static_cast<qvrpc_request_context *>(arg);
    // A terminating hook and a lack of memory for the path end alike: the program gets
    // QVRPC_STATUS_UNSTARTED.
    char *path = result == QVRPC_TERMINATE ? nullptr : qvrpc_construct_uri(ctx->name);
    if (!path) {
        end_unstarted_call(ctx);
        return;
    }
    // Set before the request is queued, because the reply may free the context. Time spent waiting
    // for a connection or parked in output hooks does not count. A timeout of 30 gives {30, 0}; 0
    // and the unset -1 give no timer.
    if (ctx->pool->timeout > 0) {
        timeval tv = {ctx->pool->timeout, 0};
        event_add(&ctx->timeout_event, &tv);
    }
    // Once queued, the reply may come back before this returns; ctx is
    // not touched afterwards.
    int res = qvhttp_make_request(ctx->connection, ctx->http_request, QVHTTP_REQ_POST, path);
    event_mm_free_(path);
    if (res != 0) {
        event_del(&ctx->timeout_event);
        end_unstarted_call(ctx);
    }
}

// Fails the call's own request only: failing the connection would end
// whichever request is on the wire, and that may be someone else's.
void qvrpc_request_timeout(qvutil_socket_t, short, void *arg)
{
    auto *ctx = static_cast<qvrpc_request_context *>(arg);
    qvhttp_connection *qvcon = ctx->connection;
    QV_ASSERT_TEXT(qvcon != nullptr, "qvcon != NULL");
    // First in the queue means that the request on the wire is this call's own, so failing the
    // connection hits the right call.
    if (qvcon->requests.first == ctx->http_request) {
        qvhttp_connection_fail_(qvcon, QVHTTP_ERR_TIMEOUT);
        return;
    }
    // Cancelling makes no callback, so the call is finished by hand. The null request leads
    // reply_status to QVRPC_STATUS_TIMEOUT.
    qvhttp_cancel_request(ctx->http_request);
    qvrpc_reply_done(nullptr, ctx);
}

bool is_rpc_reply(qvhttp_request *req)
{
    return req && qvhttp_request_get_response_code(req) == 200;
}

// Takes a null req when there is no reply, as from qvrpc_request_timeout. The timer is stopped and
// the call leaves the active list first, so neither a late timeout nor connection_holds_call still
// sees it.
void qvrpc_reply_done(qvhttp_request *req, void *arg)
{
    auto *ctx = static_cast<qvrpc_request_context *>(arg);
    event_del(&ctx->timeout_event);
    // Overwritten even with null, so that later steps do not use a request that is gone.
    ctx->http_request = req;
    ctx->pool->active.remove(ctx);
    // Only a 200 carries a reply body; anything else is an error page
    // that the hooks were never meant to see.
    if (!is_rpc_reply(req)) {
        qvrpc_reply_done_closure(ctx, QVRPC_CONTINUE);
        return;
    }
    // A parked reply no longer needs its connection: the next call may go.
    qvrpc_pool *pool = ctx->pool;
    // When the call was not parked, the closure has already freed ctx and scheduled the next call.
    // That is why pool is read beforehand and only the parked case schedules here.
    if (run_hooks(client_pass(ctx, QVRPC_INPUT, qvhttp_request_get_input_buffer(req)),
                  qvrpc_reply_done_closure))
        qvrpc_pool_schedule(pool);
}

// The order matters: the body is unmarshalled only for a 200 that no hook stopped. For example, a
// null request or a 503 gives QVRPC_STATUS_TIMEOUT whatever result says. Unmarshalling fills the
// reply object, so this must run once per call.
int32_t reply_status(qvrpc_request_context *ctx, int result)
{
    if (!is_rpc_reply(ctx->http_request))
        return QVRPC_STATUS_TIMEOUT;
    if (result == QVRPC_TERMINATE)
        return QVRPC_STATUS_HOOK_ABORTED;
    if (ctx->reply_unmarshal(ctx->reply, qvhttp_request_get_input_buffer(ctx->http_request)) == -1)
        return QVRPC_STATUS_BAD_PAYLOAD;
    return QVRPC_STATUS_NO_ERROR;
}

void qvrpc_reply_done_closure(void *arg, int result)
{
    auto *ctx = static_cast<qvrpc_request_context *>(arg);
    qvrpc_status status = {reply_status(ctx, result), ctx->http_request};
    // Clears what a failed unmarshal may have left half filled, before the program sees the reply
    // object.
    if (status.error != QVRPC_STATUS_NO_ERROR)
        ctx->reply_clear(ctx->reply);
    ctx->cb(&status, ctx->request, ctx->reply, ctx->cb_arg);
    qvrpc_pool *pool = ctx->pool;
    qvhttp_request *req = ctx->http_request;
    qvrpc_request_wrapper_free(ctx);
    // run_hooks marks a reply as owned when it parks it, and this is where such a reply is given
    // up. One that is not owned is left to the HTTP code.
    if (req && qvhttp_request_is_owned(req))
        qvhttp_request_free(req);
    qvrpc_pool_schedule(pool);
}

// A started call dropped with its pool: its request leaves its connection
// without a callback, so the HTTP code never calls back into a freed call.
void drop_active_call(qvrpc_request_context *ctx)
{
    // The timer lies inside the context and must not fire once that is freed. The program's
    // callback is not called for a dropped call.
    event_del(&ctx->timeout_event);
    if (ctx->http_request) {
        // A request without a connection was parked in output hooks before it was queued, so there
        // is nothing to cancel and it is freed directly.
        if (qvhttp_request_get_connection(ctx->http_request))
            qvhttp_cancel_request(ctx->http_request);
        else
            qvhttp_request_free(ctx->http_request);
    }
    qvrpc_request_wrapper_free(ctx);
}

bool connection_holds_call(qvrpc_pool *pool, qvhttp_connection *qvcon)
{
    for (qvrpc_request_context *ctx = pool->active.first; ctx; ctx = qvrpc_request_list::next(ctx))
        if (ctx->connection == qvcon)
            return true;
    return false;
}

}  // namespace

// ---- Internal helpers ------------------------------------------------------------

char *qvrpc_construct_uri(const char *name)
{
    size_t name_len = std::strlen(name);
    // sizeof counts the terminator of the prefix, which leaves room for the one of the path. For
    // "Echo" that is 4 + 7 = 11 bytes: 6 of prefix, then 5 with the name's own terminator.
    auto *path = static_cast<char *>(event_mm_malloc_(name_len + sizeof kPathPrefix));
    if (!path)
        return nullptr;
    std::memcpy(path, kPathPrefix, sizeof kPathPrefix - 1);
    std::memcpy(path + sizeof kPathPrefix - 1, name, name_len + 1);
    return path;
}

int qvrpc_name_is_valid(const char *name)
{
    // Read as unsigned, so bytes above 127 fall outside each range and are refused. The loop stops
    // at the terminator, which strchr would otherwise report as found. An empty name passes; "a/b"
    // fails at the slash.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
        bool unreserved = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') ||
                          (*p >= '0' && *p <= '9') || std::strchr("-._~", *p);
        if (!unreserved)
            return 0;
    }
    return 1;
}

int qvrpc_process_hooks(qvrpc_hook_list *list, void *ctx, qvhttp_request *req, qvbuffer *body)
{
    // Hooks after the one that stops or parks the call do not run, not even after a resume, which
    // goes straight to the next step. The following hook is read from the current one after it
    // ran, so a hook must not remove itself while it runs.
    for (qvrpc_hook *hook = list->first; hook; hook = qvrpc_hook_list::next(hook)) {
        int res = hook->process(ctx, req, body, hook->process_arg);
        if (res != QVRPC_CONTINUE)
            return res;
    }
    return QVRPC_CONTINUE;
}

void qvrpc_hook_associate_meta(void *ctx, qvhttp_connection *connection)
{
    meta_record(ctx)->connection = connection;
}

// Keys and data are the record's own copies, so pointers obtained from qvrpc_hook_find_meta end
// here.
void qvrpc_meta_data_free(qvrpc_hook_meta *meta)
{
    QV_ASSERT_TEXT(meta != nullptr, "meta_data != NULL");
    while (qvrpc_meta *entry = meta->entries.first) {
        meta->entries.remove(entry);
        event_mm_free_(entry->key);
        event_mm_free_(entry->data);
        event_mm_free_(entry);
    }
    event_mm_free_(meta);
}

qvhttp_connection *qvrpc_pool_find_connection(qvrpc_pool *pool)
{
    // Tried in the order they were added, so later connections are used only while the earlier
    // ones are busy.
    for (qvhttp_connection *qvcon = pool->connections.first; qvcon;
         qvcon = qvrpc_connection_list::next(qvcon))
        if (qvcon->requests.empty() && !connection_holds_call(pool, qvcon))
            return qvcon;
    return nullptr;
}

// ---- Server side ---------------------------------------------------------------------

extern "C" qvrpc_base *qvrpc_init(qvhttp *server)
{
    auto *base = mm_calloc_record<qvrpc_base>();
    if (!base)
        return nullptr;
    qvtag_init();
    init_hooks(&base->common);
    // Must outlive the base, because freeing the base unbinds its paths from this server.
    base->server = server;
    base->registered_rpcs.init();
    return base;
}

extern "C" void qvrpc_free(qvrpc_base *base)
{
    // A parked call is answered rather than left for its client to time
    // out, and before its record goes; a call the program parked itself
    // stays the program's.
    drop_paused(&base->common, [](void *ctx, qvrpc_continuation_fn continuation) {
        if (is_server_step(continuation))
            fail_served_call(static_cast<qvrpc_state *>(ctx));
    });
    // Each turn removes the head record, which ends the loop. The name passed in belongs to that
    // record and is read only before the record is freed.
    while (qvrpc_record *rpc = base->registered_rpcs.first)
        qvrpc_unregister_rpc(base, rpc->name);
    clear_hooks(&base->common);
    event_mm_free_(base);
}

// Makes a record that is not yet bound to a base; it stays the caller's until qvrpc_register_rpc
// succeeds. Null means an unusable name or no memory.
extern "C" qvrpc_record *qvrpc_register_object(const char *name, qvrpc_new_fn request_new,
                                               void *request_new_arg, qvrpc_free_fn request_free,
                                               qvrpc_unmarshal_fn request_unmarshal,
                                               qvrpc_new_fn reply_new, void *reply_new_arg,
                                               qvrpc_free_fn reply_free,
                                               qvrpc_complete_fn reply_complete,
                                               qvrpc_marshal_fn reply_marshal)
{
    if (!qvrpc_name_is_valid(name))
        return nullptr;
    auto *rpc = mm_calloc_record<qvrpc_record>();
    if (!rpc)
        return nullptr;
    rpc->name = event_mm_strdup_(name);
    rpc->path = rpc->name ? qvrpc_construct_uri(name) : nullptr;
    if (!rpc->path) {
        free_record(rpc);
        return nullptr;
    }
    rpc->request_new = request_new;
    rpc->request_new_arg = request_new_arg;
    rpc->request_free = request_free;
    rpc->request_unmarshal = request_unmarshal;
    rpc->reply_new = reply_new;
    rpc->reply_new_arg = reply_new_arg;
    rpc->reply_free = reply_free;
    rpc->reply_complete = reply_complete;
    rpc->reply_marshal = reply_marshal;
    return rpc;
}

extern "C" int qvrpc_register_rpc(qvrpc_base *base, qvrpc_record *rpc, qvrpc_cb_fn cb, void *cb_arg)
{
    // Filled in before the path is bound, because a served call finds its hooks through base and
    // its callback through cb.
    rpc->base = base;
    rpc->cb = cb;
    rpc->cb_arg = cb_arg;
    // A path bound already belongs to another record: listing this one
    // anyway would make its removal unbind the other's path.
    if (qvhttp_set_cb(base->server, rpc->path, qvrpc_request_cb, rpc) != 0)
        return -1;
    base->registered_rpcs.push_back(rpc);
    return 0;
}

extern "C" int qvrpc_register_generic(qvrpc_base *base, const char *name, qvrpc_cb_fn cb,
                                      void *cb_arg, qvrpc_new_fn request_new,
                                      void *request_new_arg, qvrpc_free_fn request_free,
                                      qvrpc_unmarshal_fn request_unmarshal,
                                      qvrpc_new_fn reply_new, void *reply_new_arg,
                                      qvrpc_free_fn reply_free, qvrpc_complete_fn reply_complete,
                                      qvrpc_marshal_fn reply_marshal)
{
    qvrpc_record *rpc = qvrpc_register_object(name, request_new, request_new_arg, request_free,
                                              request_unmarshal, reply_new, reply_new_arg,
                                              reply_free, reply_complete, reply_marshal);
    if (!rpc)
        return -1;
    if (qvrpc_register_rpc(base, rpc, cb, cb_arg) != 0) {
        // The record was neither bound nor listed, so nothing else points to it.
        free_record(rpc);
        return -1;
    }
    return 0;
}

// Frees the record too, so no call of this procedure may still be in progress: its state points to
// the record and needs it to free its objects. An unknown name gives -1 and changes nothing.
extern "C" int qvrpc_unregister_rpc(qvrpc_base *base, const char *name)
{
    qvrpc_record *rpc = find_record(base, name);
    if (!rpc)
        return -1;
    base->registered_rpcs.remove(rpc);
    int r = qvhttp_del_cb(base->server, rpc->path);
    // A listed record always had its path bound, so unbinding it has to succeed.
    QV_ASSERT(r == 0);
    free_record(rpc);
    return 0;
}

// Called by the program once per call, when the reply object is filled in. It uses the state up:
// whether the call is answered, failed or parked, the program must not use the pointer again.
extern "C" void qvrpc_request_done(qvrpc_state *state)
{
    QV_ASSERT_TEXT(state != nullptr, "rpc_state");
    qvrpc_record *rpc = state->rpc;
    // An incomplete reply is caught before a buffer is made for it.
    if (rpc->reply_complete(state->reply) == -1 || !(state->reply_buffer = qvbuffer_new())) {
        fail_served_call(state);
        return;
    }
    rpc->reply_marshal(state->reply_buffer, state->reply);
    run_hooks(server_pass(state, QVRPC_OUTPUT, state->reply_buffer), qvrpc_request_done_closure);
}

// Null while input hooks run, since make_call_objects comes after them. The object is freed with
// the state, so the program must not free it.
extern "C" void *qvrpc_get_request(qvrpc_state *state)
{
    return state->request;
}

extern "C" void *qvrpc_get_reply(qvrpc_state *state)
{
    return state->reply;
}

// ---- Client side ---------------------------------------------------------------------

extern "C" qvrpc_pool *qvrpc_pool_new(event_base *base)
{
    auto *pool = mm_calloc_record<qvrpc_pool>();
    if (!pool)
        return nullptr;
    init_hooks(&pool->common);
    pool->base = base;
    pool->connections.init();
    pool->timeout = -1;
    pool->requests.init();
    pool->active.init();
    return pool;
}

extern "C" void qvrpc_pool_free(qvrpc_pool *pool)
{
    // Calls still waiting have no connection, HTTP request or running timer, so their context is
    // all there is to free. Their callbacks are not called.
    while (qvrpc_request_context *ctx = pool->requests.first) {
        pool->requests.remove(ctx);
        qvrpc_request_wrapper_free(ctx);
    }
    // A reply parked in input hooks is the pool's to free with its call; a
    // call parked in output hooks is also among the active ones below.
    drop_paused(&pool->common, [](void *arg, qvrpc_continuation_fn continuation) {
        if (continuation != qvrpc_reply_done_closure)
            return;
        auto *ctx = static_cast<qvrpc_request_context *>(arg);
        // run_hooks made this request owned when it parked the reply, so the pool has to free it.
        qvhttp_request_free(ctx->http_request);
        qvrpc_request_wrapper_free(ctx);
    });
    // Before the connections are freed, because dropping a call may cancel its request on one of
    // them.
    while (qvrpc_request_context *ctx = pool->active.first) {
        pool->active.remove(ctx);
        drop_active_call(ctx);
    }
    while (qvhttp_connection *qvcon = pool->connections.first) {
        pool->connections.remove(qvcon);
        qvhttp_connection_free(qvcon);
    }
    clear_hooks(&pool->common);
    event_mm_free_(pool);
}

extern "C" void qvrpc_pool_add_connection(qvrpc_pool *pool, qvhttp_connection *connection)
{
    // Only an outgoing connection may join: the pool's list uses the link that a server uses for
    // its own connections.
    QV_ASSERT_TEXT(qvhttp_connection_get_server(connection) == nullptr,
                   "connection->http_server == NULL");
    pool->connections.push_back(connection);
    // A connection made on the pool's base is there already, and moving
    // is only for connections that have no base yet.
    if (pool->base && qvhttp_connection_get_base(connection) != pool->base)
        qvhttp_connection_set_base(connection, pool->base);
    // A connection whose timeout was adjusted before keeps it; otherwise it takes the pool's,
    // which may be the unset -1.
    if (!(connection->flags & QVHTTP_CON_TIMEOUT_ADJUSTED))
        qvhttp_connection_set_timeout(connection, pool->timeout);
    // The oldest waiting call goes straight to the new connection without a search, so the
    // connection should be idle when it is added.
    if (qvrpc_request_context *ctx = pool->requests.first) {
        pool->requests.remove(ctx);
        qvrpc_schedule_request(connection, ctx);
    }
}

// Gives the connection back to the caller, since qvrpc_pool_free frees only those still listed.
extern "C" void qvrpc_pool_remove_connection(qvrpc_pool *pool, qvhttp_connection *connection)
{
    pool->connections.remove(connection);
}

// Unlike adding a connection, this also replaces timeouts adjusted earlier. The value serves the
// timers of calls started later as well; timers already running keep theirs.
extern "C" void qvrpc_pool_set_timeout(qvrpc_pool *pool, int seconds)
{
    for (qvhttp_connection *qvcon = pool->connections.first; qvcon;
         qvcon = qvrpc_connection_list::next(qvcon))
        qvhttp_connection_set_timeout(qvcon, seconds);
    pool->timeout = seconds;
}

// Copies only the name. request and reply stay the program's and must live until cb has run. The
// context is on no list yet, and a null result means that cb has not been called.
extern "C" qvrpc_request_context *qvrpc_make_request_ctx(qvrpc_pool *pool, void *request,
                                                         void *reply, const char *name,
                                                         qvrpc_marshal_fn request_marshal,
                                                         qvrpc_clear_fn reply_clear,
                                                         qvrpc_unmarshal_fn reply_unmarshal,
                                                         qvrpc_done_fn cb, void *cb_arg)
{
    auto *ctx = mm_calloc_record<qvrpc_request_context>();
    if (!ctx)
        return nullptr;
    ctx->name = event_mm_strdup_(name);
    if (!ctx->name) {
        event_mm_free_(ctx);
        return nullptr;
    }
    ctx->pool = pool;
    ctx->request = request;
    ctx->reply = reply;
    ctx->request_marshal = request_marshal;
    ctx->reply_clear = reply_clear;
    ctx->reply_unmarshal = reply_unmarshal;
    ctx->cb = cb;
    ctx->cb_arg = cb_arg;
    return ctx;
}

extern "C" int qvrpc_make_request(qvrpc_request_context *ctx)
{
    qvrpc_pool *pool = ctx->pool;
    // Assigned for every call, even without a timeout, because qvrpc_reply_done and
    // drop_active_call delete the event without asking whether it was added. There is no
    // descriptor, so it fires by time alone.
    event_assign(&ctx->timeout_event, pool->base, -1, 0, qvrpc_request_timeout, ctx);
    QV_ASSERT_TEXT(!pool->connections.empty(), "TAILQ_FIRST(&pool->connections) != NULL");
    // Queued even when a connection is idle, so that calls waiting longer go first.
    pool->requests.push_back(ctx);
    qvrpc_pool_schedule(pool);
    // A failure to start is reported through the callback, which may already have run and the
    // context been freed.
    return 0;
}

extern "C" int qvrpc_send_request_generic(qvrpc_pool *pool, void *request, void *reply,
                                          qvrpc_done_fn cb, void *cb_arg, const char *name,
                                          qvrpc_marshal_fn request_marshal,
                                          qvrpc_clear_fn reply_clear,
                                          qvrpc_unmarshal_fn reply_unmarshal)
{
    qvrpc_request_context *ctx = qvrpc_make_request_ctx(pool, request, reply, name, request_marshal,
                                                        reply_clear, reply_unmarshal, cb, cb_arg);
    if (!ctx) {
        // The callback runs here too, so the program learns of each failed call the same way; -1
        // only repeats it.
        qvrpc_status status = {QVRPC_STATUS_UNSTARTED, nullptr};
        cb(&status, request, reply, cb_arg);
        return -1;
    }
    return qvrpc_make_request(ctx);
}

extern "C" qvrpc_pool *qvrpc_request_get_pool(qvrpc_request_context *ctx)
{
    return ctx->pool;
}

// Only for a call that has not been made: afterwards it is linked into the old pool's lists and
// would be removed from the wrong ones.
extern "C" void qvrpc_request_set_pool(qvrpc_request_context *ctx, qvrpc_pool *pool)
{
    ctx->pool = pool;
}

extern "C" void qvrpc_request_set_cb(qvrpc_request_context *ctx, qvrpc_done_fn cb, void *cb_arg)
{
    ctx->cb = cb;
    ctx->cb_arg = cb_arg;
}

// ---- Hooks, parked calls and meta data ------------------------------------------------

extern "C" qvrpc_hook *qvrpc_add_hook(void *holder, qvrpc_hook_type type, qvrpc_hook_fn process,
                                      void *process_arg)
{
    qvrpc_hook_list *list = hook_list(hooks_of(holder), type);
    auto *hook = mm_calloc_record<qvrpc_hook>();
    QV_ASSERT_TEXT(hook != nullptr, "hook != NULL");
    hook->process = process;
    hook->process_arg = process_arg;
    // Hooks run in the order they were added. The pointer returned is the handle for
    // qvrpc_remove_hook.
    list->push_back(hook);
    return hook;
}

extern "C" int qvrpc_remove_hook(void *holder, qvrpc_hook_type type, qvrpc_hook *hook)
{
    qvrpc_hook_list *list = hook_list(hooks_of(holder), type);
    // Searched rather than removed blindly, so a hook registered under the other type gives 0 and
    // stays where it is.
    for (qvrpc_hook *h = list->first; h; h = qvrpc_hook_list::next(h)) {
        if (h == hook) {
            list->remove(h);
            event_mm_free_(h);
            return 1;
        }
    }
    return 0;
}

// Does not check whether ctx is parked already. The entry only points to the context, which must
// stay alive until it is resumed or its holder freed.
extern "C" int qvrpc_pause_request(void *holder, void *ctx, qvrpc_continuation_fn continuation)
{
    auto *entry = mm_calloc_record<qvrpc_paused_entry>();
    if (!entry)
        return -1;
    entry->context = ctx;
    entry->continuation = continuation;
    hooks_of(holder)->paused_requests.push_back(entry);
    return 0;
}

extern "C" int qvrpc_resume_request(void *holder, void *ctx, int result)
{
    qvrpc_paused_list &paused = hooks_of(holder)->paused_requests;
    qvrpc_paused_entry *entry = paused.first;
    // Found by address; a context that is not parked here gives -1 and no step is run.
    while (entry && entry->context != ctx)
        entry = qvrpc_paused_list::next(entry);
    if (!entry)
        return -1;
    // Off the list before the call goes on: the next step may park it again.
    paused.remove(entry);
    qvrpc_continuation_fn continuation = entry->continuation;
    event_mm_free_(entry);
    // The steps here compare result with QVRPC_TERMINATE only, so any other value lets the call go
    // on.
    continuation(ctx, result);
    return 0;
}

extern "C" void qvrpc_hook_add_meta(void *ctx, const char *key, const void *data, size_t data_size)
{
    qvrpc_hook_meta *meta_data = meta_record(ctx);
    auto *meta = mm_calloc_record<qvrpc_meta>();
    QV_ASSERT_TEXT(meta != nullptr, "meta != NULL");
    meta->key = event_mm_strdup_(key);
    QV_ASSERT_TEXT(meta->key != nullptr, "meta->key != NULL");
    // One byte at least, so that empty data is not taken for a failure.
    meta->data = event_mm_malloc_(data_size ? data_size : 1);
    QV_ASSERT_TEXT(meta->data != nullptr, "meta->data != NULL");
    if (data_size)
        std::memcpy(meta->data, data, data_size);
    meta->data_size = data_size;
    // A key used twice is kept twice, and qvrpc_hook_find_meta returns the older entry.
    meta_data->entries.push_back(meta);
}

// Lends a pointer to the stored copy, which lives as long as the call's meta record. When the
// result is -1, data and data_size are left as they were.
extern "C" int qvrpc_hook_find_meta(void *ctx, const char *key, void **data, size_t *data_size)
{
    qvrpc_hook_meta *meta_data = meta_of(ctx);
    if (!meta_data)
        return -1;
    for (qvrpc_meta *meta = meta_data->entries.first; meta; meta = qvrpc_meta_list::next(meta)) {
        if (std::strcmp(meta->key, key) == 0) {
            *data = meta->data;
            *data_size = meta->data_size;
            return 0;
        }
    }
    return -1;
}

extern "C" qvhttp_connection *qvrpc_hook_get_connection(void *ctx)
{
    qvrpc_hook_meta *meta = meta_of(ctx);
    // No record exists if the call passed no hooks and no meta data was added, so the connection
    // is unknown even for a running call.
    if (!meta)
        return nullptr;
    if (meta->served_request)
        return qvhttp_request_get_connection(meta->served_request);
    return meta->connection;
}
