// The helpers of the loop suite that other suites run over the backends
// with: a base on one backend and a local socket pair.
#include <cerrno>
#include <cstring>

#include "loop_fixture.h"

namespace qvtest {

// Builds an event base held to one backend and a nonblocking socket pair to drive it with, and
// tells gtest how to print and name a backend parameter. The caller owns the returned base; the
// pair closes its own descriptors.
event_base *new_base_on(const LoopBackend &backend, int npriorities,
                        void (*cfg_extra)(event_config *))
{
    event_config *cfg = event_config_new();
    // Ruling out all other supported methods leaves the base no choice but the wanted one, which
    // the name check below confirms.
    for (const char **m = event_get_supported_methods(); m && *m; ++m)
        if (strcmp(*m, backend.method) != 0)
            event_config_avoid_method(cfg, *m);
    if (backend.flags)
        event_config_set_flag(cfg, backend.flags);
    if (cfg_extra)
        cfg_extra(cfg);
    event_base *base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    EXPECT_NE(base, nullptr);
    if (!base)
        return nullptr;
    EXPECT_STREQ(event_base_get_method(base), backend.name);
    if (npriorities != 1) {
        EXPECT_EQ(event_base_priority_init(base, npriorities), 0);
    }
    return base;
}

SocketPair::SocketPair()
{
    int r = socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd);
    EXPECT_EQ(r, 0) << strerror(errno);
}

SocketPair::~SocketPair()
{
    close_end(0);
    close_end(1);
}

void SocketPair::close_end(int i)
{
    if (fd[i] >= 0)
        close(fd[i]);
    // Marks the end as closed, so a test may close it early and the destructor will not close a
    // reused descriptor number.
    fd[i] = -1;
}

void SocketPair::send_byte(int end)
{
    char c = 'x';
    EXPECT_EQ(write(fd[end], &c, 1), 1);
}

int SocketPair::drain(int end)
{
    char buf[256];
    int total = 0;
    ssize_t n;
    // Ends on -1 once the nonblocking socket is empty, or on 0 when the peer has closed.
    while ((n = read(fd[end], buf, sizeof(buf))) > 0)
        total += static_cast<int>(n);
    return total;
}

void PrintTo(const LoopBackend &backend, std::ostream *os)
{
    *os << backend.name;
}

std::string backend_param_name(const testing::TestParamInfo<LoopBackend> &info)
{
    std::string name = info.param.name;
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

}  // namespace qvtest
