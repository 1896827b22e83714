// Tests of the requests to the service: encoded query values, the exact requests on the wire and the
// codes of a check without answer, the reading of answers, the wget path from an argument vector with
// the URL on its standard input, beam URLs and program names.
#include "foundation/installation_settings.h"
#include "foundation/memory.h"
#include "foundation/tool_settings.h"
#include "rest/rest.h"
#include "installer/working_directory.h"
#include "service/service.h"
#include "tests/service/service_test_support.h"
#include "tests/support/test_support.h"
#include "tls/tls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace {

// A scratch start directory with its "rest" directory and fresh settings.
struct service_fixture : testing::Test {
    // Members are constructed before SetUp runs, so the scratch directory is in place when SetUp
    // creates "rest" by its relative path.
    scratch_directory scratch;
    allocation_balance balance;
    void SetUp() override
    {
        // These settings are globals shared by the whole process, so they are reset here and again
        // in TearDown: a test neither inherits values from an earlier one nor leaves its own
        // behind.
        installation_settings = installation_settings_record{};
        tool_settings = tool_settings_record{};
        service_proxy = 0;
        std::filesystem::create_directory("rest");
    }
    void TearDown() override
    {
        installation_settings = installation_settings_record{};
        tool_settings = tool_settings_record{};
        service_proxy = 0;
    }
    // is_empty throws when the directory does not exist, so a test using this also fails if "rest"
    // itself has been removed.
    static bool rest_is_empty() { return std::filesystem::is_empty("rest"); }
};

using service_query = service_fixture;

// Requests to a scripted HTTPS service on loopback, from a working directory that the trusted test
// authority's certificate for localhost is checked against.
struct service_wire : service_fixture {
    // Both need scratch.path, so they are built in SetUp rather than as plain members. Members are
    // destroyed in reverse order, which ends the peer before its certificates, and both before the
    // scratch directory.
    std::unique_ptr<test_certificates> certificates;
    std::unique_ptr<tls_peer> peer;
    void SetUp() override
    {
        // Must come first: the base resets tool_settings and would wipe the host and trust file
        // set below.
        service_fixture::SetUp();
        certificates = std::make_unique<test_certificates>(scratch.path);
        certificates->server("service", "localhost", "authority");
        peer = std::make_unique<tls_peer>(scratch.path, "service");
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // peer that has no port.
        ASSERT_NE(peer->port, 0u);
        tool_settings.service_host = peer->host();
        tool_settings.trust_file = scratch.path + "/trust.pem";
        // The console is captured around the preparation and the text is dropped, since only its
        // result matters here.
        capture_console();
        ASSERT_EQ(prepare_working_directory(1u), 0);
        captured_console();
    }
    // The configuration the client read stays cached for the process; given back for the balance.
    std::int64_t held_after_tls() const
    {
        tls_configuration_purge();
        tls_drop_settings();
        return balance.held();
    }
};

TEST_F(service_query, values_are_percent_encoded)
{
    // Letters, digits and "-_.~" stay as they are, and other bytes become %XX one at a time, so
    // the two-byte é gives %C3%A9. Encoded CR and LF cannot end the request line and start a
    // header. A null value still writes the key with nothing after it.
    const struct {
        const char* value;
        const char* encoded;
    } cases[] = {
        {"plain-Value_1.0~", "&k=plain-Value_1.0~"},
        {"a&secret=x", "&k=a%26secret%3Dx"},
        {"#frag +%", "&k=%23frag%20%2B%25"},
        {"line\r\nX: y", "&k=line%0D%0AX%3A%20y"},
        {"21/06/2025", "&k=21%2F06%2F2025"},
        {"\xC3\xA9", "&k=%C3%A9"},
        {nullptr, "&k="},
    };
    for (const auto& c : cases) {
        char area[64] = "";
        EXPECT_TRUE(service_append_parameter(area, sizeof area, "k", c.value));
        EXPECT_STREQ(area, c.encoded);
    }
    char small[8] = "";
    EXPECT_FALSE(service_append_parameter(small, sizeof small, "k", "&&"));  // 3 + 6 bytes do not fit
    char exact[10] = "";
    // "&k=" takes 3 bytes, "%26" 3, "a" 1 and the terminator 1, so 8 of the 10 bytes are used.
    EXPECT_TRUE(service_append_parameter(exact, sizeof exact, "k", "&a"));
    EXPECT_STREQ(exact, "&k=%26a");
}

TEST_F(service_query, endpoint_needs_a_service_host)
{
    char url[64];
    // The area is uninitialized, so the empty string checked next shows that a refusal still
    // terminates it.
    EXPECT_FALSE(service_endpoint(url, sizeof url));
    EXPECT_STREQ(url, "");
    tool_settings.service_host = "api.example:8443";
    EXPECT_TRUE(service_endpoint(url, sizeof url));
    EXPECT_STREQ(url, "https://api.example:8443/yst/api.php");
    // The URL has 36 characters and needs 37 bytes with its terminator.
    EXPECT_FALSE(service_endpoint(url, 20));
}

