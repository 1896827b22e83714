// The TLS halves of connection reads, writes and closes, through the SSL objects the TLS layer
// attaches to a connection. A server connection's close sends close_notify first.
#include "net/net.h"

#include "foundation/diagnostics.h"
#include "platform/platform_socket.h"

#include <cstdio>
#include <ctime>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

void tls_free_ssl(ssl_st** ssl)
{
    if (*ssl == nullptr) return;
    SSL_free(*ssl);
    *ssl = nullptr;
}

}  // namespace

int tls_read(ssl_st* ssl, char* buffer, int size)
{
    // SSL_get_error reads the queue: only this read's errors may be in it.
    ERR_clear_error();
    int n = SSL_read(ssl, buffer, size);
    if (n > 0) return n;
    int error = SSL_get_error(ssl, n);
    if (n == 0) {
        if (error == SSL_ERROR_SYSCALL) {
            if (check_debug() != 0 || tls_debug != 0) std::printf("Socket read 0 (EOF?): %u\n", error);
            return -1;
        }
        // OpenSSL 3 reports a peer that closed the socket without a TLS close as a protocol error:
        // that is an abrupt end, not the orderly close that alone gives 0.
        if (error == SSL_ERROR_SSL) {
            ERR_clear_error();
            return -1;
        }
        return 0;
    }
    if (check_debug() != 0)
        std::printf("socket reader failure at %lu : %s : %u \r\n", static_cast<unsigned long>(std::time(nullptr)),
                    "sslread", error);
    ERR_clear_error();
    return n;
}

int tls_write(ssl_st* ssl, const char* data, int length)
{
    ERR_clear_error();
    int written = SSL_write(ssl, data, length);
    if (written <= 0) ERR_clear_error();
    return written;
}

// Our close_notify, so that the client can tell the end of the answer from a cut connection. The
// alert is written into memory and sent with one send that never waits: a client that reads nothing
// cannot hold the close, and its own close_notify is not waited for. A handshake that never finished
// or failed has nothing to close.
int tls_close_notify(connection* link)
{
    ssl_st* ssl = link->server;
    if (ssl == nullptr) return 0;
    if (SSL_is_init_finished(ssl) != 1 || (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) != 0) return 0;
    BIO* alert = BIO_new(BIO_s_mem());
    if (alert == nullptr) return 0;
    SSL_set0_wbio(ssl, alert);
    SSL_shutdown(ssl);
    char* data = nullptr;
    long length = BIO_get_mem_data(alert, &data);
    long sent = length > 0 ? platform_socket_send_now(link->socket, data, static_cast<std::size_t>(length)) : 0;
    ERR_clear_error();
    return sent == length && length > 0 ? 1 : 0;
}

int tls_close_connection(connection* link, int full)
{
    rest_message("ssltls: close ssl connection");
    security_lock(link->socket, "close");
    tls_close_notify(link);
    tls_free_ssl(&link->server);
    security_unlock(link->socket, "close");
    if (full == 0) return 0;
    security_lock(link->socket, "close");
    if (link->client != nullptr)
        tls_free_ssl(&link->client);
    else
        socket_shutdown(link->socket, socket_both);
    if (link->context != nullptr) {
        SSL_CTX_free(link->context);
        link->context = nullptr;
    }
    security_unlock(link->socket, "close");
    return 0;
}
