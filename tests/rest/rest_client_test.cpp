// Tests of the client requests against scripted loopback peers: byte-exact requests on the wire,
// responses and body files, made-up statuses, redirections with cookies, the Basic retry, the
// methods of every operation, probing, ordinary traffic through http.server and the proxy.
#include "foundation/activity_log.h"
#include "foundation/diagnostics.h"
#include "foundation/memory.h"
#include "foundation/tool_settings.h"
#include "rest/rest.h"
#include "tests/rest/rest_peer.h"
#include "tests/rest/rest_test_support.h"
#include "platform/platform.h"
#include "platform/platform_socket.h"
#include "tests/support/test_support.h"
#include "tls/tls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif
#include <vector>

namespace {

using texts = std::vector<std::string>;

// The expected request heads spell this text out again as "User-Agent: QXTW10a", so changing it
// here alone breaks those comparisons.
constexpr const char* agent = "QXTW10a";
// For tests that care about the request rather than the answer. The declared length of 0 makes it
// a complete response with an empty body.
const std::string ok_empty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// A list of caller headers built from "name: value" texts.
rest_header* caller_headers(const texts& lines)
{
    // first keeps the start of the list for the return value while last follows its end, so the
    // headers come out in the order of the texts. An empty list of texts returns null, which the
    // request functions take as "no caller headers".
    rest_header* first = nullptr;
    rest_header* last = nullptr;
    for (const std::string& line : lines) {
        // Every text must contain ": ". Without it find gives npos, the name becomes the whole
        // line and npos + 2 wraps round to 1. Only the first ": " splits, so "X-A: 1\nX-Injected:
        // 1" becomes the name "X-A" and the value "1\nX-Injected: 1", line feed included.
        std::size_t colon = line.find(": ");
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 2);
        // The inner assignment runs for the first text only and sets both pointers to the same
        // node. Later texts are appended behind last, and the returned node becomes the new end.
        last = first == nullptr ? (first = rest_create_header(name.c_str(), value.c_str()))
                                : rest_postfix_header(last, name.c_str(), value.c_str());
    }
    // No test releases this list after handing it to a request, while TearDown expects nothing to
    // be held. The request functions therefore have to take it over on their failure paths as
    // well, and a list cannot be used for two calls.
    return first;
}

std::string head(const std::string& line, const texts& headers)
{
    std::string bytes = line + "\r\n";
    for (const std::string& header : headers)
        bytes += header + "\r\n";
    return bytes + "\r\n";
}

// A loopback port nobody listens on right now.
unsigned closed_port()
{
    // The address leaves the port at 0, so bind lets the system choose a free one and getsockname
    // is needed to learn which. The socket never listens and is closed before the return, so a
    // connection to that port is refused unless something else takes it in the meantime.
    int probe = platform_socket_open(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    platform_socket_close(probe);
    // The port is stored in network byte order, while the callers print it in URLs and pass it as
    // a number.
    return ntohs(address.sin_port);
}

std::string random_bytes(std::size_t length) { return rest_random_bytes(length, 99); }

class rest_client_test : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Body files are created in "rest" below the working directory, and the client does not
        // make that directory itself: BodyThatCannotBeStoredIsAFailure removes it to provoke a
        // failure.
        std::filesystem::create_directory("rest");
        ASSERT_TRUE(peer.ready());
        // The expected Host header has the address without a port, although the URLs of the peer
        // name one.
        host = "Host: 127.0.0.1";
    }
    void TearDown() override
    {
        // Credentials, tool settings and logging belong to the process, not to the fixture, so
        // whatever a test changed would reach the next one. The credentials are cleared before the
        // balance is read, so that what the library keeps for them does not count as a leak.
        rest_set_default_credentials(nullptr, nullptr);
        tool_settings = tool_settings_record{};
        log_mode = 0;
        log_set_file(nullptr);
        // Catches a response, header list or body name that neither the test nor the client
        // released. A test that drops its response late or not at all fails here, not at the place
        // of the mistake.
        EXPECT_EQ(balance.held(), 0);
    }
    // Made-up answers carry the agent, the page and the reason of the failure.
    static void expect_made_up(rest_response* response, int status, const char* reason)
    {
        // A failed ASSERT leaves only this helper, not the test that called it, so the statements
        // after the call still run.
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->status, status);
        EXPECT_EQ(rest_shown(response->reason), rest_shown(reason));
        EXPECT_EQ(rest_shown(response->version), rest_shown("HTTP/1.1"));
        // Must be an ASSERT, because the next line reads element 0. Only the agent header is
        // compared by value, the other two just by their number.
        ASSERT_EQ(rest_header_texts(response->first_header).size(), 3U);
        EXPECT_EQ(rest_header_texts(response->first_header)[0], std::string("User-Agent: ") + agent);
        // Here the body is the page itself. For an answer received from a peer it is the name of a
        // body file, which is why the other tests pass it to read_file.
        EXPECT_EQ(response->body_kind, rest_body_text);
        // Status and reason have to stand in neighbouring cells, for example "<th>603<th>Response
        // Timeout".
        EXPECT_NE(std::string(response->body).find("<th>" + std::to_string(status) + "<th>" + reason),
                  std::string::npos);
    }
    scratch_directory scratch;
    // Scripted by connection number: respond and mode set up what connection n gets, request(n)
    // returns the bytes it received. Connections after the last scripted answer get that answer
    // again, which several tests rely on.
    rest_peer peer{"rest_raw_peer.py"};
    std::string host;
    // Declared last, so it is built after the scratch directory and the peer, and what those
    // allocate is outside its count.
    allocation_balance balance;
};

