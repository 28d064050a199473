// Signals as events. The installed handler only writes the signal's number
// as one byte into the owning base's pipe; the pipe's internal read event
// counts the bytes per signal and activates the signal's events in the loop.
// The process has one set of handlers, so one base at a time owns them: the
// one that most recently added a signal or started its loop.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "event-internal.h"
#include "log-internal.h"
#include "mm-internal.h"
#include "signal-internal.h"
#include "socket-internal.h"

static_assert(NSIG == 65, "signal numbers are sent as one byte and counted in 65 slots");

namespace {

// Everything the handler touches is a lock-free atomic: it may run on any
// thread, in the middle of anything, so it can neither lock nor log.
using signal_counter = std::atomic<sig_atomic_t>;
static_assert(signal_counter::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// The owner globals, guarded by qvsig_base_lock (NULL without lock hooks).
void *qvsig_base_lock = nullptr;
event_base *qvsig_owner_base = nullptr;
int qvsig_owner_signals = 0;  // the owner's registrations when it took over, less every del
std::atomic<int> qvsig_owner_write_fd{-1};

// What the handler could not deliver; the next qvsig_cb reports it.
signal_counter qvsig_dropped_without_base{0};
std::atomic<int> qvsig_last_dropped_signal{0};
signal_counter qvsig_dropped_by_write{0};
std::atomic<int> qvsig_last_write_errno{0};

// Read in chunks of this size, on the callback's own stack.
constexpr size_t kReadChunk = 1024;

void take_ownership_nolock(event_base *base)
{
    qvsig_owner_base = base;
    qvsig_owner_signals = base->sig.signals_added;
    qvsig_owner_write_fd.store(base->sig.signal_pipe[1], std::memory_order_relaxed);
}

void give_up_ownership_nolock(event_base *base)
{
    if (qvsig_owner_base != base)
        return;
    qvsig_owner_base = nullptr;
    qvsig_owner_signals = 0;
    qvsig_owner_write_fd.store(-1, std::memory_order_relaxed);
}

void qvsig_handler(int qvsignal)
{
    const int saved_errno = errno;
    const int fd = qvsig_owner_write_fd.load(std::memory_order_relaxed);
    if (fd < 0) {
        qvsig_last_dropped_signal.store(qvsignal, std::memory_order_relaxed);
        qvsig_dropped_without_base.fetch_add(1, std::memory_order_relaxed);
    } else {
        const unsigned char msg = static_cast<unsigned char>(qvsignal);
        ssize_t n;
        do {
            errno = EAGAIN;
            n = write(fd, &msg, 1);
        } while (n < 0 && errno == EINTR);
        // A full pipe loses the byte; the owner has a backlog to read anyway.
        if (n <= 0) {
            qvsig_last_write_errno.store(errno, std::memory_order_relaxed);
            qvsig_dropped_by_write.fetch_add(1, std::memory_order_relaxed);
        }
    }
    errno = saved_errno;
}

void report_dropped_signals()
{
    if (sig_atomic_t n = qvsig_dropped_without_base.exchange(0)) {
        event_warnx("%s: received signal %d, but have no base configured (%d dropped)", "qvsig_cb",
                    qvsig_last_dropped_signal.load(std::memory_order_relaxed), n);
    }
    if (sig_atomic_t n = qvsig_dropped_by_write.exchange(0)) {
        errno = qvsig_last_write_errno.load(std::memory_order_relaxed);
        event_warn("%s: %d signal(s) lost: write", "qvsig_cb", n);
    }
}

// Reads every byte the handler wrote and activates each signal's events
// once, with the number of times it arrived.
void qvsig_cb(qvutil_socket_t fd, short /*what*/, void *arg)
{
    auto *base = static_cast<event_base *>(arg);
    report_dropped_signals();
    int ncaught[NSIG] = {};
    unsigned char signals[kReadChunk];
    for (;;) {
        const ssize_t n = read(fd, signals, sizeof(signals));
        if (n == -1) {
            if (errno != EINTR && errno != EAGAIN)
                event_sock_err(1, fd, "%s: recv", "qvsig_cb");
            break;
        }
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; ++i)
            if (signals[i] < NSIG)
                ++ncaught[signals[i]];
    }
    qv::LockGuard guard(base->th_base_lock);
    for (int i = 0; i < NSIG; ++i) {
        // The call count is 16 bits; a larger backlog must not wrap to none.
        if (ncaught[i])
            qvmap_signal_active_(base, i, ncaught[i] < SHRT_MAX ? ncaught[i] : SHRT_MAX);
    }
}

int qvsig_add(event_base *base, qvutil_socket_t qvsignal, short /*old*/, short /*events*/,
              void * /*fdinfo*/)
{
    qvsig_info *sig = &base->sig;
    QV_ASSERT(qvsignal >= 0 && qvsignal < NSIG);
    {
        qv::LockGuard guard(qvsig_base_lock);
        if (qvsig_owner_base && qvsig_owner_base != base && qvsig_owner_signals) {
            event_warnx("Added a signal to event base %p with signals already added to event_base "
                        "%p.  Only one can have signals at a time with the %s backend.  The base "
                        "with the most recently added signal or the most recent event_base_loop() "
                        "call gets preference; do not rely on this behavior in future Corvane "
                        "versions.",
                        static_cast<void *>(base), static_cast<void *>(qvsig_owner_base),
                        base->backend_ops->name);
        }
        ++sig->signals_added;
        take_ownership_nolock(base);
    }
    if (qvsig_set_handler_(base, qvsignal, qvsig_handler) == 0) {
        if (sig->signal_event_added)
            return 0;
        if (event_add_nolock_(&sig->signal_event, nullptr, 0) == 0) {
            sig->signal_event_added = 1;
            return 0;
        }
    }
    // Ownership stays, and so does a handler that was installed.
    qv::LockGuard guard(qvsig_base_lock);
    --qvsig_owner_signals;
    --sig->signals_added;
    return -1;
}

int qvsig_del(event_base *base, qvutil_socket_t qvsignal, short /*old*/, short /*events*/,
              void * /*fdinfo*/)
{
    QV_ASSERT(qvsignal >= 0 && qvsignal < NSIG);
    {
        qv::LockGuard guard(qvsig_base_lock);
        --qvsig_owner_signals;
        --base->sig.signals_added;
    }
    return qvsig_restore_handler_(base, qvsignal);
}

}  // namespace

