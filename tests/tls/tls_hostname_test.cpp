// Host names against certificates made in memory: exact whole-name matches only, the common name only
// without alternative names, and a name with a zero byte inside as malformed.
#include "tests/tls/tls_fixture.h"

namespace {

using tls_hostname_test = tls_fixture;

TEST_F(tls_hostname_test, NamesMatchExactlyAndOnlyThroughTheRightField)
{
    struct name_case {
        const char* host;
        const char* common_name;
        std::vector<std::string> dns_names;
        int san;        // tls_match_subject_alt_names
        int validated;  // tls_validate_hostname
        const char* shown;
    };
    const name_case cases[] = {
        {"www.example.com", "ignored", {"a.example", "www.example.com"}, 0, 0, "MatchFound"},
        {"www.example.com", "www.example.com", {"a.example"}, 1, 1, "MatchNotFound"},
        {"www.example.com", "www.example.com", {}, 2, 0, "MatchFound"},
        {"www.example.com", "other.example.com", {}, 2, 1, "MatchNotFound"},
        {"www.example.com", "", {}, 2, 4, "Error"},
        {"www.example.com", "x", {"*.example.com"}, 1, 1, "MatchNotFound"},
        {"WWW.example.com", "x", {"www.example.com"}, 1, 1, "MatchNotFound"},
        {"www.example.com", "x", {"www.example.com."}, 1, 1, "MatchNotFound"},
        {"www.example", "x", {"www.example.com"}, 1, 1, "MatchNotFound"},
        // An address host is compared with the IP address entries alone, as bytes.
        {"127.0.0.1", "x", {"localhost", "IP:127.0.0.1"}, 0, 0, "MatchFound"},
        {"::1", "x", {"IP:127.0.0.1", "IP:0:0::1"}, 0, 0, "MatchFound"},
        {"127.0.0.2", "x", {"IP:127.0.0.1"}, 1, 1, "MatchNotFound"},
        {"127.0.0.1", "127.0.0.1", {"127.0.0.1"}, 1, 1, "MatchNotFound"},
        {"localhost", "x", {"IP:127.0.0.1"}, 1, 1, "MatchNotFound"},
        // The zero byte is found before a later name could match.
        {"www.example.com", "x", {std::string("www.example.com\0.evil", 21), "www.example.com"}, 3, 3,
         "MalformedCertificate"},
    };
    for (const name_case& entry : cases) {
        SCOPED_TRACE(entry.host + std::string(" / ") + entry.common_name);
        test_identity made = issue_certificate({.common_name = entry.common_name, .dns_names = entry.dns_names},
                                               &authority);
        X509* certificate = made.certificate.get();
        EXPECT_EQ(tls_match_subject_alt_names(entry.host, certificate), entry.san);
        EXPECT_EQ(tls_validate_hostname(entry.host, certificate), entry.validated);
        EXPECT_STREQ(tls_hostname_result_name(entry.validated), entry.shown);
    }
    EXPECT_EQ(tls_validate_hostname(nullptr, client.certificate.get()), tls_match_error);
    EXPECT_EQ(tls_validate_hostname("client", nullptr), tls_match_error);
    EXPECT_EQ(tls_match_common_name("client", client.certificate.get()), tls_match_found);
    EXPECT_STREQ(tls_hostname_result_name(tls_no_san_present), "NoSANPresent");
}

}  // namespace
