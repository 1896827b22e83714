// Tests of message transfer over one end of a socket pair: responses read byte-exact as a peer sends
// them (status lines, headers, continuation lines, declared-length and chunked bodies into files),
// requests written through the channel buffer, limits, console echo with secrets masked, trace lines.
#include "foundation/activity_log.h"
#include "foundation/diagnostics.h"
#include "foundation/installation_settings.h"
#include "rest/rest.h"
#include "tests/rest/rest_test_support.h"
#include "tests/support/test_sockets.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using texts = std::vector<std::string>;

// The fixed seed makes each call start the same sequence, so a shorter result is the beginning of
// a longer one.
std::string random_bytes(std::size_t length) { return rest_random_bytes(length, 1234); }

// A client channel on one end of a socket pair; the test plays the peer on the other end.
struct channel_pair {
    // The destructor closes the peer end and nothing else; closing the channel is left to the test
    // or to the call that consumes it.
    rest_channel* channel = rest_client_channel();
    int peer = -1;
    channel_pair()
    {
        int ends[2];
        if (!test_socket_pair(ends)) return;
        channel->connection.socket = ends[0];
        peer = ends[1];
    }
    ~channel_pair()
    {
        if (peer >= 0) platform_socket_close(peer);
    }
    channel_pair(const channel_pair&) = delete;
    channel_pair& operator=(const channel_pair&) = delete;
};

void send_all(int socket, const std::string& bytes)
{
    // One send may take just part of the bytes, so the loop goes on from where it stopped. An
    // error ends it quietly, since the channel may be closed before everything is sent.
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        long result = platform_socket_send(socket, bytes.data() + sent, bytes.size() - sent);
        if (result <= 0) return;
        sent += static_cast<std::size_t>(result);
    }
}

std::string receive_all(int socket)
{
    std::string bytes;
    char block[65536];
    for (;;) {
        // The result is 0 once the other end has closed and negative on an error, so whoever waits
        // for this function must have the other end closed first.
        long result = platform_socket_receive(socket, block, sizeof block);
        if (result <= 0) return bytes;
        bytes.append(block, static_cast<std::size_t>(result));
    }
}

// The response a peer sending these bytes (then closing) gives; the channel is gone afterwards.
rest_response* read_scripted(const std::string& bytes, rest_read_result* result = nullptr)
{
    channel_pair pair;
    int peer = pair.peer;
    // The writer thread closes this socket itself. Left in the pair, its number would be closed
    // again by the destructor, when it could already belong to another socket.
    pair.peer = -1;
    // Sending needs a thread of its own: a body of 300000 bytes may not fit into the socket
    // buffers, and a send in this thread would then block before the reading starts. Closing
    // afterwards marks the end of the message.
    std::thread writer([peer, bytes] {
        send_all(peer, bytes);
        platform_socket_close(peer);
    });
    rest_response* response = rest_accept_response(pair.channel, result);
    // The channel is closed by now, so a writer still blocked on unread bytes fails and ends, and
    // the join returns.
    writer.join();
    return response;
}

// What the peer receives when the channel sends this request, until the channel is closed.
std::string written_request(rest_request* request)
{
    channel_pair pair;
    std::string received;
    int peer = pair.peer;
    // received is filled by reference and may be read only after the join. The thread starts
    // before the sending, as a large request could otherwise fill the socket buffers and block.
    std::thread reader([peer, &received] { received = receive_all(peer); });
    rest_client_send_request(pair.channel, request);
    // Closing the channel ends receive_all on the peer side; joining first would wait forever.
    rest_close_channel(pair.channel);
    reader.join();
    return received;
}

class rest_transfer_test : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directory("rest"); }
    // These settings are global and would carry over into later tests. The balance is checked here
    // so that it is looked at even when an assertion has left the test body early.
    void TearDown() override
    {
        installation_settings.verbose = 0;
        installation_settings.debug = 0;
        log_mode = 0;
        EXPECT_EQ(balance.held(), 0);
    }
    scratch_directory scratch;
    allocation_balance balance;
};

struct read_case {
    const char* label;
    std::string bytes;
    int status;
    const char* reason;
    texts headers;
    const char* body;  // null: no body file
    // Compared only when a body is expected: in the rows below JSON content gives .json, and a
    // message without Content-Type gives .tmp.
    const char* extension;
};

