// The server record without traffic: settings, path callbacks, virtual
// hosts, aliases, patterns and listening sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "corvane/event.h"
#include "corvane/listener.h"
#include "http/server-internal.h"

namespace {

// Serves as a non-null callback to register; no request is made in these tests, so it does not
// run.
void nothing(qvhttp_request *, void *) {}

// Gives each test a fresh loop and a server on it, with no listening socket until a test binds
// one.
class ServerRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        base_ = event_base_new();
        ASSERT_NE(base_, nullptr);
        http_ = qvhttp_new(base_);
        ASSERT_NE(http_, nullptr);
    }
    void TearDown() override
    {
        // TearDown runs even after a fatal failure in SetUp, so the server may not have been made.
        if (http_)
            qvhttp_free(http_);
        // The loop goes last because the server and its listeners are built on it.
        event_base_free(base_);
    }
    event_base *base_ = nullptr;
    qvhttp *http_ = nullptr;
};

TEST_F(ServerRecord, DefaultsAndSettings)
{
    EXPECT_STREQ(http_->default_content_type, "text/html; charset=ISO-8859-1");
    // 31 is binary 11111, the five lowest method bits.
    EXPECT_EQ(http_->allowed_methods, 31u);
    // SIZE_MAX stands for no limit, as 0 does for the connection count below.
    EXPECT_EQ(http_->default_max_headers_size, SIZE_MAX);
    EXPECT_EQ(http_->default_max_body_size, SIZE_MAX);
    EXPECT_EQ(http_->connection_max, 0);

    EXPECT_EQ(qvhttp_set_flags(http_, QVHTTP_SERVER_LINGERING_CLOSE), 0);
    EXPECT_EQ(http_->flags, static_cast<uint32_t>(QVHTTP_SERVER_LINGERING_CLOSE));
    EXPECT_EQ(qvhttp_set_flags(http_, 0x2), 1) << "an unknown bit is refused with 1";
    EXPECT_EQ(http_->flags, static_cast<uint32_t>(QVHTTP_SERVER_LINGERING_CLOSE)) << "and changes nothing";

    qvhttp_set_max_headers_size(http_, 100);
    // A negative size means no limit. It is stored as SIZE_MAX, not as -5 converted to an unsigned
    // number.
    qvhttp_set_max_body_size(http_, -5);
    EXPECT_EQ(http_->default_max_headers_size, 100u);
    EXPECT_EQ(http_->default_max_body_size, SIZE_MAX);
    qvhttp_set_max_connections(http_, -3);
    EXPECT_EQ(http_->connection_max, 0);

    qvhttp_set_timeout(http_, 7);
    EXPECT_EQ(http_->timeout_read.tv_sec, 7);
    EXPECT_EQ(http_->timeout_write.tv_sec, 7);
    // A negative timeout is stored as 0, which counts as unset.
    qvhttp_set_timeout(http_, -1);
    EXPECT_EQ(http_->timeout_read.tv_sec, 0);
    const timeval tv = {2, 500};
    // The write side alone changes; the read side keeps the 0 from the call before.
    qvhttp_set_write_timeout_tv(http_, &tv);
    EXPECT_EQ(http_->timeout_read.tv_sec, 0);
    EXPECT_EQ(http_->timeout_write.tv_usec, 500);
    // A null timeval is accepted and resets the timeouts to 0.
    qvhttp_set_timeout_tv(http_, nullptr);
    EXPECT_EQ(http_->timeout_write.tv_sec, 0);
}

TEST_F(ServerRecord, PathCallbacksAreUniqueByPath)
{
    EXPECT_EQ(qvhttp_set_cb(http_, "/a", nothing, nullptr), 0);
    EXPECT_EQ(qvhttp_set_cb(http_, "/b", nothing, nullptr), 0);
    // A second callback for a path is refused, not swapped in; the old one has to be deleted
    // first.
    EXPECT_EQ(qvhttp_set_cb(http_, "/a", nothing, nullptr), -1);
    EXPECT_EQ(qvhttp_del_cb(http_, "/nope"), -1);
    EXPECT_EQ(qvhttp_del_cb(http_, "/a"), 0);
    EXPECT_EQ(qvhttp_del_cb(http_, "/a"), -1);
    EXPECT_EQ(qvhttp_set_cb(http_, "/a", nothing, nullptr), 0) << "a deleted path can be set again";
}