TEST_F(service_wire, requests_on_the_wire)
{
    tls_peer& peer = *this->peer;
    // Only answer 0 is scripted, yet it serves all three requests below.
    peer.respond(0, auth_answer("1.2"));
    installation_settings.domain = "corp.example";

    // Unencoded, this account would add a parameter of its own and the "#" in the secret would cut
    // the query short. The returned text belongs to the caller, who gives it back with liberate.
    char* login = service_login("acct&admin=1", "k#1 2+%\r\n");
    ASSERT_NE(login, nullptr);
    EXPECT_STREQ(login, "1.2");
    liberate(login);
    int code = -1;
    char* check = service_check("acct", "ostrel", "1.1.3", "21/06/2025", &code);
    ASSERT_NE(check, nullptr);
    liberate(check);
    char* install = service_install("wvorn64", "update", "win11", "mysql", "acct", "host&x", "corp.example");
    ASSERT_NE(install, nullptr);
    liberate(install);

    EXPECT_EQ(peer.request_line(0),
              "GET /yst/api.php?action=login&user=acct%26admin%3D1&secret=k%231%202%2B%25%0D%0A HTTP/1.1");
    EXPECT_NE(peer.request(0).find("\r\nAccept: application/json\r\n"), std::string::npos);
    EXPECT_NE(peer.request(0).find("\r\nUser-Agent: QXTW10a\r\n"), std::string::npos);
    EXPECT_EQ(peer.request_line(1),
              "GET /yst/api.php?action=check&account=acct&product=ostrel&version=1.1.3&stamp=21%2F06%2F2025 HTTP/1.1");
    // The first two arguments are joined with a hyphen into one product value.
    EXPECT_EQ(peer.request_line(2),
              "GET /yst/api.php?action=install&product=wvorn64-update&system=win11&database=mysql&account=acct"
              "&hostname=host%26x&domain=corp.example HTTP/1.1");
    EXPECT_TRUE(rest_is_empty());
    EXPECT_EQ(held_after_tls(), 0);
}

TEST_F(service_wire, check_codes_without_answer)
{
    tls_peer& peer = *this->peer;
    // A null result is explained by the code: an HTTP error passes through as its status, an empty
    // body gives 602, and a body without a usable "auth" gives 0.
    const struct {
        std::string response;
        int code;
    } cases[] = {
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", 404},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 602},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"other\":1}\n", 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"auth\":{}}\n\n", 0},
    };
    for (int index = 0; index < 4; index++) {
        peer.respond(index, cases[index].response);
        // Starting from -1 proves that the expected 0 was written by the call.
        int code = -1;
        EXPECT_EQ(service_check("a", "ostrel", "1.1.3", "d", &code), nullptr) << index;
        EXPECT_EQ(code, cases[index].code) << index;
        EXPECT_TRUE(rest_is_empty()) << index;
    }
    // Nobody listening: the client's made-up status.
    tool_settings.service_host = "localhost:1";
    int code = -1;
    EXPECT_EQ(service_check("a", "ostrel", "1.1.3", "d", &code), nullptr);
    EXPECT_EQ(code, rest_status_client_failure);
    // A value that does not fit the parameter area is never sent.
    std::string long_account(1100, 'a');
    // The host is still localhost:1, so an attempt to connect would report the client failure.
    // Getting service_code_too_long instead shows that the check stopped earlier.
    EXPECT_EQ(service_check(long_account.c_str(), "ostrel", "1.1.3", "d", &code), nullptr);
    EXPECT_EQ(code, service_code_too_long);
    // Just the four table cases reached the peer.
    EXPECT_EQ(peer.count("request"), 4);
    EXPECT_EQ(held_after_tls(), 0);
}

TEST_F(service_query, answers_are_read_and_their_files_removed)
{
    // A string is returned as it is and a number as its text. An object, an array, a missing
    // "auth" and invalid JSON all give null.
    const struct {
        const char* document;
        const char* answer;
    } cases[] = {
        {"{\"auth\":\"forbidden: no such account\"}", "forbidden: no such account"},
        {"{\"auth\":112}", "112"},
        {"{\"status\":1,\"auth\":\"yes\"}", "yes"},
        {"{\"auth\":{\"v\":\"1\"}}", nullptr},
        {"{\"auth\":[]}", nullptr},
        {"{\"other\":\"x\"}", nullptr},
        {"not json", nullptr},
    };
    for (const auto& c : cases) {
        // Written anew for each case because reading removes the file, even when it yields no
        // answer.
        write_file("rest/answer.json", c.document);
        char* answer = service_read_answer("rest/answer.json", nullptr);
        EXPECT_EQ(answer != nullptr ? std::string(answer) : "(none)", c.answer != nullptr ? c.answer : "(none)");
        // Four of the cases pass null here.
        liberate(answer);
        EXPECT_FALSE(file_exists("rest/answer.json")) << c.document;
    }
    EXPECT_EQ(service_read_answer("rest/missing.json", nullptr), nullptr);
    EXPECT_EQ(balance.held(), 0);
}

