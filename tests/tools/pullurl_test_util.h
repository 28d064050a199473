// Running the built pullurl as a child process with a time bound, and a
// scripted HTTP peer on a loopback port for the cases nginx cannot play
// (a server that hangs, resets or is not there yet).
#ifndef CORVANE_TESTS_TOOLS_PULLURL_TEST_UTIL_H_
#define CORVANE_TESTS_TOOLS_PULLURL_TEST_UTIL_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace tooltest {

using qvtest::RunResult;
using qvtest::TempDir;

// The built pullurl with args, in the working directory cwd (empty: ours).
class PullurlProcess : public qvtest::ChildProcess {
public:
    explicit PullurlProcess(const std::vector<std::string> &args, const std::string &cwd = "")
        : ChildProcess(PULLURL_PROGRAM, args, cwd)
    {
    }
};

// Runs pullurl to its end (killed after timeout_s seconds).
RunResult run_pullurl(const std::vector<std::string> &args, const std::string &cwd = "", int timeout_s = 30);

// One-connection-at-a-time HTTP peer on 127.0.0.1, run by a thread of the
// test. It reads each request (headers, then a Content-Length body) and
// acts as told.
class ScriptedServer {
public:
    enum class Act {
        Reply,       // sends the reply text, then closes
        Close,       // closes without a word
        ResetEarly,  // resets the connection after the first bytes
        Hang,        // says nothing until stop()
    };
    // listen_now false: the port is bound but refuses connections until
    // start_listening(). port 0: one the kernel picks; ok() is false when
    // the port cannot be had.
    explicit ScriptedServer(Act act, std::string reply = "", bool listen_now = true, uint16_t port = 0);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    std::string url(const std::string &path = "/") const;
    void start_listening();
    // Ends the connection in progress (a hanging one too) and serves no
    // more; the destructor does it too.
    void stop();
    // Every request received so far, in order, each as its raw bytes.
    std::vector<std::string> requests() const;

private:
    void serve();
    void serve_one(int conn);

    Act act_;
    std::string reply_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// "HTTP/1.1 200 OK" (or the status given) with the body and its length.
std::string http_reply(const std::string &body, const std::string &status = "200 OK");

}  // namespace tooltest

#endif
