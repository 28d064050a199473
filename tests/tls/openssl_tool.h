// Our TLS streams against the openssl tool's s_server and s_client on
// 127.0.0.1: the tool process, started and stopped by its pid, and a
// fixture that exchanges bytes with it through one of our streams.
#ifndef CORVANE_TESTS_TLS_OPENSSL_TOOL_H_
#define CORVANE_TESTS_TLS_OPENSSL_TOOL_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "openssl_test_util.h"

namespace tlstest {

// One `openssl` process with its standard input on a pipe the test holds
// open and its standard output in a file.
class OpensslTool {
public:
    OpensslTool(const std::vector<std::string> &args, const std::string &out_path);
    ~OpensslTool();
    bool running() const;
    // Sends text to the peer through the tool's standard input.
    bool feed(const std::string &text) const;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

// A base, a scratch folder holding the test certificate and key as PEM
// files and the tool's output, and the stream under test.
class ToolInterop : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Sends a large pattern from our stream to the tool, which writes what
    // it receives to its output file, then a line from the tool to us.
    void expect_exchange(const OpensslTool &tool, const std::string &reply);

    IgnoreSigpipe no_sigpipe;
    event_base *base = nullptr;
    std::string dir;
    Side side;
};

}  // namespace tlstest

#endif
