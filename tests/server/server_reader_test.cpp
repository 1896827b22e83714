// Tests of the server's request reader on one end of a socket pair, the way a fuzz harness drives it:
// request lines, headers, declared-length and chunked bodies into files, the body limit, refused
// lines, and the request echo with secrets masked.
#include "foundation/activity_log.h"
#include "foundation/diagnostics.h"
#include "foundation/installation_settings.h"
#include "rest/rest_server.h"
#include "tests/rest/rest_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using texts = std::vector<std::string>;

// A stream socket may take only part of the bytes, so sending goes on from the offset reached. An
// error ends it quietly, as the reader may have given up early. MSG_NOSIGNAL turns a closed peer
// into an error return; otherwise SIGPIPE could end the whole test process.
void send_all(int socket, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t result = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (result <= 0) return;
        sent += static_cast<std::size_t>(result);
    }
}

// The request read from a peer that sends these bytes; close_after: the peer closes once sent,
// otherwise it stays connected until the reader is done.
rest_request* read_sent(const std::string& bytes, bool close_after = true)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return nullptr;
    // The channel takes over ends[0], so only ends[1] is closed by hand below.
    rest_channel* channel = rest_client_channel();
    channel->connection.socket = ends[0];
    // Sending runs beside the reader because a text larger than the socket buffer would block the
    // sender until someone reads. The captures by reference hold because the thread is joined
    // before this function returns.
    std::thread writer([&] {
        send_all(ends[1], bytes);
        // Closing only the sending direction lets the reader meet the end of the stream after the
        // last byte. The cases with a body cut short depend on this, since the reader would
        // otherwise wait for the rest.
        if (close_after) ::shutdown(ends[1], SHUT_WR);
    });
    // The request is handed back after the channel is closed, so it must not depend on the
    // channel's buffer.
    rest_request* request = rest_read_request(channel, 8080);
    writer.join();
    rest_close_channel(channel);
    ::close(ends[1]);
    return request;
}

// The directory must exist, or the iterator throws; SetUp creates it. The order of the names is
// unspecified, and the tests only ask whether the list is empty.
std::vector<std::string> body_files()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("rest"))
        names.push_back(entry.path().string());
    return names;
}

class server_reader_test : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::filesystem::create_directory("rest");
        log_mode = log_mode_file;
        log_set_file("server.log");
    }
    // Runs after a fatal assertion as well, and resets settings that are global to the process, so
    // that one test's body limit or echo does not reach the next. The balance is read last, when
    // the test body has released its requests.
    void TearDown() override
    {
        installation_settings.verbose = 0;
        installation_settings.debug = 0;
        log_mode = 0;
        log_set_file(nullptr);
        rest_set_body_limit(rest_default_body_limit);
        EXPECT_EQ(balance.held(), 0);
    }
    scratch_directory scratch;
    allocation_balance balance;
};

// One text to send and the request expected from it. With a null method the request must be
// refused, and the remaining expectations are not looked at.
struct request_case {
    const char* label;
    std::string bytes;
    const char* method;  // null: no request
    const char* target;
    const char* parameters;
    const char* version;
    texts headers;
    const char* body;  // null: no body file
};

