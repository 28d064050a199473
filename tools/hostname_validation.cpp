// Decides whether a server certificate names the host a client wanted,
// after OpenSSL has verified the chain.
#include "hostname_validation.h"

#include <openssl/x509v3.h>

#include <cstring>

#include "hostcheck.h"

namespace {

// A name's bytes as a zero-terminated text, or NULL when a zero byte sits
// inside it: "good.example\0.evil.example" must not pass for its prefix.
const char *name_text(const ASN1_STRING *name)
{
    const char *data = reinterpret_cast<const char *>(ASN1_STRING_get0_data(name));
    int len = ASN1_STRING_length(name);
    if (!data || len < 0 || std::strlen(data) != static_cast<size_t>(len))
        return nullptr;
    return data;
}

host_match_result match_dns_names(const GENERAL_NAMES *names, const char *hostname)
{
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_DNS)
            continue;
        const char *text = name_text(name->d.dNSName);
        if (!text)
            return MalformedCertificate;
        if (Curl_cert_hostcheck(text, hostname))
            return MatchFound;
    }
    return MatchNotFound;
}

host_match_result match_addresses(const GENERAL_NAMES *names, const hostcheck_address &address)
{
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_IPADD)
            continue;
        const ASN1_OCTET_STRING *ip = name->d.iPAddress;
        if (static_cast<size_t>(ASN1_STRING_length(ip)) == address.len &&
            std::memcmp(ASN1_STRING_get0_data(ip), address.bytes, address.len) == 0)
            return MatchFound;
    }
    return MatchNotFound;
}

host_match_result match_common_name(const X509 *cert, const char *hostname)
{
    const X509_NAME *subject = X509_get_subject_name(cert);
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0)
        return Error;
    const X509_NAME_ENTRY *entry = X509_NAME_get_entry(subject, index);
    const ASN1_STRING *data = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
    if (!data)
        return Error;
    const char *text = name_text(data);
    if (!text)
        return MalformedCertificate;
    return Curl_cert_hostcheck(text, hostname) ? MatchFound : MatchNotFound;
}

}  // namespace

host_match_result validate_hostname(const char *hostname, const X509 *server_cert)
{
    if (!hostname || !server_cert)
        return Error;
    hostcheck_address address;
    bool numeric = hostcheck_parse_address(hostname, &address) != 0;
    // crit tells an absent extension (-1) from a duplicated (-2) or an
    // undecodable one; only an absent one lets the common name speak.
    int crit = -1;
    auto *names = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(server_cert, NID_subject_alt_name, &crit, nullptr));
    if (!names) {
        if (crit != -1)
            return MalformedCertificate;
        // A common name is no place for an address.
        return numeric ? MatchNotFound : match_common_name(server_cert, hostname);
    }
    host_match_result result = numeric ? match_addresses(names, address) : match_dns_names(names, hostname);
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    return result;
}
