// Positions, searches, line reading, peeking and pulling up over a chain
// buffer built from pieces in several ways, so that its chains really
// differ (copies joined to the last chain, spliced buffers, references,
// views of another buffer, chains with room in front, prepends, prefixes
// moved out of other buffers, file ranges). Every answer is compared with a plain byte
// string holding the same bytes.
//
// Input: a piece count, then a (way, length) pair per piece, the search
// pattern, the end of the range searches, the pull-up size, the peek
// length and array size; the rest is the data, cut into the pieces (the
// last piece takes what is left).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/buffer.h"
#include "fuzz_check.h"

namespace {

struct BufferDeleter {
    void operator()(qvbuffer *buf) const { qvbuffer_free(buf); }
};
using Buffer = std::unique_ptr<qvbuffer, BufferDeleter>;

// Hands out the input's bytes front to back; zeros once it runs out.
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::string_view take(size_t n)
    {
        n = std::min(n, size_ - pos_);
        std::string_view s(reinterpret_cast<const char *>(data_ + pos_), n);
        pos_ += n;
        return s;
    }
    std::string_view rest() { return take(size_ - pos_); }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

enum class Way : uint8_t {
    kAdd,           // appended, filling the last chain's room first
    kSplice,        // built in a buffer of its own, moved over whole
    kReference,     // the input's own memory, not copied
    kView,          // a read-only view of another buffer's chain
    kRoomInFront,   // a chain whose data starts past its beginning
    kPrepend,       // inserted in front of everything so far
    kPrependSplice, // a buffer of its own moved in front
    kMovePrefix,    // moved out of the front of a longer buffer of chains
    kFileRange,     // the middle of a file, read into memory of its own
    kCount
};

struct Piece {
    Way way;
    std::string_view bytes;  // points into the fuzz input
};

struct Layout {
    std::vector<Piece> pieces;
    std::string model;           // the bytes the buffer holds, in order
    std::vector<size_t> joints;  // model offsets where pieces meet
    std::string needle;
    size_t range_end;
    ssize_t pullup_size;
    ssize_t peek_len;
    int peek_vecs;
};

// Piece lengths: small ones byte by byte, long ones in steps of 64, so
// that chains of several kilobytes are reachable.
size_t piece_length(uint8_t b)
{
    return b < 192 ? b : static_cast<size_t>(b - 191) * 64;
}

// A fraction b/255 of n (n itself for 255).
size_t scaled(uint8_t b, size_t n)
{
    return n * b / 255;
}

Layout read_layout(Reader *in)
{
    Layout l;
    size_t n_pieces = 1 + in->byte() % 8;
    std::vector<std::pair<Way, size_t>> specs;
    for (size_t i = 0; i < n_pieces; ++i) {
        auto way = static_cast<Way>(in->byte() % static_cast<uint8_t>(Way::kCount));
        specs.emplace_back(way, piece_length(in->byte()));
    }
    uint8_t needle_spec = in->byte();
    size_t needle_len = needle_spec % 8;
    // Half of the patterns come from the data, so that they are found.
    bool needle_from_data = needle_spec & 0x80;
    uint8_t needle_at = in->byte();
    std::string_view needle_bytes = needle_from_data ? std::string_view() : in->take(needle_len);
    uint8_t range_end = in->byte();
    uint8_t pullup = in->byte();
    uint8_t peek = in->byte();
    l.peek_vecs = in->byte() % 4;

    for (size_t i = 0; i < specs.size(); ++i) {
        std::string_view bytes = i + 1 < specs.size() ? in->take(specs[i].second) : in->rest();
        l.pieces.push_back({specs[i].first, bytes});
        if (specs[i].first == Way::kPrepend || specs[i].first == Way::kPrependSplice) {
            l.model.insert(0, bytes);
            for (size_t &j : l.joints)
                j += bytes.size();
            l.joints.push_back(bytes.size());
        } else {
            l.joints.push_back(l.model.size());
            l.model.append(bytes);
        }
    }
    size_t len = l.model.size();
    l.needle = needle_from_data ? l.model.substr(scaled(needle_at, len), needle_len)
                                : std::string(needle_bytes);
    l.range_end = scaled(range_end, len);
    l.pullup_size = pullup == 255 ? -1 : static_cast<ssize_t>(scaled(pullup, len + 1));
    l.peek_len = peek == 255 ? -1 : static_cast<ssize_t>(scaled(peek, len + 1));
    return l;
}

Buffer buffer_holding(std::string_view bytes)
{
    Buffer b(qvbuffer_new());
    FUZZ_CHECK(b && qvbuffer_add(b.get(), bytes.data(), bytes.size()) == 0);
    return b;
}

// A file holding the piece between other bytes, appended as a segment
// over just the piece, read into memory of exactly its size.
void add_file_range(qvbuffer *buf, std::string_view piece)
{
    static constexpr std::string_view kAround = "~file~";
    int fd = memfd_create("corvane-fuzz", 0);
    FUZZ_CHECK(fd >= 0);
    std::string file = std::string(kAround) + std::string(piece) + std::string(kAround);
    FUZZ_CHECK(write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()));
    qvbuffer_file_segment *seg = qvbuffer_file_segment_new(
        fd, kAround.size(), static_cast<int64_t>(piece.size()),
        QVBUFFER_SEGMENT_NO_MMAP | QVBUFFER_SEGMENT_CLOSE_ON_FREE);
    FUZZ_CHECK(seg != nullptr);
    FUZZ_CHECK(qvbuffer_add_file_segment(buf, seg, 0, -1) == 0);
    qvbuffer_file_segment_free(seg);
}

