// Scripted peers of the network tests under Wine. A Windows program cannot start a Linux one with
// its pipes attached, so the wine-run wrapper keeps a broker on a loopback port (OSTREL_PEER_BROKER):
// one connection per peer carries the request (program and arguments, separated by 0x1f, ended by a
// line feed) and brings back the lines the peer prints; closing the connection stops the peer.
#include "tests/support/peer_process.h"

#include "platform/platform_socket.h"

#include <cstdlib>

namespace {

// Only a peer that hangs runs into this: one that fails ends, and the broker closes the link.
constexpr long peer_ready_wait_seconds = 120;
constexpr char peer_word_separator = '\x1f';

int peer_broker_connection()
{
    const char* port = std::getenv("OSTREL_PEER_BROKER");
    if (port == nullptr || *port == 0) return -1;
    int link = platform_socket_open(AF_INET, SOCK_STREAM, 0);
    if (link < 0) return -1;
    sockaddr_in broker = {};
    broker.sin_family = AF_INET;
    broker.sin_port = htons(static_cast<unsigned short>(std::atoi(port)));
    broker.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(link, reinterpret_cast<sockaddr*>(&broker), sizeof broker) != 0) {
        platform_socket_close(link);
        return -1;
    }
    return link;
}

bool peer_send_all(int link, const std::string& text)
{
    for (std::size_t sent = 0; sent < text.size();) {
        long part = platform_socket_send(link, text.data() + sent, text.size() - sent);
        if (part <= 0) return false;
        sent += static_cast<std::size_t>(part);
    }
    return true;
}

std::string peer_first_line(int link)
{
    std::string line;
    char byte = 0;
    while (platform_socket_wait_readable(link, peer_ready_wait_seconds, 0) == 1 &&
           platform_socket_receive(link, &byte, 1) == 1) {
        if (byte == '\n') return line;
        line += byte;
    }
    return std::string();
}

}  // namespace

peer_process::peer_process(const std::string& program, const std::vector<std::string>& arguments)
{
    int link = peer_broker_connection();
    if (link < 0) return;
    process_ = link;
    std::string request = program;
    for (const std::string& argument : arguments) request += peer_word_separator + argument;
    request += '\n';
    if (peer_send_all(link, request)) first_line_ = peer_first_line(link);
}

std::string peer_process::next_line()
{
    return process_ >= 0 ? peer_first_line(static_cast<int>(process_)) : std::string();
}

peer_process::~peer_process()
{
    if (process_ < 0) return;
    // The broker stops the peer when it sees the connection end, and says when it has.
    int link = static_cast<int>(process_);
    ::shutdown(link, platform_shutdown_send);
    char byte = 0;
    while (platform_socket_wait_readable(link, peer_ready_wait_seconds, 0) == 1 &&
           platform_socket_receive(link, &byte, 1) > 0) {
    }
    platform_socket_close(link);
}
