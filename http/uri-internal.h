// What the URI parser and the encoders share: the cursor every scan reads
// through, the URI character classes and the percent decoder.
#ifndef CORVANE_HTTP_URI_INTERNAL_H_
#define CORVANE_HTTP_URI_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sys/types.h>

#include "core/util-internal.h"

namespace qv::uri {

// A position in a run of bytes that hands them out only within the run:
// peeking past the end gives -1, so a scan stops there without a read.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ >= text_.size(); }
    // The byte ahead bytes from here, as unsigned, or -1 past the end.
    int peek(size_t ahead = 0) const
    {
        return ahead < text_.size() - pos_ ? static_cast<unsigned char>(text_[pos_ + ahead]) : -1;
    }
    void advance(size_t n = 1) { pos_ = n < text_.size() - pos_ ? pos_ + n : text_.size(); }
    bool consume(char c)
    {
        if (peek() != static_cast<unsigned char>(c))
            return false;
        ++pos_;
        return true;
    }
    // The next n bytes (fewer at the end), stepped over.
    std::string_view take(size_t n)
    {
        std::string_view run = text_.substr(pos_, n);
        pos_ += run.size();
        return run;
    }
    // Moves to the next byte that is one of set, or to the end.
    void skip_to_any(std::string_view set)
    {
        size_t at = text_.find_first_of(set, pos_);
        pos_ = at == std::string_view::npos ? text_.size() : at;
    }
    size_t offset() const { return pos_; }
    std::string_view rest() const { return text_.substr(pos_); }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

enum Class : uint8_t {
    kUnreserved = 1 << 0,
    kSubDelim = 1 << 1,
};

constexpr uint8_t classify(unsigned c)
{
    if (QVUTIL_ISALNUM_(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
        c == '~')
        return kUnreserved;
    return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos
               ? kSubDelim
               : 0;
}

struct ClassTable {
    uint8_t cls[256];
};

constexpr ClassTable make_class_table()
{
    ClassTable t{};
    for (unsigned c = 0; c < 256; ++c)
        t.cls[c] = classify(c);
    return t;
}

inline constexpr ClassTable kClassTable = make_class_table();

constexpr bool is_unreserved(unsigned char c) { return kClassTable.cls[c] & kUnreserved; }
constexpr bool is_subdelim(unsigned char c) { return kClassTable.cls[c] & kSubDelim; }

// True when the cursor stands on "%" and two hexadecimal digits.
inline bool at_pct_encoded(const Cursor &cur)
{
    int hi = cur.peek(1), lo = cur.peek(2);
    return cur.peek() == '%' && hi >= 0 && lo >= 0 &&
           QVUTIL_ISXDIGIT_(static_cast<unsigned char>(hi)) &&
           QVUTIL_ISXDIGIT_(static_cast<unsigned char>(lo));
}

}  // namespace qv::uri

// A NUL-terminated copy of text from the memory hooks, or NULL.
char *qvhttp_copy_text_(std::string_view text);

// Percent-decodes length bytes of text into out, which holds length + 1
// bytes, and NUL-terminates it. A '+' becomes a space always for a
// plus_mode of 1, never for 0, and only after the first '?' for a negative
// one. Returns the decoded length; a "%00" leaves a NUL inside it.
ssize_t qvhttp_decode_uri_internal(const char *text, size_t length, char *out, int plus_mode);

#endif
