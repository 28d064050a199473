// Locale-independent IPv4/IPv6 text conversion, address-and-port parsing,
// an ordering of socket addresses and the address classes.
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <string_view>

#include "address-internal.h"
#include "util-internal.h"

namespace {

// Reads an address text front to back without running past its end.
class Cursor {
public:
    // The view does not own its bytes, so the text must outlive the cursor. pos_ moves only past
    // bytes that were actually read or matched, which keeps it within the text and the
    // substr(pos_) in eat in range.
    explicit Cursor(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ >= text_.size(); }
    // The next byte, or 0 at the end (a NUL never belongs to an address).
    unsigned char peek() const
    {
        return at_end() ? 0 : static_cast<unsigned char>(text_[pos_]);
    }
    // Consumes s only when all of it is next; otherwise the position stays put, so parse_ipv6 can
    // try one separator after another. Near the end substr yields a shorter piece, which simply
    // compares unequal.
    bool eat(std::string_view s)
    {
        if (text_.substr(pos_).substr(0, s.size()) != s)
            return false;
        pos_ += s.size();
        return true;
    }

    // One or more decimal digits. A value above max is refused rather
    // than wrapped, however many digits follow.
    bool read_decimal(uint32_t max, uint32_t *out)
    {
        size_t start = pos_;
        // 64 bits are enough: value is at most max before each step, and ten times UINT32_MAX plus
        // 9 still fits. With max 255, "256" goes 2, 25, 256 and is refused there. Leading zeros
        // are harmless: "007" is 7.
        uint64_t value = 0;
        while (QVUTIL_ISDIGIT_(peek())) {
            value = value * 10 + (peek() - '0');
            if (value > max)
                return false;
            ++pos_;
        }
        if (pos_ == start)
            return false;
        *out = static_cast<uint32_t>(value);
        return true;
    }

    // A number as scanf's %u and atoi read one: leading blanks, one sign,
    // digits. They would turn "-N" into a wrapped or negative value; the
    // only negative that is also in range is zero.
    bool read_scanned_number(uint32_t max, uint32_t *out)
    {
        // Blanks are skipped only before the sign. In "- 5" the digits do not follow the sign
        // directly, so read_decimal finds none and refuses.
        while (QVUTIL_ISSPACE_(peek()))
            ++pos_;
        bool negative = peek() == '-';
        if (negative || peek() == '+')
            ++pos_;
        // A minus sign lowers the limit to 0: "-0" reads as 0, while "-1" exceeds the limit and is
        // refused.
        return read_decimal(negative ? 0 : max, out);
    }

