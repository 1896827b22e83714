// What the socket files share and nobody outside net/ needs: trace and log lines, the debug-bit test
// and the name resolution behind connect, listen and the host look-ups.
#pragma once

#include "platform/platform_socket.h"

#include <memory>

// Trace lines marking where sockets are created, accepted and closed; no lock is taken.
void net_trace_lock(const char* word, int socket);
void net_trace_unlock(const char* word, int socket);
// Debug bit 0x10 asks for one standard-output line per socket operation.
bool net_debug_sockets();
// The idle time-out of the settings on both directions of a client socket.
void net_apply_timeout(int socket);
// Failure lines name a missing host this way.
const char* net_host_label(const char* host);

struct net_resolution_release {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using net_resolution = std::unique_ptr<addrinfo, net_resolution_release>;

// Stream-socket resolution with the passive flag (a null host is the wildcard address); family 0
// leaves it open. Null when the name or port does not resolve.
net_resolution net_resolve(const char* host, const char* service, int family);
net_resolution net_resolve_port(const char* host, unsigned port, int family);