// Headers are compared in the order sent, after tidying: "B:2" reads as "B: 2", and a continuation
// line joins the one before with its blanks kept, giving "A: 1  more". A chunked body gains a
// Content-Length header with the decoded size, here 5 + 3 = 8. Of a declared body only the stated
// length is taken, so "helloEXTRA" with length 5 gives "hello".
TEST_F(server_reader_test, RequestsReadAsSent)
{
    // Longer than the channel's buffer by itself, so any line holding it cannot fit, whatever else
    // stands on that line.
    const std::string long_line(rest_channel_area + 10, 'a');
    const request_case cases[] = {
        {"plain GET", "GET /a/b.txt HTTP/1.1\r\nHost: h:1\r\nAccept: */*\r\n\r\n", "GET", "/a/b.txt", nullptr,
         "HTTP/1.1", {"Host: h:1", "Accept: */*"}, nullptr},
        {"parameters split at the first ?", "GET /p?x=1?y=2 HTTP/1.0\r\n\r\n", "GET", "/p", "x=1?y=2", "HTTP/1.0",
         {}, nullptr},
        {"bare line feeds, continuation", "PUT /u HTTP/1.1\nA: 1\n  more\nB:2\n\n", "PUT", "/u", nullptr, "HTTP/1.1",
         {"A: 1  more", "B: 2"}, nullptr},
        {"other HTTP version kept", "HEAD / HTTPX\r\n\r\n", "HEAD", "/", nullptr, "HTTPX", {}, nullptr},
        {"declared body", "POST /f HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\nhelloEXTRA",
         "POST", "/f", nullptr, "HTTP/1.1", {"Content-Type: application/json", "Content-Length: 5"}, "hello"},
        {"length without type: nothing read", "POST /f HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "POST", "/f",
         nullptr, "HTTP/1.1", {"Content-Length: 5"}, nullptr},
        {"chunked, extension, any case",
         "POST /c HTTP/1.1\r\nTransfer-Encoding: ChUnKeD\r\n\r\n5;x=y\r\nhello\r\n3\r\n ab\r\n0\r\n\r\n", "POST",
         "/c", nullptr, "HTTP/1.1", {"Transfer-Encoding: ChUnKeD", "Content-Length: 8"}, "hello ab"},
        // A body that does not arrive whole never reaches a handler as if it had.
        {"chunk without its line end is refused", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX3\r\n",
         nullptr, nullptr, nullptr, nullptr, {}, nullptr},
        {"chunked body cut inside a chunk is refused",
         "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", nullptr, nullptr, nullptr, nullptr, {},
         nullptr},
        {"chunked body without its last chunk is refused",
         "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", nullptr, nullptr, nullptr, nullptr,
         {}, nullptr},
        {"declared body cut short is refused",
         "POST /f HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 50\r\n\r\nhello", nullptr, nullptr,
         nullptr, nullptr, {}, nullptr},
        {"unknown method", "PATCH /x HTTP/1.1\r\n\r\n", nullptr, nullptr, nullptr, nullptr, {}, nullptr},
        {"lower-case method", "get /x HTTP/1.1\r\n\r\n", nullptr, nullptr, nullptr, nullptr, {}, nullptr},
        {"no version", "GET /x\r\nHost: h\r\n\r\n", nullptr, nullptr, nullptr, nullptr, {}, nullptr},
        {"not HTTP", "GET /x FTP/1.0\r\n\r\n", nullptr, nullptr, nullptr, nullptr, {}, nullptr},
        {"null target text", "GET null HTTP/1.1\r\n\r\n", nullptr, nullptr, nullptr, nullptr, {}, nullptr},
        {"NUL in the request line", std::string("GET /a\0/b HTTP/1.1\r\n\r\n", 23), nullptr, nullptr, nullptr,
         nullptr, {}, nullptr},
        {"request line over the buffer", "GET /" + long_line + " HTTP/1.1\r\n\r\n", nullptr, nullptr, nullptr,
         nullptr, {}, nullptr},
        {"header line over the buffer", "GET / HTTP/1.1\r\nX: " + long_line + "\r\n\r\n", nullptr, nullptr, nullptr,
         nullptr, {}, nullptr},
        {"nothing sent", "", nullptr, nullptr, nullptr, nullptr, {}, nullptr},
    };
    for (const request_case& entry : cases) {
        SCOPED_TRACE(entry.label);
        rest_request* request = read_sent(entry.bytes);
        if (entry.method == nullptr) {
            EXPECT_EQ(request, nullptr);
            // A refused body must not leave a partly written file behind.
            EXPECT_TRUE(body_files().empty());
            // Null is expected here, but a request returned by mistake is still released, so that
            // it does not show up as a leak as well.
            rest_liberate_request(request);
            continue;
        }
        ASSERT_NE(request, nullptr);
        EXPECT_STREQ(request->method, entry.method);
        EXPECT_STREQ(request->target, entry.target);
        EXPECT_EQ(rest_shown(request->parameters), rest_shown(entry.parameters));
        EXPECT_STREQ(request->version, entry.version);
        // The port is the one passed to rest_read_request; the "Host: h:1" header of the first
        // case does not change it.
        EXPECT_EQ(request->port, 8080);
        EXPECT_EQ(rest_header_texts(request->first_header), entry.headers);
        for (const rest_header* header = request->first_header; header != nullptr; header = header->next)
            EXPECT_EQ(header->owner, request);
        if (entry.body == nullptr) {
            EXPECT_EQ(request->body, nullptr);
        } else {
            ASSERT_NE(request->body, nullptr);
            EXPECT_EQ(request->body_kind, rest_body_file);
            // Searching backwards from position 0 can match only at the start, so this checks that
            // the name begins with "rest/".
            EXPECT_EQ(std::string(request->body).rfind("rest/", 0), 0u) << request->body;
            EXPECT_EQ(read_file(request->body), entry.body);
            // The file is removed by hand because later refused cases expect the directory to be
            // empty.
            std::filesystem::remove(request->body);
        }
        rest_liberate_request(request);
    }
    EXPECT_NE(read_file("server.log").find("PATCH\n"), std::string::npos);
    EXPECT_NE(read_file("server.log").find("QUREST: Incorrect REST Method"), std::string::npos);
    EXPECT_NE(read_file("server.log").find("QUREST: Incorrect REST Version"), std::string::npos);
}

