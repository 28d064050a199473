// Parsed URIs: the generic-syntax parser (strict, or lenient about the
// characters of request targets), the joiner that writes a record back to
// text, and the checked setters.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <string_view>

#include "core/log-internal.h"
#include "core/mm-internal.h"
#include "corvane/http.h"
#include "uri-internal.h"

// Parses URI text into a heap record that owns a separate copy of each component, and joins such a
// record back into text. A parse moves one cursor from left to right: scheme, then an authority if
// "//" follows, then path, query and fragment, each measured by a grammar check before it is
// copied. The setters run most of the same checks on single components. The flags word in the
// record is shared by all of this: it selects lenient scanning, local sockets and bracket
// stripping, and remembers that brackets were removed so that joining can restore them.
struct qvhttp_uri {
    // Holds the caller's options and one piece of state, QVHTTP_URI_HOST_WAS_BRACKETED, which the
    // parser and the host setter update.
    unsigned flags;
    char *scheme;
    char *userinfo;
    char *host;  // a registered name, or an IP literal (bracketed unless stripped)
    int port;    // -1 when absent
    char *unixsocket;
    char *path;
    // Null means there was no '?', while "" means a '?' with nothing after it; joining "/a?" keeps
    // its '?' for that reason. The fragment follows the same rule with '#'.
    char *query;
    char *fragment;
};

