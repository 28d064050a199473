// A long fixed-seed run of every mutating operation on a few buffers, each
// checked against a plain byte string, with the chain invariants checked
// after every step.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "buffer_test_util.h"

using qvtest::Buffer;
using qvtest::chains_ok;
using qvtest::contents;

namespace {

// Shared by all seeds in the process, so each test sets it to zero before its run.
int g_cleanups;

// extra is the heap string whose bytes the buffer refers to, so it must live until the last chain
// showing them is gone.
void delete_string(const void *, size_t, void *extra)
{
    delete static_cast<std::string *>(extra);
    ++g_cleanups;
}

// The line a reader of style would get from s, and the end-of-line length;
// false when s holds no whole line.
bool model_line(const std::string &s, qvbuffer_eol_style style, std::string *line, size_t *eol)
{
    size_t at = std::string::npos;
    *eol = 1;
    switch (style) {
    case QVBUFFER_EOL_ANY:
        // A whole run of CR and LF is one line end: "ab\r\n\ncd" gives the line "ab" and an end of
        // 3. A run that reaches the end of s counts up to there.
        at = s.find_first_of("\r\n");
        if (at != std::string::npos) {
            size_t end = s.find_first_not_of("\r\n", at);
            *eol = (end == std::string::npos ? s.size() : end) - at;
        }
        break;
    case QVBUFFER_EOL_CRLF:
        at = s.find('\n');
        // A CR just before the LF belongs to the end: in "ab\r\n" the LF is at 3, so at becomes 2
        // and the end is 2 long. In "ab\n" it stays 1.
        if (at != std::string::npos && at > 0 && s[at - 1] == '\r') {
            --at;
            *eol = 2;
        }
        break;
    case QVBUFFER_EOL_CRLF_STRICT:
        // A lone LF does not end a line here, so "a\nb\r\n" yields "a\nb".
        at = s.find("\r\n");
        *eol = 2;
        break;
    case QVBUFFER_EOL_LF:
        at = s.find('\n');
        break;
    case QVBUFFER_EOL_NUL:
        at = s.find('\0');
        break;
    }
    if (at == std::string::npos)
        return false;
    *line = s.substr(0, at);
    return true;
}

// Holds real buffers beside strings with the bytes they should contain. Each step applies one
// random operation to both, and check_all compares them. The string has to change exactly as the
// buffer does, or later steps would report a difference that began earlier.
class ModelRun {
public:
    explicit ModelRun(uint32_t seed) : rng_(seed)
    {
        for (auto &b : bufs_)
            b = qvtest::new_buffer();
        file_data_ = bytes(20000);
        char path[] = "/tmp/corvane-model-XXXXXX";
        fd_ = mkstemp(path);
        unlink(path);
        EXPECT_EQ(write(fd_, file_data_.data(), file_data_.size()),
                  static_cast<ssize_t>(file_data_.size()));
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sock_), 0);
        // Without O_NONBLOCK, drain_socket would hang once the socket is empty, and a large write
        // with no reader would wait forever.
        for (int s : sock_)
            fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    }
    ~ModelRun()
    {
        close(fd_);
        close(sock_[0]);
        close(sock_[1]);
    }

    void step()
    {
        size_t i = pick(kBuffers);
        // j may equal i, so the operations on two buffers are also tried with one buffer as both
        // source and target.
        size_t j = pick(kBuffers);
        qvbuffer *b = bufs_[i].get();
        std::string &m = model_[i];
        // Operations with several case labels come up more often: adding has 3 chances in 24 and
        // draining 2.
        switch (pick(24)) {
        case 0: case 1: case 2: {
            std::string d = bytes(length());
            ASSERT_EQ(qvbuffer_add(b, d.data(), d.size()), 0);
            m += d;
            break;
        }
        case 3: {
            std::string d = bytes(length());
            ASSERT_EQ(qvbuffer_prepend(b, d.data(), d.size()), 0);
            m.insert(0, d);
            break;
        }
        case 4: case 5: {
            // May exceed the length by up to 19. Both the drain and the string's erase then take
            // everything.
            size_t n = pick(m.size() + 20);
            ASSERT_EQ(qvbuffer_drain(b, n), 0);
            m.erase(0, n);
            break;
        }
        case 6: {
            size_t n = pick(m.size() + 20);
            std::string out(n, '\0');
            int r = qvbuffer_remove(b, out.data(), n);
            ASSERT_EQ(r, static_cast<int>(std::min(n, m.size())));
            ASSERT_TRUE(qvtest::same_bytes(out.substr(0, static_cast<size_t>(r)),
                                           m.substr(0, static_cast<size_t>(r))));
            m.erase(0, static_cast<size_t>(r));
            break;
        }
        case 7: {
            // The offset may equal the length, since a position at the very end is valid and
            // copies nothing.
            size_t from = pick(m.size() + 1);
            size_t n = pick(m.size() + 10);
            qvbuffer_ptr p;
            ASSERT_EQ(qvbuffer_ptr_set(b, &p, from, QVBUFFER_PTR_SET), 0);
            std::string out(n, '\0');
            ssize_t r = qvbuffer_copyout_from(b, &p, out.data(), n);
            std::string expect = m.substr(from, n);
            ASSERT_EQ(r, static_cast<ssize_t>(expect.size()));
            ASSERT_TRUE(qvtest::same_bytes(out.substr(0, expect.size()), expect));
            break;
        }
        case 8: {
            if (m.empty())
                break;
            // One time in four asks for the whole buffer with -1, otherwise for 1 to m.size()
            // bytes.
            ssize_t n = pick(4) == 0 ? -1 : static_cast<ssize_t>(1 + pick(m.size()));
            unsigned char *p = qvbuffer_pullup(b, n);
            size_t len = n < 0 ? m.size() : static_cast<size_t>(n);
            ASSERT_NE(p, nullptr);
            ASSERT_TRUE(qvtest::same_bytes(std::string(reinterpret_cast<char *>(p), len),
                                           m.substr(0, len)));
            break;
        }
        case 9:
            reserve_and_commit(b, m);
            break;
        case 10: {
            // The buffer refers to these bytes instead of copying them, so the string goes on the
            // heap and delete_string frees it.
            auto *s = new std::string(bytes(length()));
            ASSERT_EQ(qvbuffer_add_reference(b, s->data(), s->size(), delete_string, s), 0);
            ++references_;
            m += *s;
            break;
        }
        case 11:
            ASSERT_EQ(qvbuffer_add_buffer(b, bufs_[j].get()), 0);
            // Adding a buffer to itself succeeds and changes nothing. Otherwise the source ends up
            // empty.
            if (i != j) {
                m += model_[j];
                model_[j].clear();
            }
            break;
        case 12:
            ASSERT_EQ(qvbuffer_prepend_buffer(b, bufs_[j].get()), 0);
            if (i != j) {
                m.insert(0, model_[j]);
                model_[j].clear();
            }
            break;
        case 13: {
            size_t n = pick(model_[j].size() + 20);
            // Here b is the destination and bufs_[j] the source. With the same buffer on both
            // sides the call moves nothing and returns 0.
            int r = qvbuffer_remove_buffer(bufs_[j].get(), b, n);
            if (i == j) {
                ASSERT_EQ(r, 0);
                break;
            }
            size_t moved = std::min(n, model_[j].size());
            ASSERT_EQ(r, static_cast<int>(moved));
            m += model_[j].substr(0, moved);
            model_[j].erase(0, moved);
            break;
        }
        case 14: {
            // Looked up before the call, which would itself add views. A source that already holds
            // views or file segments cannot be shown again.
            bool has_views = false;
            for (qvbuffer_chain *c = bufs_[j]->first; c; c = c->next)
                has_views |= (c->flags & (QVBUFFER_MULTICAST | QVBUFFER_FILE_SEGMENT)) != 0;
            int r = qvbuffer_add_buffer_reference(b, bufs_[j].get());
            // An empty source is accepted in every case, even when it is the target itself,
            // because there is nothing to refer to.
            bool refused = (i == j || has_views) && !model_[j].empty();
            ASSERT_EQ(r, refused ? -1 : 0);
            if (r == 0)
                m += model_[j];
            break;
        }
        case 15: {
            auto style = static_cast<qvbuffer_eol_style>(pick(5));
            std::string line;
            size_t eol;
            // The model works out the line before the call, since a successful readln removes it
            // from the buffer.
            bool found = model_line(m, style, &line, &eol);
            // A value readln would have to overwrite, so the check for 0 when there is no line
            // means something.
            size_t n_read = 99;
            char *got = qvbuffer_readln(b, &n_read, style);
            ASSERT_EQ(got != nullptr, found) << "style " << style;
            if (got) {
                ASSERT_TRUE(qvtest::same_bytes(std::string(got, n_read), line));
                ASSERT_EQ(got[n_read], '\0');
                free(got);
                m.erase(0, line.size() + eol);
            } else {
                ASSERT_EQ(n_read, 0u);
            }
            break;
        }
        case 16: {
            std::string s = bytes(pick(200));
            for (char &c : s) {
                // %s stops at the first NUL, so those bytes are replaced to keep the expected
                // length equal to that of s.
                if (c == '\0')
                    c = 'n';
            }
            int v = static_cast<int>(pick(100000));
            int r = qvbuffer_add_printf(b, "%s=%d;", s.c_str(), v);
            std::string expect = s + "=" + std::to_string(v) + ";";
            ASSERT_EQ(r, static_cast<int>(expect.size()));
            m += expect;
            break;
        }
        case 17:
            // Changes the room and not the contents. The model stays as it is, and check_all
            // confirms that no byte was lost.
            ASSERT_EQ(qvbuffer_expand(b, length()), 0);
            break;
        case 18: {
            std::string a = bytes(length()), c = bytes(length());
            qvbuffer_extent v[2] = {{a.data(), a.size()}, {c.data(), c.size()}};
            ASSERT_EQ(qvbuffer_add_iovec(b, v, 2), a.size() + c.size());
            m += a + c;
            break;
        }
        case 19:
            check_search(b, m);
            break;
        case 20: {
            size_t off = pick(file_data_.size() + 1);
            // Ranges stay within the file and may be empty: with off at 20000 the length can only
            // be 0.
            size_t len = pick(file_data_.size() - off + 1);
            qvbuffer_file_segment *seg = qvbuffer_file_segment_new(
                fd_, static_cast<int64_t>(off), static_cast<int64_t>(len),
                pick(2) ? QVBUFFER_SEGMENT_NO_MMAP : 0);
            ASSERT_NE(seg, nullptr);
            ASSERT_EQ(qvbuffer_add_file_segment(b, seg, 0, -1), 0);
            // The chain keeps the segment alive from here on, for as long as its bytes stay in a
            // buffer.
            qvbuffer_file_segment_free(seg);
            m += file_data_.substr(off, len);
            break;
        }
        case 21: {
            // Count first, then fetch that many: together they cover it all.
            int n = qvbuffer_peek(b, -1, nullptr, nullptr, 0);
            // One element more than needed, so that data() points at real storage when the buffer
            // is empty and n is 0.
            std::vector<qvbuffer_extent> v(static_cast<size_t>(n) + 1);
            ASSERT_EQ(qvbuffer_peek(b, -1, nullptr, v.data(), n), n);
            std::string seen;
            for (int k = 0; k < n; ++k)
                seen.append(static_cast<char *>(v[static_cast<size_t>(k)].iov_base),
                            v[static_cast<size_t>(k)].iov_len);
            ASSERT_TRUE(qvtest::same_bytes(seen, m));
            break;
        }
        case 22: {
            // Bytes arrive on a socket and are read in.
            std::string d = bytes(pick(9000));
            if (!d.empty()) {
                ASSERT_EQ(write(sock_[0], d.data(), d.size()), static_cast<ssize_t>(d.size()));
            }
            // Two times in three there is no limit; otherwise it is between 0 and the number of
            // bytes sent.
            int howmuch = pick(3) ? -1 : static_cast<int>(pick(d.size() + 1));
            int r = qvbuffer_read(b, sock_[1], howmuch);
            // What is ready, at most max_read, at most howmuch.
            size_t expect = std::min(d.size(), size_t{4096});
            if (howmuch >= 0)
                expect = std::min(expect, static_cast<size_t>(howmuch));
            if (d.empty() || howmuch == 0) {
                // The empty socket gives an error instead of blocking, and a limit of 0 reads
                // nothing, so neither may report bytes.
                ASSERT_LE(r, 0);
            } else {
                ASSERT_EQ(r, static_cast<int>(expect));
            }
            m += d.substr(0, std::max(r, 0));
            // Bytes beyond the limits are still in the socket: of 8999 sent with no limit, 4096
            // are read and 4903 remain. They must come out, as the next step that uses the socket
            // expects it empty.
            std::string rest = drain_socket(sock_[1]);
            ASSERT_EQ(rest, d.substr(std::max(r, 0)));
            break;
        }
        case 23: {
            // The front goes out to a socket and is read back.
            auto n = static_cast<ssize_t>(pick(m.size() + 10)) - 5;
            int r = qvbuffer_write_at_most(b, sock_[0], n);
            if (m.empty()) {
                ASSERT_EQ(r, -1);
                break;
            }
            size_t expect = n < 0 ? m.size() : std::min(m.size(), static_cast<size_t>(n));
            // Reached with n = 0: being asked to write nothing gives -1, just as an empty buffer
            // does.
            if (expect == 0) {
                ASSERT_EQ(r, -1);
                break;
            }
            ASSERT_GT(r, 0);
            // The socket may take less than was offered, so any count from 1 to expect is accepted
            // and the model drops exactly that many.
            ASSERT_LE(static_cast<size_t>(r), expect);
            ASSERT_TRUE(qvtest::same_bytes(drain_socket(sock_[1]), m.substr(0, static_cast<size_t>(r))));
            m.erase(0, static_cast<size_t>(r));
            break;
        }
        }
        // Keep the buffers to a size that keeps the run fast.
        if (m.size() > (1u << 20)) {
            ASSERT_EQ(qvbuffer_drain(b, m.size() / 2), 0);
            m.erase(0, m.size() / 2);
        }
    }

    // Goes through all the buffers, not just the one picked, since a step may also change the
    // source and views share memory between buffers.
    void check_all()
    {
        for (size_t i = 0; i < kBuffers; ++i) {
            ASSERT_TRUE(chains_ok(bufs_[i].get())) << "buffer " << i;
            ASSERT_EQ(qvbuffer_get_length(bufs_[i].get()), model_[i].size()) << "buffer " << i;
            ASSERT_TRUE(qvtest::same_bytes(contents(bufs_[i].get()), model_[i])) << "buffer " << i;
        }
    }

    void finish()
    {
        // Views moved back into the buffer they show hold that buffer
        // alive: a reference cycle only draining breaks.
        for (auto &b : bufs_)
            ASSERT_EQ(qvbuffer_drain(b.get(), SIZE_MAX), 0);
        for (auto &b : bufs_)
            b.reset();
        // Each referenced string must be released exactly once. A lower count would mean that a
        // chain or a view still holds one.
        EXPECT_EQ(g_cleanups, references_);
    }