    // A group of one to four hex digits.
    bool read_hex_group(uint16_t *out)
    {
        unsigned value = 0;
        int digits = 0;
        for (; QVUTIL_ISXDIGIT_(peek()); ++pos_) {
            // Refusing the fifth digit keeps value at or below 0xffff, so the narrowing to 16 bits
            // loses nothing.
            if (++digits > 4)
                return false;
            value = value * 16 + static_cast<unsigned>(qvutil_hex_char_to_int_(static_cast<char>(peek())));
        }
        *out = static_cast<uint16_t>(value);
        return digits > 0;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

// "%u.%u.%u.%u" with nothing after the fourth number, each at most 255.
bool parse_ipv4(std::string_view text, uint8_t out[4])
{
    Cursor c(text);
    // Collected apart from out, so a text that fails at its third number, or has something after
    // its fourth, leaves the caller's bytes untouched.
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        uint32_t v;
        if ((i > 0 && !c.eat(".")) || !c.read_scanned_number(255, &v))
            return false;
        bytes[i] = static_cast<uint8_t>(v);
    }
    if (!c.at_end())
        return false;
    memcpy(out, bytes, sizeof(bytes));
    return true;
}

bool parse_ipv6(std::string_view text, uint8_t out[16])
{
    if (text.starts_with("."))
        return false;
    uint16_t words[8] = {};
    int tail_words = 0;
    std::string_view hex = text;
    if (size_t dot = text.find('.'); dot != std::string_view::npos) {
        // An embedded IPv4 part begins where the digits before the first
        // dot begin; it fills the last two words.
        size_t start = dot;
        // Only digits are stepped over, so a blank or sign in front of the first number stays in
        // the hex part, where the group loop refuses it.
        while (start > 0 && QVUTIL_ISDIGIT_(static_cast<unsigned char>(text[start - 1])))
            --start;
        uint8_t v4[4];
        if (!parse_ipv4(text.substr(start), v4))
            return false;
        words[6] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
        words[7] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
        tail_words = 2;
        hex = text.substr(0, start);
    }

    uint16_t groups[8];
    int n = 0;
    // The number of groups read before the "::", or -1 while none has been seen. The gap < 0 tests
    // below thereby also refuse a second "::".
    int gap = -1;
    Cursor c(hex);
    while (!c.at_end()) {
        // Keeps groups[n++] inside the array: anything left over after eight groups is refused
        // before another could be stored.
        if (n > 7)
            return false;
        if (QVUTIL_ISXDIGIT_(c.peek())) {
            // A group takes the colon behind it along. In "1::2" the first pass consumes "1:",
            // which leaves a single colon for the next branch to recognise as the gap.
            if (!c.read_hex_group(&groups[n++]) || (!c.at_end() && !c.eat(":")))
                return false;
        } else if (n > 0 && gap < 0 && c.eat(":")) {
            gap = n;  // the second colon of a "::" after a group
        } else if (n == 0 && gap < 0 && c.eat("::")) {
            gap = 0;
        } else {
            return false;
        }
    }

    int set = n + tail_words;
    // A gap must stand for at least one zero word.
    if (set > 8 || (set == 8 && gap >= 0) || (set < 8 && gap < 0))
        return false;
    if (gap < 0)
        gap = n;
    int after_gap = n - gap;
    for (int k = 0; k < gap; ++k)
        words[k] = groups[k];
    // The words between the two parts keep the zeros they were initialised with. "1::2" has n = 2
    // and gap = 1, so the 2 goes to word 7 and words 1 to 6 stay zero.
    for (int k = 0; k < after_gap; ++k)
        words[8 - tail_words - after_gap + k] = groups[gap + k];
    for (int k = 0; k < 8; ++k) {
        out[2 * k] = static_cast<uint8_t>(words[k] >> 8);
        out[2 * k + 1] = static_cast<uint8_t>(words[k]);
    }
    return true;
}

// 1 for a converted address, 0 for a malformed text, -1 for a family other than IPv4 and IPv6.
int pton_view(int af, std::string_view text, void *dst)
{
    if (af == AF_INET)
        return parse_ipv4(text, static_cast<uint8_t *>(dst)) ? 1 : 0;
    if (af == AF_INET6)
        return parse_ipv6(text, static_cast<uint8_t *>(dst)) ? 1 : 0;
    return -1;
}

// The scope after "%": an interface name, else a decimal index.
bool parse_scope(std::string_view text, unsigned *index)
{
    // if_nametoindex needs a terminated string, which a view does not promise, hence the copy. A
    // text too long for the buffer skips the lookup and can still be a number. The name goes
    // first, so an interface called "3" wins over index 3.
    char name[IF_NAMESIZE];
    if (text.size() < sizeof(name)) {
        memcpy(name, text.data(), text.size());
        name[text.size()] = '\0';
        if ((*index = if_nametoindex(name)) != 0)
            return true;
    }
    // read_decimal rather than the scanned form: blanks and signs are not accepted in an index,
    // and an empty scope fails here.
    Cursor c(text);
    uint32_t n;
    if (!c.read_decimal(UINT32_MAX, &n) || !c.at_end())
        return false;
    *index = n;
    return true;
}

int pton_scope_view(int af, std::string_view text, void *dst, unsigned *indexp)
{
    // Cleared before anything can fail, so an address without a scope reports 0.
    // qvutil_parse_sockaddr_port passes an uninitialised variable and relies on this.
    if (indexp)
        *indexp = 0;
    size_t percent = text.find('%');
    // For IPv4 a "%" is not split off; it stays in the text and makes parse_ipv4 refuse it.
    if (af != AF_INET6 || percent == std::string_view::npos)
        return pton_view(af, text, dst);
    unsigned index;
    if (!parse_scope(text.substr(percent + 1), &index))
        return 0;
    int r = pton_view(af, text.substr(0, percent), dst);
    if (r == 1 && indexp)
        *indexp = index;
    return r;
}

// Copies the text with its terminator or not at all: when len is too small, dst is left alone and
// the result is NULL.
const char *copy_out(const char *text, char *dst, size_t len)
{
    size_t n = strlen(text);
    if (n + 1 > len)
        return nullptr;
    memcpy(dst, text, n + 1);
    return dst;
}

// The longest run of at least two zero words (the first of equal runs),
// or -1; its length in *run_len.
int longest_zero_run(const uint16_t w[8], int *run_len)
{
    // Starting the length at 1 demands a run of two or more, and the strict comparison below keeps
    // the first of equal runs. In 1:0:0:2:0:0:0:3 the run at 1 (length 2) is replaced by the one
    // at 4 (length 3).
    int best = -1;
    *run_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && w[j] == 0)
            ++j;
        if (j - i > *run_len) {
            best = i;
            *run_len = j - i;
        }
        // j == i means a nonzero word, which is stepped over singly; otherwise the scan resumes
        // after the run.
        i = j == i ? i + 1 : j;
    }
    return best;
}

