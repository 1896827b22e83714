// TLS set-up of a client channel, the one place the opener asks for it: the named configuration is
// loaded and applied, then the handshake runs with its option bits and the peer's host name. A
// failure fails the open, so a request is never sent in plain text instead.
#include "foundation/bounded_text.h"
#include "foundation/diagnostics.h"
#include "platform/platform.h"
#include "rest/rest_client_internal.h"
#include "tls/tls.h"

#include <cerrno>

int rest_client_secure(rest_channel* channel, const char* host, const char* tls)
{
    tls_configuration* configuration = tls_configuration_load(tls);
    if (configuration == nullptr) {
        log_format("rest_open_client:failure:tls_configuration_load:%s", tls);
        return 0;
    }
    channel->configuration = configuration;
    tls_configuration_apply(configuration);
    channel->connection.host = host;
    if (tls_client_handshake(&channel->connection, configuration->option, host) != 0) return 1;
    int error = errno;
    log_format("rest_open_client:failure:tls_client_handshake:%u:%s", static_cast<unsigned>(error),
               platform_error_text(error));
    errno = error;
    return 0;
}
