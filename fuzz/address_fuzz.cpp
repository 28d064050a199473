// The address text parsers and formatters. The input is a list of lines,
// each tried as IPv4, IPv6, scoped IPv6 and address-with-port text:
// - what the platform's inet_pton accepts, ours accepts with the same
//   bytes (ours is more lenient, never stricter); IPv4 is exactly what
//   scanf's "%u.%u.%u.%u%c" reads, and an address with a port splits as
//   its form says, with the port atoi reads;
// - whatever ours accepts formats back to text that both parsers read
//   as the same address, mostly the platform's own text, and the
//   formatters never write past the size they are given;
// - the parsed socket addresses are ordered consistently by
//   qvutil_sockaddr_cmp.
// The first 16 input bytes are also formatted as raw addresses.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/address-internal.h"
#include "corvane/util.h"
#include "fuzz_check.h"

namespace {

constexpr size_t kMaxLines = 16;
constexpr unsigned char kUnwritten = 0xa5;

size_t address_size(int af)
{
    return af == AF_INET ? 4 : 16;
}

bool untouched(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != kUnwritten)
            return false;
    return true;
}

// Every output size from 0 to one past the text: NULL until the text and
// its terminator fit, and never a byte written past the size.
void check_ntop_sizes(int af, const void *addr, const char *text)
{
    size_t n = strlen(text);
    unsigned char out[80];
    for (size_t size = 0; size <= n + 1; ++size) {
        memset(out, kUnwritten, sizeof(out));
        const char *r = qvutil_inet_ntop(af, addr, reinterpret_cast<char *>(out), size);
        FUZZ_CHECK(size > n ? r == reinterpret_cast<char *>(out) && strcmp(r, text) == 0
                            : r == nullptr);
        FUZZ_CHECK(untouched(out + size, sizeof(out) - size));
    }
}

// Formats addr and checks that the text reads back as addr, with our
// parser and the platform's.
void check_formats_back(int af, const uint8_t *addr)
{
    char text[64];
    FUZZ_CHECK(qvutil_inet_ntop(af, addr, text, sizeof(text)) == text);
    uint8_t again[16];
    FUZZ_CHECK(qvutil_inet_pton(af, text, again) == 1);
    FUZZ_CHECK(memcmp(again, addr, address_size(af)) == 0);
    FUZZ_CHECK(inet_pton(af, text, again) == 1);
    FUZZ_CHECK(memcmp(again, addr, address_size(af)) == 0);
    // The texts agree with the platform's, apart from when an IPv6
    // address ends in IPv4 notation: only after five zero words here.
    static constexpr uint8_t kFiveZeroWords[10] = {};
    char platform[64];
    if (af == AF_INET || memcmp(addr, kFiveZeroWords, sizeof(kFiveZeroWords)) != 0)
        FUZZ_CHECK(strcmp(text, inet_ntop(af, addr, platform, sizeof(platform))) == 0);
    check_ntop_sizes(af, addr, text);
}

// scanf's %u and atoi have no defined result for numbers past their
// range; with no run of more than nine digits they can serve as the
// reference for the numbers in a text.
bool digit_runs_short(std::string_view text)
{
    size_t run = 0;
    for (char c : text) {
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run > 9)
            return false;
    }
    return true;
}

// IPv4 text is what "%u.%u.%u.%u%c" scans to exactly four numbers of at
// most 255, blanks and signs included.
void check_ipv4_against_scanf(const char *text, int r, const uint8_t *ours)
{
    if (!digit_runs_short(text))
        return;
    unsigned n[4];
    char after;
    bool want = sscanf(text, "%u.%u.%u.%u%c", &n[0], &n[1], &n[2], &n[3], &after) == 4 &&
                n[0] <= 255 && n[1] <= 255 && n[2] <= 255 && n[3] <= 255;
    FUZZ_CHECK((r == 1) == want);
    for (int i = 0; want && i < 4; ++i)
        FUZZ_CHECK(ours[i] == n[i]);
}

void check_family(int af, const char *text)
{
    uint8_t ours[16];
    uint8_t platform[16];
    int r = qvutil_inet_pton(af, text, ours);
    FUZZ_CHECK(r == 0 || r == 1);
    if (inet_pton(af, text, platform) == 1)
        FUZZ_CHECK(r == 1 && memcmp(ours, platform, address_size(af)) == 0);
    if (af == AF_INET)
        check_ipv4_against_scanf(text, r, ours);
    if (r == 1)
        check_formats_back(af, ours);
}

// The index a scope text names: an interface, else a decimal number that
// fits in 32 bits; false for neither.
bool model_scope(const char *scope, unsigned *index)
{
    if ((*index = if_nametoindex(scope)) != 0)
        return true;
    if (!*scope)
        return false;
    uint64_t v = 0;
    for (const char *p = scope; *p; ++p) {
        if (*p < '0' || *p > '9' || (v = v * 10 + static_cast<unsigned>(*p - '0')) > UINT32_MAX)
            return false;
    }
    *index = static_cast<unsigned>(v);
    return true;
}

