// The resolver's message path: the hook sees every severity, cut to its
// buffer; without a hook messages take the core log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns-internal.h"
#include "support/log_capture.h"

namespace {

struct HookLine {
    int is_warning;
    std::string text;
};

std::vector<HookLine> hook_lines;

void record_hook(int is_warning, const char *msg)
{
    hook_lines.push_back({is_warning, msg});
}

class DnsLogHook : public testing::Test {
protected:
    void SetUp() override
    {
        hook_lines.clear();
        qvdns_log_hook_set(record_hook);
    }
    void TearDown() override { qvdns_log_hook_set(nullptr); }
};

TEST_F(DnsLogHook, every_severity_reaches_the_hook_and_only_warn_is_a_warning)
{
    qvtest::LogCapture core;
    qvdns_log_msg(QV_LOG_DEBUG, "Added nameserver %s as %p", "127.0.0.1:53", static_cast<void *>(nullptr));
    qvdns_log_msg(QV_LOG_MSG, "Closing client connection %d due to error", 7);
    qvdns_log_msg(QV_LOG_WARN, "Unable to parse nameserver address %s", "x");
    ASSERT_EQ(hook_lines.size(), 3u);
    EXPECT_EQ(hook_lines[0].is_warning, 0);
    EXPECT_EQ(hook_lines[0].text.rfind("Added nameserver 127.0.0.1:53 as ", 0), 0u);
    EXPECT_EQ(hook_lines[1].is_warning, 0);
    EXPECT_EQ(hook_lines[1].text, "Closing client connection 7 due to error");
    EXPECT_EQ(hook_lines[2].is_warning, 1);
    EXPECT_EQ(hook_lines[2].text, "Unable to parse nameserver address x");
    EXPECT_TRUE(core.lines().empty());
}

TEST_F(DnsLogHook, long_messages_are_cut_to_511_bytes)
{
    const std::string long_text(600, 'x');
    qvdns_log_msg(QV_LOG_WARN, "%s", long_text.c_str());
    ASSERT_EQ(hook_lines.size(), 1u);
    EXPECT_EQ(hook_lines[0].text, long_text.substr(0, 511));
}

TEST_F(DnsLogHook, without_a_hook_messages_take_the_core_log)
{
    qvdns_log_hook_set(nullptr);
    qvtest::LogCapture core;
    qvdns_log_msg(QV_LOG_WARN, "Couldn't set SO_RCVBUF to %i", 4096);
    qvdns_log_msg(QV_LOG_MSG, "Event %d on connection %p", 1, static_cast<void *>(nullptr));
    EXPECT_TRUE(hook_lines.empty());
    EXPECT_TRUE(core.contains(QV_LOG_WARN, "Couldn't set SO_RCVBUF to 4096"));
    EXPECT_TRUE(core.contains(QV_LOG_MSG, "Event 1 on connection "));
}

}  // namespace
