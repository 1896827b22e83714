// TLS of the server, the one place that knows how it is set up: the configuration is loaded and
// applied at creation and its material tried on the listening connection, so a server with an
// unusable key or certificate never starts; every accepted connection then gets a server context of
// its own (the certificate check works on the connection it belongs to, and each close frees only
// its own context). The listening connection's context is the model of those: its decoded key,
// certificates and authorities are shared, and it is built again when one of the files changes.
#include "platform/platform.h"
#include "rest/rest_server_internal.h"
#include "tls/tls.h"
#include "tls/tls_internal.h"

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

// The listening context as the model of the channel's own, current with the TLS files.
void rest_server_channel_context(rest_server* server, rest_channel* channel, unsigned* options)
{
    tls_configuration* configuration = server->configuration;
    *options = configuration->option;
    // The security settings are process-wide: a handler that made an HTTPS request of its own since
    // the last handshake has applied its own configuration, and the server must not answer with it.
    tls_configuration_apply(configuration);
    channel->configuration = configuration;
    std::uint64_t stamp = tls_settings_stamp();
    if (stamp != server->tls_stamp) {
        // Renewed files are read once more; when they no longer build, each connection tries them
        // itself and is dropped with the failure like any other.
        server->tls_stamp = stamp;
        if (tls_build_context(&server->listening, configuration->option, 1) == 0) tls_drop_context(&server->listening);
    }
    // Without a usable model the handshake builds the context from the files.
    tls_context_from_model(&channel->connection, &server->listening, configuration->option, 1);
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
    connection& link = channel->connection;
    std::uint32_t bits = server->configuration->option;
    if (link.context == nullptr && tls_build_context(&link, bits, 1) == 0) return 0;
    link.server = SSL_new(link.context);
    if (link.server == nullptr) return 0;
    SSL_set_verify(link.server, tls_verify_mode(bits), tls_server_verify_callback);
    return SSL_set_fd(link.server, link.socket) == 1 ? 1 : 0;
}

int rest_server_handshake_step(rest_channel* channel)
{
    connection& link = channel->connection;
    ERR_clear_error();
    int accepted = SSL_accept(link.server);
    if (accepted == 1) {
        if (tls_check_client(link.server, channel->configuration->option) == 0) return rest_step_done;
        tls_report_errors("incorrect client certificate", &link);
        return rest_step_failed;
    }
    int error = SSL_get_error(link.server, accepted);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return rest_step_again;
    tls_report_errors("SSL_accept", &link);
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

void rest_server_insecure(rest_server* server)
{
    // The listening connection's context goes with its close; the configuration stays in the cache.
    server->configuration = nullptr;
    server->secure = 0;
}
