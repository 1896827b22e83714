// The address family setting, peer addresses as text, and the host look-ups the client makes
// before it connects.
#include "net/net.h"
#include "net/net_internal.h"

#include "foundation/bounded_text.h"
#include "foundation/memory.h"


namespace {

constexpr int socket_ipv4_address_length = 4;
constexpr int socket_ipv6_address_length = 16;

int socket_family_setting = AF_INET;

void socket_ipv4_text(char* text, const sockaddr_storage* address)
{
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&ipv4->sin_addr);
    text_format(text, socket_address_text_area, "%u.%u.%u.%u:%u", bytes[0], bytes[1], bytes[2], bytes[3],
                static_cast<unsigned>(ntohs(ipv4->sin_port)));
}

// Each byte in hexadecimal without its leading zero, two bytes to a group: the one form this
// library reports peer addresses in, so reports stay comparable.
void socket_ipv6_text(char* text, const sockaddr_storage* address)
{
    const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(address);
    const unsigned char* b = ipv6->sin6_addr.s6_addr;
    text_format(text, socket_address_text_area, "[%x%x:%x%x:%x%x:%x%x:%x%x:%x%x:%x%x:%x%x]:%u", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15],
                static_cast<unsigned>(ntohs(ipv6->sin6_port)));
}

}  // namespace

void socket_use_ipv6() { socket_family_setting = AF_INET6; }

void socket_use_ipv4() { socket_family_setting = AF_INET; }

int socket_family() { return socket_family_setting; }

int socket_address_length()
{
    return socket_family_setting == AF_INET6 ? socket_ipv6_address_length : socket_ipv4_address_length;
}

char* socket_address_text(const sockaddr_storage* address)
{
    if (address == nullptr) return nullptr;
    auto* text =
        static_cast<char*>(allocate(static_cast<int>(socket_address_text_area), "socket_address_text"));
    if (text == nullptr) return nullptr;
    if (socket_family_setting == AF_INET)
        socket_ipv4_text(text, address);
    else
        socket_ipv6_text(text, address);
    return text;
}

int socket_host_known(const char* host)
{
    if (host == nullptr) return 0;
    return net_resolve(host, nullptr, AF_UNSPEC) ? 1 : 0;
}

int socket_host_address(char* buffer, const char* host)
{
    if (buffer == nullptr) return 0;
    net_resolution resolved = net_resolve(host, nullptr, AF_UNSPEC);
    // A host whose first answer is IPv6 has no dotted address to give, so it is not reported as found.
    if (!resolved || resolved->ai_family != AF_INET) return 0;
    char dotted[INET_ADDRSTRLEN];
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(resolved->ai_addr);
    if (inet_ntop(AF_INET, &ipv4->sin_addr, dotted, sizeof dotted) == nullptr) return 0;
    text_copy(buffer, socket_host_address_area, dotted);
    return 1;
}
