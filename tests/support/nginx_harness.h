// One nginx (Debian's /usr/sbin/nginx) on a loopback port, as a real HTTP
// or HTTPS peer for client tests. Everything it writes (configuration,
// pid, error log, temporary files) stays inside a directory of its own;
// it runs as one process in the foreground and is stopped by its pid.
#ifndef CORVANE_TESTS_NGINX_HARNESS_H_
#define CORVANE_TESTS_NGINX_HARNESS_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "child_process.h"

namespace qvtest {

struct NginxOptions {
    // The directory served at "/"; empty: an empty "html" folder inside
    // the server's own directory (see NginxServer::put_file).
    std::string root;
    // Both set: the server speaks HTTPS with this PEM certificate (the
    // file may hold the chain after the leaf) and key.
    std::string cert_file;
    std::string key_file;
    // Also listen on [::1] at the same port.
    bool ipv6 = false;
    // Written inside the server block, after the defaults: `location`
    // blocks, `return`, `keepalive_timeout` and the like.
    std::string server_extra;
};

class NginxServer {
public:
    // Starts nginx and waits, at most a few seconds, until it accepts on
    // 127.0.0.1; when that fails, running() is false and error() says why.
    explicit NginxServer(const NginxOptions &options = {});
    // Stops the process (SIGTERM, then SIGKILL after a bounded wait) and
    // removes its directory; the caller's root is left alone.
    ~NginxServer();
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    bool running() const { return process_ != nullptr; }
    const std::string &error() const { return error_; }
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    uint16_t port() const { return port_; }
    bool https() const { return https_; }
    // "http://HOST:PORT/PATH" or "https://...": the host as a client
    // names it (it still reaches 127.0.0.1, or ::1 with ipv6).
    std::string url(const std::string &path = "/", const std::string &host = "127.0.0.1") const;
    // The served directory and the server's own directory.
    const std::string &root() const { return root_; }
    const std::string &dir() const { return dir_.path(); }
    // Writes a file under the served directory (creating its folders);
    // false when it cannot.
    bool put_file(const std::string &relative_path, const std::string &contents) const;
    // What nginx has logged so far, for failure messages.
    std::string error_log() const;

private:
    bool write_config(const NginxOptions &options) const;
    bool start_once();

    TempDir dir_;
    std::string root_;
    std::string error_;
    uint16_t port_ = 0;
    bool https_ = false;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace qvtest

#endif
