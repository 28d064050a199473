// Creating and destroying TLS streams: what a failed constructor releases,
// and what a destroyed stream closes.
#include <unistd.h>

#include "ssl_machinery_fixture.h"

using namespace qvtest;

namespace {

// One way for the constructor to fail, with the number of context and session releases the mock
// must have counted afterwards.
struct FailedConstruction {
    const char *name;
    bool filter;
    bool give_fd;  // a descriptor beside the underlying stream is refused
    bool init_fails;
    bool clear_fails;
    int options;
    int context_frees;
    int session_frees;
};

// Found by GoogleTest through argument-dependent lookup, so a failing case prints its name rather
// than the raw bytes of the struct.
void PrintTo(const FailedConstruction &c, std::ostream *os) { *os << c.name; }

// A refused descriptor or a failed init stops before a context exists, hence 0 context frees; a
// failed clear comes after it, hence 1. The session count follows BEV_OPT_CLOSE_ON_FREE alone:
// socket_clear_fails_owned expects 1 and 1, socket_clear_fails_locked 1 and 0.
const FailedConstruction kFailures[] = {
    {"filter_with_descriptor_owned", true, true, false, false, BEV_OPT_CLOSE_ON_FREE, 0, 1},
    {"filter_with_descriptor_kept", true, true, false, false, 0, 0, 0},
    {"socket_init_fails_owned", false, true, true, false, BEV_OPT_CLOSE_ON_FREE, 0, 1},
    {"socket_init_fails_kept", false, true, true, false, 0, 0, 0},
    {"filter_init_fails_owned", true, false, true, false, BEV_OPT_CLOSE_ON_FREE, 0, 1},
    {"socket_clear_fails_owned", false, true, false, true, BEV_OPT_CLOSE_ON_FREE, 1, 1},
    {"socket_clear_fails_kept", false, true, false, true, 0, 1, 0},
    {"filter_clear_fails_kept", true, false, false, true, 0, 1, 0},
    {"socket_clear_fails_locked", false, true, false, true, BEV_OPT_WITH_LOCK, 1, 0},
};

class FailedConstructionTest : public testing::TestWithParam<FailedConstruction> {
protected:
    void SetUp() override { base = event_base_new(); }
    void TearDown() override { event_base_free(base); }
    event_base *base = nullptr;
    // A member, so it is set up before SetUp makes the base and goes only after TearDown has freed
    // it.
    PthreadLocks locks;
};

}  // namespace

// Each failure answers NULL and releases the session exactly when the
// stream was to own it; the context, once made, is released once. A
// failure after the context went must not ask it for its socket.
TEST_P(FailedConstructionTest, answers_null_and_releases_the_session_only_when_owned)
{
    const FailedConstruction &c = GetParam();
    int fd[2];
    make_socketpair(fd);
    bufferevent *pair[2];
    ASSERT_EQ(bufferevent_pair_new(base, 0, pair), 0);
    MockSession session;
    session.init_fails = c.init_fails;
    // For the mock's clear step 0 means failure and 1 success.
    session.clear_result = c.clear_fails ? 0 : 1;
    bufferevent *bev = bufferevent_ssl_new_impl(base, c.filter ? pair[0] : nullptr,
                                                c.give_fd ? fd[0] : -1, &session,
                                                BUFFEREVENT_SSL_CONNECTING, c.options, &mock_ssl_ops);
    EXPECT_EQ(bev, nullptr);
    // Finalizers are deferred to the loop, so one pass must run before the counters are read.
    event_base_loop(base, QVLOOP_NONBLOCK);
    EXPECT_EQ(session.context_frees, c.context_frees);
    EXPECT_EQ(session.session_frees, c.session_frees);
    if (c.filter && !(c.options & BEV_OPT_CLOSE_ON_FREE)) {
        // The underlying stream is the caller's again, as it was.
        EXPECT_EQ(pair[0]->eventcb, nullptr);
        EXPECT_FALSE(BEV_UPCAST(pair[0])->read_suspended & BEV_SUSPEND_FILTER_READ);
        EXPECT_EQ(BEV_UPCAST(pair[0])->refcnt, 1);
    }
    // Both ends are freed here in each row, the owned ones included: the test relies on a failed
    // constructor leaving the caller's reference to the underlying stream in place.
    bufferevent_free(pair[0]);
    bufferevent_free(pair[1]);
    event_base_loop(base, QVLOOP_NONBLOCK);
    close(fd[0]);
    close(fd[1]);
}

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FailedConstructionTest, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailedConstruction> &info) {
                             return std::string(info.param.name);
                         });

