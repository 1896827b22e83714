// TLS set-up of a client channel, the one place the opener asks for it. The TLS layer is not part
// of this build yet, so a named configuration fails the open: a request never falls back to plain text.
#include "foundation/bounded_text.h"
#include "foundation/diagnostics.h"
#include "platform/platform.h"
#include "rest/rest_client_internal.h"

#include <cerrno>

namespace {

constexpr std::size_t rest_tls_message_area = 1024;

}  // namespace

int rest_client_secure(rest_channel* channel, const char* host, const char* tls)
{
    (void)tls;
    // Where the TLS layer goes: load the configuration (the channel remembers it), apply it, set the
    // peer host name, then the client handshake with the configuration's option bits and the host.
    channel->connection.host = host;
    int error = EPROTONOSUPPORT;
    char line[rest_tls_message_area];
    text_format(line, sizeof line, "rest_open_client:failure:tls_client_handshake:%u:%s", static_cast<unsigned>(error),
                platform_error_text(error));
    log_message(line);
    errno = error;
    return 0;
}
