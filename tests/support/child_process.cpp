/*
 * Spawns programs with their output captured in files of a private temporary directory, then polls
 * them with non-blocking waitpid. The first successful poll reaps the child and latches its
 * status, and wait, stop and the destructor all go through that poll before they signal the pid.
 * The port helpers pair with it: take a free port, start a peer on it, then poll until it accepts.
 */
#include "child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

extern char **environ;

namespace qvtest {
namespace {

constexpr long kPollMs = 10;

sockaddr_in loopback4(uint16_t port)
{
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

bool binds_on_ipv6_loopback(uint16_t port)
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    sin6.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&sin6), sizeof(sin6)) == 0;
    close(fd);
    return ok;
}

bool accepts_on(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in sin = loopback4(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0;
    close(fd);
    return ok;
}

}  // namespace

TempDir::TempDir()
{
    // mkdtemp replaces the X characters in place, so this must be a writable array. On failure
    // path_ stays empty and the destructor removes nothing.
    char tmpl[] = "/tmp/corvane-test-XXXXXX";
    if (mkdtemp(tmpl))
        path_ = tmpl;
}

TempDir::~TempDir()
{
    if (!path_.empty()) {
        // The error_code overload reports failure without throwing, which matters inside a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

std::string TempDir::write(const std::string &name, const std::string &contents) const
{
    const std::string path = path_ + "/" + name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << contents;
    return path;
}

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &args, const std::string &cwd)
{
    // These pointers borrow from program and args, which outlive the spawn call below.
    std::vector<const char *> argv = {program.c_str()};
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    // Close-on-exec keeps these descriptors out of the new program, while the dup2 copies on 0, 1
    // and 2 stay open there.
    int out = open((dir_.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open((dir_.path() + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0) {
        for (int fd : {out, err, in})
            if (fd >= 0)
                close(fd);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // An ignored signal stays ignored across exec, so SIGPIPE has to be reset explicitly.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // A failed spawn may leave pid_ unspecified, and -1 is what makes started() and running()
    // return false.
    if (posix_spawnp(&pid_, program.c_str(), &fa, &attr, const_cast<char *const *>(argv.data()), environ) != 0)
        pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    close(in);
    close(out);
    close(err);
}

ChildProcess::~ChildProcess()
{
    if (running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
}

bool ChildProcess::running()
{
    // Once reaped, the pid may belong to another process, so it is never polled again.
    if (pid_ <= 0 || reaped_)
        return false;
    reaped_ = waitpid(pid_, &status_, WNOHANG) == pid_;
    return !reaped_;
}

RunResult ChildProcess::wait(int timeout_s)
{
    bool timed_out = false;
    // Time is counted in sleeps of kPollMs, so 30 seconds is 3000 polls. A limit of 0 kills a
    // child that is still running at the first check.
    for (long waited = 0; running(); waited += kPollMs) {
        if (waited >= timeout_s * 1000L) {
            kill(pid_, SIGKILL);
            reaped_ = waitpid(pid_, &status_, 0) == pid_;
            timed_out = true;
            break;
        }
        sleep_ms(kPollMs);
    }
    RunResult r = result();
    r.timed_out = timed_out;
    return r;
}

// A child that ignores SIGTERM is killed by wait, and one that has already ended just yields its
// stored result.
RunResult ChildProcess::stop(int timeout_s)
{
    if (running())
        kill(pid_, SIGTERM);
    return wait(timeout_s);
}

std::string ChildProcess::out() const { return file_text(dir_.path() + "/out"); }
std::string ChildProcess::err() const { return file_text(dir_.path() + "/err"); }

// Exit code 3 gives exited, status 3, signal 0, while death by SIGTERM gives not exited, status -1
// and that signal's number. A child that never started keeps the defaults.
RunResult ChildProcess::result()
{
    RunResult r;
    if (reaped_) {
        r.exited = WIFEXITED(status_);
        r.status = r.exited ? WEXITSTATUS(status_) : -1;
        r.signal = WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
    }
    r.out = out();
    r.err = err();
    return r;
}

std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void sleep_ms(long ms)
{
    // For example, 1500 ms becomes 1 s and 500000000 ns.
    timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

uint16_t free_loopback_port(bool also_ipv6)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in sin = loopback4(0);
    socklen_t len = sizeof(sin);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) == 0)
        port = ntohs(sin.sin_port);
    // Checked while the IPv4 socket still holds the port, so both families are tested for the same
    // number.
    if (port && also_ipv6 && !binds_on_ipv6_loopback(port))
        port = 0;
    close(fd);
    return port;
}

bool wait_until_accepting(uint16_t port, int timeout_s, ChildProcess *child)
{
    for (long waited = 0; waited < timeout_s * 1000L; waited += 2 * kPollMs) {
        // Checking the child first avoids waiting out the limit for a peer that has died.
        if (child && !child->running())
            return false;
        if (accepts_on(port))
            return true;
        sleep_ms(2 * kPollMs);
    }
    return false;
}

}  // namespace qvtest