// A buffer that the one under test views: nothing done through the views
// may write into it.
struct Viewed {
    Buffer source;
    std::string_view bytes;
};

// The buffer under test and the viewed buffers kept beside it.
struct Built {
    Buffer buf;
    std::vector<Viewed> viewed;
    qvbuffer *get() const { return buf.get(); }
};

void add_piece(qvbuffer *buf, const Piece &p, std::vector<Viewed> *viewed)
{
    switch (p.way) {
    case Way::kAdd:
        FUZZ_CHECK(qvbuffer_add(buf, p.bytes.data(), p.bytes.size()) == 0);
        break;
    case Way::kSplice:
        FUZZ_CHECK(qvbuffer_add_buffer(buf, buffer_holding(p.bytes).get()) == 0);
        break;
    case Way::kReference:
        FUZZ_CHECK(qvbuffer_add_reference(buf, p.bytes.data(), p.bytes.size(), nullptr, nullptr) == 0);
        break;
    case Way::kView: {
        Buffer source = buffer_holding(p.bytes);
        FUZZ_CHECK(qvbuffer_add_buffer_reference(buf, source.get()) == 0);
        // Half of the viewed buffers are dropped at once and live on
        // through their views; the others are kept to be checked.
        if (p.bytes.size() % 2)
            viewed->push_back({std::move(source), p.bytes});
        break;
    }
    case Way::kRoomInFront: {
        std::string padded(37, '#');
        padded.append(p.bytes);
        Buffer b = buffer_holding(padded);
        FUZZ_CHECK(qvbuffer_drain(b.get(), 37) == 0);
        FUZZ_CHECK(qvbuffer_add_buffer(buf, b.get()) == 0);
        break;
    }
    case Way::kPrepend:
        FUZZ_CHECK(qvbuffer_prepend(buf, p.bytes.data(), p.bytes.size()) == 0);
        break;
    case Way::kPrependSplice:
        FUZZ_CHECK(qvbuffer_prepend_buffer(buf, buffer_holding(p.bytes).get()) == 0);
        break;
    case Way::kMovePrefix: {
        // Whole chains move; the one the piece ends inside is split.
        Buffer src(qvbuffer_new());
        size_t half = p.bytes.size() / 2;
        FUZZ_CHECK(src && qvbuffer_add_reference(src.get(), p.bytes.data(), half, nullptr, nullptr) == 0);
        FUZZ_CHECK(qvbuffer_add_buffer(src.get(), buffer_holding(p.bytes.substr(half)).get()) == 0);
        FUZZ_CHECK(qvbuffer_add(src.get(), "~~~~", 4) == 0);
        FUZZ_CHECK(qvbuffer_remove_buffer(src.get(), buf, p.bytes.size()) ==
                   static_cast<int>(p.bytes.size()));
        break;
    }
    case Way::kFileRange:
        add_file_range(buf, p.bytes);
        break;
    case Way::kCount:
        break;
    }
}

Built build(const Layout &l)
{
    Built b;
    b.buf.reset(qvbuffer_new());
    FUZZ_CHECK(b.buf != nullptr);
    for (const Piece &p : l.pieces)
        add_piece(b.get(), p, &b.viewed);
    return b;
}

