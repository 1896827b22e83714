// BSD sockets on Linux: close-on-exec creation and accepting, MSG_NOSIGNAL sends, ppoll for the
// readiness wait (a select descriptor set has room for descriptors below 1024 only), errno as it is.
#include "platform/platform_socket.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr long posix_microseconds_per_second = 1000000;
constexpr long posix_nanoseconds_per_microsecond = 1000;

}  // namespace

int platform_socket_error() { return errno; }

int platform_socket_open(int family, int type, int protocol)
{
    // Close-on-exec: the tool runs external programs, which must not inherit a connection.
    int made = ::socket(family, type | SOCK_CLOEXEC, protocol);
    return made < 0 ? -1 : made;
}

int platform_socket_accept(int socket, sockaddr* address, socklen_t* length)
{
    return ::accept4(socket, address, length, SOCK_CLOEXEC);
}

int platform_socket_family(int socket)
{
    sockaddr_storage address = {};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return AF_UNSPEC;
    return address.ss_family;
}

int platform_socket_connect(int socket, const sockaddr* address, socklen_t length)
{
    return ::connect(socket, address, length) == 0 ? 0 : -1;
}

int platform_socket_close(int socket) { return ::close(socket) == 0 ? 0 : -1; }

int platform_socket_option(int socket, int level, int name, int value)
{
    return setsockopt(socket, level, name, &value, sizeof value) == 0 ? 0 : -1;
}

int platform_socket_reuse_address(int socket) { return platform_socket_option(socket, SOL_SOCKET, SO_REUSEADDR, 1); }

long platform_socket_send(int socket, const char* data, std::size_t length)
{
    // MSG_NOSIGNAL: a peer that has gone away gives EPIPE here, never a signal.
    return static_cast<long>(::send(socket, data, length, MSG_NOSIGNAL));
}

long platform_socket_receive(int socket, char* buffer, std::size_t size)
{
    return static_cast<long>(::recv(socket, buffer, size, 0));
}

int platform_socket_wait_readable(int socket, long seconds, long microseconds)
{
    long whole = seconds + microseconds / posix_microseconds_per_second;
    long rest = microseconds % posix_microseconds_per_second;
    timespec limit = {whole, rest * posix_nanoseconds_per_microsecond};
    pollfd watched = {socket, POLLIN, 0};
    int ready = ppoll(&watched, 1, &limit, nullptr);
    if (ready <= 0) return ready;
    if ((watched.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    return 1;
}