TEST_F(rest_client_test, GetSendsTheHeadersInOrderAndKeepsTheBodyInAFile)
{
    // The declared 9 bytes are the eight characters of {"ok":1} and the line feed, so the body
    // file must keep the line feed too.
    peer.respond(0, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n{\"ok\":1}\n");
    rest_response* response = rest_client_get_request(peer.url("/yst/api.php?action=login").c_str(), nullptr, agent,
                                                      caller_headers({"Accept: application/json"}));
    ASSERT_NE(response, nullptr);
    // Pins the order Host, agent, caller headers, and that the query string goes out unchanged.
    EXPECT_EQ(peer.request(0), head("GET /yst/api.php?action=login HTTP/1.1",
                                    {host, "User-Agent: QXTW10a", "Accept: application/json"}));
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(rest_shown(response->reason), rest_shown("OK"));
    ASSERT_NE(response->body, nullptr);
    // Copied because dropping the response releases the name, and the file is looked for after
    // that.
    std::string body_file = response->body;
    // The extension of the body file follows the Content-Type of the answer.
    EXPECT_EQ(std::filesystem::path(body_file).extension(), ".json");
    EXPECT_EQ(read_file(body_file), "{\"ok\":1}\n");
    ASSERT_NE(response->request, nullptr);
    EXPECT_EQ(rest_shown(response->request->host), rest_shown("127.0.0.1"));
    rest_drop_response(response);
    // Dropping a successful response also deletes its body file. OrdinaryTrafficThroughHttpServer
    // shows that the file of a 404 stays.
    EXPECT_FALSE(file_exists(body_file));

    // A URL that ends after the port asks for "/".
    peer.respond(1, ok_empty);
    response = rest_client_get_request(peer.url("").c_str(), nullptr, agent, nullptr);
    EXPECT_EQ(peer.request(1), head("GET / HTTP/1.1", {host, "User-Agent: QXTW10a"}));
    rest_drop_response(response);
}

// The peer's answers arrive a few bytes per packet, so every line and body crosses many reads.
TEST_F(rest_client_test, RawAnswersReadAcrossSmallPackets)
{
    struct answer_case {
        const char* label;
        std::string bytes;
        int status;
        const char* reason;
        texts headers;
        const char* body;  // null: no body file
    };
    // The expectations pin how odd answers are read. Without a reason phrase the next line,
    // "X-Lost: 1", becomes the reason and is missing from the headers. A line without a colon
    // takes the following line as its value. Chunks of 4 and 5 bytes give "wikipedia", and a
    // Content-Length of 9 is added ahead of the trailers. With both a length and a coding the
    // length decides, so "abc" is read as three plain bytes.
    const answer_case cases[] = {
        {"no reason phrase",
         "HTTP/1.1 200\r\nX-Lost: 1\r\nContent-Length: 2\r\n\r\nab",
         200,
         "X-Lost: 1",
         {"Content-Length: 2"},
         "ab"},
        {"header without colon",
         "HTTP/1.1 200 OK\r\nBroken header\r\nX-A: 1\r\n\r\n",
         200,
         "OK",
         {"Broken header: X-A: 1"},
         nullptr},
        {"continuation and 0xFF",
         "HTTP/1.1 200 OK\r\nX-A: one\r\n two\r\nX-B: \xff\xfe\r\n\r\n",
         200,
         "OK",
         {"X-A: one two", "X-B: \xff\xfe"},
         nullptr},
        {"chunked with extensions and trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n4;a=b\r\nwiki\r\n5 ; c\r\npedia\r\n0\r\n"
         "Expires: never\r\nX-T: 2\r\n\r\n",
         200,
         "OK",
         {"Transfer-Encoding: Chunked", "Content-Length: 9", "Expires: never", "X-T: 2"},
         "wikipedia"},
        {"length and coding together",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
         200,
         "OK",
         {"Transfer-Encoding: chunked", "Content-Length: 3"},
         "abc"},
    };
    int index = 0;
    for (const answer_case& entry : cases) {
        SCOPED_TRACE(entry.label);
        peer.respond(index, entry.bytes);
        // Answer and mode must name the same connection, so the index moves on only with the
        // second call.
        peer.mode(index++, "drip");
        rest_response* response = rest_client_get_request(peer.url("/").c_str(), nullptr, agent, nullptr);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->status, entry.status);
        EXPECT_EQ(rest_shown(response->reason), rest_shown(entry.reason));
        // Compares the complete list, so an extra, missing or reordered header fails as well.
        EXPECT_EQ(rest_header_texts(response->first_header), entry.headers);
        // Without a declared length or a chunked coding the client creates no body file, and body
        // stays null.
        if (entry.body == nullptr) {
            EXPECT_EQ(response->body, nullptr);
        } else {
            ASSERT_NE(response->body, nullptr);
            EXPECT_EQ(read_file(response->body), entry.body);
        }
        rest_drop_response(response);
    }
}

TEST_F(rest_client_test, LocalFailuresGiveMadeUpResponses)
{
    struct failure_case {
        std::string url;
        int status;
        const char* reason;
    };
    // Three stages of failure. An empty URL or the text "(null)" counts as no URL and gives 599. A
    // URL that does not start with a lower-case scheme gives 601. A valid URL whose connection is
    // refused gives 602.
    const failure_case cases[] = {
        {"", 599, "NULL URL"},
        {"(null)", 599, "NULL URL"},
        {"HTTP://127.0.0.1", 601, "Url Validation"},
        {"127.0.0.1/x", 601, "Url Validation"},
        {"//127.0.0.1/x", 601, "Url Validation"},
        {"http://127.0.0.1:" + std::to_string(closed_port()) + "/x", 602, "Client Failure"},
    };
    for (const failure_case& entry : cases) {
        SCOPED_TRACE(entry.url);
        // The headers are built anew for each case because the call consumes them, even when it
        // fails before connecting.
        rest_response* response =
            rest_client_get_request(entry.url.c_str(), nullptr, agent, caller_headers({"Accept: x"}));
        expect_made_up(response, entry.status, entry.reason);
        rest_drop_response(response);
    }
    // A null pointer, unlike an empty text, gives no response at all. The headers passed along
    // must still be released, which the balance in TearDown checks.
    EXPECT_EQ(rest_client_get_request(nullptr, nullptr, agent, caller_headers({"Accept: x"})), nullptr);
    // Operations without validation keep port 0 for a URL without scheme, and the open fails.
    rest_response* response = rest_client_delete_request("//127.0.0.1/x", nullptr, agent, nullptr);
    expect_made_up(response, 602, "Client Failure");
    rest_drop_response(response);
    // Neither the failures in the table nor the DELETE may have reached the listening peer. The
    // check has to come before the next call, which does connect to it.
    EXPECT_EQ(peer.requests(), 0);
    // Without an agent text the request cannot be made (after the connection was opened), and not even
    // the made-up response can be filled in.
    rest_response* empty = rest_client_get_request(peer.url("/").c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->status, 0);
    EXPECT_EQ(empty->first_header, nullptr);
    rest_drop_response(empty);
}

TEST_F(rest_client_test, OpenFailureIsLogged)
{
    // Logging must be set up before the request, since the test reads back what the failed open
    // wrote. TearDown switches it off again.
    log_mode = log_mode_file;
    log_set_file("client.log");
    unsigned port = closed_port();
    rest_response* response =
        rest_client_get_request(("http://127.0.0.1:" + std::to_string(port) + "/").c_str(), nullptr, agent, nullptr);
    expect_made_up(response, 602, "Client Failure");
    rest_drop_response(response);
    std::string log = read_file("client.log");
    // The refusal's number and text as the platform names them; Wine ends the retries on the refused
    // socket with ECONNABORTED.
    int error = test_under_wine() && log.find(":" + std::to_string(ECONNABORTED) + ":") != std::string::npos
                    ? ECONNABORTED
                    : ECONNREFUSED;
    std::string number = std::to_string(error);
    EXPECT_NE(log.find("socket_connect:" + number + ":" + platform_error_text(error) + "(127.0.0.1:" +
                       std::to_string(port) + ")"),
              std::string::npos)
        << log;
    // The blank before the line feed is part of the expected entry.
    EXPECT_NE(log.find("Rest Client Failure(" + number + ") to open : 127.0.0.1:" + std::to_string(port) + " \n"),
              std::string::npos);
}