std::string contents(qvbuffer *buf)
{
    std::string s(qvbuffer_get_length(buf), '\0');
    FUZZ_CHECK(qvbuffer_copyout(buf, s.data(), s.size()) == static_cast<ssize_t>(s.size()));
    return s;
}

void check_viewed_intact(const Built &b)
{
    for (const Viewed &v : b.viewed)
        FUZZ_CHECK(contents(v.source.get()) == v.bytes);
}

// Appending after the operations under test must land at the very end:
// a stale idea of the last chain holding data would put it elsewhere.
void check_appends_at_end(qvbuffer *buf, const std::string &model)
{
    static constexpr std::string_view kTail = "<tail>";
    FUZZ_CHECK(qvbuffer_add(buf, kTail.data(), kTail.size()) == 0);
    FUZZ_CHECK(contents(buf) == model + std::string(kTail));
}

// The offsets worth probing: every one of a short buffer; of a long one
// the ends, the neighbourhood of every joint between pieces and a spread
// in between. Sorted, each once, all within 0..len.
std::vector<size_t> probe_offsets(const Layout &l, size_t spread)
{
    size_t len = l.model.size();
    std::set<size_t> at;
    size_t stride = len / spread + 1;
    for (size_t p = 0; p <= len; p += stride)
        at.insert(p);
    for (size_t d = 0; d < 4 && d <= len; ++d) {
        at.insert(d);
        at.insert(len - d);
    }
    for (size_t j : l.joints)
        for (size_t p = j > 2 ? j - 2 : 0; p <= j + 2 && p <= len; ++p)
            at.insert(p);
    return {at.begin(), at.end()};
}

qvbuffer_ptr ptr_at(qvbuffer *buf, size_t offset)
{
    qvbuffer_ptr p;
    FUZZ_CHECK(qvbuffer_ptr_set(buf, &p, offset, QVBUFFER_PTR_SET) == 0);
    return p;
}

bool same_ptr(const qvbuffer_ptr &a, const qvbuffer_ptr &b)
{
    return a.pos == b.pos && a.chain == b.chain && a.pos_in_chain == b.pos_in_chain;
}

bool is_not_found(const qvbuffer_ptr &p)
{
    return p.pos == -1 && p.chain == nullptr && p.pos_in_chain == 0;
}

// A found position is the one that setting its offset gives.
void check_result(qvbuffer *buf, const qvbuffer_ptr &got, size_t want)
{
    if (want == std::string::npos) {
        FUZZ_CHECK(is_not_found(got));
        return;
    }
    FUZZ_CHECK(got.pos == static_cast<ssize_t>(want));
    FUZZ_CHECK(same_ptr(got, ptr_at(buf, want)));
}

// ---- Positions ------------------------------------------------------------------

void check_positions(qvbuffer *buf, const Layout &l)
{
    const std::string &s = l.model;
    size_t len = s.size();
    qvbuffer_ptr prev = ptr_at(buf, 0);
    for (size_t p : probe_offsets(l, 256)) {
        qvbuffer_ptr ptr = ptr_at(buf, p);
        FUZZ_CHECK(ptr.pos == static_cast<ssize_t>(p));
        // Only the position just past the last byte has no chain.
        FUZZ_CHECK((ptr.chain == nullptr) == (p == len));
        FUZZ_CHECK(ptr.chain || ptr.pos_in_chain == 0);
        FUZZ_CHECK(qvbuffer_ptr_memcmp(buf, &ptr, s.data() + p, len - p) == 0);
        FUZZ_CHECK(qvbuffer_ptr_memcmp(buf, &ptr, s.data() + p, len - p + 1) == -1);
        std::string rest(len - p, '\0');
        FUZZ_CHECK(qvbuffer_copyout_from(buf, &ptr, rest.data(), rest.size()) ==
                   static_cast<ssize_t>(rest.size()));
        FUZZ_CHECK(rest == s.substr(p));
        // Moving forward from an earlier position ends where setting does.
        qvbuffer_ptr moved = prev;
        FUZZ_CHECK(qvbuffer_ptr_set(buf, &moved, p - static_cast<size_t>(prev.pos), QVBUFFER_PTR_ADD) == 0);
        FUZZ_CHECK(same_ptr(moved, ptr));
        prev = ptr;
    }
    qvbuffer_ptr past;
    FUZZ_CHECK(qvbuffer_ptr_set(buf, &past, len + 1, QVBUFFER_PTR_SET) == -1 && is_not_found(past));
    qvbuffer_ptr end = ptr_at(buf, len);
    FUZZ_CHECK(qvbuffer_ptr_set(buf, &end, 1, QVBUFFER_PTR_ADD) == -1 && is_not_found(end));
    FUZZ_CHECK(qvbuffer_ptr_set(buf, &end, 0, QVBUFFER_PTR_ADD) == -1);
    // Offsets and lengths that overflow are refused, not wrapped.
    qvbuffer_ptr huge = ptr_at(buf, 0);
    FUZZ_CHECK(qvbuffer_ptr_memcmp(buf, &huge, s.data(), SIZE_MAX) == -1);
    FUZZ_CHECK(qvbuffer_ptr_set(buf, &huge, SIZE_MAX, QVBUFFER_PTR_ADD) == -1 && is_not_found(huge));
    FUZZ_CHECK(qvbuffer_ptr_set(buf, &huge, SIZE_MAX, QVBUFFER_PTR_SET) == -1 && is_not_found(huge));
}