using service_beam = service_fixture;
using service_beam_wire = service_wire;

TEST_F(service_beam, program_names)
{
    // Upper case is lowered, and bytes other than letters, digits, "-" and "_" turn into a hyphen
    // each, so é becomes two. Capacity counts the terminator: 6 leaves room for the five
    // characters of "longe".
    const struct {
        const char* name;
        std::size_t capacity;
        const char* program;
    } cases[] = {
        {"Sales Desk.2", 64, "sales-desk-2"},
        {"ABC_def-09", 64, "abc_def-09"},
        {"\xC3\xA9t\xC3\xA9", 64, "--t--"},
        {"", 64, ""},
        {"Longer Name", 6, "longe"},
    };
    for (const auto& c : cases) {
        char output[64];
        EXPECT_STREQ(service_program_name(output, c.capacity, c.name), c.program) << c.name;
    }
}

TEST_F(service_beam, urls_with_and_without_alias)
{
    // The parameters are appended to whatever text the area already holds, here the action and the
    // token.
    char url[service_beam_url_area] = "https://h/yst/api.php?action=clone&subject=beam&auth=t";
    ASSERT_TRUE(service_beam_url(url, sizeof url, "acct", "base", "Sales Desk.2", "corp.example", "eu west", nullptr));
    EXPECT_STREQ(url, "https://h/yst/api.php?action=clone&subject=beam&auth=t&account=acct&template=base"
                      "&program=sales-desk-2&domain=corp.example&region=eu%20west&cpus=2&memory=4G");
    char aliased[service_beam_url_area] = "u";
    // The alias goes between region and cpus. A null alias drops the parameter altogether, unlike
    // service_append_parameter, which keeps the key for a null value.
    ASSERT_TRUE(service_beam_url(aliased, sizeof aliased, "a", "t", "p", "d", "r", "my&alias"));
    EXPECT_STREQ(aliased, "u&account=a&template=t&program=p&domain=d&region=r&alias=my%26alias&cpus=2&memory=4G");
    char small[40] = "u";
    // The text is 32 characters long after the program, and the domain would bring it to 41,
    // beyond the 40 bytes.
    EXPECT_FALSE(service_beam_url(small, sizeof small, "a", "t", "p", "d", "r", nullptr));
}

TEST_F(service_beam_wire, every_action_word_on_the_wire)
{
    tls_peer& peer = *this->peer;
    // The status is 202 rather than 200 to show that the operations return what the peer sent.
    // This one answer serves all twelve actions.
    peer.respond(0, "HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\n{}");
    using beam_operation = int (*)(const char*, const char*, const char*, const char*, const char*, const char*,
                                   const char*);
    // The operations share one signature, so a single loop can check that they differ on the wire
    // in their action word alone.
    const struct {
        beam_operation operation;
        const char* word;
    } actions[] = {
        {service_beam_clone, "clone"},   {service_beam_create, "create"}, {service_beam_start, "start"},
        {service_beam_suspend, "suspend"}, {service_beam_resume, "resume"}, {service_beam_stop, "stop"},
        {service_beam_delete, "delete"}, {service_beam_drop, "drop"},     {service_beam_save, "save"},
        {service_beam_lock, "lock"},     {service_beam_unlock, "unlock"}, {service_beam_status, "status"},
    };
    int index = 0;
    for (const auto& action : actions) {
        EXPECT_EQ(action.operation("tok+1", "acct", "base", "Desk", "d", "r", nullptr), 202) << action.word;
        // The index advances once per action, so each operation must send exactly one request, in
        // table order. The token comes out encoded and "Desk" in its program name form.
        EXPECT_EQ(peer.request_line(index++),
                  std::string("GET /yst/api.php?action=") + action.word +
                      "&subject=beam&auth=tok%2B1&account=acct&template=base&program=desk&domain=d&region=r"
                      "&cpus=2&memory=4G HTTP/1.1");
    }
    EXPECT_NE(peer.request(0).find("\r\nAccept: application/json\r\n"), std::string::npos);
    EXPECT_TRUE(rest_is_empty());
    tool_settings.service_host.clear();
    // Without a host there is no endpoint to build a URL from, and the operation returns 0 instead
    // of an HTTP status.
    EXPECT_EQ(service_beam_status("t", "a", "b", "p", "d", "r", nullptr), 0);
    EXPECT_EQ(held_after_tls(), 0);
}

}  // namespace
