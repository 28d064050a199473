#include "knot_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

extern char **environ;

namespace qvtest {

namespace {

// The ip6.arpa zone of 2001:db8::/32 and the owner of 2001:db8::1 in it.
constexpr const char *kIp6Zone = "8.b.d.0.1.0.0.2.ip6.arpa";
constexpr const char *kIp6Owner = "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0";
constexpr const char *kIp4Zone = "2.0.192.in-addr.arpa";

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

// A port the kernel just handed out for UDP; knotd binds UDP and TCP to
// it a moment later, and start() retries when that races.
uint16_t free_port()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = loopback(0);
    socklen_t len = sizeof(sin);
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) == 0)
        port = ntohs(sin.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

bool write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path);
    out << content;
    return static_cast<bool>(out);
}

std::string soa(const char *origin)
{
    std::ostringstream z;
    z << "$ORIGIN " << origin << ".\n$TTL 300\n"
      << "@ SOA ns.corvane.test. admin.corvane.test. 1 3600 600 86400 300\n"
      << "@ NS ns.corvane.test.\n";
    return z.str();
}

std::string forward_zone(int hosts)
{
    std::ostringstream z;
    z << soa(KnotServer::kZone) << "ns A 192.0.2.53\n"
      << "www A 192.0.2.1\nwww AAAA 2001:db8::1\n"
      << "v4only A 192.0.2.2\n"
      << "alias CNAME www\n";
    for (int i = 101; i <= 140; i++)
        z << "big A 192.0.2." << i << "\n";
    for (int n = 0; n < hosts; n++)
        z << "h" << n << " A 10." << (n >> 16 & 255) << "." << (n >> 8 & 255) << "." << (n & 255)
          << "\n";
    return z.str();
}

// A query for www.corvane.test A, id 1.
std::vector<uint8_t> readiness_query()
{
    std::vector<uint8_t> q = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const char *label : {"www", "corvane", "test"}) {
        q.push_back(static_cast<uint8_t>(strlen(label)));
        q.insert(q.end(), label, label + strlen(label));
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

}  // namespace

std::string knot_name(const char *label)
{
    return std::string(label) + "." + KnotServer::kZone;
}

KnotServer::KnotServer(int hosts)
{
    char tmpl[] = "/tmp/corvane-knot-XXXXXX";
    if (!mkdtemp(tmpl)) {
        error_ = "no temporary directory";
        return;
    }
    dir_ = tmpl;
    if (!write_files(hosts)) {
        error_ = "cannot write the zone files in " + dir_;
        return;
    }
    // A port taken between the probe and knotd's bind fails the start; a
    // few attempts make that race harmless.
    for (int attempt = 0; attempt < 3 && !ready_; attempt++)
        ready_ = start_once();
}

KnotServer::~KnotServer()
{
    stop();
    if (!dir_.empty()) {
        const std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "knot harness: could not remove %s\n", dir_.c_str());
    }
}

std::string KnotServer::address_text() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

bool KnotServer::write_files(int hosts)
{
    std::ostringstream rev4, rev6;
    rev4 << soa(kIp4Zone) << "1 PTR www.corvane.test.\n";
    rev6 << soa(kIp6Zone) << kIp6Owner << " PTR www.corvane.test.\n";
    return write_file(dir_ + "/forward.zone", forward_zone(hosts)) &&
           write_file(dir_ + "/rev4.zone", rev4.str()) && write_file(dir_ + "/rev6.zone", rev6.str()) &&
           mkdir((dir_ + "/run").c_str(), 0700) == 0 && mkdir((dir_ + "/db").c_str(), 0700) == 0;
}

bool KnotServer::start_once()
{
    port_ = free_port();
    std::ostringstream conf;
    conf << "server:\n"
         << "    rundir: \"" << dir_ << "/run\"\n"
         << "    listen: 127.0.0.1@" << port_ << "\n"
         << "    udp-workers: 1\n    tcp-workers: 1\n    background-workers: 1\n"
         << "log:\n  - target: stderr\n    any: error\n"
         << "database:\n    storage: \"" << dir_ << "/db\"\n"
         << "zone:\n";
    for (const auto &[domain, file] : {std::pair<const char *, const char *>{kZone, "forward.zone"},
                                       {kIp4Zone, "rev4.zone"},
                                       {kIp6Zone, "rev6.zone"}})
        conf << "  - domain: " << domain << "\n    storage: \"" << dir_ << "\"\n    file: \""
             << file << "\"\n";
    const std::string conf_path = dir_ + "/knot.conf";
    const std::string log_path = dir_ + "/knotd.log";
    if (!write_file(conf_path, conf.str())) {
        error_ = "cannot write " + conf_path;
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char *> argv = {const_cast<char *>("knotd"), const_cast<char *>("-c"),
                                const_cast<char *>(conf_path.c_str()), nullptr};
    const int err = posix_spawnp(&pid_, "knotd", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        pid_ = -1;
        error_ = std::string("cannot start knotd: ") + strerror(err);
        return false;
    }
    if (answers_within(5000))
        return true;
    stop();
    std::ifstream log(log_path);
    std::ostringstream text;
    text << log.rdbuf();
    error_ = "knotd on port " + std::to_string(port_) + " did not answer: " + text.str();
    return false;
}

bool KnotServer::answers_within(int ms)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(port_);
    const std::vector<uint8_t> query = readiness_query();
    bool answered = false;
    for (int waited = 0; waited < ms && !answered; waited += 50) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;  // knotd gave up, typically on a taken port
            break;
        }
        sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
        pollfd p = {fd, POLLIN, 0};
        uint8_t reply[512];
        answered = poll(&p, 1, 50) == 1 && recv(fd, reply, sizeof(reply), 0) > 12;
    }
    close(fd);
    return answered;
}

bool KnotServer::stop()
{
    if (pid_ <= 0)
        return true;
    kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 200; i++) {
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || r < 0) {
            pid_ = -1;
            return true;
        }
        usleep(10000);
    }
    kill(pid_, SIGKILL);
    const bool reaped = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return reaped;
}

}  // namespace qvtest
