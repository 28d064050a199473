// Resolver configuration: option names and values, resolv.conf files,
// the search list and hosts files, each read from temporary files, and
// clean failure when memory runs out while loading them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "resolver_test_util.h"
#include "support/counting_mm.h"
#include "support/guarded_text.h"

namespace {

using qvtest::hosts_entries;
using qvtest::nameserver_texts;
using qvtest::search_domains;
using qvtest::TempFile;
using Strings = std::vector<std::string>;

// The fixture supplies the loop and one empty base. Tests that walk a table of cases make a fresh
// base per row on that loop, or clear the shared one after each row, so no row sees what an
// earlier one left.
class ResolverConfig : public qvtest::ResolverFixture {};

// The domain part of this host's name, which a load without a search
// list falls back to.
Strings hostname_domains()
{
    // The zeroed buffer and the length one short of its size keep the name terminated even if it
    // is cut off.
    char name[256] = {};
    gethostname(name, sizeof(name) - 1);
    const char *dot = strchr(name, '.');
    // For a host called "box.a.example" this gives "a.example". A name without a dot gives an
    // empty list.
    return dot ? Strings{dot + 1} : Strings{};
}

// The microseconds are not padded, so this is no decimal fraction: 0.001 s is 1000 microseconds
// and reads "0.1000", while 2.5 s reads "2.500000".
std::string tv_text(const timeval &tv)
{
    return std::to_string(tv.tv_sec) + "." + std::to_string(tv.tv_usec);
}

// ---- Options ----------------------------------------------------------------

struct OptionCase {
    const char *name;
    const char *value;
    int result;
    // Reads the affected field as text, so that times, integers and pairs of integers can share
    // one type of expected value.
    std::function<std::string(const qvdns_base *)> field;
    const char *expected;  // the field afterwards (unchanged on -1)
};

std::string i(int v)
{
    return std::to_string(v);
}

// Numbers out of range are mostly pulled to the nearest limit, while text that is not a whole
// number is refused and leaves the default. So "attempts:" turns 1000 into 255 and -5 into 1, but
// refuses "5x". Times under a millisecond are refused, and a cap on seconds keeps the fraction:
// 5000.5 becomes 3600.5. "max-inflight:" refuses -1, yet raises 0 to 1. Names work with or without
// the colon, and an unknown name is ignored with result 0.
const OptionCase OPTION_CASES[] = {
    {"timeout:", "0.0005", -1, [](auto *b) { return tv_text(b->send_timeout); }, "5.0"},
    {"timeout:", "0.001", 0, [](auto *b) { return tv_text(b->send_timeout); }, "0.1000"},
    {"timeout:", "2.5", 0, [](auto *b) { return tv_text(b->send_timeout); }, "2.500000"},
    {"timeout", "7", 0, [](auto *b) { return tv_text(b->send_timeout); }, "7.0"},
    {"timeout:", "inf", -1, [](auto *b) { return tv_text(b->send_timeout); }, "5.0"},
    {"timeout:", "nan", -1, [](auto *b) { return tv_text(b->send_timeout); }, "5.0"},
    {"timeout:", "1e300", -1, [](auto *b) { return tv_text(b->send_timeout); }, "5.0"},
    {"timeout:", "-1", -1, [](auto *b) { return tv_text(b->send_timeout); }, "5.0"},
    {"timeout:", "2s", -1, [](auto *b) { return tv_text(b->send_timeout); }, "5.0"},
    {"timeout:", "", -1, [](auto *b) { return tv_text(b->send_timeout); }, "5.0"},
    {"getaddrinfo-allow-skew:", "0.25", 0, [](auto *b) { return tv_text(b->family_skew_wait); }, "0.250000"},
    {"tcp-idle-timeout:", "9", 0, [](auto *b) { return tv_text(b->tcp_idle_limit); }, "9.0"},
    {"initial-probe-timeout:", "5000.5", 0, [](auto *b) { return tv_text(b->probe_first_delay); }, "3600.500000"},
    {"max-inflight:", "0", 0, [](auto *b) { return i(b->inflight_max) + "/" + i(b->inflight_bucket_count); }, "1/1"},
    {"max-inflight:", "100000", 0, [](auto *b) { return i(b->inflight_max) + "/" + i(b->inflight_bucket_count); }, "65000/13000"},
    {"max-inflight:", "-1", -1, [](auto *b) { return i(b->inflight_max) + "/" + i(b->inflight_bucket_count); }, "64/13"},
    {"attempts:", "1000", 0, [](auto *b) { return i(b->attempts_max); }, "255"},
    {"attempts:", "5", 0, [](auto *b) { return i(b->attempts_max); }, "5"},
    {"attempts:", "", 0, [](auto *b) { return i(b->attempts_max); }, "1"},
    {"attempts:", "0", 0, [](auto *b) { return i(b->attempts_max); }, "1"},
    {"attempts:", "-5", 0, [](auto *b) { return i(b->attempts_max); }, "1"},
    {"attempts:", "5x", -1, [](auto *b) { return i(b->attempts_max); }, "3"},
    {"max-timeouts:", "0", 0, [](auto *b) { return i(b->server_timeouts_max); }, "1"},
    {"max-timeouts:", "300", 0, [](auto *b) { return i(b->server_timeouts_max); }, "255"},
    {"probe-backoff-factor:", "20", 0, [](auto *b) { return i(b->probe_backoff); }, "10"},
    {"edns-udp-size:", "100", 0, [](auto *b) { return i(b->udp_size_max); }, "512"},
    {"edns-udp-size:", "70000", 0, [](auto *b) { return i(b->udp_size_max); }, "65535"},
    {"edns-udp-size:", "1232", 0, [](auto *b) { return i(b->udp_size_max); }, "1232"},
    {"randomize-case:", "0", 0, [](auto *b) { return i(b->case_randomize); }, "0"},
    {"so-sndbuf:", "4096", 0, [](auto *b) { return i(b->so_sndbuf); }, "4096"},
    {"use-vc:", "1", -1, [](auto *b) { return i(b->query_tcp_flags); }, "0"},
    {"use-vc:", "", 0, [](auto *b) { return i(b->query_tcp_flags); }, "2"},
    {"ignore-tc", "", 0, [](auto *b) { return i(b->query_tcp_flags); }, "4"},
    {"bind-to:", "192.0.2.7:99", 0, [](auto *b) { return i(static_cast<int>(b->bind_addr_len)); }, "16"},
    {"bind-to:", "not-an-address", -1, [](auto *b) { return i(static_cast<int>(b->bind_addr_len)); }, "0"},
    {"ndots", "3", 0, [](auto *b) { return i(b->search->ndots); }, "3"},
    {"ndots:", "99999999999", 0, [](auto *b) { return i(b->search->ndots); }, "2147483647"},
    {"ndots:", "", 0, [](auto *b) { return i(b->search->ndots); }, "0"},
    {"nd", "3", 0, [](auto *b) { return i(b->search != nullptr); }, "0"},
    {"no-such-option:", "3", 0, [](auto *b) { return i(b->attempts_max); }, "3"},
};

TEST_F(ResolverConfig, option_values_follow_their_range_rules)
{
    for (const OptionCase &c : OPTION_CASES) {
        // A fresh base gives each row the defaults to start from, which is what the refused rows
        // expect to find unchanged.
        qvdns_base *fresh = qvdns_base_new(loop, 0);
        EXPECT_EQ(qvdns_base_set_option(fresh, c.name, c.value), c.result) << c.name << c.value;
        EXPECT_EQ(c.field(fresh), c.expected) << c.name << c.value;
        qvdns_base_destroy(fresh, 0);
    }
}

TEST_F(ResolverConfig, max_probe_timeout_pulls_a_longer_initial_delay_down_to_whole_seconds)
{
    // Starts above the later maximum of 15, so that lowering the maximum has to change it.
    ASSERT_EQ(qvdns_base_set_option(base, "initial-probe-timeout:", "20.5"), 0);
    qvtest::DnsLogLines log;
    ASSERT_EQ(qvdns_base_set_option(base, "max-probe-timeout:", "15"), 0);
    EXPECT_EQ(base->probe_delay_max, 15);
    // The delay becomes the maximum itself, so the half second of 20.5 is gone.
    EXPECT_EQ(tv_text(base->probe_first_delay), "15.0");
    EXPECT_TRUE(log.contains(false, "Setting maximum probe timeout to 15"));
    EXPECT_TRUE(log.contains(false, "Setting initial probe timeout to"));
    // 99999 is cut to 3600. Raising the maximum again does not bring the earlier delay back.
    ASSERT_EQ(qvdns_base_set_option(base, "max-probe-timeout:", "99999"), 0);
    EXPECT_EQ(base->probe_delay_max, 3600);
    EXPECT_EQ(tv_text(base->probe_first_delay), "15.0");
}

TEST_F(ResolverConfig, values_are_checked_whatever_the_classes_but_applied_only_when_granted)
{
    // The timeout does not belong to the search class, but a bad number is still reported.
    EXPECT_EQ(qvdns_base_set_option_impl(base, "timeout:", "bad", QVDNS_OPT_SEARCH), -1);
    // A good value returns 0 as well, so the result does not tell a caller whether the option was
    // applied.
    EXPECT_EQ(qvdns_base_set_option_impl(base, "timeout:", "9", QVDNS_OPT_SEARCH), 0);
    EXPECT_EQ(base->send_timeout.tv_sec, 5);
    // The search list is created on demand, so a null pointer shows that the ndots value was not
    // applied.
    EXPECT_EQ(qvdns_base_set_option_impl(base, "ndots:", "4", QVDNS_OPT_MISC), 0);
    EXPECT_EQ(base->search, nullptr);
    // Text values are checked only by an option that may apply.
    EXPECT_EQ(qvdns_base_set_option_impl(base, "use-vc:", "1", QVDNS_OPT_SEARCH), 0);
    EXPECT_EQ(qvdns_base_set_option_impl(base, "bind-to:", "junk", QVDNS_OPT_MISC), 0);
    EXPECT_EQ(base->query_tcp_flags, 0);
    EXPECT_EQ(base->bind_addr_len, 0u);
}

TEST_F(ResolverConfig, applied_options_log_their_debug_line)
{
    qvtest::DnsLogLines log;
    qvdns_base_set_option(base, "timeout:", "2.5");
    // The log shows the value in force after clamping, 255, and not the 1000 that was passed.
    qvdns_base_set_option(base, "attempts:", "1000");
    qvdns_base_set_option(base, "ndots:", "2");
    qvdns_base_set_option(base, "so-rcvbuf:", "8192");
    qvdns_base_set_option(base, "use-vc:", "");
    qvdns_base_set_option(base, "max-inflight:", "10");
    for (const char *line : {"Setting timeout to 2.5", "Setting retries to 255", "Setting ndots to 2",
                             "Setting SO_RCVBUF to 8192", "Setting use-vc option",
                             "Setting maximum inflight requests to 10"})
        EXPECT_TRUE(log.contains(false, line)) << line;
}

// ---- resolv.conf --------------------------------------------------------------

struct ResolvCase {
    const char *what;
    std::string content;
    // The classes of settings that the load may apply; lines of other classes leave the base
    // alone.
    int classes;
    // 0 is a normal load; 6 means that no nameserver was usable and the fallback was added.
    int result;
    Strings servers;
    Strings domains;  // nullopt-like: {"<host>"} means the host-name default
    // -1 skips the ndots check, for loads that need not create a search list.
    int ndots;
};

// Stands in the table for a domain that is known only at run time, as it depends on the machine.
const char *const HOST_DEFAULT = "<host>";

const ResolvCase RESOLV_CASES[] = {
    {"servers in file order from the head", "nameserver 192.0.2.1\nnameserver 192.0.2.2:5353\n",
     QVDNS_OPT_NAMESERVERS, 0, {"192.0.2.1:53", "192.0.2.2:5353"}, {}, -1},
    {"comments, blanks and extra tokens",
     "# nameserver 192.0.2.9\n; x\n\n \t \nnameserver\t192.0.2.1   extra tokens\n",
     QVDNS_OPT_NAMESERVERS, 0, {"192.0.2.1:53"}, {}, -1},
    {"keywords are case-sensitive", "Nameserver 192.0.2.1\nnameservers 192.0.2.2\n",
     QVDNS_OPT_NAMESERVERS, 6, {"127.0.0.1:53"}, {}, -1},
    {"no nameserver adds the fallback", "search a.example\n", QVDNS_OPT_NAMESERVERS, 6,
     {"127.0.0.1:53"}, {}, -1},
    {"no fallback when suppressed", "search a.example\n",
     QVDNS_OPT_NAMESERVERS | QVDNS_OPT_NO_DEFAULT_NAMESERVER, 0, {}, {}, -1},
    {"no nameserver class, no servers", "nameserver 192.0.2.1\n", QVDNS_OPT_MISC, 0, {}, {}, -1},
    {"IPv6 servers with and without ports", "nameserver ::1\nnameserver [2001:db8::1]:5300\n",
     QVDNS_OPT_NAMESERVERS, 0, {"[::1]:53", "[2001:db8::1]:5300"}, {}, -1},
    {"scoped IPv6 server", "nameserver fe80::1%1\n", QVDNS_OPT_NAMESERVERS, 0, {"[fe80::1]:53"}, {}, -1},
    {"unparsable server alone leaves the fallback", "nameserver 192.0.2.1:99999\n",
     QVDNS_OPT_NAMESERVERS, 6, {"127.0.0.1:53"}, {}, -1},
    {"last line without newline", "nameserver 192.0.2.1", QVDNS_OPT_NAMESERVERS, 0,
     {"192.0.2.1:53"}, {}, -1},
    {"overlong line is skipped", "nameserver " + std::string(5000, 'x') + "\nnameserver 192.0.2.1\n",
     QVDNS_OPT_NAMESERVERS, 0, {"192.0.2.1:53"}, {}, -1},
    {"search after options resets ndots", "options ndots:3\nsearch a.example b.example\n",
     QVDNS_OPT_SEARCH, 0, {}, {"a.example", "b.example"}, 1},
    {"options after search keep ndots", "search a.example\noptions ndots:3 timeout:2\n",
     QVDNS_OPT_SEARCH, 0, {}, {"a.example"}, 3},
    {"search replaces domain", "domain d.example\nsearch s.example\n", QVDNS_OPT_SEARCH, 0, {},
     {"s.example"}, 1},
    {"domain replaces search", "search s.example t.example\ndomain d.example\n", QVDNS_OPT_SEARCH, 0,
     {}, {"d.example"}, 1},
    {"leading dots are dropped", "search ..lead.example\n", QVDNS_OPT_SEARCH, 0, {}, {"lead.example"}, 1},
    {"no search list falls back to the host name", "nameserver 192.0.2.1\n", QVDNS_OPT_ALL, 0,
     {"192.0.2.1:53"}, {HOST_DEFAULT}, 1},
    {"empty domain line changes nothing", "domain\n", QVDNS_OPT_SEARCH, 0, {}, {HOST_DEFAULT}, 1},
};

TEST_F(ResolverConfig, resolv_conf_files_configure_servers_search_and_options)
{
    for (const ResolvCase &c : RESOLV_CASES) {
        TempFile file(c.content);
        qvdns_base *fresh = qvdns_base_new(loop, 0);
        EXPECT_EQ(qvdns_base_resolv_conf_load(fresh, c.classes, file.path()), c.result) << c.what;
        EXPECT_EQ(nameserver_texts(fresh), c.servers) << c.what;
        Strings domains = c.domains;
        // The marker is swapped for this host's own domain, which may be an empty list.
        if (domains == Strings{HOST_DEFAULT})
            domains = hostname_domains();
        EXPECT_EQ(search_domains(fresh), domains) << c.what;
        if (c.ndots >= 0) {
            // Stops the test here if there is no list, because the next line reads through the
            // pointer.
            ASSERT_NE(fresh->search, nullptr) << c.what;
            EXPECT_EQ(fresh->search->ndots, c.ndots) << c.what;
        }
        qvdns_base_destroy(fresh, 0);
    }
}

TEST_F(ResolverConfig, options_lines_apply_with_the_classes_of_the_load)
{
    // One line mixes good, clamped, unknown and malformed options. A bad one does not stop those
    // after it, and the load still gives 0.
    TempFile file("options timeout:2 attempts:1000 use-vc bogus:1 max-inflight:0x5 edns-udp-size:4096\n");
    EXPECT_EQ(qvdns_base_resolv_conf_load(base, QVDNS_OPT_MISC, file.path()), 0);
    EXPECT_EQ(base->send_timeout.tv_sec, 2);
    EXPECT_EQ(base->attempts_max, 255);
    EXPECT_EQ(base->query_tcp_flags, QVDNS_QUERY_TCP);
    // "0x5" is not read as hexadecimal 5; the option is refused and the default stays.
    EXPECT_EQ(base->inflight_max, 64);
    EXPECT_EQ(base->udp_size_max, 4096);

    TempFile limited("options timeout:9\n");
    EXPECT_EQ(qvdns_base_resolv_conf_load(base, QVDNS_OPT_SEARCH, limited.path()), 0);
    // The second load grants only the search class, so the 2 seconds from the first file stay in
    // force.
    EXPECT_EQ(base->send_timeout.tv_sec, 2);
}

TEST_F(ResolverConfig, missing_file_or_no_path_applies_defaults_and_gives_1)
{
    // A path that does not exist and a null path take the same way: the defaults are applied, and
    // 1 tells the caller that no file was read.
    for (const char *path : {"/nonexistent/corvane/resolv.conf", static_cast<const char *>(nullptr)}) {
        qvdns_base *fresh = qvdns_base_new(loop, 0);
        EXPECT_EQ(qvdns_base_resolv_conf_load(fresh, QVDNS_OPT_ALL, path), 1);
        EXPECT_EQ(nameserver_texts(fresh), Strings{"127.0.0.1:53"});
        EXPECT_EQ(search_domains(fresh), hostname_domains());
        qvdns_base_destroy(fresh, 0);
    }
    // The defaults add the fallback even beside configured servers.
    ASSERT_EQ(qvdns_base_nameserver_add_text(base, "192.0.2.1"), 0);
    EXPECT_EQ(qvdns_base_resolv_conf_load(base, QVDNS_OPT_NAMESERVERS, nullptr), 1);
    EXPECT_EQ(qvdns_base_nameserver_count(base), 2);
}

TEST_F(ResolverConfig, unreadable_file_gives_2_and_applies_nothing)
{
    // A directory can be opened but not read as a file, which separates this case from a missing
    // file.
    char dir[] = "/tmp/corvane-resolver-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Unlike a missing file, a failed read brings no defaults: neither the fallback server nor a
    // search list.
    EXPECT_EQ(qvdns_base_resolv_conf_load(base, QVDNS_OPT_ALL, dir), 2);
    EXPECT_EQ(qvdns_base_nameserver_count(base), 0);
    EXPECT_EQ(base->search, nullptr);
    rmdir(dir);
}

TEST_F(ResolverConfig, hosts_class_also_loads_the_system_hosts_file)
{
    TempFile file("nameserver 192.0.2.1\n");
    EXPECT_EQ(qvdns_base_resolv_conf_load(base, QVDNS_OPT_NAMESERVERS | QVDNS_OPT_HOSTS_FILE, file.path()), 0);
    // Something is listed even on a machine without a hosts file, because the localhost entries
    // are added then.
    EXPECT_NE(base->hosts_head, nullptr);
}

// ---- Search list ----------------------------------------------------------------

TEST_F(ResolverConfig, search_domains_are_pushed_newest_first_and_reset_empties_them)
{
    // Each added domain goes to the front, unlike the names on one "search" line, which keep their
    // order. The leading dot of the second is dropped.
    qvdns_base_search_domain_add(base, "a.example");
    qvdns_base_search_domain_add(base, ".b.example");
    EXPECT_EQ(search_domains(base), (Strings{"b.example", "a.example"}));
    EXPECT_EQ(base->search->num_domains, 2);
    qvdns_base_ndots_set(base, 5);
    EXPECT_EQ(base->search->ndots, 5);
    qvdns_base_search_reset(base);
    EXPECT_EQ(search_domains(base), Strings{});
    // The reset leaves an empty list and not a null pointer, with ndots back at its default of 1.
    EXPECT_EQ(base->search->ndots, 1);
    EXPECT_EQ(base->search->num_domains, 0);
}

TEST_F(ResolverConfig, a_replaced_search_list_lives_while_a_lookup_holds_it)
{
    qvdns_base_search_domain_add(base, "held.example");
    search_list *held = base->search;
    // Takes a reference the way a running lookup would, so the base is no longer the only holder.
    held->refcount++;
    qvdns_base_search_reset(base);
    // The base moves on to a new list, while the old one keeps its domains for its holder.
    EXPECT_NE(base->search, held);
    ASSERT_NE(held->head, nullptr);
    // The domain is compared by its stored length, not up to a terminator.
    EXPECT_EQ(std::string(held->head->domain, static_cast<size_t>(held->head->len)), "held.example");
    // Gives back the reference taken above; without this the old list would never be freed.
    search_list_release(held);
}

// ---- Hosts --------------------------------------------------------------------

struct HostsLineCase {
    const char *line;
    int result;
    Strings entries;
};

// A "#" ends the line even inside a word, so "beta#gamma delta" adds only beta. An address with a
// port is refused, brackets alone are fine, and an address without names adds nothing and still
// gives 0. Entries carry port 0.
const HostsLineCase HOSTS_LINE_CASES[] = {
    {"192.0.2.5 alpha beta#gamma delta", 0, {"alpha=192.0.2.5:0", "beta=192.0.2.5:0"}},
    {"192.0.2.5:80 alpha", -1, {}},
    {"[::1]:53 alpha", -1, {}},
    {"::1\tsix\t six-b", 0, {"six=[::1]:0", "six-b=[::1]:0"}},
    {"[2001:db8::7] seven", 0, {"seven=[2001:db8::7]:0"}},
    {"10.0.0.1 #all comment", 0, {}},
    {"10.0.0.1 one #two", 0, {"one=10.0.0.1:0"}},
    {"10.0.0.1", 0, {}},
    {"# 10.0.0.1 commented", 0, {}},
    {"#10.0.0.1 commented", 0, {}},
    {"", 0, {}},
    {" \t ", 0, {}},
    {"not-an-address host", -1, {}},
};

TEST_F(ResolverConfig, hosts_lines_add_one_entry_per_name)
{
    for (const HostsLineCase &c : HOSTS_LINE_CASES) {
        qvtest::GuardedText line(c.line);
        EXPECT_EQ(qvdns_base_parse_hosts_line(base, line.c_str()), c.result) << c.line;
        EXPECT_EQ(hosts_entries(base), c.entries) << c.line;
        // The base is shared by all rows, so each row's entries are removed before the next
        // comparison.
        qvdns_base_hosts_clear(base);
    }
}

TEST_F(ResolverConfig, hosts_files_append_and_a_missing_file_still_gives_localhost)
{
    // The "bad line here" row is skipped without failing the load, and the last line counts
    // although it has no newline.
    TempFile file("# hosts\n192.0.2.1 one ONE-alias\nbad line here\n\n::1 one\n192.0.2.2 two");
    EXPECT_EQ(qvdns_base_hosts_load(base, file.path()), 0);
    // Entries keep file order and the case of the names, and a name may appear once for each
    // address.
    const Strings from_file = {"one=192.0.2.1:0", "ONE-alias=192.0.2.1:0", "one=[::1]:0", "two=192.0.2.2:0"};
    EXPECT_EQ(hosts_entries(base), from_file);

    const Strings localhost = {"localhost=127.0.0.1:0", "localhost=[::1]:0"};
    // The missing file is reported with -1, but the localhost pair is still appended behind the
    // existing entries.
    EXPECT_EQ(qvdns_base_hosts_load(base, "/nonexistent/corvane/hosts"), -1);
    Strings both = from_file;
    both.insert(both.end(), localhost.begin(), localhost.end());
    EXPECT_EQ(hosts_entries(base), both);

    qvdns_base_hosts_clear(base);
    // With no path at all the same pair is added and the result is 0, as no file was asked for.
    EXPECT_EQ(qvdns_base_hosts_load(base, nullptr), 0);
    EXPECT_EQ(hosts_entries(base), localhost);
}

TEST_F(ResolverConfig, hosts_lookup_walks_every_entry_of_a_name_ignoring_case)
{
    // "two" sits between the matches, so the walk has to skip a record that does not fit.
    TempFile file("192.0.2.1 one\n192.0.2.2 two\n::1 One\n");
    ASSERT_EQ(qvdns_base_hosts_load(base, file.path()), 0);
    hosts_record *first = hosts_record_next(base, "ONE", nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->addrlen, static_cast<int32_t>(sizeof(sockaddr_in)));
    // Passing the last match continues behind it; null starts at the head, and a null result ends
    // the walk.
    hosts_record *second = hosts_record_next(base, "ONE", first);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->hostname, "One");
    EXPECT_EQ(second->addrlen, static_cast<int32_t>(sizeof(sockaddr_in6)));
    EXPECT_EQ(hosts_record_next(base, "ONE", second), nullptr);
    EXPECT_EQ(hosts_record_next(base, "three", nullptr), nullptr);
}

