// Tests of URL analysis and validation, URL texts built from records, and the proxy taken from
// "_HTTP_PROXY" (each proxy case runs in a child process, since the setting is read once per process).
#include "foundation/installation_settings.h"
#include "rest/rest.h"
#include "tests/rest/rest_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Expected parts of one URL record. A null pointer expects a null field. The text member names the
// case in failure messages, so tests that check something other than a parsed text may put a label
// there.
struct url_case {
    const char* text;
    const char* scheme;
    const char* host;
    std::uint32_t port;
    const char* path;
};

void expect_url(const rest_url* url, const url_case& expected)
{
    // The fatal assertion leaves only this helper, which keeps the lines below from reading a null
    // record. The calling test carries on with its next case.
    ASSERT_NE(url, nullptr) << expected.text;
    EXPECT_EQ(rest_shown(url->scheme), rest_shown(expected.scheme)) << expected.text;
    EXPECT_EQ(rest_shown(url->host), rest_shown(expected.host)) << expected.text;
    EXPECT_EQ(url->port, expected.port) << expected.text;
    EXPECT_EQ(rest_shown(url->path), rest_shown(expected.path)) << expected.text;
}

TEST(RestUrl, AnalysisSplitsSchemeHostPortAndPath)
{
    const url_case cases[] = {
        {"http://host", "http", "host", 0, nullptr},
        {"https://host:8443/a/b?x=1", "https", "host", 8443, "/a/b?x=1"},
        {"https://host/x", "https", "host", 443, "/x"},
        {"http://host:/x", "http", "host", 80, "/x"},
        {"http://host:abc/x", "http", "host", 80, "/x"},
        {"http://host:80abc/x", "http", "host", 80, "/x"},
        {"http://host:8080", "http", "host", 8080, nullptr},
        {"http://host:", "http", "host", 0, nullptr},
        {"http://host/", "http", "host", 80, "/"},
        {"ftp://host/x", "ftp", "host", 80, "/x"},
        {"HTTP://host", "HTTP", "host", 0, nullptr},
        {"HTTP://host/x", "HTTP", "host", 80, "/x"},
        {"http://host?x=1", "http", "host?x=1", 0, nullptr},
        {"http://h:4294967296/x", "http", "h", 4294967295u, "/x"},
        // Port digits read as every decimal number is read: blanks and a sign before the digits.
        {"http://host: 8080/x", "http", "host", 8080, "/x"},
        {"http://host:+81/x", "http", "host", 81, "/x"},
        {"http://host:-1/x", "http", "host", 4294967295u, "/x"},
        // A bracketed IPv6 literal is not understood: its first colon ends the host.
        {"http://[::1]:8080/x", "http", "[", 80, "/x"},
        {"http://[::1]/x", "http", "[", 80, "/x"},
        {"host/path", nullptr, nullptr, 0, "host/path"},
        {"host.example/path", nullptr, nullptr, 0, "host.example/path"},
        {"localhost:8080/x", "localhost", nullptr, 0, "8080/x"},
        {"//host/x", nullptr, "host", 0, "/x"},
        {"http:host/x", "http", nullptr, 0, "host/x"},
        {"mailto:a@b.c", "mailto", nullptr, 0, "a@b.c"},
        {"host", nullptr, nullptr, 0, "host"},
        {"", nullptr, nullptr, 0, ""},
        {"://host/x", "", "host", 0, "/x"},
    };
    // Stands ahead of the loop so that the check at the end covers the records of all cases
    // together.
    allocation_balance balance;
    for (const url_case& entry : cases) {
        rest_url* url = rest_analyse_url(entry.text);
        expect_url(url, entry);
        // The release returns null, so the assignment leaves no pointer to the freed record
        // behind.
        url = rest_liberate_url(url);
    }
    EXPECT_EQ(balance.held(), 0);
}

// A null text still gives a real record, equal to a freshly allocated one with null fields and
// port 0, and the caller must release it. Releasing returns null both for a record and for null,
// which is what lets other tests write url = rest_liberate_url(url) or release a null result.
TEST(RestUrl, AnalysisOfNullGivesAnEmptyRecord)
{
    rest_url* url = rest_analyse_url(nullptr);
    expect_url(url, {"(null text)", nullptr, nullptr, 0, nullptr});
    rest_liberate_url(url);
    rest_url* empty = rest_allocate_url();
    expect_url(empty, {"(allocated)", nullptr, nullptr, 0, nullptr});
    EXPECT_EQ(rest_liberate_url(empty), nullptr);
    EXPECT_EQ(rest_liberate_url(nullptr), nullptr);
}

