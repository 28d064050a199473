/*
 * Spawns the openssl program with its standard streams redirected and drives a byte exchange
 * between it and a TLS stream. The fixture's SetUp makes the base, the scratch folder and the PEM
 * files. A test then starts a tool, sets side up with a stream and calls expect_exchange. Bytes
 * sent to the tool are checked through its output file, and the reply travels back through its
 * standard input.
 */
#include "openssl_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char **environ;

namespace tlstest {
namespace {

std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

OpensslTool::OpensslTool(const std::vector<std::string> &args, const std::string &out_path)
{
    int in[2];
    // Close-on-exec keeps the write end out of the child; the dup2 copies on 0, 1 and 2 stay open
    // across the exec.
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
    // Once the parent's read end is closed, writing to a tool that has quit fails instead of
    // filling the pipe.
    close(in[0]);
    close(out);
    close(err);
    stdin_ = in[1];
}

OpensslTool::~OpensslTool()
{
    // The guard matters: kill with pid -1 would signal every process the user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0)
        close(stdin_);
}

bool OpensslTool::running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

bool OpensslTool::feed(const std::string &text) const
{
    // A short write counts as failure too.
    return write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ToolInterop::SetUp()
{
    base = event_base_new();
    ASSERT_TRUE(base);
    char tmpl[] = "/tmp/corvane-tls-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    write_pem_files(dir + "/cert.pem", dir + "/key.pem");
}

void ToolInterop::TearDown()
{
    side.free_stream();
    event_base_free(base);
    for (const char *f : {"/cert.pem", "/key.pem", "/out"})
        unlink((dir + f).c_str());
    rmdir(dir.c_str());
}

void ToolInterop::expect_exchange(const OpensslTool &tool, const std::string &reply)
{
    const std::string sent = qvtest::pattern(100000, 2);
    bufferevent_write(side.bev, sent.data(), sent.size());
    // Polls the size first and compares the content once, after all 100000 bytes are there.
    ASSERT_TRUE(qvtest::run_until(base, [&] { return file_text(dir + "/out").size() >= sent.size(); }, 20));
    EXPECT_TRUE(file_text(dir + "/out") == sent);
    ASSERT_TRUE(tool.feed(reply));
    EXPECT_TRUE(qvtest::run_until(base, [&] { return side.got.size() >= reply.size(); }, 20));
    EXPECT_EQ(reply, side.got);
    EXPECT_EQ(1, side.connected);
    EXPECT_TRUE(side.events.empty());
}

}  // namespace tlstest
