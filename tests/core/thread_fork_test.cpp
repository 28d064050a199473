// event_reinit in a forked child, on every backend, for a base with and
// without a lock and a wake-up channel: descriptor, timer and signal events
// fire again, no descriptor is leaked or closed twice, and the parent keeps
// its own.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "thread_fixture.h"

using qvtest::SocketPair;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVANE_NO_CLOSE_HOOK 1  // the sanitizer keeps its own books on close()
#endif
#endif

namespace {

bool count_stale_closes;
int stale_closes;

}  // namespace

#ifndef CORVANE_NO_CLOSE_HOOK
// This program defines close() itself, so that the child can count closes
// of numbers that were no longer open: a descriptor closed twice.
extern "C" int close(int fd)
{
    int r = static_cast<int>(syscall(SYS_close, fd));
    if (r < 0 && errno == EBADF && count_stale_closes)
        ++stale_closes;
    return r;
}
#endif

namespace {

struct Counter {
    int calls = 0;
};

void count_and_drain(int fd, short what, void *arg)
{
    ++static_cast<Counter *>(arg)->calls;
    char buf[16];
    if (what & QV_READ)
        while (read(fd, buf, sizeof(buf)) > 0) {
        }
}

std::vector<int> open_descriptors()
{
    std::vector<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    for (dirent *d; (d = readdir(dir));) {
        int fd = atoi(d->d_name);
        if (d->d_name[0] != '.' && fd != dirfd(dir))
            fds.push_back(fd);
    }
    closedir(dir);
    return fds;
}

ino_t inode_of(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

struct ForkScene {
    explicit ForkScene(event_base *b) : base(b) {}
    event_base *base;
    SocketPair sp;
    Counter reads, timeouts, signals;
    event *reader = nullptr, *timer = nullptr, *sig = nullptr;
};

int fail(const char *why)
{
    fprintf(stderr, "child: %s\n", why);
    return 1;
}

// What the child checks; 0 when everything holds.
int child_checks(ForkScene &s)
{
    const std::vector<int> before = open_descriptors();
    const ino_t peer = inode_of(s.sp.fd[1]);
    count_stale_closes = true;
    const int r = event_reinit(s.base);
    count_stale_closes = false;
    if (r != 0)
        return fail("event_reinit failed");
    if (stale_closes)
        return fail("a descriptor was closed twice");
    if (open_descriptors().size() != before.size())
        return fail("the number of open descriptors changed");
    if (inode_of(s.sp.fd[1]) != peer || !is_open(s.sp.fd[0]))
        return fail("a descriptor of the program was closed");
    for (int fd : {s.base->sig.signal_pipe[0], s.base->sig.signal_pipe[1], s.base->notify_fds[0]})
        if ((fd != s.base->notify_fds[0] || s.base->th_base_lock) &&
            (!is_open(fd) || fd == s.sp.fd[0] || fd == s.sp.fd[1]))
            return fail("the base's own descriptors are not its own");
    event_base_check_integrity(s.base);

    s.sp.send_byte(0);
    event_base_loop(s.base, QVLOOP_ONCE);
    timeval ms = {0, 1000};
    event_add(s.timer, &ms);
    event_base_loop(s.base, QVLOOP_ONCE);
    raise(SIGUSR1);
    event_base_loop(s.base, QVLOOP_ONCE);
    if (s.reads.calls != 1 || s.timeouts.calls != 1 || s.signals.calls != 1)
        return fail("an event did not fire after event_reinit");
    event_del(s.sig);
    if (s.base->sig.signals_added != 0)
        return fail("signal registrations were counted twice");
    return 0;
}

// Forks with a reader, a timer and a signal event on base; the child runs
// child_checks, the parent then sees its own events fire.
void fork_and_check(event_base *base)
{
    ForkScene s(base);
    s.reader = event_new(base, s.sp.fd[1], QV_READ | QV_PERSIST, count_and_drain, &s.reads);
    s.timer = event_new(base, -1, 0, count_and_drain, &s.timeouts);
    s.sig = event_new(base, SIGUSR1, QV_SIGNAL | QV_PERSIST, count_and_drain, &s.signals);
    event_add(s.reader, nullptr);
    event_add(s.sig, nullptr);
    event_base_loop(base, QVLOOP_NONBLOCK);  // a change list reaches the kernel

    EXPECT_EXIT(_exit(child_checks(s)), testing::ExitedWithCode(0), "");

    // The child's new start left the parent's registrations alone.
    s.sp.send_byte(0);
    event_base_loop(base, QVLOOP_ONCE);
    raise(SIGUSR1);
    event_base_loop(base, QVLOOP_ONCE);
    EXPECT_EQ(s.reads.calls, 1);
    EXPECT_EQ(s.signals.calls, 1);
    event_free(s.sig);
    event_free(s.timer);
    event_free(s.reader);
}

}  // namespace

TEST_P(ThreadLoopTest, ForkedChildReinitialisesTheBaseAndItsEventsFireAgain)
{
    fork_and_check(base);
}

TEST_P(LoopTest, ForkedChildReinitialisesTheBaseAndItsEventsFireAgain)
{
    fork_and_check(base);
}
