// The connection record's reads, writes and close, over its TLS objects when it has them and over the
// bare socket otherwise, with the byte counters and the TLS trace switch and trace points.
#include "net/net.h"

#include "foundation/activity_log.h"
#include "foundation/bounded_text.h"
#include "foundation/diagnostics.h"

#include <cerrno>

int tls_debug = 0;

namespace {

constexpr std::size_t connection_trace_area = 1024;

// Which side of the connection carries its data; a server SSL object wins over a client one.
enum class connection_path { server_tls, client_tls, plain };

connection_path connection_path_of(const connection* link)
{
    if (link->server != nullptr) return connection_path::server_tls;
    if (link->client != nullptr) return connection_path::client_tls;
    return connection_path::plain;
}

int connection_plain_read(connection* link, char* buffer, int size)
{
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    if (size > 0) buffer[0] = 0;
    return static_cast<int>(platform_socket_receive(link->socket, buffer, static_cast<std::size_t>(size)));
}

int connection_plain_write(connection* link, const char* data, int length)
{
    // A peer that has gone away gives EPIPE here, never a signal.
    return static_cast<int>(platform_socket_send(link->socket, data, static_cast<std::size_t>(length)));
}

void connection_security_trace(const char* label, const char* kind, int number)
{
    char line[connection_trace_area];
    text_format(line, sizeof line, "%s_security_%s(%u)", label, kind, static_cast<unsigned>(number));
    log_debug(line);
}

}  // namespace

int connection_read(connection* link, char* buffer, int size)
{
    rest_message("ssltls: connection_read");
    int result = -1;
    switch (connection_path_of(link)) {
    case connection_path::server_tls:
        result = tls_read(link->server, buffer, size);
        break;
    case connection_path::client_tls:
        result = tls_read(link->client, buffer, size);
        break;
    case connection_path::plain:
        result = connection_plain_read(link, buffer, size);
        break;
    }
    if (result >= 0) link->received += static_cast<std::uint32_t>(result);
    return result;
}

int connection_write(connection* link, const char* data, int length)
{
    rest_message("ssltls: connection_write");
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    // Counted as asked for, whether or not the write goes through.
    link->sent += static_cast<std::uint32_t>(length);
    switch (connection_path_of(link)) {
    case connection_path::server_tls:
        return tls_write(link->server, data, length);
    case connection_path::client_tls:
        return tls_write(link->client, data, length);
    case connection_path::plain:
        return connection_plain_write(link, data, length);
    }
    return -1;
}

int connection_close(connection* link, int full)
{
    rest_message("ssltls: connection_close");
    // Any TLS object is released here, not only a client one: a server connection, or a client whose
    // context was built but whose SSL object was not, would otherwise keep what it holds for ever.
    if (link->client != nullptr || link->server != nullptr || link->context != nullptr)
        tls_close_connection(link, full);
    return socket_close(link->socket);
}

void security_lock(int number, const char* label) { connection_security_trace(label, "lock", number); }

void security_unlock(int number, const char* label) { connection_security_trace(label, "unlock", number); }
