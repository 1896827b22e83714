// Trace and log lines of the socket layer, and the name resolution its operations share.
// Trace texts go through one bounded area so a long text is cut, never written past it.
#include "net/net_internal.h"

#include "foundation/bounded_text.h"
#include "foundation/diagnostics.h"


namespace {

constexpr std::size_t net_message_area = 1024;
constexpr std::size_t net_port_area = 16;
constexpr int net_debug_socket_bit = 0x10;

void net_trace_marker(const char* word, const char* kind, int socket)
{
    char line[net_message_area];
    text_format(line, sizeof line, "%s_socket_%s(%u)", word, kind, static_cast<unsigned>(socket));
    rest_message(line);
}

}  // namespace

void net_trace_lock(const char* word, int socket) { net_trace_marker(word, "lock", socket); }

void net_trace_unlock(const char* word, int socket) { net_trace_marker(word, "unlock", socket); }

bool net_debug_sockets() { return (check_debug() & net_debug_socket_bit) != 0; }

const char* net_host_label(const char* host) { return host != nullptr ? host : "nohost"; }

net_resolution net_resolve(const char* host, const char* service, int family)
{
    // An empty name is no host: Windows would resolve it to this machine, Linux not at all.
    if (host != nullptr && *host == 0) return nullptr;
    addrinfo hints = {};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, service, &hints, &list) != 0) return nullptr;
    return net_resolution(list);
}

net_resolution net_resolve_port(const char* host, unsigned port, int family)
{
    char service[net_port_area];
    text_format(service, sizeof service, "%u", port);
    return net_resolve(host, service, family);
}
