// Tests of whole servers on loopback ports answering real clients: curl, raw bytes from a Python
// socket client, Python's http.client crowds, and the library's own client. Each server runs in a
// thread of the test and is stopped with rest_stop_server; the example runs as its own process.
#include "foundation/activity_log.h"
#include "foundation/diagnostics.h"
#include "foundation/installation_settings.h"
#include "platform/platform.h"
#include "rest/rest_server.h"
#include "tls/tls.h"
#include "tls/tls_material.h"
#include "tests/rest/rest_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Drives the server through its public calls and checks both sides of each exchange: what a client
// received, and what the handlers, log and console recorded. A test fills "site", takes a handler
// table whose user pointer is a shared site object, and starts a running_server, which blocks
// until the server runs, ends or times out. Clients are separate programs whose output comes back
// through files. Server settings are process-wide, so they are put back after a test, and a server
// must be stopped before the allocation balance is read or another one is started.
extern char** environ;

namespace {

using texts = std::vector<std::string>;
using namespace std::chrono_literals;

// Waits that only a broken server runs into; a loaded machine stays far below them.
constexpr auto server_start_wait = 60s;

// The environment variable wins over the directory compiled in, so the same test binary can be
// pointed at a source tree that lies elsewhere.
std::string source_path(const std::string& relative)
{
    const char* source = std::getenv("OSTREL_SOURCE_DIR");
    return std::string(source != nullptr ? source : OSTREL_TEST_SOURCE_DIR) + "/" + relative;
}

// Works like source_path for built programs. The result may be pasted into a shell command by its
// callers, as the descriptor test does, and is not quoted here.
std::string binary_path(const std::string& relative)
{
    const char* binary = std::getenv("OSTREL_BINARY_DIR");
    return std::string(binary != nullptr ? binary : OSTREL_TEST_BINARY_DIR) + "/" + relative;
}

// Lets the kernel choose: the zeroed address leaves the port at 0, so bind picks an unused one and
// getsockname reads it back. The probe has to be closed before the return, since the server binds
// the same number itself.
unsigned free_port()
{
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

// Runs a program from its words; its standard output, and its exit status in status.
std::string run(const std::vector<std::string>& words, int* status = nullptr)
{
    // Holds borrowed pointers into words, so words must stay unchanged until the program has been
    // started. The null pushed last marks the end of the list.
    std::vector<const char*> arguments;
    for (const std::string& word : words)
        arguments.push_back(word.c_str());
    arguments.push_back(nullptr);
    int result = platform_spawn(arguments.data(), "program.out", true);
    if (status != nullptr) *status = result;
    return read_file("program.out");
}

// Asks for the head along with the body (-i), which is what status_line, has_header and body_of
// need to work on the result. The extra options go before the URL, and --max-time ends a request
// that would otherwise hang the test.
std::string curl(unsigned port, const std::string& path, const texts& options = {}, int* status = nullptr)
{
    std::vector<std::string> words = {"curl", "-s", "-i", "--max-time", "120"};
    words.insert(words.end(), options.begin(), options.end());
    words.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    return run(words, status);
}

// Every byte the server answers to exactly these bytes; empty when it closed without an answer.
std::string raw(unsigned port, const std::string& request)
{
    // The request travels in a file and not as an argument, because a command-line argument ends
    // at the first zero byte and one of the refusal cases sends such a byte inside its target.
    write_file("request.bin", request);
    run({OSTREL_TEST_PYTHON, "-B", source_path("tests/peers/rest_raw_client.py"), std::to_string(port), "request.bin",
         "response.bin"});
    return read_file("response.bin");
}

// Text without a line end comes back whole, and an empty response gives an empty line. The tests
// use the latter to expect a connection that was closed without an answer.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// The value of a header of the response's head, or empty.
std::string header_value(const std::string& response, const std::string& name)
{
    // The line ends added around the head let one search pattern fit every header, including the
    // last one, whose own line end is cut off with the blank line.
    std::string head = "\r\n" + response.substr(0, response.find("\r\n\r\n")) + "\r\n";
    std::size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // Skips the line end, the name, the colon and the space: for "ETag" that is 4 + 4 = 8
    // characters from the match to the first character of the value.
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

// Compares the complete line, so "Content-Length: 6" is not found in a head that says
// "Content-Length: 60". The spelling must match in case too, and the status line cannot match
// because no line end stands before it.
bool has_header(const std::string& response, const std::string& line)
{
    std::string head = response.substr(0, response.find("\r\n\r\n"));
    return (head + "\r\n").find("\r\n" + line + "\r\n") != std::string::npos;
}

// Splits at the first blank line, so blank lines within the body stay part of it. A response whose
// head never ends counts as having no body.
std::string body_of(const std::string& response)
{
    std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// The application behind a test server: files below "site", a POST that reports the body file it
// got, and Basic credentials ann/s3cret when authentication is asked for.
struct site {
    const char* root = "site";
    // Counts the requests that reached the GET, HEAD or POST handler, whatever they were answered.
    // It is atomic because the server's thread or its workers raise it while the test reads it.
    std::atomic<int> handled{0};
    // Guards body_name, body_bytes and refused, which the server's side writes and the test's
    // thread reads.
    std::mutex lock;
    std::string body_name;
    std::string body_bytes;
    // Filled by a test before its server starts and read by site_start on the server's thread,
    // which is why it needs no lock.
    std::vector<rest_extra_socket*> extras;
    std::atomic<int> extra_calls{0};
    std::vector<std::string> refused;  // what the refusal hook was told, under lock
};

// Counts first and serves afterwards, so a request for a missing file is counted as well, and a
// test can tell from the count that the handler has been entered.
rest_response* site_get(void* user, rest_channel* channel, rest_request* request)
{
    auto* served = static_cast<site*>(user);
    served->handled++;
    return rest_directory_get(const_cast<char*>(served->root), channel, request);
}

rest_response* site_head(void* user, rest_channel* channel, rest_request* request)
{
    auto* served = static_cast<site*>(user);
    served->handled++;
    return rest_directory_head(const_cast<char*>(served->root), channel, request);
}

// Reads the body file while the handler runs, because the server removes that file once the
// exchange is over. The copy in body_bytes is what the test compares later. The answer is built
// with the failure helper, given status 200.
rest_response* site_post(void* user, rest_channel* channel, rest_request* request)
{
    auto* served = static_cast<site*>(user);
    served->handled++;
    std::lock_guard<std::mutex> guard(served->lock);
    served->body_name = request->body != nullptr ? request->body : "";
    served->body_bytes = request->body != nullptr ? read_file(request->body) : "";
    rest_response* response = rest_server_failure(channel, 200, "OK");
    return response;
}

// Answers 1 to let the request through and 0 to have it refused with 401. Both texts must be
// non-null, since strings are built from them.
int site_authenticate(void* user, rest_channel* channel, const char* name, const char* password)
{
    (void)user;
    (void)channel;
    return std::string(name) == "ann" && std::string(password) == "s3cret" ? 1 : 0;
}

// Slots not set here stay null, and a method whose slot is null is refused with 405 and left out
// of the Allow list. The table keeps the address of served, so that object must outlive the
// server. Tests change single slots of the returned copy before starting.
rest_server_handlers site_handlers(site& served)
{
    rest_server_handlers handlers = {};
    handlers.user = &served;
    handlers.get = site_get;
    handlers.head = site_head;
    handlers.post = site_post;
    return handlers;
}

// A server on a free loopback port, run by a thread of the test until stop().
struct running_server {
    // Declared before the thread, as result and ended are: the thread reads and writes them from
    // its first moment, so they must exist before the constructor's body starts it.
    unsigned port = free_port();
    // Stays -1 until rest_run_server has returned, and then holds its return value, which stop()
    // passes on.
    std::atomic<int> result{-1};
    std::atomic<bool> ended{false};
    std::thread thread;

    // Returns once the server reports that it runs, so a test can connect at once. The wait also
    // ends when rest_run_server has already returned, which happens when the server could not
    // start, or at the time limit. The TLS file name is kept as a pointer, so it must outlive the
    // thread; the tests pass literals.
    explicit running_server(const rest_server_handlers& handlers, const char* tls = nullptr)
    {
        // The handler table is captured by value, so the address handed to the server points into
        // the thread's own copy and stays good after the caller's table is gone.
        thread = std::thread([this, handlers, tls] {
            result = rest_run_server("test-server", port, tls, &handlers);
            ended = true;
        });
        auto limit = std::chrono::steady_clock::now() + server_start_wait;
        while (rest_server_running() == 0 && !ended && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(5ms);
    }
    int stop()
    {
        // Makes stop() repeatable: after the first call the thread is no longer joinable, so a
        // later call, such as the destructor's, just returns the stored result.
        if (thread.joinable()) {
            rest_stop_server();
            thread.join();
        }
        return result;
    }
    // Stops the server even when a failed ASSERT leaves the test early. Destroying a std::thread
    // that is still joinable would end the whole test program.
    ~running_server() { stop(); }
    // The thread holds this object's address, so a copy would leave it writing to the wrong one.
    running_server(const running_server&) = delete;
    running_server& operator=(const running_server&) = delete;
};

// Base of the other fixtures here: gives a test an empty "site" directory, a log file and a site
// object, and afterwards checks that no counted allocation is left. The server is a local of the
// test body, so it has been stopped by the time TearDown runs.
class server_test : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::filesystem::create_directory("site");
        log_mode = log_mode_file;
        log_set_file("server.log");
    }
    // These settings belong to the process and would carry over into the next test. The balance is
    // read last, after the log file and the peer lists have been let go, so that nothing they held
    // is counted against the test.
    void TearDown() override
    {
        log_mode = 0;
        log_set_file(nullptr);
        rest_set_thread_mode(0);
        rest_set_cors_wildcard(0);
        rest_set_body_limit(rest_default_body_limit);
        rest_clear_peer_lists();
        EXPECT_EQ(balance.held(), 0);
    }
    std::string log() const { return read_file("server.log"); }
    scratch_directory scratch;
    allocation_balance balance;
    site served;
};

TEST_F(server_test, FilesAreServedByteExactAndStayOnDisk)
{
    std::string bytes = rest_random_bytes(300000, 7);
    write_file("site/b.bin", bytes);
    write_file("site/a.txt", "hello\n");
    running_server server(site_handlers(served));
    // The second round fails if serving a file removed or altered it, as happens to the files that
    // carry request bodies.
    for (int round = 0; round < 2; round++) {
        std::string response = curl(server.port, "/b.bin");
        EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
        EXPECT_TRUE(has_header(response, "Content-Length: 300000"));
        EXPECT_TRUE(has_header(response, "Content-Type: application/octet-stream"));
        EXPECT_EQ(body_of(response), bytes);
        EXPECT_TRUE(file_exists("site/b.bin"));
    }
    // With -I curl sends a HEAD request. The answer must announce the 6 bytes of "hello" and its
    // newline without sending them.
    std::string head = curl(server.port, "/a.txt", {"-I"});
    EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
    for (const char* line : {"Server: test-server", "Content-Type: text/plain", "Content-Length: 6",
                             "Strict-Transport-Security: max-age=63072000; includeSubdomains;",
                             "X-Content-Type-Options: nosniff", "X-XSS-Protection: 1; mode=block"})
        EXPECT_TRUE(has_header(head, line)) << line << "\n" << head;
    EXPECT_NE(head.find("\r\nDate: "), std::string::npos);
    EXPECT_EQ(body_of(head), "");

    // The library's own client reads the same bytes into its body file.
    std::filesystem::create_directory("rest");
    std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/b.bin";
    rest_response* response = rest_client_get_request(url.c_str(), nullptr, "server-test", nullptr);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 200);
    ASSERT_NE(response->body, nullptr);
    EXPECT_EQ(read_file(response->body), bytes);
    // The body file has to be read before this call, which ends the response's life. Dropping it
    // must not touch the file in "site" that the bytes came from.
    rest_drop_response(response);
    EXPECT_TRUE(file_exists("site/b.bin"));
    EXPECT_EQ(server.stop(), rest_server_stopped);
}

TEST_F(server_test, TargetsThatAreNoPathBelowTheSiteAreRefused)
{
    write_file("site/a.txt", "hello\n");
    // Lies beside "site", one level up, so a target that manages to climb out of the directory
    // would find a real file and show its text in the answer.
    write_file("secret.txt", "not served\n");
    running_server server(site_handlers(served));
    struct target_case {
        std::string target;
        const char* status;
    };
    // The refusals cover the plain and the escaped form of the same thing: %2e is a dot, %2F a
    // slash, %5c a backslash and %00 a zero byte, while %zz is no escape at all. A missing name
    // and the root itself are well-formed targets, so they get 404 and not 400.
    const target_case cases[] = {
        {"/a.txt", "HTTP/1.1 200 OK"},
        {"/missing.txt", "HTTP/1.1 404 Not Found"},
        {"/", "HTTP/1.1 404 Not Found"},
        {"/../secret.txt", "HTTP/1.1 400 Bad Request"},
        {"/%2e%2e/secret.txt", "HTTP/1.1 400 Bad Request"},
        {"/a/..%2Fsecret.txt", "HTTP/1.1 400 Bad Request"},
        {"/..\\secret.txt", "HTTP/1.1 400 Bad Request"},
        {"/%5c..%5csecret.txt", "HTTP/1.1 400 Bad Request"},
        {"/a.txt%00.png", "HTTP/1.1 400 Bad Request"},
        {"/a%zz", "HTTP/1.1 400 Bad Request"},
    };
    // Sent as raw bytes because curl would tidy "/../" out of the path before sending it, and the
    // server would never see these targets.
    for (const target_case& entry : cases) {
        std::string response = raw(server.port, "GET " + entry.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(status_line(response), entry.status) << entry.target;
        EXPECT_EQ(response.find("not served"), std::string::npos) << entry.target;
    }
}

TEST_F(server_test, OptionsAndCorsHeaders)
{
    running_server server(site_handlers(served));
    // Only the methods the table answers: PUT and DELETE have no handler.
    const std::string allow = "GET,HEAD,POST,OPTIONS";
    // Without an Origin header the request is no cross-origin one, so the answer must carry no
    // Access-Control header whatsoever.
    std::string plain = raw(server.port, "OPTIONS / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(status_line(plain), "HTTP/1.1 200 OK");
    EXPECT_TRUE(has_header(plain, "Allow: " + allow));
    EXPECT_EQ(plain.find("Access-Control"), std::string::npos);

    // The origin is echoed, not replaced by a star, because browsers refuse a star together with
    // credentials. Max-Age belongs to a preflight, and this request names no method it wants to
    // use.
    std::string origin = raw(server.port, "OPTIONS / HTTP/1.1\r\nHost: h\r\nOrigin: http://o.example\r\n\r\n");
    EXPECT_TRUE(has_header(origin, "Access-Control-Allow-Origin: http://o.example"));
    EXPECT_TRUE(has_header(origin, "Access-Control-Allow-Credentials: true"));
    EXPECT_EQ(origin.find("Access-Control-Max-Age"), std::string::npos);

    // The preflight asks for PUT, which has no handler. The answer lists the methods that are
    // answered and does not echo the one asked for, whereas the requested header names are echoed
    // as they came.
    std::string preflight = raw(server.port, "OPTIONS /a HTTP/1.1\r\nHost: h\r\nOrigin: http://o.example\r\n"
                                             "Access-Control-Request-Method: PUT\r\n"
                                             "Access-Control-Request-Headers: X-One, X-Two\r\n\r\n");
    for (const std::string& line : texts{"Allow: " + allow, "Access-Control-Allow-Origin: http://o.example",
                             "Access-Control-Allow-Methods: " + allow, "Access-Control-Max-Age: 86400",
                             "Access-Control-Allow-Headers: X-One, X-Two"})
        EXPECT_TRUE(has_header(preflight, line)) << line << "\n" << preflight;
    EXPECT_EQ(body_of(preflight), "");

    // Changed while the server runs, and expected to hold for the next request. The target is
    // missing on purpose: an error answer must carry the header as well, or a browser's script
    // could not read it.
    rest_set_cors_wildcard(1);
    std::string wildcard = raw(server.port, "GET /none HTTP/1.1\r\nHost: h\r\nOrigin: http://o.example\r\n\r\n");
    EXPECT_EQ(status_line(wildcard), "HTTP/1.1 404 Not Found");
    EXPECT_TRUE(has_header(wildcard, "Access-Control-Allow-Origin: *"));
}

TEST_F(server_test, MethodsVersionsAndTheHostRule)
{
    write_file("site/a.txt", "hello\n");
    rest_server_handlers handlers = site_handlers(served);
    // Empties the slot so that POST joins the methods that are known but not answered here.
    handlers.post = nullptr;
    running_server server(handlers);
    struct method_case {
        const char* request;
        const char* status;
    };
    // A method the server does not know gets 501, one it knows but has no handler for gets 405. A
    // request in HTTP/1.0 may leave out Host and is answered in its own version, while HTTP/1.1
    // without Host is refused.
    const method_case cases[] = {
        {"PATCH /a.txt HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
        {"TRACE /a.txt HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 405 Incorrect Method"},
        {"POST /a.txt HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 405 Incorrect Method"},
        {"DELETE /a.txt HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 405 Incorrect Method"},
        {"GET /a.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
        {"GET /a.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request Expected Host"},
        {"GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK"},
    };
    for (const method_case& entry : cases)
        EXPECT_EQ(status_line(raw(server.port, entry.request)), entry.status) << entry.request;
    EXPECT_NE(log().find("PATCH\n"), std::string::npos);
    EXPECT_NE(log().find("QUREST: Incorrect REST Method"), std::string::npos);
    EXPECT_EQ(server.stop(), rest_server_stopped);
}

TEST_F(server_test, ScriptInjectionIsRefusedBeforeAnyHandler)
{
    write_file("site/a.txt", "hello\n");
    running_server server(site_handlers(served));
    struct injection_case {
        std::string request;
        const char* label;
    };
    // One case for each place the check looks at: path, query, header name and header value.
    // Escaped and upper-case forms are among them, so the comparison has to be made on decoded
    // text and without regard to case. The label is the line the log must contain.
    const injection_case cases[] = {
        {"GET /%3Cscript%3Ealert(1) HTTP/1.1\r\nHost: h\r\n\r\n", "REQUEST OBJECT"},
        {"GET /a.txt?q=<p>script HTTP/1.1\r\nHost: h\r\n\r\n", "REQUEST PARAMETERS"},
        {"GET /a.txt?q=%3CSCRIPT HTTP/1.1\r\nHost: h\r\n\r\n", "REQUEST PARAMETERS"},
        {"GET /a.txt HTTP/1.1\r\nHost: h\r\nX-<script>: 1\r\n\r\n", "HEADER NAME"},
        {"GET /a.txt HTTP/1.1\r\nHost: h\r\nReferer: x<SCRIPT>\r\n\r\n", "HEADER VALUE"},
    };
    for (const injection_case& entry : cases) {
        std::string response = raw(server.port, entry.request);
        EXPECT_EQ(status_line(response), "HTTP/1.1 400 BAD REQUEST") << entry.request;
        EXPECT_NE(log().find("JAVASCRIPT INJECTION ATTACK\n"), std::string::npos);
        EXPECT_NE(log().find(std::string(entry.label) + "\n"), std::string::npos) << entry.label;
    }
    // Has to stand before the last request of the test, which is a harmless one and does reach the
    // GET handler.
    EXPECT_EQ(served.handled, 0);
    EXPECT_NE(log().find("JS REMOTE:127.0.0.1:"), std::string::npos);
    // Only the first "%" counts, and a tag without the word is no script.
    EXPECT_EQ(status_line(raw(server.port, "GET /a.txt?x=%20&y=<b> HTTP/1.1\r\nHost: h\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(server_test, BasicAuthentication)
{
    write_file("site/a.txt", "hello\n");
    rest_server_handlers handlers = site_handlers(served);
    handlers.authenticate = site_authenticate;
    running_server server(handlers);
    std::string none = curl(server.port, "/a.txt");
    EXPECT_EQ(status_line(none), "HTTP/1.1 401 Not Authorised");
    EXPECT_TRUE(has_header(none, "WWW-Authenticate: Basic realm=*"));
    EXPECT_EQ(status_line(curl(server.port, "/a.txt", {"-u", "ann:wrong"})), "HTTP/1.1 401 Not Authorised");
    // These credentials are not valid base64. They must lead to the same 401 as a wrong password
    // and not to an error of another kind.
    EXPECT_EQ(status_line(raw(server.port, "GET /a.txt HTTP/1.1\r\nHost: h\r\nAuthorization: Basic !!!\r\n\r\n")),
              "HTTP/1.1 401 Not Authorised");
    std::string right = curl(server.port, "/a.txt", {"-u", "ann:s3cret"});
    EXPECT_EQ(status_line(right), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(right), "hello\n");

    // The library's client is given the header made by the library's own helper, which shows that
    // the two ends agree on how name and password are encoded.
    std::filesystem::create_directory("rest");
    std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/a.txt";
    rest_response* response =
        rest_client_get_request(url.c_str(), nullptr, "server-test", rest_basic_header("ann", "s3cret"));
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 200);
    rest_drop_response(response);
}

TEST_F(server_test, RequestBodiesLiveOnlyForTheirExchange)
{
    std::string bytes = rest_random_bytes(100000, 11);
    write_file("upload.bin", bytes);
    running_server server(site_handlers(served));
    // The same bytes are sent in two framings: the first form lets curl declare the length, the
    // second makes it send chunks with no length known beforehand.
    const texts forms[] = {
        {"--data-binary", "@upload.bin", "-H", "Content-Type: application/json"},
        {"--data-binary", "@upload.bin", "-H", "Content-Type: text/plain", "-H", "Transfer-Encoding: chunked"},
    };
    for (const texts& form : forms) {
        EXPECT_EQ(status_line(curl(server.port, "/upload", form)), "HTTP/1.1 200 OK");
        // The loop serves one exchange after the other: once this is answered, the upload's is over.
        EXPECT_EQ(status_line(raw(server.port, "OPTIONS / HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
        std::lock_guard<std::mutex> guard(served.lock);
        // Searching backwards from position 0 can match at the very start only, so this tests for
        // the prefix "rest/".
        EXPECT_EQ(served.body_name.rfind("rest/", 0), 0u) << served.body_name;
        EXPECT_EQ(served.body_bytes, bytes);
        EXPECT_FALSE(file_exists(served.body_name)) << served.body_name;
    }

    rest_set_body_limit(1000);
    // Three ways over a limit of 1000: a declared length of 5000, a chunk whose size line says
    // 7D0, which is 2000, and a first chunk of 3E8, which is exactly 1000 and still allowed,
    // followed by one more byte. The first two must be refused without the announced bytes ever
    // arriving.
    const std::string refused[] = {
        "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nContent-Length: 5000\r\n\r\n",
        "POST /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n7D0\r\nabc",
        "POST /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3E8\r\n" + std::string(1000, 'x') +
            "\r\n1\r\ny",
    };
    int handled = served.handled;
    for (const std::string& request : refused)
        EXPECT_EQ(status_line(raw(server.port, request)), "HTTP/1.1 413 Request Entity Too Large");
    EXPECT_EQ(served.handled, handled);
    // A refused body may have been stored in part by then, as in the third case, and its file has
    // to be gone too.
    EXPECT_TRUE(std::filesystem::is_empty("rest"));
}

// Returns at once and asks for the wait through delay_ms, so that the server's loop does the
// waiting and the handler does not block it. No file named "held" exists, so the held answer is a
// 404.
rest_response* site_held_get(void* user, rest_channel* channel, rest_request* request)
{
    rest_response* response = site_get(user, channel, request);
    if (std::string(request->target) == "/held") response->delay_ms = 2000;
    return response;
}

// The loop holds the answer while it serves others, even with no worker to run them on.
TEST_F(server_test, HeldAnswersWaitWithoutHoldingTheLoop)
{
    write_file("site/a.txt", "hello\n");
    rest_server_handlers handlers = site_handlers(served);
    handlers.get = site_held_get;
    running_server server(handlers);
    std::atomic<bool> held_done{false};
    std::string held;
    std::thread client([&] {
        held = curl(server.port, "/held");
        held_done = true;
    });
    // Once the count has left 0 the handler has been entered for "/held", so the next request is
    // known to come second.
    while (served.handled == 0)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(status_line(curl(server.port, "/a.txt")), "HTTP/1.1 200 OK");
    // Holds because the second exchange takes far less than the 2000 ms of delay. A loop that
    // slept through the delay would have answered "/held" first.
    EXPECT_FALSE(held_done);
    // The string held is not atomic, so it may be read only after the thread that writes it has
    // been joined.
    client.join();
    EXPECT_EQ(status_line(held), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(server.stop(), rest_server_stopped);
}

// A hostile peer running on its own: it makes its ready file once its misbehaviour is under way,
// and writes its result file when the server has answered or closed.
struct hostile_peer {
    std::string mode;
    std::string ready_file;
    std::string result_file;
    // Greater than 0 while there is a child still to be waited for. It is -1 before the start and
    // again after result() has collected the child.
    pid_t process = -1;

    // The index keeps the files of peers that run side by side apart: peer 0 uses ready-0 and
    // result-0. The argument list points into local strings, which need to last only until
    // posix_spawn returns.
    hostile_peer(unsigned port, const std::string& how, int index)
        : mode(how), ready_file("ready-" + std::to_string(index)), result_file("result-" + std::to_string(index))
    {
        std::string script = source_path("tests/peers/rest_hostile_client.py");
        std::string port_text = std::to_string(port);
        const char* arguments[] = {OSTREL_TEST_PYTHON, "-B", script.c_str(), port_text.c_str(), mode.c_str(),
                                   ready_file.c_str(), result_file.c_str(), nullptr};
        posix_spawn(&process, OSTREL_TEST_PYTHON, nullptr, nullptr, const_cast<char* const*>(arguments), environ);
    }
    bool started() const { return std::filesystem::exists(ready_file); }
    bool done() const { return std::filesystem::exists(result_file); }
    // Blocks until the peer has exited, so its result file is complete when it is read. Resetting
    // process keeps the destructor from signalling a process number that the system may have given
    // away since.
    std::string result()
    {
        int status = 0;
        if (process > 0) waitpid(process, &status, 0);
        process = -1;
        return read_file(result_file);
    }
    // Reached with a live child when the test ended before result() was called. The wait after the
    // kill collects the child, so no zombie is left behind.
    ~hostile_peer()
    {
        if (process > 0) {
            kill(process, SIGKILL);
            waitpid(process, nullptr, 0);
        }
    }
};

struct hostile_case {
    const char* mode;
    // The exact text of the result file: either the status line the peer was sent or a word for
    // how its connection ended.
    const char* result;
    bool holds;  // still held by the server when the good client has been served
};

// Starts every peer, waits until each misbehaves, serves a good client in their midst, and checks
// what each hostile peer got.
void face_hostile_peers(unsigned port, const std::vector<hostile_case>& cases,
                        const std::function<std::string()>& good_client)
{
    // Held by pointer because a hostile_peer ends its child when destroyed. Storing the objects
    // themselves would copy them when the vector grows and kill the children of the old copies.
    std::vector<std::unique_ptr<hostile_peer>> peers;
    for (const hostile_case& entry : cases)
        peers.push_back(std::make_unique<hostile_peer>(port, entry.mode, static_cast<int>(peers.size())));
    // One limit for the whole group and not one for each peer. A peer that was refused quickly may
    // be done before it is seen as started, so either sign ends the wait for it.
    auto until = std::chrono::steady_clock::now() + server_start_wait;
    for (const auto& peer : peers)
        while (!peer->started() && !peer->done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
    EXPECT_EQ(status_line(good_client()), "HTTP/1.1 200 OK");
    // Must follow the good client directly. Here the peers marked as holding must still be
    // connected, which shows that the good client was served beside them and not after they had
    // been dropped.
    for (std::size_t at = 0; at < cases.size(); at++)
        if (cases[at].holds) {
            EXPECT_FALSE(peers[at]->done()) << cases[at].mode << " was let go before the good client";
        }
    // Takes until the last deadline has passed, since result() waits for each peer to finish.
    for (std::size_t at = 0; at < cases.size(); at++)
        EXPECT_EQ(peers[at]->result(), cases[at].result) << cases[at].mode;
}

class server_deadline_test : public server_test {
  protected:
    void SetUp() override
    {
        server_test::SetUp();
        // Deadlines short enough for a test, long beside a good client's exchange.
        rest_set_head_timeout(3);
        rest_set_idle_timeout(3);
        rest_set_handshake_timeout(3);
        rest_set_write_timeout(3);
    }
    // Restores the deadlines because they are process-wide. The base class comes last, since it
    // ends with the allocation balance.
    void TearDown() override
    {
        rest_set_head_timeout(30);
        rest_set_idle_timeout(10);
        rest_set_handshake_timeout(10);
        rest_set_write_timeout(30);
        rest_set_keep_alive_requests(100);
        server_test::TearDown();
    }
};

TEST_F(server_deadline_test, HostileClientsHoldNobody)
{
    write_file("site/a.txt", "hello\n");
    // 32 MiB is far more than socket buffers normally take, so sending it to a peer that hardly
    // reads leaves the server with an unfinished write, which the write deadline then has to end.
    write_file("site/large.bin", std::string(32 * 1024 * 1024, 'z'));
    rest_set_thread_mode(1);
    rest_server_handlers handlers = site_handlers(served);
    handlers.worker = rest_thread_worker;
    running_server server(handlers);
    // The doubled backslashes hand the peer the two characters of an escape and not the control
    // byte. The broken header line comes once after Host and once before it, so its place must not
    // matter. A false third value only skips the check that the peer is still waiting.
    const std::vector<hostile_case> cases = {
        {"silent", "closed", true},
        {"trickle", "closed", true},
        {"slow_reader", "cut", true},
        {"raw:GET /a.txt HTTP/1.1\\r\\nHost: h\\r\\nNo colon here\\r\\n\\r\\n", "HTTP/1.1 400 Bad Request", false},
        {"raw:GET /a.txt HTTP/1.1\\r\\nNo colon here\\r\\nHost: h\\r\\n\\r\\n", "HTTP/1.1 400 Bad Request", false},
        {"raw:G<T /a.txt HTTP/1.1\\r\\nHost: h\\r\\n\\r\\n", "HTTP/1.1 400 Bad Request", false},
        {"raw:GET /a.txt\\r\\nHost: h\\r\\n\\r\\n", "HTTP/1.1 400 Bad Request", false},
        {"raw:BREW /pot HTTP/1.1\\r\\nHost: h\\r\\n\\r\\n", "HTTP/1.1 501 Not Implemented", false},
        {"raw:GET /a.txt HTTP/9.9\\r\\nHost: h\\r\\n\\r\\n", "HTTP/1.1 505 HTTP Version Not Supported", false},
        {"long_line", "HTTP/1.1 414 URI Too Long", false},
        {"big_head", "HTTP/1.1 431 Request Header Fields Too Large", false},
    };
    face_hostile_peers(server.port, cases, [&] { return curl(server.port, "/a.txt"); });
    EXPECT_EQ(server.stop(), rest_server_stopped);
}

// The example server under a low descriptor limit: idle connections use them all up, the server
// says so once, and serves again once its deadlines have closed them.
TEST_F(server_deadline_test, RunningOutOfDescriptorsPausesAcceptingOnly)
{
    write_file("site/a.txt", "hello\n");
    unsigned port = free_port();
    // The limit is set in a shell that then replaces itself with the server through exec. The
    // child's process number is therefore the server's own, and the later SIGTERM reaches it and
    // not a shell in between.
    std::string command = "ulimit -n 40 && exec " + binary_path("ostrel-serve") + " --verbose " +
                          std::to_string(port) + " site";
    const char* arguments[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The child's standard output goes to a file so that the test can follow it while the server
    // runs. The same file later shows which messages were printed.
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "serve.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, "/bin/sh", &files, nullptr, const_cast<char* const*>(arguments), environ), 0);
    posix_spawn_file_actions_destroy(&files);
    // The start of the server and the start of the crowd share this one limit. The fixture's short
    // deadlines are set in the test's process, so the child runs with its own.
    auto until = std::chrono::steady_clock::now() + server_start_wait;
    while (read_file("serve.out").find("listening on port") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    {
        // 45 connections cannot fit into 40 descriptors, some of which the server needs for
        // itself, so the rest stay in the backlog. The block ends the peer before the final
        // request is made.
        hostile_peer crowd(port, "crowd:45", 0);
        while (!crowd.started() && !crowd.done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        // Waits in the backlog until the idle deadline frees descriptors, then is served.
        EXPECT_EQ(status_line(curl(port, "/a.txt")), "HTTP/1.1 200 OK");
        EXPECT_EQ(crowd.result(), "closed 45");
    }
    EXPECT_EQ(status_line(curl(port, "/a.txt")), "HTTP/1.1 200 OK");
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    std::string console = read_file("serve.out");
    // Finds the message once and then searches again from just behind its start. A server that
    // repeated it for each failed accept would be caught by the second search.
    std::size_t first = console.find("no descriptors left");
    EXPECT_NE(first, std::string::npos) << console;
    EXPECT_EQ(console.find("no descriptors left", first + 1), std::string::npos) << console;
    EXPECT_NE(console.find("accepting again"), std::string::npos) << console;
}

TEST_F(server_deadline_test, FilesAnswerAsHttp11ToolsExpect)
{
    std::string bytes = rest_random_bytes(100000, 5);
    write_file("site/big.bin", bytes);
    write_file("site/a.txt", "hello\n");
    rest_server_handlers handlers = site_handlers(served);
    handlers.head = nullptr;  // HEAD follows GET
    running_server server(handlers);

    std::string head = raw(server.port, "HEAD /a.txt HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
    EXPECT_TRUE(has_header(head, "Content-Length: 6")) << head;
    EXPECT_EQ(body_of(head), "");
    std::string whole = raw(server.port, "GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string tag = header_value(whole, "ETag");
    // Taken from a real answer, because the date depends on when the file was written. The
    // conditional requests below send it back unchanged.
    std::string modified = header_value(whole, "Last-Modified");
    // A strong tag begins with its quotation mark, a weak one with W/. If-Range works with strong
    // tags only.
    ASSERT_EQ(tag.front(), '"');
    ASSERT_FALSE(modified.empty());
    EXPECT_TRUE(has_header(whole, "Accept-Ranges: bytes"));

    // An empty content_range expects the header to be absent, since header_value returns an empty
    // text for a header it does not find.
    struct range_case {
        std::string headers;
        const char* status;
        std::string body;
        const char* content_range;
    };
    // The file's bytes are numbered 0 to 99999. The last ten can be asked for as "-10" or
    // "99990-", since 100000 - 10 = 99990, and an end of 200000 is cut back to 99999. A start of
    // 100000 lies just past the end and gives 416. A reversed range, a list of ranges and an
    // If-Range that does not match are answered with the whole file.
    const range_case cases[] = {
        {"Range: bytes=0-9", "HTTP/1.1 206 Partial Content", bytes.substr(0, 10), "bytes 0-9/100000"},
        {"Range: bytes=-10", "HTTP/1.1 206 Partial Content", bytes.substr(99990), "bytes 99990-99999/100000"},
        {"Range: bytes=99990-", "HTTP/1.1 206 Partial Content", bytes.substr(99990), "bytes 99990-99999/100000"},
        {"Range: bytes=99990-200000", "HTTP/1.1 206 Partial Content", bytes.substr(99990), "bytes 99990-99999/100000"},
        {"Range: bytes=100000-", "HTTP/1.1 416 Range Not Satisfiable", "", "bytes */100000"},
        {"Range: bytes=9-5", "HTTP/1.1 200 OK", bytes, ""},
        {"Range: bytes=0-1,5-6", "HTTP/1.1 200 OK", bytes, ""},
        {"If-None-Match: " + tag, "HTTP/1.1 304 Not Modified", "", ""},
        {"If-None-Match: \"other\", " + tag, "HTTP/1.1 304 Not Modified", "", ""},
        {"If-None-Match: \"other\"", "HTTP/1.1 200 OK", bytes, ""},
        {"If-Modified-Since: " + modified, "HTTP/1.1 304 Not Modified", "", ""},
        {"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT", "HTTP/1.1 200 OK", bytes, ""},
        {"Range: bytes=0-9\r\nIf-Range: " + tag, "HTTP/1.1 206 Partial Content", bytes.substr(0, 10), "bytes 0-9/100000"},
        {"Range: bytes=0-9\r\nIf-Range: \"other\"", "HTTP/1.1 200 OK", bytes, ""},
    };
    for (const range_case& entry : cases) {
        std::string answer = raw(server.port, "GET /big.bin HTTP/1.1\r\nHost: h\r\n" + entry.headers + "\r\n\r\n");
        EXPECT_EQ(status_line(answer), entry.status) << entry.headers;
        // The body of a 416 is left unchecked; the empty text in its entry makes no claim about
        // it.
        if (std::string(entry.status).find(" 416 ") == std::string::npos) {
            // Compared as a truth value so that a failure does not print 100000 random bytes.
            EXPECT_EQ(body_of(answer) == entry.body, true) << entry.headers;
        }
        EXPECT_EQ(header_value(answer, "Content-Range"), entry.content_range) << entry.headers;
    }

    // A download cut short resumes byte-exact.
    write_file("partial.bin", bytes.substr(0, 30000));
    // With "-C -" curl takes the offset from the 30000 bytes already there, asks for the remaining
    // 70000 and appends them. A wrong offset or length would show in the comparison.
    run({"curl", "-s", "-C", "-", "-o", "partial.bin", "http://127.0.0.1:" + std::to_string(server.port) + "/big.bin"});
    EXPECT_EQ(read_file("partial.bin") == bytes, true);

    // Two requests of one client share one connection.
    std::string connects = run({"curl", "-s", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects}\n",
                                "http://127.0.0.1:" + std::to_string(server.port) + "/a.txt",
                                "http://127.0.0.1:" + std::to_string(server.port) + "/big.bin"});
    // curl prints the number of new connections for each transfer: one for the first file, none
    // for the second, because the connection was kept.
    EXPECT_EQ(connects, "1\n0\n");

    // Methods without a handler are refused with the list of those answered.
    std::string refused = raw(server.port, "DELETE /a.txt HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(status_line(refused), "HTTP/1.1 405 Incorrect Method");
    // HEAD is listed although its slot is null, because GET answers for it here.
    EXPECT_TRUE(has_header(refused, "Allow: GET,HEAD,POST,OPTIONS")) << refused;

    // The library's own HEAD request reads no body after the head of a kept connection.
    std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/big.bin";
    // A HEAD answer states the length of a body that does not follow. A client that took this
    // literally would wait for 100000 bytes that never come.
    rest_response* response = rest_client_head_request(url.c_str(), nullptr, "t", nullptr);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, nullptr);
    rest_drop_response(response);
    EXPECT_EQ(server.stop(), rest_server_stopped);
}

TEST_F(server_deadline_test, RefusedBodiesAreAnsweredBeforeTheClose)
{
    // 2,000,000 bytes against a limit of 1000 keep curl sending long after the refusal is decided.
    // Closing with unread data can reset the connection and destroy the answer on its way, in
    // which case curl would not print 413.
    write_file("upload.bin", rest_random_bytes(2000000, 3));
    running_server server(site_handlers(served));
    rest_set_body_limit(1000);
    // The first round has curl send chunks, the second, with no extra options, has it declare the
    // length.
    for (const texts& form : {texts{"-H", "Transfer-Encoding: chunked"}, texts{}}) {
        texts options = {"-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "@upload.bin", "-H",
                         "Content-Type: text/plain"};
        options.insert(options.end(), form.begin(), form.end());
        std::vector<std::string> words = {"curl", "-s", "--max-time", "120"};
        words.insert(words.end(), options.begin(), options.end());
        words.push_back("http://127.0.0.1:" + std::to_string(server.port) + "/upload");
        EXPECT_EQ(run(words), "413") << (form.empty() ? "declared length" : "chunked");
    }
    EXPECT_EQ(served.handled, 0);
}

// Turns a refusal into one line of status, method and target. A null method or target, meaning it
// could not be read, becomes "-". The target is cut to 24 characters, so the one of 20001 is noted
// as a slash and 23 times x. It takes the lock because the test reads the list from another
// thread.
void note_refusal(void* user, rest_channel* channel, const char* method, const char* target, int status)
{
    (void)channel;
    auto* served = static_cast<site*>(user);
    std::lock_guard<std::mutex> guard(served->lock);
    served->refused.push_back(std::to_string(status) + " " + (method != nullptr ? method : "-") + " " +
                              (target != nullptr ? std::string(target).substr(0, 24) : "-"));
}

// Everything the refusal hook was told since the last call.
std::vector<std::string> take_refusals(site& served)
{
    std::lock_guard<std::mutex> guard(served.lock);
    std::vector<std::string> told;
    told.swap(served.refused);
    return told;
}

// Requests the server ends on its own are told to the application, each once, with what could be
// read of them; a request that reaches a handler is not.
TEST_F(server_deadline_test, RequestsEndedByTheServerReachTheRefusalHook)
{
    write_file("site/a.txt", "hello\n");
    rest_server_handlers handlers = site_handlers(served);
    handlers.refused = note_refusal;
    rest_set_body_limit(1000);
    // The fixture does not set this deadline, so the test shortens it itself for the body that
    // stops halfway, and puts it back near the end.
    rest_set_read_timeout(3);
    running_server server(handlers);
    struct refusal_case {
        std::string request;
        const char* status;  // the status line; empty: closed without an answer
        const char* told;
    };
    const std::string long_target = "/" + std::string(20000, 'x');
    // A null as the third value means that the hook must stay silent. The text with the zero byte
    // is given its length, 23, because a string built from the bare literal would end at that
    // byte; its target is told as far as the zero byte. A status of 0 stands for a connection
    // closed without an answer.
    const refusal_case cases[] = {
        {"GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", nullptr},
        {"PATCH /a?key=v HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 501 Not Implemented", "501 PATCH /a?key=v"},
        {"GET /a HTTP/2.0\r\nHost: h\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", "505 GET /a"},
        {std::string("\r\nGET /a\0b HTTP/1.1\r\n\r\n", 23), "HTTP/1.1 400 Bad Request", "400 GET /a"},
        {"GET " + long_target + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long", "414 GET /xxxxxxxxxxxxxxxxxxxxxxx"},
        {"GET /b HTTP/1.1\r\nX: " + std::string(20000, 'y') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large",
         "431 GET /b"},
        {"GET /a.txt?q=%3CSCRIPT HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 BAD REQUEST", "400 GET /a.txt?q=%3CSCRIPT"},
        {"POST /up HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nContent-Length: 2000\r\n\r\n" +
             std::string(2000, 'z'),
         "HTTP/1.1 413 Request Entity Too Large", "413 POST /up"},
        // Unreadable: a body that never arrives whole, a head that never ends.
        {"POST /up HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nContent-Length: 20\r\n\r\nshort", "",
         "0 POST /up"},
        {"GET /half HTTP/1.1\r\nHost:", "", "0 GET /half"},
    };
    for (const refusal_case& entry : cases) {
        EXPECT_EQ(status_line(raw(server.port, entry.request)), entry.status) << entry.request.substr(0, 40);
        std::vector<std::string> told = take_refusals(served);
        if (entry.told == nullptr) {
            EXPECT_TRUE(told.empty()) << entry.request.substr(0, 40);
        } else {
            // Comparing with a list of one entry also fails when the same refusal was told twice.
            EXPECT_EQ(told, std::vector<std::string>{entry.told}) << entry.request.substr(0, 40);
        }
    }
    // Just the first case is a request that the server lets through to a handler.
    EXPECT_EQ(served.handled, 1);
    // No worker may start: the 503 is told too.
    rest_set_thread_mode(1);
    // The setter's return value is kept and handed back to it after the request, so the limit of 0
    // does not outlast this check.
    int workers = rest_set_worker_limit(0);
    EXPECT_EQ(status_line(raw(server.port, "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n")),
              "HTTP/1.1 503 Service Unavailable");
    rest_set_worker_limit(workers);
    rest_set_read_timeout(30);
    EXPECT_EQ(take_refusals(served), std::vector<std::string>{"503 GET /a.txt"});
    EXPECT_EQ(server.stop(), rest_server_stopped);
}

void serve_crowd(site& served, int thread_mode)
{
    constexpr int clients = 200;
    for (int index = 0; index < clients; index++) {
        // File n holds its own line n + 1 times: file 0 has 7 bytes, file 199 has 200 times 9,
        // which is 1800. Both content and length differ from file to file, so answers that got
        // mixed up between clients can be told apart.
        std::string content;
        for (int copy = 0; copy <= index; copy++)
            content += "file " + std::to_string(index) + "\n";
        write_file("site/file-" + std::to_string(index) + ".txt", content);
    }
    rest_set_thread_mode(thread_mode);
    rest_server_handlers handlers = site_handlers(served);
    // With mode 0 the slot stays null and the server has no worker to hand a request to, so the
    // same crowd is served inline.
    if (thread_mode != 0) handlers.worker = rest_thread_worker;
    running_server server(handlers);
    int status = -1;
    std::string report = run({OSTREL_TEST_PYTHON, "-B", source_path("tests/peers/rest_crowd_client.py"),
                              std::to_string(server.port), std::to_string(clients)},
                             &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_NE(report.find("done 200 0"), std::string::npos) << report;
    // Exactly one handler call for each client: none was lost and none was served twice.
    EXPECT_EQ(served.handled, clients);
    EXPECT_EQ(server.stop(), rest_server_stopped);
}

TEST_F(server_test, TwoHundredClientsAtOnceInline) { serve_crowd(served, 0); }

TEST_F(server_test, TwoHundredClientsAtOnceOnWorkerThreads) { serve_crowd(served, 1); }

TEST_F(server_test, PeerListsKeepPeersOut)
{
    write_file("site/a.txt", "hello\n");
    EXPECT_EQ(rest_allow_peer("not an address"), 22);
    const std::string request = "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n";
    running_server server(site_handlers(served));
    capture_console();
    // The lists are changed while the server runs and must count for the next connection. A denied
    // address is cut off without an answer. After the clearing, a list that allows just one other
    // address shuts this client out as well, until its own address is added.
    ASSERT_EQ(rest_deny_peer("127.0.0.1"), 0);
    EXPECT_EQ(raw(server.port, request), "");
    rest_clear_peer_lists();
    ASSERT_EQ(rest_allow_peer("10.1.2.3"), 0);
    EXPECT_EQ(raw(server.port, request), "");
    ASSERT_EQ(rest_allow_peer("127.0.0.1"), 0);
    EXPECT_EQ(status_line(raw(server.port, request)), "HTTP/1.1 200 OK");
    std::string console = captured_console();
    EXPECT_NE(log().find("SERVER:black_list_failure"), std::string::npos);
    EXPECT_NE(log().find("SERVER:white_list_failure"), std::string::npos);
    EXPECT_NE(console.find("\ninstall:error:400:rest server:accept connection\n"), std::string::npos) << console;
}

// The extra socket is numbered far above what a select set holds.
int site_start(void* user, rest_server* server)
{
    auto* served = static_cast<site*>(user);
    for (rest_extra_socket* entry : served->extras)
        rest_add_socket(server, entry);
    return 1;
}

// Takes the waiting byte off the socket and returns 0, which tells the server to stop watching
// this entry.
int site_extra(void* user, rest_server* server, rest_extra_socket* entry)
{
    (void)server;
    auto* served = static_cast<site*>(user);
    char byte = 0;
    [[maybe_unused]] ssize_t got = ::read(entry->socket, &byte, 1);
    served->extra_calls++;
    return 0;
}

TEST_F(server_test, ExtraSocketsWithLargeNumbersAreWaitedOn)
{
    // Linux's select handles descriptors below 1024, so waiting on number 1500 needs another
    // mechanism.
    constexpr int wide = 1500;
    rlimit limit = {};
    getrlimit(RLIMIT_NOFILE, &limit);
    // A descriptor's number must be below the soft limit. A limit of 1024 is raised to 1600 where
    // the hard limit permits it; otherwise the test is skipped.
    if (limit.rlim_cur <= wide) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, wide + 100);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur <= wide) GTEST_SKIP() << "descriptor limit below " << wide;
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    // Moves one end of the pair to the chosen number. The original is closed afterwards, so the
    // number 1500 is the one descriptor left for this end.
    ASSERT_EQ(dup2(ends[0], wide), wide);
    ::close(ends[0]);
    // Has to be in the list before the server starts, since site_start walks it once.
    served.extras.push_back(rest_new_extra_socket(wide, nullptr));
    rest_server_handlers handlers = site_handlers(served);
    handlers.start = site_start;
    handlers.extra_socket = site_extra;
    write_file("site/a.txt", "hello\n");
    running_server server(handlers);
    ASSERT_EQ(::write(ends[1], "x", 1), 1);
    auto until = std::chrono::steady_clock::now() + server_start_wait;
    while (served.extra_calls == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(served.extra_calls, 1);
    // The hook answered 0: the entry is gone and the server goes on serving.
    ASSERT_EQ(::write(ends[1], "y", 1), 1);
    EXPECT_EQ(status_line(raw(server.port, "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n")), "HTTP/1.1 200 OK");
    // The byte "y" is still unread, so an entry that was still watched would have raised the count
    // while the GET was being served.
    EXPECT_EQ(served.extra_calls, 1);
    // The server must have stopped before the descriptors are closed, so that its loop no longer
    // uses them.
    EXPECT_EQ(server.stop(), rest_server_stopped);
    ::close(wide);
    ::close(ends[1]);
}

int refuse_start(void*, rest_server*) { return 0; }

TEST_F(server_test, ServersThatCannotStart)
{
    rest_server_handlers handlers = site_handlers(served);
    // Stays in the table for the later calls too. Their different result shows that an unusable
    // port is reported ahead of the hook's refusal, and if such a port did open, the hook would
    // still make the call return.
    handlers.start = refuse_start;
    EXPECT_EQ(rest_run_server("s", free_port(), nullptr, &handlers), rest_server_refused_start);
    EXPECT_EQ(rest_run_server("s", 0, nullptr, &handlers), rest_server_not_created);
    running_server first(site_handlers(served));
    capture_console();
    // The port is occupied by the first server, which is listening at this moment.
    EXPECT_EQ(rest_run_server("s", first.port, nullptr, &handlers), rest_server_not_created);
    EXPECT_NE(captured_console().find("install:error:98:socket_listen:"), std::string::npos);
}

// Takes over a text the library allocated: copies it and frees the original. A null becomes an
// empty string, which spares the callers a check of their own.
std::string taken(char* text)
{
    std::string copy = text != nullptr ? text : "";
    liberate(text);
    return copy;
}

// TLS material made for the test: an authority (ca.pem, ca.key) that issued the server's certificate for
// localhost and 127.0.0.1 (server.pem, followed by the authority, with server.key) and a client's
// (client.pem, client.key); tls.xml names the server's files.
// Issues WHO.pem (its certificate for localhost and 127.0.0.1, followed by the authority's) and
// WHO.key from the authority in ca.pem and ca.key.
void issue_certificate(const std::string& who, const std::string& common_name)
{
    std::string authority_pem = read_file("ca.pem");
    std::string authority_key = read_file("ca.key");
    const char* names[] = {"localhost", "127.0.0.1", nullptr};
    // Each call makes a new key, so a certificate issued again under the same name fits its new
    // key only. Both files must have been replaced before the next connection arrives.
    std::string key = taken(tls_generate_key_pem(tls_key_ec));
    tls_certificate_request request{};
    // The request stores pointers, not copies. The strings behind them, the two authority texts
    // among them, have to live until the certificate has been made.
    request.subject_key_pem = key.c_str();
    request.common_name = common_name.c_str();
    request.alt_names = names;
    request.start_days = -1;
    request.issuer_certificate_pem = authority_pem.c_str();
    request.issuer_key_pem = authority_key.c_str();
    // The server's or client's own certificate comes first and the authority's after it, the order
    // in which TLS expects a chain.
    write_file(who + ".pem", taken(tls_make_certificate_pem(&request)) + authority_pem);
    write_file(who + ".key", key);
}

// The authority's files must be written first, because issue_certificate reads them back from
// disk.
void make_tls_material()
{
    std::string authority_key = taken(tls_generate_key_pem(tls_key_ec));
    tls_certificate_request authority{};
    authority.subject_key_pem = authority_key.c_str();
    authority.common_name = "Server test authority";
    authority.authority = 1;
    write_file("ca.pem", taken(tls_make_certificate_pem(&authority)));
    write_file("ca.key", authority_key);
    issue_certificate("server", "server");
    issue_certificate("client", "client");
    write_file("tls.xml", "<tls key='server.key' certificate='server.pem' authority='ca.pem'/>\n");
}

// Uses the name localhost, which the certificate lists, so that a client checking the name accepts
// it.
std::string https_url(unsigned port, const std::string& path)
{
    return "https://localhost:" + std::to_string(port) + path;
}

// Like curl, but the options have no default: without --cacert curl does not know the test
// authority and fails the handshake, which one test wants.
std::string curl_https(unsigned port, const std::string& path, const texts& options, int* status = nullptr)
{
    std::vector<std::string> words = {"curl", "-s", "-i", "--max-time", "120"};
    words.insert(words.end(), options.begin(), options.end());
    words.push_back(https_url(port, path));
    return run(words, status);
}

class server_tls_test : public server_test {
  protected:
    void SetUp() override
    {
        server_test::SetUp();
        make_tls_material();
    }
    void TearDown() override
    {
        // The configuration cache and the security settings are the process's; they go before the
        // balance is taken.
        tls_configuration_purge();
        tls_drop_settings();
        server_test::TearDown();
    }
};

TEST_F(server_tls_test, HostileClientsHoldNobodyOverTls)
{
    write_file("site/a.txt", "hello\n");
    // This fixture does not restore the deadlines, so the test sets them back itself at its end.
    rest_set_handshake_timeout(3);
    rest_set_idle_timeout(3);
    running_server server(site_handlers(served), "tls.xml");
    // The first three keep the server waiting and are ended by its deadlines. Plain text on the
    // TLS port is no handshake, so that peer may be closed straight away.
    const std::vector<hostile_case> cases = {
        {"tls_silent", "closed", true},
        {"half_hello", "closed", true},
        {"tls_idle", "closed", true},
        {"plain_on_tls", "closed", false},
    };
    face_hostile_peers(server.port, cases, [&] { return curl_https(server.port, "/a.txt", {"--cacert", "ca.pem"}); });
    EXPECT_EQ(server.stop(), rest_server_stopped);
    rest_set_handshake_timeout(10);
    rest_set_idle_timeout(10);
}

TEST_F(server_tls_test, HttpsAnswersAndFailedHandshakesDropOnlyTheirChannel)
{
    // 3 MiB fill 192 full TLS records of 16384 bytes, and the 17 extra bytes need a short one at
    // the end, so a lost or padded last record would show.
    std::string large = rest_random_bytes(3 * 1024 * 1024 + 17, 5);
    write_file("site/large.bin", large);
    write_file("site/a.txt", "hello\n");
    running_server server(site_handlers(served), "tls.xml");
    const texts trusted = {"--cacert", "ca.pem"};
    std::string small = curl_https(server.port, "/a.txt", trusted);
    EXPECT_EQ(status_line(small), "HTTP/1.1 200 OK") << small;
    EXPECT_EQ(body_of(small), "hello\n");
    std::string whole = curl_https(server.port, "/large.bin", trusted);
    EXPECT_EQ(status_line(whole), "HTTP/1.1 200 OK");
    EXPECT_TRUE(has_header(whole, "Content-Length: " + std::to_string(large.size())));
    EXPECT_TRUE(body_of(whole) == large) << body_of(whole).size() << " bytes";
    EXPECT_TRUE(file_exists("site/large.bin"));
    // Must come before the failing handshakes below, which write just this text into the log.
    EXPECT_EQ(log().find("SERVER:rest server(pid="), std::string::npos);

    // A plain-text request on the TLS port, and a client that does not trust the certificate: each
    // handshake fails, only its channel goes, and the next client is served.
    int status = 0;
    EXPECT_EQ(raw(server.port, "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n").find("HTTP/"), std::string::npos);
    curl_https(server.port, "/a.txt", {}, &status);
    EXPECT_NE(status, 0);
    // Still the two requests from above: neither failed handshake got as far as a handler.
    EXPECT_EQ(served.handled, 2);
    EXPECT_EQ(body_of(curl_https(server.port, "/a.txt", trusted)), "hello\n");
    EXPECT_EQ(served.handled, 3);
    std::string lines = log();
    // The server runs in a thread of the test, so the process number in its log line is the test's
    // own.
    std::string failure = "SERVER:rest server(pid=" + std::to_string(platform_process_id()) + ",tls,socket=";
    EXPECT_NE(lines.find(failure), std::string::npos) << lines;
    EXPECT_NE(lines.find(",failure=4)"), std::string::npos) << lines;
    EXPECT_NE(lines.find("SSL ERR(SSL_accept)"), std::string::npos) << lines;
    EXPECT_EQ(server.stop(), rest_server_stopped);
}

// Every connection shares the listening one's context: sessions resume from one connection to the
// next where no client certificate is asked for (and never where one is, since a resumed session
// skips its checks), renewed files are taken up without a restart, and files that stop being usable
// drop only the connections that come while they are so. The client is strict: it agrees on
// http/1.1 and fails an answer that ends without close_notify.
TEST_F(server_tls_test, ConnectionsFollowTheFilesAndResumeSessions)
{
    write_file("site/a.txt", "hello\n");
    running_server server(site_handlers(served), "tls.xml");
    // Has the client connect twice in one run and returns a line for each connection: the
    // certificate's name, whether the session was new or resumed, the agreed protocol and the
    // status line.
    auto sessions = [&](unsigned port, const texts& client) {
        texts words = {OSTREL_TEST_PYTHON, "-B", source_path("tests/peers/tls_session_client.py"),
                       std::to_string(port), "ca.pem", "/a.txt"};
        words.insert(words.end(), client.begin(), client.end());
        return run(words);
    };
    EXPECT_EQ(sessions(server.port, {}),
              "server new http/1.1 HTTP/1.1 200 OK\nserver resumed http/1.1 HTTP/1.1 200 OK\n");

    // Replaces both files under the running server. The new name in the next result shows that
    // they were read again.
    issue_certificate("server", "renewed");
    EXPECT_EQ(sessions(server.port, {}),
              "renewed new http/1.1 HTTP/1.1 200 OK\nrenewed resumed http/1.1 HTTP/1.1 200 OK\n");

    // Breaks the key alone, so the pair cannot be used and both connections are refused. The
    // server itself goes on, and the pair issued next brings it back without a restart.
    write_file("server.key", "no key\n");
    EXPECT_EQ(sessions(server.port, {}), "refused\nrefused\n");
    EXPECT_NE(log().find("SERVER:rest server(pid="), std::string::npos);
    issue_certificate("server", "again");
    EXPECT_EQ(sessions(server.port, {}),
              "again new http/1.1 HTTP/1.1 200 OK\nagain resumed http/1.1 HTTP/1.1 200 OK\n");
    // The calls that stop a server and ask whether one runs name no server, so this one has to be
    // gone before the second is started.
    EXPECT_EQ(server.stop(), rest_server_stopped);

    // This level asks the client for a certificate, which is why the client below gets its own
    // pair and why its second connection must be new and not resumed.
    write_file("verify.xml", "<tls key='server.key' certificate='server.pem' authority='ca.pem' mode='valid-cert'/>\n");
    running_server checking(site_handlers(served), "verify.xml");
    EXPECT_EQ(sessions(checking.port, {"client.pem", "client.key"}),
              "again new http/1.1 HTTP/1.1 200 OK\nagain new http/1.1 HTTP/1.1 200 OK\n");
    EXPECT_EQ(checking.stop(), rest_server_stopped);
}

TEST_F(server_tls_test, WorkerThreadsServeACrowdOverHttps)
{
    constexpr int clients = 40;
    // Builds files by the same rule as serve_crowd, so here too an answer meant for another client
    // can be recognised.
    for (int index = 0; index < clients; index++) {
        std::string content;
        for (int copy = 0; copy <= index; copy++)
            content += "file " + std::to_string(index) + "\n";
        write_file("site/file-" + std::to_string(index) + ".txt", content);
    }
    rest_set_thread_mode(1);
    rest_server_handlers handlers = site_handlers(served);
    handlers.worker = rest_thread_worker;
    running_server server(handlers, "tls.xml");
    int status = -1;
    // The additional argument gives the crowd the authority's certificate to check the server
    // against.
    std::string report = run({OSTREL_TEST_PYTHON, "-B", source_path("tests/peers/rest_crowd_client.py"),
                              std::to_string(server.port), std::to_string(clients), "ca.pem"},
                             &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_EQ(served.handled, clients);
    EXPECT_EQ(server.stop(), rest_server_stopped);
}

TEST_F(server_tls_test, UnusableTlsMaterialStopsTheStart)
{
    // A sound key that belongs to no certificate here, for the case where key and certificate do
    // not match.
    write_file("other.key", taken(tls_generate_key_pem(tls_key_ec)));
    // A key that is missing, one that does not match the certificate, a certificate file without a
    // certificate, and no configuration file at all (its defaults name files that are not there).
    const std::string configurations[] = {
        "<tls key='missing.key' certificate='server.pem' authority='ca.pem'/>",
        "<tls key='other.key' certificate='server.pem' authority='ca.pem'/>",
        "<tls key='server.key' certificate='server.key' authority='ca.pem'/>",
        "",
    };
    rest_server_handlers handlers = site_handlers(served);
    for (const std::string& configuration : configurations) {
        std::filesystem::remove("bad.xml");
        if (!configuration.empty()) write_file("bad.xml", configuration);
        // The rounds share the name bad.xml, so whatever was cached under it has to go, or a later
        // round could be judged by an earlier round's configuration.
        tls_configuration_purge();
        tls_drop_settings();
        capture_console();
        // Called on the test's own thread, which works because a server that is not created
        // returns at once.
        EXPECT_EQ(rest_run_server("s", free_port(), "bad.xml", &handlers), rest_server_not_created) << configuration;
        std::string console = captured_console();
        EXPECT_NE(console.find(":tls configuration:errno\n"), std::string::npos) << configuration << "\n" << console;
    }
}

// The library's own client over HTTPS, at the valid-cert level: the chain must lead to the test
// authority and name localhost. The server runs as a process of its own, since the TLS settings
// are process-wide and a client in the server's process would change them under it.
TEST_F(server_tls_test, TheLibrarysClientTalksToTheExampleOverHttps)
{
    std::string bytes = rest_random_bytes(200000, 3);
    write_file("site/b.bin", bytes);
    unsigned port = free_port();
    std::string program = binary_path("ostrel-serve");
    std::string port_text = std::to_string(port);
    const char* arguments[] = {program.c_str(), port_text.c_str(), "site", "tls.xml", nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, const_cast<char* const*>(arguments), environ), 0);
    write_file("client.xml", "<tls key='client.key' certificate='client.pem' authority='ca.pem' mode='valid-cert'/>\n");
    std::filesystem::create_directory("rest");
    std::string code;
    auto until = std::chrono::steady_clock::now() + server_start_wait;
    // Polls until the new process answers. While nothing listens yet, curl reports the code 000
    // and the loop tries again, until the time limit ends it.
    while (code != "200" && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        code = curl_https(port, "/b.bin", {"--cacert", "ca.pem", "-o", "/dev/null", "-w", "%{http_code}"});
    }
    EXPECT_EQ(code, "200");
    // By now the server is known to answer, so a failure here lies in the library's client or its
    // TLS settings and not in the timing of the start.
    rest_response* response = rest_client_get_request(https_url(port, "/b.bin").c_str(), "client.xml", "server-test",
                                                      nullptr);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 200);
    ASSERT_NE(response->body, nullptr);
    EXPECT_TRUE(read_file(response->body) == bytes);
    rest_drop_response(response);
    ASSERT_EQ(kill(child, SIGTERM), 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // An exit status of 0 means that the server caught the signal and ended in its own way. Being
    // killed by the signal would make WIFEXITED false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(server_test, TerminationSignalEndsTheExampleServer)
{
    write_file("site/a.txt", "hello\n");
    unsigned port = free_port();
    std::string program = binary_path("ostrel-serve");
    std::string port_text = std::to_string(port);
    const char* arguments[] = {program.c_str(), "--verbose", port_text.c_str(), "site", nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "serve.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), &files, nullptr, const_cast<char* const*>(arguments), environ), 0);
    posix_spawn_file_actions_destroy(&files);
    std::string response;
    auto until = std::chrono::steady_clock::now() + server_start_wait;
    // The server may not be listening yet. Until then curl prints nothing, the status line is
    // empty and the loop goes round again.
    while (status_line(response) != "HTTP/1.1 200 OK" && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        response = curl(port, "/a.txt");
    }
    EXPECT_EQ(body_of(response), "hello\n");
    ASSERT_EQ(kill(child, SIGTERM), 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Read after the child has been collected, so whatever it wrote while shutting down is in the
    // file.
    std::string console = read_file("serve.out");
    // The newlines on both sides demand a line of its own, and the wording must match what the
    // server prints letter for letter.
    EXPECT_NE(console.find("\nREST Server ostrel-serve : listening on port : " + port_text + "\n"), std::string::npos)
        << console;
    EXPECT_NE(console.find("\nREST Server ostrel-serve : shuting down\n"), std::string::npos) << console;
}

}  // namespace
