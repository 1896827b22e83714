// The server's side of one exchange from a client's bytes: the request reader on one end of a socket
// pair, then screening, authentication, dispatch to the read-only directory handlers and the answer,
// exactly as the loop takes a readable channel. The first input byte chooses the server's options, the
// rest is what the client sends before it closes its sending half. Besides the memory balance, every
// body file must be gone after the answer, and no byte of a file outside the served directory may
// ever reach the client.
#include "fuzz/fuzz_support.h"
#include "rest/rest_server.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::uint8_t fuzz_authenticate = 0x01;
constexpr std::uint8_t fuzz_cors_wildcard = 0x02;
constexpr std::uint8_t fuzz_small_body_limit = 0x04;
constexpr std::uint8_t fuzz_refuse_security = 0x08;
constexpr long long fuzz_small_limit = 100;
// Beside the served directory, never to be served.
constexpr const char* fuzz_secret = "ostrel-fuzz-outside-the-site";

// The client: sends the request, closes its sending half and takes every byte of the answer.
void fuzz_client(int socket, const std::uint8_t* data, std::size_t size, std::string* answer)
{
    for (std::size_t sent = 0; sent < size;) {
        ssize_t result = ::send(socket, data + sent, size - sent, MSG_NOSIGNAL);
        if (result <= 0) break;
        sent += static_cast<std::size_t>(result);
    }
    ::shutdown(socket, SHUT_WR);
    char buffer[4096];
    for (;;) {
        ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer->append(buffer, static_cast<std::size_t>(got));
    }
    ::close(socket);
}

rest_response* fuzz_get(void*, rest_channel* channel, rest_request* request)
{
    return rest_directory_get(const_cast<char*>("site"), channel, request);
}

rest_response* fuzz_head(void*, rest_channel* channel, rest_request* request)
{
    return rest_directory_head(const_cast<char*>("site"), channel, request);
}

rest_response* fuzz_refuse(void*, rest_channel* channel, rest_request*)
{
    return rest_server_failure(channel, 405, "Incorrect Method");
}

rest_response* fuzz_options(void*, rest_channel* channel, rest_request*)
{
    return rest_server_failure(channel, 200, "OK");
}

int fuzz_credentials(void*, rest_channel*, const char* name, const char* password)
{
    return std::string(name) == "ann" && std::string(password) == "s3cret" ? 1 : 0;
}

int fuzz_security(void*, rest_channel*, rest_request*) { return 0; }

void fuzz_site()
{
    if (std::filesystem::exists("site/a.txt")) return;
    std::filesystem::create_directories("site/sub");
    std::filesystem::create_directories("rest");
    fuzz_write_file("site/a.txt", reinterpret_cast<const std::uint8_t*>("hello\n"), 6);
    fuzz_write_file("site/sub/b.json", reinterpret_cast<const std::uint8_t*>("{}"), 2);
    fuzz_write_file("secret.txt", reinterpret_cast<const std::uint8_t*>(fuzz_secret), std::strlen(fuzz_secret));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_box();
    fuzz_site();
    if (size == 0) return 0;
    std::uint8_t options = data[0];
    data++;
    size--;
    fuzz_balance balance;
    rest_server server{};
    server.port = 8080;
    rest_server_handlers& handlers = server.handlers;
    handlers.get = fuzz_get;
    handlers.head = fuzz_head;
    handlers.post = handlers.put = handlers.remove = fuzz_refuse;
    handlers.options = fuzz_options;
    if ((options & fuzz_authenticate) != 0) handlers.authenticate = fuzz_credentials;
    if ((options & fuzz_refuse_security) != 0) handlers.security = fuzz_security;
    int wildcard = rest_set_cors_wildcard((options & fuzz_cors_wildcard) != 0 ? 1 : 0);
    long long limit = rest_set_body_limit((options & fuzz_small_body_limit) != 0 ? fuzz_small_limit
                                                                                 : rest_default_body_limit);

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) fuzz_fail("no socket pair");
    rest_channel* channel = rest_client_channel();
    if (channel == nullptr) fuzz_fail("no channel");
    channel->connection.socket = ends[0];
    channel->server = &server;
    std::string answer;
    std::thread client(fuzz_client, ends[1], data, size, &answer);
    // Whatever happens the channel is answered or dropped, and released, here.
    rest_accept_message(channel, server.port);
    client.join();

    rest_set_cors_wildcard(wildcard);
    rest_set_body_limit(limit);
    balance.check();
    if (!std::filesystem::is_empty("rest")) fuzz_fail("a request body file outlived its exchange");
    // The answer may carry parts of the request back (its version, for one), and the reader drops
    // carriage returns inside a line: the secret only counts as leaked when the request did not spell it.
    std::string sent(reinterpret_cast<const char*>(data), size);
    std::erase(sent, '\r');
    if (answer.find(fuzz_secret) != std::string::npos && sent.find(fuzz_secret) == std::string::npos)
        fuzz_fail("a file outside the served directory was answered");
    fuzz_check_confined();
    return 0;
}
