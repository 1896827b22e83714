// The TLS halves of connection reads, writes and closes. The TLS layer that attaches SSL objects to a
// connection is not part of this build yet, so no connection can carry any and these refuse the work.
#include "net/net.h"

#include "foundation/diagnostics.h"

#include <cerrno>

int tls_read(ssl_st* ssl, char* buffer, int size)
{
    (void)ssl;
    (void)buffer;
    (void)size;
    errno = EPROTONOSUPPORT;
    return -1;
}

int tls_write(ssl_st* ssl, const char* data, int length)
{
    (void)ssl;
    (void)data;
    (void)length;
    errno = EPROTONOSUPPORT;
    return -1;
}

int tls_close_connection(connection* link, int full)
{
    (void)link;
    (void)full;
    rest_message("ssltls: close ssl connection");
    return 0;
}
