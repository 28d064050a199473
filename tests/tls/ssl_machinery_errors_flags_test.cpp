// The error stack and the flags of a TLS stream.
#include "ssl_machinery_fixture.h"

using namespace qvtest;

// Four codes go in but 44 finds the stack full and is dropped, so the pops give 33, 22, 11. After
// that 0 means empty, however often it is asked.
TEST_F(MockTlsTest, error_stack_keeps_the_first_three_codes_and_pops_the_latest_first)
{
    MockTlsPair p(base, Transport::FILTER);
    p.start(BUFFEREVENT_SSL_OPEN);
    bufferevent_ssl_record *s = record(p.client);
    for (uint32_t code : {11u, 22u, 33u, 44u})
        bufferevent_ssl_put_error(s, code);
    for (uint32_t expected : {33u, 22u, 11u, 0u, 0u})
        EXPECT_EQ(bufferevent_get_ssl_error(p.client), expected);
    // Popped room is free again.
    bufferevent_ssl_put_error(s, 55u);
    // A code put after the stack ran empty comes back, so the earlier overflow does not block
    // later errors.
    EXPECT_EQ(bufferevent_get_ssl_error(p.client), 55u);
}

TEST_F(MockTlsTest, flags_change_only_the_known_bits_and_answer_the_previous_flags)
{
    MockTlsPair p(base, Transport::SOCKET);
    p.start(BUFFEREVENT_SSL_OPEN);
    bufferevent *b = p.client;
    struct Step {
        const char *name;
        bool set;
        uint64_t given;
        uint64_t answer;
        uint64_t after;
    };
    // The steps share one stream, so their order matters: each starts from the flags the step
    // before left. An unknown bit alone answers UINT64_MAX and changes nothing, but next to a
    // known bit it is just dropped: dirty | 8 answers batch and leaves batch | dirty.
    const Step steps[] = {
        {"unknown bit alone", true, 4, UINT64_MAX, 0},
        {"batch", true, BUFFEREVENT_SSL_BATCH_WRITE, 0, BUFFEREVENT_SSL_BATCH_WRITE},
        {"dirty with an unknown bit", true, BUFFEREVENT_SSL_DIRTY_SHUTDOWN | 8,
         BUFFEREVENT_SSL_BATCH_WRITE, BUFFEREVENT_SSL_BATCH_WRITE | BUFFEREVENT_SSL_DIRTY_SHUTDOWN},
        {"clear unknown bit alone", false, 4, UINT64_MAX,
         BUFFEREVENT_SSL_BATCH_WRITE | BUFFEREVENT_SSL_DIRTY_SHUTDOWN},
        {"clear batch", false, BUFFEREVENT_SSL_BATCH_WRITE,
         BUFFEREVENT_SSL_BATCH_WRITE | BUFFEREVENT_SSL_DIRTY_SHUTDOWN, BUFFEREVENT_SSL_DIRTY_SHUTDOWN},
    };
    EXPECT_EQ(bufferevent_ssl_get_flags(b), 0u);
    for (const Step &st : steps) {
        SCOPED_TRACE(st.name);
        EXPECT_EQ(st.set ? bufferevent_ssl_set_flags(b, st.given) : bufferevent_ssl_clear_flags(b, st.given),
                  st.answer);
        EXPECT_EQ(bufferevent_ssl_get_flags(b), st.after);
    }
    // Dirty shutdown is the one flag left by the steps, so clearing it through its own setter must
    // bring the flags to 0.
    EXPECT_EQ(bufferevent_ssl_get_allow_dirty_shutdown(b), 1);
    bufferevent_ssl_set_allow_dirty_shutdown(b, 0);
    EXPECT_EQ(bufferevent_ssl_get_flags(b), 0u);
}

// A plain stream pair end is no TLS stream, so the upcast gives null and each accessor answers its
// own refusal value: 0 for the error, UINT64_MAX for the flags, -1 for dirty shutdown.
TEST_F(MockTlsTest, tls_accessors_refuse_other_kinds_of_stream)
{
    bufferevent *pair[2];
    ASSERT_EQ(bufferevent_pair_new(base, 0, pair), 0);
    EXPECT_EQ(bufferevent_ssl_upcast(pair[0]), nullptr);
    EXPECT_EQ(bufferevent_get_ssl_error(pair[0]), 0u);
    EXPECT_EQ(bufferevent_ssl_get_flags(pair[0]), UINT64_MAX);
    EXPECT_EQ(bufferevent_ssl_set_flags(pair[0], BUFFEREVENT_SSL_BATCH_WRITE), UINT64_MAX);
    EXPECT_EQ(bufferevent_ssl_clear_flags(pair[0], BUFFEREVENT_SSL_BATCH_WRITE), UINT64_MAX);
    EXPECT_EQ(bufferevent_ssl_get_allow_dirty_shutdown(pair[0]), -1);
    // This setter's result is not checked; the call only has to return on a stream of the wrong
    // kind.
    bufferevent_ssl_set_allow_dirty_shutdown(pair[0], 1);
    bufferevent_free(pair[0]);
    bufferevent_free(pair[1]);
}
