// Reading an HTTP response from a peer's bytes: the client's response reader on one end of a
// socket pair, the input sent from the other end and the connection closed after it.
#include "fuzz/fuzz_support.h"
#include "rest/rest.h"

#include <filesystem>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

void send_and_close(int socket, const std::uint8_t* data, std::size_t size)
{
    for (std::size_t sent = 0; sent < size;) {
        ssize_t result = ::send(socket, data + sent, size - sent, MSG_NOSIGNAL);
        if (result <= 0) break;
        sent += static_cast<std::size_t>(result);
    }
    ::close(socket);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_box();
    std::filesystem::create_directory("rest");  // where response bodies land
    fuzz_balance balance;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) fuzz_fail("no socket pair");
    rest_channel* channel = rest_client_channel();
    if (channel == nullptr) fuzz_fail("no channel");
    channel->connection.socket = ends[0];
    std::thread peer(send_and_close, ends[1], data, size);
    // The channel is released by the reader whatever happens.
    rest_response* response = rest_client_accept_response(channel, "fuzz");
    peer.join();
    if (response != nullptr) {
        rest_resolve_header(response->first_header, "Content-Length");
        rest_drop_response(response);
    }
    balance.check();
    fuzz_clear_box();
    return 0;
}