// Runs the same life cycle twice on one base. The context belongs to the stream and is released in
// both passes, while the session and the socket go only in the second, where options holds
// BEV_OPT_CLOSE_ON_FREE.
TEST_F(MockTlsTest, freed_socket_stream_closes_its_socket_and_session_only_when_it_owns_them)
{
    for (const int options : {0, BEV_OPT_CLOSE_ON_FREE}) {
        SCOPED_TRACE(options ? "close on free" : "kept");
        int fd[2];
        make_socketpair(fd);
        MockSession session;
        bufferevent *bev = mock_ssl_new(base, nullptr, fd[0], &session, BUFFEREVENT_SSL_OPEN, options);
        ASSERT_NE(bev, nullptr);
        EXPECT_EQ(bufferevent_getfd(bev), fd[0]);
        bufferevent_free(bev);
        event_base_loop(base, QVLOOP_NONBLOCK);
        EXPECT_EQ(session.context_frees, 1);
        EXPECT_EQ(session.session_frees, options ? 1 : 0);
        EXPECT_EQ(fd_is_open(fd[0]), !options);
        // Closed by hand only when kept; in the other pass the stream has already closed it, and a
        // second close could hit a reused descriptor number.
        if (!options)
            close(fd[0]);
        close(fd[1]);
    }
}

// The pair is made without options, so what happens to pair[0] depends on the filter's options
// alone. In both passes pair[1] stays with the test, which frees it last.
TEST_F(MockTlsTest, freed_filter_hands_back_or_frees_its_underlying_stream)
{
    for (const int options : {0, BEV_OPT_CLOSE_ON_FREE}) {
        SCOPED_TRACE(options ? "close on free" : "kept");
        bufferevent *pair[2];
        ASSERT_EQ(bufferevent_pair_new(base, 0, pair), 0);
        MockSession session;
        bufferevent *bev = mock_ssl_new(base, pair[0], -1, &session, BUFFEREVENT_SSL_OPEN, options);
        ASSERT_NE(bev, nullptr);
        bufferevent *u = nullptr;
        EXPECT_EQ(bufferevent_get_underlying(bev), pair[0]);
        // One reference is the test's own and the other the filter's.
        EXPECT_EQ(BEV_UPCAST(pair[0])->refcnt, 2);
        // u stays null in the owning pass: there pair[0] goes with the filter and must not be
        // touched after the free. In the kept pass its count must drop from 2 back to 1.
        if (!options)
            u = pair[0];
        bufferevent_free(bev);
        event_base_loop(base, QVLOOP_NONBLOCK);
        EXPECT_EQ(session.context_frees, 1);
        if (u) {
            // Reading again and no longer calling into the freed stream.
            EXPECT_EQ(BEV_UPCAST(u)->refcnt, 1);
            EXPECT_EQ(u->readcb, nullptr);
            EXPECT_FALSE(BEV_UPCAST(u)->read_suspended & BEV_SUSPEND_FILTER_READ);
            bufferevent_free(u);
        }
        bufferevent_free(pair[1]);
        event_base_loop(base, QVLOOP_NONBLOCK);
    }
}

// Only the pair asks for a lock; the filter is made with options 0 and must still end up with the
// same one.
TEST_F(MockTlsTest, filter_shares_the_lock_of_its_underlying_stream)
{
    PthreadLocks locks;
    bufferevent *pair[2];
    ASSERT_EQ(bufferevent_pair_new(base, BEV_OPT_WITH_LOCK, pair), 0);
    MockSession session;
    bufferevent *bev = mock_ssl_new(base, pair[0], -1, &session, BUFFEREVENT_SSL_OPEN, 0);
    ASSERT_NE(bev, nullptr);
    EXPECT_NE(BEV_UPCAST(bev)->lock, nullptr);
    EXPECT_EQ(BEV_UPCAST(bev)->lock, BEV_UPCAST(pair[0])->lock);
    // With options 0 the filter does not take pair[0] along, so the test frees the filter first
    // and then both ends.
    bufferevent_free(bev);
    bufferevent_free(pair[0]);
    bufferevent_free(pair[1]);
    event_base_loop(base, QVLOOP_NONBLOCK);
}