void check_scoped(const char *text)
{
    uint8_t scoped[16];
    uint8_t plain[16];
    unsigned index = 12345;
    int r = qvutil_inet_pton_scope(AF_INET6, text, scoped, &index);
    const char *percent = strchr(text, '%');
    if (!percent) {
        FUZZ_CHECK(r == qvutil_inet_pton(AF_INET6, text, plain) && index == 0);
        FUZZ_CHECK(r != 1 || memcmp(scoped, plain, 16) == 0);
        return;
    }
    unsigned want_index;
    std::string addr(text, percent);
    int want = model_scope(percent + 1, &want_index) ? qvutil_inet_pton(AF_INET6, addr.c_str(), plain) : 0;
    FUZZ_CHECK(r == want);
    FUZZ_CHECK(index == (r == 1 ? want_index : 0));
    FUZZ_CHECK(r != 1 || memcmp(scoped, plain, 16) == 0);
}

struct Parsed {
    sockaddr_storage ss;
    int len;
    const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&ss); }
};

in_port_t port_of(const Parsed &p)
{
    return p.ss.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in *>(&p.ss)->sin_port
                                     : reinterpret_cast<const sockaddr_in6 *>(&p.ss)->sin6_port;
}

bool same_address(const Parsed &a, const Parsed &b)
{
    if (a.ss.ss_family != b.ss.ss_family)
        return false;
    if (a.ss.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(&a.ss)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in *>(&b.ss)->sin_addr.s_addr;
    return memcmp(&reinterpret_cast<const sockaddr_in6 *>(&a.ss)->sin6_addr,
                  &reinterpret_cast<const sockaddr_in6 *>(&b.ss)->sin6_addr, 16) == 0;
}

int parse_sockaddr(const char *text, Parsed *p, int len)
{
    memset(&p->ss, kUnwritten, sizeof(p->ss));
    p->len = len;
    return qvutil_parse_sockaddr_port(text, reinterpret_cast<sockaddr *>(&p->ss), &p->len);
}

// Formatting into any size writes a terminated prefix of the full text
// (nothing at all into none) and nothing past the size.
void check_format_sizes(const Parsed &p, const char *full)
{
    size_t n = strlen(full);
    unsigned char out[160];
    for (size_t size = 0; size <= n + 1; ++size) {
        memset(out, kUnwritten, sizeof(out));
        qvutil_format_sockaddr_port_(p.sa(), reinterpret_cast<char *>(out), size);
        if (size > 0)
            FUZZ_CHECK(strncmp(reinterpret_cast<char *>(out), full, size - 1) == 0 && out[size - 1] == 0);
        FUZZ_CHECK(untouched(out + size, sizeof(out) - size));
    }
}

// The formatted text parses back to the same address and port (the scope
// is not written). A port of 0 is written as ":0", which no parse
// accepts, so it is left off.
void check_format_parses_back(const Parsed &p)
{
    char text[160];
    FUZZ_CHECK(qvutil_format_sockaddr_port_(p.sa(), text, sizeof(text)) == text);
    std::string again_text = text;
    if (port_of(p) == 0)
        again_text.erase(again_text.rfind(':'));
    Parsed again;
    FUZZ_CHECK(parse_sockaddr(again_text.c_str(), &again, sizeof(again.ss)) == 0);
    FUZZ_CHECK(again.len == p.len && same_address(again, p) && port_of(again) == port_of(p));
    check_format_sizes(p, text);
}

// How an address-with-port text splits: "[v6]" with ":port" right after
// the bracket, two or more colons for bare IPv6, one colon before a port,
// none for bare IPv4. False when the address part is too long.
struct Form {
    bool ipv6 = false;
    std::string addr;
    bool has_port = false;
    std::string port;
};

bool model_form(std::string_view text, Form *f)
{
    constexpr size_t kMaxAddressText = 128;
    size_t colon = text.find(':');
    if (text.starts_with("[")) {
        size_t close = text.find(']');
        if (close == std::string_view::npos || close - 1 >= kMaxAddressText)
            return false;
        f->ipv6 = true;
        f->addr = text.substr(1, close - 1);
        f->has_port = text.substr(close + 1).starts_with(":");
        if (f->has_port)
            f->port = text.substr(close + 2);
    } else if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
        f->ipv6 = true;
        f->addr = text;
    } else if (colon != std::string_view::npos) {
        if (colon >= kMaxAddressText)
            return false;
        f->addr = text.substr(0, colon);
        f->has_port = true;
        f->port = text.substr(colon + 1);
    } else {
        f->addr = text;
    }
    return true;
}