TEST_F(rest_client_test, TextsThatWouldSplitTheRequestAreRefusedBeforeSending)
{
    struct split_case {
        const char* label;
        std::string url;
        texts headers;
        const char* agent_text;
    };
    // Covers the places where caller text enters the head: header name, header value, request
    // target and agent. A single line feed or carriage return is enough for the refusal. The first
    // case would otherwise put "X-Injected: 1" on a line of its own.
    const split_case cases[] = {
        {"line feed in a header value", peer.url("/"), {"X-A: 1\nX-Injected: 1"}, agent},
        {"carriage return in a header value", peer.url("/"), {"X-A: 1\r"}, agent},
        {"line feed in a header name", peer.url("/"), {"X-A\nB: 1"}, agent},
        {"line feed in the target", peer.url("/a\nX-Injected: 1"), {}, agent},
        {"carriage return in the target", peer.url("/a\r"), {}, agent},
        {"line feed in the agent", peer.url("/"), {}, "agent\nX-Injected: 1"},
    };
    for (const split_case& entry : cases) {
        SCOPED_TRACE(entry.label);
        rest_response* response = rest_client_post_request(entry.url.c_str(), nullptr, entry.agent_text,
                                                           allocate_string(""), caller_headers(entry.headers));
        ASSERT_NE(response, nullptr);
        // Status and reason are compared directly because expect_made_up looks for the constant
        // agent, and the last case sends another text.
        EXPECT_EQ(response->status, 603);
        EXPECT_EQ(rest_shown(response->reason), rest_shown("Request Creation"));
        rest_drop_response(response);
    }
    EXPECT_EQ(peer.requests(), 0);
}

TEST_F(rest_client_test, TlsNameNeverFallsBackToPlainText)
{
    log_mode = log_mode_file;
    log_set_file("client.log");
    // The URL says http, yet naming a TLS configuration asks for TLS. The peer speaks plain text
    // only, so the handshake must fail, and the client must not carry on without it.
    rest_response* response = rest_client_get_request(peer.url("/").c_str(), "security/tls.xml", agent, nullptr);
    expect_made_up(response, 602, "Client Failure");
    rest_drop_response(response);
    // The connection was made, but not one byte went out in plain text.
    EXPECT_EQ(peer.request(0), "");
    EXPECT_NE(read_file("client.log").find("rest_open_client:failure:tls_client_handshake:"), std::string::npos);
    // The configuration cache and the security settings live as long as the process does.
    tls_configuration_purge();
    tls_drop_settings();
}

TEST_F(rest_client_test, HttpsWithoutTlsNameIsNeverSentInPlainText)
{
    std::string url = peer.url("/secret?key=k");
    // Only the scheme changes: "http" becomes "https" while the address and port of the plain peer
    // stay, so a client that ignored the scheme would deliver the request to it.
    url.replace(0, 4, "https");
    // A null and an empty TLS name must be treated alike. The cast is needed because the element
    // type of a braced list cannot be deduced from nullptr and a string literal together.
    for (const char* tls : {static_cast<const char*>(nullptr), ""}) {
        rest_response* response = rest_client_get_request(url.c_str(), tls, agent, nullptr);
        expect_made_up(response, 602, "Client Failure");
        rest_drop_response(response);
    }
    // Connection 0 exists but received no bytes, so neither the path nor the query was given away.
    EXPECT_EQ(peer.request(0), "");
}

TEST_F(rest_client_test, NoAnswerIsAResponseFailure)
{
    peer.mode(0, "silent");
    rest_response* response = rest_client_get_request(peer.url("/").c_str(), nullptr, agent, nullptr);
    // Differs from the "Response Timeout" that the "stall" mode leads to in SilentPeersTimeOut, so
    // a caller can tell the two cases apart by the reason.
    expect_made_up(response, 603, "Response Failure");
    rest_drop_response(response);
}

