// Connecting a socket to a host and port: the retrying connect the client uses and the single
// attempt that probing uses, each with its log lines, and the idle time-out every client socket gets.
#include "net/net.h"
#include "net/net_internal.h"

#include "foundation/diagnostics.h"
#include "foundation/tool_settings.h"

#include <cerrno>

namespace {

// Errors that another attempt on the same socket cannot cure.
bool socket_connect_final(int error)
{
    switch (error) {
    case EPERM:
    case EACCES:
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

// Ties one errno value to the line socket_try_connect logs for it and the value it returns.
struct socket_try_outcome {
    int error;
    const char* message;
    int result;
};

// Both differ from the 1 that socket_try_connect returns on success, so its caller can tell a
// failure worth repeating from one that is not.
constexpr int try_again = 0;
constexpr int try_never = -1;

const socket_try_outcome socket_try_outcomes[] = {
    {EPERM, "error:try:socket: not permitted", try_never},
    {EINTR, "error:try:socket: interrupted system call", try_again},
    {EAGAIN, "error:try:socket: try again no local port available", try_again},
    {EACCES, "error:try:socket: not allowed", try_never},
    {EADDRINUSE, "error:try:socket: the address is already being used", try_again},
    {EAFNOSUPPORT, "error:try:socket: target address family unsupported", try_never},
    {EALREADY, "error:try:socket: already trying", try_again},
    {ECONNREFUSED, "error:try:socket: connection refused by server", try_again},
    {EHOSTUNREACH, "error:try:socket: host machine unreachable", try_again},
    {EINPROGRESS, "error:try:socket: connection in progress", try_again},
    {EISCONN, "error:try:socket: socket already connected", try_again},
    {ENETUNREACH, "error:try:socket: network unreachable", try_again},
    {ETIMEDOUT, "error:try:socket: socket connection attempt timed out", try_never},
};
// Stands in for errors absent from the table: EADDRNOTAVAIL, for instance, has no row and so ends
// as try_never.
const socket_try_outcome socket_try_unexpected = {0, "error:try:socket: unxepected error code", try_never};

// The reference stays valid after the call, since the table and the fallback both have static
// storage.
const socket_try_outcome& socket_try_outcome_of(int error)
{
    for (const socket_try_outcome& outcome : socket_try_outcomes)
        if (outcome.error == error) return outcome;
    return socket_try_unexpected;
}

}  // namespace

void net_apply_timeout(int socket)
{
    // One setting serves both directions. Callers apply it before connecting because on Linux the
    // send time-out also bounds a blocking connect.
    int limit = static_cast<int>(tool_network_timeout());
    platform_socket_timeout(socket, SO_RCVTIMEO, limit);
    platform_socket_timeout(socket, SO_SNDTIMEO, limit);
}

int socket_timed_out(int error)
{
    // EAGAIN and EWOULDBLOCK are one number on Linux but may differ elsewhere, so both are tested.
    return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT ? 1 : 0;
}

// Returns 0 once connected, -1 when the name does not resolve, otherwise the last error number.
// The socket is not closed here on failure; it stays with the caller.
int socket_connect(int socket, const char* host, unsigned port)
{
    if (net_debug_sockets())
        log_format("socket_connect(%u,%s,%u)", static_cast<unsigned>(socket), net_host_label(host), port);
    if (port > socket_last_port) {
        errno = EINVAL;
        return EINVAL;
    }
    net_apply_timeout(socket);
    // No pause between attempts; each one resolves the name again and reuses the socket.
    for (unsigned retries = socket_connect_retries;; retries--) {
        net_resolution resolved = net_resolve_port(host, port, AF_UNSPEC);
        // A failed look-up ends the call at once, even with retries left.
        if (!resolved) return -1;
        // Only the first address of the list is tried, and the list is freed at the end of each
        // pass.
        if (platform_socket_connect(socket, resolved->ai_addr, static_cast<socklen_t>(resolved->ai_addrlen)) == 0)
            return 0;
        // Taken before logging, which could overwrite the error.
        int error = platform_socket_error();
        log_format("socket(%u) connect(%s:%u) failure(%u) retries(%u)", static_cast<unsigned>(socket),
                net_host_label(host), port, static_cast<unsigned>(error), retries);
        if (socket_connect_final(error)) return error;
        // Tested before the decrement, so the unsigned counter never wraps: a start of 2 gives
        // three attempts, logged as 2, 1 and 0. An error of 0 becomes -1, as 0 would read as
        // connected.
        if (retries == 0) return error != 0 ? error : -1;
    }
}

// Returns 1 when connected, 0 when another try may help, -1 when not. A bad port or unresolved
// name also gives -1, without a log line from here.
int socket_try_connect(int socket, const char* host, unsigned port)
{
    if (port > socket_last_port) return -1;
    net_apply_timeout(socket);
    net_resolution resolved = net_resolve_port(host, port, AF_UNSPEC);
    if (!resolved) return -1;
    log_format("attempting to connect to socket: %s:%u", net_host_label(host), port);
    if (platform_socket_connect(socket, resolved->ai_addr, static_cast<socklen_t>(resolved->ai_addrlen)) == 0) {
        log_format("connection established to socket: %s", net_host_label(host));
        return 1;
    }
    int error = platform_socket_error();
    log_format("failure(%u) to connect to socket: %s:%u", static_cast<unsigned>(error), net_host_label(host),
            port);
    // ECONNREFUSED gives 0, so a prober can wait for a server still starting; ETIMEDOUT gives -1.
    const socket_try_outcome& outcome = socket_try_outcome_of(error);
    log_message(outcome.message);
    return outcome.result;
}