TEST(ServerPattern, PrefixSuffixMatch)
{
    // The text before the star must start the name and the text after it must end it: "a*c" takes
    // "abbc" and also "ac", since the star may stand for nothing. A pattern that ends in a star
    // matches none of the names tried here, so "one*" refuses "onex". Without a star the whole
    // name must be equal.
    struct Case {
        const char *pattern, *name;
        int ignore_case, expected;
    } cases[] = {
        {"*.one", "a.one", 1, 1},     {"*.one", ".one", 1, 1},       {"*.one", "one", 1, 0},
        {"one*", "one", 1, 0},        {"one*", "onex", 1, 0},        {"*", "x", 1, 0},
        {"*", "", 1, 0},              {"*one", "one", 1, 1},         {"*one", "xone", 1, 1},
        {"a*c", "abbc", 1, 1},        {"a*c", "ac", 1, 1},           {"a*c", "abcd", 1, 0},
        {"Host.Example", "host.example", 1, 1}, {"Host.Example", "host.example", 0, 0},
        {"exact", "exact", 0, 1},     {"exact", "exactly", 0, 0},    {"", "", 0, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qvhttp_prefix_suffix_match(c.pattern, c.name, c.ignore_case), c.expected)
            << c.pattern << " vs " << c.name;
}

// server
//  +- "*.one"  (alias "alt.one" lives deeper, on "b.*.one")
//  |    +- "b.*.one" [alias alt.one]
//  +- "*.two"  [alias other]
//  +- "alt.*e"
TEST_F(ServerRecord, VirtualHostChoice)
{
    qvhttp *one = qvhttp_new(base_);
    qvhttp *b_one = qvhttp_new(base_);
    qvhttp *two = qvhttp_new(base_);
    qvhttp *alt = qvhttp_new(base_);
    ASSERT_EQ(qvhttp_add_virtual_host(http_, "*.one", one), 0);
    // Nested under one, not under the server, so the search has to go down a level to find it.
    ASSERT_EQ(qvhttp_add_virtual_host(one, "b.*.one", b_one), 0);
    ASSERT_EQ(qvhttp_add_virtual_host(http_, "*.two", two), 0);
    ASSERT_EQ(qvhttp_add_virtual_host(http_, "alt.*e", alt), 0);
    ASSERT_EQ(qvhttp_add_server_alias(b_one, "alt.one"), 0);
    ASSERT_EQ(qvhttp_add_server_alias(two, "other"), 0);
    ASSERT_EQ(qvhttp_add_server_alias(http_, "self"), 0);

    // "b.x.one" first fits "*.one" and then, below it, "b.*.one", so the deeper host is chosen.
    // "one" lacks the dot that "*.one" asks for. "self" and "nowhere" both yield the server
    // itself; the result, 1 or 0, tells a match from the fallback.
    struct Case {
        const char *host;
        int result;
        qvhttp *chosen;
    } cases[] = {
        {"a.one", 1, one},      {"b.x.one", 1, b_one}, {"ALT.ONE", 1, b_one},  // alias before alt.*
        {"alt.three", 1, alt},  {"OTHER", 1, two},     {"q.two", 1, two},
        {"self", 1, http_},     {"nowhere", 0, http_}, {"one", 0, http_},
    };
    for (const Case &c : cases) {
        qvhttp *out = nullptr;
        EXPECT_EQ(qvhttp_find_virtual_host(http_, &out, c.host), c.result) << c.host;
        EXPECT_EQ(out, c.chosen) << c.host;
    }
    EXPECT_EQ(qvhttp_find_virtual_host(http_, nullptr, "a.one"), 1) << "out may be null";

    EXPECT_EQ(qvhttp_remove_server_alias(two, "OTHER"), 0) << "ASCII case ignored";
    EXPECT_EQ(qvhttp_remove_server_alias(two, "other"), -1);
    // With its alias gone the name fits no pattern either, so the search falls back to the server.
    EXPECT_EQ(qvhttp_find_virtual_host(http_, nullptr, "other"), 0);

    EXPECT_EQ(qvhttp_remove_virtual_host(http_, alt), 0);
    EXPECT_EQ(qvhttp_remove_virtual_host(http_, alt), -1) << "no pattern any more";
    qvhttp *out = nullptr;
    // The removed host is no longer searched, and "alt.three" fits none of the remaining patterns.
    EXPECT_EQ(qvhttp_find_virtual_host(http_, &out, "alt.three"), 0);
    qvhttp_free(alt);  // the caller's again; the rest goes with the server
}

TEST_F(ServerRecord, VirtualHostRefusals)
{
    qvhttp *vhost = qvhttp_new(base_);
    ASSERT_EQ(qvhttp_add_virtual_host(http_, "a.*", vhost), 0);
    // The refusal leaves vhost attached under its first pattern, so it is freed with the server
    // and not here.
    EXPECT_EQ(qvhttp_add_virtual_host(http_, "b.*", vhost), -1) << "it has a pattern already";

    qvhttp *bound = qvhttp_new(base_);
    ASSERT_EQ(qvhttp_bind_socket(bound, "127.0.0.1", 0), 0);
    EXPECT_EQ(qvhttp_add_virtual_host(http_, "c.*", bound), -1) << "it has a socket";
    // The refused host still belongs to the caller, which has to free it.
    qvhttp_free(bound);
}

void count_socket(qvhttp_bound_socket *bound, void *arg)
{
    EXPECT_GE(qvhttp_bound_socket_get_fd(bound), 0);
    // Adds to the caller's total, so the total must be set to 0 before each walk.
    ++*static_cast<int *>(arg);
}

TEST_F(ServerRecord, BoundSocketsListenAndClose)
{
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide.
    qvhttp_bound_socket *first = qvhttp_bind_socket_with_handle(http_, "127.0.0.1", 0);
    ASSERT_NE(first, nullptr);
    // Saved now because first may not be used after its removal below, while the number is still
    // needed to check that the socket was closed.
    const int fd = qvhttp_bound_socket_get_fd(first);
    int listening = 0;
    socklen_t len = sizeof(listening);
    // SO_ACCEPTCONN reads 1 for a socket on which listen has been called, which shows that binding
    // also starts listening.
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len), 0);
    EXPECT_EQ(listening, 1);
    EXPECT_EQ(qvconnlistener_get_fd(qvhttp_bound_socket_get_listener(first)), fd);

    // A socket that listens already is served as it is.
    int own = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(own, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    ASSERT_EQ(listen(own, 4), 0);
    ASSERT_EQ(qvhttp_accept_socket(http_, own), 0);

    int count = 0;
    qvhttp_foreach_bound_socket(http_, count_socket, &count);
    EXPECT_EQ(count, 2);

    qvhttp_del_accept_socket(http_, first);
    // fcntl fails on a descriptor that is not open. The check comes straight after the removal,
    // before another open could reuse the number.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "its socket is closed";
    count = 0;
    qvhttp_foreach_bound_socket(http_, count_socket, &count);
    // The socket handed in by the test is untouched by the removal.
    EXPECT_EQ(count, 1);
}

