// Stream operations that meet an allocation failure they cannot report
// must leave the stream working as it was.
#include <gtest/gtest.h>

#include <string>

#include "corvane/bufferevent.h"
#include "stream_test_util.h"
#include "support/counting_mm.h"

using qvtest::CountingMemory;
using qvtest::StreamLog;

// A stream stopped at a read high mark resumes only through its input
// callback; without memory for that callback the mark must not be taken.
TEST_P(StreamTest, ReadHighMarkWithoutMemoryLeavesTheStreamReading)
{
    bufferevent *pair[2];
    ASSERT_EQ(bufferevent_pair_new(base, 0, pair), 0);
    {
        CountingMemory mm;
        mm.fail_at(1);
        bufferevent_setwatermark(pair[0], QV_READ, 0, 100);
        EXPECT_TRUE(mm.injected());
    }
    size_t low = 1, high = 1;
    EXPECT_EQ(bufferevent_getwatermark(pair[0], QV_READ, &low, &high), 0);
    EXPECT_EQ(low, 0u);
    EXPECT_EQ(high, 0u);

    StreamLog log;
    log.attach(pair[0]);
    ASSERT_EQ(bufferevent_enable(pair[0], QV_READ), 0);
    const std::string data = qvtest::pattern(1000, 3);
    ASSERT_EQ(bufferevent_write(pair[1], data.data(), data.size()), 0);
    EXPECT_TRUE(qvtest::run_until(base, [&] { return log.got.size() == data.size(); }, 5));
    EXPECT_EQ(log.got, data);
    bufferevent_free(pair[0]);
    bufferevent_free(pair[1]);
}