private:
    static constexpr size_t kBuffers = 3;

    // Returns 0 for n = 0, where n - 1 would wrap around to the largest size_t. The distribution's
    // results differ between standard libraries, so a seed repeats a run only with the same one.
    size_t pick(size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng_) : 0; }

    // Mostly small pieces, sometimes pages, rarely big ones.
    size_t length()
    {
        // One in ten lengths is below 70000, two in ten below 5000 and the rest below 80. Zero is
        // possible in each group, so empty pieces get tried too.
        switch (pick(10)) {
        case 0:
            return pick(70000);
        case 1: case 2:
            return pick(5000);
        default:
            return pick(80);
        }
    }

    // Bytes from a small alphabet so that line ends and patterns occur.
    std::string bytes(size_t n)
    {
        // A list of characters and not a string literal, so sizeof is exactly 8 and no terminator
        // makes NUL twice as likely.
        static const char alphabet[] = {'a', 'b', 'c', '\r', '\n', '\0', 'x', 'y'};
        std::string s(n, '\0');
        for (char &c : s)
            c = alphabet[pick(sizeof(alphabet))];
        return s;
    }

    // Follows the two-step use of a buffer: reserve room, write into it, then commit what was
    // used. m grows by the committed bytes alone.
    void reserve_and_commit(qvbuffer *b, std::string &m)
    {
        int n_vec = 1 + static_cast<int>(pick(4));
        qvbuffer_extent v[4];
        auto size = static_cast<ssize_t>(length());
        int got = qvbuffer_reserve_space(b, size, v, n_vec);
        // Several extents for nothing describe nothing.
        ASSERT_GE(got, size == 0 && n_vec > 1 ? 0 : 1);
        if (got == 0)
            return;
        ASSERT_LE(got, n_vec);
        size_t room = 0;
        for (int k = 0; k < got; ++k)
            room += v[k].iov_len;
        ASSERT_GE(room, static_cast<size_t>(size));
        // A reservation that is dropped must leave no trace for the operations after it.
        if (pick(4) == 0)
            return;  // reserved and never committed
        // Commits between one and all of the extents, so later ones may go unused.
        int commit = 1 + static_cast<int>(pick(static_cast<size_t>(got)));
        for (int k = 0; k < commit; ++k) {
            size_t len = pick(v[k].iov_len + 1);
            std::string d = bytes(len);
            if (len)
                memcpy(v[k].iov_base, d.data(), len);
            // The shortened length tells the commit how much of the extent holds data. An extent
            // may be partly filled or empty while the next one has bytes, and the contents must
            // still join without a gap.
            v[k].iov_len = len;
            m += d;
        }
        ASSERT_EQ(qvbuffer_commit_space(b, v, commit), 0);
    }

    void check_search(qvbuffer *b, const std::string &m)
    {
        std::string pat;
        // Half of the patterns are cut from the model, so matches happen often, some of them
        // across chain borders. The others are random and may be missing.
        if (!m.empty() && pick(2)) {
            size_t at = pick(m.size());
            pat = m.substr(at, 1 + pick(6));
        } else {
            pat = bytes(1 + pick(3));
        }
        size_t from = pick(m.size() + 1);
        qvbuffer_ptr start;
        ASSERT_EQ(qvbuffer_ptr_set(b, &start, from, QVBUFFER_PTR_SET), 0);
        qvbuffer_ptr p = qvbuffer_search(b, pat.data(), pat.size(), &start);
        size_t expect = m.find(pat, from);
        if (expect == std::string::npos) {
            ASSERT_EQ(p.pos, -1) << "pattern of " << pat.size();
        } else {
            ASSERT_EQ(p.pos, static_cast<ssize_t>(expect));
            // Checks that the returned position can be used to reach the bytes, beyond its pos
            // being the right number.
            ASSERT_EQ(qvbuffer_ptr_memcmp(b, &p, pat.data(), pat.size()), 0);
        }
        size_t end_at = pick(m.size() + 1);
        qvbuffer_ptr end;
        ASSERT_EQ(qvbuffer_ptr_set(b, &end, end_at, QVBUFFER_PTR_SET), 0);
        p = qvbuffer_search_range(b, pat.data(), pat.size(), nullptr, &end);
        expect = m.find(pat);
        // The whole match has to end by end_at: a 3-byte pattern found at 4 needs an end of at
        // least 7. If the first match does not fit, no later one can.
        if (expect == std::string::npos || expect + pat.size() > end_at)
            ASSERT_EQ(p.pos, -1);
        else
            ASSERT_EQ(p.pos, static_cast<ssize_t>(expect));
    }

    static std::string drain_socket(int fd)
    {
        std::string s;
        char tmp[65536];
        ssize_t n;
        // Ends when the non-blocking socket has nothing left and read returns -1.
        while ((n = read(fd, tmp, sizeof(tmp))) > 0)
            s.append(tmp, static_cast<size_t>(n));
        return s;
    }

    std::mt19937 rng_;
    Buffer bufs_[kBuffers];
    // model_[i] holds the bytes expected in bufs_[i].
    std::string model_[kBuffers];
    std::string file_data_;
    int fd_ = -1;
    int sock_[2] = {-1, -1};
    // Number of strings handed to qvbuffer_add_reference, compared with g_cleanups at the end.
    int references_ = 0;
};

}  // namespace

class BufferModel : public ::testing::TestWithParam<uint32_t> {};

TEST_P(BufferModel, EveryOperationMatchesAByteStringModel)
{
    g_cleanups = 0;
    ModelRun run(GetParam());
    for (int step = 0; step < 15000; ++step) {
        // Adds the step number to any failure message; with the seed, that is enough to reach the
        // same point again.
        SCOPED_TRACE("step " + std::to_string(step));
        // An ASSERT inside step only leaves that function. Without this wrapper the loop would go
        // on with a model that no longer matches.
        ASSERT_NO_FATAL_FAILURE(run.step());
        ASSERT_NO_FATAL_FAILURE(run.check_all());
    }
    // Reached only when all steps passed; it frees the buffers before the cleanups are counted.
    run.finish();
}

// One separate test per seed, so a failure names the seed that caused it.
INSTANTIATE_TEST_SUITE_P(Seeds, BufferModel, ::testing::Values(1u, 2u, 3u, 20240611u));
