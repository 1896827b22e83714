// Tests of request and response records: building and release with the counters balanced, headers
// for files sent as bodies, body-file removal on drop, failure and file responses.
#include "foundation/installation_settings.h"
#include "rest/rest.h"
#include "tests/rest/rest_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using texts = std::vector<std::string>;

// Sets the debug switch for the length of a scope.
struct debug_switch {
    // The member initializer runs before the constructor body, so it holds the setting from before
    // the switch. The destructor puts it back, also when a failed assertion leaves the scope
    // early.
    int saved = installation_settings.debug;
    explicit debug_switch(int value) { installation_settings.debug = value; }
    ~debug_switch() { installation_settings.debug = saved; }
};

TEST(RestRequest, BuildAndReleaseGiveBackEveryBlock)
{
    allocation_balance balance;
    rest_request* request = rest_allocate_request();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->first_header, nullptr);
    EXPECT_EQ(request->body_kind, rest_body_file);
    // The request takes over these allocated texts and releases them, so a literal must not be
    // stored here directly.
    request->method = allocate_string("GET");
    request->target = allocate_string("/a?b=1");
    request->parameters = allocate_string("b=1");
    request->version = allocate_string("HTTP/1.1");
    request->host = allocate_string("example.org");
    rest_request_header(request, "Host", "example.org");
    rest_request_header(request, "User-Agent", "QXTW10a");
    // The header is already linked at the end of the list when it comes back empty; filling in
    // name and value afterwards needs no further call.
    rest_header* added = rest_request_new_header(request);
    added->name = allocate_string("Accept");
    added->value = allocate_string("application/json");
    // The body is handed over and not copied, as the pointer comparison shows, so the test must
    // not release it.
    char* body = allocate_string("{\"a\":1}");
    EXPECT_EQ(rest_request_body(request, body, rest_body_text), request);
    EXPECT_EQ(request->body, body);
    EXPECT_EQ(request->body_kind, rest_body_text);
    EXPECT_EQ(rest_header_texts(request->first_header),
              (texts{"Host: example.org", "User-Agent: QXTW10a", "Accept: application/json"}));
    EXPECT_EQ(request->first_header->owner, request);
    // With a null value no header is added: last_header is still the one from before.
    EXPECT_EQ(rest_request_header(request, "X", nullptr), nullptr);
    EXPECT_EQ(request->last_header, added);
    EXPECT_EQ(rest_liberate_request(request), nullptr);
    EXPECT_EQ(rest_liberate_request(nullptr), nullptr);
    EXPECT_EQ(rest_request_header(nullptr, "A", "1"), nullptr);
    EXPECT_EQ(rest_request_new_header(nullptr), nullptr);
    EXPECT_EQ(balance.held(), 0);
}

TEST(RestRequest, ContentLengthFromTheFileUnlessPresent)
{
    scratch_directory scratch;
    write_file("body.json", std::string(1234, 'x'));
    write_file("empty.txt", "");
    allocation_balance balance;
    struct length_case {
        const char* file;
        const char* present;
        texts headers;
    };
    // An empty file still gets a length of 0, while a missing one gets no header at all. In the
    // last row the header already there wins: 99 stays although the file has 1234 bytes.
    const length_case cases[] = {
        {"body.json", nullptr, {"Content-Length: 1234"}},
        {"empty.txt", nullptr, {"Content-Length: 0"}},
        {"missing.json", nullptr, {}},
        {"body.json", "99", {"Content-Length: 99"}},
    };
    for (const length_case& entry : cases) {
        rest_request* request = rest_allocate_request();
        if (entry.present != nullptr) rest_request_header(request, "Content-Length", entry.present);
        EXPECT_EQ(rest_content_length(request, entry.file), request);
        EXPECT_EQ(rest_header_texts(request->first_header), entry.headers) << entry.file;
        rest_liberate_request(request);
    }
    EXPECT_EQ(rest_content_length(nullptr, "body.json"), nullptr);
    EXPECT_EQ(balance.held(), 0);
}