namespace {

using qv::uri::Cursor;
using qv::uri::at_pct_encoded;
using qv::uri::is_subdelim;
using qv::uri::is_unreserved;

constexpr size_t kNone = std::string_view::npos;
constexpr std::string_view kUnixPrefix = "unix:";
// Longest IPv6 text, with an embedded IPv4 address, that fits between brackets.
constexpr size_t kMaxBracketedAddr = 63;

// Selects the delimiters and the allowed characters in qvhttp_end_of_path; the path is the
// strictest, since a '?' ends it but is plain data in the other two.
enum class Part { kPath, kQuery, kFragment };

// ---- Grammar checks ---------------------------------------------------------

bool scheme_ok(std::string_view text)
{
    Cursor cur(text);
    int first = cur.peek();
    // A negative peek means the text is empty, so an empty scheme fails here and ":x" is never
    // split at its colon.
    if (first < 0 || !QVUTIL_ISALPHA_(static_cast<unsigned char>(first)))
        return false;
    for (cur.advance(); !cur.at_end(); cur.advance()) {
        auto c = static_cast<unsigned char>(cur.peek());
        if (!QVUTIL_ISALNUM_(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

// Every byte is unreserved, a sub-delim or one of extra, or starts a
// complete pct-encoded triple.
bool all_chars_ok(std::string_view text, std::string_view extra)
{
    Cursor cur(text);
    while (!cur.at_end()) {
        // The triple must be tried before the single byte: a '%' is in none of the allowed sets,
        // so "%41" passes as a unit while "%4" fails at its '%'.
        if (at_pct_encoded(cur)) {
            cur.advance(3);
            continue;
        }
        auto c = static_cast<unsigned char>(cur.peek());
        if (!is_unreserved(c) && !is_subdelim(c) && extra.find(static_cast<char>(c)) == kNone)
            return false;
        cur.advance();
    }
    return true;
}

bool qvhttp_userinfo_ok(std::string_view text)
{
    return all_chars_ok(text, ":");
}

bool qvhttp_regname_ok(std::string_view text)
{
    // With no extra characters a ':' is refused, so an IPv6 address without brackets cannot pass
    // as a name.
    return all_chars_ok(text, "");
}

// "v", one or more hex digits, ".", then unreserved, sub-delims or ':'.
bool ipvfuture_ok(std::string_view inner)
{
    Cursor cur(inner);
    if (!cur.consume('v'))
        return false;
    size_t digits = 0;
    for (; cur.peek() >= 0 && QVUTIL_ISXDIGIT_(static_cast<unsigned char>(cur.peek())); cur.advance())
        ++digits;
    if (digits == 0 || !cur.consume('.'))
        return false;
    for (; !cur.at_end(); cur.advance()) {
        auto c = static_cast<unsigned char>(cur.peek());
        if (!is_unreserved(c) && !is_subdelim(c) && c != ':')
            return false;
    }
    return true;
}

// Accepts a bracketed literal, brackets included. An inner text starting with 'v' is checked by
// grammar alone; anything else must convert as an IPv6 address.
bool qvhttp_bracket_addr_ok(std::string_view text)
{
    // Three bytes is the least that leaves something between the brackets, which the inner.front()
    // below relies on; "[]" stops here.
    if (text.size() < 3 || text.front() != '[' || text.back() != ']')
        return false;
    std::string_view inner = text.substr(1, text.size() - 2);
    if (inner.front() == 'v')
        return ipvfuture_ok(inner);
    // This bound keeps the copy and its terminating NUL inside addr_text. The copy is needed
    // because the view ends at ']' and not at a NUL.
    if (inner.size() > kMaxBracketedAddr)
        return false;
    char addr_text[kMaxBracketedAddr + 1];
    inner.copy(addr_text, inner.size());
    addr_text[inner.size()] = '\0';
    in6_addr addr;
    return qvutil_inet_pton(AF_INET6, addr_text, &addr) == 1;
}

// Returns the offset of the first '?', '#' or '/', or the full length if there is none;
// "host:80/x" gives 7.
size_t qvhttp_end_of_authority(std::string_view text)
{
    Cursor cur(text);
    cur.skip_to_any("?#/");
    return cur.offset();
}

bool is_path_char(unsigned char c, Part part)
{
    return is_unreserved(c) || is_subdelim(c) || c == ':' || c == '@' || c == '/' ||
           (c == '?' && part != Part::kPath);
}

// Where the component that starts text ends: at its delimiter when
// lenient, else at the first character it may not hold.
size_t qvhttp_end_of_path(std::string_view text, Part part, unsigned flags)
{
    Cursor cur(text);
    if (flags & QVHTTP_URI_LENIENT) {
        // The fragment has no closing delimiter, so its set is empty and the scan runs to the end
        // of the text.
        cur.skip_to_any(part == Part::kPath ? "?#" : part == Part::kQuery ? "#" : "");
        return cur.offset();
    }
    while (!cur.at_end()) {
        if (at_pct_encoded(cur))
            cur.advance(3);
        else if (is_path_char(static_cast<unsigned char>(cur.peek()), part))
            cur.advance();
        else
            break;
    }
    return cur.offset();
}

// A path without a scheme must not read as one: no ':' before the first '/'.
bool qvhttp_path_matches_noscheme(std::string_view path)
{
    // If there is no '/', find gives npos and no colon position exceeds it, so "a:b" fails.
    // "a/b:c" passes, with its colon at 3 and its slash at 1.
    size_t colon = path.find(':');
    return colon == kNone || colon > path.find('/');
}

// Decimal digits only, at most 65535; the value is cut off as soon as it
// passes the limit, so no digit string can overflow it. Empty gives 0.
int qvhttp_parse_port(std::string_view digits)
{
    int port = 0;
    for (Cursor cur(digits); !cur.at_end(); cur.advance()) {
        int c = cur.peek();
        if (!QVUTIL_ISDIGIT_(static_cast<unsigned char>(c)))
            return -1;
        // The check after each digit keeps port at 65535 or less before the next multiplication,
        // so the largest intermediate value is 655359. "65536" reaches 6553 * 10 + 6 and is
        // refused.
        port = port * 10 + (c - '0');
        if (port > 65535)
            return -1;
    }
    return port;
}

// ---- Owned texts ------------------------------------------------------------

// Stores a copy of text in *field; -1 with a warning naming who when the
// copy cannot be made.
int store_text(char **field, std::string_view text, const char *who)
{
    // The old text is gone before the copy is attempted, so a failure leaves the field null and
    // does not restore the former value.
    event_mm_free_(*field);
    *field = qvhttp_copy_text_(text);
    if (!*field) {
        event_warn("%s: strdup", who);
        return -1;
    }
    return 0;
}

qvhttp_uri *new_uri(unsigned flags, const char *who)
{
    auto *uri = mm_calloc_record<qvhttp_uri>();
    if (!uri) {
        event_warn("%s: calloc", who);
        return nullptr;
    }
    // The zeroed record would otherwise claim port 0, which is a valid parsed value and would be
    // written by the joiner.
    uri->port = -1;
    uri->flags = flags;
    return uri;
}

// ---- Parsing ----------------------------------------------------------------

// Where an authority ended, and the two bytes in it that the in-place
// parser overwrites.
struct AuthorityEnd {
    size_t end = kNone;           // where the path begins
    size_t userinfo_end = kNone;  // the '@'
    size_t socket_end = kNone;    // the ':' closing a local socket path
};

// A host part "unix:" path ":" names a local socket. Its closing ':' may
// lie past the end the authority scan found, since the path holds '/'.
int parse_unix_socket(qvhttp_uri *uri, std::string_view text, size_t host_start,
                      AuthorityEnd *out)
{
    size_t path_start = host_start + kUnixPrefix.size();
    size_t close = text.find(':', path_start);
    if (close == kNone)
        return -1;
    if (store_text(&uri->unixsocket, text.substr(path_start, close - path_start),
                   "parse_authority") < 0)
        return -1;
    out->socket_end = close;
    out->end = close + 1;
    return 0;
}

// Splits a trailing ":digits" off the host part. A bare ':' gives no port.
int split_port(qvhttp_uri *uri, std::string_view *host)
{
    // Finds the last byte that is not a digit; only a ':' there marks a port. "[::1]" stops at ']'
    // and keeps its colons, "[::1]:80" gives port 80, and an all-digit host such as "12345" has no
    // such byte and stays whole.
    size_t last = host->find_last_not_of("0123456789");
    if (last == kNone || (*host)[last] != ':')
        return 0;
    std::string_view digits = host->substr(last + 1);
    *host = host->substr(0, last);
    if (digits.empty())
        return 0;
    uri->port = qvhttp_parse_port(digits);
    // The stored -1 looks the same as an absent port, so the return value is what reports a number
    // above 65535.
    return uri->port < 0 ? -1 : 0;
}

int store_host(qvhttp_uri *uri, std::string_view host)
{
    if (!host.empty() && host.front() == '[' && host.back() == ']') {
        if (!qvhttp_bracket_addr_ok(host))
            return -1;
        if (uri->flags & QVHTTP_URI_STRIP_BRACKETS) {
            uri->flags |= QVHTTP_URI_HOST_WAS_BRACKETED;
            // The brackets go only after the literal has been validated with them, and the flag
            // lets add_host put them back.
            host = host.substr(1, host.size() - 2);
        }
    } else if (!qvhttp_regname_ok(host)) {
        return -1;
    }
    return store_text(&uri->host, host, "parse_authority");
}

// Parses text[start, end) as an authority into uri.
int parse_authority(qvhttp_uri *uri, std::string_view text, size_t start, size_t end,
                    AuthorityEnd *out)
{
    std::string_view authority = text.substr(start, end - start);
    out->end = end;
    size_t host_start = start;
    // The first '@' ends the userinfo. A second one lands in the host part, where the name check
    // refuses it.
    size_t at = authority.find('@');
    if (at != kNone) {
        std::string_view userinfo = authority.substr(0, at);
        if (!qvhttp_userinfo_ok(userinfo) ||
            store_text(&uri->userinfo, userinfo, "parse_authority") < 0)
            return -1;
        out->userinfo_end = start + at;
        host_start = start + at + 1;
    }
    std::string_view host = text.substr(host_start, end - host_start);
    // This comes before the port split because the colons around a socket path are not port
    // separators. Without the flag, "unix:" is read as a host named "unix" with an empty port.
    if ((uri->flags & QVHTTP_URI_ALLOW_UNIX_SOCKET) && host.substr(0, kUnixPrefix.size()) == kUnixPrefix)
        return parse_unix_socket(uri, text, host_start, out);
    if (split_port(uri, &host) < 0)
        return -1;
    return store_host(uri, host);
}

// Returns -1 on the first failure and may leave some fields filled; the caller frees the record.
int parse_uri(qvhttp_uri *uri, std::string_view text)
{
    const char *who = "qvhttp_uri_parse_with_flags";
    Cursor cur(text);
    size_t colon = text.find(':');
    // The first colon ends a scheme only if what precedes it is a legal one. "/a:b" keeps its
    // colon in the path, while "localhost:80" parses as scheme "localhost" with path "80".
    if (colon != kNone && scheme_ok(text.substr(0, colon))) {
        if (store_text(&uri->scheme, cur.take(colon), who) < 0)
            return -1;
        cur.advance();
    }

    bool has_authority = cur.rest().substr(0, 2) == "//";
    if (has_authority) {
        cur.advance(2);
        size_t start = cur.offset();
        AuthorityEnd authority;
        if (parse_authority(uri, text, start, start + qvhttp_end_of_authority(cur.rest()),
                            &authority) < 0)
            return -1;
        // Uses the end reported by the authority parser, which for a local socket can lie beyond
        // the one measured above.
        cur.advance(authority.end - start);
    }

    // The path is only viewed here and stored last, once the checks on its relation to scheme and
    // authority have passed.
    std::string_view path = cur.take(qvhttp_end_of_path(cur.rest(), Part::kPath, uri->flags));
    if (cur.consume('?') &&
        store_text(&uri->query, cur.take(qvhttp_end_of_path(cur.rest(), Part::kQuery, uri->flags)),
                   who) < 0)
        return -1;
    if (cur.consume('#') &&
        store_text(&uri->fragment,
                   cur.take(qvhttp_end_of_path(cur.rest(), Part::kFragment, uri->flags)), who) < 0)
        return -1;
    // Strict scanning stops at a character the component may not hold, so "/a b" leaves " b"
    // unread and is refused.
    if (!cur.at_end())
        return -1;

    if (!has_authority && path.substr(0, 2) == "//")
        return -1;
    // A named host always ends at '/', '?', '#' or the end of text, so this catches the socket
    // form, as in "unix:/tmp/s:index".
    if (has_authority && !path.empty() && path.front() != '/')
        return -1;
    if (!uri->scheme && !qvhttp_path_matches_noscheme(path))
        return -1;
    // An empty path is stored as "", so a parsed record has a non-null path.
    return store_text(&uri->path, path, who);
}

// ---- Joining ----------------------------------------------------------------

// The pieces of a joined URI, measured before anything is written.
class Pieces {
public:
    // Stores a view, not a copy, so the text must outlive the write. A piece beyond the array's
    // capacity is dropped without notice; joining adds at most 14.
    void add(std::string_view piece)
    {
        if (count_ < pieces_.size())
            pieces_[count_++] = piece;
    }
    // Counts the bytes without the terminating NUL that write appends.
    size_t length() const
    {
        size_t total = 0;
        for (size_t i = 0; i < count_; ++i)
            total += pieces_[i].size();
        return total;
    }
    void write(char *out) const
    {
        for (size_t i = 0; i < count_; ++i)
            out += pieces_[i].copy(out, pieces_[i].size());
        *out = '\0';
    }

private:
    // scheme ":" "//" userinfo "@" "[" host "]" ":" port path "?" query "#"
    // fragment: the most a URI is joined from.
    std::array<std::string_view, 16> pieces_;
    size_t count_ = 0;
};

void add_userinfo(Pieces *pieces, const qvhttp_uri *uri)
{
    pieces->add("//");
    if (uri->userinfo) {
        pieces->add(uri->userinfo);
        pieces->add("@");
    }
}

// The caller owns port_text because the pieces keep a view into it until they are written. Sixteen
// bytes hold a colon, the ten digits of the largest 32-bit int and the NUL.
void add_host(Pieces *pieces, const qvhttp_uri *uri, char (&port_text)[16])
{
    add_userinfo(pieces, uri);
    bool bracketed = uri->flags & QVHTTP_URI_HOST_WAS_BRACKETED;
    if (bracketed)
        pieces->add("[");
    pieces->add(uri->host);
    if (bracketed)
        pieces->add("]");
    if (uri->port >= 0) {
        int n = qvutil_snprintf(port_text, sizeof port_text, ":%d", uri->port);
        pieces->add(std::string_view(port_text, static_cast<size_t>(n)));
    }
}

// ---- Setters ----------------------------------------------------------------

// Replaces *field with a copy of text, or clears it for NULL.
int replace_text(char **field, const char *text, const char *setter)
{
    if (!text) {
        event_mm_free_(*field);
        *field = nullptr;
        return 0;
    }
    return store_text(field, text, setter);
}

bool component_ok(const qvhttp_uri *uri, const char *text, Part part)
{
    std::string_view view(text);
    // The component is valid only if the scan consumes all of it: a path "a?b" stops at 1 of 3 and
    // is refused, even under lenient flags.
    return qvhttp_end_of_path(view, part, uri->flags) == view.size();
}

int set_component(qvhttp_uri *uri, char **field, const char *text, Part part, const char *setter)
{
    // Only the characters are checked here; rules that involve other components, such as the
    // leading '/' after an authority, are left to the joiner.
    if (text && !component_ok(uri, text, part))
        return -1;
    return replace_text(field, text, setter);
}

}  // namespace

// The source view need not be NUL-terminated. The caller owns the result and releases it with
// event_mm_free_; null means the allocation failed.
char *qvhttp_copy_text_(std::string_view text)
{
    auto *copy = static_cast<char *>(event_mm_malloc_(text.size() + 1));
    if (copy) {
        text.copy(copy, text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

// ---- Records ----------------------------------------------------------------

qvhttp_uri *qvhttp_uri_new(void)
{
    return new_uri(0, __func__);
}

// Also runs on records whose parse failed midway, so some of the fields may still be null.
void qvhttp_uri_free(qvhttp_uri *uri)
{
    event_mm_free_(uri->scheme);
    event_mm_free_(uri->userinfo);
    event_mm_free_(uri->host);
    event_mm_free_(uri->unixsocket);
    event_mm_free_(uri->path);
    event_mm_free_(uri->query);
    event_mm_free_(uri->fragment);
    event_mm_free_(uri);
}

qvhttp_uri *qvhttp_uri_parse_with_flags(const char *text, unsigned flags)
{
    qvhttp_uri *uri = new_uri(flags, __func__);
    if (uri && parse_uri(uri, text) < 0) {
        qvhttp_uri_free(uri);
        uri = nullptr;
    }
    return uri;
}

qvhttp_uri *qvhttp_uri_parse(const char *text)
{
    return qvhttp_uri_parse_with_flags(text, 0);
}

// Parses an authority alone and, on success, writes NULs into the caller's text over the '@' and
// the colon closing a socket path, so the text must be writable. "user@host" is left as "user" and
// "host", each terminated. A failure leaves the text untouched.
qvhttp_uri *qvhttp_uri_parse_authority(char *text, unsigned flags)
{
    qvhttp_uri *uri = new_uri(flags, __func__);
    if (!uri)
        return nullptr;
    std::string_view view(text);
    AuthorityEnd authority;
    // Only an authority: whatever follows it would be dropped unseen.
    if (parse_authority(uri, view, 0, qvhttp_end_of_authority(view), &authority) < 0 ||
        authority.end != view.size() || store_text(&uri->path, "", __func__) < 0) {
        qvhttp_uri_free(uri);
        return nullptr;
    }
    if (authority.userinfo_end != kNone)
        text[authority.userinfo_end] = '\0';
    if (authority.socket_end != kNone)
        text[authority.socket_end] = '\0';
    return uri;
}

// Returns buffer, or null if the pieces do not fit or the record cannot be joined. Nothing is
// written before the size is known, so a failure leaves the buffer as it was.
char *qvhttp_uri_join(const qvhttp_uri *uri, char *buffer, size_t limit)
{
    if (!uri || !buffer || limit == 0)
        return nullptr;
    Pieces pieces;
    char port_text[16];
    if (uri->scheme) {
        pieces.add(uri->scheme);
        pieces.add(":");
    }
    std::string_view path = uri->path ? uri->path : "";
    // After an authority, a path without a leading '/' would run on into
    // the port, host or socket path and read back as part of them.
    if ((uri->unixsocket || uri->host) && !path.empty() && path.front() != '/')
        return nullptr;
    // A socket takes precedence: host and port are then not written. With neither socket nor host,
    // userinfo and port are left out as well.
    if (uri->unixsocket) {
        add_userinfo(&pieces, uri);
        pieces.add(kUnixPrefix);
        pieces.add(uri->unixsocket);
        pieces.add(":");
    } else if (uri->host) {
        add_host(&pieces, uri, port_text);
    }
    pieces.add(path);
    if (uri->query) {
        pieces.add("?");
        pieces.add(uri->query);
    }
    if (uri->fragment) {
        pieces.add("#");
        pieces.add(uri->fragment);
    }
    // Equality fails too, since the NUL needs a byte: a 10-byte URI needs a limit of at least 11.
    if (pieces.length() >= limit)
        return nullptr;
    pieces.write(buffer);
    return buffer;
}

// ---- Accessors --------------------------------------------------------------

const char *qvhttp_uri_get_scheme(const qvhttp_uri *uri) { return uri->scheme; }
const char *qvhttp_uri_get_userinfo(const qvhttp_uri *uri) { return uri->userinfo; }
// The text getters return the record's own storage, valid until that field is set again or the
// record is freed. A host whose brackets were stripped comes back without them.
const char *qvhttp_uri_get_host(const qvhttp_uri *uri) { return uri->host; }
int qvhttp_uri_get_port(const qvhttp_uri *uri) { return uri->port; }
const char *qvhttp_uri_get_unixsocket(const qvhttp_uri *uri) { return uri->unixsocket; }
const char *qvhttp_uri_get_path(const qvhttp_uri *uri) { return uri->path; }
const char *qvhttp_uri_get_query(const qvhttp_uri *uri) { return uri->query; }
const char *qvhttp_uri_get_fragment(const qvhttp_uri *uri) { return uri->fragment; }

void qvhttp_uri_set_flags(qvhttp_uri *uri, unsigned flags)
{
    uri->flags = flags;
}

int qvhttp_uri_set_scheme(qvhttp_uri *uri, const char *scheme)
{
    if (scheme && !scheme_ok(scheme))
        return -1;
    return replace_text(&uri->scheme, scheme, __func__);
}

int qvhttp_uri_set_userinfo(qvhttp_uri *uri, const char *userinfo)
{
    if (userinfo && !qvhttp_userinfo_ok(userinfo))
        return -1;
    return replace_text(&uri->userinfo, userinfo, __func__);
}

int qvhttp_uri_set_host(qvhttp_uri *uri, const char *host)
{
    if (!host) {
        // A flag left over from the old host would put brackets around nothing that needs them, so
        // it is cleared with the host.
        uri->flags &= ~QVHTTP_URI_HOST_WAS_BRACKETED;
        return replace_text(&uri->host, nullptr, __func__);
    }
    std::string_view view(host);
    // The opening bracket alone decides which check applies, so "[::1" is tested as a literal and
    // refused for its missing ']'.
    bool bracketed = !view.empty() && view.front() == '[';
    if (!(bracketed ? qvhttp_bracket_addr_ok(view) : qvhttp_regname_ok(view)))
        return -1;
    bool strip = bracketed && (uri->flags & QVHTTP_URI_STRIP_BRACKETS);
    if (store_text(&uri->host, strip ? view.substr(1, view.size() - 2) : view, __func__) < 0)
        return -1;
    // The flag must describe the host now stored, so it is set or cleared only after the copy has
    // succeeded.
    if (strip)
        uri->flags |= QVHTTP_URI_HOST_WAS_BRACKETED;
    else
        uri->flags &= ~QVHTTP_URI_HOST_WAS_BRACKETED;
    return 0;
}

int qvhttp_uri_set_port(qvhttp_uri *uri, int port)
{
    // -1 is let through because it is the value that removes the port.
    if (port < -1)
        return -1;
    uri->port = port;
    return 0;
}

int qvhttp_uri_set_unixsocket(qvhttp_uri *uri, const char *unixsocket)
{
    return replace_text(&uri->unixsocket, unixsocket, __func__);
}

int qvhttp_uri_set_path(qvhttp_uri *uri, const char *path)
{
    return set_component(uri, &uri->path, path, Part::kPath, __func__);
}

int qvhttp_uri_set_query(qvhttp_uri *uri, const char *query)
{
    return set_component(uri, &uri->query, query, Part::kQuery, __func__);
}

int qvhttp_uri_set_fragment(qvhttp_uri *uri, const char *fragment)
{
    return set_component(uri, &uri->fragment, fragment, Part::kFragment, __func__);
}