const char *format_ipv6(const uint8_t b[16], char *dst, size_t len)
{
    uint16_t w[8];
    for (int k = 0; k < 8; ++k)
        w[k] = static_cast<uint16_t>(b[2 * k] << 8 | b[2 * k + 1]);
    char buf[64];
    bool leading_zeros = !w[0] && !w[1] && !w[2] && !w[3] && !w[4];
    if (leading_zeros && w[5] == 0xffff) {
        qvutil_snprintf(buf, sizeof(buf), "::%x:%d.%d.%d.%d", w[5], b[12], b[13], b[14], b[15]);
        return copy_out(buf, dst, len);
    }
    if (leading_zeros && w[5] == 0 && w[6] && w[7]) {
        qvutil_snprintf(buf, sizeof(buf), "::%d.%d.%d.%d", b[12], b[13], b[14], b[15]);
        return copy_out(buf, dst, len);
    }
    int run_len;
    int run = longest_zero_run(w, &run_len);
    size_t pos = 0;
    buf[0] = '\0';
    // At most eight groups of four digits and seven colons: no truncation.
    for (int k = 0; k < 8; ++k) {
        if (k == run) {
            pos += static_cast<size_t>(qvutil_snprintf(buf + pos, sizeof(buf) - pos, "::"));
            // The loop's own ++k supplies the last step past the run.
            k += run_len - 1;
            continue;
        }
        // No separator at the start or right after "::", which already ends in a colon.
        const char *sep = (pos > 0 && buf[pos - 1] != ':') ? ":" : "";
        pos += static_cast<size_t>(qvutil_snprintf(buf + pos, sizeof(buf) - pos, "%s%x", sep, w[k]));
    }
    return copy_out(buf, dst, len);
}

// atoi's reading of a port, but a text too large for a port is refused
// instead of being reduced to whatever it wraps to. "80x" is still 80.
int parse_port(std::string_view text)
{
    Cursor c(text);
    uint32_t port;
    // There is no at_end check, so trailing text is tolerated. Port 0 is refused along with an
    // empty text, leaving 1 to 65535 as results and -1 for failure.
    if (!c.read_scanned_number(65535, &port) || port == 0)
        return -1;
    return static_cast<int>(port);
}

