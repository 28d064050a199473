// Drives the message parsers over an input buffer the way a connection's
// read loop does: first line, headers, framing, then the body by its
// framing (known length, chunks and trailer, or until close). Bytes are fed
// in any pieces; each feed resumes from what the buffer still holds.
// Header-only so that the fuzz targets replay the same loop.
#ifndef CORVANE_TESTS_HTTP_WIRE_READER_H_
#define CORVANE_TESTS_HTTP_WIRE_READER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/buffer.h"
#include "corvane/http.h"
#include "http/http-internal.h"

namespace qvtest {

enum class Wire { incomplete, complete, corrupt, too_long, bad_framing, canceled };

inline std::string wire_name(Wire w)
{
    static const char *const names[] = {"incomplete", "complete",    "corrupt",
                                        "too_long",   "bad_framing", "canceled"};
    return names[static_cast<int>(w)];
}

// What was read, compared whole between whole and split input.
struct WireMessage {
    Wire outcome = Wire::incomplete;
    std::string stage;  // where reading stopped
    uint32_t method = 0;
    std::string uri;
    int major = 0, minor = 0, code = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    bool chunked = false;
    int64_t announced = 0;  // body_remaining right after framing
    std::vector<std::string> chunks;
    std::string body;
    size_t header_bytes = 0;

    bool operator==(const WireMessage &) const = default;
};

class WireReader {
public:
    // kind is what is read: QVHTTP_REQUEST on a server, QVHTTP_RESPONSE on a
    // client, where method is that of the request it answers. limits may be
    // NULL (no connection, no limits).
    WireReader(qvhttp_request_kind kind, qvhttp_connection *limits = nullptr, uint32_t method = 0)
    {
        req_ = qvhttp_request_new(nullptr, this);
        input_ = qvbuffer_new();
        req_->kind = kind;
        req_->method = method;
        req_->qvcon = limits;
        qvhttp_request_set_chunked_cb(req_, on_chunk);
    }
    ~WireReader()
    {
        if (req_)
            qvhttp_request_free(req_);
        qvbuffer_free(input_);
    }
    WireReader(const WireReader &) = delete;
    WireReader &operator=(const WireReader &) = delete;

    // A chunk callback that frees the request once this many chunks came.
    void cancel_after_chunks(size_t n) { cancel_after_ = n; }

    void feed(std::string_view bytes)
    {
        qvbuffer_add(input_, bytes.data(), bytes.size());
        run();
    }

    // The peer closed: a body read until close is complete.
    void close()
    {
        if (stage_ == Stage::until_close)
            finish(Wire::complete);
    }

    const WireMessage &message() const { return msg_; }
    qvhttp_request *request() const { return req_; }
    size_t unread() const { return qvbuffer_get_length(input_); }

    // Reads input fed in pieces that end at each of cuts (ascending), then
    // closes when asked to; setup makes the reader.
    template <typename Setup>
    static WireMessage read_in_pieces(std::string_view input, Setup setup,
                                      const std::vector<size_t> &cuts, bool close_at_end = true)
    {
        WireReader r = setup();
        size_t at = 0;
        for (size_t cut : cuts) {
            r.feed(input.substr(at, cut - at));
            at = cut;
        }
        r.feed(input.substr(at));
        if (close_at_end)
            r.close();
        return r.message();
    }

    // Reads input whole, split at each offset, and fed one byte at a time;
    // every split reading must equal the whole one, which is returned.
    // Mismatches are listed in differences.
    template <typename Setup>
    static WireMessage read_all_ways(std::string_view input, Setup setup,
                                     std::vector<std::string> *differences, bool close_at_end = true)
    {
        WireMessage whole = read_in_pieces(input, setup, {}, close_at_end);
        std::vector<size_t> every;
        for (size_t cut = 1; cut < input.size(); ++cut) {
            if (read_in_pieces(input, setup, {cut}, close_at_end) != whole)
                differences->push_back("split at " + std::to_string(cut));
            every.push_back(cut);
        }
        if (read_in_pieces(input, setup, every, close_at_end) != whole)
            differences->push_back("byte by byte");
        return whole;
    }

private:
    enum class Stage { first_line, headers, body, chunks, trailer, until_close, done };

    static void on_chunk(qvhttp_request *req, void *arg)
    {
        auto *self = static_cast<WireReader *>(arg);
        qvbuffer *in = qvhttp_request_get_input_buffer(req);
        std::string chunk(qvbuffer_get_length(in), '\0');
        qvbuffer_copyout(in, chunk.data(), chunk.size());
        self->msg_.chunks.push_back(chunk);
        self->msg_.body += chunk;
        if (self->cancel_after_ && self->msg_.chunks.size() == self->cancel_after_)
            qvhttp_request_free(req);
    }