TEST(RestUrl, ValidationSetsDefaultPortsAndRejectsTheRest)
{
    struct validation_case {
        const char* text;
        bool usable;
        // Compared only when the record is usable, so the 0 in the refused rows is a filler.
        std::uint32_t port;
    };
    const validation_case cases[] = {
        {"http://host", true, 80},
        {"https://host", true, 443},
        {"https://host:8443", true, 8443},
        {"ftp://host/x", true, 80},
        {"http://host:65535/x", true, 65535},
        {"HTTP://host", false, 0},
        {"gopher://host", false, 0},
        {"//host/x", false, 0},
        {"host/path", false, 0},
        {"host.example/path", false, 0},
        {"localhost:8080/x", false, 0},
        {"http://host:65536/x", false, 0},
        {"http://h:4294967296/x", false, 0},
        {"http://host:-1/x", false, 0},
        {"http://host:+8080/x", true, 8080},
    };
    allocation_balance balance;
    for (const validation_case& entry : cases) {
        // Validation takes over the analysed record, and its result is the only pointer to keep:
        // the usable record, or null once a refused one has been released. Keeping the analysed
        // pointer as well would risk a second release.
        rest_url* url = rest_validate_url(rest_analyse_url(entry.text));
        EXPECT_EQ(url != nullptr, entry.usable) << entry.text;
        if (url != nullptr) {
            EXPECT_EQ(url->port, entry.port) << entry.text;
        }
        rest_liberate_url(url);
    }
    EXPECT_EQ(rest_validate_url(nullptr), nullptr);
    // Rejected records are released by the validation itself.
    EXPECT_EQ(balance.held(), 0);
}

// Builds a record field by field, which allows combinations that analysis does not give, such as
// "https" with port 0 and a path. The strings are allocated copies because releasing the record
// releases its fields too; a literal stored there would be freed. The caller owns the result.
rest_url* made_url(const char* scheme, const char* host, std::uint32_t port, const char* path)
{
    rest_url* url = rest_allocate_url();
    url->scheme = allocate_string(scheme);
    url->host = allocate_string(host);
    url->port = port;
    url->path = allocate_string(path);
    return url;
}

TEST(RestUrl, TextLeavesOutOnlyTheSchemesOwnDefaultPort)
{
    struct text_case {
        const char* scheme;
        const char* host;
        std::uint32_t port;
        const char* path;
        const char* suffix;
        const char* text;
    };
    // Without a scheme or a host no text can be built, and the expected result is null.
    const text_case cases[] = {
        {"http", "h", 80, "/x", nullptr, "http://h/x"},
        {"https", "h", 80, "/x", nullptr, "https://h:80/x"},
        {"https", "h", 443, nullptr, nullptr, "https://h"},
        {"http", "h", 443, "/x", nullptr, "http://h:443/x"},
        {"http", "h", 8080, nullptr, "?a", "http://h:8080?a"},
        {"https", "h", 0, "/p", nullptr, "https://h:0/p"},
        {"HTTP", "h", 80, "/x", "#f", "HTTP://h:80/x#f"},
        {nullptr, "h", 80, "/x", nullptr, nullptr},
        {"http", nullptr, 80, "/x", nullptr, nullptr},
    };
    allocation_balance balance;
    for (const text_case& entry : cases) {
        rest_url* url = made_url(entry.scheme, entry.host, entry.port, entry.path);
        // The text is an allocation of its own, released apart from the record it was built from.
        char* text = rest_url_text(url, entry.suffix);
        EXPECT_EQ(rest_shown(text), rest_shown(entry.text));
        liberate(text);
        rest_liberate_url(url);
    }
    EXPECT_EQ(rest_url_text(nullptr, nullptr), nullptr);
    EXPECT_EQ(balance.held(), 0);
}

TEST(RestUrl, TextThatDoesNotFitItsAreaIsRefused)
{
    allocation_balance balance;
    std::string path = "/" + std::string(rest_url_area - std::strlen("http://h") - 2, 'p');
    rest_url* url = made_url("http", "h", 80, path.c_str());
    char* text = rest_url_text(url, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::strlen(text), rest_url_area - 1);
    liberate(text);
    // One character more leaves no room for the terminating zero. The answer is null and not a
    // shortened URL.
    EXPECT_EQ(rest_url_text(url, "x"), nullptr);
    rest_liberate_url(url);
    EXPECT_EQ(balance.held(), 0);
}

