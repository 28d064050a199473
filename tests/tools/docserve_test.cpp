// docserve run as a program and driven by curl: its usage exits, the
// documents, listings and refusals of its path table, the request dump,
// local sockets, and SIGINT.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

using qvtest::RunResult;

// Two helpers drive the program. run_docserve waits for a process that ends by itself, while curl
// makes one request in a child process and returns what came back. The fixture puts the document
// root one level below a temporary directory, so that links can lead out of the root, then starts
// a server and waits until it accepts connections. Its tests send requests through url and curl;
// the one that checks the dump first stops the server with a signal, then reads the collected
// output. The local socket test starts its own servers one after another on the same path.
RunResult run_docserve(const std::vector<std::string> &args)
{
    qvtest::ChildProcess child(DOCSERVE_PROGRAM, args);
    return child.wait(10);
}

struct CurlReply {
    int code = 0;              // HTTP status, 0 when none came
    std::string content_type;  // as curl reports it
    std::string body;
};

// Runs curl against url with extra arguments; the body and the status
// line's code and type come back.
CurlReply curl(const std::string &url, std::vector<std::string> extra = {})
{
    // A fresh directory for each call, so the body of an earlier request can't be taken for this
    // one's.
    qvtest::TempDir dir;
    std::string body_file = dir.path() + "/body";
    // The body goes to a file, which leaves only the -w text on stdout to be parsed. curl gives up
    // after 5 seconds, well before the 10 second wait for the process below.
    std::vector<std::string> args = {"-s", "--max-time", "5", "-o", body_file, "-w",
                                     "%{http_code} %{content_type}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    qvtest::ChildProcess child("curl", args);
    RunResult r = child.wait(10);
    CurlReply reply;
    // Splits at the first space only: "200 text/html" gives 200 and "text/html", and a type that
    // holds spaces itself stays whole. Without a space the whole text goes to atoi, which gives 0
    // for empty text; curl writes 000 when no response came, which is 0 as well.
    size_t space = r.out.find(' ');
    reply.code = std::atoi(r.out.substr(0, space).c_str());
    if (space != std::string::npos)
        reply.content_type = r.out.substr(space + 1);
    reply.body = qvtest::file_text(body_file);
    return reply;
}

TEST(DocserveCommandLine, UsageExits)
{
    const std::string usage = std::string("Syntax: ") + DOCSERVE_PROGRAM +
                              " [ OPTS ] <docroot>\n -p      - port\n -U      - bind to unix socket\n"
                              " -H      - address to bind (default: 0.0.0.0)\n"
                              " -u      - unlink unix socket before bind\n -I      - IOCP\n"
                              " -m      - max body size\n"
                              " -v      - verbosity, enables corvane debug logging too\n";
    // No root and two roots are both usage errors with status 1; asking for help prints the same
    // text but ends with 0.
    RunResult none = run_docserve({});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, usage);
    RunResult two = run_docserve({"/tmp", "/tmp"});
    EXPECT_EQ(two.status, 1);
    EXPECT_EQ(two.out, usage);
    RunResult help = run_docserve({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usage);
    // The -h after the unknown option shows that parsing goes on, and it makes the program end
    // instead of serving.
    RunResult unknown = run_docserve({"-z", "-h"});
    EXPECT_EQ(unknown.status, 0);
    EXPECT_NE(unknown.err.find("Unknown option ?\n"), std::string::npos) << unknown.err;
}

// A document root with a file of every kind the path table needs, and a
// server on a loopback port over it.
class DocserveServer : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests can rely on the whole
    // tree and a listening server.
    void SetUp() override
    {
        root_ = outside_.path() + "/root";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0755), 0);
        // The dot is in the directory name and not in the file name, so a type taken from the last
        // dot of the whole path would be wrong for dir.d/file.
        ASSERT_EQ(mkdir((root_ + "/dir.d").c_str(), 0755), 0);
        put("x.HTML", "<p>upper</p>");
        put("x.htm", "htm");
        put("README", "readme");
        put("dir.d/file", "in dir.d");
        put("sub/a.txt", "text in sub");
        put("a..b", "two dots");
        put("<b>&\"x'.txt", "odd name");
        outside_.write("secret", "outside the root");
        // One link leads straight to a file outside the root, the other is a directory link in the
        // middle of a path; /link-out and /dir-out/secret reach the same text.
        ASSERT_EQ(symlink((outside_.path() + "/secret").c_str(), (root_ + "/link-out").c_str()), 0);
        ASSERT_EQ(symlink(outside_.path().c_str(), (root_ + "/dir-out").c_str()), 0);
        // Opening a FIFO for reading normally blocks until a writer comes, and none comes here, so
        // the 404 has to be given without waiting on it.
        ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0644), 0);

        port_ = qvtest::free_loopback_port();
        ASSERT_NE(port_, 0);
        server_ = std::make_unique<qvtest::ChildProcess>(
            DOCSERVE_PROGRAM, std::vector<std::string>{"-H", "127.0.0.1", "-p", std::to_string(port_), root_});
        ASSERT_TRUE(qvtest::wait_until_accepting(port_, 10, server_.get())) << server_->err();
    }

    // The directory part of name must exist already, since ofstream doesn't create it. The
    // temporary stream closes at the end of the statement, so the text is on disk when put
    // returns.
    void put(const std::string &name, const std::string &text)
    {
        std::ofstream(root_ + "/" + name) << text;
    }

    // The path is appended as it is: it must start with a slash and carry its own percent escapes.
    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Members are destroyed in reverse order, so server_ goes before the directory it serves from.
    qvtest::TempDir outside_;
    std::string root_;
    uint16_t port_ = 0;
    std::unique_ptr<qvtest::ChildProcess> server_;
};