    static Wire failure(qvhttp_parse_result r)
    {
        switch (r) {
        case QVHTTP_DATA_TOO_LONG:
            return Wire::too_long;
        case QVHTTP_REQUEST_CANCELED:
            return Wire::canceled;
        default:
            return Wire::corrupt;
        }
    }

    const char *stage_name() const
    {
        static const char *const names[] = {"first line", "headers", "body", "chunks",
                                            "trailer",    "body",    "done"};
        return names[static_cast<int>(stage_)];
    }

    void finish(Wire outcome)
    {
        msg_.outcome = outcome;
        msg_.stage = stage_name();
        msg_.header_bytes = req_->header_bytes_read;
        stage_ = Stage::done;
    }

    // false when reading stops here (waiting, or finished).
    bool step_parser(qvhttp_parse_result r, Stage next)
    {
        if (r == QVHTTP_MORE_DATA_EXPECTED)
            return false;
        if (r != QVHTTP_ALL_DATA_READ) {
            finish(failure(r));
            if (r == QVHTTP_REQUEST_CANCELED) {
                // Only marked by the callback; the reader frees it.
                qvhttp_request_free(req_);
                req_ = nullptr;
            }
            return false;
        }
        stage_ = next;
        return true;
    }

    void note_first_line()
    {
        msg_.method = req_->method;
        msg_.uri = req_->uri_text ? req_->uri_text : "";
        msg_.major = req_->version_major;
        msg_.minor = req_->version_minor;
        msg_.code = req_->response_code;
        msg_.reason = req_->reason_phrase ? req_->reason_phrase : "";
    }

    void note_headers()
    {
        msg_.headers.clear();
        for (const qvhttp_header *h = req_->input_headers->first; h; h = h->link.next)
            msg_.headers.emplace_back(h->key, h->value);
    }

    bool after_headers()
    {
        note_headers();
        if (req_->kind == QVHTTP_RESPONSE &&
            (req_->response_code == 100 || qvhttp_response_is_skipped_interim_(req_))) {
            stage_ = Stage::first_line;
            return true;
        }
        if (qvhttp_get_body_framing_(req_) != 0) {
            finish(Wire::bad_framing);
            return false;
        }
        msg_.chunked = req_->chunked;
        msg_.announced = req_->body_remaining;
        if (req_->chunked)
            stage_ = Stage::chunks;
        else if (req_->body_remaining < 0)
            stage_ = Stage::until_close;
        else
            stage_ = Stage::body;
        return true;
    }

    // A known length: the body stays buffered until it is all there.
    bool read_known_length()
    {
        auto want = static_cast<size_t>(req_->body_remaining);
        if (req_->qvcon && want > req_->qvcon->max_body_size) {
            finish(Wire::too_long);
            return false;
        }
        if (qvbuffer_get_length(input_) < want)
            return false;
        msg_.body.resize(want);
        qvbuffer_remove(input_, msg_.body.data(), want);
        finish(Wire::complete);
        return false;
    }

    bool read_until_close()
    {
        size_t n = qvbuffer_get_length(input_);
        std::string more(n, '\0');
        qvbuffer_remove(input_, more.data(), n);
        msg_.body += more;
        return false;
    }

    void run()
    {
        bool go = true;
        while (go) {
            switch (stage_) {
            case Stage::first_line:
                go = step_parser(qvhttp_parse_first_line_(req_, input_), Stage::headers);
                if (go)
                    note_first_line();
                break;
            case Stage::headers:
                go = step_parser(qvhttp_parse_headers_(req_, input_), Stage::body) && after_headers();
                break;
            case Stage::body:
                go = read_known_length();
                break;
            case Stage::chunks:
                go = step_parser(qvhttp_handle_chunked_read(req_, input_), Stage::trailer);
                break;
            case Stage::trailer:
                go = step_parser(qvhttp_parse_headers_(req_, input_), Stage::done);
                if (go) {
                    note_headers();
                    finish(Wire::complete);
                    go = false;
                }
                break;
            case Stage::until_close:
                go = read_until_close();
                break;
            case Stage::done:
                go = false;
                break;
            }
        }
        if (stage_ != Stage::done)
            msg_.stage = stage_name();
    }

    qvhttp_request *req_ = nullptr;
    qvbuffer *input_ = nullptr;
    Stage stage_ = Stage::first_line;
    size_t cancel_after_ = 0;
    WireMessage msg_;
};

}  // namespace qvtest

#endif