// The three texts differ in what they leave out: the service has no path, the site has neither
// port nor path, and the address has neither scheme nor path. Port 8443 is not the default of
// "https", so its absence from the site text comes from the site rule and not from the
// default-port rule.
TEST(RestUrl, ServiceSiteAndAddressTexts)
{
    allocation_balance balance;
    rest_url* url = made_url("https", "example.org", 8443, "/a");
    char* service = rest_url_service(url);
    char* site = rest_url_site(url);
    char* address = rest_url_address(url);
    EXPECT_STREQ(service, "https://example.org:8443");
    EXPECT_STREQ(site, "https://example.org");
    EXPECT_STREQ(address, "example.org:8443");
    liberate(service);
    liberate(site);
    liberate(address);
    // Storing the result of the release keeps the record from freeing the same string again later.
    // From here on the service and site texts cannot be built, while the address, which needs no
    // scheme, still can.
    url->scheme = liberate(url->scheme);
    EXPECT_EQ(rest_url_service(url), nullptr);
    EXPECT_EQ(rest_url_site(url), nullptr);
    address = rest_url_address(url);
    EXPECT_STREQ(address, "example.org:8443");
    liberate(address);
    rest_liberate_url(url);
    EXPECT_EQ(balance.held(), 0);
}

// What marks a scheme here is a colon followed by a slash: "ftp:/h" is kept as it is, while
// "localhost:8080" and "a.b:80/x" have a digit after the colon and get the prefix. Analysis
// differs, since it takes "localhost" as a scheme.
TEST(RestUrl, WithSchemeAddsOneOnlyWhenMissing)
{
    struct scheme_case {
        const char* text;
        const char* result;
        bool same;
    };
    const scheme_case cases[] = {
        {"http://h/x", "http://h/x", true},
        {"ftp:/h", "ftp:/h", true},
        {"host/x", "https://host/x", false},
        {"localhost:8080", "https://localhost:8080", false},
        {"a.b:80/x", "https://a.b:80/x", false},
        {"host", "https://host", false},
    };
    allocation_balance balance;
    for (const scheme_case& entry : cases) {
        char* text = allocate_string(entry.text);
        // The function takes over the text. It returns either that same allocation or a new one
        // after releasing the old, so only the result may be released afterwards.
        char* result = rest_url_with_scheme(text, "https");
        EXPECT_STREQ(result, entry.result);
        EXPECT_EQ(result == text, entry.same) << entry.text;
        liberate(result);
    }
    EXPECT_EQ(rest_url_with_scheme(nullptr, "https"), nullptr);
    EXPECT_EQ(balance.held(), 0);
}

// The scheme depends on the name in the setting alone; the test creates no such file. Words such
// as "(null)", "null" and "(none)" count as no file and give "http".
TEST(RestUrl, DefaultSchemeFollowsTheTlsFileSetting)
{
    struct scheme_case {
        const char* tls_file;
        const char* scheme;
    };
    const scheme_case cases[] = {
        {nullptr, "http"}, {"", "http"}, {"(null)", "http"}, {"null", "http"}, {"(none)", "http"}, {"tls.xml", "https"},
    };
    // The setting is global to the process, so it is put back for later tests. The checks in the
    // loop are non-fatal, so the restoring line is reached even when a case fails.
    const char* saved = installation_settings.tls_file;
    for (const scheme_case& entry : cases) {
        installation_settings.tls_file = entry.tls_file;
        EXPECT_STREQ(rest_default_scheme(), entry.scheme) << rest_shown(entry.tls_file);
    }
    installation_settings.tls_file = saved;
}

TEST(RestUrl, AbsoluteUrlKeepsHttpTextsAndPrefixesOthers)
{
    struct absolute_case {
        const char* text;
        const char* result;
    };
    const absolute_case cases[] = {
        {"http://a/b", "http://a/b"},
        {"https://a/b", "https://a/b"},
        {"http:x", "http:x"},
        {"a.example:8080", "http://a.example:8080"},
        {"httpx", "http://httpx"},
        {"HTTP://a", "http://HTTP://a"},
        {"", "http://"},
    };
    const char* saved = installation_settings.tls_file;
    installation_settings.tls_file = nullptr;
    char buffer[2048];
    for (const absolute_case& entry : cases) {
        // The result is the caller's own buffer and not an allocation, so nothing is released
        // here.
        EXPECT_EQ(rest_absolute_url(buffer, sizeof buffer, entry.text), buffer);
        EXPECT_STREQ(buffer, entry.result);
    }
    installation_settings.tls_file = "tls.xml";
    EXPECT_STREQ(rest_absolute_url(buffer, sizeof buffer, "host:443/x"), "https://host:443/x");
    installation_settings.tls_file = saved;
}

