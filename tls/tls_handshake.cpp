// Handshakes on a connected socket: the client side with server name indication, and the server
// side for an accepted connection, each followed by the check of the peer's certificate.
#include "foundation/activity_log.h"
#include "foundation/diagnostics.h"
#include "platform/platform.h"
#include "tls/tls_internal.h"

#include <cstdint>
#include <cstdio>
#include <openssl/err.h>

namespace {

unsigned long tls_identifier(const void* object)
{
    return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(object));
}

int tls_connect(SSL* ssl)
{
    if (tls_tracing())
        std::printf("SSL_connect(pid=%u,h=%lx)\r\n", static_cast<unsigned>(platform_process_id()), tls_identifier(ssl));
    // SSL_get_error and the reports read the queue: only this handshake's errors may be in it.
    ERR_clear_error();
    return SSL_connect(ssl);
}

int tls_client_failed(const char* label, connection* link)
{
    tls_report_errors(label, link);
    log_debug("tls_client_handshake failed");
    return 0;
}

int tls_server_failed(const char* label, connection* link)
{
    tls_report_errors(label, link);
    log_debug("tls_server_handshake failed");
    return 0;
}

}  // namespace

int tls_client_handshake(connection* link, std::uint32_t bits, const char* host)
{
    log_debug("tls_client_handshake start");
    if (tls_build_context(link, bits, 0) == 0) {
        log_debug("tls_client_handshake failed");
        return 0;
    }
    log_debug("SNI: using SSL set TLS EXT HOSTNAME");
    security_lock(0, "client_set_fd");
    if (host != nullptr) SSL_set_tlsext_host_name(link->client, host);
    int attached = SSL_set_fd(link->client, link->socket);
    security_unlock(0, "client_set_fd");
    if (attached != 1) return tls_client_failed("SSL_set_fd", nullptr);
    int connected = tls_connect(link->client);
    if (connected < 0) return tls_client_failed("SSL_connect<0", link);
    if (connected == 0) return tls_client_failed("SSL_connect==0", link);
    if (tls_check_peer(link->client, bits) != 0) {
        tls_report_errors("incorrect client certificate", nullptr);
        return 0;
    }
    if (check_debug() != 0) std::printf("SSL_connect(%u) handshake OK\n", bits);
    log_debug("tls_client_handshake complete");
    return 1;
}

int tls_server_start(connection* link, std::uint32_t bits)
{
    log_debug("tls_server_handshake start");
    if (link->context == nullptr && tls_build_context(link, bits, 1) == 0) {
        log_debug("tls_server_handshake failed");
        return 0;
    }
    security_lock(0, "server_SSL_new");
    link->server = SSL_new(link->context);
    security_unlock(0, "server_SSL_new");
    if (link->server == nullptr) return tls_server_failed("SSL_new", link);
    security_lock(0, "server_set_verify");
    // The bits go with the SSL object: the callbacks of a context shared by many connections find
    // this connection's there, and mark is-issuer for it alone.
    tls_store_ssl_bits(link->server, bits);
    SSL_set_verify(link->server, tls_verify_mode(bits), tls_server_verify_callback);
    security_unlock(0, "server_set_verify");
    security_lock(0, "server_set_fd");
    int attached = SSL_set_fd(link->server, link->socket);
    security_unlock(0, "server_set_fd");
    if (attached != 1) return tls_server_failed("SSL_set_fd", link);
    return 1;
}

int tls_server_continue(connection* link, std::uint32_t bits)
{
    ERR_clear_error();
    int accepted = SSL_accept(link->server);
    if (tls_tracing())
        std::printf("SSL_accept(pid=%u,h=%lx) => %d \r\n", static_cast<unsigned>(platform_process_id()),
                    tls_identifier(link->server), accepted);
    if (accepted <= 0) {
        int error = SSL_get_error(link->server, accepted);
        if (error == SSL_ERROR_WANT_READ) return tls_handshake_wants_read;
        if (error == SSL_ERROR_WANT_WRITE) return tls_handshake_wants_write;
        return tls_server_failed("SSL_accept", link);
    }
    if (tls_check_client(link->server, bits) != 0) return tls_server_failed("incorrect client certificate", link);
    log_debug("tls_server_handshake complete");
    return 1;
}

int tls_server_handshake(connection* link, std::uint32_t bits)
{
    if (tls_server_start(link, bits) == 0) return 0;
    // A blocking socket finishes the handshake in one go; a non-blocking one must be driven by the
    // caller through tls_server_continue.
    int result = tls_server_continue(link, bits);
    return result == 1 ? 1 : 0;
}