// The file a..b exists, so its 404 is a refusal of the two dots and not a missing file; /a%2e%2e/
// decodes to /a../ and is refused too. %61 decodes to the letter a and finds a.txt. With %00
// decoded, a path cut at the NUL would name the existing sub/a.txt, hence the 404 there.
TEST_F(DocserveServer, PathTable)
{
    struct Case {
        const char *path;
        int code;
        const char *type;  // checked when the answer is 200
        const char *body;  // checked when not null
    } cases[] = {
        {"/x.HTML", 200, "text/html", "<p>upper</p>"},
        {"/x.htm", 200, "text/htm", "htm"},
        {"/README", 200, "application/misc", "readme"},
        {"/dir.d/file", 200, "application/misc", "in dir.d"},
        {"/sub/a.txt", 200, "text/plain", "text in sub"},
        {"/sub/%61.txt", 200, "text/plain", "text in sub"},
        {"/a%2e%2e/", 404, nullptr, nullptr},
        {"/a..b", 404, nullptr, nullptr},
        {"/missing", 404, nullptr, nullptr},
        {"/link-out", 404, nullptr, nullptr},
        {"/dir-out/secret", 404, nullptr, nullptr},
        {"/fifo", 404, nullptr, nullptr},
        {"/sub/a.txt%00.html", 404, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        // Without --path-as-is curl resolves dot segments itself, and the server might not see the
        // path as the row spells it.
        CurlReply r = curl(url(c.path), {"--path-as-is"});
        EXPECT_EQ(r.code, c.code) << c.path;
        // The rows with 404 have a null type, which must not be compared with a std::string.
        if (c.code == 200) {
            EXPECT_EQ(r.content_type, c.type) << c.path;
        }
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.path;
        }
        // Checked for refusals as well: an error page must not carry the secret text either.
        EXPECT_EQ(r.body.find("outside the root"), std::string::npos) << c.path;
    }
    EXPECT_TRUE(server_->running());
}