TEST_F(rest_client_test, ExclamationMarkReturnsTheRedirectionUntouched)
{
    peer.respond(0, "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
    // The leading "!" is a switch for the client and not part of the URL, as the request line "GET
    // /start" shows.
    rest_response* response = rest_client_get_request(("!" + peer.url("/start")).c_str(), nullptr, agent, nullptr);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(rest_header_texts(response->first_header), (texts{"Location: /elsewhere", "Content-Length: 0"}));
    EXPECT_EQ(peer.request(0), head("GET /start HTTP/1.1", {host, "User-Agent: QXTW10a"}));
    // A followed redirection would have made a second connection to the same peer, since
    // /elsewhere has no host of its own.
    EXPECT_EQ(peer.requests(), 1);
    rest_drop_response(response);
}

TEST_F(rest_client_test, RedirectionCarriesCookiesInFrontOfTheCallerHeaders)
{
    log_mode = log_mode_file;
    log_set_file("client.log");
    peer.respond(0, "HTTP/1.1 302 Found\r\nLocation: /next?x=1\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2; Path=/\r\n"
                    "Set-Cookie: c=3\r\nContent-Length: 4\r\n\r\nmove");
    peer.respond(1, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
    rest_response* response = rest_client_get_request(peer.url("/start").c_str(), nullptr, agent,
                                                      caller_headers({"Cookie: c=old", "Accept: x"}));
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(read_file(response->body), "hi");
    // How the cookie lines come about: a=1 has no counterpart among the caller's headers and is
    // put in front, then b=2 is put in front of that, with its attributes unchanged. c=3 has the
    // name of the caller's c=old and replaces it in its place. Accept keeps its position after
    // them.
    EXPECT_EQ(peer.request(1), head("GET /next?x=1 HTTP/1.1", {host, "User-Agent: QXTW10a", "Cookie: b=2; Path=/",
                                                               "Cookie: a=1", "Cookie: c=3", "Accept: x"}));
    // The log names the old host and port and the resolved absolute URL, although the Location
    // header held only "/next?x=1".
    EXPECT_NE(read_file("client.log")
                  .find("rest_client: redirection of 127.0.0.1:" + std::to_string(peer.port()) + " to " +
                        peer.url("/next?x=1")),
              std::string::npos);
    rest_drop_response(response);
    // The body file of the redirection went with its response.
    EXPECT_TRUE(std::filesystem::is_empty("rest"));
}

TEST_F(rest_client_test, OnlyTheFourRedirectionStatusesAreFollowed)
{
    struct status_case {
        int status;
        bool followed;
    };
    // 308 is left to the caller although it is a redirection too, as are 300, 304 and 305, even
    // when they carry a Location header.
    const status_case cases[] = {{301, true},  {302, true},  {303, true},  {307, true},
                                 {308, false}, {300, false}, {304, false}, {305, false}};
    int index = 0;
    for (const status_case& entry : cases) {
        SCOPED_TRACE(entry.status);
        peer.respond(index, "HTTP/1.1 " + std::to_string(entry.status) + " X\r\nLocation: " + peer.url("/to") +
                                "\r\nContent-Length: 0\r\n\r\n");
        // Prepared for the followed case. When the status is not followed, this connection is not
        // used and the next round scripts the same number anew: 308 uses connection 8, and 300
        // then replaces the answer set here for 9.
        peer.respond(index + 1, ok_empty);
        // The method stays what it was: a POST answered by 303 is repeated as a POST with its body.
        write_file("form.json", "{\"a\":1}");
        // The client takes over the allocated file name, sends the content of the file and derives
        // the Content-Type from the .json extension. The expected length of 7 is the size of
        // {"a":1}.
        rest_response* response =
            rest_client_post_request(peer.url("/from").c_str(), nullptr, agent, allocate_string("form.json"), nullptr);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->status, entry.followed ? 200 : entry.status);
        std::string post = head("POST /from HTTP/1.1",
                                {host, "User-Agent: QXTW10a", "Content-Length: 7", "Content-Type: application/json"}) +
                           "{\"a\":1}";
        EXPECT_EQ(peer.request(index), post);
        if (entry.followed) {
            EXPECT_EQ(peer.request(index + 1),
                      head("POST /to HTTP/1.1",
                           {host, "User-Agent: QXTW10a", "Content-Length: 7", "Content-Type: application/json"}) +
                          "{\"a\":1}");
        }
        // A followed status used two connections, the others one. Comparing the sum with the
        // peer's count right after proves that no further request was made.
        index += entry.followed ? 2 : 1;
        EXPECT_EQ(peer.requests(), index);
        rest_drop_response(response);
    }
}

TEST_F(rest_client_test, RedirectionsStopAfterTwenty)
{
    // One scripted answer is enough for an endless loop, because the peer repeats it for each
    // later connection.
    peer.respond(0, "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
    rest_response* response = rest_client_get_request(peer.url("/").c_str(), nullptr, agent, nullptr);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(rest_resolve_header(response->first_header, "Location")->value, std::string("/again"));
    // The first request plus the permitted repetitions. Once the limit is reached the last 302 is
    // returned as it came, with its Location, and not as a made-up failure.
    EXPECT_EQ(peer.requests(), 1 + rest_redirection_limit);
    rest_drop_response(response);
}

TEST_F(rest_client_test, LocationsResolvedAgainstTheCurrentUrl)
{
    struct location_case {
        const char* location;
        const char* url;
        const char* next;
    };
    const location_case cases[] = {
        {"/b?c=1", "http://h:8080/a", "http://h:8080/b?c=1"},
        {"/b", "https://h/a", "https://h/b"},
        {"https://other", "http://h/a/b", "https://other:0/a/b"},
        {"//other/x", "http://h/a", "//other/x"},
        {"", "http://h/a", ""},
        {"x.html", "http://h/a", "x.html"},
        {"http://o:81/p", "http://h/a", "http://o:81/p"},
    };
    for (const location_case& entry : cases) {
        SCOPED_TRACE(entry.location);
        // The function takes over the allocated location and returns text that the caller must
        // liberate. Releasing the location here too would free it twice.
        char* next = rest_client_handle_redirection(allocate_string(entry.location), entry.url);
        EXPECT_EQ(rest_shown(next), rest_shown(entry.next));
        liberate(next);
    }
}

TEST_F(rest_client_test, BasicChallengeAnsweredOnceWithTheDefaultCredentials)
{
    const std::string challenge =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=*\r\nContent-Length: 0\r\n\r\n";
    // Nothing configured: the challenge goes back to the caller.
    peer.respond(0, challenge);
    rest_response* response = rest_client_get_request(peer.url("/p").c_str(), nullptr, agent, nullptr);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 401);
    EXPECT_EQ(peer.requests(), 1);
    rest_drop_response(response);

    ASSERT_EQ(rest_set_default_credentials("user", "pass"), 0);
    // Starts after the credentials were stored, so the check at the end covers only the calls,
    // while the library still holds its copy.
    allocation_balance call_balance;
    peer.respond(1, challenge);
    peer.respond(2, ok_empty);
    response = rest_client_get_request(peer.url("/p").c_str(), nullptr, agent, caller_headers({"Accept: x"}));
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 200);
    // The Authorization line goes between the agent and the caller's own headers. The first
    // attempt and the retry use a connection each, so the retry is number 2.
    EXPECT_EQ(peer.request(2),
              head("GET /p HTTP/1.1", {host, "User-Agent: QXTW10a", "Authorization: Basic dXNlcjpwYXNz", "Accept: x"}));
    rest_drop_response(response);

    // A second challenge after the retry is the caller's.
    peer.respond(3, challenge);
    response = rest_client_get_request(peer.url("/p").c_str(), nullptr, agent, nullptr);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 401);
    // One request without credentials, then two calls with one retry each: 1 + 2 + 2. Answer 3
    // also serves connection 4, which is how the retry meets a second challenge.
    EXPECT_EQ(peer.requests(), 5);
    EXPECT_EQ(peer.request(4),
              head("GET /p HTTP/1.1", {host, "User-Agent: QXTW10a", "Authorization: Basic dXNlcjpwYXNz"}));
    rest_drop_response(response);

    // Only the Basic scheme is answered.
    peer.respond(5, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=*\r\nContent-Length: 0\r\n\r\n");
    response = rest_client_get_request(peer.url("/p").c_str(), nullptr, agent, nullptr);
    EXPECT_EQ(response->status, 401);
    EXPECT_EQ(peer.requests(), 6);
    rest_drop_response(response);
    // The first response of a retried request is never seen by the caller, so the client has to
    // drop it. One left behind would show up here.
    EXPECT_EQ(call_balance.held(), 0);
}

