// Shared pieces of the resolver tests: configuration files in a scratch
// directory and plain views of what a base holds.
#ifndef CORVANE_TESTS_DNS_RESOLVER_TEST_UTIL_H_
#define CORVANE_TESTS_DNS_RESOLVER_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns-internal.h"

namespace qvtest {

// A base with no flags on a loop of its own.
class ResolverFixture : public testing::Test {
protected:
    void SetUp() override
    {
        loop = event_base_new();
        ASSERT_NE(loop, nullptr);
        base = qvdns_base_new(loop, 0);
        ASSERT_NE(base, nullptr);
    }
    void TearDown() override
    {
        if (base)
            qvdns_base_destroy(base, 0);
        event_base_free(loop);
    }
    event_base *loop = nullptr;
    qvdns_base *base = nullptr;
};

// A file holding content, removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string &content);
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const char *path() const { return path_.c_str(); }

private:
    std::string path_;
};

// Collects what the resolver logs through its hook, debug lines
// included, for the life of the object.
class DnsLogLines {
public:
    DnsLogLines();
    ~DnsLogLines();
    DnsLogLines(const DnsLogLines &) = delete;
    DnsLogLines &operator=(const DnsLogLines &) = delete;
    // True when a line of this kind contains the text.
    bool contains(bool is_warning, const std::string &text) const;
};

// The nameservers as "addr:port" text, in index order of addr_copy.
std::vector<std::string> nameserver_texts(qvdns_base *base);
// The search domains in the order they are tried.
std::vector<std::string> search_domains(const qvdns_base *base);
// Every hosts entry as "name=addr:port", in list order.
std::vector<std::string> hosts_entries(const qvdns_base *base);

}  // namespace qvtest

#endif
