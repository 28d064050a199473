// Text, environment, file and random helpers used across the library.
#ifndef CORVANE_CORE_UTIL_INTERNAL_H_
#define CORVANE_CORE_UTIL_INTERNAL_H_

#include <cstddef>
#include <cstdint>

#include "corvane/util.h"

// ---- Locale-independent character classes --------------------------------
// The byte is always taken as unsigned: char is signed on some targets and
// unsigned on others, and bytes 128-255 belong to no class.

namespace qv::ctype {

enum Class : uint8_t {
    kAlpha = 1 << 0,
    kDigit = 1 << 1,
    kXDigit = 1 << 2,
    kSpace = 1 << 3,
    kPrint = 1 << 4,
    kLower = 1 << 5,
    kUpper = 1 << 6,
};

constexpr uint8_t classify(unsigned c)
{
    uint8_t bits = 0;
    if (c >= 'a' && c <= 'z')
        bits |= kAlpha | kLower;
    if (c >= 'A' && c <= 'Z')
        bits |= kAlpha | kUpper;
    if (c >= '0' && c <= '9')
        bits |= kDigit | kXDigit;
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
        bits |= kXDigit;
    if ((c >= 0x09 && c <= 0x0d) || c == ' ')
        bits |= kSpace;
    if (c >= 0x20 && c <= 0x7e)
        bits |= kPrint;
    return bits;
}

struct Tables {
    uint8_t cls[256];
    unsigned char lower[256];
    unsigned char upper[256];
};

constexpr Tables make_tables()
{
    Tables t{};
    for (unsigned c = 0; c < 256; ++c) {
        t.cls[c] = classify(c);
        t.lower[c] = static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
        t.upper[c] = static_cast<unsigned char>((c >= 'a' && c <= 'z') ? c - 32 : c);
    }
    return t;
}

inline constexpr Tables kTables = make_tables();

constexpr bool is(unsigned char c, uint8_t cls)
{
    return (kTables.cls[c] & cls) != 0;
}

}  // namespace qv::ctype

constexpr bool QVUTIL_ISALPHA_(unsigned char c) { return qv::ctype::is(c, qv::ctype::kAlpha); }
constexpr bool QVUTIL_ISALNUM_(unsigned char c)
{
    return qv::ctype::is(c, qv::ctype::kAlpha | qv::ctype::kDigit);
}
constexpr bool QVUTIL_ISSPACE_(unsigned char c) { return qv::ctype::is(c, qv::ctype::kSpace); }
constexpr bool QVUTIL_ISDIGIT_(unsigned char c) { return qv::ctype::is(c, qv::ctype::kDigit); }
constexpr bool QVUTIL_ISXDIGIT_(unsigned char c) { return qv::ctype::is(c, qv::ctype::kXDigit); }
constexpr bool QVUTIL_ISPRINT_(unsigned char c) { return qv::ctype::is(c, qv::ctype::kPrint); }
constexpr bool QVUTIL_ISLOWER_(unsigned char c) { return qv::ctype::is(c, qv::ctype::kLower); }
constexpr bool QVUTIL_ISUPPER_(unsigned char c) { return qv::ctype::is(c, qv::ctype::kUpper); }
constexpr unsigned char QVUTIL_TOLOWER_(unsigned char c) { return qv::ctype::kTables.lower[c]; }
constexpr unsigned char QVUTIL_TOUPPER_(unsigned char c) { return qv::ctype::kTables.upper[c]; }

// ---- Text -----------------------------------------------------------------

// Replaces trailing spaces and tabs by NULs; NULL is accepted.
void qvutil_trim_trailing_blanks_(char *s);
// 0-15 for a hex digit, else -1; the character is taken modulo 256.
int qvutil_hex_char_to_int_(char c);
long long qvutil_strtoll(const char *s, char **endptr, int base);

// ---- Environment and files ------------------------------------------------

// 1 when the real and effective user or group ids differ.
int qvutil_is_setuid_or_setgid(void);
// getenv, refused (NULL) to set-user-id and set-group-id processes.
const char *qvutil_getenv_(const char *name);
// open() with close-on-exec; the descriptor or -1.
int qvutil_open_close_on_exec_(const char *pathname, int flags, unsigned mode);
// Reads a whole file into a NUL-terminated block from the memory hooks.
// 0; -1 when it cannot be opened; -2 when it cannot be read.
int qvutil_read_file_(const char *filename, char **content_out, size_t *len_out, int is_binary);

// ---- Random numbers -------------------------------------------------------

// A linear congruential generator for spreading load; never for secrets.
struct qvutil_weakrand_state {
    uint32_t seed;
};
uint32_t qvutil_weak_random_seed_(qvutil_weakrand_state *state, uint32_t seed);
int32_t qvutil_weak_random_(qvutil_weakrand_state *state);
int32_t qvutil_weak_random_range_(qvutil_weakrand_state *state, int32_t top);

// Overwrites with zeros in a way the compiler cannot drop as a dead store.
void qvutil_memclear_(void *mem, size_t len);

// ---- Process-wide state ---------------------------------------------------

int qvutil_setup_global_locks(int enable_locks);
int qvutil_secure_rng_global_setup_locks_(int enable_locks);
void qvutil_free_secure_rng_globals_(void);
void qvutil_free_secure_rng_globals_locks(void);
void qvutil_free_sock_err_globals(void);
void qvutil_free_globals_(void);

#endif
