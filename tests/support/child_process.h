// Real peers and programs under test as child processes: started with
// their output in files, waited for with a time bound, stopped by pid.
#ifndef CORVANE_TESTS_CHILD_PROCESS_H_
#define CORVANE_TESTS_CHILD_PROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    // Empty when none could be made.
    const std::string &path() const { return path_; }
    // Writes DIR/name and returns its path.
    std::string write(const std::string &name, const std::string &contents) const;

private:
    std::string path_;
};

struct RunResult {
    bool exited = false;     // ended by exit, with status
    int status = -1;
    int signal = 0;          // the signal that ended it, if one did
    bool timed_out = false;  // killed after the time bound
    std::string out;         // its standard output
    std::string err;         // its standard error
};

class ChildProcess {
public:
    // Runs program (looked up in PATH when it holds no '/') with args in
    // the working directory cwd (empty: ours), with standard input from
    // /dev/null and SIGPIPE at its default action whatever ours is.
    ChildProcess(const std::string &program, const std::vector<std::string> &args, const std::string &cwd = "");
    // Kills it if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // False once it has ended (it is reaped then).
    bool running();
    // Waits at most timeout_s seconds, then kills it.
    RunResult wait(int timeout_s = 30);
    // SIGTERM, then wait(timeout_s).
    RunResult stop(int timeout_s = 5);
    // What it has written so far.
    std::string out() const;
    std::string err() const;

private:
    RunResult result();

    TempDir dir_;  // holds its output files
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

std::string file_text(const std::string &path);
void sleep_ms(long ms);

// A port the kernel just gave out on 127.0.0.1 (and free on ::1 as well
// when asked), released again for a peer that binds its own; 0 on failure.
uint16_t free_loopback_port(bool also_ipv6 = false);

// Polls, at most timeout_s seconds, until a TCP connect to 127.0.0.1:port
// succeeds; gives up early once child (when given) has ended.
bool wait_until_accepting(uint16_t port, int timeout_s = 10, ChildProcess *child = nullptr);

}  // namespace qvtest

#endif
