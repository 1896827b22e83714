// Making and ending sockets: creation with the two options every socket carries, shutdown and close.
// Socket 0 stands for "no socket" here, so closing or shutting it down never touches standard input;
// the platform never hands out a socket as 0, 1 or 2.
#include "net/net.h"
#include "net/net_internal.h"

#include "platform/platform_socket.h"

#include <cstdio>

namespace {

// Any non-zero value switches keep-alive on; 60 is the value passed.
constexpr int socket_keepalive_value = 60;

}  // namespace

int socket_create(int family, int type, int protocol)
{
    net_trace_lock("create", socket_none);
    if (net_debug_sockets())
        std::printf("socket_create(%u,%u,%u)\n", static_cast<unsigned>(family), static_cast<unsigned>(type),
                    static_cast<unsigned>(protocol));
    int result = platform_socket_open(family, type, protocol);
    if (result < 0) {
        result = socket_none;
    } else {
        platform_socket_reuse_address(result);
        platform_socket_option(result, SOL_SOCKET, SO_KEEPALIVE, socket_keepalive_value);
    }
    net_trace_unlock("create", result);
    return result;
}

int socket_shutdown(int socket, int direction)
{
    if (net_debug_sockets())
        std::printf("socket_shutdown(%u,%u)\n", static_cast<unsigned>(socket),
                    static_cast<unsigned>(direction));
    if (socket != 0) ::shutdown(socket, direction);
    return 0;
}

int socket_terminate(int socket)
{
    socket_shutdown(socket, socket_both);
    return socket_close(socket);
}

int socket_close(int socket)
{
    net_trace_lock("close", socket);
    if (net_debug_sockets()) std::printf("socket_close(%u)\n", static_cast<unsigned>(socket));
    if (socket != 0) platform_socket_close(socket);
    net_trace_unlock("close", socket_none);
    return 0;
}