// The ports are compared as stored, in network order. The order is consistent but not numeric on a
// little-endian host, where port 256 reads as 1 and sorts before port 1, which reads as 256.
int compare_ports(in_port_t a, in_port_t b, int include_port)
{
    return include_port && a != b ? a - b : 0;
}

}  // namespace

extern "C" int qvutil_inet_pton(int af, const char *src, void *dst)
{
    return pton_view(af, src, dst);
}

extern "C" int qvutil_inet_pton_scope(int af, const char *src, void *dst, unsigned *indexp)
{
    return pton_scope_view(af, src, dst, indexp);
}

extern "C" const char *qvutil_inet_ntop(int af, const void *src, char *dst, size_t len)
{
    const auto *b = static_cast<const uint8_t *>(src);
    if (af == AF_INET) {
        int r = qvutil_snprintf(dst, len, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
        // A result of len or more means the text was cut short. Unlike the IPv6 path, dst may then
        // already hold part of it.
        return (r < 0 || static_cast<size_t>(r) >= len) ? nullptr : dst;
    }
    if (af == AF_INET6)
        return format_ipv6(b, dst, len);
    return nullptr;
}

extern "C" int qvutil_parse_sockaddr_port(const char *ip_as_string, struct sockaddr *out,
                                          int *outlen)
{
    constexpr size_t kMaxAddressText = 128;
    std::string_view text(ip_as_string);
    std::string_view addr = text;
    std::string_view port_text;
    bool has_port = false;
    bool is_ipv6 = false;
    if (text.starts_with("[")) {
        size_t close = text.find(']');
        // close is at least 1 because the text begins with "[", so close - 1 cannot wrap.
        if (close == std::string_view::npos || close - 1 >= kMaxAddressText)
            return -1;
        addr = text.substr(1, close - 1);
        // Anything after "]" other than ":port" is ignored.
        has_port = text.substr(close + 1).starts_with(":");
        if (has_port)
            port_text = text.substr(close + 2);
        is_ipv6 = true;
    } else if (size_t colon = text.find(':'); colon != std::string_view::npos) {
        // A second colon marks a bare IPv6 address, which cannot carry a port here; exactly one
        // colon separates an IPv4 address from its port.
        is_ipv6 = text.find(':', colon + 1) != std::string_view::npos;
        if (!is_ipv6) {
            if (colon >= kMaxAddressText)
                return -1;
            addr = text.substr(0, colon);
            port_text = text.substr(colon + 1);
            has_port = true;
        }
    }
    // Stays 0 when no port was given. An explicit ":0" fails in parse_port.
    int port = 0;
    if (has_port && (port = parse_port(port_text)) < 0)
        return -1;

    if (is_ipv6) {
        sockaddr_in6 sin6{};
        unsigned scope;
        if (pton_scope_view(AF_INET6, addr, &sin6.sin6_addr, &scope) != 1 ||
            *outlen < static_cast<int>(sizeof(sin6)))
            return -1;
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(static_cast<uint16_t>(port));
        sin6.sin6_scope_id = scope;
        // *outlen is the buffer size on entry and the address size on return. The whole buffer is
        // cleared, including the bytes behind the address; the signed check above has already
        // turned away small and negative sizes.
        memset(out, 0, static_cast<size_t>(*outlen));
        memcpy(out, &sin6, sizeof(sin6));
        *outlen = sizeof(sin6);
        return 0;
    }
    sockaddr_in sin{};
    if (pton_view(AF_INET, addr, &sin.sin_addr) != 1 || *outlen < static_cast<int>(sizeof(sin)))
        return -1;
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    memset(out, 0, static_cast<size_t>(*outlen));
    memcpy(out, &sin, sizeof(sin));
    *outlen = sizeof(sin);
    return 0;
}

const char *qvutil_format_sockaddr_port_(const struct sockaddr *sa, char *out, size_t outlen)
{
    char addr[128];
    if (sa->sa_family == AF_INET) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(sa);
        if (qvutil_inet_ntop(AF_INET, &sin->sin_addr, addr, sizeof(addr))) {
            qvutil_snprintf(out, outlen, "%s:%d", addr, ntohs(sin->sin_port));
            return out;
        }
    } else if (sa->sa_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        if (qvutil_inet_ntop(AF_INET6, &sin6->sin6_addr, addr, sizeof(addr))) {
            qvutil_snprintf(out, outlen, "[%s]:%d", addr, ntohs(sin6->sin6_port));
            return out;
        }
    }
    // Also reached when the address could not be written; the number shown is the address family.
    qvutil_snprintf(out, outlen, "<addr with socktype %d>", static_cast<int>(sa->sa_family));
    return out;
}