TEST(ServerBind, FailuresReleaseTheSocket)
{
    event_base *base = event_base_new();
    qvhttp *http = qvhttp_new(base);
    ASSERT_NE(http, nullptr);
    // Taken port: the second bind fails.
    qvhttp_bound_socket *bound = qvhttp_bind_socket_with_handle(http, "127.0.0.1", 0);
    ASSERT_NE(bound, nullptr);
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    // The kernel chose the port, so it has to be read back to try binding the same one again.
    getsockname(qvhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr *>(&sin), &len);
    EXPECT_EQ(qvhttp_bind_socket(http, "127.0.0.1", ntohs(sin.sin_port)), -1);
    // The space and the .invalid suffix make this a name that cannot resolve, so the call fails
    // before any bind.
    EXPECT_EQ(qvhttp_bind_socket(http, "no such host.invalid", 80), -1);
    EXPECT_EQ(qvhttp_start("no such host.invalid", 80), nullptr);

    // Neither address nor port: a socket that is not bound yet.
    qvutil_socket_t fd = qvhttp_bind_socket_fd(nullptr, 0, 1);
    ASSERT_GE(fd, 0);
    // getsockname overwrites len with the size it used, so it is set again before the next call.
    len = sizeof(sin);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len), 0);
    // Port 0 in the socket's own address shows that no bind took place.
    EXPECT_EQ(sin.sin_port, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // The descriptor was never handed to a server, so the test has to close it.
    close(fd);

    qvhttp_free(http);
    event_base_free(base);
}

}  // namespace
