// TLS of the server, the one place that knows how it is set up. The TLS layer is not part of this
// build yet: a server asked for TLS starts, and every handshake fails, so no channel is ever served
// in plain text on a port meant for TLS.
#include "foundation/diagnostics.h"
#include "rest/rest_server_internal.h"

#include <cerrno>

int rest_server_secure(rest_server* server, const char* tls)
{
    (void)tls;
    // Where the TLS layer goes: load the configuration (the server remembers it), apply it to the
    // process-wide settings, and build the listening connection's context for the server side.
    server->secure = 1;
    return 1;
}

int rest_server_handshake(rest_server* server, rest_channel* channel, unsigned* options)
{
    (void)server;
    (void)channel;
    // Where the TLS layer goes: the server handshake on the channel's connection with the context
    // built at creation and the configuration's option bits, then the client check.
    *options = 0;
    errno = EPROTONOSUPPORT;
    return 0;
}

void rest_server_insecure(rest_server* server)
{
    // Where the TLS layer goes: release the listening connection's context.
    server->secure = 0;
}
