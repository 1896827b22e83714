// What a server needs beyond one socket: a wait on many descriptors at once (no descriptor number too
// large, no count too high), per-socket time-outs, peers' IPv4 numbers, and files sent without
// copying them through the process where the platform can.
#include "net/net.h"
#include "net/net_internal.h"

#include "platform/platform_socket.h"

#include <cerrno>
#include <cstring>
#include <vector>

int socket_wait(socket_watch* watched, int count, int seconds, int microseconds)
{
    if (count < 0 || seconds < 0 || microseconds < 0 || (count > 0 && watched == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    std::vector<platform_socket_watch> polled(static_cast<std::size_t>(count));
    for (int at = 0; at < count; at++) polled[at] = {watched[at].socket, 0, watched[at].write};
    int ready = platform_socket_wait_many(polled.data(), count, seconds, microseconds);
    // A closed or failed peer reads as readable: the read that follows finds out what happened.
    for (int at = 0; at < count; at++) watched[at].ready = ready > 0 ? polled[at].ready : 0;
    return ready;
}

int socket_read_timeout(int socket, int seconds) { return platform_socket_timeout(socket, SO_RCVTIMEO, seconds); }

int socket_write_timeout(int socket, int seconds) { return platform_socket_timeout(socket, SO_SNDTIMEO, seconds); }

int socket_peer_ipv4(const sockaddr_storage* address, std::uint32_t* number)
{
    if (address == nullptr || number == nullptr) return 0;
    if (address->ss_family == AF_INET) {
        *number = reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
        return 1;
    }
    if (address->ss_family != AF_INET6) return 0;
    const in6_addr& ipv6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    // An IPv4 peer reaching an IPv6 socket keeps its own address in the last four bytes.
    if (!IN6_IS_ADDR_V4MAPPED(&ipv6)) return 0;
    std::memcpy(number, ipv6.s6_addr + 12, sizeof *number);
    return 1;
}

int socket_ipv4_number(const char* text, std::uint32_t* number)
{
    if (text == nullptr || number == nullptr) return 0;
    in_addr address = {};
    if (inet_pton(AF_INET, text, &address) != 1) return 0;
    *number = address.s_addr;
    return 1;
}

long long socket_send_file(int socket, const char* path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return platform_socket_send_file(socket, path);
}

long long socket_send_file_part(int socket, std::FILE* file, long long offset, long long count)
{
    if (file == nullptr || offset < 0 || count <= 0) {
        errno = EINVAL;
        return -1;
    }
    return platform_socket_send_file_part(socket, file, offset, count);
}
