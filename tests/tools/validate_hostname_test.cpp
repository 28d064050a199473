// validate_hostname over certificates built here: which names it reads
// (subjectAltName DNS names, else the common name; IP addresses for a
// numeric host), names with a zero byte inside, subjectAltName extensions
// that are duplicated or do not decode, and OpenSSL failing to allocate.
#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostname_validation.h"

namespace {

using namespace std::string_literals;

// OpenSSL's allocations go through these from the start of the process, so
// that one of them can be made to fail: when armed with n, the nth fails.
long allocations_until_failure = 0;

// At 0 the counter is disarmed and allows everything. Armed with 3, it goes to 2 and 1, which
// pass, and then to 0, which fails that third request. It then stays at 0, so exactly one
// allocation fails and the ones after it succeed again. A counter at 0 after an armed run
// therefore tells that the failure was reached.
bool allocation_allowed()
{
    return allocations_until_failure <= 0 || --allocations_until_failure > 0;
}

void *failing_malloc(size_t size, const char *, int) { return allocation_allowed() ? std::malloc(size) : nullptr; }
// Growing a block uses up the same count as a new one. On a refusal the old block stays valid and
// still belongs to the caller, as with realloc itself.
void *failing_realloc(void *p, size_t size, const char *, int)
{
    return allocation_allowed() ? std::realloc(p, size) : nullptr;
}
void plain_free(void *p, const char *, int) { std::free(p); }

// Must run before OpenSSL's first allocation, which refuses any later change.
const bool kFailingAllocatorInstalled = CRYPTO_set_mem_functions(failing_malloc, failing_realloc, plain_free) == 1;

// bytes goes into the certificate as it stands, with its length, so it may hold zero bytes; an
// address is given in raw network order, not as text.
struct AltName {
    int type;  // GEN_DNS, GEN_IPADD or GEN_EMAIL
    std::string bytes;
};

AltName dns(std::string name) { return {GEN_DNS, std::move(name)}; }
AltName email(std::string name) { return {GEN_EMAIL, std::move(name)}; }
AltName ip(std::string bytes) { return {GEN_IPADD, std::move(bytes)}; }

// The s suffix keeps the zero bytes: this string has four bytes, where a plain literal turned into
// a std::string would end after the first. The IPv6 one below would come out empty.
const std::string kLoopback4 = "\x7f\0\0\x01"s;
const std::string kLoopback6 = "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01"s;

// Once with an empty list of names still adds the extension, which is a different case from
// Absent: the common name must then stay unread.
enum class AltNames { Absent, Once, Twice, Undecodable };

// One certificate to build, the host to ask about and the verdict expected. Without a common_name
// the subject stays empty; names is used only for Once and Twice.
struct CertCase {
    const char *what;
    std::optional<std::string> common_name;
    AltNames alt_names;
    std::vector<AltName> names;
    const char *host;
    host_match_result want;
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the row in its messages.
void PrintTo(const CertCase &c, std::ostream *os) { *os << c.what << " for " << c.host; }

struct X509Free {
    void operator()(X509 *cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, X509Free>;

bool add_common_name(X509 *cert, const std::string &name)
{
    X509_NAME *subject = X509_get_subject_name(cert);
    const auto *org = reinterpret_cast<const unsigned char *>("Corvane tests");
    const auto *bytes = reinterpret_cast<const unsigned char *>(name.data());
    return X509_NAME_add_entry_by_NID(subject, NID_organizationName, MBSTRING_ASC, org, -1, -1, 0) == 1 &&
           X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING, bytes,
                                      static_cast<int>(name.size()), -1, 0) == 1;
}

// Gives the caller a new name to own, or null. Addresses are stored as octet strings, DNS names
// and e-mail addresses as IA5 strings.
GENERAL_NAME *general_name(const AltName &name)
{
    ASN1_STRING *value = name.type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
    GENERAL_NAME *general = GENERAL_NAME_new();
    if (!value || !general || !ASN1_STRING_set(value, name.bytes.data(), static_cast<int>(name.bytes.size()))) {
        // Until the value is handed over below, the two objects are separate and each must be
        // freed; both calls accept null.
        ASN1_STRING_free(value);
        GENERAL_NAME_free(general);
        return nullptr;
    }
    // The set0 call passes ownership of value to general, so freeing general now frees both.
    GENERAL_NAME_set0_value(general, name.type, value);
    return general;
}

bool add_alt_names(X509 *cert, const std::vector<AltName> &names, int copies)
{
    GENERAL_NAMES *stack = sk_GENERAL_NAME_new_null();
    bool ok = stack != nullptr;
    for (const AltName &name : names) {
        GENERAL_NAME *general = ok ? general_name(name) : nullptr;
        // A successful push makes the stack the owner. After a failed one the name still belongs
        // here and is freed below; once ok is false, the remaining names are not even built.
        ok = general && sk_GENERAL_NAME_push(stack, general) > 0;
        if (!ok)
            GENERAL_NAME_free(general);
    }
    // The stack is encoded anew for each copy and stays ours. X509V3_ADD_APPEND adds without
    // looking for an extension of the same kind, which is what lets Twice produce a duplicate; the
    // default operation would refuse the second.
    for (int i = 0; ok && i < copies; ++i)
        ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, stack, 0, X509V3_ADD_APPEND) == 1;
    sk_GENERAL_NAME_pop_free(stack, GENERAL_NAME_free);
    return ok;
}

// An extension whose value is not a sequence of general names.
bool add_undecodable_alt_names(X509 *cert)
{
    ASN1_OCTET_STRING *value = ASN1_OCTET_STRING_new();
    bool ok = value && ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char *>("\x04\x01z"), 3);
    // This call wraps the bytes as they are, without checking them against the extension's type,
    // so the damage shows only when somebody decodes it.
    X509_EXTENSION *ext = ok ? X509_EXTENSION_create_by_NID(nullptr, NID_subject_alt_name, 0, value) : nullptr;
    ok = ext && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(value);
    return ok;
}

// Gives a null Cert when any step fails. The certificate has no key, no validity dates and no
// signature; the tests ask only about its names.
Cert make_cert(const CertCase &c)
{
    Cert cert(X509_new());
    bool ok = cert && X509_set_version(cert.get(), 2) == 1;
    if (ok && c.common_name)
        ok = add_common_name(cert.get(), *c.common_name);
    if (ok && (c.alt_names == AltNames::Once || c.alt_names == AltNames::Twice))
        ok = add_alt_names(cert.get(), c.names, c.alt_names == AltNames::Twice ? 2 : 1);
    if (ok && c.alt_names == AltNames::Undecodable)
        ok = add_undecodable_alt_names(cert.get());
    return ok ? std::move(cert) : nullptr;
}

// Many rows give a common name equal to the host beside a subjectAltName that does not match.
// Reading the common name there would yield MatchFound, so MatchNotFound proves it was left alone.
// The two zero-byte rows with DNS names differ only in order: the names are taken in turn, and the
// first match or malformed name settles the verdict.
const CertCase kCertCases[] = {
    // Without subjectAltName the first common name decides.
    {"no names at all", std::nullopt, AltNames::Absent, {}, "www.example.com", Error},
    {"common name", "www.example.com", AltNames::Absent, {}, "www.example.com", MatchFound},
    {"common name in capitals", "WWW.Example.COM", AltNames::Absent, {}, "www.example.com", MatchFound},
    {"other common name", "www.example.com", AltNames::Absent, {}, "mail.example.com", MatchNotFound},
    {"wildcard common name", "*.example.com", AltNames::Absent, {}, "www.example.com", MatchFound},
    {"common name with a zero byte", "www.example.com\0.evil.example"s, AltNames::Absent, {}, "www.example.com",
     MalformedCertificate},
    // With subjectAltName the common name is never read.
    {"empty subjectAltName", "www.example.com", AltNames::Once, {}, "www.example.com", MatchNotFound},
    {"IP-only subjectAltName", "www.example.com", AltNames::Once, {ip(kLoopback4)}, "www.example.com",
     MatchNotFound},
    {"e-mail-only subjectAltName", "www.example.com", AltNames::Once, {email("www.example.com")},
     "www.example.com", MatchNotFound},
    {"DNS name", std::nullopt, AltNames::Once, {dns("www.example.com")}, "WWW.example.com", MatchFound},
    {"other DNS name", "www.example.com", AltNames::Once, {dns("mail.example.com")}, "www.example.com",
     MatchNotFound},
    {"wildcard DNS name", std::nullopt, AltNames::Once, {dns("*.example.com")}, "www.example.com", MatchFound},
    {"wildcard DNS name, deeper host", std::nullopt, AltNames::Once, {dns("*.example.com")}, "a.www.example.com",
     MatchNotFound},
    {"wildcard DNS name, parent host", std::nullopt, AltNames::Once, {dns("*.example.com")}, "example.com",
     MatchNotFound},
    {"wildcard over a top-level domain", std::nullopt, AltNames::Once, {dns("*.com")}, "example.com",
     MatchNotFound},
    {"second of several names", std::nullopt, AltNames::Once,
     {email("a@example.com"), ip(kLoopback4), dns("mail.example.com"), dns("*.example.com")}, "www.example.com",
     MatchFound},
    {"DNS name with a zero byte before a match", std::nullopt, AltNames::Once,
     {dns("www.example.com\0.evil.example"s), dns("www.example.com")}, "www.example.com", MalformedCertificate},
    {"DNS name with a zero byte after a match", std::nullopt, AltNames::Once,
     {dns("www.example.com"), dns("www.example.com\0.evil.example"s)}, "www.example.com", MatchFound},
    // A subjectAltName that cannot be read must not let the common name in.
    {"duplicated subjectAltName", "www.example.com", AltNames::Twice, {dns("www.example.com")}, "www.example.com",
     MalformedCertificate},
    {"undecodable subjectAltName", "www.example.com", AltNames::Undecodable, {}, "www.example.com",
     MalformedCertificate},
    // A numeric host matches IP address names only, byte for byte.
    {"IPv4 address", std::nullopt, AltNames::Once, {dns("www.example.com"), ip(kLoopback4)}, "127.0.0.1",
     MatchFound},
    {"other IPv4 address", std::nullopt, AltNames::Once, {ip(kLoopback4)}, "127.0.0.2", MatchNotFound},
    {"IPv6 address", std::nullopt, AltNames::Once, {ip(kLoopback4), ip(kLoopback6)}, "::1", MatchFound},
    {"IPv6 address, host in brackets", std::nullopt, AltNames::Once, {ip(kLoopback6)}, "[::1]", MatchFound},
    {"IPv4 address, IPv4-mapped host", std::nullopt, AltNames::Once, {ip(kLoopback4)}, "::ffff:127.0.0.1",
     MatchNotFound},
    {"IPv6 address, IPv4 host", std::nullopt, AltNames::Once, {ip(kLoopback6)}, "0.0.0.1", MatchNotFound},
    {"address written as a DNS name", std::nullopt, AltNames::Once, {dns("127.0.0.1")}, "127.0.0.1",
     MatchNotFound},
    {"wildcard DNS name over an address", std::nullopt, AltNames::Once, {dns("*.0.0.1")}, "127.0.0.1",
     MatchNotFound},
    {"address as the common name", "127.0.0.1", AltNames::Absent, {}, "127.0.0.1", MatchNotFound},
    {"duplicated subjectAltName, numeric host", std::nullopt, AltNames::Twice, {ip(kLoopback4)}, "127.0.0.1",
     MalformedCertificate},
};

class ValidateHostname : public ::testing::TestWithParam<CertCase> {};

TEST_P(ValidateHostname, certificate_names_decide_as_listed)
{
    const CertCase &c = GetParam();
    Cert cert = make_cert(c);
    // A certificate that could not be built stops the row here, so it is not mistaken for a wrong
    // verdict.
    ASSERT_TRUE(cert) << "building the certificate";
    EXPECT_EQ(validate_hostname(c.host, cert.get()), c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, ValidateHostname, ::testing::ValuesIn(kCertCases));

TEST(ValidateHostnameArguments, absent_host_or_certificate_is_an_error)
{
    // With both arguments present this certificate matches, as the same row in the table shows, so
    // an Error below comes from the null argument alone.
    CertCase c{"common name", "www.example.com", AltNames::Absent, {}, "www.example.com", MatchFound};
    Cert cert = make_cert(c);
    ASSERT_TRUE(cert);
    EXPECT_EQ(validate_hostname(nullptr, cert.get()), Error);
    EXPECT_EQ(validate_hostname("www.example.com", nullptr), Error);
    EXPECT_EQ(validate_hostname(nullptr, nullptr), Error);
}

// Decoding subjectAltName can fail for want of memory; the certificate must
// then be refused, never judged by its common name instead.
TEST(ValidateHostnameMemory, a_failed_allocation_never_lets_the_common_name_decide)
{
    // Without the hooks the counter would never move: the first round would look like a run
    // without failure, give the normal verdict and let the test pass with nothing tried.
    ASSERT_TRUE(kFailingAllocatorInstalled);
    // In the first case the common name equals the host while the DNS name does not, so falling
    // back to it would show up as MatchFound. The second has two names to decode and would
    // normally match.
    const CertCase cases[] = {
        {"other DNS name", "www.example.com", AltNames::Once, {dns("mail.example.com")}, "www.example.com",
         MatchNotFound},
        {"DNS name", "www.example.com", AltNames::Once, {email("a@example.com"), dns("www.example.com")},
         "www.example.com", MatchFound},
    };
    for (const CertCase &c : cases) {
        Cert cert = make_cert(c);
        ASSERT_TRUE(cert);
        bool failure_reached = true;
        // Each round fails one allocation later than the last. If the call makes five, rounds 1 to
        // 5 each lose one and must give MalformedCertificate; in round 6 the counter stops at 1,
        // the normal verdict is due and the loop ends.
        for (long n = 1; failure_reached && n < 1000; ++n) {
            // Armed only after the certificate is built, so the count covers validate_hostname
            // alone.
            allocations_until_failure = n;
            host_match_result got = validate_hostname(c.host, cert.get());
            // This has to be read before the counter is reset, since the reset also leaves it at
            // 0.
            failure_reached = allocations_until_failure == 0;
            allocations_until_failure = 0;
            EXPECT_EQ(got, failure_reached ? MalformedCertificate : c.want) << c.what << ", allocation " << n;
        }
        // Still true here means the limit on n ended the loop before any run got through without a
        // failure, so the normal verdict was never checked.
        EXPECT_FALSE(failure_reached) << c.what << ": still allocating after 1000 allocations";
    }
}

}  // namespace