// ---- Searches ---------------------------------------------------------------------

// The first occurrence at or after from that ends by end.
size_t model_search(const std::string &s, const std::string &what, size_t from, size_t end)
{
    size_t at = s.find(what, from);
    return at != std::string::npos && at + what.size() <= end ? at : std::string::npos;
}

void check_search_from(qvbuffer *buf, const Layout &l, size_t from)
{
    const std::string &s = l.model;
    const std::string &what = l.needle;
    qvbuffer_ptr start = ptr_at(buf, from);
    size_t want = s.find(what, from);
    qvbuffer_ptr got = qvbuffer_search(buf, what.data(), what.size(), &start);
    if (what.empty())
        FUZZ_CHECK(same_ptr(got, start));
    else
        check_result(buf, got, want);
    FUZZ_CHECK(want == std::string::npos || qvbuffer_ptr_memcmp(buf, &got, what.data(), what.size()) == 0);

    qvbuffer_ptr end = ptr_at(buf, l.range_end);
    got = qvbuffer_search_range(buf, what.data(), what.size(), &start, &end);
    if (what.empty())
        FUZZ_CHECK(same_ptr(got, start));
    else
        check_result(buf, got, model_search(s, what, from, l.range_end));
}

// Every occurrence in turn, each search starting one byte past the last
// hit, then searches from the probe offsets.
void check_searches(qvbuffer *buf, const Layout &l)
{
    const std::string &what = l.needle;
    qvbuffer_ptr first = qvbuffer_search(buf, what.data(), what.size(), nullptr);
    // An empty pattern gives the start, which may sit in an empty first
    // chain rather than where setting offset 0 puts it.
    if (what.empty()) {
        FUZZ_CHECK(first.pos == 0);
    } else {
        check_result(buf, first, l.model.find(what));
        size_t hit = l.model.find(what);
        for (int n = 0; hit != std::string::npos && n < 256; ++n) {
            check_search_from(buf, l, hit + 1);
            hit = l.model.find(what, hit + 1);
        }
    }
    for (size_t p : probe_offsets(l, 32))
        check_search_from(buf, l, p);
}

// ---- Ends of lines ------------------------------------------------------------------

constexpr int kStyles = 6;  // the five styles and one that is none of them

// Where the end of line at or after from starts, and its length.
size_t model_eol(const std::string &s, size_t from, int style, size_t *eol_len)
{
    size_t at = std::string::npos;
    *eol_len = 1;
    switch (style) {
    case QVBUFFER_EOL_ANY:
        at = s.find_first_of("\r\n", from);
        if (at != std::string::npos)
            *eol_len = std::min(s.find_first_not_of("\r\n", at), s.size()) - at;
        break;
    case QVBUFFER_EOL_CRLF:
        // The CR counts only when it lies inside the searched range.
        at = s.find('\n', from);
        if (at != std::string::npos && at > from && s[at - 1] == '\r') {
            --at;
            *eol_len = 2;
        }
        break;
    case QVBUFFER_EOL_CRLF_STRICT:
        at = s.find("\r\n", from);
        *eol_len = 2;
        break;
    case QVBUFFER_EOL_LF:
        at = s.find('\n', from);
        break;
    case QVBUFFER_EOL_NUL:
        at = s.find('\0', from);
        break;
    default:
        break;
    }
    if (at == std::string::npos)
        *eol_len = 0;
    return at;
}

