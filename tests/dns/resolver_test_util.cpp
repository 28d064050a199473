/*
 * Gives resolver tests scratch files, captured log lines and readable snapshots of a resolver
 * base. The captured lines sit in one file-level vector because the hook gets no pointer to its
 * owner, so at most one DnsLogLines may live at a time: a second would clear the lines of the
 * first and unhook it on destruction. The snapshot helpers return copied strings that stay valid
 * after the base changes.
 */
#include "resolver_test_util.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/address-internal.h"

namespace qvtest {

TempFile::TempFile(const std::string &content)
{
    // mkstemp writes the real name over the X characters, so this must be a writable array, and
    // path is copied only after the call.
    char path[] = "/tmp/corvane-resolver-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    path_ = path;
}

TempFile::~TempFile()
{
    unlink(path_.c_str());
}

namespace {

std::vector<std::pair<int, std::string>> dns_log_lines;

void record_dns_log(int is_warning, const char *msg)
{
    dns_log_lines.emplace_back(is_warning, msg);
}

std::string address_text(const sockaddr *sa)
{
    char buf[128];
    return qvutil_format_sockaddr_port_(sa, buf, sizeof(buf));
}

}  // namespace

DnsLogLines::DnsLogLines()
{
    dns_log_lines.clear();
    qvdns_log_hook_set(record_dns_log);
}

DnsLogLines::~DnsLogLines()
{
    qvdns_log_hook_set(nullptr);
    dns_log_lines.clear();
}

bool DnsLogLines::contains(bool is_warning, const std::string &text) const
{
    for (const auto &line : dns_log_lines) {
        if (line.first == static_cast<int>(is_warning) && line.second.find(text) != std::string::npos)
            return true;
    }
    return false;
}

std::vector<std::string> nameserver_texts(qvdns_base *base)
{
    std::vector<std::string> out;
    sockaddr_storage ss;
    // Asks for index 0, 1, 2 and so on until the call returns zero or less.
    for (int i = 0; qvdns_base_nameserver_addr_copy(base, i, reinterpret_cast<sockaddr *>(&ss), sizeof(ss)) > 0; i++)
        out.push_back(address_text(reinterpret_cast<sockaddr *>(&ss)));
    return out;
}

std::vector<std::string> search_domains(const qvdns_base *base)
{
    std::vector<std::string> out;
    if (base->search) {
        for (const search_postfix *p = base->search->head; p; p = p->next)
            out.emplace_back(p->domain, static_cast<size_t>(p->len));
    }
    return out;
}

std::vector<std::string> hosts_entries(const qvdns_base *base)
{
    std::vector<std::string> out;
    for (const hosts_record *rec = base->hosts_head; rec; rec = rec->next)
        out.push_back(std::string(rec->hostname) + "=" + address_text(&rec->addr.sa));
    return out;
}

}  // namespace qvtest
