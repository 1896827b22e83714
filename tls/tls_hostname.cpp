// Host names against a certificate: the DNS names of its subject alternative names, else its common
// name. Comparison is exact and whole: no wildcard, no case folding, and a name whose encoded length
// differs from its text (an embedded zero byte) is malformed, never a match. A host written as an IP
// address is compared with the certificate's IP addresses instead, byte for byte.
#include "tls/tls_internal.h"

#include <cstring>
#include <openssl/x509v3.h>

namespace {

// The text of an ASN.1 string against the host: found, not found or malformed.
int tls_compare_name(const char* host, const ASN1_STRING* name)
{
    const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(name));
    auto length = static_cast<std::size_t>(ASN1_STRING_length(name));
    if (data == nullptr) return tls_match_not_found;
    if (strnlen(data, length) != length) return tls_malformed_certificate;
    if (std::strlen(host) == length && std::memcmp(data, host, length) == 0) return tls_match_found;
    return tls_match_not_found;
}

// An IP address as an entry of the alternative names holds it (4 or 16 bytes): found or not found.
int tls_compare_address(const ASN1_OCTET_STRING* address, const ASN1_STRING* name)
{
    return ASN1_STRING_cmp(address, name) == 0 ? tls_match_found : tls_match_not_found;
}

}  // namespace

int tls_match_subject_alt_names(const char* host, X509* certificate)
{
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) return tls_no_san_present;
    // An address is never matched by a DNS name, nor a name by an address.
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(host);
    int wanted = address != nullptr ? GEN_IPADD : GEN_DNS;
    int result = tls_match_not_found;
    for (int index = 0; index < sk_GENERAL_NAME_num(names); index++) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, index);
        if (name->type != wanted) continue;
        int compared = address != nullptr ? tls_compare_address(address, name->d.iPAddress)
                                          : tls_compare_name(host, name->d.dNSName);
        if (compared != tls_match_not_found) {
            result = compared;
            break;
        }
    }
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    ASN1_OCTET_STRING_free(address);
    return result;
}

int tls_match_common_name(const char* host, X509* certificate)
{
    X509_NAME* subject = X509_get_subject_name(certificate);
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return tls_match_error;
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, index);
    const ASN1_STRING* data = entry != nullptr ? X509_NAME_ENTRY_get_data(entry) : nullptr;
    if (data == nullptr || ASN1_STRING_get0_data(data) == nullptr) return tls_match_error;
    return tls_compare_name(host, data);
}

int tls_validate_hostname(const char* host, X509* certificate)
{
    if (host == nullptr || certificate == nullptr) return tls_match_error;
    int result = tls_match_subject_alt_names(host, certificate);
    if (result == tls_no_san_present) return tls_match_common_name(host, certificate);
    return result;
}

const char* tls_hostname_result_name(int result)
{
    switch (result) {
    case tls_match_found:
        return "MatchFound";
    case tls_match_not_found:
        return "MatchNotFound";
    case tls_no_san_present:
        return "NoSANPresent";
    case tls_malformed_certificate:
        return "MalformedCertificate";
    default:
        return "Error";
    }
}