// ---- Set-up and teardown -----------------------------------------------------

int qvsig_init_(event_base *base)
{
    qvsig_info *sig = &base->sig;
    if (qvutil_make_internal_pipe_(sig->signal_pipe) == -1)
        event_sock_err(1, -1, "%s: socketpair", "qvsig_init_");
    event_mm_free_(sig->saved_actions);
    sig->saved_actions = nullptr;
    sig->saved_actions_max = 0;

    event_assign(&sig->signal_event, base, sig->signal_pipe[0], QV_READ | QV_PERSIST, qvsig_cb,
                 base);
    sig->signal_event.qvcb_flags |= QVLIST_INTERNAL;
    sig->signal_event.qvcb_pri = 0;
    base->signal_backend_ops = &qvsigops;
    return 0;
}

void qvsig_dealloc_(event_base *base)
{
    qvsig_info *sig = &base->sig;
    if (sig->signal_event_added) {
        event_del(&sig->signal_event);
        sig->signal_event_added = 0;
    }
    for (int i = 0; i < NSIG && i < sig->saved_actions_max; ++i)
        if (sig->saved_actions[i])
            qvsig_restore_handler_(base, i);
    {
        qv::LockGuard guard(qvsig_base_lock);
        give_up_ownership_nolock(base);
    }
    qvutil_close_and_forget_(&sig->signal_pipe[0]);
    qvutil_close_and_forget_(&sig->signal_pipe[1]);
    // Nothing is registered any more; after fork the maps add it all again.
    sig->signals_added = 0;
    sig->saved_actions_max = 0;
    event_mm_free_(sig->saved_actions);
    sig->saved_actions = nullptr;
}

void qvsig_set_base_(event_base *base)
{
    qv::LockGuard guard(qvsig_base_lock);
    take_ownership_nolock(base);
}

// ---- The owner globals' lock ------------------------------------------------------

int qvsig_global_setup_locks_(int enable_locks)
{
    qvsig_base_lock = qvthread_setup_global_lock_(qvsig_base_lock, 0, enable_locks);
    if (!qvsig_base_lock) {
        event_warn("Couldn't allocate %s", "qvsig_base_lock");
        return -1;
    }
    return 0;
}

static void qvsig_free_globals_locks()
{
    qvthread_free_lock_(qvsig_base_lock, 0);
    qvsig_base_lock = nullptr;
}

void qvsig_free_globals_()
{
    qvsig_free_globals_locks();
}

// ---- Handlers ----------------------------------------------------------------

int qvsig_set_handler_(event_base *base, int qvsignal, void (*handler)(int))
{
    qvsig_info *sig = &base->sig;
    if (qvsignal >= sig->saved_actions_max) {
        const int new_max = qvsignal + 1;
        auto **p = static_cast<struct sigaction **>(event_mm_realloc_(
            sig->saved_actions, static_cast<size_t>(new_max) * sizeof(*sig->saved_actions)));
        if (!p) {
            event_warn("realloc");
            return -1;
        }
        memset(p + sig->saved_actions_max, 0,
               static_cast<size_t>(new_max - sig->saved_actions_max) * sizeof(*p));
        sig->saved_actions = p;
        sig->saved_actions_max = new_max;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    sa.sa_flags = SA_RESTART;
    sigfillset(&sa.sa_mask);

    // Saving over an action already saved would record our own handler as
    // the program's, and the program's would never come back.
    if (sig->saved_actions[qvsignal]) {
        if (sigaction(qvsignal, &sa, nullptr) == -1) {
            event_warn("sigaction");
            return -1;
        }
        return 0;
    }
    auto *saved = mm_calloc_record<struct sigaction>();
    if (!saved) {
        event_warn("malloc");
        return -1;
    }
    if (sigaction(qvsignal, &sa, saved) == -1) {
        event_warn("sigaction");
        event_mm_free_(saved);
        return -1;
    }
    sig->saved_actions[qvsignal] = saved;
    return 0;
}

int qvsig_restore_handler_(event_base *base, int qvsignal)
{
    qvsig_info *sig = &base->sig;
    if (qvsignal >= sig->saved_actions_max)
        return 0;
    struct sigaction *saved = sig->saved_actions[qvsignal];
    sig->saved_actions[qvsignal] = nullptr;
    int r = 0;
    if (sigaction(qvsignal, saved, nullptr) == -1) {
        event_warn("sigaction");
        r = -1;
    }
    event_mm_free_(saved);
    return r;
}

const event_backend_ops qvsigops = {
    "signal", nullptr, qvsig_add, qvsig_del, nullptr, nullptr, 0, 0, 0,
};
