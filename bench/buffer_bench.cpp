// What the chain buffer costs beside the plain code it replaces: a memcpy
// ring for queueing, constant-time moves, line reading beside a memchr
// reader, and socket transfer beside raw read/write with the same size.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvane/buffer.h"

#include "bench_util.h"

namespace {

// Times qvbuffer operations beside the same work done with plain memory or socket calls, so that
// the two rates can be compared. Each benchmark builds its input with pattern() or lines() before
// the timed loop, then turns its iteration count into a byte total; the whole-buffer move reports
// time alone. The BENCHMARK lines register the functions before main starts, and main hands over
// to the shared runner, which prints the figures.
constexpr size_t kQueued = 64 * 1024;  // bytes kept queued while adding and draining

// The letters repeat every 26 bytes, so byte 26 is 'a' again. No LF is among them, and lines()
// relies on that to have line ends only where it puts them.
std::vector<char> pattern(size_t n)
{
    std::vector<char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<char>('a' + i % 26);
    return v;
}

// ---- Add and drain ---------------------------------------------------------------

void BM_BufferAddDrain(benchmark::State &state)
{
    auto piece = static_cast<size_t>(state.range(0));
    std::vector<char> data = pattern(piece);
    qvbuffer *buf = qvbuffer_new();
    // Starts with 64 KiB queued: 4096 adds for a 16-byte piece, one for 65536. Each iteration adds
    // as much as it drains, so the length returns to this level and the drain takes older bytes
    // than those just added.
    while (qvbuffer_get_length(buf) < kQueued)
        qvbuffer_add(buf, data.data(), piece);
    for (auto _ : state) {
        qvbuffer_add(buf, data.data(), piece);
        qvbuffer_drain(buf, piece);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * piece));
    qvbuffer_free(buf);
}
BENCHMARK(BM_BufferAddDrain)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)->MinWarmUpTime(0.2);

// The limit: a ring of the same bytes, one memcpy in, an index bump out.
class Ring {
public:
    explicit Ring(size_t size) : buf_(size) {}
    void add(const char *p, size_t n)
    {
        // head_ and tail_ are running totals that are never wrapped; only the write position is
        // reduced. Nothing checks for room, so the caller must keep length() plus n within the
        // ring's size.
        size_t at = tail_ % buf_.size();
        // A piece that crosses the end is split: at position 8 of a 10-byte ring, 4 bytes go as 2
        // at the end and 2 at the start. The sizes registered below each divide the ring's size,
        // so for them the second memcpy copies nothing.
        size_t first = std::min(n, buf_.size() - at);
        memcpy(buf_.data() + at, p, first);
        memcpy(buf_.data(), p + first, n - first);
        tail_ += n;
    }
    void drain(size_t n) { head_ += n; }
    size_t length() const { return tail_ - head_; }

private:
    std::vector<char> buf_;
    size_t head_ = 0, tail_ = 0;
};

void BM_MemcpyRingAddDrain(benchmark::State &state)
{
    auto piece = static_cast<size_t>(state.range(0));
    std::vector<char> data = pattern(piece);
    // The queue peaks at kQueued + piece, between an add and its drain, so this size keeps unread
    // bytes from being overwritten.
    Ring ring(2 * kQueued + piece);
    while (ring.length() < kQueued)
        ring.add(data.data(), piece);
    for (auto _ : state) {
        ring.add(data.data(), piece);
        ring.drain(piece);
        // Nothing reads the ring back, so the compiler is told that its memory may be looked at;
        // otherwise it could drop the copies.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * piece));
}
BENCHMARK(BM_MemcpyRingAddDrain)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)->MinWarmUpTime(0.2);

// ---- Moving whole buffers --------------------------------------------------------------

void BM_BufferAddBufferMove(benchmark::State &state)
{
    auto size = static_cast<size_t>(state.range(0));
    std::vector<char> data = pattern(64 * 1024);
    qvbuffer *a = qvbuffer_new();
    qvbuffer *b = qvbuffer_new();
    for (size_t done = 0; done < size; done += std::min(size - done, data.size()))
        qvbuffer_add(a, data.data(), std::min(size - done, data.size()));
    for (auto _ : state) {
        // The second move puts the bytes back into a; without it the next iteration would move an
        // empty buffer.
        qvbuffer_add_buffer(b, a);
        qvbuffer_add_buffer(a, b);
    }
    state.SetLabel("two moves per iteration");
    qvbuffer_free(a);
    qvbuffer_free(b);
}
BENCHMARK(BM_BufferAddBufferMove)->Arg(1024)->Arg(256 << 20);

// ---- Line reading -------------------------------------------------------------------------

constexpr size_t kLineBytes = 64 << 20;
constexpr size_t kLineLen = 80;  // with its LF

// The first LF lands at offset 79, the next at 159. 64 MiB holds 838,860 such lines and 64 bytes
// over, a tail without an LF at which the memchr readers stop.
std::vector<char> lines()
{
    std::vector<char> v = pattern(kLineBytes);
    for (size_t i = kLineLen - 1; i < v.size(); i += kLineLen)
        v[i] = '\n';
    return v;
}