void check_eol_searches(qvbuffer *buf, const Layout &l)
{
    std::vector<size_t> offsets = probe_offsets(l, 32);
    for (int style = 0; style < kStyles; ++style) {
        auto st = static_cast<qvbuffer_eol_style>(style);
        size_t want_len;
        size_t got_len = 99;
        size_t want = model_eol(l.model, 0, style, &want_len);
        check_result(buf, qvbuffer_search_eol(buf, nullptr, &got_len, st), want);
        FUZZ_CHECK(got_len == want_len);
        for (size_t from : offsets) {
            qvbuffer_ptr start = ptr_at(buf, from);
            want = model_eol(l.model, from, style, &want_len);
            got_len = 99;
            check_result(buf, qvbuffer_search_eol(buf, &start, &got_len, st), want);
            FUZZ_CHECK(got_len == want_len);
        }
    }
}

// Reads every line of a fresh buffer in one style and checks each line,
// its length and what stays behind.
void check_readln(const Layout &l, int style)
{
    Built buf = build(l);
    std::string rest = l.model;
    auto st = static_cast<qvbuffer_eol_style>(style);
    for (size_t round = 0; round <= l.model.size() + 1; ++round) {
        size_t eol_len;
        size_t at = model_eol(rest, 0, style, &eol_len);
        // Every other line of the default style through qvbuffer_readline.
        bool via_readline = style == QVBUFFER_EOL_ANY && round % 2;
        size_t n_read = 99;
        char *line = via_readline ? qvbuffer_readline(buf.get()) : qvbuffer_readln(buf.get(), &n_read, st);
        if (at == std::string::npos) {
            FUZZ_CHECK(line == nullptr && n_read == (via_readline ? 99 : 0));
            break;
        }
        FUZZ_CHECK(line != nullptr && n_read == (via_readline ? 99 : at));
        FUZZ_CHECK(std::string_view(line, at) == std::string_view(rest).substr(0, at) && line[at] == '\0');
        free(line);
        rest.erase(0, at + eol_len);
        FUZZ_CHECK(contents(buf.get()) == rest);
        // Positions count from the new front.
        size_t got_len = 99;
        check_result(buf.get(), qvbuffer_search_eol(buf.get(), nullptr, &got_len, st),
                     model_eol(rest, 0, style, &eol_len));
        FUZZ_CHECK(got_len == eol_len);
    }
    FUZZ_CHECK(contents(buf.get()) == rest);
    check_appends_at_end(buf.get(), rest);
    check_viewed_intact(buf);
}

// ---- Peeking ------------------------------------------------------------------------

constexpr int kManyVecs = 64;

size_t extent_bytes(const qvbuffer_extent *vec, int n)
{
    size_t sum = 0;
    for (int i = 0; i < n; ++i)
        sum += vec[i].iov_len;
    return sum;
}

// The extents, laid end to end, are the data from the start offset on.
// The extent of an empty chain may point nowhere.
void check_extents_hold(const qvbuffer_extent *vec, int n, const std::string &s, size_t from)
{
    size_t at = from;
    for (int i = 0; i < n; ++i) {
        FUZZ_CHECK(vec[i].iov_len <= s.size() - at);
        FUZZ_CHECK(vec[i].iov_len == 0 || memcmp(vec[i].iov_base, s.data() + at, vec[i].iov_len) == 0);
        at += vec[i].iov_len;
    }
}