TEST(RestUrl, AbsoluteUrlRefusesWhatDoesNotFit)
{
    char buffer[12];
    EXPECT_STREQ(rest_absolute_url(buffer, sizeof buffer, "http://abc"), "http://abc");
    EXPECT_STREQ(rest_absolute_url(buffer, sizeof buffer, "http://abcd"), "http://abcd");
    EXPECT_EQ(rest_absolute_url(buffer, sizeof buffer, "http://abcde"), nullptr);
    // A refusal also empties the buffer, so the text of the previous call cannot be mistaken for a
    // result.
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(rest_absolute_url(buffer, sizeof buffer, "abcde"), nullptr);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(rest_absolute_url(buffer, sizeof buffer, nullptr), nullptr);
    EXPECT_EQ(rest_absolute_url(buffer, 0, "a"), nullptr);
}

// Proxy cases run in a child process: the child sets the environment, calls rest_proxy_url as
// told, and exits 0 only when every result matched (a mismatch is described on standard error).
struct proxy_case {
    const char* proxy;  // null: the variable is absent
    const char* text;
    url_case expected;
};

// Reports by its return value and not by test assertions, because it runs in a child process whose
// only answer to the parent is the exit code.
bool proxy_matches(const rest_url* url, const url_case& expected)
{
    // Null matches only null. Both sides are tested before strcmp, which must not be given a null
    // pointer.
    auto same = [](const char* left, const char* right) {
        return left == nullptr ? right == nullptr : right != nullptr && std::strcmp(left, right) == 0;
    };
    bool matches = url != nullptr && same(url->scheme, expected.scheme) && same(url->host, expected.host) &&
                   url->port == expected.port && same(url->path, expected.path);
    if (!matches && url != nullptr)
        std::fprintf(stderr, "got %s %s %u %s\n", rest_shown(url->scheme).c_str(), rest_shown(url->host).c_str(),
                     static_cast<unsigned>(url->port), rest_shown(url->path).c_str());
    return matches;
}

[[noreturn]] void proxy_child(const proxy_case& entry)
{
    test_set_environment("_HTTP_PROXY", entry.proxy);
    allocation_balance balance;
    rest_url* url = rest_proxy_url(entry.text);
    bool matches = proxy_matches(url, entry.expected);
    rest_liberate_url(url);
    // The record is released before the balance is read, so a leak fails the case just as a wrong
    // field does.
    std::exit(matches && balance.held() == 0 ? 0 : 1);
}

TEST(RestProxy, RequestsGoToTheProxyWithTheWholeUrlAsPath)
{
    const proxy_case cases[] = {
        {"http://proxy:3128", "https://h/x", {"https://h/x", "http", "proxy", 3128, "https://h/x"}},
        {"http://proxy:3128", "http://h:81/a?b=1", {"", "http", "proxy", 3128, "http://h:81/a?b=1"}},
        {"http://proxy", "http://h/x", {"", "http", "proxy", 0, "http://h/x"}},
        {"http://proxy/ignored", "http://h/x", {"", "http", "proxy", 80, "http://h/x"}},
        {nullptr, "https://h/x", {"", "https", "h", 443, "/x"}},
        {"", "https://h/x", {"", "https", "h", 443, "/x"}},
        // Without a scheme the proxy text reads as scheme "proxy" and a path: no host, so validation fails.
        {"proxy:3128", "http://h/x", {"", "proxy", nullptr, 0, "http://h/x"}},
    };
    for (const proxy_case& entry : cases)
        EXPECT_EXIT(proxy_child(entry), testing::ExitedWithCode(0), "")
            << rest_shown(entry.proxy) << " " << entry.text;
}

[[noreturn]] void proxy_read_once_child(const char* first, const char* later, const url_case& expected)
{
    test_set_environment("_HTTP_PROXY", first);
    // This first call is made only to have the setting read; its record is released unused. The
    // change of the environment that follows must then have no effect.
    rest_liberate_url(rest_proxy_url("http://h/x"));
    test_set_environment("_HTTP_PROXY", later);
    rest_url* url = rest_proxy_url("http://h/x");
    bool matches = proxy_matches(url, expected);
    rest_liberate_url(url);
    std::exit(matches ? 0 : 1);
}

// Checked in both directions: a proxy read once stays in use after the variable is removed, and an
// absence once seen is remembered too, so a proxy set later is ignored and the request goes to "h"
// on port 80.
TEST(RestProxy, TheSettingIsReadOnceAlsoWhenAbsent)
{
    EXPECT_EXIT(proxy_read_once_child("http://proxy:3128", nullptr, {"", "http", "proxy", 3128, "http://h/x"}),
                testing::ExitedWithCode(0), "");
    EXPECT_EXIT(proxy_read_once_child(nullptr, "http://proxy:3128", {"", "http", "h", 80, "/x"}),
                testing::ExitedWithCode(0), "");
}

}  // namespace
