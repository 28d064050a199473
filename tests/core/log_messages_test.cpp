// The logger's formatting, severities and fatal exits.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log-internal.h"
#include "support/log_capture.h"

using qvtest::LogCapture;

// Drives the logger through its two outlets, a LogCapture and the default sink on stderr, and then
// through its fatal exits. Stderr output is compared whole, so the severity prefix and the newline
// count too, while captured lines are checked for severity and text apart. The death tests run
// their statement in a child process, so a fatal callback set there does not carry over into later
// tests.
TEST(Log, DebugMessagesNeverReachCallbackOrSink)
{
    LogCapture cap;
    event_enable_debug_logging(0xffffffffu);
    event_debugx_("hidden %d", 1);
    EXPECT_TRUE(cap.lines().empty());

    event_set_log_callback(nullptr);
    testing::internal::CaptureStderr();
    event_debugx_("hidden %d", 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Log, WarnAppendsErrnoTextToDefaultSink)
{
    testing::internal::CaptureStderr();
    // Set right before the call, since the error text comes from errno and a library call in
    // between could change it.
    errno = 2;
    event_warn("x");
    std::string expected = std::string("[warn] x: ") + strerror(2) + "\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
}

TEST(Log, SeverityWordsOfDefaultSink)
{
    struct Case {
        int severity;
        const char *line;
    } cases[] = {
        {QV_LOG_MSG, "[msg] m\n"},
        {QV_LOG_WARN, "[warn] m\n"},
        {QV_LOG_ERR, "[err] m\n"},
        {7, "[???] m\n"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        event_log_emit(c.severity, "m");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.severity;
    }
}

TEST(Log, CallbackReceivesSeverityAndTextOnly)
{
    LogCapture cap;
    event_warnx("a %s", "b");
    event_msgx("c");
    event_sock_warn(-1, "s");
    ASSERT_EQ(cap.lines().size(), 3u);
    EXPECT_EQ(cap.lines()[0].severity, QV_LOG_WARN);
    EXPECT_EQ(cap.lines()[0].msg, "a b");
    EXPECT_EQ(cap.lines()[1].severity, QV_LOG_MSG);
    EXPECT_EQ(cap.lines()[1].msg, "c");
    // rfind from position 0 can match only at the start, so this pins the prefix and leaves the
    // error text open.
    EXPECT_EQ(cap.lines()[2].msg.rfind("s: ", 0), 0u);
}

TEST(Log, ErrorTextIsAppendedOnlyBelow1021Characters)
{
    LogCapture cap;
    // A message holds at most 1023 characters. 1020 plus ": " makes 1022, which leaves room for
    // one character of the error text; with 1021 the separator alone would fill it, so nothing is
    // added.
    std::string at1020(1020, 'a');
    std::string at1021(1021, 'a');
    errno = EPERM;
    event_warn("%s", at1020.c_str());
    errno = EPERM;
    event_warn("%s", at1021.c_str());
    ASSERT_EQ(cap.lines().size(), 2u);
    EXPECT_EQ(cap.lines()[0].msg, at1020 + ": " + std::string(strerror(EPERM)).substr(0, 1));
    EXPECT_EQ(cap.lines()[1].msg, at1021);
}

TEST(Log, LongMessagesAreCutAt1023Characters)
{
    LogCapture cap;
    std::string big(5000, 'z');
    event_warnx("%s", big.c_str());
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0].msg.size(), 1023u);
}

static void returning_fatal(int)
{
}

TEST(LogDeathTest, ErrxExitsWithItsCodeEvenWhenFatalCallbackReturns)
{
    EXPECT_EXIT(
        {
            event_set_fatal_callback(returning_fatal);
            event_errx(5, "bye");
        },
        testing::ExitedWithCode(5), "\\[err\\] bye");
}

TEST(LogDeathTest, ErrAppendsErrnoAndExits)
{
    EXPECT_EXIT(
        {
            errno = ENOENT;
            event_err(3, "gone");
        },
        testing::ExitedWithCode(3), "\\[err\\] gone: ");
}

TEST(LogDeathTest, AssertionCodeAbortsWithoutFatalCallback)
{
    EXPECT_DEATH(event_exit(QV_ASSERT_EXIT_CODE), "");
}

static int check_positive(int v)
{
    QV_ASSERT(v > 0);
    return v;
}

TEST(LogDeathTest, FailedAssertionReportsLineExpressionAndFunction)
{
    // The line number is matched as digits only, so moving the helper does not break the test.
    EXPECT_DEATH(check_positive(-1), "\\[err\\] :[0-9]+: Assertion v > 0 failed in check_positive");
    EXPECT_EQ(check_positive(1), 1);
}

static void exiting_fatal(int code)
{
    // 42 comes out only if the assertion's own code was handed over; with any other code the child
    // exits with 1 and the test fails.
    _exit(code == QV_ASSERT_EXIT_CODE ? 42 : 1);
}

TEST(LogDeathTest, FailedAssertionHandsCodeToFatalCallback)
{
    EXPECT_EXIT(
        {
            event_set_fatal_callback(exiting_fatal);
            check_positive(0);
        },
        testing::ExitedWithCode(42), "Assertion v > 0");
}