TEST(RestRequest, ContentTypeByTheLastExtension)
{
    struct type_case {
        const char* file;
        const char* type;
    };
    // The text after the last dot decides, and case matters: "a.tar.json" is JSON, while
    // "a.json.bak" and "a.JSON" have no type. In "dir.xml/file" the dot belongs to the directory,
    // so it gives none either.
    const type_case cases[] = {
        {"a.xml", "application/xml"},  {"a.js", "application/javascript"}, {"a.css", "text/css"},
        {"a.htm", "text/html"},        {"a.html", "text/html"},            {"a.json", "application/json"},
        {"a.occi", "text/occi"},       {"a.txt", "text/plain"},            {"a.gif", "image/gif"},
        {"a.jpeg", "image/jpeg"},      {"a.jpg", "image/jpeg"},            {"a.png", "image/png"},
        {"a.tar.json", "application/json"}, {"a.JSON", nullptr},           {"a.json.bak", nullptr},
        {"noextension", nullptr},      {"dir.xml/file", nullptr},          {"a.", nullptr},
    };
    allocation_balance balance;
    for (const type_case& entry : cases) {
        rest_request* request = rest_allocate_request();
        rest_content_type(request, entry.file);
        rest_header* found = rest_resolve_header(request->first_header, "Content-Type");
        EXPECT_EQ(rest_shown(found != nullptr ? found->value : nullptr), rest_shown(entry.type)) << entry.file;
        rest_liberate_request(request);
    }
    rest_request* request = rest_allocate_request();
    // A Content-Type set beforehand is kept, although the extension says otherwise, and no second
    // one is added.
    rest_request_header(request, "Content-Type", "text/plain");
    rest_content_type(request, "a.json");
    EXPECT_EQ(rest_header_texts(request->first_header), (texts{"Content-Type: text/plain"}));
    rest_liberate_request(request);
    EXPECT_EQ(balance.held(), 0);
}

TEST(RestResponse, BuildStatusAndReleaseWithItsRequest)
{
    allocation_balance balance;
    rest_response* response = rest_allocate_response();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 0);
    EXPECT_EQ(rest_response_status(response, 404, "Not Found"), response);
    EXPECT_EQ(response->status, 404);
    EXPECT_STREQ(response->reason, "Not Found");
    // Without a reason to copy nothing changes.
    rest_response_status(response, 500, nullptr);
    EXPECT_EQ(response->status, 404);
    EXPECT_STREQ(response->reason, "Not Found");
    rest_response_header(response, "Server", "ostrel");
    rest_header* blank = rest_response_new_header(response);
    EXPECT_EQ(response->last_header, blank);
    // Response headers have no owner, unlike request headers, and rest_drop_header leaves such
    // headers alone.
    EXPECT_EQ(blank->owner, nullptr);
    EXPECT_EQ(rest_response_header(response, nullptr, "x"), nullptr);
    response->version = allocate_string("HTTP/1.1");
    // From here on the response owns the request: releasing the response gives back the request
    // with its headers, so a separate release would be a second one.
    response->request = rest_allocate_request();
    rest_request_header(response->request, "Host", "h");
    char* body = allocate_string("rest/x.json");
    rest_response_body(response, body, rest_body_file);
    EXPECT_EQ(response->body, body);
    EXPECT_EQ(rest_liberate_response(response), nullptr);
    EXPECT_EQ(rest_liberate_response(nullptr), nullptr);
    EXPECT_EQ(balance.held(), 0);
}

TEST(RestResponse, DropRemovesTheBodyFileOnlyForSuccessWithoutDebug)
{
    struct drop_case {
        int status;
        int debug;
        int body_kind;
        bool kept;
    };
    // The file goes when the status is below 400, debug is not 1 and the body is of the file kind;
    // 399 and 400 mark the border. Status 0, which a new response starts with, counts as success
    // here, and 602 is treated like 404.
    const drop_case cases[] = {
        {200, 0, rest_body_file, false}, {399, 0, rest_body_file, false}, {0, 0, rest_body_file, false},
        {400, 0, rest_body_file, true},  {404, 0, rest_body_file, true},  {602, 0, rest_body_file, true},
        {200, 1, rest_body_file, true},  {200, 0, rest_body_text, true},
        // The debug output --check switches on (2) keeps nothing: only --debug itself keeps bodies.
        {200, 2, rest_body_file, false},
    };
    scratch_directory scratch;
    allocation_balance balance;
    for (const drop_case& entry : cases) {
        // One switch per round restores the setting before the next row.
        debug_switch debug(entry.debug);
        // Written anew each round, as the row before may have removed it.
        write_file("body.json", "{}");
        rest_response* response = rest_allocate_response();
        response->status = entry.status;
        // The attached request must go with the response, or the balance is off.
        response->request = rest_allocate_request();
        rest_response_body(response, allocate_string("body.json"), entry.body_kind);
        EXPECT_EQ(rest_drop_response(response), nullptr);
        EXPECT_EQ(file_exists("body.json"), entry.kept)
            << entry.status << " debug " << entry.debug << " kind " << entry.body_kind;
    }
    EXPECT_EQ(rest_drop_response(nullptr), nullptr);
    EXPECT_EQ(balance.held(), 0);
}