TEST_F(rest_transfer_test, ResponsesReadAsSent)
{
    // Chunks of 5 and 6 bytes give "hello world" and a Content-Length of 11, which is added before
    // the trailer. A declared length goes before chunked coding: with 5 declared, "hello" is the
    // body and the bytes after it are not. Continuation lines are appended with their leading
    // blanks, so three lines become the one value "first  second\tthird". With neither a length
    // nor plain chunked coding there is no body file.
    const read_case cases[] = {
        {"declared length",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}",
         200,
         "OK",
         {"Content-Type: application/json", "Content-Length: 7"},
         "{\"a\":1}",
         ".json"},
        {"no reason phrase", "HTTP/1.1 204\r\nX-A: 1\r\nX-B: 2\r\n\r\n", 204, "X-A: 1", {"X-B: 2"}, nullptr, ""},
        {"header without colon",
         "HTTP/1.1 200 OK\r\nNoColon\r\nX-B: 2\r\n\r\n",
         200,
         "OK",
         {"NoColon: X-B: 2"},
         nullptr,
         ""},
        {"blanks after colon",
         "HTTP/1.1 200 OK\r\nA:b\r\nB:\r\nC: \t c \r\n\r\n",
         200,
         "OK",
         {"A: b", "B: ", "C: c "},
         nullptr,
         ""},
        {"continuation lines",
         "HTTP/1.1 200 OK\r\nX-Long: first\r\n  second\r\n\tthird\r\nX-B: 2\r\n\r\n",
         200,
         "OK",
         {"X-Long: first  second\tthird", "X-B: 2"},
         nullptr,
         ""},
        {"continuation first", "HTTP/1.1 200 OK\r\n folded\r\nX-B: 2\r\n\r\n", 200, "OK", {}, nullptr, ""},
        {"byte 0xFF in a value",
         "HTTP/1.1 200 OK\r\nX-Bin: a\xff"
         "b\r\nX-C: 3\r\n\r\n",
         200,
         "OK",
         {"X-Bin: a\xff"
          "b",
          "X-C: 3"},
         nullptr,
         ""},
        {"lines ended by line feeds only",
         "HTTP/1.0 404 Not Found\nX-A: 1\n\n",
         404,
         "Not Found",
         {"X-A: 1"},
         nullptr,
         ""},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n6\r\n world\r\n0\r\n"
         "X-Trailer: t\r\n\r\n",
         200,
         "OK",
         {"Transfer-Encoding: chunked", "Content-Length: 11", "X-Trailer: t"},
         "hello world",
         ".tmp"},
        {"chunked in capitals",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         200,
         "OK",
         {"Transfer-Encoding: CHUNKED", "Content-Length: 3"},
         "abc",
         ".tmp"},
        {"other coding has no body",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n",
         200,
         "OK",
         {"Transfer-Encoding: gzip, chunked"},
         nullptr,
         ""},
        {"declared length wins",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello\r\n0\r\n\r\n",
         200,
         "OK",
         {"Content-Length: 5", "Transfer-Encoding: chunked"},
         "hello",
         ".tmp"},
        {"more bytes than declared",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789abcde",
         200,
         "OK",
         {"Content-Length: 10"},
         "0123456789",
         ".tmp"},
        {"no length, no coding",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nignored",
         200,
         "OK",
         {"Content-Type: text/plain"},
         nullptr,
         ""},
        {"signed status and length",
         "HTTP/1.1 +201 Created\r\nContent-Length: +5\r\n\r\nhello",
         201,
         "Created",
         {"Content-Length: +5"},
         "hello",
         ".tmp"},
        {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "OK", {"Content-Length: 0"}, nullptr, ""},
        {"headers cut by the end",
         "HTTP/1.1 500 Broken\r\nX-A: 1\r\nX-B",
         500,
         "Broken",
         {"X-A: 1", "X-B: "},
         nullptr,
         ""},
    };
    for (const read_case& entry : cases) {
        SCOPED_TRACE(entry.label);
        rest_response* response = read_scripted(entry.bytes);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->status, entry.status);
        EXPECT_EQ(rest_shown(response->reason), rest_shown(entry.reason));
        EXPECT_EQ(rest_header_texts(response->first_header), entry.headers);
        EXPECT_EQ(response->body_kind, rest_body_file);
        if (entry.body == nullptr) {
            EXPECT_EQ(response->body, nullptr);
        } else {
            ASSERT_NE(response->body, nullptr);
            std::string name = response->body;
            EXPECT_EQ(name.rfind("rest/", 0), 0U);
            EXPECT_EQ(std::filesystem::path(name).extension().string(), entry.extension);
            EXPECT_EQ(read_file(name), entry.body);
        }
        // Dropping also removes the body file, as the rows with a body have a status below 400.
        // The check for an empty directory after the loop depends on that.
        rest_drop_response(response);
    }
    EXPECT_TRUE(std::filesystem::is_empty("rest"));
}

