// Sending and receiving on a socket, and the byte and line readers that read through a connection
// so plain and TLS connections serve them alike.
#include "net/net.h"
#include "net/net_internal.h"

#include "foundation/diagnostics.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int socket_write(int socket, const char* text)
{
    rest_message("socket: write");
    if (text == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::size_t length = std::strlen(text);
    if (net_debug_sockets())
        std::printf("socket_write(%u,%s,%u)\n", static_cast<unsigned>(socket), text,
                    static_cast<unsigned>(length));
    // A peer that has gone away gives EPIPE here, never a signal.
    return static_cast<int>(platform_socket_send(socket, text, length));
}

int socket_recv(int socket, char* buffer, int size)
{
    if (net_debug_sockets())
        std::printf("socket_recv(%u,%u)\n", static_cast<unsigned>(socket), static_cast<unsigned>(size));
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(platform_socket_receive(socket, buffer, static_cast<std::size_t>(size)));
}

int socket_getc(connection* link)
{
    if (socket_select(link->socket, 0, 0) == -1) return -1;
    unsigned char byte = 0;
    if (connection_read(link, reinterpret_cast<char*>(&byte), 1) != 1) return -1;
    return byte;
}

int socket_getline(connection* link, char* buffer, int length)
{
    if (net_debug_sockets()) std::printf("socket_getline()\n");
    if (buffer == nullptr || length < 0) return 0;
    // One byte per read: the connection keeps no buffer, and whatever follows the line belongs to
    // the next reader.
    int stored = 0;
    char byte = 0;
    while (stored < length && connection_read(link, &byte, 1) >= 1) {
        if (byte == '\r') continue;
        if (byte == '\n') break;
        buffer[stored++] = byte == '\t' ? ' ' : byte;
    }
    buffer[stored] = 0;
    return stored;
}