void BM_BufferReadln(benchmark::State &state)
{
    static const std::vector<char> text = lines();
    auto style = static_cast<qvbuffer_eol_style>(state.range(0));
    size_t n_lines = 0;
    for (auto _ : state) {
        // Filling and freeing the 64 MiB buffer stay outside the measured time, so that the figure
        // covers the reading and the free of each line.
        state.PauseTiming();
        qvbuffer *buf = qvbuffer_new();
        // Filled in socket-read-sized pieces, as a stream's input would be.
        for (size_t at = 0; at < text.size(); at += 16384)
            qvbuffer_add(buf, text.data() + at, std::min<size_t>(16384, text.size() - at));
        state.ResumeTiming();
        size_t n;
        while (char *line = qvbuffer_readln(buf, &n, style)) {
            benchmark::DoNotOptimize(line);
            free(line);
            ++n_lines;
        }
        state.PauseTiming();
        qvbuffer_free(buf);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLineBytes));
    // The line count is divided by the elapsed time and then inverted to seconds per line, which
    // the reporter multiplies by 1e9: 1,000,000 lines in 0.05 s give 5e-8 s, shown as 50.
    state.counters["ns/line"] = benchmark::Counter(
        static_cast<double>(n_lines), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BufferReadln)
    ->Arg(QVBUFFER_EOL_LF)
    ->Arg(QVBUFFER_EOL_CRLF)
    ->Arg(QVBUFFER_EOL_ANY)
    ->Unit(benchmark::kMillisecond);

// A reader over one flat array producing the same output: memchr for the
// end, then a new NUL-terminated copy of the line.
void BM_MemchrReadLines(benchmark::State &state)
{
    static const std::vector<char> text = lines();
    size_t n_lines = 0;
    for (auto _ : state) {
        const char *p = text.data();
        const char *end = p + text.size();
        while (const char *lf = static_cast<const char *>(memchr(p, '\n', end - p))) {
            size_t n = static_cast<size_t>(lf - p);
            auto *line = static_cast<char *>(malloc(n + 1));
            memcpy(line, p, n);
            line[n] = '\0';
            benchmark::DoNotOptimize(line);
            free(line);
            p = lf + 1;
            ++n_lines;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLineBytes));
    state.counters["ns/line"] = benchmark::Counter(
        static_cast<double>(n_lines), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MemchrReadLines)->Unit(benchmark::kMillisecond);

// Only the scan, without the copies: what finding the line ends costs.
void BM_MemchrScanOnly(benchmark::State &state)
{
    static const std::vector<char> text = lines();
    for (auto _ : state) {
        const char *p = text.data();
        const char *end = p + text.size();
        size_t n = 0;
        while (const char *lf = static_cast<const char *>(memchr(p, '\n', end - p))) {
            p = lf + 1;
            ++n;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLineBytes));
}
BENCHMARK(BM_MemchrScanOnly)->Unit(benchmark::kMillisecond);

// ---- Socket transfer --------------------------------------------------------------------

constexpr size_t kTransfer = size_t{1} << 30;

struct Pair {
    Pair()
    {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fd);
        // One thread does both the writing and the reading, so a blocking call on a full or empty
        // socket would never return.
        for (int s : fd)
            fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    }
    ~Pair()
    {
        close(fd[0]);
        close(fd[1]);
    }
    int fd[2];
};

// One thread moves the bytes round: write the output buffer, read what
// arrived into the input buffer, hand the input back to the output.
void BM_BufferSocketTransfer(benchmark::State &state)
{
    auto chunk = static_cast<size_t>(state.range(0));
    std::vector<char> data = pattern(chunk);
    for (auto _ : state) {
        Pair p;
        qvbuffer *out = qvbuffer_new();
        qvbuffer *in = qvbuffer_new();
        qvbuffer_set_max_read(in, chunk);
        // The loop adds no further data: this one chunk goes round until the bytes read add up to
        // 1 GiB.
        qvbuffer_add(out, data.data(), chunk);
        size_t moved = 0;
        while (moved < kTransfer) {
            qvbuffer_write(out, p.fd[0]);
            int n = qvbuffer_read(in, p.fd[1], -1);
            if (n > 0)
                moved += static_cast<size_t>(n);
            qvbuffer_add_buffer(out, in);
        }
        qvbuffer_free(out);
        qvbuffer_free(in);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_BufferSocketTransfer)->Arg(16384)->Arg(65536)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RawSocketTransfer(benchmark::State &state)
{
    auto chunk = static_cast<size_t>(state.range(0));
    std::vector<char> data = pattern(chunk);
    std::vector<char> rbuf(chunk);
    for (auto _ : state) {
        Pair p;
        size_t moved = 0;
        // pending plus the bytes inside the socket equals chunk, so the write never runs past
        // data. If 40,000 of 65,536 bytes are accepted, pending falls to 25,536 and rises again as
        // they are read.
        size_t pending = chunk;  // bytes to write, as the relay above has
        while (moved < kTransfer) {
            ssize_t w = write(p.fd[0], data.data(), pending);
            if (w > 0)
                pending -= static_cast<size_t>(w);
            ssize_t n = read(p.fd[1], rbuf.data(), chunk);
            if (n > 0) {
                moved += static_cast<size_t>(n);
                pending += static_cast<size_t>(n);
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_RawSocketTransfer)->Arg(16384)->Arg(65536)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
int main(int argc, char **argv)
{
    return qvbench::run_benchmarks(argc, argv);
}
