// The server side of the socket layer: listening on the wildcard address, accepting, and waiting
// for one socket to become readable.
#include "net/net.h"
#include "net/net_internal.h"

#include "foundation/diagnostics.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <poll.h>

namespace {

// The platform reads the largest backlog as "as many as you allow".
constexpr int socket_listen_backlog = INT_MAX;
constexpr long socket_microseconds_per_second = 1000000;
constexpr long socket_nanoseconds_per_microsecond = 1000;

// The wildcard address is resolved in the socket's own family: with both families open, the first
// wildcard answer may be the other one, which the socket cannot bind.
int socket_family_of(int socket)
{
    sockaddr_storage address = {};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return AF_UNSPEC;
    return address.ss_family;
}

}  // namespace

int socket_listen(int socket, unsigned port)
{
    if (port > socket_last_port) return -1;
    net_resolution resolved = net_resolve_port(nullptr, port, socket_family_of(socket));
    if (!resolved) return -1;
    if (::bind(socket, resolved->ai_addr, resolved->ai_addrlen) != 0) {
        log_format("bind failure: (%u) : %u", port, static_cast<unsigned>(errno));
        socket_close(socket);
        return 0;
    }
    if (::listen(socket, socket_listen_backlog) != 0) {
        log_format("listen failure: (%u) : %u", port, static_cast<unsigned>(errno));
        socket_close(socket);
        return -1;
    }
    return 1;
}

int socket_accept(int socket, sockaddr* address, socklen_t* length)
{
    net_trace_lock("accept", socket);
    int accepted = net_lift_descriptor(::accept4(socket, address, length, SOCK_CLOEXEC));
    net_trace_unlock("accept", accepted);
    return accepted;
}

int socket_select(int socket, int seconds, int microseconds)
{
    if (net_debug_sockets())
        std::printf("socket_select(%u,%u,%u)\n", static_cast<unsigned>(socket),
                    static_cast<unsigned>(seconds), static_cast<unsigned>(microseconds));
    if (socket < 0) {
        errno = EBADF;
        return -1;
    }
    if (seconds < 0 || microseconds < 0) {
        errno = EINVAL;
        return -1;
    }
    // poll rather than select: a descriptor set has room for descriptors below 1024 only.
    long whole = seconds + microseconds / socket_microseconds_per_second;
    long rest = microseconds % socket_microseconds_per_second;
    timespec limit = {whole, rest * socket_nanoseconds_per_microsecond};
    pollfd watched = {socket, POLLIN, 0};
    int ready = ppoll(&watched, 1, &limit, nullptr);
    if (ready <= 0) return ready;
    if ((watched.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    return 1;
}
