// Making and ending sockets: creation with the two options every socket carries, shutdown and close.
// Socket 0 stands for "no socket" here, so closing or shutting it down never touches standard input,
// and no socket is ever handed out as 0, 1 or 2.
#include "net/net.h"
#include "net/net_internal.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int socket_option_on = 1;
// Any non-zero value switches keep-alive on; 60 is the value passed.
constexpr int socket_keepalive_value = 60;
// Descriptors below this one are standard input, output and error.
constexpr int socket_first_free_descriptor = 3;

}  // namespace

int net_lift_descriptor(int descriptor)
{
    if (descriptor < 0 || descriptor >= socket_first_free_descriptor) return descriptor;
    int lifted = fcntl(descriptor, F_DUPFD_CLOEXEC, socket_first_free_descriptor);
    int error = errno;
    ::close(descriptor);
    errno = error;
    return lifted;
}

int socket_create(int family, int type, int protocol)
{
    net_trace_lock("create", socket_none);
    if (net_debug_sockets())
        std::printf("socket_create(%u,%u,%u)\n", static_cast<unsigned>(family), static_cast<unsigned>(type),
                    static_cast<unsigned>(protocol));
    // Close-on-exec: the tool runs external programs, which must not inherit a connection.
    int result = net_lift_descriptor(::socket(family, type | SOCK_CLOEXEC, protocol));
    if (result < 0) {
        result = socket_none;
    } else {
        setsockopt(result, SOL_SOCKET, SO_REUSEADDR, &socket_option_on, sizeof socket_option_on);
        setsockopt(result, SOL_SOCKET, SO_KEEPALIVE, &socket_keepalive_value, sizeof socket_keepalive_value);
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
    if (socket != 0) ::close(socket);
    net_trace_unlock("close", socket_none);
    return 0;
}
