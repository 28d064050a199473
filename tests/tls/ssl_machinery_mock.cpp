/*
 * Implements a TLS library in miniature, reached through the table of operations at the end. One
 * MockSession serves as raw session and as context, and it holds both the scripted failures and
 * the log of calls. Reads and writes first finish the handshake if there is one to do, then take a
 * scripted failure if one is queued, and only then touch the transport. A failing step leaves its
 * code in last_code, where the machinery fetches it through get_error. The record must be tied to
 * the session by init_bio_counts before any transport call, since it tells a filter from a socket.
 */
#include "ssl_machinery_mock.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qvtest {

namespace {

// The code get_error reports for the last failed operation.
thread_local int last_code = 0;

MockSession *session_of(void *context) { return static_cast<MockSession *>(context); }

// Stores the code for mock_get_error and gives the matching result: 0 for a clean close, as a read
// at end of file returns, and -1 for the rest.
int fail(int code)
{
    last_code = code;
    return code == MOCK_CLOSED ? 0 : -1;
}

// The transport: the underlying stream's buffers, or the socket. A
// positive count, or a failure result with its code set.
int transport_read(MockSession *s, void *data, size_t len)
{
    if (s->record->underlying) {
        // An empty buffer only means that more input is wanted. A filter therefore never gets
        // MOCK_CLOSED from here, unlike a socket whose peer has closed.
        const int n = qvbuffer_remove(bufferevent_get_input(s->record->underlying), data, len);
        return n > 0 ? n : fail(MOCK_WANT_READ);
    }
    const ssize_t n = ::read(s->fd, data, len);
    if (n > 0)
        return static_cast<int>(n);
    if (n == 0)
        return fail(MOCK_CLOSED);
    return fail(errno == EAGAIN ? MOCK_WANT_READ : MOCK_FATAL);
}

int transport_write(MockSession *s, const void *data, size_t len)
{
    if (s->record->underlying)
        return qvbuffer_add(bufferevent_get_output(s->record->underlying), data, len) == 0
                   ? static_cast<int>(len)
                   : fail(MOCK_FATAL);
    // MSG_NOSIGNAL turns a write to a gone peer into an error result, reported as MOCK_FATAL,
    // where SIGPIPE would end the test program.
    const ssize_t n = ::send(s->fd, data, len, MSG_NOSIGNAL);
    if (n > 0)
        return static_cast<int>(n);
    return fail(errno == EAGAIN ? MOCK_WANT_WRITE : MOCK_FATAL);
}

// Takes one scripted code off the front of the queue. When it returns false, code is left unset
// and must not be read.
bool take_failure(std::deque<int> *queue, int *code)
{
    if (queue->empty())
        return false;
    *code = queue->front();
    queue->pop_front();
    return true;
}

// One hello each way; the client speaks first.
int mock_handshake(void *context)
{
    auto *s = session_of(context);
    // Calls after the exchange has finished aren't counted, so handshakes tells how many steps
    // were tried while it was still open.
    if (s->established)
        return 1;
    ++s->handshakes;
    int code;
    if (take_failure(&s->handshake_failures, &code))
        return fail(code);
    // hello_sent makes the step repeatable: a client that sent its 'H' and then found no answer
    // skips straight to the read next time.
    if (s->role == MockSession::CLIENT && !s->hello_sent) {
        if (transport_write(s, "H", 1) != 1)
            return -1;
        s->hello_sent = true;
        ++s->hellos;
    }
    char hello;
    if (transport_read(s, &hello, 1) != 1)
        return -1;
    if (hello != 'H')
        return fail(MOCK_FATAL);
    if (s->role == MockSession::SERVER && transport_write(s, "H", 1) != 1)
        return -1;
    s->established = true;
    return 1;
}

// Like a real library, reading or writing before the handshake finished
// runs it first.
bool handshake_finished(MockSession *s, int *result)
{
    // A session without a role started open and has no handshake to run. The result is meaningful
    // only when this returns false.
    if (s->established || s->role == MockSession::NONE)
        return true;
    *result = mock_handshake(s);
    return *result == 1;
}

void *mock_init(void *raw)
{
    auto *s = session_of(raw);
    return s->init_fails ? nullptr : s;
}

void mock_free(void *context, int options)
{
    auto *s = session_of(context);
    // The context is counted as freed on every call, but the session only when the stream owned it
    // through close-on-free.
    ++s->context_frees;
    if (options & BEV_OPT_CLOSE_ON_FREE)
        ++s->session_frees;
}

void mock_free_raw(void *raw)
{
    auto *s = session_of(raw);
    ++s->raw_frees;
    ++s->session_frees;
}

// A successful renegotiation starts the hello exchange over.
int mock_renegotiate(void *context)
{
    auto *s = session_of(context);
    if (s->renegotiate_result >= 0)
        s->established = s->hello_sent = false;
    return s->renegotiate_result;
}

int mock_write(void *context, const void *data, size_t len)
{
    auto *s = session_of(context);
    // Logged before anything can fail, so refused and retried calls are in the list too.
    s->write_lengths.push_back(len);
    int r;
    if (!handshake_finished(s, &r))
        return r;
    if (s->pending_retry && len != s->pending_retry)
        return fail(MOCK_FATAL);
    int code;
    // A cap of 0 means no limit. With a cap of 2, a write of 3 takes 2 and one of 1 takes 1.
    const size_t take = s->write_cap && len > s->write_cap ? s->write_cap : len;
    r = take_failure(&s->write_failures, &code) ? fail(code) : transport_write(s, data, take);
    // A success doesn't reset last_code, so it may still hold an older code. The test on r keeps
    // that from marking a finished write as a retry.
    const bool retry = r <= 0 && (last_code == MOCK_WANT_WRITE || last_code == MOCK_WANT_READ);
    // Keeps the length that was offered, not the capped one, because the retry is compared with
    // its own full length.
    s->pending_retry = retry ? len : 0;
    return r;
}

int mock_read(void *context, void *data, size_t len)
{
    auto *s = session_of(context);
    s->read_lengths.push_back(len);
    int r;
    if (!handshake_finished(s, &r))
        return r;
    int code;
    return take_failure(&s->read_failures, &code) ? fail(code) : transport_read(s, data, len);
}

// Reads hand transport bytes straight to the caller, so the session never holds any back.
int mock_pending(void *) { return 0; }

int mock_get_error(void *, int) { return last_code; }
void mock_clear_error() { last_code = 0; }
// As a real library's clear does, a cleared session starts its hello
// exchange over.
int mock_clear(void *context)
{
    auto *s = session_of(context);
    if (s->clear_result)
        s->established = s->hello_sent = false;
    return s->clear_result;
}
void mock_set_connect_state(void *context) { session_of(context)->role = MockSession::CLIENT; }
void mock_set_accept_state(void *context) { session_of(context)->role = MockSession::SERVER; }
// Only the handshake's 1 counts as success.
bool mock_is_ok(int result) { return result == 1; }
bool mock_is_want_read(int code) { return code == MOCK_WANT_READ; }
bool mock_is_want_write(int code) { return code == MOCK_WANT_WRITE; }

// Reads the context as a real backend does: without one it would crash.
qvutil_socket_t mock_get_fd(bufferevent_ssl_record *record) { return session_of(record->ssl)->fd; }

int mock_bio_set_fd(bufferevent_ssl_record *record, qvutil_socket_t fd)
{
    auto *s = session_of(record->ssl);
    // Logged before the scripted failure, so refused sockets are recorded too; s->fd changes only
    // on success.
    s->bio_set_fds.push_back(fd);
    if (s->bio_set_fd_result)
        return s->bio_set_fd_result;
    s->fd = fd;
    return 0;
}

void mock_init_bio_counts(bufferevent_ssl_record *record) { session_of(record->ssl)->record = record; }
void mock_decrement_buckets(bufferevent_ssl_record *) {}

// An end of file for a clean close, else an error with the code stored.
void mock_conn_closed(bufferevent_ssl_record *record, int when, int code, int)
{
    session_of(record->ssl)->closed_codes.push_back(code);
    short event = BEV_WHAT_EOF;
    if (code != MOCK_CLOSED) {
        bufferevent_ssl_put_error(record, static_cast<uint32_t>(code));
        event = BEV_WHAT_ERROR;
    }
    bufferevent_ssl_stop_reading(record);
    bufferevent_ssl_stop_writing(record);
    // The callback runs last, after both directions have stopped, since it may free the stream and
    // the record with it.
    bufferevent_run_eventcb_(record, static_cast<short>(when | event), 0);
}

void mock_print_err(int) {}

}  // namespace

// The entries are matched by position, so their order must follow the members of ssl_backend_ops.
// Two entries of the same type could be swapped without a compile error.
const ssl_backend_ops mock_ssl_ops = {
    mock_init,
    mock_free,
    mock_free_raw,
    mock_renegotiate,
    mock_write,
    mock_read,
    mock_pending,
    mock_handshake,
    mock_get_error,
    mock_clear_error,
    mock_clear,
    mock_set_connect_state,
    mock_set_accept_state,
    mock_is_ok,
    mock_is_want_read,
    mock_is_want_write,
    mock_get_fd,
    mock_bio_set_fd,
    mock_init_bio_counts,
    mock_decrement_buckets,
    mock_conn_closed,
    mock_print_err,
};

bufferevent *mock_ssl_new(event_base *base, bufferevent *underlying, int fd, MockSession *session,
                          enum bufferevent_ssl_state state, int options)
{
    // A filter's session keeps fd at -1, as its bytes go through the underlying stream.
    if (!underlying && fd >= 0)
        session->fd = fd;
    return bufferevent_ssl_new_impl(base, underlying, fd, session, state, options, &mock_ssl_ops);
}

}  // namespace qvtest