TEST_F(rest_transfer_test, NothingReadIsNoResponse)
{
    EXPECT_EQ(read_scripted(""), nullptr);
}

TEST_F(rest_transfer_test, BodiesLargerThanTheBufferArriveWhole)
{
    std::string body = random_bytes(300000);
    rest_response* response =
        read_scripted("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(read_file(response->body), body);
    rest_drop_response(response);

    // Chunks larger than the buffer and chunks that end right at a buffer's end.
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string expected;
    // The four pieces make 155951 bytes, the value expected for Content-Length. Each has its size
    // in hexadecimal before it, so 40000 is sent as "9c40".
    for (std::size_t size : {40000U, 15950U, 1U, 100000U}) {
        std::string piece = random_bytes(size);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", size);
        chunked += line + piece + "\r\n";
        expected += piece;
    }
    chunked += "0\r\n\r\n";
    response = read_scripted(chunked);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(read_file(response->body), expected);
    EXPECT_EQ(rest_resolve_header(response->first_header, "Content-Length")->value, std::to_string(expected.size()));
    rest_drop_response(response);
}

TEST_F(rest_transfer_test, OverlongLinesAreCutWithoutLosingStep)
{
    // A header line past the buffer keeps its first 16000 bytes; the next header is read as usual.
    std::string value(20000, 'v');
    // 4000 of the 20000 value bytes are dropped. They still have to be read up to the line end, or
    // they would be taken for the start of the next header.
    rest_response* response =
        read_scripted("HTTP/1.1 200 OK\r\nX-Huge: " + value + "\r\nX-Next: 1\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(rest_header_texts(response->first_header),
              (texts{"X-Huge: " + value.substr(0, rest_channel_area), "X-Next: 1", "Content-Length: 2"}));
    EXPECT_EQ(read_file(response->body), "ok");
    rest_drop_response(response);

    // A chunk-size line past its 1023-character area still gives the size of its leading digits.
    response = read_scripted("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(3000, 'e') +
                             "\r\nhello\r\n0\r\n\r\n");
    // The letter e is a hexadecimal digit, so the size must end at the semicolon. The rest of the
    // 3002 characters has to be skipped too, or the chunk would not begin at "hello".
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(read_file(response->body), "hello");
    rest_drop_response(response);
}

// A message that does not arrive whole is never the peer's answer with a short body: the read names
// the cause, the response is a failure page with status 603, and no body file is left.
TEST_F(rest_transfer_test, IncompleteResponsesAreFailures)
{
    struct failure_case {
        const char* label;
        std::string bytes;
        rest_read_result result;
    };
    // The first row declares 100 bytes and sends 9, the second announces a chunk of 8 and sends 3,
    // and the third ends inside a size line. The last two show that trailers and the status line
    // count against rest_head_limit as well.
    const failure_case cases[] = {
        {"declared body cut", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", rest_read_result::truncated},
        {"chunk cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nhel", rest_read_result::truncated},
        {"chunk size line cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1", rest_read_result::truncated},
        {"trailers too large",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " +
             std::string(rest_head_limit, 't') + "\r\n\r\n",
         rest_read_result::head_too_large},
        {"status line too large", "HTTP/1.1 200 " + std::string(rest_head_limit, 'r') + "\r\n\r\n",
         rest_read_result::head_too_large},
    };
    for (const failure_case& entry : cases) {
        SCOPED_TRACE(entry.label);
        // Starting from complete makes sure that the read itself sets the cause; were it left
        // alone, the comparison would fail.
        rest_read_result result = rest_read_result::complete;
        rest_response* response = read_scripted(entry.bytes, &result);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(result, entry.result);
        EXPECT_EQ(response->status, 603);
        EXPECT_EQ(rest_shown(response->reason), rest_shown(rest_read_failure(entry.result)));
        EXPECT_EQ(response->body_kind, rest_body_text);
        ASSERT_FALSE(rest_header_texts(response->first_header).empty());
        EXPECT_EQ(rest_header_texts(response->first_header)[0], "Content-Type: text/html");
        rest_drop_response(response);
        // Dropping does not remove body files at status 603, so the read must have removed a
        // partly written file itself.
        EXPECT_TRUE(std::filesystem::is_empty("rest"));
    }

    // Without its directory the body file cannot be created: the body is not stored.
    std::filesystem::remove("rest");
    rest_read_result result = rest_read_result::complete;
    rest_response* response = read_scripted("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", &result);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(result, rest_read_result::not_stored);
    EXPECT_EQ(rest_shown(response->reason), rest_shown("Response Not Stored"));
    rest_drop_response(response);
    std::filesystem::create_directory("rest");

    // A peer that closes without a byte gives no response at all.
    result = rest_read_result::complete;
    EXPECT_EQ(read_scripted("", &result), nullptr);
    EXPECT_EQ(result, rest_read_result::truncated);
}

// The header reader serves requests as well (the server reads them with it), within the same limit.
TEST_F(rest_transfer_test, RequestHeadersReadByTheSameRules)
{
    struct request_case {
        const char* label;
        std::string bytes;
        rest_read_result result;
        texts headers;
    };
    // The bytes begin with the first header, as the request line is not part of what
    // rest_read_headers reads. A head that ends without the blank line still counts as complete,
    // and the name cut off there has an empty value.
    const request_case cases[] = {
        {"folded", "Host: h\r\nX-A: 1\r\n 2\r\n\r\n", rest_read_result::complete, {"Host: h", "X-A: 1 2"}},
        {"cut short", "Host: h\r\nX-A", rest_read_result::complete, {"Host: h", "X-A: "}},
        {"too large", "Host: h\r\nX-A: " + std::string(rest_head_limit, 'a') + "\r\n\r\n",
         rest_read_result::head_too_large, {}},
    };
    for (const request_case& entry : cases) {
        SCOPED_TRACE(entry.label);
        channel_pair pair;
        // Nothing reads yet, so each row must fit into the buffers of the socket pair. Shutting
        // down the sending side then gives the reader an end, while the peer socket stays open for
        // the pair to close.
        send_all(pair.peer, entry.bytes);
        ::shutdown(pair.peer, platform_shutdown_send);
        rest_request* request = rest_allocate_request();
        rest_read_result result = rest_read_result::complete;
        EXPECT_EQ(rest_read_headers(pair.channel, request, &result), request);
        EXPECT_EQ(result, entry.result);
        // After too large a head it is left open which headers were kept; those present must still
        // belong to the request, as the loop below checks.
        if (entry.result == rest_read_result::complete) {
            EXPECT_EQ(rest_header_texts(request->first_header), entry.headers);
        }
        for (const rest_header* header = request->first_header; header != nullptr; header = header->next)
            EXPECT_EQ(header->owner, request);
        rest_liberate_request(request);
        rest_close_channel(pair.channel);
    }
}

// The request owns these texts. No header is added, so the expected bytes hold just what a test
// puts in.
rest_request* new_request(const char* method, const char* target)
{
    rest_request* request = rest_allocate_request();
    request->method = allocate_string(method);
    request->target = allocate_string(target);
    request->version = allocate_string("HTTP/1.1");
    return request;
}

TEST_F(rest_transfer_test, RequestsWrittenByteForByte)
{
    rest_request* request = new_request("POST", "/a?b=1");
    rest_request_header(request, "Host", "h");
    // The value is longer than the channel buffer, so it has to go out in several writes without a
    // byte lost or repeated. The expected bytes have no Content-Length: sending does not add one.
    rest_request_header(request, "X-Long", std::string(40000, 'L').c_str());
    rest_request_body(request, allocate_string("{\"a\":1}"), rest_body_text);
    EXPECT_EQ(written_request(request),
              "POST /a?b=1 HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(40000, 'L') + "\r\n\r\n{\"a\":1}");
    rest_liberate_request(request);

    // Such bytes can include zeros and must go out by count; handled as a text, the body would
    // stop at the first zero.
    std::string body = random_bytes(70000);
    write_file("body.bin", body);
    request = new_request("PUT", "/file");
    rest_request_body(request, allocate_string("body.bin"), rest_body_file);
    EXPECT_EQ(written_request(request), "PUT /file HTTP/1.1\r\n\r\n" + body);
    rest_liberate_request(request);

    // A body file that cannot be opened sends nothing after the head.
    request = new_request("PUT", "/file");
    rest_request_body(request, allocate_string("missing.bin"), rest_body_file);
    EXPECT_EQ(written_request(request), "PUT /file HTTP/1.1\r\n\r\n");
    rest_liberate_request(request);
}

TEST_F(rest_transfer_test, FailedWriteStopsTheRequest)
{
    channel_pair pair;
    platform_socket_close(pair.peer);
    pair.peer = -1;
    rest_request* request = new_request("GET", "/");
    // 50000 bytes exceed the buffer, so writing has to be tried, and fail, while the request is
    // still being put together.
    rest_request_body(request, allocate_string(std::string(50000, 'x').c_str()), rest_body_text);
    EXPECT_EQ(rest_client_send_request(pair.channel, request), request);
    EXPECT_EQ(rest_put(pair.channel, std::string(20000, 'y').c_str(), ""), 0);
    // The further 20000 bytes put after the failure must not pile up: fill has to stay below size,
    // within the buffer.
    EXPECT_LT(pair.channel->fill, pair.channel->size);
    rest_close_channel(pair.channel);
    rest_liberate_request(request);
}

TEST_F(rest_transfer_test, EchoAndDumpNeverShowSecrets)
{
    installation_settings.verbose = 1;
    installation_settings.debug = 1;
    // Names are compared whole and without regard to case: Secret is masked, while keys, which
    // merely starts with key, stays visible.
    rest_request* request = new_request("GET", "/p?key=k1&x=1&password=p1&Secret=s1&keys=visible");
    rest_request_header(request, "Authorization", "Basic dXNlcjpwdw==");
    rest_request_header(request, "Accept", "text/plain");
    int previous = rest_set_request_dump(1);
    capture_console();
    std::string wire = written_request(request);
    std::string console = captured_console();
    EXPECT_EQ(rest_set_request_dump(previous), 1);
    // The peer must get the real values: masking applies to what is shown, not to what is sent.
    EXPECT_NE(wire.find("key=k1&x=1&password=p1&Secret=s1"), std::string::npos);
    EXPECT_NE(wire.find("Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos);
    EXPECT_NE(console.find("Rest Client Request : GET /p?key=***&x=1&password=***&Secret=***&keys=visible HTTP/1.1 \n"),
              std::string::npos);
    EXPECT_NE(console.find("Authorization: ***\n"), std::string::npos);
    EXPECT_NE(console.find("Accept: text/plain\n"), std::string::npos);
    EXPECT_NE(console.find("===Start Rest Request==="), std::string::npos);
    for (const char* secret : {"k1", "p1", "s1", "dXNlcjpwdw"})
        EXPECT_EQ(console.find(secret), std::string::npos);
    rest_liberate_request(request);
}

// The dump masks what holds secrets and nothing else: the credential header values and the query
// values of the request line named secret, password or key; other headers and the body stay as sent.
TEST_F(rest_transfer_test, DumpMasksExactlyTheSecrets)
{
    // verbose is 0 here, so the console holds the dump alone and can be compared as a whole.
    rest_request* request = new_request("POST", "/p?key=k1&x=1");
    rest_request_header(request, "Proxy-Authorization", "Basic cHJveHk6cHc=");
    rest_request_header(request, "Authorization", "Basic dXNlcjpwdw==");
    rest_request_header(request, "Referer", "http://h/a?x=2");
    // The body has question marks and the names password and key, but it is not the request line,
    // so it must come out unchanged.
    const std::string body = "question? yes\nform?password=shown&key=shown\n";
    rest_request_body(request, allocate_string(body.c_str()), rest_body_text);
    int previous = rest_set_request_dump(1);
    capture_console();
    std::string wire = written_request(request);
    std::string console = captured_console();
    rest_set_request_dump(previous);
    EXPECT_EQ(console, "\n===Start Rest Request===\nPOST /p?key=***&x=1 HTTP/1.1\r\nProxy-Authorization: ***\r\n"
                       "Authorization: ***\r\nReferer: http://h/a?x=2\r\n\r\n" +
                           body + "===End Rest Request===\n");
    EXPECT_NE(wire.find(body), std::string::npos);
    rest_liberate_request(request);
}

TEST_F(rest_transfer_test, ResponseEchoAndTraceLines)
{
    installation_settings.verbose = 1;
    log_mode = log_mode_file;
    log_set_file("trace.log");
    trace_client_response("QXTW10a", nullptr);
    rest_url url = {nullptr, const_cast<char*>("h"), 8080, const_cast<char*>("/x?key=secret1")};
    trace_client_request("QXTW10a", "GET", &url);
    capture_console();
    rest_channel* channel = rest_client_channel();
    // With socket -1 nothing can be read, so there is no response. The test does not close the
    // channel afterwards: the call gives it back in this case too, as the balance requires.
    channel->connection.socket = -1;
    EXPECT_EQ(rest_client_accept_response(channel, "QXTW10a"), nullptr);
    EXPECT_EQ(captured_console(), "NULL RESPONSE\n");
    std::string log = read_file("trace.log");
    EXPECT_NE(log.find(":QXTW10a <-- ??? 4294967295 no response \n"), std::string::npos);
    EXPECT_NE(log.find(":QXTW10a --> GET http://h:8080/x?key=*** \n"), std::string::npos);
    EXPECT_EQ(log.find("secret1"), std::string::npos);
    // TearDown resets log_mode but not the file name, so that is undone here.
    log_set_file(nullptr);
}

}  // namespace