// What the parse must give, from the form, the address parsers and atoi;
// false when the text is refused or atoi's reading is undefined.
bool model_sockaddr(const char *text, bool *ok, Parsed *want)
{
    Form f;
    *ok = false;
    if (!model_form(text, &f))
        return true;
    if (f.has_port && !digit_runs_short(f.port))
        return false;
    int port = f.has_port ? atoi(f.port.c_str()) : 0;
    if (f.has_port && (port < 1 || port > 65535))
        return true;
    memset(&want->ss, 0, sizeof(want->ss));
    if (f.ipv6) {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&want->ss);
        unsigned scope;
        *ok = qvutil_inet_pton_scope(AF_INET6, f.addr.c_str(), &sin6->sin6_addr, &scope) == 1;
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(static_cast<uint16_t>(port));
        sin6->sin6_scope_id = scope;
        want->len = sizeof(sockaddr_in6);
    } else {
        auto *sin = reinterpret_cast<sockaddr_in *>(&want->ss);
        *ok = qvutil_inet_pton(AF_INET, f.addr.c_str(), &sin->sin_addr) == 1;
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<uint16_t>(port));
        want->len = sizeof(sockaddr_in);
    }
    return true;
}

bool check_sockaddr_port(const char *text, Parsed *p)
{
    int r = parse_sockaddr(text, p, sizeof(p->ss));
    bool want_ok;
    Parsed want;
    if (model_sockaddr(text, &want_ok, &want)) {
        FUZZ_CHECK((r == 0) == want_ok);
        // Past the address the caller's whole length is zeroed, as in want.
        FUZZ_CHECK(!want_ok || (p->len == want.len && memcmp(&p->ss, &want.ss, sizeof(p->ss)) == 0));
    }
    if (r != 0) {
        FUZZ_CHECK(r == -1 && p->len == static_cast<int>(sizeof(p->ss)));
        FUZZ_CHECK(untouched(reinterpret_cast<unsigned char *>(&p->ss), sizeof(p->ss)));
        return false;
    }
    sa_family_t family = p->ss.ss_family;
    FUZZ_CHECK(family == AF_INET || family == AF_INET6);
    FUZZ_CHECK(p->len == static_cast<int>(family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)));
    // One byte too few is refused with nothing written.
    Parsed small;
    FUZZ_CHECK(parse_sockaddr(text, &small, p->len - 1) == -1);
    FUZZ_CHECK(small.len == p->len - 1 &&
               untouched(reinterpret_cast<unsigned char *>(&small.ss), sizeof(small.ss)));
    check_format_parses_back(*p);
    return true;
}

int sign(int v)
{
    return (v > 0) - (v < 0);
}

// qvutil_sockaddr_cmp is antisymmetric and transitive, and 0 exactly for
// the same family, address and (when asked) port.
void check_ordering(const std::vector<Parsed> &all)
{
    for (int with_port = 0; with_port < 2; ++with_port) {
        for (const Parsed &a : all) {
            for (const Parsed &b : all) {
                int ab = sign(qvutil_sockaddr_cmp(a.sa(), b.sa(), with_port));
                FUZZ_CHECK(ab == -sign(qvutil_sockaddr_cmp(b.sa(), a.sa(), with_port)));
                bool equal = same_address(a, b) && (!with_port || port_of(a) == port_of(b));
                FUZZ_CHECK((ab == 0) == equal);
                for (const Parsed &c : all) {
                    int bc = sign(qvutil_sockaddr_cmp(b.sa(), c.sa(), with_port));
                    if (ab == bc && ab != 0)
                        FUZZ_CHECK(sign(qvutil_sockaddr_cmp(a.sa(), c.sa(), with_port)) == ab);
                }
            }
        }
    }
}

std::vector<std::string> lines_of(std::string_view input)
{
    std::vector<std::string> lines;
    while (lines.size() < kMaxLines) {
        size_t nl = input.find('\n');
        lines.emplace_back(input.substr(0, nl));
        if (nl == std::string_view::npos)
            break;
        input.remove_prefix(nl + 1);
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    if (size >= 16) {
        check_formats_back(AF_INET, data);
        check_formats_back(AF_INET6, data);
    }
    std::vector<Parsed> parsed;
    for (const std::string &line : lines_of(input)) {
        // The C interface sees the text up to its first NUL.
        const char *text = line.c_str();
        check_family(AF_INET, text);
        check_family(AF_INET6, text);
        check_scoped(text);
        uint8_t unused[16];
        FUZZ_CHECK(qvutil_inet_pton(AF_UNIX, text, unused) == -1);
        Parsed p;
        if (check_sockaddr_port(text, &p))
            parsed.push_back(p);
    }
    check_ordering(parsed);
    return 0;
}