TEST_F(rest_client_test, EveryOperationSendsItsMethodAndBody)
{
    write_file("data.xml", "<a/>");
    write_file("multi.bin", "--b\r\npart\r\n--b--\r\n");
    // The only scripted answer, repeated by the peer for every operation in the table.
    peer.respond(0, ok_empty);
    const texts base = {host, "User-Agent: QXTW10a"};
    struct operation_case {
        const char* label;
        // A plain function pointer, so the lambdas cannot capture. They can use agent because it
        // lives at namespace scope.
        rest_response* (*call)(const std::string& url);
        std::string request;
    };
    // A body from a file brings a Content-Length and a type taken from the extension, unless the
    // caller supplies them: the "put" case must not send either twice. An empty file name means a
    // body of length 0, while a null name means no body and no length header. The multipart length
    // is 5 + 6 + 7 = 18 bytes for its three lines.
    const operation_case cases[] = {
        {"delete",
         [](const std::string& url) { return rest_client_delete_request(url.c_str(), nullptr, agent, nullptr); },
         head("DELETE /r HTTP/1.1", base)},
        {"delete with body",
         [](const std::string& url) {
             return rest_client_delete_request_body(url.c_str(), nullptr, agent, nullptr, allocate_string("data.xml"));
         },
         head("DELETE /r HTTP/1.1",
              {"Host: 127.0.0.1", "User-Agent: QXTW10a", "Content-Length: 4", "Content-Type: application/xml"}) +
             "<a/>"},
        {"head", [](const std::string& url) { return rest_client_head_request(url.c_str(), nullptr, agent, nullptr); },
         head("HEAD /r HTTP/1.1", base)},
        {"get with body",
         [](const std::string& url) {
             return rest_client_get_request_body(url.c_str(), nullptr, agent, nullptr, allocate_string("data.xml"));
         },
         head("GET /r HTTP/1.1",
              {"Host: 127.0.0.1", "User-Agent: QXTW10a", "Content-Length: 4", "Content-Type: application/xml"}) +
             "<a/>"},
        {"patch",
         [](const std::string& url) {
             return rest_client_patch_request(url.c_str(), nullptr, agent, allocate_string("data.xml"), nullptr);
         },
         head("PATCH /r HTTP/1.1",
              {"Host: 127.0.0.1", "User-Agent: QXTW10a", "Content-Length: 4", "Content-Type: application/xml"}) +
             "<a/>"},
        {"put with its own length",
         [](const std::string& url) {
             return rest_client_put_request(url.c_str(), nullptr, agent, allocate_string("data.xml"),
                                            caller_headers({"Content-Length: 4", "Content-Type: text/xml"}));
         },
         head("PUT /r HTTP/1.1",
              {"Host: 127.0.0.1", "User-Agent: QXTW10a", "Content-Length: 4", "Content-Type: text/xml"}) +
             "<a/>"},
        {"post with an empty name",
         [](const std::string& url) {
             return rest_client_post_request(url.c_str(), nullptr, agent, allocate_string(""), nullptr);
         },
         head("POST /r HTTP/1.1", {"Host: 127.0.0.1", "User-Agent: QXTW10a", "Content-Length: 0"})},
        {"post without body",
         [](const std::string& url) { return rest_client_post_request(url.c_str(), nullptr, agent, nullptr, nullptr); },
         head("POST /r HTTP/1.1", base)},
        {"multipart put",
         [](const std::string& url) {
             return rest_client_multipart_put_request(
                 url.c_str(), nullptr, agent, allocate_string("multi.bin"),
                 caller_headers({"Content-Type: multipart/form-data; boundary=b", "Content-Length: 18"}));
         },
         head("PUT /r HTTP/1.1", {"Host: 127.0.0.1", "User-Agent: QXTW10a",
                                  "Content-Type: multipart/form-data; boundary=b", "Content-Length: 18"}) +
             "--b\r\npart\r\n--b--\r\n"},
        {"try get",
         [](const std::string& url) {
             return rest_client_try_get_request(url.c_str(), nullptr, agent, nullptr, 3, nullptr);
         },
         head("GET /r HTTP/1.1", base)},
    };
    int index = 0;
    for (const operation_case& entry : cases) {
        SCOPED_TRACE(entry.label);
        rest_response* response = entry.call(peer.url("/r"));
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->status, 200);
        // The try-GET's probe is a connection of its own that sends nothing.
        if (std::string(entry.label) == "try get") {
            // Steps over the connection of the probe, otherwise the request that follows would be
            // looked for one connection too early.
            EXPECT_EQ(peer.request(index++), "");
        }
        EXPECT_EQ(peer.request(index++), entry.request);
        rest_drop_response(response);
    }
}

// Credentials go only to the origin the caller addressed, cookies only to the origin that set them;
// the chain runs A -> B -> A -> A, B being the same host on another port.
TEST_F(rest_client_test, CredentialsAndCookiesStayWithTheirOrigin)
{
    rest_peer other{"rest_raw_peer.py"};
    ASSERT_TRUE(other.ready());
    // The port in the Location is the only thing that differs from the first origin, so these
    // checks fail if origins are compared by host alone.
    peer.respond(0, "HTTP/1.1 302 Found\r\nLocation: " + other.url("/b") + "\r\nSet-Cookie: a=1\r\n\r\n");
    other.respond(0, "HTTP/1.1 302 Found\r\nLocation: " + peer.url("/c") + "\r\nSet-Cookie: b=2\r\n\r\n");
    peer.respond(1, "HTTP/1.1 302 Found\r\nLocation: /d\r\nSet-Cookie: a=3\r\n\r\n");
    peer.respond(2, ok_empty);
    rest_response* response =
        rest_client_get_request(peer.url("/a").c_str(), nullptr, agent,
                                caller_headers({"authorization: Basic ZGVwb3Q6c2VjcmV0", "Cookie: c=1", "Accept: x"}));
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 200);
    rest_drop_response(response);
    // Neither the credentials nor the caller's cookie nor a=1 reaches the second origin. The
    // caller wrote "authorization" in lower case, so the name has to be recognised whatever its
    // case.
    EXPECT_EQ(other.request(0), head("GET /b HTTP/1.1", {host, "User-Agent: QXTW10a", "Accept: x"}));
    // Back at the first origin the caller's own headers are sent again, so the client must keep
    // them during the detour. b=2 belongs to the other origin and stays out, and a=1 is not
    // brought back either.
    EXPECT_EQ(peer.request(1), head("GET /c HTTP/1.1", {host, "User-Agent: QXTW10a",
                                                        "authorization: Basic ZGVwb3Q6c2VjcmV0", "Cookie: c=1",
                                                        "Accept: x"}));
    // /c and /d share an origin, so a=3 is carried along and goes in front of the caller's
    // headers.
    EXPECT_EQ(peer.request(2), head("GET /d HTTP/1.1", {host, "User-Agent: QXTW10a", "Cookie: a=3",
                                                        "authorization: Basic ZGVwb3Q6c2VjcmV0", "Cookie: c=1",
                                                        "Accept: x"}));
}

// After a redirection to another origin a challenge is the caller's: neither the caller's credentials
// nor the library's default ones go to an origin the caller did not address.
TEST_F(rest_client_test, ChallengesOfAnotherOriginAreNotAnswered)
{
    rest_peer other{"rest_raw_peer.py"};
    ASSERT_TRUE(other.ready());
    ASSERT_EQ(rest_set_default_credentials("user", "pass"), 0);
    peer.respond(0, "HTTP/1.1 302 Found\r\nLocation: " + other.url("/next") + "\r\n\r\n");
    other.respond(0, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=*\r\nContent-Length: 0\r\n\r\n");
    // Ready for a retry that must not happen: if the client did answer the challenge, the status
    // would be 200 instead of 401.
    other.respond(1, ok_empty);
    rest_response* response = rest_client_get_request(peer.url("/start").c_str(), nullptr, agent,
                                                      caller_headers({"Authorization: Basic ZGVwb3Q6c2VjcmV0"}));
    // Cleared before the first ASSERT, which could end the test early.
    rest_set_default_credentials(nullptr, nullptr);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 401);
    rest_drop_response(response);
    EXPECT_EQ(other.requests(), 1);
    EXPECT_EQ(other.request(0), head("GET /next HTTP/1.1", {host, "User-Agent: QXTW10a"}));
}