TEST(RestResponse, FailureResponseCarriesThePage)
{
    allocation_balance balance;
    // Without a response to fill, the call makes one, with version HTTP/1.1.
    rest_response* response = rest_failure_response(nullptr, 602, "Client Failure");
    ASSERT_NE(response, nullptr);
    // The page is built a second time for comparison and is the test's own to release. The
    // Content-Length header must equal its strlen.
    char* page = rest_failure_page(602, "Client Failure");
    EXPECT_EQ(response->status, 602);
    EXPECT_STREQ(response->reason, "Client Failure");
    EXPECT_STREQ(response->version, "HTTP/1.1");
    EXPECT_EQ(response->body_kind, rest_body_text);
    EXPECT_STREQ(response->body, page);
    EXPECT_EQ(rest_header_texts(response->first_header),
              (texts{"Content-Type: text/html", "Content-Length: " + std::to_string(std::strlen(page))}));
    liberate(page);
    rest_drop_response(response);
    EXPECT_EQ(balance.held(), 0);
}

TEST(RestResponse, FailureResponseKeepsWhatTheResponseHad)
{
    allocation_balance balance;
    rest_response* response = rest_allocate_response();
    rest_response_header(response, "User-Agent", "QXTW10a");
    response->version = allocate_string("HTTP/1.0");
    rest_response_status(response, 200, "OK");
    // The failure page takes the place of this body, which must be released on the way; the
    // balance would show it otherwise.
    rest_response_body(response, allocate_string("old body"), rest_body_text);
    EXPECT_EQ(rest_failure_response(response, 603, "Request Send"), response);
    EXPECT_EQ(response->status, 603);
    EXPECT_STREQ(response->reason, "Request Send");
    EXPECT_STREQ(response->version, "HTTP/1.0");
    // One header kept plus Content-Type and Content-Length make three. The assertion stops the
    // test before index 0 of an empty list could be read.
    ASSERT_EQ(rest_header_texts(response->first_header).size(), 3u);
    EXPECT_EQ(rest_header_texts(response->first_header)[0], "User-Agent: QXTW10a");
    EXPECT_NE(std::strstr(response->body, "<th>603<th>Request Send</table>"), nullptr);
    // Without a message to copy the response comes back as it was.
    rest_response* empty = rest_failure_response(nullptr, 600, nullptr);
    // Even when nothing is filled in, a response was allocated: its status stays 0, not 600, and
    // the caller has to release it.
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->status, 0);
    EXPECT_EQ(empty->first_header, nullptr);
    EXPECT_EQ(empty->body, nullptr);
    rest_liberate_response(empty);
    rest_liberate_response(response);
    EXPECT_EQ(balance.held(), 0);
}

TEST(RestResponse, FileResponseNamesTheFileAndItsSize)
{
    scratch_directory scratch;
    write_file("page.html", std::string(321, 'h'));
    allocation_balance balance;
    rest_response* response = rest_file_response(nullptr, "page.html", "text/html");
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 200);
    EXPECT_STREQ(response->reason, "OK");
    EXPECT_STREQ(response->version, "HTTP/1.1");
    EXPECT_EQ(rest_header_texts(response->first_header), (texts{"Content-Type: text/html", "Content-Length: 321"}));
    // This kind is what keeps the file: with rest_body_file and status 200, dropping the response
    // would remove it.
    EXPECT_EQ(response->body_kind, rest_body_kept_file);
    EXPECT_STREQ(response->body, "page.html");
    // A stored file outlives the response that served it.
    rest_drop_response(response);
    EXPECT_TRUE(file_exists("page.html"));

    response = rest_file_response(nullptr, "missing.html", "text/html");
    // A missing file still gives a response, with a type but with neither length nor body.
    EXPECT_EQ(rest_header_texts(response->first_header), (texts{"Content-Type: text/html"}));
    EXPECT_EQ(response->body, nullptr);
    rest_liberate_response(response);
    EXPECT_TRUE(file_exists("page.html"));
    EXPECT_EQ(balance.held(), 0);
}

}  // namespace
