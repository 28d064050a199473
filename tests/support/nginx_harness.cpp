#include "nginx_harness.h"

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
#include <vector>

extern char **environ;

namespace qvtest {
namespace {

constexpr const char *kNginx = "/usr/sbin/nginx";
// A port picked here may be taken by someone else before nginx binds it;
// a fresh one is tried then.
constexpr int kStartAttempts = 5;
// Polls of 20 ms: a few seconds for nginx to accept, or to stop.
constexpr int kAcceptPolls = 250;
constexpr int kStopPolls = 250;

void sleep_ms(long ms)
{
    timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

sockaddr_in loopback4(uint16_t port)
{
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

sockaddr_in6 loopback6(uint16_t port)
{
    sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    sin6.sin6_addr = in6addr_loopback;
    return sin6;
}

// A port the kernel just handed out on 127.0.0.1 (and free on ::1 too
// when both are wanted), released again for nginx to bind; 0 on failure.
uint16_t pick_free_port(bool ipv6)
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
    if (port && ipv6) {
        int fd6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 sin6 = loopback6(port);
        if (fd6 < 0 || bind(fd6, reinterpret_cast<sockaddr *>(&sin6), sizeof(sin6)) != 0)
            port = 0;
        if (fd6 >= 0)
            close(fd6);
    }
    close(fd);
    return port;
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

std::string quoted(const std::string &path) { return "\"" + path + "\""; }

std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

NginxServer::NginxServer(const NginxOptions &options) : https_(!options.cert_file.empty() && !options.key_file.empty())
{
    char tmpl[] = "/tmp/corvane-nginx-XXXXXX";
    if (!mkdtemp(tmpl)) {
        error_ = "cannot make a temporary directory";
        return;
    }
    dir_ = tmpl;
    root_ = options.root.empty() ? dir_ + "/html" : options.root;
    std::error_code ec;
    std::filesystem::create_directories(root_, ec);
    if (access(kNginx, X_OK) != 0) {
        error_ = std::string(kNginx) + " is not installed";
        return;
    }
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        port_ = pick_free_port(options.ipv6);
        if (!port_) {
            error_ = "no free loopback port";
            return;
        }
        if (!write_config(options)) {
            error_ = "cannot write " + dir_ + "/nginx.conf";
            return;
        }
        if (start_once() && wait_until_accepting()) {
            error_.clear();
            return;
        }
        stop();
        if (error_.find("Address already in use") == std::string::npos)
            return;
    }
}

NginxServer::~NginxServer()
{
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool NginxServer::write_config(const NginxOptions &options) const
{
    const std::string listen_suffix = std::to_string(port_) + (https_ ? " ssl" : "") + ";\n";
    std::ofstream conf(dir_ + "/nginx.conf", std::ios::trunc);
    conf << "pid " << quoted(dir_ + "/nginx.pid") << ";\n"
         << "error_log " << quoted(dir_ + "/error.log") << " notice;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  access_log off;\n"
         << "  client_body_temp_path " << quoted(dir_ + "/client_body") << ";\n"
         << "  proxy_temp_path " << quoted(dir_ + "/proxy") << ";\n"
         << "  fastcgi_temp_path " << quoted(dir_ + "/fastcgi") << ";\n"
         << "  uwsgi_temp_path " << quoted(dir_ + "/uwsgi") << ";\n"
         << "  scgi_temp_path " << quoted(dir_ + "/scgi") << ";\n"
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
    conf.close();
    return static_cast<bool>(conf);
}

// The configuration names no daemon or master settings: the command line
// gives them, and nginx refuses a directive given in both places.
bool NginxServer::start_once()
{
    const std::string prefix = dir_ + "/";
    const std::string conf = dir_ + "/nginx.conf";
    const std::string early_log = dir_ + "/error.log";
    std::vector<const char *> argv = {kNginx, "-p", prefix.c_str(), "-e", early_log.c_str(), "-c", conf.c_str(),
                                      "-g", "daemon off; master_process off;", nullptr};
    int out = open((dir_ + "/nginx.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&fa, in, 0);
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&fa, out, 1);
        posix_spawn_file_actions_adddup2(&fa, out, 2);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kNginx, &fa, nullptr, const_cast<char *const *>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    if (rc != 0) {
        error_ = "cannot start nginx";
        return false;
    }
    pid_ = pid;
    return true;
}

bool NginxServer::wait_until_accepting()
{
    for (int i = 0; i < kAcceptPolls; ++i) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "nginx exited at start: " + file_text(dir_ + "/error.log") + file_text(dir_ + "/nginx.out");
            return false;
        }
        if (accepts_on(port_))
            return true;
        sleep_ms(20);
    }
    error_ = "nginx did not accept on port " + std::to_string(port_) + ": " + file_text(dir_ + "/error.log");
    return false;
}

void NginxServer::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status;
    bool reaped = false;
    for (int i = 0; i < kStopPolls && !reaped; ++i) {
        reaped = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!reaped)
            sleep_ms(20);
    }
    if (!reaped) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

std::string NginxServer::url(const std::string &path, const std::string &host) const
{
    return std::string(https_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

bool NginxServer::put_file(const std::string &relative_path, const std::string &contents) const
{
    const std::filesystem::path path = std::filesystem::path(root_) / relative_path;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << contents;
    file.close();
    return static_cast<bool>(file);
}

std::string NginxServer::error_log() const { return file_text(dir_ + "/error.log"); }

}  // namespace qvtest