// Orders by family, then address, then port if include_port is set. The IPv6 scope is not
// compared, so the same link-local address on two interfaces counts as equal.
extern "C" int qvutil_sockaddr_cmp(const struct sockaddr *sa1, const struct sockaddr *sa2,
                                   int include_port)
{
    if (sa1->sa_family != sa2->sa_family)
        return sa1->sa_family - sa2->sa_family;
    if (sa1->sa_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(sa1);
        const auto *b = reinterpret_cast<const sockaddr_in *>(sa2);
        // Compared rather than subtracted, since the difference of two 32-bit values may not fit
        // an int.
        if (a->sin_addr.s_addr != b->sin_addr.s_addr)
            return a->sin_addr.s_addr < b->sin_addr.s_addr ? -1 : 1;
        return compare_ports(a->sin_port, b->sin_port, include_port);
    }
    if (sa1->sa_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(sa1);
        const auto *b = reinterpret_cast<const sockaddr_in6 *>(sa2);
        if (int r = memcmp(a->sin6_addr.s6_addr, b->sin6_addr.s6_addr, 16))
            return r;
        return compare_ports(a->sin6_port, b->sin6_port, include_port);
    }
    // Addresses that share some other family never compare equal, not even one with itself.
    return 1;
}

int qvutil_sockaddr_is_loopback_(const struct sockaddr *sa)
{
    if (sa->sa_family == AF_INET) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(sa);
        return qvutil_v4addr_is_localhost(ntohl(sin->sin_addr.s_addr));
    }
    if (sa->sa_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        return memcmp(&sin6->sin6_addr, &in6addr_loopback, sizeof(in6_addr)) == 0;
    }
    return 0;
}

int qvutil_v4addr_is_local_(const struct in_addr *in)
{
    // Zero is the same in both byte orders, so this test can precede the conversion the helpers
    // need.
    if (in->s_addr == INADDR_ANY)
        return 1;
    uint32_t addr = ntohl(in->s_addr);
    return qvutil_v4addr_is_localhost(addr) || qvutil_v4addr_is_linklocal(addr) ||
           qvutil_v4addr_is_class_d(addr);
}

int qvutil_v6addr_is_local_(const struct in6_addr *in)
{
    static constexpr uint8_t kZero[16] = {};
    const uint8_t *b = in->s6_addr;
    // ::1 is as local as 127.0.0.1: every host with IPv6 lists it, so
    // counting it would make every host look IPv6-connected.
    if (memcmp(b, kZero, sizeof(kZero)) == 0 || memcmp(in, &in6addr_loopback, sizeof(*in)) == 0)
        return 1;
    if (b[0] == 0xfc || b[0] == 0xfd)  // unique local, fc00::/7
        return 1;
    // The top two bits of the second byte decide: fe90 gives 0x80 and matches, as does fec0 with
    // 0xc0, while fe40 gives 0x40 and does not.
    if (b[0] == 0xfe && (b[1] & 0xc0) >= 0x80)  // fe80::/10 and fec0::/10
        return 1;
    return b[0] == 0xff;  // multicast
}
