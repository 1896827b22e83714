// TLS of the server, the one place that knows how it is set up: the configuration is loaded and
// applied at creation and its material tried on the listening connection, so a server with an
// unusable key or certificate never starts. That context then serves every accepted connection (each
// holds a reference that its close gives back), so sessions resume across connections and no
// handshake decodes the files again; it is built again when one of the files changes, and the
// connections still open keep the one they started with.
#include "platform/platform.h"
#include "rest/rest_server_internal.h"
#include "tls/tls.h"

#include <cerrno>
#include <cstdint>
#include <openssl/err.h>
#include <openssl/ssl.h>

int rest_server_secure(rest_server* server, const char* tls)
{
    errno = 0;
    tls_configuration* configuration = tls_configuration_load(tls);
    if (configuration == nullptr) {
        if (errno == 0) errno = ENOMEM;
        return 0;
    }
    server->configuration = configuration;
    tls_configuration_apply(configuration);
    errno = 0;
    if (tls_build_context(&server->listening, configuration->option, 1) == 0) {
        // OpenSSL leaves errno at the cause when a file could not be opened; anything else is a
        // file that holds no usable key or certificate.
        if (errno == 0) errno = EINVAL;
        return 0;
    }
    server->tls_stamp = tls_settings_stamp();
    server->secure = 1;
    return 1;
}

namespace {

// The listening connection's context for the channel, built again first when one of the files has
// changed. Renewed files that no longer build leave no shared context: each connection then tries the
// files itself and is dropped with the failure like any other.
void rest_server_share_context(rest_server* server, rest_channel* channel)
{
    std::uint64_t stamp = tls_settings_stamp();
    if (stamp != server->tls_stamp) {
        server->tls_stamp = stamp;
        if (tls_build_context(&server->listening, server->configuration->option, 1) == 0)
            tls_drop_context(&server->listening);
    }
    tls_share_context(&channel->connection, &server->listening);
}

}  // namespace

namespace {

void rest_server_channel_context(rest_server* server, rest_channel* channel, unsigned* options)
{
    tls_configuration* configuration = server->configuration;
    *options = configuration->option;
    // The security settings are process-wide: a handler that made an HTTPS request of its own since
    // the last handshake has applied its own configuration, and the server must not answer with it.
    tls_configuration_apply(configuration);
    channel->configuration = configuration;
    rest_server_share_context(server, channel);
}

}  // namespace

int rest_server_handshake(rest_server* server, rest_channel* channel, unsigned* options)
{
    rest_server_channel_context(server, channel, options);
    return tls_server_handshake(&channel->connection, server->configuration->option);
}

int rest_server_handshake_begin(rest_server* server, rest_channel* channel, unsigned* options)
{
    rest_server_channel_context(server, channel, options);
    return tls_server_start(&channel->connection, server->configuration->option);
}

int rest_server_handshake_step(rest_channel* channel)
{
    int result = tls_server_continue(&channel->connection, channel->configuration->option);
    if (result == 1) return rest_step_done;
    if (result == tls_handshake_wants_read || result == tls_handshake_wants_write) return rest_step_again;
    return rest_step_failed;
}

int rest_server_receive(rest_channel* channel, char* buffer, int size)
{
    connection& link = channel->connection;
    if (link.server == nullptr) {
        long got = platform_socket_receive(link.socket, buffer, static_cast<std::size_t>(size));
        if (got >= 0) return static_cast<int>(got);
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? rest_step_again : rest_step_failed;
    }
    ERR_clear_error();
    int got = SSL_read(link.server, buffer, size);
    if (got > 0) return got;
    int error = SSL_get_error(link.server, got);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return rest_step_again;
    return error == SSL_ERROR_ZERO_RETURN ? 0 : rest_step_failed;
}

bool rest_server_drained(const rest_channel* channel)
{
    // Records already taken from the socket, whole or in part, would never wake the wait.
    return channel->connection.server == nullptr || SSL_has_pending(channel->connection.server) == 0;
}

int rest_server_send(rest_channel* channel, const char* data, int size)
{
    connection& link = channel->connection;
    if (link.server == nullptr) {
        long sent = platform_socket_send(link.socket, data, static_cast<std::size_t>(size));
        if (sent > 0) return static_cast<int>(sent);
        return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? rest_step_again
                                                                                       : rest_step_failed;
    }
    ERR_clear_error();
    int sent = SSL_write(link.server, data, size);
    if (sent > 0) return sent;
    int error = SSL_get_error(link.server, sent);
    ERR_clear_error();
    return error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ ? rest_step_again : rest_step_failed;
}

void rest_server_insecure(rest_server* server)
{
    // The listening connection's context goes with its close; the configuration stays in the cache.
    server->configuration = nullptr;
    server->secure = 0;
}
