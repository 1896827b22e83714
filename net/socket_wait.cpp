// What a server needs beyond one socket: a wait on many descriptors at once (poll, so no descriptor
// number is too large and no count too high), per-socket time-outs, peers' IPv4 numbers, and files
// sent by the kernel straight from the page cache.
#include "net/net.h"
#include "net/net_internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr long socket_microseconds_per_second = 1000000;
constexpr long socket_nanoseconds_per_microsecond = 1000;

int socket_set_timeout(int socket, int option, int seconds)
{
    timeval limit = {seconds, 0};
    return ::setsockopt(socket, SOL_SOCKET, option, &limit, sizeof limit) == 0 ? 0 : -1;
}

}  // namespace

int socket_wait(socket_watch* watched, int count, int seconds, int microseconds)
{
    if (count < 0 || seconds < 0 || microseconds < 0 || (count > 0 && watched == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    std::vector<pollfd> polled(static_cast<std::size_t>(count));
    for (int at = 0; at < count; at++) {
        polled[at] = {watched[at].socket, POLLIN, 0};
        watched[at].ready = 0;
    }
    long whole = seconds + microseconds / socket_microseconds_per_second;
    long rest = microseconds % socket_microseconds_per_second;
    timespec limit = {whole, rest * socket_nanoseconds_per_microsecond};
    int ready = ppoll(polled.data(), polled.size(), &limit, nullptr);
    if (ready <= 0) return ready;
    // A closed or failed peer reads as readable: the read that follows finds out what happened.
    for (int at = 0; at < count; at++)
        watched[at].ready = (polled[at].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0 ? 1 : 0;
    return ready;
}

int socket_read_timeout(int socket, int seconds) { return socket_set_timeout(socket, SO_RCVTIMEO, seconds); }

int socket_write_timeout(int socket, int seconds) { return socket_set_timeout(socket, SO_SNDTIMEO, seconds); }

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
    int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return -1;
    struct stat status = {};
    if (::fstat(file, &status) != 0) {
        ::close(file);
        return -1;
    }
    long long sent = 0;
    while (sent < status.st_size) {
        ssize_t part = ::sendfile(socket, file, nullptr, static_cast<std::size_t>(status.st_size - sent));
        if (part < 0 && errno == EINTR) continue;
        if (part <= 0) break;
        sent += part;
    }
    ::close(file);
    return sent;
}
