// The TLS stream record and the table through which the machinery drives a
// TLS library. A backend fills one ssl_backend_ops, builds its streams
// with bufferevent_ssl_new_impl and reads the record's underlying stream,
// context, counters and flags directly.
#ifndef CORVANE_TLS_BUFFEREVENT_SSL_INTERNAL_H_
#define CORVANE_TLS_BUFFEREVENT_SSL_INTERNAL_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "buffers/bufferevent-internal.h"
#include "corvane/bufferevent_ssl.h"

struct bufferevent_ssl_record;

// One TLS library. context is what init made of the program's session.
struct ssl_backend_ops {
    // Wraps the program's session; NULL when it cannot.
    void *(*init)(void *ssl);
    // Releases the context; with BEV_OPT_CLOSE_ON_FREE in options the
    // session too.
    void (*free)(void *context, int options);
    // Releases a session that was never wrapped.
    void (*free_raw)(void *ssl);
    // Starts a renegotiation; negative on failure.
    int (*renegotiate)(void *context);
    // Positive: bytes taken (write) or produced (read); else a result for
    // get_error.
    int (*write)(void *context, const void *data, size_t len);
    int (*read)(void *context, void *data, size_t len);
    // Bytes decrypted and waiting inside the library.
    int (*pending)(void *context);
    // One handshake step: a result for err_is_ok and get_error.
    int (*handshake)(void *context);
    int (*get_error)(void *context, int result);
    // Clears the library's error state; called before each operation.
    void (*clear_error)(void);
    // Prepares the session for a new handshake; 0 on failure.
    int (*clear)(void *context);
    void (*set_connect_state)(void *context);
    void (*set_accept_state)(void *context);
    bool (*err_is_ok)(int handshake_result);
    bool (*err_is_want_read)(int code);
    bool (*err_is_want_write)(int code);
    // The socket the transport uses, -1 when none.
    qvutil_socket_t (*get_fd)(bufferevent_ssl_record *ssl);
    // Binds the transport to the underlying stream (filter) or to fd
    // (socket-based); 0 on success.
    int (*bio_set_fd)(bufferevent_ssl_record *ssl, qvutil_socket_t fd);
    // Takes the first snapshot of counts.
    void (*init_bio_counts)(bufferevent_ssl_record *ssl);
    // Charges the rate limits with the transport bytes moved since the
    // last snapshot.
    void (*decrement_buckets)(bufferevent_ssl_record *ssl);
    // A fatal condition while reading or writing (when is BEV_WHAT_READING
    // or BEV_WHAT_WRITING): decides EOF or ERROR, stores codes, stops both
    // directions and reports.
    void (*conn_closed)(bufferevent_ssl_record *ssl, int when, int code, int result);
    // Diagnostic hook after each failed operation.
    void (*print_err)(int code);
};

struct bufferevent_ssl_counts {
    uint64_t n_written;
    uint64_t n_read;
};

inline constexpr int BUFFEREVENT_SSL_MAX_ERRORS = 3;

struct bufferevent_ssl_record : bufferevent_private {
    bufferevent *underlying;  // the filtered stream (one reference held); NULL when socket-based
    void *ssl;                // the backend's context
    const ssl_backend_ops *ssl_ops;
    qvbuffer_cb_entry *outbuf_cb;
    bufferevent_ssl_counts counts;  // transport byte snapshot, kept by the backend
    // A TLS write that asked to be retried must be retried with the same
    // length; -1 when none.
    ssize_t last_write;
    uint32_t errors[BUFFEREVENT_SSL_MAX_ERRORS];
    unsigned read_blocked_on_write : 1;  // reading waits for the library to write
    unsigned write_blocked_on_read : 1;  // writing waits for the library to read
    unsigned n_errors : 2;
    unsigned state : 2;      // bufferevent_ssl_state
    unsigned old_state : 2;  // the state at creation; re-entered with each new descriptor
    uint64_t flags;          // BUFFEREVENT_SSL_DIRTY_SHUTDOWN, BUFFEREVENT_SSL_BATCH_WRITE
};

extern const bufferevent_ops bufferevent_ops_ssl;

// A TLS stream over underlying (fd must then be -1) or on fd (-1: none
// yet, or the descriptor of an already assigned read event), driving ssl
// through ops. NULL on failure; ssl is then released only with
// BEV_OPT_CLOSE_ON_FREE.
bufferevent *bufferevent_ssl_new_impl(event_base *base, bufferevent *underlying, qvutil_socket_t fd,
                                      void *ssl, enum bufferevent_ssl_state state, int options,
                                      const ssl_backend_ops *ops);

// The record when bev is a TLS stream, else NULL.
bufferevent_ssl_record *bufferevent_ssl_upcast(bufferevent *bev);
// The record when bev (may be NULL) is a TLS stream driven through ops,
// else NULL: a backend's accessors must not read another backend's
// context.
bufferevent_ssl_record *bufferevent_ssl_upcast_backend(bufferevent *bev, const ssl_backend_ops *ops);

// Pushes an error code; with three stored the new one is dropped.
void bufferevent_ssl_put_error(bufferevent_ssl_record *ssl, uint32_t code);

// Stop a direction unless the library still needs it for the other one.
void bufferevent_ssl_stop_reading(bufferevent_ssl_record *ssl);
void bufferevent_ssl_stop_writing(bufferevent_ssl_record *ssl);

// How a backend's conn_closed ends once it has decided: both directions
// stopped, then what (the direction with BEV_WHAT_EOF or BEV_WHAT_ERROR)
// reported.
void bufferevent_ssl_report_closed(bufferevent_ssl_record *ssl, short what);

// Starts a renegotiation; -1 when bev is not a TLS stream or it failed.
int bufferevent_ssl_renegotiate_impl(bufferevent *bev);

#endif