TEST_F(server_reader_test, BodiesOverTheLimitAreRefusedAndLeaveNothing)
{
    rest_set_body_limit(10);
    // The limit is 10 bytes. The first length is one over it, and the second does not fit in 64
    // bits and is refused even though no type is given. In the third, each chunk is within the
    // limit but the sum 6 + 5 = 11 is not, so the running total counts and the part already
    // received must be removed. The last chunk size is also too wide for 64 bits.
    const std::string refused[] = {
        "POST /f HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n",
        "POST /f HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
        "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n5\r\nghijk\r\n0\r\n\r\n",
        "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFFFFFFFFFF\r\nab",
    };
    for (const std::string& bytes : refused) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(read_sent(bytes), nullptr);
        EXPECT_TRUE(body_files().empty());
    }
    // Exactly at the limit is still taken.
    rest_request* request =
        read_sent("POST /f HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n0123456789");
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(read_file(request->body), "0123456789");
    std::filesystem::remove(request->body);
    rest_liberate_request(request);
}

TEST_F(server_reader_test, StalledClientEndsTheReadAtTheFirstTimeOut)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    // Without a time-out the read would wait for ever, since the peer neither sends more nor
    // closes.
    ASSERT_EQ(socket_read_timeout(ends[0], 1), 0);
    rest_channel* channel = rest_client_channel();
    channel->connection.socket = ends[0];
    // Half a request, then silence with the connection held open.
    send_all(ends[1], "GET /x HTTP/1.1\r\nHost: h\r\nAcc");
    EXPECT_EQ(rest_read_request(channel, 80), nullptr);
    // A fill of -1 is the mark of a failed channel, which the next read answers with -1 again.
    EXPECT_EQ(channel->fill, -1);
    // A failed read stays failed: nothing more is waited for on this channel.
    EXPECT_EQ(rest_read_connection(channel), -1);
    rest_close_channel(channel);
    ::close(ends[1]);
}

TEST_F(server_reader_test, EchoShowsTheRequestWithSecretsMasked)
{
    installation_settings.verbose = 1;
    installation_settings.debug = 1;  // also makes check_rest_debug answer
    capture_console();
    rest_request* request = read_sent("GET /s?key=k1&x=2 HTTP/1.1\r\nAuthorization: Basic dTpw\r\nHost: h\r\n\r\n");
    // The captured text is collected before the fatal assertion, so a missing request cannot leave
    // the test with the capture still open.
    std::string console = captured_console();
    ASSERT_NE(request, nullptr);
    rest_liberate_request(request);
    // The echoed line goes straight from the target to the version, so the parameters with their
    // key do not appear in it.
    EXPECT_NE(console.find("   Rest Server Request  : GET /s HTTP/1.1 \n"), std::string::npos) << console;
    EXPECT_NE(console.find("   Host: h\n"), std::string::npos) << console;
    // The credential from the Authorization header must not occur anywhere in the output, while
    // the harmless Host header is shown in full.
    EXPECT_EQ(console.find("dTpw"), std::string::npos) << console;
}

}  // namespace
