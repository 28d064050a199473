// Filling a resolver base from text: options by name and value,
// resolv.conf files, the search list with its ndots threshold, and hosts
// files with the lookup of their entries.
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>

#include "core/mm-internal.h"
#include "core/util-internal.h"
#include "dns-internal.h"

namespace {

// A run of bytes inside some larger text; not NUL-terminated.
struct text_span {
    const unsigned char *p;
    size_t len;
};

// Bounds-checked reading of configuration text: lines, and tokens
// separated by spaces and tabs.
struct text_cursor {
    const unsigned char *data;
    size_t len;
    size_t pos;

    static text_cursor over(text_span s) { return {s.p, s.len, 0}; }
    static bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

    // The bytes up to delim (or the end), with delim consumed; false only
    // once the end was passed.
    bool run_until(unsigned char delim, text_span *out)
    {
        if (pos > len)
            return false;
        size_t start = pos;
        while (pos < len && data[pos] != delim)
            pos++;
        *out = {data + start, pos - start};
        pos++;
        return true;
    }
    // The next token, or false when only blanks are left.
    bool token(text_span *out)
    {
        while (pos < len && is_blank(data[pos]))
            pos++;
        if (pos >= len)
            return false;
        size_t start = pos;
        while (pos < len && !is_blank(data[pos]))
            pos++;
        *out = {data + start, pos - start};
        return true;
    }
};

text_span span_of(const char *text, size_t len)
{
    return {reinterpret_cast<const unsigned char *>(text), len};
}

bool span_equals(text_span s, const char *word)
{
    return s.len == strlen(word) && memcmp(s.p, word, s.len) == 0;
}

// A NUL-terminated copy from the memory hooks, or none.
char *span_dup(text_span s)
{
    auto *copy = static_cast<char *>(event_mm_malloc_(s.len + 1));
    if (copy) {
        memcpy(copy, s.p, s.len);
        copy[s.len] = '\0';
    }
    return copy;
}

// ---- Option values ----------------------------------------------------

// Durations are refused above this, so that every accepted one converts
// to a time value exactly.
constexpr double SECONDS_MAX = INT32_MAX;

constexpr int PROBE_DELAY_LIMIT = 3600;

struct option_value {
    const char *text;
    int integer;
    timeval tv;
};

// Decimal, all of it; empty is 0 and -1 is refused. Saturates to int.
bool parse_integer(const char *text, int *out)
{
    char *end;
    long v = strtol(text, &end, 10);
    if (*end != '\0' || v == -1)
        return false;
    *out = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    return true;
}

// Decimal seconds with an optional fraction, all of it, finite, not
// negative and at least 1 ms.
bool parse_seconds(const char *text, timeval *out)
{
    char *end;
    double d = strtod(text, &end);
    if (*end != '\0' || !std::isfinite(d) || d < 0 || d > SECONDS_MAX)
        return false;
    auto sec = static_cast<time_t>(d);
    auto usec = static_cast<suseconds_t>((d - static_cast<double>(sec)) * 1000000);
    if (sec == 0 && usec < 1000)
        return false;
    *out = {sec, usec};
    return true;
}

int clamp(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// How a value is read before the option is applied; TEXT values are
// checked by the option itself, only when its class is granted.
enum class value_kind { INTEGER, SECONDS, TEXT };

// One option: most set one field and log one line, so the row names the
// field, the bounds of an integer (or the flag a TEXT option sets) and
// the message; apply does the rest.
struct option_row {
    const char *name;
    int cls;
    value_kind kind;
    int (*apply)(qvdns_base *base, const option_row &row, const option_value &v);
    int32_t qvdns_base::*int_field;
    timeval qvdns_base::*tv_field;
    int lo, hi;
    const char *message;  // none: applied silently
};

int search_ndots_set(qvdns_base *base, int ndots);

// A duration, logged with the value as given.
int apply_duration(qvdns_base *base, const option_row &row, const option_value &v)
{
    base->*row.tv_field = v.tv;
    qvdns_log_msg(QV_LOG_DEBUG, row.message, v.text);
    return 0;
}

// An integer as given, logged as given.
int apply_integer(qvdns_base *base, const option_row &row, const option_value &v)
{
    base->*row.int_field = v.integer;
    if (row.message)
        qvdns_log_msg(QV_LOG_DEBUG, row.message, v.text);
    return 0;
}

// An integer brought into lo..hi, logged as stored.
int apply_clamped(qvdns_base *base, const option_row &row, const option_value &v)
{
    base->*row.int_field = clamp(v.integer, row.lo, row.hi);
    qvdns_log_msg(QV_LOG_DEBUG, row.message, base->*row.int_field);
    return 0;
}

// A query flag (lo) that takes no value.
int apply_query_flag(qvdns_base *base, const option_row &row, const option_value &v)
{
    if (*v.text)
        return -1;
    base->query_tcp_flags = static_cast<uint16_t>(base->query_tcp_flags | row.lo);
    qvdns_log_msg(QV_LOG_DEBUG, "%s", row.message);
    return 0;
}

int apply_ndots(qvdns_base *base, const option_row &row, const option_value &v)
{
    if (search_ndots_set(base, v.integer) < 0)
        return -1;
    qvdns_log_msg(QV_LOG_DEBUG, row.message, v.integer);
    return 0;
}

int apply_max_inflight(qvdns_base *base, const option_row &row, const option_value &v)
{
    if (qvdns_base_set_max_requests_inflight(base, clamp(v.integer, row.lo, row.hi)) < 0)
        return -1;
    qvdns_log_msg(QV_LOG_DEBUG, row.message, base->inflight_max);
    return 0;
}

int apply_bind_to(qvdns_base *base, const option_row &, const option_value &v)
{
    sockaddr_storage ss;
    int len = sizeof(ss);
    if (qvutil_parse_sockaddr_port(v.text, reinterpret_cast<sockaddr *>(&ss), &len) < 0)
        return -1;
    memcpy(&base->bind_addr, &ss, static_cast<size_t>(len));
    base->bind_addr_len = static_cast<uint32_t>(len);
    return 0;
}

int apply_initial_probe(qvdns_base *base, const option_row &row, const option_value &v)
{
    base->probe_first_delay = v.tv;
    if (base->probe_first_delay.tv_sec > PROBE_DELAY_LIMIT)
        base->probe_first_delay.tv_sec = PROBE_DELAY_LIMIT;
    qvdns_log_msg(QV_LOG_DEBUG, row.message, v.text);
    return 0;
}

int apply_max_probe(qvdns_base *base, const option_row &row, const option_value &v)
{
    apply_clamped(base, row, v);
    if (base->probe_first_delay.tv_sec > base->probe_delay_max) {
        base->probe_first_delay = {base->probe_delay_max, 0};
        qvdns_log_msg(QV_LOG_DEBUG, "Setting initial probe timeout to %s", v.text);
    }
    return 0;
}

int apply_edns_size(qvdns_base *base, const option_row &row, const option_value &v)
{
    base->udp_size_max = static_cast<uint16_t>(clamp(v.integer, row.lo, row.hi));
    qvdns_log_msg(QV_LOG_DEBUG, row.message, base->udp_size_max);
    return 0;
}

using B = qvdns_base;

// In matching order: the first row whose name matches wins. attempts: has
// a floor of 1, as a request with no transmission could never be sent.
constexpr option_row OPTIONS[] = {
    {"ndots:", QVDNS_OPT_SEARCH, value_kind::INTEGER, apply_ndots, nullptr, nullptr, 0, 0,
     "Setting ndots to %d"},
    {"timeout:", QVDNS_OPT_MISC, value_kind::SECONDS, apply_duration, nullptr, &B::send_timeout, 0, 0,
     "Setting timeout to %s"},
    {"getaddrinfo-allow-skew:", QVDNS_OPT_MISC, value_kind::SECONDS, apply_duration, nullptr,
     &B::family_skew_wait, 0, 0, "Setting getaddrinfo-allow-skew to %s"},
    {"max-timeouts:", QVDNS_OPT_MISC, value_kind::INTEGER, apply_clamped, &B::server_timeouts_max,
     nullptr, 1, 255, "Setting maximum allowed timeouts to %d"},
    {"max-inflight:", QVDNS_OPT_MISC, value_kind::INTEGER, apply_max_inflight, nullptr, nullptr, 1,
     65000, "Setting maximum inflight requests to %d"},
    {"attempts:", QVDNS_OPT_MISC, value_kind::INTEGER, apply_clamped, &B::attempts_max, nullptr, 1, 255,
     "Setting retries to %d"},
    {"randomize-case:", QVDNS_OPT_MISC, value_kind::INTEGER, apply_integer, &B::case_randomize, nullptr,
     0, 0, nullptr},
    {"bind-to:", QVDNS_OPT_NAMESERVERS, value_kind::TEXT, apply_bind_to, nullptr, nullptr, 0, 0, nullptr},
    {"initial-probe-timeout:", QVDNS_OPT_MISC, value_kind::SECONDS, apply_initial_probe, nullptr,
     nullptr, 0, 0, "Setting initial probe timeout to %s"},
    {"max-probe-timeout:", QVDNS_OPT_MISC, value_kind::INTEGER, apply_max_probe, &B::probe_delay_max,
     nullptr, 1, PROBE_DELAY_LIMIT, "Setting maximum probe timeout to %d"},
    {"probe-backoff-factor:", QVDNS_OPT_MISC, value_kind::INTEGER, apply_clamped, &B::probe_backoff,
     nullptr, 1, 10, "Setting probe timeout backoff factor to %d"},
    {"so-rcvbuf:", QVDNS_OPT_MISC, value_kind::INTEGER, apply_integer, &B::so_rcvbuf, nullptr, 0, 0,
     "Setting SO_RCVBUF to %s"},
    {"so-sndbuf:", QVDNS_OPT_MISC, value_kind::INTEGER, apply_integer, &B::so_sndbuf, nullptr, 0, 0,
     "Setting SO_SNDBUF to %s"},
    {"tcp-idle-timeout:", QVDNS_OPT_MISC, value_kind::SECONDS, apply_duration, nullptr,
     &B::tcp_idle_limit, 0, 0, "Setting tcp idle timeout to %s"},
    {"use-vc:", QVDNS_OPT_MISC, value_kind::TEXT, apply_query_flag, nullptr, nullptr, QVDNS_QUERY_TCP, 0,
     "Setting use-vc option"},
    {"ignore-tc:", QVDNS_OPT_MISC, value_kind::TEXT, apply_query_flag, nullptr, nullptr,
     QVDNS_QUERY_IGNORE_TC, 0, "Setting ignore-tc option"},
    {"edns-udp-size:", QVDNS_OPT_MISC, value_kind::INTEGER, apply_edns_size, nullptr, nullptr, 512, 65535,
     "Setting edns-udp-size to %d"},
};

// The name itself, the name without its final colon, or the name followed
// by a value ("ndots:5").
bool option_name_matches(const char *token, const char *name)
{
    size_t tlen = strlen(token);
    size_t nlen = strlen(name);
    if (tlen == nlen || tlen + 1 == nlen)
        return strncmp(token, name, tlen) == 0;
    return tlen > nlen && strncmp(token, name, nlen) == 0;
}

bool option_value_parse(const option_row &row, option_value *v)
{
    switch (row.kind) {
    case value_kind::INTEGER:
        return parse_integer(v->text, &v->integer);
    case value_kind::SECONDS:
        return parse_seconds(v->text, &v->tv);
    case value_kind::TEXT:
        return true;
    }
    return false;
}

// ---- Search list --------------------------------------------------------

search_list *base_search_list(qvdns_base *base)
{
    if (!base->search)
        base->search = search_list_create();
    return base->search;
}

int search_ndots_set(qvdns_base *base, int ndots)
{
    search_list *list = base_search_list(base);
    if (!list)
        return -1;
    list->ndots = ndots;
    return 0;
}

void search_postfix_reset(qvdns_base *base)
{
    search_list_release(base->search);
    base->search = search_list_create();
}

void search_postfix_add(qvdns_base *base, text_span domain)
{
    while (domain.len && domain.p[0] == '.') {
        domain.p++;
        domain.len--;
    }
    search_list *list = base_search_list(base);
    if (!list)
        return;
    auto *entry = static_cast<search_postfix *>(event_mm_malloc_(sizeof(search_postfix) + domain.len));
    if (!entry)
        return;
    entry->len = static_cast<int32_t>(domain.len);
    memcpy(entry->domain, domain.p, domain.len);
    entry->next = list->head;
    list->head = entry;
    list->num_domains++;
}

void search_reverse(qvdns_base *base)
{
    if (!base->search)
        return;
    search_postfix *reversed = nullptr;
    search_postfix *cur = base->search->head;
    while (cur) {
        search_postfix *next = cur->next;
        cur->next = reversed;
        reversed = cur;
        cur = next;
    }
    base->search->head = reversed;
}

void search_set_from_hostname(qvdns_base *base)
{
    search_postfix_reset(base);
    char hostname[DNS_NAME_TEXT_BUF];
    if (gethostname(hostname, sizeof(hostname)) < 0)
        return;
    hostname[sizeof(hostname) - 1] = '\0';
    const char *dot = strchr(hostname, '.');
    if (dot)
        search_postfix_add(base, span_of(dot + 1, strlen(dot + 1)));
}

// ---- resolv.conf --------------------------------------------------------

void parse_nameserver_line(qvdns_base *base, text_cursor *cur)
{
    text_span tok;
    if (!cur->token(&tok))
        return;
    char *text = span_dup(tok);
    if (text)
        qvdns_base_nameserver_add_text(base, text);
    event_mm_free_(text);
}

void parse_domain_line(qvdns_base *base, text_cursor *cur)
{
    text_span tok;
    if (!cur->token(&tok))
        return;
    search_postfix_reset(base);
    search_postfix_add(base, tok);
}

void parse_search_line(qvdns_base *base, text_cursor *cur)
{
    search_postfix_reset(base);
    text_span tok;
    while (cur->token(&tok))
        search_postfix_add(base, tok);
    search_reverse(base);
}

// Each token is an option with its value after the first ':'.
void parse_options_line(qvdns_base *base, text_cursor *cur, int classes)
{
    text_span tok;
    while (cur->token(&tok)) {
        char *option = span_dup(tok);
        if (!option)
            continue;
        char *colon = strchr(option, ':');
        qvdns_base_set_option_impl(base, option, colon ? colon + 1 : "", classes);
        event_mm_free_(option);
    }
}

void resolv_conf_parse_line(qvdns_base *base, text_span line, int classes)
{
    text_cursor cur = text_cursor::over(line);
    text_span keyword;
    if (!cur.token(&keyword))
        return;
    if (span_equals(keyword, "nameserver")) {
        if (classes & QVDNS_OPT_NAMESERVERS)
            parse_nameserver_line(base, &cur);
    } else if (span_equals(keyword, "domain")) {
        if (classes & QVDNS_OPT_SEARCH)
            parse_domain_line(base, &cur);
    } else if (span_equals(keyword, "search")) {
        if (classes & QVDNS_OPT_SEARCH)
            parse_search_line(base, &cur);
    } else if (span_equals(keyword, "options")) {
        parse_options_line(base, &cur, classes);
    }
}

bool fallback_nameserver_wanted(int classes)
{
    return (classes & QVDNS_OPT_NAMESERVERS) && !(classes & QVDNS_OPT_NO_DEFAULT_NAMESERVER);
}

void add_fallback_nameserver(qvdns_base *base)
{
    qvdns_base_nameserver_add_text(base, "127.0.0.1");
}

// ---- Hosts --------------------------------------------------------------

// The largest address a hosts entry holds (an IPv6 one).
constexpr int HOSTS_ADDR_MAX = sizeof(sockaddr_in6);

int hosts_record_add(qvdns_base *base, const sockaddr_storage &addr, int addrlen, text_span name)
{
    auto *rec = static_cast<hosts_record *>(event_mm_malloc_(sizeof(hosts_record) + name.len + 1));
    if (!rec)
        return -1;
    memset(rec, 0, sizeof(*rec));
    memcpy(&rec->addr, &addr, static_cast<size_t>(addrlen));
    rec->addrlen = addrlen;
    memcpy(rec->hostname, name.p, name.len);
    rec->hostname[name.len] = '\0';
    rec->prev = base->hosts_tail;
    if (base->hosts_tail)
        base->hosts_tail->next = rec;
    else
        base->hosts_head = rec;
    base->hosts_tail = rec;
    return 0;
}

// The address token of a hosts line: 0 with an address without a port.
int hosts_address_parse(text_span tok, sockaddr_storage *addr, int *addrlen)
{
    char *text = span_dup(tok);
    if (!text)
        return -1;
    *addrlen = sizeof(*addr);
    auto *sa = reinterpret_cast<sockaddr *>(addr);
    int r = qvutil_parse_sockaddr_port(text, sa, addrlen);
    event_mm_free_(text);
    if (r < 0 || *addrlen > HOSTS_ADDR_MAX || sockaddr_port_get(sa) != 0)
        return -1;
    return 0;
}

int hosts_line_parse(qvdns_base *base, text_span line)
{
    text_cursor cur = text_cursor::over(line);
    text_span tok;
    if (!cur.token(&tok) || tok.p[0] == '#')
        return 0;
    sockaddr_storage addr;
    int addrlen;
    if (hosts_address_parse(tok, &addr, &addrlen) < 0)
        return -1;
    while (cur.token(&tok) && tok.p[0] != '#') {
        const void *hash = memchr(tok.p, '#', tok.len);
        if (hash)
            tok.len = static_cast<size_t>(static_cast<const unsigned char *>(hash) - tok.p);
        if (hosts_record_add(base, addr, addrlen, tok) < 0)
            return -1;
        if (hash)
            break;
    }
    return 0;
}

// Every piece between '\n's, the last one too.
template <class Fn>
void for_each_line(const char *content, size_t len, Fn &&fn)
{
    text_cursor cur = text_cursor::over(span_of(content, len));
    text_span line;
    while (cur.run_until('\n', &line))
        fn(line);
}

void hosts_parse_text(qvdns_base *base, const char *text)
{
    hosts_line_parse(base, span_of(text, strlen(text)));
}

}  // namespace

// ---- Options --------------------------------------------------------------

int qvdns_base_set_option_impl(qvdns_base *base, const char *option, const char *val, int classes)
{
    QVDNS_ASSERT_LOCKED(base);
    for (const option_row &row : OPTIONS) {
        if (!option_name_matches(option, row.name))
            continue;
        option_value v{val, 0, {0, 0}};
        if (!option_value_parse(row, &v))
            return -1;
        if (!(classes & row.cls))
            return 0;
        return row.apply(base, row, v);
    }
    return 0;
}

extern "C" int qvdns_base_set_option(qvdns_base *base, const char *option, const char *val)
{
    qv::LockGuard guard(base->lock);
    return qvdns_base_set_option_impl(base, option, val, QVDNS_OPT_ALL);
}

// ---- resolv.conf ----------------------------------------------------------

void qvdns_resolv_set_defaults(qvdns_base *base, int classes)
{
    QVDNS_ASSERT_LOCKED(base);
    if (classes & QVDNS_OPT_SEARCH)
        search_set_from_hostname(base);
    if (fallback_nameserver_wanted(classes))
        add_fallback_nameserver(base);
}

int resolv_conf_load_impl(qvdns_base *base, int classes, const char *path)
{
    QVDNS_ASSERT_LOCKED(base);
    qvdns_log_msg(QV_LOG_DEBUG, "Parsing resolv.conf file %s", path ? path : "(null)");
    if (classes & QVDNS_OPT_HOSTS_FILE) {
        char *hosts = default_hosts_path();
        if (hosts)
            qvdns_base_load_hosts_impl(base, hosts);
        event_mm_free_(hosts);
    }
    if (!path) {
        qvdns_resolv_set_defaults(base, classes);
        return 1;
    }
    char *content;
    size_t len;
    int r = qvutil_read_file_(path, &content, &len, 0);
    if (r == -1) {
        qvdns_resolv_set_defaults(base, classes);
        return 1;
    }
    if (r < 0)
        return 2;
    for_each_line(content, len, [&](text_span line) { resolv_conf_parse_line(base, line, classes); });
    int result = 0;
    if (!base->server_ring && fallback_nameserver_wanted(classes)) {
        add_fallback_nameserver(base);
        result = 6;
    }
    if ((classes & QVDNS_OPT_SEARCH) && (!base->search || !base->search->num_domains))
        search_set_from_hostname(base);
    event_mm_free_(content);
    return result;
}

extern "C" int qvdns_base_resolv_conf_load(qvdns_base *base, int classes, const char *path)
{
    qv::LockGuard guard(base->lock);
    return resolv_conf_load_impl(base, classes, path);
}

// ---- Search list ----------------------------------------------------------

search_list *search_list_create()
{
    auto *list = mm_calloc_record<search_list>();
    if (list) {
        list->refcount = 1;
        list->ndots = 1;
    }
    return list;
}

void search_list_release(search_list *list)
{
    if (!list || --list->refcount > 0)
        return;
    search_postfix *cur = list->head;
    while (cur) {
        search_postfix *next = cur->next;
        event_mm_free_(cur);
        cur = next;
    }
    event_mm_free_(list);
}

extern "C" void qvdns_base_search_reset(qvdns_base *base)
{
    qv::LockGuard guard(base->lock);
    search_postfix_reset(base);
}

extern "C" void qvdns_base_search_domain_add(qvdns_base *base, const char *domain)
{
    qv::LockGuard guard(base->lock);
    search_postfix_add(base, span_of(domain, strlen(domain)));
}

extern "C" void qvdns_base_ndots_set(qvdns_base *base, int ndots)
{
    qv::LockGuard guard(base->lock);
    search_ndots_set(base, ndots);
}

// ---- Hosts ----------------------------------------------------------------

char *default_hosts_path()
{
    return event_mm_strdup_("/etc/hosts");
}

int qvdns_base_load_hosts_impl(qvdns_base *base, const char *path)
{
    QVDNS_ASSERT_LOCKED(base);
    char *content;
    size_t len;
    if (path && qvutil_read_file_(path, &content, &len, 0) == 0) {
        for_each_line(content, len, [&](text_span line) { hosts_line_parse(base, line); });
        event_mm_free_(content);
        return 0;
    }
    hosts_parse_text(base, "127.0.0.1   localhost");
    hosts_parse_text(base, "::1   localhost");
    return path ? -1 : 0;
}

extern "C" int qvdns_base_hosts_load(qvdns_base *base, const char *path)
{
    if (!base)
        base = qvdns_default_base_get();
    if (!base)
        return -1;
    qv::LockGuard guard(base->lock);
    return qvdns_base_load_hosts_impl(base, path);
}

extern "C" void qvdns_base_hosts_clear(qvdns_base *base)
{
    qv::LockGuard guard(base->lock);
    hosts_record *rec = base->hosts_head;
    while (rec) {
        hosts_record *next = rec->next;
        event_mm_free_(rec);
        rec = next;
    }
    base->hosts_head = base->hosts_tail = nullptr;
}

extern "C" int qvdns_base_parse_hosts_line(qvdns_base *base, const char *line)
{
    qv::LockGuard guard(base->lock);
    return hosts_line_parse(base, span_of(line, strlen(line)));
}

hosts_record *hosts_record_next(qvdns_base *base, const char *name, hosts_record *prev)
{
    QVDNS_ASSERT_LOCKED(base);
    for (hosts_record *rec = prev ? prev->next : base->hosts_head; rec; rec = rec->next) {
        if (qvutil_ascii_strcasecmp(rec->hostname, name) == 0)
            return rec;
    }
    return nullptr;
}