// Bounds the caller sets: a body past its limit is refused as it arrives, whatever its coding, and a
// peer that trickles fails like a silent one; nothing of either stays in rest/.
TEST_F(rest_client_test, ResponsesStayWithinTheCallersBounds)
{
    struct bound_case {
        const char* label;
        std::string bytes;
        const char* mode;
        rest_transfer_bounds bounds;
        int status;
        const char* reason;
    };
    // The first bound is the largest body in bytes, the other two describe the lowest rate, and
    // zero switches a bound off. The limit itself is still allowed: 1024 bytes pass and 1025 fail.
    // Chunk sizes are hexadecimal, so 200 and 201 are 512 + 513 = 1025 bytes, one too many only
    // when added up.
    const bound_case cases[] = {
        {"declared length past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1025\r\n\r\n" + random_bytes(1025),
         "", {1024, 0, 0}, 603, "Response Too Large"},
        {"declared length at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n" + random_bytes(1024), "",
         {1024, 0, 0}, 200, "OK"},
        {"chunks past the limit",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" + random_bytes(512) + "\r\n201\r\n" +
             random_bytes(513) + "\r\n0\r\n\r\n",
         "", {1024, 0, 0}, 603, "Response Too Large"},
        {"a fast answer above the rate", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + random_bytes(20), "",
         {0, 1024, 1}, 200, "OK"},
        // Last: the peer keeps a mode for the connections after it.
        {"a trickle below the rate", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + random_bytes(20), "trickle",
         {0, 1024, 1}, 603, "Response Timeout"},
    };
    int index = 0;
    for (const bound_case& c : cases) {
        SCOPED_TRACE(c.label);
        peer.respond(index, c.bytes);
        // An empty mode leaves the peer as it is instead of setting one.
        if (*c.mode != 0) peer.mode(index, c.mode);
        index++;
        rest_response* response = rest_client_get_bounded(peer.url("/").c_str(), nullptr, agent, nullptr, &c.bounds,
                                                          nullptr);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->status, c.status);
        EXPECT_STREQ(response->reason, c.reason);
        rest_drop_response(response);
        EXPECT_TRUE(std::filesystem::is_empty("rest"));
    }
}

// Through a proxy an https URL is never sent without TLS either: nothing reaches the proxy.
TEST_F(rest_client_test, HttpsThroughAProxyWithoutTlsNameIsRefused)
{
    rest_peer proxy{"rest_proxy_peer.py"};
    ASSERT_TRUE(proxy.ready());
    rest_set_proxy(("http://127.0.0.1:" + std::to_string(proxy.port())).c_str());
    std::string url = peer.url("/secret?key=k");
    url.replace(0, 4, "https");
    rest_response* response = rest_client_get_request(url.c_str(), nullptr, agent, nullptr);
    // The proxy setting belongs to the process and would send the requests of later tests through
    // a peer that no longer exists, so it is reset before anything is checked.
    rest_set_proxy(nullptr);
    expect_made_up(response, 602, "Client Failure");
    rest_drop_response(response);
    // Both peers must stay untouched: the request may neither go to the proxy nor pass it by and
    // reach the origin directly.
    EXPECT_EQ(proxy.requests(), 0);
    EXPECT_EQ(peer.requests(), 0);
}

