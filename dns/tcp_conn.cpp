// DNS over TCP: every message follows its 16-bit big-endian length. The
// resolver's nameserver connections and the server's clients read through
// the same loop.
#include "core/mm-internal.h"
#include "corvane/buffer.h"
#include "dns-internal.h"

namespace {

// Reads length-prefixed messages from a bufferevent and manages the record that tracks progress.
// frame_len carries the state between calls: 0 while a prefix is awaited, otherwise the size of
// the body to come, so a message split over several arrivals resumes where it stopped.
// tcp_read_messages takes out the complete messages, then sets the low watermark to the part still
// missing. Reading needs state TS_CONNECTED, and a nonzero result means the stream cannot be
// followed further.
constexpr size_t FRAME_PREFIX_LEN = 2;

}  // namespace

void tcp_conn_setup(tcp_conn *conn, bufferevent *bev)
{
    conn->bev = bev;
    conn->state = TS_DISCONNECTED;
    conn->frame_len = 0;
}

// On a null result the caller still owns bev.
tcp_conn *tcp_conn_wrap(bufferevent *bev)
{
    if (!bev)
        return nullptr;
    tcp_conn *conn = mm_calloc_record<tcp_conn>();
    if (conn)
        tcp_conn_setup(conn, bev);
    return conn;
}

void tcp_conn_close(tcp_conn *conn)
{
    if (!conn)
        return;
    conn->state = TS_DISCONNECTED;
    conn->frame_len = 0;
    if (conn->bev) {
        bufferevent_free(conn->bev);
        conn->bev = nullptr;
    }
}

void tcp_conn_free(tcp_conn *conn)
{
    if (!conn)
        return;
    tcp_conn_close(conn);
    event_mm_free_(conn);
}

int tcp_read_message(tcp_conn *conn, uint8_t **msg, size_t *len)
{
    QV_ASSERT(conn);
    QV_ASSERT(conn->state == TS_CONNECTED);
    *msg = nullptr;
    *len = 0;
    qvbuffer *input = bufferevent_get_input(conn->bev);
    if (conn->frame_len == 0) {
        uint8_t prefix[FRAME_PREFIX_LEN];
        if (qvbuffer_get_length(input) < FRAME_PREFIX_LEN)
            return 0;
        if (qvbuffer_remove(input, prefix, sizeof(prefix)) != static_cast<int>(sizeof(prefix)))
            return 1;
        // The bytes 0x01 0x2c give 1 << 8 | 44, a body of 300 bytes.
        conn->frame_len = static_cast<uint16_t>(prefix[0] << 8 | prefix[1]);
        if (conn->frame_len == 0)
            return 1;
    }
    if (qvbuffer_get_length(input) < conn->frame_len)
        return 0;
    uint8_t *body = static_cast<uint8_t *>(event_mm_malloc_(conn->frame_len));
    if (!body)
        return 1;
    if (qvbuffer_remove(input, body, conn->frame_len) != conn->frame_len) {
        event_mm_free_(body);
        return 1;
    }
    *msg = body;
    *len = conn->frame_len;
    return 0;
}

int tcp_read_messages(tcp_conn *conn, tcp_message_cb process, void *process_arg,
                      bufferevent_data_cb readcb, bufferevent_event_cb eventcb, void *cbarg)
{
    for (;;) {
        uint8_t *msg;
        size_t len;
        if (tcp_read_message(conn, &msg, &len) != 0)
            return 1;
        if (!msg)
            break;
        // The callback must copy what it keeps, since msg is freed next, and must leave conn
        // alive, since the loop goes on using it.
        process(msg, len, process_arg);
        event_mm_free_(msg);
        conn->frame_len = 0;
    }
    // Wake again only once the awaited prefix or body is all there.
    bufferevent_setwatermark(conn->bev, QV_READ, conn->frame_len ? conn->frame_len : FRAME_PREFIX_LEN,
                             0);
    bufferevent_setcb(conn->bev, readcb, nullptr, eventcb, cbarg);
    return 0;
}