TEST(ResolverHostsPath, default_hosts_path_is_a_fresh_copy)
{
    // Each call allocates its own string, which the caller owns and frees with event_mm_free_.
    char *a = default_hosts_path();
    char *b = default_hosts_path();
    EXPECT_STREQ(a, "/etc/hosts");
    EXPECT_NE(a, b);
    event_mm_free_(a);
    event_mm_free_(b);
}

// ---- Memory -------------------------------------------------------------------

TEST(ResolverConfigMemory, loading_files_fails_cleanly_at_every_allocation)
{
    TempFile resolv("nameserver 192.0.2.1\nnameserver ::1\nsearch a.example b.example\n"
                    "domain\noptions ndots:2 timeout:1\n");
    TempFile hosts("192.0.2.1 one two\n::1 six\n");
    event_base *loop = event_base_new();
    // The base is made outside the sweep, so the injected failures hit the loading and clearing
    // steps and not its creation.
    qvdns_base *base = qvdns_base_new(loop, 0);
    ASSERT_NE(base, nullptr);
    // Results are ignored, since any step may fail under injection. What counts is that the
    // clearing steps bring the base back to its empty state whichever of the loads succeeded.
    auto load_and_clear = [&]() {
        qvdns_base_resolv_conf_load(base, QVDNS_OPT_ALL, resolv.path());
        qvdns_base_hosts_load(base, hosts.path());
        qvdns_base_parse_hosts_line(base, "192.0.2.9 nine");
        qvdns_base_search_domain_add(base, "c.example");
        qvdns_base_nameservers_reset_suspend(base);
        qvdns_base_hosts_clear(base);
        qvdns_base_search_reset(base);
        // The reset above leaves a new empty list, which would count as a leaked block. It is
        // released here, and the pointer is cleared so that neither the next round nor the destroy
        // uses freed memory.
        search_list_release(base->search);
        base->search = nullptr;
    };
    // The loop sizes its descriptor map for the sockets once, for good.
    load_and_clear();
    size_t failed = qvtest::CountingMemory::sweep([&](qvtest::CountingMemory &mm) {
        size_t before = mm.live_blocks();
        load_and_clear();
        // Equal block counts mean that a load cut short by a failure left nothing behind that the
        // clearing steps could not reach.
        EXPECT_EQ(mm.live_blocks(), before);
    });
    // At least five failures must have been injected, or the sweep would have tested too little of
    // the loading.
    EXPECT_GE(failed, 5u);
    qvdns_base_destroy(base, 0);
    event_base_free(loop);
}

}  // namespace