TEST_F(DocserveServer, DirectoryListings)
{
    // curl isn't told to follow redirects, so 200 means the listing came directly. The base with
    // its added slash makes the link a.txt resolve to /sub/a.txt; relative to /sub it would be
    // /a.txt.
    CurlReply no_slash = curl(url("/sub"));
    EXPECT_EQ(no_slash.code, 200);
    EXPECT_EQ(no_slash.content_type, "text/html");
    EXPECT_NE(no_slash.body.find("<base href='/sub/'>"), std::string::npos) << no_slash.body;
    EXPECT_NE(no_slash.body.find("<li><a href=\"a.txt\">a.txt</a>"), std::string::npos);
    EXPECT_NE(no_slash.body.find("<title>/sub</title>"), std::string::npos);

    CurlReply slash = curl(url("/sub/"));
    EXPECT_NE(slash.body.find("<base href='/sub/'>"), std::string::npos) << slash.body;

    // A name that is markup is escaped as text and encoded as a link.
    CurlReply root = curl(url("/"));
    EXPECT_EQ(root.code, 200);
    EXPECT_EQ(root.body.find("<b>"), std::string::npos) << root.body;
    EXPECT_NE(root.body.find("href=\"%3Cb%3E%26%22x%27.txt\">&lt;b&gt;&amp;&quot;x&#039;.txt</a>"),
              std::string::npos)
        << root.body;
}

TEST_F(DocserveServer, DumpsPostsAndDumpRequestsAndEndsOnSigint)
{
    // No file named anything exists in the root, yet the POST is answered with 200 and an empty
    // body. --data-binary sends the bytes unchanged.
    CurlReply post = curl(url("/anything"), {"--data-binary", "hello body", "-H", "X-Probe: 1"});
    EXPECT_EQ(post.code, 200);
    EXPECT_EQ(post.body, "");
    CurlReply dump = curl(url("/dump?q=1"));
    EXPECT_EQ(dump.code, 200);

    // Sent only after both replies are in, so the two requests have been handled by then. SIGINT
    // is signal 2, which is the number in the message below; exited with status 0 means the
    // program ended itself and wasn't killed by the signal.
    ASSERT_EQ(kill(server_->pid(), SIGINT), 0);
    RunResult r = server_->wait(10);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Got 2, Terminating\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Listening on 127.0.0.1:" + std::to_string(port_) + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("Received a POST request for /anything\nHeaders:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  X-Probe: 1\n"), std::string::npos);
    // The body has no newline at its end, so the closing marks follow it directly.
    EXPECT_NE(r.out.find("Input data: <<<\nhello body>>>\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Received a GET request for /dump?q=1\n"), std::string::npos) << r.out;
}

TEST(DocserveLocalSocket, ServesThroughCurlAndRemovesOnlyOldSockets)
{
    qvtest::TempDir dir;
    dir.write("doc.txt", "over a local socket");
    std::string sock = dir.path() + "/http.sock";
    {
        qvtest::ChildProcess server(DOCSERVE_PROGRAM, {"-U", sock, dir.path()});
        // Waits up to 100 times 50 ms, about 5 seconds, for the socket file to appear.
        for (int i = 0; i < 100 && access(sock.c_str(), F_OK) != 0; ++i)
            qvtest::sleep_ms(50);
        // curl connects to the socket file; the host in the URL only fills the Host header.
        CurlReply r = curl("http://localhost/doc.txt", {"--unix-socket", sock});
        EXPECT_EQ(r.code, 200);
        EXPECT_EQ(r.body, "over a local socket");
        EXPECT_NE(server.out().find("Listening on <" + sock + ">\n"), std::string::npos);
    }
    // The socket file is left behind; -u takes it away and binds again.
    {
        qvtest::ChildProcess server(DOCSERVE_PROGRAM, {"-u", "-U", sock, dir.path()});
        // The old socket file is still there at first, so its presence says nothing about this
        // server. The printed line is awaited instead, and the loop also ends if the server does.
        for (int i = 0; i < 100 && server.out().find("Listening") == std::string::npos && server.running(); ++i)
            qvtest::sleep_ms(50);
        EXPECT_EQ(curl("http://localhost/doc.txt", {"--unix-socket", sock}).code, 200);
    }
    // A regular file at the path is never removed: binding fails instead.
    std::string file = dir.write("not-a-socket", "keep me");
    // The program ends by itself here because it can't bind. The unchanged text afterwards shows
    // that the file was neither removed nor overwritten.
    RunResult r = run_docserve({"-u", "-U", file, dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot create listener"), std::string::npos) << r.err;
    EXPECT_EQ(qvtest::file_text(file), "keep me");
}

}  // namespace