void check_peek_from(qvbuffer *buf, const Layout &l, qvbuffer_ptr *start)
{
    const std::string &s = l.model;
    size_t from = start ? static_cast<size_t>(start->pos) : 0;
    size_t rest = s.size() - from;
    qvbuffer_extent all[kManyVecs];
    int n_all = qvbuffer_peek(buf, -1, start, all, kManyVecs);
    if (n_all > kManyVecs)  // more chains than the array holds: nothing to compare with
        return;
    check_extents_hold(all, n_all, s, from);
    FUZZ_CHECK(extent_bytes(all, n_all) == rest);

    // A length: the fewest extents that cover it, the first ones of all.
    ssize_t len = l.peek_len;
    if (len >= 0) {
        qvbuffer_extent vec[kManyVecs];
        int n = qvbuffer_peek(buf, len, start, vec, kManyVecs);
        FUZZ_CHECK(n <= n_all);
        check_extents_hold(vec, n, s, from);
        FUZZ_CHECK(extent_bytes(vec, n) >= std::min(static_cast<size_t>(len), rest));
        // One fewer would not do; a start's own chain always counts.
        if (n > (start ? 1 : 0))
            FUZZ_CHECK(extent_bytes(vec, n - 1) < static_cast<size_t>(len));
        FUZZ_CHECK(qvbuffer_peek(buf, len, start, nullptr, 0) == n);
        qvbuffer_extent few[4];
        FUZZ_CHECK(qvbuffer_peek(buf, len, start, few, l.peek_vecs) == n);
        check_extents_hold(few, std::min(n, l.peek_vecs), s, from);
    }
    // No array and a negative length count the extents of all the data
    // (trailing empty chains aside); a small array fills what it holds.
    int n_data = qvbuffer_peek(buf, static_cast<ssize_t>(rest), start, all, kManyVecs);
    FUZZ_CHECK(qvbuffer_peek(buf, -1, start, nullptr, 0) == n_data);
    if (l.peek_vecs > 0) {
        qvbuffer_extent few[4];
        int n_few = qvbuffer_peek(buf, -1, start, few, l.peek_vecs);
        FUZZ_CHECK(n_few == std::min(n_all, l.peek_vecs));
        check_extents_hold(few, n_few, s, from);
    }
}

void check_peeks(qvbuffer *buf, const Layout &l)
{
    check_peek_from(buf, l, nullptr);
    for (size_t p : probe_offsets(l, 16)) {
        qvbuffer_ptr start = ptr_at(buf, p);
        if (start.chain)
            check_peek_from(buf, l, &start);
        else  // the end position has no chain to describe
            FUZZ_CHECK(qvbuffer_peek(buf, -1, &start, nullptr, 0) == 0);
    }
}

// ---- Reshaping ------------------------------------------------------------------------

// Pulls up a fresh buffer, then reads it all again through the new chains.
void check_pullup(const Layout &l)
{
    Built buf = build(l);
    const std::string &s = l.model;
    ssize_t size = l.pullup_size < 0 ? static_cast<ssize_t>(s.size()) : l.pullup_size;
    unsigned char *p = qvbuffer_pullup(buf.get(), l.pullup_size);
    if (size == 0) {
        FUZZ_CHECK(p == nullptr);
    } else {
        FUZZ_CHECK(p != nullptr);
        FUZZ_CHECK(memcmp(p, s.data(), static_cast<size_t>(size)) == 0);
        FUZZ_CHECK(qvbuffer_get_contiguous_space(buf.get()) >= static_cast<size_t>(size));
    }
    FUZZ_CHECK(qvbuffer_pullup(buf.get(), static_cast<ssize_t>(s.size()) + 1) == nullptr);
    FUZZ_CHECK(contents(buf.get()) == s);
    check_positions(buf.get(), l);
    check_searches(buf.get(), l);
    check_peeks(buf.get(), l);
    check_appends_at_end(buf.get(), s);
    check_viewed_intact(buf);
}

// qvbuffer_find makes the first occurrence contiguous and points at it.
void check_find(const Layout &l)
{
    Built buf = build(l);
    const std::string &what = l.needle;
    size_t want = l.model.find(what);
    unsigned char *p =
        qvbuffer_find(buf.get(), reinterpret_cast<const unsigned char *>(what.data()), what.size());
    // An empty pattern matches at 0, and pulling up 0 bytes gives nothing.
    if (want == std::string::npos || what.empty()) {
        FUZZ_CHECK(p == nullptr);
    } else {
        FUZZ_CHECK(p != nullptr && memcmp(p, what.data(), what.size()) == 0);
        unsigned char *front = qvbuffer_pullup(buf.get(), static_cast<ssize_t>(want + what.size()));
        FUZZ_CHECK(front + want == p);
    }
    FUZZ_CHECK(contents(buf.get()) == l.model);
    check_appends_at_end(buf.get(), l.model);
    check_viewed_intact(buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    Layout l = read_layout(&in);
    Built buf = build(l);
    FUZZ_CHECK(qvbuffer_get_length(buf.get()) == l.model.size());
    FUZZ_CHECK(contents(buf.get()) == l.model);
    check_positions(buf.get(), l);
    check_searches(buf.get(), l);
    check_eol_searches(buf.get(), l);
    check_peeks(buf.get(), l);
    check_viewed_intact(buf);
    for (int style = 0; style < kStyles; ++style)
        check_readln(l, style);
    check_pullup(l);
    check_find(l);
    return 0;
}
