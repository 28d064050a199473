// A socket stream's connect by host name given a resolver base: creating
// the base made the resolver the library's asynchronous lookup, so hosts
// entries answer at once and other names go to the (scripted) nameserver
// while the stream waits, stays alive when freed, and lets a new
// descriptor cancel the lookup.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "corvane/bufferevent.h"
#include "getaddrinfo_test_util.h"

namespace qvtest {
namespace {

// A listening TCP socket on 127.0.0.1 with a port of its own.
class LoopbackListener {
public:
    LoopbackListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        auto *sa = reinterpret_cast<sockaddr *>(&sin);
        if (bind(fd_, sa, sizeof(sin)) == 0 && listen(fd_, 4) == 0 &&
            getsockname(fd_, sa, &len) == 0)
            port_ = ntohs(sin.sin_port);
    }
    ~LoopbackListener() { close(fd_); }
    LoopbackListener(const LoopbackListener &) = delete;
    LoopbackListener &operator=(const LoopbackListener &) = delete;

    uint16_t port() const { return port_; }
    // Takes one connection that has arrived, without waiting: whether
    // there was one.
    bool accept_one()
    {
        int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0)
            return false;
        close(c);
        return true;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

struct StreamEvents {
    std::vector<short> events;
    bool saw(short what) const
    {
        for (short e : events) {
            if (e & what)
                return true;
        }
        return false;
    }
};

void event_cb(bufferevent *, short what, void *arg)
{
    static_cast<StreamEvents *>(arg)->events.push_back(what);
}

class ConnectHostname : public GaiFixture {
protected:
    void SetUp() override
    {
        GaiFixture::SetUp();
        ASSERT_NE(listener.port(), 0);
        ns.add_record("svc.test", ResponderRecord::a("127.0.0.1"));
        bev = bufferevent_socket_new(loop, -1, BEV_OPT_CLOSE_ON_FREE);
        ASSERT_NE(bev, nullptr);
        bufferevent_setcb(bev, nullptr, nullptr, event_cb, &log);
    }
    void TearDown() override
    {
        if (bev)
            bufferevent_free(bev);
        run_loop_for(loop, 20);
        GaiFixture::TearDown();
    }

    int connect(const char *name)
    {
        return bufferevent_socket_connect_hostname(bev, base, AF_UNSPEC, name, listener.port());
    }

    LoopbackListener listener;
    bufferevent *bev = nullptr;
    StreamEvents log;
};

TEST_F(ConnectHostname, localhost_of_the_hosts_entries_connects_without_a_query)
{
    ASSERT_EQ(qvdns_base_parse_hosts_line(base, "127.0.0.1 localhost"), 0);
    ASSERT_EQ(qvdns_base_parse_hosts_line(base, "::1 localhost"), 0);
    ASSERT_EQ(connect("localhost"), 0);
    // The answer came before the call returned: the connect is under way.
    EXPECT_GE(bufferevent_getfd(bev), 0);
    ASSERT_TRUE(run_loop_until(loop, [&] { return log.saw(BEV_WHAT_CONNECTED); }));
    EXPECT_TRUE(listener.accept_one());
    EXPECT_EQ(bufferevent_socket_get_dns_error(bev), 0);
    EXPECT_EQ(ns.query_count(), 0u);
}

TEST_F(ConnectHostname, a_name_of_the_nameserver_connects_once_it_answers)
{
    ASSERT_EQ(connect("svc.test"), 0);
    EXPECT_EQ(bufferevent_getfd(bev), -1);
    ASSERT_TRUE(run_loop_until(loop, [&] { return log.saw(BEV_WHAT_CONNECTED); }));
    EXPECT_TRUE(listener.accept_one());
    EXPECT_EQ(bufferevent_socket_get_dns_error(bev), 0);
    EXPECT_EQ(ns.count_for("svc.test"), 2u);  // A and AAAA
}

TEST_F(ConnectHostname, a_name_that_does_not_exist_reports_an_error_and_its_code)
{
    ASSERT_EQ(connect("nowhere.test"), 0);
    ASSERT_TRUE(run_loop_until(loop, [&] { return !log.events.empty(); }));
    EXPECT_EQ(log.events, std::vector<short>{BEV_WHAT_ERROR});
    EXPECT_EQ(bufferevent_socket_get_dns_error(bev), EAI_NONAME);
}

TEST_F(ConnectHostname, a_stream_freed_during_its_lookup_lives_until_the_answer)
{
    ns.on_name("svc.test", {.delay_ms = 40});
    ASSERT_EQ(connect("svc.test"), 0);
    bufferevent_free(bev);
    bev = nullptr;
    // The answer still connects the stream, which then goes with its
    // last reference.
    EXPECT_TRUE(run_loop_until(loop, [&] { return listener.accept_one(); }));
}

TEST_F(ConnectHostname, a_new_descriptor_cancels_the_lookup)
{
    ns.on_name("svc.test", {.silent = true});
    ASSERT_EQ(connect("svc.test"), 0);
    ASSERT_TRUE(run_loop_until(loop, [&] { return ns.count_for("svc.test") == 2; }));
    bufferevent_setfd(bev, -1);
    ASSERT_TRUE(run_loop_until(
        loop, [&] { return bufferevent_socket_get_dns_error(bev) == QVUTIL_EAI_CANCELED; }));
    run_loop_for(loop, 50);
    EXPECT_TRUE(log.events.empty());
    EXPECT_FALSE(listener.accept_one());
}

}  // namespace
}  // namespace qvtest