// A body that does not arrive whole is a made-up failure, and nothing of it stays in rest/.
TEST_F(rest_client_test, TruncatedBodiesAreFailures)
{
    struct truncation_case {
        const char* label;
        std::string bytes;
        int status;
        const char* reason;
    };
    // The failures stop at different points of the framing: 500 of 1000 declared bytes, 300 of the
    // 1024 that the hexadecimal size 400 announces, a missing last chunk, a missing line end after
    // the data, and a size line that is no number.
    const truncation_case cases[] = {
        {"declared length not reached",
         "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + random_bytes(500), 603, "Response Truncated"},
        {"cut inside a chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n400\r\n" + random_bytes(300), 603,
         "Response Truncated"},
        {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 603,
         "Response Truncated"},
        {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello", 603,
         "Response Truncated"},
        {"size line without digits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n\r\n", 603,
         "Response Truncated"},
        // Complete bodies: the trailer part may end with the connection, and a body without declared
        // length is not read at all.
        {"last chunk without trailer end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n",
         200, "OK"},
        {"no declared length", "HTTP/1.1 200 OK\r\n\r\nuntil the end", 200, "OK"},
    };
    int index = 0;
    for (const truncation_case& entry : cases) {
        SCOPED_TRACE(entry.label);
        peer.respond(index, entry.bytes);
        peer.mode(index++, "drip");
        rest_response* response = rest_client_get_request(peer.url("/").c_str(), nullptr, agent, nullptr);
        ASSERT_NE(response, nullptr);
        if (entry.status == 603)
            expect_made_up(response, entry.status, entry.reason);
        else
            EXPECT_EQ(response->status, entry.status);
        // Checked while the response is still held, so it is the client and not the drop that must
        // remove the partial file. A complete body may keep its file until the response is
        // dropped.
        if (entry.status == 603) {
            EXPECT_TRUE(std::filesystem::is_empty("rest"));
        }
        rest_drop_response(response);
        EXPECT_TRUE(std::filesystem::is_empty("rest"));
    }
}

// A body file that cannot be written (here: past the file size limit, as on a full disk) fails the
// request too, and leaves no partial file.
TEST_F(rest_client_test, BodyThatCannotBeStoredIsAFailure)
{
    // Counts the connections used so far, because the first half of the test is not built on
    // Windows. The second half then starts at connection 0 there and at 1 elsewhere.
    int connection = 0;
#ifndef _WIN32
    // Windows has no file size limit to stand in for the full disk.
    peer.respond(connection++, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + random_bytes(100000));
    rlimit saved = {};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
    // again. At 20000 bytes the 100000 byte body fails in the middle of being written.
    small.rlim_cur = 20000;
    // By default this signal ends the process when a file grows past the limit. When it is ignored
    // the write fails with an error instead, which is the case under test.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    rest_response* full = rest_client_get_request(peer.url("/").c_str(), nullptr, agent, nullptr);
    // The limit applies to the whole process, so it is lifted directly after the request. The
    // signal is restored second, so there is no moment when the small limit meets the default
    // action.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    expect_made_up(full, 603, "Response Not Stored");
    EXPECT_TRUE(std::filesystem::is_empty("rest"));
    rest_drop_response(full);
#endif

    // Without its directory the body file cannot even be created.
    std::filesystem::remove("rest");
    peer.respond(connection, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    rest_response* response = rest_client_get_request(peer.url("/").c_str(), nullptr, agent, nullptr);
    expect_made_up(response, 603, "Response Not Stored");
    rest_drop_response(response);
}

// The head (status line and header lines) and the trailer part each have a size limit.
TEST_F(rest_client_test, OversizedHeadsAreRefused)
{
    // Each of the two texts grows to at least twice the limit out of very short lines, so only a
    // limit on the sum can catch them, not one on a single line. The folded text is one header
    // with many continuation lines.
    std::string many;
    while (many.size() < 2 * rest_head_limit)
        many += "X-A: 1\r\n";
    std::string folded = "X-Folded: start\r\n";
    while (folded.size() < 2 * rest_head_limit)
        folded += " x\r\n";
    // Ends at most 16 bytes above limit - 1000, because each line adds 17 bytes. That leaves room
    // for the status line and the Content-Length line, so the whole head stays under the limit.
    std::string below_limit;
    while (below_limit.size() < rest_head_limit - 1000)
        below_limit += "X-B: 1234567890\r\n";
    struct head_case {
        const char* label;
        std::string bytes;
        int status;
    };
    // The third case puts the same lines behind the last chunk, where a limit on the head alone
    // would not see them. By then the body has already been stored, and its file must disappear
    // with the failure.
    const head_case cases[] = {
        {"many header lines", "HTTP/1.1 200 OK\r\n" + many + "Content-Length: 2\r\n\r\nok", 603},
        {"many continuation lines", "HTTP/1.1 200 OK\r\n" + folded + "Content-Length: 2\r\n\r\nok", 603},
        {"many trailer lines",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n" + many + "\r\n", 603},
        {"head just below the limit", "HTTP/1.1 200 OK\r\n" + below_limit + "Content-Length: 2\r\n\r\nok", 200},
    };
    int index = 0;
    for (const head_case& entry : cases) {
        SCOPED_TRACE(entry.label);
        peer.respond(index++, entry.bytes);
        rest_response* response = rest_client_get_request(peer.url("/").c_str(), nullptr, agent, nullptr);
        ASSERT_NE(response, nullptr);
        if (entry.status == 603)
            expect_made_up(response, 603, "Response Head Too Large");
        else
            EXPECT_EQ(response->status, 200);
        rest_drop_response(response);
        EXPECT_TRUE(std::filesystem::is_empty("rest"));
    }
}

// A peer that goes quiet ends the request after network_timeout seconds of silence.
TEST_F(rest_client_test, SilentPeersTimeOut)
{
    // The setting is a text, not a number. TearDown puts the default settings back.
    tool_settings.network_timeout = "1";
    peer.mode(0, "stall");
    rest_response* response = rest_client_get_request(peer.url("/").c_str(), nullptr, agent, nullptr);
    expect_made_up(response, 603, "Response Timeout");
    rest_drop_response(response);

    peer.mode(1, "pause");
    // Half of the declared body arrives before the silence. The reason must be the timeout, not
    // "Response Truncated", and the part already stored must be removed.
    peer.respond(1, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + random_bytes(500));
    response = rest_client_get_request(peer.url("/").c_str(), nullptr, agent, nullptr);
    expect_made_up(response, 603, "Response Timeout");
    EXPECT_TRUE(std::filesystem::is_empty("rest"));
    rest_drop_response(response);

    // A body far larger than what the system buffers for a peer that never reads.
    write_file("large.bin", std::string(32 * 1024 * 1024, 'b'));
    peer.mode(2, "deaf");
    response = rest_client_put_request(peer.url("/").c_str(), nullptr, agent, allocate_string("large.bin"), nullptr);
    // The client is stuck while sending here, so the reason names the request and not the
    // response.
    expect_made_up(response, 603, "Request Timeout");
    rest_drop_response(response);
}

// Ports past 65535 are refused before any connection: a port cut to 16 bits would reach another service.
TEST_F(rest_client_test, PortsPastTheRangeAreRefusedOnEveryPath)
{
    // For a peer on port 40000 this asks for 105536, whose low 16 bits are 40000 again. A client
    // that cut the number would reach the peer, and the count at the end would show it.
    std::string url = "http://127.0.0.1:" + std::to_string(peer.port() + 65536) + "/a";
    write_file("data.txt", "x");
    struct port_case {
        const char* label;
        rest_response* response;
        int status;
        const char* reason;
    };
    // The requests already run while the table is filled, and the loop only compares and drops
    // their responses. GET validates its URL first and reports 601, the other methods report 600.
    const port_case cases[] = {
        {"get", rest_client_get_request(url.c_str(), nullptr, agent, nullptr), 601, "Url Validation"},
        {"delete", rest_client_delete_request(url.c_str(), nullptr, agent, nullptr), 600, "Incorrect Url"},
        {"head", rest_client_head_request(url.c_str(), nullptr, agent, nullptr), 600, "Incorrect Url"},
        {"post", rest_client_post_request(url.c_str(), nullptr, agent, allocate_string("data.txt"), nullptr), 600,
         "Incorrect Url"},
        {"patch", rest_client_patch_request(url.c_str(), nullptr, agent, allocate_string("data.txt"), nullptr), 600,
         "Incorrect Url"},
        {"put", rest_client_put_request(url.c_str(), nullptr, agent, allocate_string("data.txt"), nullptr), 600,
         "Incorrect Url"},
    };
    for (const port_case& entry : cases) {
        SCOPED_TRACE(entry.label);
        expect_made_up(entry.response, entry.status, entry.reason);
        rest_drop_response(entry.response);
    }
    // The function that opens connections has to check the range itself, since it can be called
    // without a URL.
    EXPECT_EQ(rest_open_client("127.0.0.1", peer.port() + 65536, nullptr), nullptr);
    EXPECT_EQ(peer.requests(), 0);
}

// Body files hold service answers: only their owner may read them, whatever the umask.
TEST_F(rest_client_test, BodyFilesAreReadableByTheirOwnerOnly)
{
    peer.respond(0, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
    // With this mask a file created the ordinary way would be readable by everybody (0644). The
    // expected mode is 0600, so the client has to ask for it explicitly. The old mask is restored
    // before the first ASSERT.
    mode_t previous = umask(022);
    rest_response* response = rest_client_get_request(peer.url("/").c_str(), nullptr, agent, nullptr);
    umask(previous);
    ASSERT_NE(response, nullptr);
    ASSERT_NE(response->body, nullptr);
#ifdef _WIN32
    // Windows keeps no mode bits: the file's own access list admits nobody but its owner.
    std::FILE* body = std::fopen(response->body, "rb");
    ASSERT_NE(body, nullptr);
    // Both start as true, so a call that leaves them unset cannot pass the check.
    bool others_write = true;
    bool others_read = true;
    EXPECT_EQ(platform_file_reach(body, &others_write, &others_read), 0);
    std::fclose(body);
    EXPECT_FALSE(others_write);
    EXPECT_FALSE(others_read);
#else
    EXPECT_EQ(std::filesystem::status(response->body).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    rest_drop_response(response);
}

// What the library reads for itself (a challenge answered, a probe) leaves nothing in rest/.
TEST_F(rest_client_test, BodiesTheLibraryNoLongerNeedsAreRemoved)
{
    ASSERT_EQ(rest_set_default_credentials("user", "pass"), 0);
    // The 401 has a body of 12 bytes, so answering the challenge leaves a file for a response the
    // caller never sees. The library must delete it, although its status is not a success.
    peer.respond(0, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=*\r\nContent-Type: text/html\r\n"
                    "Content-Length: 12\r\n\r\n<p>login</p>");
    peer.respond(1, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    rest_response* response = rest_client_get_request(peer.url("/p").c_str(), nullptr, agent, nullptr);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 200);
    rest_drop_response(response);
    EXPECT_TRUE(std::filesystem::is_empty("rest"));

    peer.respond(2, "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing");
    // The service counts as present even though it answers 404: the probe asks whether it replies,
    // not whether the page exists. The body of that answer must be removed as well.
    EXPECT_EQ(rest_probe_service("127.0.0.1", peer.port(), nullptr, 2, nullptr), 1);
    EXPECT_TRUE(std::filesystem::is_empty("rest"));
}

TEST_F(rest_client_test, ProbingFollowsTheRunFlag)
{
    peer.respond(0, ok_empty);
    // The flag is read through a pointer: 0 stops the probing, 1 lets it go on, and a null
    // pointer, as in later calls, means there is no flag.
    int stopped = 0;
    int running = 1;
    // A stopped try returns null instead of a made-up response, before it connects. The header
    // list passed in still has to be released.
    EXPECT_EQ(rest_client_try_get_request(peer.url("/").c_str(), nullptr, agent, caller_headers({"A: 1"}), 3, &stopped),
              nullptr);
    EXPECT_EQ(peer.requests(), 0);
    unsigned closed = closed_port();
    rest_response* response = rest_client_try_get_request(("http://127.0.0.1:" + std::to_string(closed)).c_str(),
                                                          nullptr, agent, nullptr, 2, &running);
    expect_made_up(response, 602, "Client Failure");
    rest_drop_response(response);
    EXPECT_EQ(rest_client_probe("127.0.0.1", closed, nullptr, 2, nullptr), 0);
    // The peer is listening, so the 0 comes from the flag alone. The next line makes the same call
    // with the flag set to 1 and gets 1.
    EXPECT_EQ(rest_client_probe("127.0.0.1", peer.port(), nullptr, 2, &stopped), 0);
    EXPECT_EQ(rest_client_probe("127.0.0.1", peer.port(), nullptr, 2, &running), 1);
    EXPECT_EQ(rest_probe_service("127.0.0.1", closed, nullptr, 2, nullptr), 0);
    // The host text "null" gives 0 even with the port of a live peer.
    EXPECT_EQ(rest_probe_service("null", peer.port(), nullptr, 2, nullptr), 0);
    EXPECT_EQ(rest_probe_service("127.0.0.1", peer.port(), nullptr, 2, nullptr), 1);
    // The peer takes connections in turn, so every earlier one is recorded once the request is.
    EXPECT_EQ(peer.request(peer.requests() - 1), head("GET /-/ HTTP/1.1", {host, "User-Agent: QUORL/AGENT"}));
}

TEST(rest_client_http_server, OrdinaryTrafficThroughHttpServer)
{
    scratch_directory scratch;
    std::filesystem::create_directory("rest");
    rest_peer server("rest_http_peer.py");
    ASSERT_TRUE(server.ready());
    // Several megabytes and an odd remainder, so the body takes many reads and does not end on a
    // round buffer size.
    std::string content = random_bytes(3 * 1024 * 1024 + 17);
    write_file(server.directory() + "/package.bin", content);
    allocation_balance balance;
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    rest_response* response = rest_client_get_request((base + "/package.bin").c_str(), nullptr, agent, nullptr);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(rest_shown(response->version), rest_shown("HTTP/1.0"));
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of random bytes, as
    // EXPECT_EQ would.
    EXPECT_TRUE(read_file(response->body) == content);
    rest_drop_response(response);

    response = rest_client_get_request((base + "/missing").c_str(), nullptr, agent, nullptr);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 404);
    ASSERT_NE(response->body, nullptr);
    // The name is copied before the drop, which releases the response but here leaves the file
    // behind.
    std::string kept = response->body;
    rest_drop_response(response);
    EXPECT_TRUE(file_exists(kept));  // failure bodies stay for whoever looks into them

    std::string upload = random_bytes(200000);
    write_file("upload.bin", upload);
    response =
        rest_client_put_request((base + "/echo").c_str(), nullptr, agent, allocate_string("upload.bin"), nullptr);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 200);
    // The server sends the uploaded bytes back, so this one comparison covers both the sending and
    // the storing of 200000 bytes.
    EXPECT_TRUE(read_file(response->body) == upload);
    rest_drop_response(response);
    EXPECT_EQ(balance.held(), 0);
}

// Checked in the child that makes the request; 0 when everything matched.
[[noreturn]] void proxied_request(const rest_peer& origin, const rest_peer& proxy)
{
    // Must come before the first request of the process, because the setting is read only once.
    test_set_environment("_HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str());
    std::string target = origin.url("/x?y=1");
    rest_response* response = rest_client_get_request(target.c_str(), nullptr, agent, nullptr);
    std::string outcome = response == nullptr ? "none"
                                              : std::to_string(response->status) + " " +
                                                    (response->body != nullptr ? read_file(response->body) : "");
    // Pairs of what was seen and what was wanted. The proxy must be given the whole URL in the
    // request line, while the origin gets only path and query, as if asked directly.
    const std::string expected[][2] = {
        {outcome, "200 origin"},
        {proxy.request(0), head("GET " + target + " HTTP/1.1", {"Host: 127.0.0.1", "User-Agent: QXTW10a"})},
        {origin.request(0), head("GET /x?y=1 HTTP/1.1", {"Host: 127.0.0.1", "User-Agent: QXTW10a"})},
    };
    int failures = 0;
    for (const auto& pair : expected)
        if (pair[0] != pair[1]) {
            // The child cannot report through the test framework of its parent, so differences go
            // to stderr and the exit code carries the result.
            std::fprintf(stderr, "got [%s]\nwanted [%s]\n", pair[0].c_str(), pair[1].c_str());
            failures++;
        }
    std::fflush(stderr);
    // Leaves without running destructors or exit handlers, so the child does not clean up the
    // peers and the scratch directory that the parent still uses. Buffers are not reliably flushed
    // this way either, hence the fflush before it.
    std::_Exit(failures == 0 ? 0 : 1);
}

// The proxy setting is read once per process, so the proxied request runs in a child process of its
// own (on Windows a new run of this test, with peers of its own), which checks what happened.
TEST(rest_client_proxy, RequestsGoThroughTheProxyWithTheWholeUrl)
{
    scratch_directory scratch;
    std::filesystem::create_directory("rest");
    rest_peer origin("rest_raw_peer.py");
    rest_peer proxy("rest_proxy_peer.py");
    ASSERT_TRUE(origin.ready());
    ASSERT_TRUE(proxy.ready());
    // Scripted in the parent before the child starts. The body "origin" proves that the answer
    // came from the origin through the proxy.
    origin.respond(0, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\norigin");
    EXPECT_EXIT(proxied_request(origin, proxy), testing::ExitedWithCode(0), "");
}

}  // namespace
