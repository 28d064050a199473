// Whole-file reading, privileged environment access and random numbers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "mm-internal.h"
#include "util-internal.h"

namespace {

// Each instance owns one uniquely named file. The destructor removes the name, so a test that
// returns early from a failed ASSERT still leaves nothing behind in /tmp.
class TempFile {
public:
    explicit TempFile(const std::string &content)
    {
        // mkstemp overwrites the six X characters in place, so the template must be a writable
        // array, and path_ may only be copied from it after the call.
        char tmpl[] = "/tmp/corvane-file-XXXXXX";
        int fd = mkstemp(tmpl);
        path_ = tmpl;
        if (fd >= 0) {
            if (!content.empty())
                (void)!write(fd, content.data(), content.size());
            close(fd);
        }
    }
    ~TempFile() { unlink(path_.c_str()); }
    const char *path() const { return path_.c_str(); }

private:
    std::string path_;
};

}  // namespace

TEST(ReadFile, ReadsWholeContentNulTerminated)
{
    // The length is given because the pointer-only constructor would stop at the embedded NUL: 9
    // bytes up to the first newline, 1 NUL and 7 for the rest make 17.
    std::string content("line one\n\0binary\n", 17);
    TempFile f(content);
    char *mem = nullptr;
    // Starting from 99 shows that the call really stores the length.
    size_t len = 99;
    ASSERT_EQ(qvutil_read_file_(f.path(), &mem, &len, 1), 0);
    ASSERT_EQ(len, content.size());
    EXPECT_EQ(std::string(mem, len), content);
    EXPECT_EQ(mem[len], '\0');
    event_mm_free_(mem);
}

TEST(ReadFile, EmptyFileGivesBufferWithJustNul)
{
    TempFile f("");
    char *mem = nullptr;
    size_t len = 99;
    ASSERT_EQ(qvutil_read_file_(f.path(), &mem, &len, 0), 0);
    // Success with no data still hands over a buffer that the caller must free; a null pointer is
    // kept for failures.
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(mem[0], '\0');
    event_mm_free_(mem);
}

TEST(ReadFile, MissingFileIsMinusOneUnreadableIsMinusTwo)
{
    // Deliberately bogus starting values: the checks below pass only if a failed call resets both
    // outputs. This pointer must never be dereferenced or freed.
    char *mem = reinterpret_cast<char *>(1);
    size_t len = 5;
    EXPECT_EQ(qvutil_read_file_("/nonexistent/corvane", &mem, &len, 0), -1);
    EXPECT_EQ(mem, nullptr);
    EXPECT_EQ(len, 0u);
    // A directory opens but cannot be read.
    EXPECT_EQ(qvutil_read_file_("/tmp", &mem, &len, 0), -2);
    EXPECT_EQ(mem, nullptr);
}

TEST(ReadFile, DescriptorIsCloseOnExec)
{
    int fd = qvutil_open_close_on_exec_("/dev/null", O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
}

TEST(ReadFileDeathTest, MissingOutputPointerIsFatal)
{
    size_t len;
    EXPECT_DEATH(qvutil_read_file_("/dev/null", nullptr, &len, 0), "Assertion content_out failed");
}

TEST(Getenv, ReadsForOrdinaryProcess)
{
    setenv("CORVANE_TEST_VAR", "v", 1);
    // Reading the variable is only expected to work when real and effective ids agree, so the test
    // stops here if the process runs with other ids.
    ASSERT_EQ(qvutil_is_setuid_or_setgid(), 0);
    ASSERT_NE(qvutil_getenv_("CORVANE_TEST_VAR"), nullptr);
    EXPECT_STREQ(qvutil_getenv_("CORVANE_TEST_VAR"), "v");
}

TEST(Getenv, RefusedWhenEffectiveUserDiffersFromReal)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to change the effective user id";
    // The user id is changed in a child so that the test process keeps its own ids; the verdict
    // comes back only as the exit status.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("CORVANE_TEST_VAR", "v", 1);
        // Real and saved ids stay 0 and only the effective one becomes 65534, which is the
        // mismatch under test.
        if (setresuid(0, 65534, 0) != 0)
            _exit(3);
        // Status 0 means both checks held, 1 that one did not, and 3 that the id change failed.
        // _exit skips the exit handlers and stream flushing inherited from the parent.
        _exit(qvutil_is_setuid_or_setgid() == 1 && qvutil_getenv_("CORVANE_TEST_VAR") == nullptr ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // WEXITSTATUS has a meaning only for a child that exited normally, not for one killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WeakRandom, SameSeedSameSequenceAndKnownFirstValue)
{
    qvutil_weakrand_state a{}, b{};
    EXPECT_EQ(qvutil_weak_random_seed_(&a, 42), 42u);
    qvutil_weak_random_seed_(&b, 42);
    // (42 * 1103515245 + 12345) mod 2^31
    EXPECT_EQ(qvutil_weak_random_(&a), static_cast<int32_t>((42u * 1103515245u + 12345u) & 0x7fffffffu));
    // The first draw from a was (46347640290 + 12345) mod 2^31 = 1250496027. b has to be drawn
    // once too, or the loop would compare sequences one step apart.
    qvutil_weak_random_(&b);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(qvutil_weak_random_(&a), qvutil_weak_random_(&b));
}

TEST(WeakRandom, ZeroSeedPicksANonZeroOne)
{
    qvutil_weakrand_state s{};
    EXPECT_NE(qvutil_weak_random_seed_(&s, 0), 0u);
}

TEST(WeakRandom, RangeStaysBelowTop)
{
    qvutil_weakrand_state s{};
    qvutil_weak_random_seed_(&s, 7);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(qvutil_weak_random_range_(&s, 1), 0);
    // Ten distinct values, each within 0 to 9, mean that every value in the range turned up at
    // least once.
    std::set<int32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        int32_t r = qvutil_weak_random_range_(&s, 10);
        ASSERT_GE(r, 0);
        ASSERT_LT(r, 10);
        seen.insert(r);
    }
    EXPECT_EQ(seen.size(), 10u);
}

TEST(SecureRandom, FillsBuffersAndRefusesDeviceFile)
{
    EXPECT_EQ(qvutil_secure_rng_init(), 0);
    unsigned char a[32] = {}, b[32] = {};
    qvutil_secure_rng_get_bytes(a, sizeof(a));
    qvutil_secure_rng_get_bytes(b, sizeof(b));
    // Both buffers start zeroed, so a generator that wrote nothing would leave them equal and fail
    // here.
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    char name[] = "/dev/urandom";
    EXPECT_EQ(qvutil_secure_rng_set_urandom_device_file(name), -1);
}

TEST(MemClear, ZeroesTheBuffer)
{
    unsigned char secret[16];
    // A non-zero fill makes each byte's later zero the work of the call.
    memset(secret, 0x5a, sizeof(secret));
    qvutil_memclear_(secret, sizeof(secret));
    for (unsigned char c : secret)
        EXPECT_EQ(c, 0);
}
