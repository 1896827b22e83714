// TLS of the server, the one place that knows how it is set up: the configuration is loaded and
// applied at creation and its material tried on the listening connection, so a server with an
// unusable key or certificate never starts; every accepted connection then gets a server context of
// its own (the certificate check works on the connection it belongs to, and each close frees only
// its own context). The listening connection's context is the model of those: its decoded key,
// certificates and authorities are shared, and it is built again when one of the files changes.
#include "rest/rest_server_internal.h"
#include "tls/tls.h"

#include <cerrno>
#include <cstdint>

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

int rest_server_handshake(rest_server* server, rest_channel* channel, unsigned* options)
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
    return tls_server_handshake(&channel->connection, configuration->option);
}

void rest_server_insecure(rest_server* server)
{
    // The listening connection's context goes with its close; the configuration stays in the cache.
    server->configuration = nullptr;
    server->secure = 0;
}
