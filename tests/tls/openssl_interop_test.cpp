// Our TLS streams against OpenSSL's own s_server and s_client on
// 127.0.0.1, each started and stopped by the test by its pid; the bytes
// must arrive exactly as sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "openssl_test_util.h"

extern char **environ;

namespace {

using qvtest::run_until;
using tlstest::Side;

std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One `openssl` process with its standard input on a pipe the test holds
// open and its standard output in a file.
class OpensslTool {
public:
    OpensslTool(const std::vector<std::string> &args, const std::string &out_path)
    {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = open("/dev/null", O_WRONLY | O_CLOEXEC);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out, 1);
        posix_spawn_file_actions_adddup2(&fa, err, 2);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>("openssl"));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out);
        close(err);
        stdin_ = in[1];
    }
    ~OpensslTool()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0)
            close(stdin_);
    }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Sends text to the peer through the tool's standard input.
    bool feed(const std::string &text) const
    {
        return write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

class OpenSSLInterop : public testing::Test {
protected:
    void SetUp() override
    {
        base = event_base_new();
        ASSERT_TRUE(base);
        char tmpl[] = "/tmp/corvane-tls-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        tlstest::write_pem_files(dir + "/cert.pem", dir + "/key.pem");
    }
    void TearDown() override
    {
        side.free_stream();
        event_base_free(base);
        for (const char *f : {"/cert.pem", "/key.pem", "/out"})
            unlink((dir + f).c_str());
        rmdir(dir.c_str());
    }
    // Sends a large pattern from our stream to the tool, which writes what
    // it receives to its output file, then a line from the tool to us.
    void expect_exchange(const OpensslTool &tool, const std::string &reply)
    {
        const std::string sent = qvtest::pattern(100000, 2);
        bufferevent_write(side.bev, sent.data(), sent.size());
        ASSERT_TRUE(run_until(base, [&] { return file_text(dir + "/out").size() >= sent.size(); }, 20));
        EXPECT_TRUE(file_text(dir + "/out") == sent);
        ASSERT_TRUE(tool.feed(reply));
        EXPECT_TRUE(run_until(base, [&] { return side.got.size() >= reply.size(); }, 20));
        EXPECT_EQ(reply, side.got);
        EXPECT_EQ(1, side.connected);
        EXPECT_TRUE(side.events.empty());
    }

    tlstest::IgnoreSigpipe no_sigpipe;
    event_base *base = nullptr;
    std::string dir;
    Side side;
};

TEST_F(OpenSSLInterop, client_stream_and_s_server_exchange_bytes_unchanged)
{
    // A port just released; s_server binds it again at once.
    const sockaddr_in addr = qvtest::closed_tcp_port();
    const std::string port = std::to_string(ntohs(addr.sin_port));
    OpensslTool server({"s_server", "-quiet", "-naccept", "1", "-accept", "127.0.0.1:" + port,
                        "-cert", dir + "/cert.pem", "-key", dir + "/key.pem"},
                       dir + "/out");
    ASSERT_TRUE(server.running());
    auto cctx = tlstest::client_ctx();
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; ++i) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Until s_server listens.
        if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            fd = -1;
            usleep(50000);
        }
    }
    ASSERT_GE(fd, 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    side.attach(tlstest::tls_stream(base, tlstest::Kind::Socket, fd, SSL_new(cctx.get()),
                                    BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE));
    ASSERT_TRUE(side.bev);
    expect_exchange(server, "from s_server\n");
}

TEST_F(OpenSSLInterop, server_stream_and_s_client_exchange_bytes_unchanged)
{
    qvtest::TcpListener listener;
    const std::string port = std::to_string(ntohs(listener.addr.sin_port));
    OpensslTool client({"s_client", "-quiet", "-connect", "127.0.0.1:" + port}, dir + "/out");
    ASSERT_TRUE(client.running());
    int fd = listener.accept_one();
    ASSERT_GE(fd, 0);
    auto sctx = tlstest::server_ctx();
    side.attach(tlstest::tls_stream(base, tlstest::Kind::Filter, fd, SSL_new(sctx.get()),
                                    BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE));
    ASSERT_TRUE(side.bev);
    expect_exchange(client, "from s_client\n");
}

}  // namespace
