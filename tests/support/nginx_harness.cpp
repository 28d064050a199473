/*
 * Runs a private nginx for a test: the constructor prepares the served directory, then picks a
 * port, writes a configuration for it and launches the process, repeating those three steps when
 * the port turns out to be taken. Success is recorded by storing the process; a failed start
 * leaves it null with the reason in error_. The text gathered from a failed launch also decides
 * whether to retry, so it is part of the control flow and not just a diagnostic.
 */
#include "nginx_harness.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace qvtest {
namespace {

constexpr const char *kNginx = "/usr/sbin/nginx";
// A port picked here may be taken by someone else before nginx binds it;
// a fresh one is tried then.
constexpr int kStartAttempts = 5;
constexpr int kAcceptSeconds = 10;
constexpr int kStopSeconds = 5;

std::string quoted(const std::string &path) { return "\"" + path + "\""; }

}  // namespace

NginxServer::NginxServer(const NginxOptions &options) : https_(!options.cert_file.empty() && !options.key_file.empty())
{
    if (dir_.path().empty()) {
        error_ = "cannot make a temporary directory";
        return;
    }
    root_ = options.root.empty() ? dir_.path() + "/html" : options.root;
    std::error_code ec;
    std::filesystem::create_directories(root_, ec);
    if (access(kNginx, X_OK) != 0) {
        error_ = std::string(kNginx) + " is not installed";
        return;
    }
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        port_ = free_loopback_port(options.ipv6);
        if (!port_) {
            error_ = "no free loopback port";
            return;
        }
        // Written anew on each attempt, because the port is part of the file.
        if (!write_config(options)) {
            error_ = "cannot write " + dir_.path() + "/nginx.conf";
            return;
        }
        if (start_once()) {
            error_.clear();
            return;
        }
        // Only a lost race for the port is worth another attempt; for other failures the text from
        // start_once stays in error_.
        if (error_.find("Address already in use") == std::string::npos)
            return;
    }
}

NginxServer::~NginxServer()
{
    if (process_)
        process_->stop(kStopSeconds);
}

bool NginxServer::write_config(const NginxOptions &options) const
{
    const std::string &dir = dir_.path();
    // Shared by both listen lines: port 8443 gives "8443 ssl;" with HTTPS and "8443;" without.
    const std::string listen_suffix = std::to_string(port_) + (https_ ? " ssl" : "") + ";\n";
    std::ofstream conf(dir + "/nginx.conf", std::ios::trunc);
    conf << "pid " << quoted(dir + "/nginx.pid") << ";\n"
         << "error_log " << quoted(dir + "/error.log") << " notice;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  access_log off;\n"
         << "  client_body_temp_path " << quoted(dir + "/client_body") << ";\n"
         << "  proxy_temp_path " << quoted(dir + "/proxy") << ";\n"
         << "  fastcgi_temp_path " << quoted(dir + "/fastcgi") << ";\n"
         << "  uwsgi_temp_path " << quoted(dir + "/uwsgi") << ";\n"
         << "  scgi_temp_path " << quoted(dir + "/scgi") << ";\n"
         << "  types { text/html html; text/plain txt; application/json json; }\n"
         << "  default_type application/octet-stream;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << listen_suffix;
    if (options.ipv6)
        conf << "    listen [::1]:" << listen_suffix;
    conf << "    server_name localhost;\n"
         << "    root " << quoted(root_) << ";\n";
    if (https_)
        conf << "    ssl_certificate " << quoted(options.cert_file) << ";\n"
             << "    ssl_certificate_key " << quoted(options.key_file) << ";\n";
    conf << options.server_extra << "\n"
         << "  }\n"
         << "}\n";
    // Closed before the check, so that a failed flush of buffered text also makes the result
    // false.
    conf.close();
    return static_cast<bool>(conf);
}

// The configuration names no daemon or master settings: the command line
// gives them, and nginx refuses a directive given in both places.
bool NginxServer::start_once()
{
    const std::string &dir = dir_.path();
    // The -e option names the log for messages nginx emits before it has read the configuration,
    // so these too land where error_log() reads them.
    auto process = std::make_unique<ChildProcess>(
        kNginx, std::vector<std::string>{"-p", dir + "/", "-e", dir + "/error.log", "-c", dir + "/nginx.conf", "-g",
                                         "daemon off; master_process off;"});
    if (!process->started()) {
        error_ = "cannot start nginx";
        return false;
    }
    if (wait_until_accepting(port_, kAcceptSeconds, process.get())) {
        // Stored only once the port accepts, so running() is not true for a server still starting.
        process_ = std::move(process);
        return true;
    }
    // Asked before stop(), after which the process would be gone in either case and the two
    // messages could not be told apart.
    const bool exited = !process->running();
    process->stop(kStopSeconds);
    // When the port was taken, the log text added here carries the bind failure that the
    // constructor searches for.
    error_ = (exited ? "nginx exited at start: " : "nginx did not accept on port " + std::to_string(port_) + ": ") +
             error_log() + process->err();
    return false;
}

std::string NginxServer::url(const std::string &path, const std::string &host) const
{
    return std::string(https_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

bool NginxServer::put_file(const std::string &relative_path, const std::string &contents) const
{
    // An absolute path would replace root_ here instead of being appended to it, so the argument
    // must not start with a slash.
    const std::filesystem::path path = std::filesystem::path(root_) / relative_path;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << contents;
    file.close();
    return static_cast<bool>(file);
}

std::string NginxServer::error_log() const { return file_text(dir_.path() + "/error.log"); }

}  // namespace qvtest
